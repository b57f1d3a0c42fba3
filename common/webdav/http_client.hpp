// The programs' small HTTP and HTTPS client: one libcurl easy handle, one
// operation per method. Every operation answers libcurl's code (CURLE_OK is
// success); the HTTP status, response headers and body come back through the
// out arguments, and an HTTP error status is no failure: the caller judges it.
//
// Safety rules every request keeps:
// - the server certificate and host name are verified unless the caller
//   turns that off explicitly (which writes a warning);
// - credentials go only over https: a request that carries a user name and
//   password to a plain http address is refused (CURLE_LOGIN_DENIED) unless
//   allow_plain_credentials was set, and a redirect of a request with
//   credentials is followed to https only (to http too where it is allowed);
// - addresses written to a log lose their user-info first (redact_url).
#pragma once
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace common {

// The URL with any "user:password@" of its authority removed.
std::string redact_url(const std::string& url);
// True when the URL's scheme is http (any letter case), i.e. not encrypted.
bool is_plain_http(const std::string& url);
// libcurl's process-wide initialisation, done once whatever the caller.
CURLcode curl_global_once(long flags = CURL_GLOBAL_ALL);
// The trust anchors of every outgoing TLS request of the process (the
// deployment's CA bundle; empty: the system store).
std::string trusted_ca_file();

class http_client {
 public:
  explicit http_client(bool use_tls_library = true);
  virtual ~http_client();
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;

  // Turning verification off is logged as a warning.
  void set_verify_tls(bool verify);
  bool verify_tls() const { return verify_; }
  // Lets credentials travel over plain http (off by default).
  void set_allow_plain_credentials(bool allow) { allow_plain_credentials_ = allow; }
  // Limits every request and its redirects to http and https (for addresses
  // that come from outside: no file, ftp, dict, ... URLs).
  void set_web_only(bool only) { web_only_ = only; }
  // Off: a redirect is answered to the caller, not followed (for requests
  // whose headers carry a credential that must reach no other host).
  void set_follow_redirects(bool follow) { follow_redirects_ = follow; }
  // On: a redirect is followed only to the same scheme, host and port as
  // the request's address (one step); one elsewhere is answered to the
  // caller as it came.
  void set_same_origin_redirects(bool only) { same_origin_redirects_ = only; }
  // The most bytes of a response (its headers and body) kept; a longer one
  // ends the transfer (CURLE_WRITE_ERROR) before more is held.
  void set_response_limit(std::uint64_t bytes) { response_limit_ = bytes; }
  // Whether the last request's response passed that limit (announced or
  // received) and was dropped.
  bool response_cut() const { return response_cut_; }
  // The limit of a whole transfer of the requests that have one (300 s).
  void set_timeout_seconds(long seconds) { timeout_seconds_ = seconds; }

  CURLcode get(const std::string& url, const std::string& user, const std::string& password, long& status,
               std::string& body);
  CURLcode get(const std::string& url, const std::string& user, const std::string& password, long& status,
               std::ostream& body);
  CURLcode get_with_headers(const std::string& url, const std::string& cookie, const std::vector<std::string>& headers,
                            long& status, std::string& body, std::string& response_headers, int port);
  CURLcode post(const std::string& url, const std::string& cookie, const std::string& user,
                const std::string& password, const std::vector<std::string>& headers, const char* data,
                std::size_t length, long& status, std::string& body, std::string& response_headers, int port);
  CURLcode put(const std::string& url, const std::string& cookie, const std::string& user, const std::string& password,
               const std::vector<std::string>& headers, const char* data, std::size_t length, long& status,
               std::string& body, std::string& response_headers, int port);
  CURLcode delete_request(const std::string& url, const std::string& cookie, const std::string& user,
                          const std::string& password, const std::vector<std::string>& headers, const char* data,
                          std::size_t length, long& status, std::string& body, std::string& response_headers,
                          int port);
  // Short forms: no cookie, no credentials (the last: no cookie, no port).
  CURLcode put(const std::string& url, const std::vector<std::string>& headers, const std::string& data, long& status,
               std::string& body, std::string& response_headers, int port) {
    return put(url, {}, {}, {}, headers, data.data(), data.size(), status, body, response_headers, port);
  }
  CURLcode post(const std::string& url, const std::vector<std::string>& headers, const std::string& data,
                long& status, std::string& body, std::string& response_headers, int port) {
    return post(url, {}, {}, {}, headers, data.data(), data.size(), status, body, response_headers, port);
  }
  CURLcode post(const std::string& url, const std::string& user, const std::string& password,
                const std::vector<std::string>& headers, const char* data, std::size_t length, long& status,
                std::string& body, std::string& response_headers) {
    return post(url, {}, user, password, headers, data, length, status, body, response_headers, 0);
  }
  CURLcode get_with_headers(const std::string& url, const std::vector<std::string>& headers, long& status,
                            std::string& body, std::string& response_headers, int port) {
    return get_with_headers(url, {}, headers, status, body, response_headers, port);
  }
  CURLcode head(const std::string& url, const std::vector<std::string>& headers, long& status, std::string& body,
                std::string& response_headers);
  CURLcode patch(const std::string& url, const std::string& user, const std::string& password,
                 const std::vector<std::string>& headers, const std::string& data, long& status, std::string& body,
                 std::string& response_headers);
  CURLcode options(const std::string& url, const std::vector<std::string>& headers, long& status, std::string& body,
                   std::string& response_headers);

 private:
  enum class method { post, put, del };
  struct request;
  CURLcode prepare();
  CURLcode with_body(method m, const std::string& url, const std::string& cookie, const std::string& user,
                     const std::string& password, const std::vector<std::string>& headers, const char* data,
                     std::size_t length, long& status, std::string& body, std::string& response_headers, int port);
  CURLcode finish(request& r, long& status, std::string* body, std::string* response_headers);

  CURL* handle_ = nullptr;
  bool use_tls_library_;
  bool verify_ = true;
  bool allow_plain_credentials_ = false;
  bool web_only_ = false;
  long timeout_seconds_ = 300;
  bool follow_redirects_ = true;
  bool same_origin_redirects_ = false;
  std::uint64_t response_limit_ = UINT64_MAX;
  bool response_cut_ = false;
};

}  // namespace common
