#include "common/webdav/webdav.hpp"

#include <cstring>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "common/repository/image_entry.hpp"
#include "common/webdav/http_client.hpp"
#include "platform/clock.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace common {

namespace {

using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_INFO;

// Why the calling thread's last connect gave no connection.
thread_local std::string connect_failure_text;

// A listing or an error page larger than this is no answer of a repository.
constexpr std::size_t max_response = 64u << 20;

std::string with_slash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// Bytes per millisecond averaged from the start of the request: sleeps
// while the count runs ahead of the limit.
struct rate {
  std::int32_t limit = 0;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  void passed(std::uint64_t n) {
    count += n;
    if (limit <= 0 || count < static_cast<std::uint64_t>(limit)) return;
    std::uint64_t expected = count / static_cast<std::uint64_t>(limit);
    std::uint64_t elapsed = platform::current_clock().tick_ms() - start;
    if (expected > elapsed) platform::current_clock().sleep_ms(expected - elapsed);
  }
};

struct sink {
  std::ostream* out;
  rate pace;
  std::size_t cap = 0;  // 0: no cap
  std::size_t taken = 0;
};

size_t receive(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<sink*>(user);
  size_t n = size * count;
  if (!data || !s || !s->out) return 0;
  if (s->cap && s->taken + n > s->cap) return 0;
  s->out->write(data, static_cast<std::streamsize>(n));
  if (!s->out->good()) return 0;
  s->taken += n;
  s->pace.passed(n);
  return n;
}

struct source {
  std::istream* in;
  std::uint64_t left;
  rate pace;
};

size_t send(char* buffer, size_t size, size_t count, void* user) {
  auto* s = static_cast<source*>(user);
  std::uint64_t want = std::min<std::uint64_t>(size * count, s->left);
  if (want == 0) return 0;
  s->in->read(buffer, static_cast<std::streamsize>(want));
  auto got = static_cast<std::uint64_t>(s->in->gcount());
  if (got != want) return CURL_READFUNC_ABORT;
  s->left -= got;
  s->pace.passed(got);
  return static_cast<size_t>(got);
}

// The text of a percent-encoded href segment (an invalid escape stays as it is).
std::string percent_decoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A multistatus answer nests a handful of elements; the parser recurses per
// level, so a deeper document is refused before it is parsed.
constexpr int max_xml_depth = 64;

bool shallow_enough(const std::string& xml) {
  int depth = 0;
  for (std::size_t i = 0; i + 1 < xml.size(); ++i) {
    if (xml[i] != '<') continue;
    char next = xml[i + 1];
    if (next == '/') {
      --depth;
    } else if (next != '?' && next != '!') {
      std::size_t end = xml.find('>', i);
      if (end == std::string::npos) return true;  // the parser reports the broken document
      if (xml[end - 1] != '/' && ++depth > max_xml_depth) return false;
      i = end;
    }
  }
  return true;
}

}  // namespace

struct webdav::request {
  std::ostringstream memory;
  sink body{&memory, {}, max_response};
  source upload{nullptr, 0, {}};
};

CURLcode webdav::global_init() { return curl_global_once(CURL_GLOBAL_ALL); }

webdav::webdav() {
  depth_infinity_ = curl_slist_append(nullptr, "Depth: infinity");
  depth_one_ = curl_slist_append(nullptr, "Depth: 1");
}

webdav::~webdav() {
  if (handle_) curl_easy_cleanup(handle_);
  if (depth_infinity_) curl_slist_free_all(depth_infinity_);
  if (depth_one_) curl_slist_free_all(depth_one_);
}

std::shared_ptr<webdav> webdav::connect(const std::string& url, const std::string& user, const std::string& password,
                                        std::int32_t port, const std::string& proxy_host, std::int32_t proxy_port,
                                        const std::string& proxy_user, const std::string& proxy_password,
                                        std::int32_t timeout, bool verify_tls, bool allow_plain_credentials) {
  connect_failure_text.clear();
  if (global_init() != CURLE_OK) {
    connect_failure_text = "The HTTP library cannot start";
    return {};
  }
  std::shared_ptr<webdav> dav(new webdav());
  dav->port_ = port;
  dav->url_ = url;
  dav->user_ = user;
  dav->password_ = password;
  if (!proxy_host.empty() && proxy_port != 0) {
    dav->proxy_host_ = proxy_host;
    dav->proxy_port_ = proxy_port;
    if (!proxy_user.empty() && !proxy_password.empty()) {
      dav->proxy_user_ = proxy_user;
      dav->proxy_password_ = proxy_password;
    }
  }
  dav->timeout_ = timeout;
  dav->verify_tls_ = verify_tls;
  dav->allow_plain_credentials_ = allow_plain_credentials;
  if (!verify_tls)
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"TLS verification is off for %S", redact_url(url));
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"WebDav connect to %S", redact_url(url));
  CURLcode code = dav->check_server();
  if (code != CURLE_OK) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Request failed: %S (%S)", redact_url(url), curl_easy_strerror(code));
    connect_failure_text = dav->failure_.empty() ? std::string(curl_easy_strerror(code)) : dav->failure_;
    return {};
  }
  return dav;
}

std::string webdav::connect_failure() { return connect_failure_text; }

std::shared_ptr<webdav> webdav::clone() {
  std::string user = user_, password = password_, proxy_user = proxy_user_, proxy_password = proxy_password_;
  return connect(url_, user, password, port_, proxy_host_, proxy_port_, proxy_user, proxy_password, timeout_,
                 verify_tls_, allow_plain_credentials_);
}

CURLcode webdav::check_server() {
  tessel::windows::auto_lock guard(lock_);
  handle_ = curl_easy_init();
  if (!handle_) return CURLE_FAILED_INIT;
  auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(handle_, option, value); };
  CURLcode code = CURLE_OK;
  auto step = [&](CURLcode c) {
    if (code == CURLE_OK) code = c;
  };
  step(set(CURLOPT_URL, url_.c_str()));
  step(set(CURLOPT_NOSIGNAL, 1L));
  step(set(CURLOPT_USERAGENT, "webdav-agent/1.0"));
  step(set(CURLOPT_SSL_VERIFYPEER, verify_tls_ ? 1L : 0L));
  step(set(CURLOPT_SSL_VERIFYHOST, verify_tls_ ? 2L : 0L));
  std::string ca = trusted_ca_file();
  if (!ca.empty()) step(set(CURLOPT_CAINFO, ca.c_str()));
  if (port_ != 0) step(set(CURLOPT_PORT, static_cast<long>(port_)));
  {
    std::string user = user_, password = password_;
    if (!user.empty() && !password.empty()) {
      if (is_plain_http(url_) && !allow_plain_credentials_) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Credentials are not sent over plain http: %S", redact_url(url_));
        failure_ = "Credentials are not sent over plain http";
        return CURLE_LOGIN_DENIED;
      }
      std::string pair = user + ":" + password;
      step(set(CURLOPT_USERPWD, pair.c_str()));  // libcurl keeps its own copy
      std::fill(pair.begin(), pair.end(), '\0');
      step(set(CURLOPT_REDIR_PROTOCOLS_STR, allow_plain_credentials_ ? "http,https" : "https"));
    }
  }
  if (proxy_host_.empty()) {
    step(set(CURLOPT_PROXY, ""));  // the repository's settings decide, not the environment
  } else {
    step(set(CURLOPT_PROXY, proxy_host_.c_str()));
    if (proxy_port_ != 0) step(set(CURLOPT_PROXYPORT, static_cast<long>(proxy_port_)));
    std::string proxy_user = proxy_user_, proxy_password = proxy_password_;
    if (!proxy_user.empty()) {
      step(set(CURLOPT_PROXYUSERNAME, proxy_user.c_str()));
      step(set(CURLOPT_PROXYPASSWORD, proxy_password.c_str()));
    }
  }
  step(set(CURLOPT_CONNECTTIMEOUT, 30L));
  step(set(CURLOPT_TIMEOUT, static_cast<long>(timeout_ < 0 ? 0 : timeout_)));
  step(set(CURLOPT_FOLLOWLOCATION, 1L));
  step(set(CURLOPT_CUSTOMREQUEST, "OPTIONS"));
  step(set(CURLOPT_NOBODY, 1L));
  if (code != CURLE_OK) return code;
  code = curl_easy_perform(handle_);
  if (code != CURLE_OK) return code;
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Request failed: %S (401 Unauthorized)", redact_url(url_));
    failure_ = "401 Unauthorized";
    return CURLE_COULDNT_CONNECT;
  }
  return CURLE_OK;
}

void webdav::set_send_limit(std::int32_t bytes_per_ms) {
  tessel::windows::auto_lock guard(lock_);
  send_limit_ = bytes_per_ms;
}

long webdav::perform(const std::string& path, request& r, CURLcode& code) {
  // The caller holds lock_ and has set the method's options.
  std::string address = url_ + "/" + path;
  code = curl_easy_setopt(handle_, CURLOPT_URL, address.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &receive);
  if (code == CURLE_OK) code = curl_easy_setopt(handle_, CURLOPT_WRITEDATA, static_cast<void*>(&r.body));
  r.body.pace.start = r.upload.pace.start = platform::current_clock().tick_ms();
  if (code == CURLE_OK) code = curl_easy_perform(handle_);
  if (code != CURLE_OK) return -1;
  long status = 0;
  code = curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  return code == CURLE_OK ? status : -1;
}

long webdav::run(const std::string& path, const char* method, curl_slist* headers, bool nobody, request& r,
                 bool log_failure) {
  tessel::windows::auto_lock guard(lock_);
  const bool get = std::strcmp(method, "GET") == 0;
  curl_easy_setopt(handle_, CURLOPT_HTTPGET, get ? 1L : 0L);
  curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(handle_, CURLOPT_NOBODY, nobody ? 1L : 0L);
  curl_easy_setopt(handle_, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
  CURLcode code;
  long status = perform(path, r, code);
  if (status < 0 && log_failure)
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"(%S) - Request failed: %S", path, curl_easy_strerror(code));
  return status;
}

bool webdav::create_directory(std::string path) {
  path = with_slash(std::move(path));
  request r;
  long status = run(path, "MKCOL", nullptr, true, r);
  if (status < 0) return false;
  if (status != 201) {
    trace_log_located(TRACE_LOG_LEVEL_INFO,
                      L"(%S) - Request failed:  405 (Method Not Allowed) - MKCOL can only be executed on a deleted / "
                      L"non - existent resource.",
                      path);
    return false;
  }
  return true;
}

bool webdav::remove_directory(std::string path) {
  if (path.empty()) return false;
  return remove_file(with_slash(std::move(path)));
}

bool webdav::remove_file(std::string path) {
  request r;
  long status = run(path, "DELETE", depth_infinity_, false, r);
  if (status < 0) return false;
  if (status != 204 && status != 404) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"(%S) - Request failed: (Code %d) - %S", path, static_cast<int>(status),
                      r.memory.str());
    return false;
  }
  return true;
}

bool webdav::remove_image(std::string image) {
  if (image.empty() || image.find('/') != std::string::npos) return false;
  std::list<std::shared_ptr<item>> items;
  if (!list_items("", items)) return false;
  for (const auto& i : items) {
    // Servers encode characters of image names ("{", "}") in their hrefs.
    if (!is_image_entry(percent_decoded(i->name), image)) continue;
    if (!(i->is_directory ? remove_directory(i->name) : remove_file(i->name))) return false;
  }
  return true;
}

bool webdav::remove_files(const std::set<std::string>& paths) {
  for (const auto& p : paths)
    if (!remove_file(p)) return false;
  return true;
}

bool webdav::directory_exists(std::string path) {
  if (path.empty()) return false;
  return file_exists(with_slash(std::move(path)));
}

bool webdav::file_exists(std::string path) {
  request r;
  return run(path, "HEAD", nullptr, true, r) == 200;
}

bool webdav::read(std::string path, std::ostream& out) {
  request r;
  // The error page of a failed read stays out of the caller's stream.
  std::ostringstream body;
  {
    tessel::windows::auto_lock guard(lock_);
    r.body = sink{&body, {send_limit_, 0, 0}, 0};
  }
  long status = run(path, "GET", nullptr, false, r);
  if (status < 0) return false;
  if (status != 200) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"(%S) - Request failed- response code : %d", path, static_cast<int>(status));
    return false;
  }
  out << body.str();
  return out.good();
}

std::list<std::shared_ptr<webdav::item>> webdav::list(std::string path) {
  std::list<std::shared_ptr<item>> items;
  list_items(std::move(path), items);
  return items;
}

bool webdav::list_items(std::string path, std::list<std::shared_ptr<item>>& items) {
  path = with_slash(std::move(path));
  if (path == "/") path.clear();
  request r;
  if (run(path, "PROPFIND", depth_one_, false, r, false) != 207) return false;
  const std::string text = r.memory.str();
  if (!shallow_enough(text)) return false;
  namespace pt = boost::property_tree;
  pt::ptree document;
  try {
    std::istringstream in(text);
    pt::read_xml(in, document);
  } catch (const std::exception&) {
    return false;
  }
  bool found = false;
  std::string own;
  auto status = document.get_child_optional("D:multistatus");
  if (!status) return false;
  for (const auto& child : *status) {
    if (child.first != "D:response") continue;
    auto href = child.second.get_optional<std::string>("D:href");
    if (!href) break;
    if (!found) {
      own = *href;
      found = true;
      continue;
    }
    if (href->size() < own.size()) break;
    auto member = std::make_shared<item>();
    member->name = href->substr(own.size());
    if (!member->name.empty() && member->name.back() == '/') {
      member->is_directory = true;
      member->name.pop_back();
    }
    items.push_back(member);
  }
  return found;
}

bool webdav::write(std::string path, std::istream& in) {
  in.clear();
  in.seekg(0, std::ios::end);
  std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  if (end < 0 || !in.good()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"(%S) - the stream cannot be read", path);
    return false;
  }
  auto size = static_cast<std::uint64_t>(end);
  tessel::windows::auto_lock guard(lock_);
  request r;
  r.upload = source{&in, size, {send_limit_, 0, 0}};
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &send);
  curl_easy_setopt(handle_, CURLOPT_READDATA, static_cast<void*>(&r.upload));
  curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  // The body must go out: with NOBODY set libcurl would send none and the
  // server would store an empty file.
  curl_easy_setopt(handle_, CURLOPT_NOBODY, 0L);
  CURLcode code;
  long status = perform(path, r, code);
  curl_easy_setopt(handle_, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(handle_, CURLOPT_READDATA, nullptr);
  if (status < 0) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"(%S) (%llu) - Request failed: %S", path,
                      static_cast<unsigned long long>(size), curl_easy_strerror(code));
    return false;
  }
  if (status != 201 && status != 204) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"(%S) (%llu) - Request failed - response code : %d", path,
                      static_cast<unsigned long long>(size), static_cast<int>(status));
    return false;
  }
  return true;
}

bool webdav::create_file(std::string path) {
  std::stringstream empty;
  return write(std::move(path), empty);
}

bool webdav::is_buffer_free(std::string) { return true; }

}  // namespace common
