#include "common/webdav/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <sstream>

#include "common/connections/t_curl_client.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace common {

namespace {

std::mutex init_lock;
bool init_done = false;

const char* user_agent = "libcurl-agent/1.0";

// Where a response goes, and how much of it may come. A response kept in
// memory goes straight into the string the caller gets, sized once from the
// length its head announces (no copies while it grows), and a length
// announced past the bound ends the transfer before anything is held.
struct response_sink {
  std::ostream* out = nullptr;
  std::string* text = nullptr;
  CURL* handle = nullptr;
  bool sized = false;
  bool body_follows = true;  // not for HEAD
  bool cut = false;  // the response passed the bound
  std::uint64_t taken = 0;
  std::uint64_t limit = UINT64_MAX;
};

size_t to_stream(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<response_sink*>(user);
  if (!data || !sink || (!sink->out && !sink->text)) return 0;
  const std::uint64_t n = std::uint64_t{size} * count;
  if (n > sink->limit - sink->taken) {
    sink->cut = true;  // past the bound: the transfer ends
    return 0;
  }
  if (!sink->text) {
    sink->taken += n;
    sink->out->write(data, static_cast<std::streamsize>(n));
    return sink->out->good() ? size * count : 0;
  }
  curl_off_t announced = -1;
  if (!sink->sized && sink->body_follows && sink->handle &&
      curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
    sink->sized = true;
    // (what is left of the head comes with it)
    constexpr std::uint64_t head_room = 4096;
    const auto whole = static_cast<std::uint64_t>(announced);
    if (whole > sink->limit - sink->taken) {
      sink->cut = true;
      return 0;
    }
    sink->text->reserve(static_cast<size_t>(std::min(sink->limit, sink->taken + n + whole + head_room)));
  }
  sink->taken += n;
  sink->text->append(data, static_cast<size_t>(n));
  return size * count;
}

struct upload {
  const char* next;
  std::int64_t left;
  const char* start = nullptr;
  std::int64_t size = 0;
};

// Lets libcurl send the body again on a fresh connection when a kept one
// turns out closed.
int rewind_buffer(void* user, curl_off_t offset, int origin) {
  auto* u = static_cast<upload*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > u->size) return CURL_SEEKFUNC_CANTSEEK;
  u->next = u->start + offset;
  u->left = u->size - offset;
  return CURL_SEEKFUNC_OK;
}

size_t from_buffer(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<upload*>(user);
  std::int64_t room = static_cast<std::int64_t>(size * count);
  std::int64_t n = std::min(room, u->left);
  if (n <= 0) return 0;
  std::memcpy(buffer, u->next, static_cast<size_t>(n));
  u->next += n;
  u->left -= n;
  return static_cast<size_t>(n);
}

}  // namespace

std::string redact_url(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

bool is_plain_http(const std::string& url) {
  static const char prefix[] = "http://";
  if (url.size() < sizeof prefix - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof prefix; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
  return true;
}

CURLcode curl_global_once(long flags) {
  std::lock_guard g(init_lock);
  if (init_done) return CURLE_OK;
  CURLcode code = curl_global_init(flags);
  if (code == CURLE_OK) init_done = true;
  return code;
}

std::string trusted_ca_file() { return apache::thrift::transport::TCurlClient::ca_file(); }

struct http_client::request {
  ~request() {
    if (list) curl_slist_free_all(list);
  }
  CURLcode code = CURLE_OK;
  curl_slist* list = nullptr;
  std::ostringstream received;
  std::ostream* out = &received;
  // What is received when it is kept in memory (out left at received).
  std::string text;
  upload up{nullptr, 0};
  std::string userpwd;

  template <class T>
  request& set(CURL* h, CURLoption option, T value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
    return *this;
  }
  // Refuses credentials for plain http unless allowed; with credentials a
  // redirect may lead to https only (or to http where it is allowed).
  request& credentials(CURL* h, const std::string& url, const std::string& user, const std::string& password,
                       bool allow_plain) {
    if (code != CURLE_OK || user.empty() || password.empty()) return *this;
    if (is_plain_http(url) && !allow_plain) {
      code = CURLE_LOGIN_DENIED;
      return *this;
    }
    userpwd = user + ":" + password;
    set(h, CURLOPT_USERPWD, userpwd.c_str());
    return set(h, CURLOPT_REDIR_PROTOCOLS_STR, allow_plain ? "http,https" : "https");
  }
  request& headers(CURL* h, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (!next) {
        if (code == CURLE_OK) code = CURLE_OUT_OF_MEMORY;
        return *this;
      }
      list = next;
    }
    return set(h, CURLOPT_HTTPHEADER, list);
  }
  request& cookie(CURL* h, const std::string& text) { return text.empty() ? *this : set(h, CURLOPT_COOKIE, text.c_str()); }
  request& port(CURL* h, int p) { return p > 0 ? set(h, CURLOPT_PORT, static_cast<long>(p)) : *this; }
  request& writer(CURL* h) {
    sink.out = out;
    if (out == &received) {
      sink.text = &text;
      sink.handle = h;
    }
    set(h, CURLOPT_WRITEFUNCTION, &to_stream);
    return set(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  }
  response_sink sink;
};

http_client::http_client(bool use_tls_library) : use_tls_library_(use_tls_library) {}

http_client::~http_client() {
  if (handle_) curl_easy_cleanup(handle_);
}

void http_client::set_verify_tls(bool verify) {
  if (!verify && verify_)
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING,
                      L"TLS verification is off: the server's certificate and name are not checked");
  verify_ = verify;
}

CURLcode http_client::prepare() {
  CURLcode code = curl_global_once(use_tls_library_ ? CURL_GLOBAL_ALL : CURL_GLOBAL_WIN32);
  if (code != CURLE_OK) return code;
  if (handle_)
    curl_easy_reset(handle_);
  else
    handle_ = curl_easy_init();
  if (!handle_) return CURLE_FAILED_INIT;
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, verify_ ? 1L : 0L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, verify_ ? 2L : 0L);
  std::string ca = trusted_ca_file();
  if (!ca.empty()) curl_easy_setopt(handle_, CURLOPT_CAINFO, ca.c_str());
  if (web_only_) {
    code = curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    if (code == CURLE_OK) code = curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (code != CURLE_OK) return code;
  }
  return CURLE_OK;
}

namespace {
// Scheme, host and port of an address (the port the scheme implies when none
// is written); empty when it cannot be read.
std::string origin_of(const char* url) {
  if (!url) return {};
  CURLU* u = curl_url();
  if (!u) return {};
  std::string origin;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    origin = std::string(scheme) + "://" + host + ":" + port;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}
}  // namespace

CURLcode http_client::finish(request& r, long& status, std::string* body, std::string* response_headers) {
  if (r.code != CURLE_OK) return r.code;
  r.sink.limit = response_limit_;
  response_cut_ = false;
  // Followed here, and only to the same origin.
  if (same_origin_redirects_) curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
  CURLcode code = curl_easy_perform(handle_);
  response_cut_ = r.sink.cut;
  if (code != CURLE_OK) return code;
  long s = 0;
  code = curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &s);
  if (code != CURLE_OK) return code;
  if (same_origin_redirects_ && follow_redirects_ && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
      r.out == &r.received) {
    char* next = nullptr;
    char* current = nullptr;
    curl_easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &next);
    curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &current);
    const std::string target = next ? next : "";
    if (!target.empty() && origin_of(current) == origin_of(target.c_str()) && !origin_of(current).empty()) {
      r.received.str(std::string());
      r.received.clear();
      r.text.clear();
      r.sink.taken = 0;
      r.sink.sized = false;
      curl_easy_setopt(handle_, CURLOPT_URL, target.c_str());
      if (s == 303) curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
      code = curl_easy_perform(handle_);
      response_cut_ = r.sink.cut;
      if (code != CURLE_OK) return code;
      code = curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &s);
      if (code != CURLE_OK) return code;
    }
  }
  status = s;
  if (!body) return CURLE_OK;
  // The received bytes are moved out, and the body is what is left of them
  // once the headers are cut off: no copy of a large body is made.
  std::string all = r.sink.text ? std::move(r.text) : std::move(r.received).str();
  if (response_headers) {
    long header_size = 0;
    code = curl_easy_getinfo(handle_, CURLINFO_HEADER_SIZE, &header_size);
    if (code != CURLE_OK) return code;
    std::size_t cut = std::min(all.size(), static_cast<std::size_t>(header_size < 0 ? 0 : header_size));
    *response_headers = all.substr(0, cut);
    all.erase(0, cut);
    *body = std::move(all);
  } else {
    *body = std::move(all);
  }
  return CURLE_OK;
}

CURLcode http_client::get(const std::string& url, const std::string& user, const std::string& password,
                          long& status, std::string& body) {
  CURLcode code = prepare();
  if (code != CURLE_OK) return code;
  request r;
  r.set(handle_, CURLOPT_HTTPGET, 1L).set(handle_, CURLOPT_URL, url.c_str());
  r.credentials(handle_, url, user, password, allow_plain_credentials_).writer(handle_);
  std::string text;
  code = finish(r, status, &text, nullptr);
  if (code == CURLE_OK) body = std::move(text);
  return code;
}

CURLcode http_client::get(const std::string& url, const std::string& user, const std::string& password,
                          long& status, std::ostream& body) {
  CURLcode code = prepare();
  if (code != CURLE_OK) return code;
  request r;
  r.out = &body;
  r.set(handle_, CURLOPT_HTTPGET, 1L).set(handle_, CURLOPT_URL, url.c_str());
  r.credentials(handle_, url, user, password, allow_plain_credentials_).writer(handle_);
  return finish(r, status, nullptr, nullptr);
}

CURLcode http_client::get_with_headers(const std::string& url, const std::string& cookie,
                                       const std::vector<std::string>& headers, long& status, std::string& body,
                                       std::string& response_headers, int port) {
  CURLcode code = prepare();
  if (code != CURLE_OK) return code;
  request r;
  r.set(handle_, CURLOPT_URL, url.c_str()).cookie(handle_, cookie);
  r.set(handle_, CURLOPT_HEADER, 1L).port(handle_, port).set(handle_, CURLOPT_USERAGENT, user_agent);
  r.set(handle_, CURLOPT_HTTPGET, 1L).headers(handle_, headers).writer(handle_);
  r.set(handle_, CURLOPT_TIMEOUT, timeout_seconds_).set(handle_, CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L).set(handle_, CURLOPT_MAXREDIRS, 1L);
  return finish(r, status, &body, &response_headers);
}

CURLcode http_client::with_body(method m, const std::string& url, const std::string& cookie, const std::string& user,
                                const std::string& password, const std::vector<std::string>& headers,
                                const char* data, std::size_t length, long& status, std::string& body,
                                std::string& response_headers, int port) {
  CURLcode code = prepare();
  if (code != CURLE_OK) return code;
  request r;
  const bool has_body = data && length > 0;
  r.set(handle_, CURLOPT_URL, url.c_str());
  r.credentials(handle_, url, user, password, allow_plain_credentials_).cookie(handle_, cookie);
  r.set(handle_, CURLOPT_HEADER, 1L);
  if (m == method::put && has_body) {
    r.up = upload{data, static_cast<std::int64_t>(length), data, static_cast<std::int64_t>(length)};
    r.set(handle_, CURLOPT_READFUNCTION, &from_buffer).set(handle_, CURLOPT_READDATA, static_cast<void*>(&r.up));
    r.set(handle_, CURLOPT_SEEKFUNCTION, &rewind_buffer).set(handle_, CURLOPT_SEEKDATA, static_cast<void*>(&r.up));
    r.set(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length)).set(handle_, CURLOPT_UPLOAD, 1L);
  } else {
    r.set(handle_, CURLOPT_POSTFIELDS, has_body ? data : "");
    r.set(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(has_body ? length : 0));
    if (m == method::put) r.set(handle_, CURLOPT_CUSTOMREQUEST, "PUT");
  }
  if (m == method::put) r.set(handle_, CURLOPT_NOPROGRESS, 1L);
  r.port(handle_, port).set(handle_, CURLOPT_USERAGENT, user_agent);
  if (m == method::post) r.set(handle_, CURLOPT_POST, 1L);
  if (m == method::del) r.set(handle_, CURLOPT_CUSTOMREQUEST, "DELETE");
  r.headers(handle_, headers).writer(handle_);
  r.set(handle_, CURLOPT_TIMEOUT, timeout_seconds_).set(handle_, CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L).set(handle_, CURLOPT_MAXREDIRS, 1L);
  return finish(r, status, &body, &response_headers);
}

CURLcode http_client::post(const std::string& url, const std::string& cookie, const std::string& user,
                           const std::string& password, const std::vector<std::string>& headers, const char* data,
                           std::size_t length, long& status, std::string& body, std::string& response_headers,
                           int port) {
  return with_body(method::post, url, cookie, user, password, headers, data, length, status, body, response_headers,
                   port);
}

CURLcode http_client::put(const std::string& url, const std::string& cookie, const std::string& user,
                          const std::string& password, const std::vector<std::string>& headers, const char* data,
                          std::size_t length, long& status, std::string& body, std::string& response_headers,
                          int port) {
  return with_body(method::put, url, cookie, user, password, headers, data, length, status, body, response_headers,
                   port);
}

CURLcode http_client::delete_request(const std::string& url, const std::string& cookie, const std::string& user,
                                     const std::string& password, const std::vector<std::string>& headers,
                                     const char* data, std::size_t length, long& status, std::string& body,
                                     std::string& response_headers, int port) {
  return with_body(method::del, url, cookie, user, password, headers, data, length, status, body, response_headers,
                   port);
}

CURLcode http_client::head(const std::string& url, const std::vector<std::string>& headers, long& status,
                           std::string& body, std::string& response_headers) {
  CURLcode code = prepare();
  if (code != CURLE_OK) return code;
  request r;
  r.set(handle_, CURLOPT_URL, url.c_str()).headers(handle_, headers).set(handle_, CURLOPT_HEADER, 1L);
  r.set(handle_, CURLOPT_USERAGENT, user_agent).set(handle_, CURLOPT_NOBODY, 1L).writer(handle_);
  r.sink.body_follows = false;  // the length announced is the resource's
  r.set(handle_, CURLOPT_TIMEOUT, timeout_seconds_).set(handle_, CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L).set(handle_, CURLOPT_MAXREDIRS, 1L);
  return finish(r, status, &body, &response_headers);
}

CURLcode http_client::patch(const std::string& url, const std::string& user, const std::string& password,
                            const std::vector<std::string>& headers, const std::string& data, long& status,
                            std::string& body, std::string& response_headers) {
  CURLcode code = prepare();
  if (code != CURLE_OK) return code;
  request r;
  r.set(handle_, CURLOPT_URL, url.c_str());
  r.credentials(handle_, url, user, password, allow_plain_credentials_).headers(handle_, headers);
  r.set(handle_, CURLOPT_HEADER, 1L).set(handle_, CURLOPT_POSTFIELDS, data.c_str());
  r.set(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  r.set(handle_, CURLOPT_USERAGENT, user_agent).set(handle_, CURLOPT_CUSTOMREQUEST, "PATCH").writer(handle_);
  r.set(handle_, CURLOPT_TIMEOUT, timeout_seconds_).set(handle_, CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L).set(handle_, CURLOPT_MAXREDIRS, 1L);
  return finish(r, status, &body, &response_headers);
}

CURLcode http_client::options(const std::string& url, const std::vector<std::string>& headers, long& status,
                              std::string& body, std::string& response_headers) {
  CURLcode code = prepare();
  if (code != CURLE_OK) return code;
  request r;
  r.set(handle_, CURLOPT_URL, url.c_str()).headers(handle_, headers).set(handle_, CURLOPT_HEADER, 1L);
  r.set(handle_, CURLOPT_USERAGENT, user_agent).set(handle_, CURLOPT_CUSTOMREQUEST, "OPTIONS").writer(handle_);
  r.set(handle_, CURLOPT_TIMEOUT, timeout_seconds_).set(handle_, CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L).set(handle_, CURLOPT_MAXREDIRS, 1L);
  return finish(r, status, &body, &response_headers);
}

}  // namespace common
