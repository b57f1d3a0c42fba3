#include "server/cloud/phegda_cloud_op.hpp"

#include <ctime>
#include <limits>

#include "common/webdav/http_client.hpp"
#include "platform/clock.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server::clouds {

namespace pt = boost::property_tree;

namespace {

constexpr const char* token_password = "x";
constexpr long long task_pending = 22220;
constexpr std::uint64_t poll_ms = 20000;
constexpr std::uint64_t whole = std::numeric_limits<std::uint64_t>::max();

const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += b64[v >> 18];
    out += b64[(v >> 12) & 63];
    out += b64[(v >> 6) & 63];
    out += b64[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += b64[v >> 18];
    out += b64[(v >> 12) & 63];
    out += i + 1 < in.size() ? b64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Base64 with "=" as zero bits; false for any character outside the alphabet.
bool unbase64(const std::string& in, std::string& out) {
  out.clear();
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    unsigned v;
    if (c >= 'A' && c <= 'Z')
      v = static_cast<unsigned>(c - 'A');
    else if (c >= 'a' && c <= 'z')
      v = static_cast<unsigned>(c - 'a' + 26);
    else if (c >= '0' && c <= '9')
      v = static_cast<unsigned>(c - '0' + 52);
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      v = 0;
    else
      return false;
    acc = ((acc << 6) | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

int integer(const pt::ptree& t, const std::string& path) { return t.get<int>(path, 0); }

// "2021-Mar-05 14:03:22" and "20210305T140322" of seconds since 1970.
void time_texts(std::uint64_t seconds, std::string& created_at, std::string& snapshot_time) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return;
  char a[64], b[64];
  std::snprintf(a, sizeof a, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, months[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::snprintf(b, sizeof b, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  created_at = a;
  snapshot_time = b;
}

cloud_snapshot_info read_snapshot(const pt::ptree& s) {
  cloud_snapshot_info i;
  i.id = rest::text(s, "snapshot_id");
  time_texts(rest::number(s, "create_time"), i.created_at, i.snapshot_time);
  i.volume_id = rest::text(s, "volume_id");
  i.name = rest::text(s, "snapshot_name");
  if (integer(s, "res_state") == 10) i.status = "available";
  return i;
}

}  // namespace

phegda_cloud_op::phegda_cloud_op(const pt::ptree& s) {
  cloud_type = rest::text(s, "CloudType");
  login_name = rest::text(s, "access_password");
  login_digest = tessel::md5_hex(tessel::md5_hex(rest::text(s, "access_username")));
  endpoint = rest::text(s, "endpoint");
  hippo_version = rest::text(s, "hippo_version");
  pds_version = rest::text(s, "pds_version");
  protocol = rest::text(s, "protocol");
}

// ---------------------------------------------------------------------------
// Requests

std::string phegda_cloud_op::url(family f, const std::string& tail) const {
  const bool api = f == family::api;
  return protocol + "://" + endpoint + ":" + std::to_string(api ? api_port : hippo_port) + (api ? "/api/" : "/hippo/") +
         (api ? pds_version : hippo_version) + "/" + tail;
}

bool phegda_cloud_op::url_with(family f, const std::string& head, const std::string& id, const std::string& rest_,
                               std::string& out) const {
  std::string segment;
  if (!rest::encode_segment(id, segment)) {
    rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url(f, head + id),
                     "not a usable id: \"" + id + "\"", CURLE_URL_MALFORMAT, 0);
    return false;
  }
  out = url(f, head + segment + rest_);
  return true;
}

phegda_cloud_op::answer phegda_cloud_op::send(common::http_client& http, verb v, const std::string& u,
                                              const std::string& body, const std::string& user,
                                              const std::string& password) {
  answer a;
  a.url = u;
  if (common::is_plain_http(u) || u.find("://") == std::string::npos) {
    if (u.find("://") == std::string::npos || !rest::plain_credentials_allowed()) {
      a.code = CURLE_LOGIN_DENIED;
      a.body = "credentials are not sent over plain http (AllowPlainCloudCredentials)";
      return a;
    }
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Credentials sent over plain http to %s",
                      tessel::from_utf8(common::redact_url(u)));
  }
  std::vector<std::string> headers;
  if (v != verb::get && v != verb::del) headers.push_back("Content-Type: application/json");
  const bool credentials = !user.empty() && !password.empty();
  if (credentials) headers.push_back("Authorization: Basic " + base64(user + ":" + password));
  http.set_web_only(true);
  http.set_follow_redirects(false);
  http.set_timeout_seconds(timeout_seconds);
  std::string response_headers;
  switch (v) {
    case verb::get:
      a.code = http.get_with_headers(u, headers, a.status, a.body, response_headers, 0);
      break;
    case verb::post:
      a.code = http.post(u, {}, {}, {}, headers, body.data(), body.size(), a.status, a.body, response_headers, 0);
      break;
    case verb::patch:
      a.code = http.patch(u, {}, {}, headers, body, a.status, a.body, response_headers);
      break;
    case verb::del:
      a.code = http.delete_request(u, {}, {}, {}, headers, body.empty() ? nullptr : body.data(), body.size(),
                                   a.status, a.body, response_headers, 0);
      break;
  }
  if (credentials) std::fill(headers.back().begin(), headers.back().end(), '\0');
  if (a.code != CURLE_OK) a.status = 0;
  return a;
}

phegda_cloud_op::answer phegda_cloud_op::send(common::http_client& http, family f, verb v, const std::string& u,
                                              const std::string& body) {
  std::string token = f == family::api ? static_cast<std::string>(api_token) : static_cast<std::string>(hippo_token);
  answer a = send(http, v, u, body, token, token_password);
  std::fill(token.begin(), token.end(), '\0');
  return a;
}

bool phegda_cloud_op::succeeded(const answer& a, pt::ptree& tree, long long* retcode) {
  if (a.code != CURLE_OK || a.status != 200) return false;
  tree = rest::parse(a.body);
  const long long rc = tree.get_child("rc").get<long long>("retcode", 0);
  if (retcode) *retcode = rc;
  return rc == 0;
}

void phegda_cloud_op::error_line(const answer& a) {
  rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, a.url, a.body, a.code, a.status);
}

bool phegda_cloud_op::names_volume(const std::string& record, const std::string& id) {
  if (id.empty()) return false;
  if (record == id) return true;
  const auto cut = record.find_first_of("./");
  return cut != std::string::npos && record.compare(cut + 1, std::string::npos, id) == 0;
}

// ---------------------------------------------------------------------------
// Session

bool phegda_cloud_op::authenticate() {
  if (!get_product_version() && !login_api()) return false;
  if (!list_roles() && !login_hippo()) return false;
  return true;
}

bool phegda_cloud_op::get_product_version() {
  common::http_client http(true);
  pt::ptree t;
  return succeeded(send(http, family::api, verb::get, url(family::api, "instances/product/version")), t);
}

bool phegda_cloud_op::list_roles() {
  common::http_client http(true);
  pt::ptree t;
  return succeeded(send(http, family::hippo, verb::get, url(family::hippo, "instances/role/list")), t);
}

bool phegda_cloud_op::login_api() {
  common::http_client http(true);
  std::string user = login_name, password = login_digest;
  answer a = send(http, verb::get, url(family::api, "login?record=true"), {}, user, password);
  std::fill(password.begin(), password.end(), '\0');
  pt::ptree t;
  if (succeeded(a, t)) {
    std::string token = t.get_child("body").get_child("user_login_response").get<std::string>("token", "");
    if (!token.empty()) {
      api_token = token;
      std::fill(token.begin(), token.end(), '\0');
      return true;
    }
    a.body = "no token in the login answer";
  }
  error_line(a);
  return false;
}

bool phegda_cloud_op::login_hippo() {
  common::http_client http(true);
  pt::ptree b;
  b.put("username", static_cast<std::string>(login_name));
  b.put("password", static_cast<std::string>(login_digest));
  std::string body = rest::to_json(b);
  b.clear();
  answer a = send(http, verb::post, url(family::hippo, "login"), body, {}, {});
  std::fill(body.begin(), body.end(), '\0');
  pt::ptree t;
  if (succeeded(a, t)) {
    std::string token = t.get_child("body").get_child("login_user_response").get<std::string>("token", "");
    if (!token.empty()) {
      hippo_token = token;
      std::fill(token.begin(), token.end(), '\0');
      return true;
    }
    a.body = "no token in the login answer";
  }
  error_line(a);
  return false;
}

// ---------------------------------------------------------------------------
// Snapshots and clones

std::string phegda_cloud_op::create_snapshot(std::string volume_id, std::string name, std::string, metadata_map) {
  common::http_client http(true);
  pt::ptree record;
  if (!find_volume(http, record, volume_id)) return {};
  pt::ptree b;
  b.put("volume_id", rest::text(record, "volume_id"));
  b.put("snapshot_name", name);
  answer a = send(http, family::api, verb::post, url(family::api, "instances/snapshots"), rest::to_json(b));
  pt::ptree t;
  if (!succeeded(a, t)) {
    error_line(a);
    return {};
  }
  return rest::text(t.get_child("body").get_child("create_snapshot_response").get_child("snapshot_info"),
                    "snapshot_id");
}

bool phegda_cloud_op::delete_snapshot(std::string snapshot_id) {
  common::http_client http(true);
  std::string u;
  if (!url_with(family::api, "instances/snapshots/id/", snapshot_id, "", u)) return false;
  answer a = send(http, family::api, verb::del, u);
  pt::ptree t;
  if (succeeded(a, t)) return true;
  error_line(a);
  return false;
}

bool phegda_cloud_op::delete_api_volume(std::string volume_id) {
  common::http_client http(true);
  std::string u;
  if (!url_with(family::api, "instances/volumes/id/", volume_id, "", u)) return false;
  answer a = send(http, family::api, verb::del, u);
  pt::ptree t;
  if (succeeded(a, t)) return true;
  error_line(a);
  return false;
}

std::string phegda_cloud_op::get_snapshot_status(std::string snapshot_id) {
  common::http_client http(true);
  std::string u;
  if (!url_with(family::api, "instances/snapshots/id/", snapshot_id, "", u)) return {};
  answer a = send(http, family::api, verb::get, u);
  pt::ptree t;
  if (succeeded(a, t)) {
    const auto& info = t.get_child("body").get_child("get_snapshot_info_response").get_child("snapshot_info");
    if (integer(info, "res_state") == 10) return "available";
  }
  error_line(a);
  return {};
}

std::shared_ptr<cloud_snapshot_info> phegda_cloud_op::get_snapshot_info(std::string snapshot_id) {
  common::http_client http(true);
  std::string u;
  if (!url_with(family::api, "instances/snapshots/id/", snapshot_id, "", u)) return nullptr;
  answer a = send(http, family::api, verb::get, u);
  pt::ptree t;
  if (!succeeded(a, t)) {
    error_line(a);
    return nullptr;
  }
  return std::make_shared<cloud_snapshot_info>(
      read_snapshot(t.get_child("body").get_child("get_snapshot_info_response").get_child("snapshot_info")));
}

std::string phegda_cloud_op::create_volume_from_snapshot(std::string snapshot_id, std::string name, std::uint64_t,
                                                         std::string description, metadata_map, std::string) {
  common::http_client http(true);
  std::string u;
  if (!url_with(family::api, "instances/snapshots/id/", snapshot_id, "/clone", u)) return {};
  pt::ptree b;
  b.put("volume_name", tessel::guid_::create().to_string());
  b.put("clone_type", "snapshot");
  answer a = send(http, family::api, verb::post, u, rest::to_json(b));
  pt::ptree t;
  if (!succeeded(a, t)) {
    error_line(a);
    return {};
  }
  const auto& info = t.get_child("body").get_child("clone_volume_response").get_child("volume_info");
  const std::string pool = rest::text(info, "pool_id");
  const std::string clone = rest::text(info, "volume_id");
  if (clone.empty()) {
    // Nothing to wait for, import or remove.
    a.body = "no volume_id in the clone answer: " + a.body;
    error_line(a);
    return {};
  }

  if (clone.size() < pool.size() + 1) {
    // No uuid to import it by: the clone is removed at once.
    a.body = "the clone's volume_id does not hold its pool: " + a.body;
    error_line(a);
    delete_api_volume(clone);
    return {};
  }

  // Named before the wait, so that a clone of a job that dies waiting can be found.
  trace_log(tessel::TRACE_LOG_LEVEL_NOTICE, L"Clone %s of the snapshot %s made; waiting until it is ready",
            tessel::from_utf8(clone), tessel::from_utf8(snapshot_id));
  while (get_volume_res_state(http, clone) != 10 && !cancel_signal())
    platform::current_clock().sleep_ms(poll_ms);

  if (cancel_signal()) {
    if (cancel_task(http, clone, "clone")) delete_api_volume(clone);
    return {};
  }
  std::string hippo = import_volume(http, pool, clone.substr(pool.size() + 1), name, description);
  if (hippo.empty()) delete_api_volume(clone);
  return hippo;
}

// ---------------------------------------------------------------------------
// Volumes and machine attachment

bool phegda_cloud_op::delete_volume(std::string volume_id) {
  common::http_client http(true);
  std::string u;
  if (!url_with(family::hippo, "instances/volume/del?uuid=", volume_id, "", u)) return false;
  answer a = send(http, family::hippo, verb::del, u);
  pt::ptree t;
  if (succeeded(a, t)) return true;
  error_line(a);
  return false;
}

namespace {

std::string attachment_body(const std::string& machine_id, const std::string& volume_id) {
  pt::ptree volume;
  volume.put("uuid", volume_id);
  pt::ptree volumes;
  volumes.push_back({"", volume});
  pt::ptree b;
  b.put("uuid", machine_id);
  b.add_child("volume", volumes);
  return rest::to_json(b);
}

std::string disk_identity(const std::string& key) {
  pt::ptree t;
  t.put("k", key);
  const std::string json = rest::to_json(t);  // {"k":"<escaped key>"}\n
  const std::size_t open = json.find(':') + 1;
  const std::size_t close = json.rfind('}');
  return "{ \"serial_number\": " + json.substr(open, close - open) + " }";
}

}  // namespace

bool phegda_cloud_op::attach_volume(std::string machine_id, std::string volume_id, std::string&) {
  common::http_client http(true);
  const std::string body = attachment_body(machine_id, volume_id);
  answer a = send(http, family::hippo, verb::patch, url(family::hippo, "instances/vm/volume/attach"), body);
  pt::ptree t;
  if (succeeded(a, t)) return true;
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s - %s (%s) (%s, %d)", tessel::from_utf8(a.url),
                    tessel::from_utf8(a.body), tessel::from_utf8(body), tessel::from_utf8(format_curl_error(a.code)),
                    static_cast<int>(a.status));
  return false;
}

bool phegda_cloud_op::detach_volume(std::string machine_id, std::string volume_id) {
  common::http_client http(true);
  answer a = send(http, family::hippo, verb::patch, url(family::hippo, "instances/vm/volume/detach"),
                  attachment_body(machine_id, volume_id));
  pt::ptree t;
  if (succeeded(a, t)) return true;
  error_line(a);
  return false;
}

attachment_map phegda_cloud_op::list_vm_volumes(std::string machine_id) {
  attachment_map out;
  common::http_client http(true);
  std::string u;
  if (!url_with(family::hippo, "instances/vm/info?uuid=", machine_id, "", u)) return out;
  answer a = send(http, family::hippo, verb::get, u);
  pt::ptree t;
  if (!succeeded(a, t)) {
    error_line(a);
    return out;
  }
  const auto& vm = t.get_child("body").get_child("get_vm_info_response").get_child("vm");
  const std::string sys = rest::text(vm, "sys_volume_uuid");
  const auto dot = sys.find('.');
  const std::string key = dot == std::string::npos ? sys : sys.substr(dot + 1);
  attachment_map found;
  found[key] = {sys, disk_identity(key)};
  if (auto data = vm.get_child_optional("data_volume")) {
    for (const auto& [k, element] : *data) {
      const std::string uuid = rest::text(element, "uuid");
      found[uuid] = {rest::text(element, "volume_uuid"), disk_identity(uuid)};
    }
  }
  return found;
}

std::pair<std::string, std::uint64_t> phegda_cloud_op::get_volume_info(std::string volume_id) {
  common::http_client http(true);
  pt::ptree record;
  if (find_volume(http, record, volume_id)) return {rest::text(record, "volume_name"), rest::number(record, "size")};
  if (find_hippo_volume(http, record, volume_id)) return {rest::text(record, "name"), rest::number(record, "size")};
  return {};
}

std::string phegda_cloud_op::get_volume_status(std::string volume_id) {
  common::http_client http(true);
  pt::ptree record;
  std::string state;
  if (find_volume(http, record, volume_id)) {
    state = rest::text(record, "res_state");
    if (state == "10") return "available";
  } else if (find_hippo_volume(http, record, volume_id)) {
    state = rest::text(record, "state");
    if (state == "1") return "available";
  } else {
    return {};
  }
  trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"get_volume_status(%s) (state : %s)", tessel::from_utf8(volume_id),
            tessel::from_utf8(state));
  return {};
}

// ---------------------------------------------------------------------------
// Listings and difference maps

snapshot_list phegda_cloud_op::list_snapshots(std::vector<std::string> volume_ids, bool) {
  snapshot_list out;
  common::http_client http(true);
  answer a = send(http, family::api, verb::get, url(family::api, "instances/volumes"));
  pt::ptree t;
  if (!succeeded(a, t)) {
    error_line(a);
    return out;
  }
  auto list = t.get_child("body").get_child("get_volume_list_response").get_child_optional("volume_infos");
  if (!list) return out;
  for (const auto& [k, record] : *list) {
    const std::string id = rest::text(record, "volume_id");
    for (const auto& wanted : volume_ids) {
      if (!names_volume(id, wanted)) continue;
      out[wanted] = list_volume_snapshots(http, rest::text(record, "volume_name"), rest::number(record, "size"));
      break;
    }
  }
  return out;
}

std::list<std::shared_ptr<cloud_snapshot_info>> phegda_cloud_op::list_volume_snapshots(common::http_client& http,
                                                                                       const std::string& volume_name,
                                                                                       std::uint64_t size) {
  std::list<std::shared_ptr<cloud_snapshot_info>> out;
  std::string u;
  if (!url_with(family::api, "instances/snapshots?volume_name=", volume_name, "", u)) return out;
  answer a = send(http, family::api, verb::get, u);
  pt::ptree t;
  if (!succeeded(a, t)) {
    error_line(a);
    return out;
  }
  auto list = t.get_child("body").get_child("get_snapshot_list_response").get_child_optional("snapshot_infos");
  if (!list) return out;
  for (const auto& [k, element] : *list) {
    auto info = std::make_shared<cloud_snapshot_info>(read_snapshot(element));
    info->size = size;
    out.push_back(std::move(info));
  }
  return out;
}

bool phegda_cloud_op::find_volume(common::http_client& http, pt::ptree& record, const std::string& volume_id) {
  answer a = send(http, family::api, verb::get, url(family::api, "instances/volumes"));
  pt::ptree t;
  if (!succeeded(a, t)) {
    error_line(a);
    return false;
  }
  auto list = t.get_child("body").get_child("get_volume_list_response").get_child_optional("volume_infos");
  if (!list) return false;
  for (const auto& [k, element] : *list)
    if (names_volume(rest::text(element, "volume_id"), volume_id)) {
      record = element;
      return true;
    }
  return false;
}

bool phegda_cloud_op::find_hippo_volume(common::http_client& http, pt::ptree& record, const std::string& uuid) {
  answer a = send(http, family::hippo, verb::get, url(family::hippo, "instances/volume/list"));
  pt::ptree t;
  if (!succeeded(a, t)) {
    error_line(a);
    return false;
  }
  auto list = t.get_child("body").get_child("list_volume_response").get_child_optional("vol");
  if (!list) return false;
  for (const auto& [k, element] : *list)
    if (rest::text(element, "uuid") == uuid) {
      record = element;
      return true;
    }
  return false;
}

int phegda_cloud_op::get_volume_res_state(common::http_client& http, const std::string& volume_id) {
  std::string segment;
  if (!rest::encode_segment(volume_id, segment)) return 0;
  answer a = send(http, family::api, verb::get, url(family::api, "instances/volumes/id/" + segment));
  pt::ptree t;
  if (!succeeded(a, t)) return 0;
  return integer(t.get_child("body").get_child("get_volume_info_response").get_child("volume_info"), "res_state");
}

int phegda_cloud_op::get_hippo_volume_state(common::http_client& http, const std::string& uuid) {
  pt::ptree record;
  return find_hippo_volume(http, record, uuid) ? integer(record, "state") : 0;
}

std::string phegda_cloud_op::import_volume(common::http_client& http, const std::string& pool, const std::string& uuid,
                                           const std::string& name, const std::string& description) {
  pt::ptree b;
  b.put("pool", pool);
  b.put("uuid", uuid);
  b.put("name", name);
  b.put("desc", description);
  b.put("mode", "2");
  const std::string body = rest::to_json(b);
  answer a = send(http, family::hippo, verb::post, url(family::hippo, "instances/volume/import"), body);
  pt::ptree t;
  if (succeeded(a, t))
    return rest::text(t.get_child("body").get_child("import_volume_response").get_child("vol"), "uuid");
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s - %s (%s) (%s, %d)", tessel::from_utf8(a.url),
                    tessel::from_utf8(a.body), tessel::from_utf8(body), tessel::from_utf8(format_curl_error(a.code)),
                    static_cast<int>(a.status));
  return {};
}

bool phegda_cloud_op::cancel_task(common::http_client& http, const std::string& volume_id,
                                  const std::string& task_type) {
  std::string u;
  if (!url_with(family::api, "instances/volumes/id/", volume_id, "/taskcancel", u)) return false;
  pt::ptree b;
  b.put("task_type", task_type);
  std::string body = rest::to_json(b);
  if (!body.empty() && body.back() == '\n') body.pop_back();  // the text {"task_type":"..."}
  answer a = send(http, family::api, verb::patch, u, body);
  pt::ptree t;
  if (succeeded(a, t)) return true;
  error_line(a);
  return false;
}

bool phegda_cloud_op::ranges_of_map(const pt::ptree& t, changed_ranges& ranges) {
  const std::uint64_t volume_size = rest::number(t, "volume_size");
  const std::uint64_t obj_size = rest::number(t, "obj_size");
  if (volume_size == 0 || obj_size == 0) return false;
  std::string bits;
  if (!unbase64(rest::text(t, "bitmap"), bits)) return false;
  const std::uint64_t n = (volume_size - 1) / obj_size + 1;
  if (bits.size() < (n - 1) / 8 + 1) return false;
  changed_ranges found;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!((static_cast<unsigned char>(bits[i / 8]) >> (i % 8)) & 1)) continue;
    const std::uint64_t at = i * obj_size;
    found.emplace_back(at, std::min(obj_size, volume_size - at));
  }
  if (found.empty()) found.emplace_back(0, std::min(obj_size, volume_size));
  ranges.insert(ranges.end(), found.begin(), found.end());
  return true;
}

bool phegda_cloud_op::fetch_diff_map(common::http_client& http, const std::string& task_id, changed_ranges& ranges) {
  std::string u;
  if (!url_with(family::api, "instances/snapshots/exportdiffmap/task/", task_id, "?format=json", u)) return false;
  for (;;) {
    if (cancel_signal()) return false;
    answer a = send(http, family::api, verb::get, u);
    pt::ptree t;
    long long rc = 0;
    if (succeeded(a, t, &rc)) {
      if (ranges_of_map(t, ranges)) return true;
      a.body = "the difference map cannot describe the volume: " + a.body;
      error_line(a);
      return false;
    }
    if (a.code == CURLE_OK && a.status == 200 && rc == task_pending) {
      rest::error_line(tessel::TRACE_LOG_LEVEL_INFO, __FILE__, __LINE__, a.url, a.body, a.code, a.status);
      platform::current_clock().sleep_ms(poll_ms);
      continue;
    }
    error_line(a);
    return false;
  }
}

bool phegda_cloud_op::get_changed_blocks(std::string volume_id, std::shared_ptr<disk::universal_rw>&,
                                         std::string base, std::string target, changed_ranges& ranges) {
  common::http_client http(true);
  bool result = false;
  const std::size_t before = ranges.size();
  if (!base.empty()) {
    pt::ptree b;
    b.put("origin_snapshot_id", base);
    b.put("target_snapshot_id", target);
    answer a = send(http, family::api, verb::post, url(family::api, "instances/snapshots/exportdiffmap"),
                    rest::to_json(b));
    pt::ptree t;
    if (!succeeded(a, t)) {
      error_line(a);
      result = true;
    } else {
      const std::string task =
          rest::text(t.get_child("body").get_child("export_snapshot_diff_map_response"), "task_id");
      result = !fetch_diff_map(http, task, ranges);
    }
  }
  if (ranges.size() == before) {
    pt::ptree record;
    const std::uint64_t size = find_volume(http, record, volume_id) ? rest::number(record, "size") : 0;
    // A volume that cannot be sized is read to its end, whatever that is.
    ranges.emplace_back(0, size ? size : whole);
  }
  return result;
}

}  // namespace server::clouds
