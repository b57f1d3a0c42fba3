#include "common/connections/t_curl_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <curl/curl.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>

#include "idl/transport_configuration.hpp"
#include "platform/clock.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/registry.hpp"

namespace apache::thrift::transport {

namespace {

std::once_flag curl_global_once;
std::mutex ca_lock;
std::string ca_path;
bool ca_path_set = false;

// The delay after a 429: 1 to 5 seconds, from a generator of this thread,
// seeded once, so that clients that are refused together do not come back
// together.
std::int32_t busy_delay() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::int32_t>(std::uniform_int_distribution<int>(1, 5)(generator));
}

std::int32_t read_concurrency() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return 10;
  auto& value = key[L"TCurlClientConcurrency"];
  if (!value.exists()) return 10;
  auto n = static_cast<std::int32_t>(value.to_dword());
  // A count below 1 would block every request for ever.
  return n > 0 ? n : 10;
}

// Holds one unit of the per-address gate for the life of a flush; waits
// for it by polling once a second.
class gate_unit {
 public:
  gate_unit(const std::string& url, std::int32_t count) : gate_(url, count) {
    while (!gate_.try_lock()) platform::current_clock().sleep_ms(1000);
  }
  ~gate_unit() { gate_.unlock(); }
  gate_unit(const gate_unit&) = delete;
  gate_unit& operator=(const gate_unit&) = delete;

 private:
  tessel::semaphore gate_;
};

}  // namespace

TCurlClient::TCurlClient(const std::string& url, std::int32_t port, std::int32_t timeout)
    : TTransport(cloud::quill::transport_configuration()),
      port(port),
      timeout(timeout),
      url(url),
      request_buffer(cloud::quill::transport_configuration()),
      response_buffer(cloud::quill::transport_configuration()),
      concurrency(cloud::quill::client_program_connect() ? 0 : read_concurrency()) {}

TCurlClient::~TCurlClient() {
  try {
    close();
  } catch (...) {
  }
}

void TCurlClient::set_ca_file(const std::string& path) {
  std::lock_guard g(ca_lock);
  ca_path = path;
  ca_path_set = true;
}

std::string TCurlClient::ca_file() {
  std::lock_guard g(ca_lock);
  if (ca_path_set) return ca_path;
  const char* env = std::getenv("VELMOR_CURL_CA_FILE");
  return env ? env : "";
}

void TCurlClient::open() {
  std::call_once(curl_global_once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    // Requests run with CURLOPT_NOSIGNAL (no resolver alarms on worker
    // threads), so a peer that closes while TLS writes must not end the
    // process: a broken connection is an error of that request only.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
  close();
  const bool client_program = cloud::quill::client_program_connect();
  CURL* h = curl_easy_init();
  if (!h) throw TTransportException(TTransportException::UNKNOWN, "curl_easy_init failed");
  curl_handle = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "C++/TCurlClient");
  if (!client_program) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TCurlClient::write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &TCurlClient::read_callback);
  curl_easy_setopt(h, CURLOPT_READDATA, this);
  if (port > 0) curl_easy_setopt(h, CURLOPT_PORT, static_cast<long>(port));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  // Worker threads must never be interrupted by a resolver alarm.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TCurlClient::progress_callback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = ca_file();
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  header_list = curl_slist_append(header_list, "Transfer-Encoding: chunked");
  header_list = curl_slist_append(header_list, "Content-Type: application/x-thrift");
  header_list = curl_slist_append(header_list, "Accept: application/x-thrift");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  is_open = true;
}

namespace {
// The steady-clock instant (ns since its epoch) every exchange ends by; 0: none.
std::atomic<std::int64_t> exchanges_end{0};
}  // namespace

void TCurlClient::bound_exchanges(std::uint64_t ms) {
  if (ms == 0) {
    exchanges_end = 0;
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  exchanges_end = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count());
}

int TCurlClient::progress_callback(void*, long long, long long, long long, long long) {
  const std::int64_t end = exchanges_end.load();
  if (end == 0) return 0;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return now >= end ? 1 : 0;
}

void TCurlClient::close() {
  if (header_list) {
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }
  if (curl_handle) {
    curl_easy_cleanup(static_cast<CURL*>(curl_handle));
    curl_handle = nullptr;
  }
  request_buffer.resetBuffer();
  request_written = 0;
  is_open = false;
}

uint32_t TCurlClient::read_virt(uint8_t* buf, uint32_t len) { return read_available(response_buffer, buf, len); }

uint32_t TCurlClient::readEnd() {
  response_buffer.resetBuffer();
  // Each exchange is one message: the read budget starts again.
  resetConsumedMessageSize();
  return 0;
}

void TCurlClient::write_virt(const uint8_t* buf, uint32_t len) {
  request_buffer.write(buf, len);
  request_written += len;
}

size_t TCurlClient::write_callback(char* buffer, size_t size, size_t count, void* self) {
  auto* client = static_cast<TCurlClient*>(self);
  size_t n = size * count;
  curl_off_t announced = -1;
  const bool past = client->response_buffer.available_read() + std::uint64_t{n} > client->reply_limit ||
                    (curl_easy_getinfo(static_cast<CURL*>(client->curl_handle), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                                       &announced) == CURLE_OK &&
                     announced > 0 && static_cast<std::uint64_t>(announced) > client->reply_limit);
  if (past) {
    client->reply_cut = true;
    return 0;
  }
  try {
    client->response_buffer.write(reinterpret_cast<const uint8_t*>(buffer), static_cast<uint32_t>(n));
  } catch (...) {
    return 0;  // a body beyond what the buffer can hold ends the transfer
  }
  return n;
}

size_t TCurlClient::read_callback(char* buffer, size_t size, size_t count, void* self) {
  return static_cast<TCurlClient*>(self)->upload(buffer, size * count);
}

size_t TCurlClient::upload(char* buffer, size_t wanted) {
  std::uint32_t remaining = request_buffer.available_read();
  std::uint32_t answer = wanted < remaining ? static_cast<std::uint32_t>(wanted) : remaining;
  std::uint64_t sent = request_written - remaining;
  if (send_limit != 0 && sent > send_limit) {
    std::uint64_t expected = sent / send_limit;
    auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::current_clock().utc_now() - start_time)
            .count());
    if (platform::current_clock().utc_now() < start_time) elapsed = 0;
    if (expected > elapsed) platform::current_clock().sleep_ms(expected - elapsed);
  }
  if (answer == 0) return 0;
  return request_buffer.read(reinterpret_cast<uint8_t*>(buffer), answer);
}

void TCurlClient::perform() {
  auto* h = static_cast<CURL*>(curl_handle);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode rc;
  const bool client_program = cloud::quill::client_program_connect();
  {
    // The client program sends without a gate.
    std::optional<gate_unit> unit;
    if (!client_program) unit.emplace(url, concurrency);
    start_time = platform::current_clock().utc_now();
    response_buffer.resetBuffer();
    reply_cut = false;
    rc = curl_easy_perform(h);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  request_buffer.resetBuffer();
  request_written = 0;
  if (rc != CURLE_OK && reply_cut) {
    response_buffer.resetBuffer();
    throw TTransportException(TTransportException::CORRUPTED_DATA, "flush to " + url + " refused: the reply is longer than " +
                                                                       std::to_string(reply_limit) +
                                                                       " bytes, what one message may hold");
  }
  if (rc != CURLE_OK) {
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    throw TTransportException(TTransportException::UNKNOWN,
                              "flush to " + url + (client_program ? " failed: " : " error: ") + text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return;
  std::string text = "flush to " + url + " failed: " + std::to_string(status);
  if (status == 429 && !client_program) {
    std::int32_t delay = busy_delay();
    throw TTransportRetryAfterException(std::to_string(delay), text + " (delay " + std::to_string(delay) + ")");
  }
  throw TTransportException(TTransportException::UNKNOWN, text);
}

void TCurlClient::flush() {
  if (request_buffer.available_read() == 0) return;
  if (!curl_handle) {
    request_buffer.resetBuffer();
    request_written = 0;
    throw TTransportException(TTransportException::NOT_OPEN, "flush to " + url + " error: not open");
  }
  perform();
}

}  // namespace apache::thrift::transport
