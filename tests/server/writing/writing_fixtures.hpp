// What the writing job tests share: a console that hands out the writing
// detail and keeps the target snapshots, a source disk whose changes are
// ranges, and images stored in a repository as the image intake leaves
// them.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/image_format/image_records.hpp"
#include "job_test_support.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "server/writing/writing_job.hpp"
#include "tessel/common/strings.hpp"

namespace writing_test {

namespace quill = cloud::quill;

// A writing job (of any kind) without the pauses a test would wait out:
// none between iterations or for the target's readiness, 10 ms between
// retries. An empty pointer stays empty.
template <class Job>
std::shared_ptr<Job> without_pauses(std::shared_ptr<Job> job) {
  if (job) {
    job->iteration_wait_seconds = 0;
    job->ready_wait_seconds = 0;
    job->retry_pause_ms = 10;
  }
  return job;
}

// The writing job of the id as the factory makes it, without pauses.
inline std::shared_ptr<server::writing_job> create_writing_job(server::job_owner* owner, const std::string& id) {
  return without_pauses(std::dynamic_pointer_cast<server::writing_job>(
      server::server_job::create(owner, id, jobs_test::detail_of(quill::job_type::writing_job))));
}

// The writing job loaded from its job file and the status file beside it
// (".status" added), without pauses; empty when it does not load.
inline std::shared_ptr<server::writing_job> load_writing_job(server::job_owner* owner,
                                                            const std::filesystem::path& config) {
  std::filesystem::path status = config;
  status += ".status";
  return without_pauses(std::dynamic_pointer_cast<server::writing_job>(
      server::server_job::load(owner, config.wstring(), status.wstring())));
}

// The console of these tests: the writing detail it holds, and the target
// snapshots it has taken (a taken snapshot is ready).
class writing_console : public jobs_test::fake_console {
 public:
  void get_writing_job_create_detail(quill::writing_job_create_detail& r, const std::string&,
                                     const std::string&) override {
    std::lock_guard g(m);
    if (fail_fetches) throw apache::thrift::TException("the console is busy");
    r = writing;
  }
  bool take_snapshots(const std::string&, const std::string& id) override {
    std::lock_guard g(m);
    if (!take_answers.empty()) {
      bool answer = take_answers.front();
      take_answers.pop_front();
      if (!answer) return false;
    }
    taken.push_back(id);
    if (!record.empty()) std::ofstream(record, std::ios::app) << id << "\n";
    return true;
  }
  bool check_snapshots(const std::string&, const std::string& id) override {
    if (ready) return ready(id);
    std::lock_guard g(m);
    if (!record.empty()) {
      std::ifstream in(record);
      for (std::string line; std::getline(in, line);)
        if (line == id) return true;
    }
    return std::find(taken.begin(), taken.end(), id) != taken.end();
  }
  bool discard_snapshots(const std::string&, const std::string&) override {
    std::lock_guard g(m);
    return !refuse_ends;
  }
  bool close_snapshots(const std::string&, const std::string&, int32_t) override {
    std::lock_guard g(m);
    return !refuse_ends;
  }

  std::mutex m;
  quill::writing_job_create_detail writing;
  std::vector<std::string> taken;
  std::deque<bool> take_answers;  // the next answers of take_snapshots (then true)
  // When set, whether a snapshot is ready (in place of the taken list).
  std::function<bool(const std::string&)> ready;
  bool refuse_ends = false;  // discard_snapshots and close_snapshots answer false
  bool fail_fetches = false;  // get_writing_job_create_detail raises
  // A file that keeps the taken snapshots for the consoles of later
  // processes (none: kept in memory only).
  std::filesystem::path record;
};

// A folder of this machine that answers as another server's repository.
class other_server_folder : public server::local_connection_op {
 public:
  other_server_folder(const quill::connection& settings, std::wstring root)
      : connection_op(settings), local_connection_op(settings, std::move(root)) {}
  bool is_remote() override { return true; }
};

using range = std::pair<std::uint64_t, std::string>;

// A source disk's content; change() gives the range as a protection pass
// would store it.
struct source_disk {
  std::string bytes;
  explicit source_disk(std::uint64_t size) : bytes(size, '\0') {}
  range change(std::uint64_t offset, std::uint64_t length, std::uint32_t seed) {
    const std::string d = velmor_test::noise(length, seed);
    bytes.replace(offset, length, d);
    return {offset, d};
  }
};

// Stores an image (record, journal, one block file per range) the way the
// image intake leaves it; `parent` names the image it is written over
// (none: a first image).
inline void store_image(server::connection_op& repo, const std::string& name, const std::string& base, std::uint64_t size,
                 const std::vector<range>& ranges, const std::vector<std::uint64_t>& tags, bool closed = true,
                 const std::string& parent = "") {
  server::image_file image;
  image.name = tessel::from_utf8(name);
  image.base = tessel::from_utf8(base);
  image.parent = tessel::from_utf8(parent);
  image.source = L"source disk 0";
  image.size = size;
  image.closed = closed;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    auto block = server::image_block::from_data(ranges[i].first, ranges[i].second);
    ASSERT_TRUE(repo.write_file(image.get_block_name(i), *block));
  }
  server::image_journal journal;
  journal.name = image.name + L".journal";
  journal.block_count = ranges.size();
  journal.tags = tags;
  ASSERT_TRUE(repo.write_file(image.name + L".journal", journal));
  ASSERT_TRUE(repo.write_file(image.name, image));
}

// How many entries of the folder start with the prefix.
inline std::size_t files_named(const std::filesystem::path& folder, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace writing_test
