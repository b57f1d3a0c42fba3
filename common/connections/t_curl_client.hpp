// The HTTPS transport of the RPC connections: every call message travels as
// the body of one POST request and the reply is the response body.
//
// TCurlClient collects one request in memory, uploads it with chunked
// transfer encoding when flushed (throttled to a send limit in bytes per
// millisecond), keeps the response body for the protocol to read, lets only
// a configured number of requests to one address run at once in the process,
// and turns HTTP 429 into TTransportRetryAfterException.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransport.h>
#include <thrift/transport/TTransportException.h>

#include "common/connections/retry_after.hpp"

struct curl_slist;

namespace apache::thrift::transport {

// Copies up to len unread bytes out of a memory buffer: the read of the
// transports that hold a whole message in memory. 0 when none is left.
inline uint32_t read_available(TMemoryBuffer& buffer, uint8_t* buf, uint32_t len) {
  uint32_t have = buffer.available_read();
  if (have == 0) return 0;
  return buffer.read(buf, len < have ? len : have);
}

class TCurlClient : public TTransport {
 public:
  // No network activity; reads the per-address concurrency from the registry
  // value "TCurlClientConcurrency" (10 when missing or 0); the client
  // program reads nothing and has no gate.
  TCurlClient(const std::string& url, std::int32_t port, std::int32_t timeout);
  ~TCurlClient() override;
  TCurlClient(const TCurlClient&) = delete;
  TCurlClient& operator=(const TCurlClient&) = delete;

  bool isOpen() const override { return is_open; }
  bool peek() override { return true; }
  void open() override;
  void close() override;
  uint32_t readEnd() override;
  uint32_t writeEnd() override { return 0; }
  void flush() override;
  virtual void set_send_limit(std::uint32_t limit) { send_limit = limit; }
  // The largest reply body kept (as large as one message may be decoded by
  // default); a longer one (announced or received) ends the transfer as a
  // transport error that says so, before more of it is kept.
  static constexpr std::uint64_t default_reply_limit = std::uint64_t{1} << 30;
  void set_reply_limit(std::uint64_t bytes) { reply_limit = bytes; }

  const std::string& get_url() const { return url; }
  std::int32_t get_concurrency() const { return concurrency; }

  // Trust anchors for the peer's certificate in addition to nothing else:
  // a PEM bundle that replaces the system store for every TCurlClient of the
  // process (verification itself always stays on). Empty: the system store.
  // Also taken from the environment variable VELMOR_CURL_CA_FILE when no
  // file was set here, so that programs started by tests trust a test CA.
  static void set_ca_file(const std::string& path);
  static std::string ca_file();

  // Bounds every exchange of the process, the ones under way included, to
  // end at most `ms` from now (a program that stops waits no longer for a
  // peer that stopped answering); 0 lifts the bound.
  static void bound_exchanges(std::uint64_t ms);

  // libcurl callbacks (public for the C callback trampolines).
  static size_t read_callback(char* buffer, size_t size, size_t count, void* self);
  static size_t write_callback(char* buffer, size_t size, size_t count, void* self);
  static int progress_callback(void* self, long long, long long, long long, long long);

 protected:
  uint32_t read_virt(uint8_t* buf, uint32_t len) override;
  void write_virt(const uint8_t* buf, uint32_t len) override;

 private:
  void perform();
  size_t upload(char* buffer, size_t wanted);

  bool is_open = false;
  std::uint32_t send_limit = 0;
  std::uint64_t reply_limit = default_reply_limit;
  bool reply_cut = false;  // the reply of the last exchange passed the limit
  std::chrono::system_clock::time_point start_time{};
  std::int32_t port;
  std::int32_t timeout;
  std::string url;
  void* curl_handle = nullptr;
  curl_slist* header_list = nullptr;
  TMemoryBuffer request_buffer;
  TMemoryBuffer response_buffer;
  std::int32_t concurrency = 10;
  // Bytes written into request_buffer since it was last emptied.
  std::uint64_t request_written = 0;
};

}  // namespace apache::thrift::transport
