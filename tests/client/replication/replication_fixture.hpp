// A client job whose disks are image files and whose server is the image
// intake served on a loopback port, and the replay of what the intake
// stored: every block file of the image applied in order over zeros.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "client/replication/client_job.hpp"
#include "client/replication/job_files.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/image_format/image_records.hpp"
#include "intake_fixture.hpp"
#include "loopback_intake.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

namespace client::replication::test {

namespace fs = std::filesystem;

struct owner : job_owner {
  std::string machine = "machine-1";
  bool registered = false;
  // The snapshot sets the machine has, by set id.
  std::map<std::string, std::vector<cloud::quill::snapshot>> sets;
  std::string get_machine_id() override { return machine; }
  bool is_registered() override { return registered; }
  void get_all_snapshots(std::map<std::string, std::vector<cloud::quill::snapshot>>& out) override { out = sets; }
};

inline const std::string snapshot_set_guid = "6b1d2c3e-4f50-4a61-8b72-93a4b5c6d7e8";

// A snapshot record of the set.
inline cloud::quill::snapshot snapshot_record(const std::string& id, const std::string& volume,
                                              const std::string& device) {
  cloud::quill::snapshot s;
  s.snapshot_set_id = snapshot_set_guid;
  s.snapshot_id = id;
  s.original_volume_name = volume;
  s.snapshot_device_object = device;
  return s;
}

inline const std::string job_guid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// An image writer whose image calls and reports all succeed and do
// nothing; tests override what they watch.
struct stub_image_writer : image_operation_rw {
  bool connect() override { return true; }
  bool create(const cloud::quill::create_image_info&) override { return true; }
  bool open(const std::set<cloud::quill::connection>&, const std::string&, const std::string&) override { return true; }
  bool write(std::int64_t, const std::string&, std::int32_t&) override { return true; }
  bool write2(std::int64_t, const std::string&, std::int32_t, bool, std::int32_t&) override { return true; }
  bool close(bool, bool, const std::string&) override { return true; }
  bool is_buffer_free() override { return true; }
  bool tag() override { return true; }
  std::shared_ptr<image_operation_rw> clone() override { return nullptr; }
  bool update_client_job_detail(const std::string&, const cloud::quill::client_job_detail&) override { return true; }
  bool get_client_job_create_detail(cloud::quill::create_client_job&, const std::string&) override { return true; }
  bool update_client_job_processing_journal(const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  bool update_client_job_complete_journal(const std::string&, const std::string&) override { return true; }
  bool take_checkpoint(const std::string&, const std::string&) override { return true; }
};

// A job over disk image files: disk n reads disks[n].
class file_disk_job : public client_job {
 public:
  using client_job::client_job;
  std::map<std::uint32_t, fs::path> disks;
  int port = 0;
  // Made per open: lets a test hand out a reader that fails.
  std::function<std::shared_ptr<disk::universal_rw>(const fs::path&)> make_reader;
  connect_parameters make_connect_parameters() override {
    auto c = client_job::make_connect_parameters();
    c.rpc_port = port;
    return c;
  }
  std::shared_ptr<disk::universal_rw> open_disk(std::uint32_t n) override {
    auto it = disks.find(n);
    if (it == disks.end()) return nullptr;
    if (make_reader) return make_reader(it->second);
    return disk::direct_io_rw::open(it->second.wstring(), true);
  }
};

// The program folder (jobs folder beside it) in a fresh place for each test.
struct program_folder {
  velmor_test::temp_dir dir{"program"};
  program_folder() { platform::set_program_folder(dir.path()); }
  ~program_folder() { platform::set_program_folder({}); }
};

inline cloud::quill::create_client_job request(const std::string& repo, int workers, bool compress,
                                               std::int8_t block_mib = 1) {
  cloud::quill::create_client_job r;
  r.type = cloud::quill::job_type::type(1);
  r.server = {"127.0.0.1"};
  r.worker_thread_number = workers;
  r.is_compressed_by_client = compress;
  r.__set_checksum_block_size(block_mib);
  cloud::quill::connection c;
  c.type = cloud::quill::folder_type::LOCAL_FOLDER;
  c.detail.local.path = repo;
  r.connections.push_back(c);
  cloud::quill::disk_image_info d;
  d.name = server::test::image_name(1);
  d.base = server::test::job;
  r.disks["disk-0"] = d;
  return r;
}

// Mixed data: random, zeros and a repeated pattern, so LZ4 has work of
// every kind.
inline std::string mixed_bytes(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < size; i += 4096) {
    const int kind = static_cast<int>(rng() % 3);
    for (std::size_t j = i; j < std::min(size, i + 4096); ++j)
      s[j] = kind == 0 ? static_cast<char>(rng()) : kind == 1 ? '\0' : static_cast<char>("velmor"[j % 6]);
  }
  return s;
}

// Whole-disk blocks of `block` bytes.
inline std::vector<replication_block_ptr> whole_disk(std::uint64_t size, std::uint64_t block) {
  std::vector<replication_block_ptr> out;
  for (std::uint64_t at = 0; at < size; at += block)
    out.push_back(std::make_shared<replication_block>(at, std::min(block, size - at), at));
  return out;
}

// Every block file of the image, applied in file order over `size` zeros
// (over `base`, when given: the image a later pass changes).
inline std::string replay(const fs::path& repo, const std::string& name, std::uint64_t size,
                          const std::string* base = nullptr) {
  std::string image = base ? *base : std::string(size, '\0');
  for (int i = 0;; ++i) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%08d", i);
    const fs::path file = repo / (name + tail);
    if (!fs::exists(file)) break;
    server::image_block block;
    std::stringstream s(velmor_test::read_file(file));
    EXPECT_TRUE(block.load(s)) << file;
    std::string content = block.expand();
    std::vector<server::block_range> ranges;
    if (block.start == server::packed_list_start)
      ranges = server::read_packed_block_list(content);
    else
      ranges.push_back({block.start, static_cast<std::uint32_t>(content.size()), content});
    for (const auto& r : ranges) {
      EXPECT_LE(r.start + r.data.size(), size);
      if (r.start + r.data.size() <= size) image.replace(r.start, r.data.size(), r.data);
    }
  }
  return image;
}

}  // namespace client::replication::test
