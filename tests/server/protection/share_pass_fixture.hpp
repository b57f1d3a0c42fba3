// A shared-folder pass's surroundings for tests: an exported folder with
// files of known bytes, the pass's database, and an image writer that
// records what it is given (and can refuse it, or report its buffer full),
// with the image's view of the share rebuilt from the records.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/net/wnet.hpp"
#include "platform/process_env.hpp"
#include "server/protection/file_reading_task.hpp"
#include "test_support.hpp"

namespace velmor_test::share_pass {

namespace fs = std::filesystem;
using namespace server;
constexpr std::uint64_t MiB = 1 << 20;

// Records what is written; can refuse, or report its buffer full.
struct recorded {
  std::mutex m;
  std::vector<std::pair<std::int64_t, std::string>> records;
  int refuse_after = -1;  // writes accepted before refusing
  int out_of_space = 0;   // writes to answer with a full buffer
  // Asked before each write, the lock held: false refuses it.
  std::function<bool(std::int64_t, const std::string&)> accept;
  // Asked as each write comes, before the lock: it may hold the write there
  // (the others go on), and false refuses it.
  std::function<bool()> arriving;
  // False: a write is taken but its bytes are not kept (large records).
  bool keep = true;
  std::atomic<bool> buffer_free{true};
  std::atomic<int> clones{0};
};

struct recording_writer : cloud::quill::image_operation_rw {
  explicit recording_writer(std::shared_ptr<recorded> r) : r(std::move(r)) {}
  std::shared_ptr<recorded> r;
  bool create(const cloud::quill::create_image_info&) override { return true; }
  bool open(const std::set<cloud::quill::connection>&, const std::string&, const std::string&) override {
    return true;
  }
  bool write(std::int64_t start, const std::string& buffer, std::int32_t& result) override {
    if (r->arriving && !r->arriving()) return false;
    std::lock_guard<std::mutex> g(r->m);
    if (r->out_of_space > 0) {
      --r->out_of_space;
      throw cloud::quill::out_of_space();
    }
    if (r->refuse_after == 0) return false;
    if (r->accept && !r->accept(start, buffer)) return false;
    if (r->refuse_after > 0) --r->refuse_after;
    if (r->keep) r->records.emplace_back(start, buffer);
    result = static_cast<std::int32_t>(buffer.size());
    return true;
  }
  bool write2(std::int64_t, const std::string&, std::int32_t, bool, std::int32_t&) override { return false; }
  bool close(bool, bool) override { return true; }
  bool is_buffer_free() override { return r->buffer_free; }
  bool tag() override { return true; }
  std::shared_ptr<image_operation_rw> clone() override {
    ++r->clones;
    return std::make_shared<recording_writer>(r);
  }
  void set_send_limit(std::int32_t) override {}
  bool update_client_job_detail(const std::string&, const cloud::quill::client_job_detail&) override {
    return true;
  }
};

inline std::string pattern(std::uint64_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// The image's view of the share: each file's bytes as the records carry
// them, and how often each byte came.
struct rebuilt {
  std::map<std::string, std::string> data;
  std::map<std::string, std::vector<std::uint8_t>> times;
  std::vector<std::uint64_t> record_sizes;
  std::vector<std::vector<std::string>> files_blocks;  // names per -5 record
  int single_blocks = 0;

  void add(const image_file_block& b) {
    auto& d = data[b.path];
    auto& t = times[b.path];
    d.resize(b.size);
    t.resize(b.size);
    for (const auto& r : b.ranges) {
      ASSERT_EQ(r.data.size(), r.length);
      ASSERT_LE(r.start + r.length, b.size) << b.path;
      d.replace(r.start, r.length, r.data);
      for (std::uint64_t i = r.start; i < r.start + r.length; ++i) ++t[i];
    }
  }
  explicit rebuilt(const recorded& r) {
    for (const auto& [start, bytes] : r.records) {
      std::istringstream in(bytes);
      std::uint64_t payload = 0;
      if (start == static_cast<std::int64_t>(file_block_start)) {
        image_file_block b;
        EXPECT_TRUE(b.load(in));
        add(b);
        for (const auto& x : b.ranges) payload += x.length;
        ++single_blocks;
      } else {
        EXPECT_EQ(start, static_cast<std::int64_t>(files_block_start));
        image_files_block fb;
        EXPECT_TRUE(fb.load(in));
        std::vector<std::string> names;
        for (const auto& b : fb.files) {
          add(*b);
          names.push_back(b->path);
          for (const auto& x : b->ranges) payload += x.length;
        }
        files_blocks.push_back(names);
      }
      record_sizes.push_back(payload);
    }
  }
};

struct share_pass_test : ::testing::Test {
  velmor_test::temp_dir machine{"machine"}, exported{"export"}, dbdir{"db"};
  cloud::quill::reading_job_create_detail detail;
  file_reading_progress progress;
  std::shared_ptr<recorded> image = std::make_shared<recorded>();
  std::map<std::string, std::string> contents;
  std::vector<std::shared_ptr<file_record>> files;
  std::shared_ptr<checksum_db> db;

  void SetUp() override {
    platform::set_machine_root(machine.path());
    platform::wnet_add_server(L"\\\\nas01", L"NFS Network", L"", L"");
    platform::wnet_add_nfs_export(L"nas01:/export", exported.path());
    detail.data_source.detail.remote.path = "nas01:/export";
    detail.__set_checksum_block_size(16);
    db = checksum_db::open((dbdir.path() / "pass.db").string());
    ASSERT_TRUE(db);
  }
  void TearDown() override { platform::set_machine_root({}); }

  std::shared_ptr<file_record> add_file(const std::string& name, std::uint64_t size, unsigned seed) {
    contents[name] = pattern(size, seed);
    std::ofstream(exported.path() / name, std::ios::binary) << contents[name];
    return add_record(name, size);
  }
  // A file of that size that is all hole: large files whose bytes the test
  // does not keep.
  std::shared_ptr<file_record> add_hole(const std::string& name, std::uint64_t size) {
    std::ofstream(exported.path() / name, std::ios::binary).close();
    fs::resize_file(exported.path() / name, size);
    return add_record(name, size);
  }
  std::shared_ptr<file_record> add_record(const std::string& name, std::uint64_t size) {
    auto f = std::make_shared<file_record>();
    f->path = name;
    f->size = size;
    f->modified = 1700000000;
    f->umap.assign(unit_bitmap_size(size), '\0');
    EXPECT_TRUE(db->insert_file_info(*f));
    files.push_back(f);
    return f;
  }
  std::unique_ptr<file_reading_context> context() {
    auto c = std::make_unique<file_reading_context>(&detail, &progress);
    c->db = db;
    for (const auto& f : files) c->queue_file(f);
    return c;
  }
  void run(file_reading_context& c, int workers, std::function<bool()> stop = nullptr) {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<file_reading_task>> tasks;
    auto writer = std::make_shared<recording_writer>(image);
    for (int i = 0; i < workers; ++i) {
      tasks.push_back(std::make_shared<file_reading_task>(&c, i == 0 ? writer : writer->clone()));
      if (stop) tasks.back()->is_stopping.connect(stop);
    }
    for (auto& t : tasks) threads.emplace_back([t] { t->replicate(); });
    for (auto& t : threads) t.join();
  }
  std::string stored_umap(const std::string& path) {
    checksum_db::file_infos rows;
    EXPECT_TRUE(db->get_file_infos(rows));
    return rows.count(path) ? rows[path]->umap : "<none>";
  }
};

}  // namespace velmor_test::share_pass
