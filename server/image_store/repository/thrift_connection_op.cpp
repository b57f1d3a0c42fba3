/*
 * Talks to another server's image intake over one Thrift connection, with or without TLS. create()
 * builds the object and opens it, so its callers get either a connection that has answered a probe
 * or a null pointer. Reads, checks and removals go through the connection's retrying helpers. A
 * write is tried once and closes the transport when it throws, except on out_of_space, which
 * reaches the caller.
 */
#include "server/image_store/repository/thrift_connection_op.hpp"
#include "server/image_store/image_name.hpp"

#include "common/connections/ssl_socket_factory.hpp"
#include "common/processors/server_processors.hpp"
#include "quill_constants.h"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace {

using apache::thrift::TException;
using apache::thrift::transport::TTransportException;

// A positive port wins; 0 or a negative one selects the constant for the transport, so 0 with tls
// gives ssl_port.
int intake_port(bool tls, int port) {
  if (port > 0) return port;
  return tls ? cloud::quill::g_quill_constants.ssl_port : cloud::quill::g_quill_constants.image_operation_port;
}

}  // namespace

thrift_connection_op::thrift_connection_op(const std::string& address, bool tls, const std::wstring& folder,
                                           int port, std::int32_t timeout_seconds)
    : connection(intake_port(tls, port), address, timeout_seconds),
      tls_(tls),
      address_(address),
      folder_(folder),
      timeout_(timeout_seconds) {}

std::shared_ptr<thrift_connection_op> thrift_connection_op::create(const std::string& address, bool tls,
                                                                   const std::wstring& certificate_folder, int port,
                                                                   std::int32_t timeout_seconds) {
  std::shared_ptr<thrift_connection_op> c =
      std::make_shared<thrift_connection_op>(address, tls, certificate_folder, port, timeout_seconds);
  if (!c->open()) return {};
  return c;
}

bool thrift_connection_op::open() {
  try {
    if (tls_ && !cloud::quill::has_key_pair(folder_)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"No key pair in %s: the intake at %S is not reached",
                        folder_, address_);
      return false;
    }
    if (!connection.open(tls_ ? folder_ : std::wstring(), tls_ ? cloud::quill::image_operation_service_name : "",
                         true))
      return false;
    // When TLS was asked for, a connection that opened without a TLS socket is closed rather than
    // used in the clear.
    if (tls_ && !connection.tls_socket) {
      connection.close();
      return false;
    }
    // The answer is ignored: what counts is that the call returns, as a throw leads to
    // close_transport and false.
    connection.client()->is_file_ready(intake_probe_name);
    return true;
  } catch (const TException& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"%S", e.what());
  } catch (...) {
  }
  connection.close_transport();
  return false;
}

bool thrift_connection_op::write_file(const std::string& name, std::stringstream& in) {
  // Copies the whole content whatever the read position, so a caller repeating the write after
  // out_of_space sends the same bytes again.
  const std::string buffer = in.str();
  try {
    connection.ensure_open();
    return connection.client()->write_file(name, buffer);
  } catch (const cloud::quill::out_of_space&) {
    // Caught ahead of the broader handlers, which would turn it into false; write_loop relies on
    // it to wait and try again.
    throw cloud::quill::out_of_space();
  } catch (const TTransportException& e) {
    // A time-out too: its reply may still come and must not answer the next call.
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
  } catch (const TException& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
  }
  connection.close_transport();
  return false;
}

// The callable may run more than once, so it has to be an operation that can be repeated.
template <class Call>
bool thrift_connection_op::call(Call c) {
  cloud::quill::invalid_operation ouch;
  TTransportException error;
  return connection.invoke_bool_with_retry(c, ouch, error, 1);
}

bool thrift_connection_op::read_file(const std::string& name, std::stringstream& out) {
  std::string bytes;
  cloud::quill::invalid_operation ouch;
  TTransportException error;
  if (!connection.invoke_with_retry([&] { connection.client()->read_file(bytes, name); }, ouch, error, 1)) return false;
  // An empty result counts as failure, so a stored file of no bytes reads as false; out is left
  // untouched.
  if (bytes.empty()) return false;
  // Hand the bytes to the caller's buffer; the stream itself stays the caller's.
  out.str(std::move(bytes));
  // str() keeps the old state flags, and an eof or fail bit from earlier use would stop the
  // caller's reads.
  out.clear();
  return true;
}

bool thrift_connection_op::exists(const std::string& name) {
  return call([&] { return connection.client()->is_file_ready(name); });
}

bool thrift_connection_op::remove_file(const std::string& name) {
  return call([&] { return connection.client()->delete_file(name); });
}

bool thrift_connection_op::remove_image(const std::string& name) { return remove_file(name); }

bool thrift_connection_op::remove_files(const std::set<std::string>& names) {
  return call([&] { return connection.client()->delete_files(names); });
}

bool thrift_connection_op::is_buffer_free(const std::string& image_id) {
  return call([&] { return connection.client()->is_buffer_free(image_id); });
}

void thrift_connection_op::set_send_limit(std::uint32_t limit) { connection.set_send_limit(limit); }

// Opens and probes a second connection with the same settings; null when that fails, which the
// pool's constructor skips. A send limit set here is not handed on.
std::shared_ptr<thrift_connection_op> thrift_connection_op::clone() {
  return create(address_, tls_, folder_, connection.port, timeout_);
}

}  // namespace server
