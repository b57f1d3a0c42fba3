/*
 * Holds what repository connections share whatever the repository is: the write error of a thread,
 * the tie between a lock and the stop question, the replicating record read, and the makers of
 * local folder connections. The default staging here only remembers the bytes or the block, and
 * calls the connection's own write_file at commit, so a failed write shows there and not at
 * staging. Staged objects keep their connection alive through shared_from_this, which needs a
 * connection owned by a shared pointer.
 */
#include "server/image_store/repository/connection_op.hpp"

#include "server/image_store/repository/local_connection_op.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

#include <cerrno>

namespace server {

namespace {
// Kept per thread so that parallel writers do not overwrite each other's error; it has to be read
// on the thread that wrote, before that thread's next write.
thread_local int write_error = 0;
}  // namespace

int connection_op::last_write_error() { return write_error; }
void connection_op::set_write_error(int error) { write_error = error; }
// A spent disk quota counts as a full disk.
bool connection_op::out_of_room(int error) { return error == ENOSPC || error == EDQUOT; }

void connection_op::tie_to_stop(tessel::windows::lock_able_ex& lock) {
  // Receivers count only if connected before the lock is made: with none at this point the lock
  // gets no cancel question, and one added later does not reach it.
  if (stop_signal.empty()) return;
  // The lock may outlive this connection; it then waits uncancelled.
  std::weak_ptr<connection_op> self = weak_from_this();
  // No shared pointer owns this connection, so only the bare pointer can be held, and the
  // connection has to outlive the lock's waiting.
  if (self.expired()) {
    lock.cancel_signal.connect([this] { return stop_requested(); });
    return;
  }
  lock.cancel_signal.connect([self] {
    auto connection = self.lock();
    return connection && connection->stop_requested();
  });
}

namespace {
// Writes through the connection at commit.
class deferred_write : public staged_file {
 public:
  deferred_write(std::shared_ptr<connection_op> connection, std::wstring path, std::string bytes)
      : connection_(std::move(connection)), path_(std::move(path)), bytes_(std::move(bytes)) {}
  bool commit() override {
    // The bytes are given away here, so commit() is good for one call.
    std::stringstream in(std::move(bytes_));
    return connection_->write_file(path_, static_cast<std::istream&>(in));
  }

 private:
  std::shared_ptr<connection_op> connection_;
  std::wstring path_;
  std::string bytes_;
};
// Writes the block through the connection when it is named.
class deferred_block : public staged_block {
 public:
  deferred_block(std::shared_ptr<connection_op> connection, image_block& block)
      : connection_(std::move(connection)), block_(block) {}
  bool commit_as(const std::wstring& path) override { return connection_->write_file(path, block_); }

 private:
  std::shared_ptr<connection_op> connection_;
  image_block& block_;
};
}  // namespace

std::unique_ptr<staged_block> connection_op::stage_block(const std::wstring&, image_block& block) {
  return std::make_unique<deferred_block>(shared_from_this(), block);
}

std::unique_ptr<growing_block> connection_op::grow_block(const std::wstring&) { return {}; }

std::unique_ptr<staged_file> connection_op::stage_file(const std::wstring& path, std::string bytes) {
  return std::make_unique<deferred_write>(shared_from_this(), path, std::move(bytes));
}

bool connection_op::read_record(const std::wstring& path, imagex_base& record, std::int32_t& bytes,
                                const std::shared_ptr<connection_op>& replica) {
  std::stringstream data;
  if (!read_file(path, data)) return false;
  // The copy comes before the load, so a record that then fails to load has already reached the
  // replica.
  if (replica && !replica->write_file(path, static_cast<std::istream&>(data))) return false;
  // The replica's write may have read the stream to its end; state and position are reset so that
  // the load sees the file from its first byte.
  data.clear();
  data.seekg(0);
  if (!record.load(data)) return false;
  // Loading can leave the end or fail state set, and tellg answers -1 on a failed stream. The
  // length is taken at the end because the load may stop earlier.
  data.clear();
  data.seekg(0, std::ios::end);
  bytes = static_cast<std::int32_t>(static_cast<std::streamoff>(data.tellg()));
  return true;
}

std::shared_ptr<connection_op> connection_op::get_local_op(const cloud::quill::connection& settings) {
  tessel::plain_trace_scope trace(L"connection_op::get_local_op");
  if (settings.type != cloud::quill::folder_type::LOCAL_FOLDER &&
      settings.type != cloud::quill::folder_type::WEBDAV_EX)
    return {};
  return std::make_shared<local_connection_op>(settings, tessel::from_utf8(settings.detail.local.path));
}

std::shared_ptr<connection_op> connection_op::get_local_op(const std::string& path) {
  tessel::plain_trace_scope trace(L"connection_op::get_local_op");
  cloud::quill::connection settings;
  settings.type = cloud::quill::folder_type::LOCAL_FOLDER;
  settings.detail.local.path = path;
  return get_local_op(settings);
}

std::shared_ptr<connection_op> connection_op::get_local_op() {
  tessel::plain_trace_scope trace(L"connection_op::get_local_op");
  return get_local_op(tessel::to_utf8(tessel::windows::get_environment_variable(L"DAVROOT")));
}

std::shared_ptr<connection_op> connection_op::get_local_db_op() {
  tessel::plain_trace_scope trace(L"connection_op::get_local_db_op");
  std::filesystem::path folder = std::filesystem::path(tessel::to_utf8(tessel::windows::get_module_folder())) / "db";
  std::filesystem::create_directories(folder);
  cloud::quill::connection settings;
  settings.type = cloud::quill::folder_type::LOCAL_FOLDER;
  settings.detail.local.path = folder.string();
  return std::make_shared<local_connection_op>(settings, tessel::from_utf8(folder.string()));
}

}  // namespace server
