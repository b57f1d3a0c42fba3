// One client connection to another server's image intake: every repository
// file operation is one call of its image_operation_service. Names travel as
// UTF-8, as the intake reads them.
//
// With TLS the connection uses the key pair of the given folder, reaches the
// multiplexed service "image_operation" and never falls back to plain text;
// the peer must present a certificate that verifies against that folder's.
//
// A failed call never leaves its stream open: a late reply of a timed-out
// call could otherwise be read as the answer of the next one.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "common/connections/service_op.hpp"
#include "image_operation_service.h"
#include "tessel/windows/file_lock.hpp"

namespace server {

class thrift_connection_op {
 public:
  // An opened connection, or empty when it cannot be opened. Port 0 takes
  // the intake's port of the port table (20001 with TLS, 20000 without).
  static std::shared_ptr<thrift_connection_op> create(const std::string& address, bool tls,
                                                      const std::wstring& certificate_folder, int port = 0,
                                                      std::int32_t timeout_seconds = 600);

  // Connects and probes the intake with is_file_ready("test").
  virtual bool open();
  // The stream's whole content in one call; out_of_space passes to the caller.
  virtual bool write_file(const std::string& name, std::stringstream& in);
  // Replaces the caller's stream with the file; an empty file reads false.
  virtual bool read_file(const std::string& name, std::stringstream& out);
  virtual bool exists(const std::string& name);
  virtual bool remove_file(const std::string& name);
  virtual bool remove_image(const std::string& name);
  virtual bool remove_files(const std::set<std::string>& names);
  virtual bool is_buffer_free(const std::string& image_id);
  virtual void set_send_limit(std::uint32_t limit);
  // A new connection to the same intake; empty when it cannot be opened.
  virtual std::shared_ptr<thrift_connection_op> clone();

  int port() const { return connection.port; }
  bool tls() const { return tls_; }

  // Not yet opened: create is the way to a usable connection.
  thrift_connection_op(const std::string& address, bool tls, const std::wstring& certificate_folder, int port,
                       std::int32_t timeout_seconds);
  virtual ~thrift_connection_op() = default;
  thrift_connection_op(const thrift_connection_op&) = delete;
  thrift_connection_op& operator=(const thrift_connection_op&) = delete;

 private:
  template <class Call>
  bool call(Call c);

  cloud::quill::thrift_connect<cloud::quill::image_operation_serviceClient> connection;
  bool tls_;
  std::string address_;
  std::wstring folder_;
  std::int32_t timeout_;
};

// The lock of a repository on another server's intake: granted at once, for
// the intake serialises the work on each image itself.
class thrift_lock : public virtual tessel::windows::lock_able_ex, public virtual tessel::windows::lock_able {
 public:
  thrift_lock(const std::wstring&, const std::shared_ptr<thrift_connection_op>&, const std::string&) {}
  virtual ~thrift_lock() = default;
  bool lock() override { return true; }
  bool unlock() override { return true; }
  bool try_lock() override { return true; }
};

}  // namespace server
