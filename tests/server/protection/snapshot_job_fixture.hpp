// The surroundings of a snapshot or cloud protection job in tests: a job
// object with the platform, the disk listing and the intake put in, on a
// fake clock, and the replay of its images.
#pragma once
#include <gtest/gtest.h>
#include <lz4.h>

#include "tessel/common/json_parser.hpp"
#include <thread>

#include "disk_images.hpp"
#include "fake_time.hpp"
#include "intake_fixture.hpp"
#include "job_test_support.hpp"
#include "platform/process_env.hpp"
#include "server/image_store/read_imagex.hpp"
#include "server/jobs/job_records.hpp"
#include "server/protection/job_states.hpp"
#include "server/protection/snapshot_reading_job.hpp"
#include "snapshot_platform.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/windows/registry.hpp"

namespace snapshot_test {

using namespace jobs_test;
using namespace server::job_states;
namespace pt = boost::property_tree;


using namespace jobs_test;
using namespace snapshot_test;
using namespace server::job_states;
namespace pt = boost::property_tree;

// Gives a test a protection job with its inner state laid open, running against an in-memory
// platform and an intake that captures what the job sends. A test describes the disks with kind,
// builds the job with make_job, may plant a half-written disk with begun_disk, then runs it and
// checks the result by replaying images or adding up batches. SetUp points the process-wide
// DAVROOT variable and machine root at temporary folders and TearDown clears them, so two such
// tests cannot share a process at the same time.
const char* const job_id = "5d3c2b1a-0f9e-4d8c-b7a6-958473625140";
// Image names begin with a braced GUID.
const std::string disk_a = "{2f1e3d4c-5b6a-4789-8a0b-1c2d3e4f5a6b}", disk_b = "{3a2b1c0d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}";

// The using-declarations republish members of the job as public, so a test can read and set them
// directly. The setters below take field_lock, because the job may be running on another thread;
// do the same when touching shared fields by hand.
template <class Job>
class probe_of : public Job {
 public:
  using Job::Job;
  using Job::canceled;
  using Job::interrupted;
  using Job::state;
  using Job::disk_progress;
  using Job::previous_snapshots;
  using Job::snapshot_disks;
  using Job::snapshots;
  using Job::field_lock;
  using Job::waiting_checksum_result;
  using Job::pending_rerun;
  using Job::initialized;
  using Job::data_in_flight;
  // Calls execute directly, so it blocks the calling thread until the job returns.
  void run() { this->execute(); }
  void set_snapshot_time(const std::string& text) {
    tessel::windows::auto_lock l(field_lock());
    this->snapshot_time_stamp = text;
  }
  void attach(std::shared_ptr<server::management_link> l) { this->set_management_link(std::move(l)); }
  void set_snapshot(const std::string& id) {
    tessel::windows::auto_lock l(field_lock());
    this->snapshot_id = id;
  }
  std::wstring checksums() { return this->get_checksums_file(); }
  void set_checksums_file(const std::wstring& path) {
    tessel::windows::auto_lock l(field_lock());
    this->checksums_file = path;
  }
};
using probe = probe_of<server::snapshot_reading_job>;

// A reader that fails every read.
struct failing_reader : disk::universal_rw {
  // Atomic, so the count stays right when several threads read at once.
  std::atomic<int> reads{0};
  std::wstring path() const override { return L"failing"; }
  bool read(std::uint64_t, std::uint32_t, void*, std::uint32_t& got) override {
    ++reads;
    got = 0;
    return false;
  }
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  bool read_sectors(std::uint64_t, std::uint32_t, void*, std::uint32_t&) override { return false; }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  // Offers no second handle: code that asks for a clone gets null.
  std::shared_ptr<universal_rw> clone() override { return nullptr; }
};

// The target's answer to a request, put in place whole.
inline void answer(const fs::path& request, const quill::disks_checksums& sums) {
  // Written under .part and then renamed to .result, so a job waiting for the result file cannot
  // pick up half an answer. The temporary stream is closed at the end of its own statement, before
  // the rename.
  fs::path result = request.string() + ".result", part = request.string() + ".part";
  std::ofstream(part, std::ios::binary) << server::disks_checksums_to_string(sums);
  fs::rename(part, result);
}

class snapshot_job : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DAVROOT", f.repo.path().string().c_str(), 1);
    platform::set_machine_root(machine.path());
  }
  void TearDown() override {
    platform::set_machine_root({});
    ::unsetenv("DAVROOT");
  }

  // The connection is the fixture's local repository folder, the same one replay_onto reads from.
  // begun_disk calls this with an empty disk map just to get that connection.
  quill::reading_job_create_detail kind(std::map<std::string, std::string> disks) {
    quill::reading_job_create_detail k;
    k.type = quill::job_type::snapshot_reading_job;
    k.disks = std::move(disks);
    k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
    k.connections.conn.detail.local.path = f.repo.path().string();
    k.worker_thread_number = 4;
    k.file_system_filter_enable = false;
    k.is_compressed_by_packer = true;
    // The setter also raises the optional field's presence flag, which a plain assignment would
    // leave down.
    k.__set_enable_non_cache_mode(false);
    return k;
  }
  template <class Job = server::snapshot_reading_job>
  std::shared_ptr<probe_of<Job>> make_job(const quill::reading_job_create_detail& k, fake_owner* server = nullptr) {
    auto d = detail_of(k.type);
    // Without an owner of its own the job uses the fixture's; a test passes another one to stand
    // for a different server.
    fake_owner& o = server ? *server : owner;
    auto j = std::make_shared<probe_of<Job>>(&o, job_id, d);
    j->set_kind_detail(k);
    // The console gets the same detail as the job, so the two agree at the start.
    o.console->reading_detail = k;
    j->attach(o.get_management_link("k", "", d));
    j->set_image_store(intake.get(), [](const std::set<quill::image_file_info>&) { return true; });
    // These makers capture the fixture, so the job must not call them after the fixture is gone.
    // They read cloud when called, so replacing it before the run takes effect.
    j->set_cloud_op_maker([this](server::snapshot_reading_job&) { return cloud; });
    j->set_storage_maker([this](bool) { return cloud->listing(); });
    j->set_disk_opener([this](std::uint32_t n) { return cloud->open_number(n); });
    return j;
  }
  // A disk record of an open pass of 128 KiB, written up to offset, whose
  // image the intake holds (the image before it its parent); true when the
  // image was made.
  template <class Job>
  bool begun_disk(probe_of<Job>& j, const std::string& key, const std::string& output, std::uint64_t offset) {
    // Held until the image is made, so a running job never sees a half-filled record.
    tessel::windows::auto_lock l(j.field_lock());
    auto& p = j.disk_progress[key];
    p = std::make_shared<server::virtual_reading_progress>();
    p->key = p->base = key;
    p->output = output;
    p->parent = key + "_old";
    p->size = 128 * 1024;
    // Both values are equal: with an offset of 65536, half of the 131072 bytes count as read and
    // written.
    p->offset = p->progress = offset;
    quill::create_image_info info;
    info.name = p->output;
    info.base = p->base;
    info.connections = {kind({}).connections.conn};
    info.size = static_cast<std::int64_t>(p->size);
    // The disk record stays in disk_progress even when no image could be made and the answer is
    // false.
    return quill::image_operation_rw::create(intake.get(), info) != nullptr;
  }
  // The image replayed onto the bytes (a chain: parent first).
  bool replay_onto(const std::string& image, std::string& copy) {
    std::list<std::wstring> none;
    auto repo = std::dynamic_pointer_cast<server::local_connection_op>(
        server::connection_op::get_local_op(f.repo.path().string()));
    server::read_imagex reader(repo, image, nullptr, std::string("me"), none, none);
    auto journal = reader.get_journal_info();
    auto header = reader.get_image_info();
    // An image that was never closed counts as a failure, and copy has not been touched at this
    // point.
    if (!journal || !header || !header->closed) return false;
    // Grows the copy but never shrinks it. Bytes the parent image put there remain wherever the
    // child has no block, which is why a chain is replayed parent first.
    if (copy.size() < header->size) copy.resize(header->size, '\0');
    for (std::uint64_t n = 0; n < journal->block_count; ++n) {
      std::int32_t bytes = 0;
      auto block = reader.get_image_block(header->get_block_name(n), bytes);
      std::vector<std::shared_ptr<server::data_block>> blocks;
      // A block that cannot be read stops the replay with the earlier blocks already applied, so
      // discard copy after a false answer.
      if (!block || !server::read_imagex::get_data_blocks(*block, blocks)) return false;
      for (const auto& d : blocks) copy.replace(d->offset, d->data.size(), d->data);
    }
    return true;
  }
  template <class Job>
  static std::vector<std::string> messages(probe_of<Job>& j) {
    std::vector<std::string> out;
    for (const auto& m : j.get_messages()) out.push_back(m.desc);
    return out;
  }
  static bool has(const std::vector<std::string>& list, const std::string& text) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  // Data bytes of every batch the intake took, decoded.
  std::uint64_t batch_data_bytes(std::size_t from = 0) {
    std::uint64_t total = 0;
    auto all = intake->batches();
    // Passing the batch count noted before a step as from limits the total to what that step sent.
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& b = all[i];
      // Lengths are read from the unpacked list, so compression does not affect the total: blocks
      // of 4096 and 8192 bytes add 12288.
      std::string plain = b.compressed ? server::lz4_expand(b.bytes, static_cast<std::uint32_t>(b.size)) : b.bytes;
      for (const auto& r : server::read_packed_block_list(plain)) total += r.length;
    }
    return total;
  }

  // Declaration order matters from here on: members are built top to bottom and destroyed in
  // reverse, so the pump goes before the clock it uses, and intake and cloud can draw on f,
  // platform_root and owner.
  velmor_test::fake_time clock{"2024-04-10 09:00:00"};
  clock_pump pump{clock.clock, std::chrono::milliseconds(5000)};
  velmor_test::temp_dir machine{"machine"}, platform_root{"platform"};
  program_folder folder;
  fake_owner owner;
  server::test::folders f;
  std::shared_ptr<capturing_intake> intake = std::make_shared<capturing_intake>(f.db_op(), f.repo_op());
  std::shared_ptr<memory_cloud> cloud = std::make_shared<memory_cloud>(platform_root.path(), owner.get_machine_id());
};


}  // namespace snapshot_test
