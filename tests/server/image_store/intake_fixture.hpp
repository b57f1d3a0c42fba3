// An image intake over a fresh repository folder and db folder, with the
// methods a server answers elsewhere filled in.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "intake_stub.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "test_support.hpp"

namespace server::test {

// A record of the image store (a block, an image's header, its journal)
// read back from its file.
template <class R>
R load_record(const std::filesystem::path& p) {
  R r;
  std::stringstream s(velmor_test::read_file(p));
  EXPECT_TRUE(r.load(s)) << p;
  return r;
}


inline const std::string job = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
inline std::string image_name(int n = 1) {
  char tail[40];
  std::snprintf(tail, sizeof tail, "7c9e6679-7425-40de-944b-e07fc1f9%04d", n);
  return job + "_" + tail;
}

// The blocks the db folder counts for an image, as a restart reads them: the
// journal copy and the counted-blocks record beside it; all ones when the
// image cannot be rebuilt.
inline std::uint64_t counted_in_db(const std::filesystem::path& db, const std::string& name) {
  auto instance = image_instance::create(connection_op::get_local_op(db.string()), job, name);
  return instance ? instance->journal->block_count : ~0ull;
}

// Waits until no write of the image's repository journal is asked or under
// way: the journal thread has caught up with what the blocks asked of it.
inline void settle_journal(const std::shared_ptr<image_instance>& instance) {
  auto& j = instance->repository_journal;
  std::unique_lock l(j.m);
  j.cv.wait_for(l, std::chrono::seconds(10), [&] { return !j.queued && !j.writing; });
}

struct folders {
  velmor_test::temp_dir repo{"repo"};
  velmor_test::temp_dir db{"db"};
  std::shared_ptr<local_connection_op> repo_op() {
    return std::dynamic_pointer_cast<local_connection_op>(connection_op::get_local_op(repo.path().string()));
  }
  std::shared_ptr<connection_op> db_op() { return connection_op::get_local_op(db.path().string()); }
  std::shared_ptr<intake> make(std::shared_ptr<local_connection_op> repository = nullptr) {
    return std::make_shared<intake>(db_op(), repository ? repository : repo_op());
  }
  cloud::quill::create_image_info info(const std::string& name, std::int32_t buffer_size = 0) {
    cloud::quill::create_image_info i;
    i.name = name;
    i.base = job;
    i.size = 1 << 20;
    cloud::quill::connection c;
    c.type = cloud::quill::folder_type::LOCAL_FOLDER;
    c.detail.local.path = repo.path().string();
    i.connections.insert(c);
    i.__set_buffer_size(buffer_size);
    return i;
  }
};

}  // namespace server::test
