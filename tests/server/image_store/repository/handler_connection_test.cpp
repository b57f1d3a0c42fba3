// This server's own intake as a repository, reached in-process: what the
// image store wrote reads back through it, and a full buffer is waited out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "intake_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/utf.hpp"
#include "server/image_store/repository/handler_connection_op.hpp"

namespace server::test {
namespace {

namespace fs = std::filesystem;

std::wstring wide(const std::string& s) { return platform::utf8_to_wide(s); }

TEST(handler_connection, reads_what_the_image_store_wrote_and_writes_where_it_reads) {
  folders f;
  auto handler = f.make();
  auto op = connection_op::get_handler_op(handler.get());
  ASSERT_TRUE(op);
  EXPECT_FALSE(op->is_remote());
  EXPECT_TRUE(op->root().empty());
  EXPECT_TRUE(op->is_buffer_free());
  EXPECT_FALSE(op->create_folder(L"x"));

  const std::string block = image_name(1) + "-00000000";
  std::stringstream stored("block bytes");
  ASSERT_TRUE(f.repo_op()->write_file(wide(block), static_cast<std::istream&>(stored)));
  std::stringstream out;
  ASSERT_TRUE(op->read_file(wide(block), out));
  EXPECT_EQ(out.str(), "block bytes");
  std::ifstream file;
  ASSERT_TRUE(op->read_file(wide(block), file));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "block bytes");
  EXPECT_TRUE(op->exists(wide(block)));

  image_journal journal;
  journal.block_count = 3;
  const std::string journal_name = image_name(1) + ".journal";
  ASSERT_TRUE(op->write_file(wide(journal_name), static_cast<imagex_base&>(journal)));
  ASSERT_TRUE(fs::exists(f.repo / journal_name));
  velmor_test::temp_dir replica_folder{"replica"};
  auto replica = connection_op::get_local_op(replica_folder.path().string());
  image_journal loaded;
  std::int32_t bytes = 0;
  ASSERT_TRUE(op->read_file(wide(journal_name), loaded, bytes, replica));
  EXPECT_EQ(loaded.block_count, 3u);
  EXPECT_EQ(bytes, static_cast<std::int32_t>(fs::file_size(f.repo / journal_name)));
  EXPECT_EQ(velmor_test::read_file(replica_folder / journal_name), velmor_test::read_file(f.repo / journal_name));
  // A replica that cannot take the file fails the read, and the record is
  // left unloaded.
  fs::remove(replica_folder / journal_name);
  fs::create_directories(replica_folder / journal_name / "x");
  image_journal unloaded;
  bytes = 0;
  EXPECT_FALSE(op->read_file(wide(journal_name), unloaded, bytes, replica));
  EXPECT_EQ(unloaded.block_count, 0u);

  EXPECT_TRUE(op->remove_file(wide(block)));
  EXPECT_FALSE(fs::exists(f.repo / block));
  EXPECT_FALSE(op->exists(wide(block)));
  auto lock = op->get_lock(wide(block), "c");
  auto other = op->get_lock(wide(block), "c");
  EXPECT_TRUE(lock->lock() && other->lock());
  auto copy = std::dynamic_pointer_cast<handler_connection_op>(op->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->handler(), handler.get());
}

class full_intake : public intake {
 public:
  using intake::intake;
  std::atomic<int> out_of_space_left{0}, busy_answers{0}, writes{0}, questions{0};
  bool write_file_from_stream(const std::wstring& name, std::istream& in) override {
    ++writes;
    if (out_of_space_left.fetch_sub(1) > 0) throw cloud::quill::out_of_space();
    return intake::write_file_from_stream(name, in);
  }
  bool is_buffer_free(const std::string&) override {
    ++questions;
    return busy_answers.fetch_sub(1) <= 0;
  }
};

struct full_buffer : ::testing::Test {
  folders f;
  std::shared_ptr<full_intake> handler = std::make_shared<full_intake>(f.db_op(), f.repo_op());
  std::shared_ptr<connection_op> op = connection_op::get_handler_op(handler.get());
  platform::fake_clock clock;
  platform::scoped_clock use{clock};
  std::string block = image_name(1) + "-00000005";
};

TEST_F(full_buffer, a_write_pauses_before_each_question_and_writes_again_when_free) {
  handler->out_of_space_left = 1;
  handler->busy_answers = 1;
  std::atomic<bool> result{false};
  std::thread writer([&] {
    std::stringstream in("data");
    result = op->write_file(wide(block), static_cast<std::istream&>(in));
  });
  ASSERT_TRUE(clock.wait_for_waits_started(1));
  EXPECT_EQ(handler->questions, 0);  // the pause comes first
  clock.advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(clock.wait_for_waits_started(2));
  EXPECT_EQ(handler->questions, 1);
  clock.advance(std::chrono::milliseconds(5000));
  writer.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(handler->writes, 2);
  EXPECT_EQ(velmor_test::read_file(f.repo / block), "data");
}

TEST_F(full_buffer, a_stop_while_waiting_ends_the_write_without_another_attempt) {
  handler->out_of_space_left = 1;
  handler->busy_answers = 100;
  std::atomic<bool> stop{false};
  op->stop_signal.connect([&] { return stop.load(); });
  std::atomic<bool> result{true};
  std::thread writer([&] {
    std::stringstream in("data");
    result = op->write_file(wide(block), static_cast<std::istream&>(in));
  });
  ASSERT_TRUE(clock.wait_for_waits_started(1));
  stop = true;
  clock.advance(std::chrono::milliseconds(5000));
  writer.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(handler->writes, 1);
  EXPECT_FALSE(fs::exists(f.repo / block));
  // The record overload passes out_of_space on.
  handler->out_of_space_left = 1;
  image_journal journal;
  EXPECT_THROW(op->write_file(wide(block), static_cast<imagex_base&>(journal)), cloud::quill::out_of_space);
}

}  // namespace
}  // namespace server::test
