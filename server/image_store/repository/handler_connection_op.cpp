/*
 * Turns each repository operation into a call on the intake handler, with paths converted to UTF-8
 * where the handler takes a narrow name. Blocks are first saved into a memory stream and, like
 * plain streams, go through write_loop, which waits out a full buffer. Records are written in a
 * single attempt, and are read straight from an open file where the handler can give one.
 */
#include "server/image_store/repository/handler_connection_op.hpp"

#include <fstream>

#include "platform/clock.hpp"
#include "server/image_store/image_operation_service_handler.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace {
constexpr std::uint64_t buffer_pause_ms = 5000;
}

// The base gets default settings, so settings() tells nothing about the repository behind the
// handler.
handler_connection_op::handler_connection_op(image_operation_service_handler* handler)
    : connection_op(cloud::quill::connection()), handler_(handler) {}

std::shared_ptr<connection_op> connection_op::get_handler_op(image_operation_service_handler* handler) {
  return std::make_shared<handler_connection_op>(handler);
}

bool handler_connection_op::remove_files(const std::set<std::string>& names) {
  return handler_->delete_files(names);
}

bool handler_connection_op::remove_file(const std::wstring& path) {
  return handler_->delete_file(tessel::to_utf8(path));
}

bool handler_connection_op::remove_image(const std::wstring& name) {
  // An empty name is a failure here, whereas a local folder answers true and removes nothing.
  if (name.empty()) return false;
  return handler_->delete_file(tessel::to_utf8(name));
}

bool handler_connection_op::exists(const std::wstring& path) {
  return handler_->is_file_ready(tessel::to_utf8(path));
}

bool handler_connection_op::read_file(const std::wstring& path, imagex_base& record, std::int32_t& bytes,
                                      const std::shared_ptr<connection_op>& replica) {
  std::ifstream in;
  // Both a replica and a handler that cannot open a file stream lead to read_record, which holds
  // the whole file in memory.
  if (replica || !read_file(path, in)) return read_record(path, record, bytes, replica);
  // A local folder opens the stream with its fail and end states raising. Only the bad state may
  // raise from here, so that a load reaching the end of the file does not throw.
  in.exceptions(std::ios::badbit);
  if (!record.load(in)) return false;
  // The end state left by the load would make tellg answer -1.
  in.clear();
  in.seekg(0, std::ios::end);
  bytes = static_cast<std::int32_t>(static_cast<std::streamoff>(in.tellg()));
  return true;
}

bool handler_connection_op::read_file(const std::wstring& path, std::stringstream& out) {
  return handler_->read_file_to_stream(path, out);
}

bool handler_connection_op::read_file(const std::wstring& path, std::ifstream& in) {
  return handler_->read_file_to_file_stream(path, in);
}

bool handler_connection_op::write_loop(const std::wstring& path, std::istream& in) {
  tessel::plain_trace_scope trace(L"handler_connection_op::write_file");
  const std::string name = tessel::to_utf8(path);
  for (;;) {
    try {
      // Only out_of_space is retried: a plain false goes back at once, and other exceptions pass
      // through to the caller.
      return handler_->write_file_from_stream(path, in);
    } catch (const cloud::quill::out_of_space&) {
    }
    do {
      // The pause comes before the first question, so a retry follows a full buffer by at least 5
      // seconds, and a stop is noticed only after the pause under way.
      platform::current_clock().sleep_ms(buffer_pause_ms);
    } while (!handler_->is_buffer_free(name) && !stop_requested());
    // The wait ends for either reason, and a stop wins even if the buffer has become free.
    if (stop_requested()) return false;
    // The failed attempt may have used up part of the stream, so the next one starts again from
    // the first byte; this needs a stream that can seek.
    in.clear();
    in.seekg(0);
  }
}

bool handler_connection_op::write_file(const std::wstring& path, data_block& block) {
  std::stringstream data;
  if (!block.write(data)) return false;
  return write_loop(path, data);
}

bool handler_connection_op::write_file(const std::wstring& path, std::istream& in) { return write_loop(path, in); }

bool handler_connection_op::write_file(const std::wstring& path, image_block& block) {
  std::stringstream data;
  if (!block.save(data)) return false;
  return write_loop(path, data);
}

bool handler_connection_op::write_file(const std::wstring& path, imagex_base& record) {
  tessel::plain_trace_scope trace(L"handler_connection_op::write_file");
  std::stringstream data;
  if (!record.save(data)) return false;
  // There is no waiting for records: out_of_space reaches the caller.
  return handler_->write_file_from_stream(path, data);
}

std::shared_ptr<tessel::windows::lock_able_ex> handler_connection_op::get_lock(const std::wstring&,
                                                                               const std::string&) {
  return std::make_shared<null_lock>();
}

bool handler_connection_op::is_buffer_free(const std::wstring& path) {
  return handler_->is_buffer_free(tessel::to_utf8(path));
}

std::shared_ptr<connection_op> handler_connection_op::clone() {
  return std::make_shared<handler_connection_op>(handler_);
}

}  // namespace server
