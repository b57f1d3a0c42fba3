#include "server/cloud/zstack_cloud_op.hpp"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include "tessel/common/json_parser.hpp"
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/disk/nbd_rw.hpp"
#include "common/webdav/http_client.hpp"
#include "platform/clock.hpp"
#include "server/protection/client_job_op.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/files.hpp"

namespace server::clouds {

namespace pt = boost::property_tree;

namespace {

constexpr int error_level = tessel::TRACE_LOG_LEVEL_ERROR;
constexpr int info_level = tessel::TRACE_LOG_LEVEL_INFO;

std::string without_dashes(std::string id) {
  std::string out;
  for (char c : id)
    if (c != '-') out += c;
  return out;
}

pt::ptree string_array(const std::vector<std::string>& values) {
  pt::ptree a;
  for (const auto& v : values) a.push_back({"", pt::ptree(v)});
  return a;
}

// {"metadata": {...}} with a line feed, the keys put as paths.
std::string metadata_tag(const metadata_map& metadata) {
  pt::ptree t;
  for (const auto& [k, v] : metadata) t.put("metadata." + k, v);
  return rest::to_json(t);
}

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(a, b - a + 1);
}

const pt::ptree& inventories(const pt::ptree& t) { return t.get_child("inventories"); }

}  // namespace

zstack_cloud_op::zstack_cloud_op(const pt::ptree& s) {
  cloud_type = rest::text(s, "CloudType");
  access_key_id = rest::text(s, "accesskeyid");
  access_key_secret = rest::text(s, "accesskeysecrete");
  endpoint = rest::text(s, "endpoint");
  const std::string offset = s.get<std::string>("timezone_offset", "0");
  timezone_offset = static_cast<std::int32_t>(std::strtol(offset.c_str(), nullptr, 10));
  zone = zone_text(timezone_offset);
  port = std::stoi(rest::text(s, "port"));
  protocol = rest::text(s, "protocol");
  difference_service =
      tessel::trim_right(tessel::windows::read_binary_file(tessel::windows::get_module_folder() + L"/zstack"));
}

// ---------------------------------------------------------------------------
// Signed requests and job waits

std::string zstack_cloud_op::base64(const std::string& bytes, bool padded) {
  using namespace boost::archive::iterators;
  using it = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
  std::string out(it(bytes.begin()), it(bytes.end()));
  if (padded) out.append((3 - bytes.size() % 3) % 3, '=');
  return out;
}

std::string zstack_cloud_op::date_text() const {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto now = platform::current_clock().utc_now();
  const std::time_t t =
      static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) +
      timezone_offset;
  std::tm local{};
  gmtime_r(&t, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %s", days[local.tm_wday], local.tm_mday,
                months[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                zone.size() > 3 ? zone.substr(3).c_str() : "");
  return buffer;
}

std::vector<std::string> zstack_cloud_op::sign_request(std::string path, std::string method) {
  const std::string date = date_text();
  std::string secret = access_key_secret;
  const std::string signature = base64(tessel::hmac_sha1(method + "\n" + date + "\n" + path, secret), true);
  std::fill(secret.begin(), secret.end(), '\0');
  return {"Authorization:ZStack " + static_cast<std::string>(access_key_id) + ":" + signature,
          "Content-Type: application/json", "Date:" + date};
}

std::unique_ptr<common::http_client> zstack_cloud_op::session() const {
  auto http = std::make_unique<common::http_client>(tls());
  http->set_web_only(true);
  http->set_follow_redirects(false);
  http->set_timeout_seconds(timeout_seconds);
  return http;
}

std::string zstack_cloud_op::url_of(const std::string& path, const std::string& query) const {
  return protocol + "://" + endpoint + "/zstack" + path + query;
}

bool zstack_cloud_op::encoded(const std::string& id, std::string& out, const std::string& where) const {
  if (rest::encode_segment(id, out)) return true;
  rest::error_line(error_level, __FILE__, __LINE__, url_of(where + id), "not a usable id: \"" + id + "\"",
                   CURLE_URL_MALFORMAT, 0);
  return false;
}

bool zstack_cloud_op::encoded_list(const std::vector<std::string>& ids, std::string& out,
                                   const std::string& where) const {
  out.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string one;
    if (!encoded(ids[i], one, where)) return false;
    out += (i ? "," : "") + one;
  }
  return true;
}

void zstack_cloud_op::fail(const reply& r) const {
  rest::error_line(error_level, __FILE__, __LINE__, r.url, r.body, r.code, r.status);
}

zstack_cloud_op::reply zstack_cloud_op::send(common::http_client& http, verb v, const std::string& path,
                                             const std::string& query, const std::string* body) {
  static const char* const names[] = {"GET", "POST", "PUT", "DELETE"};
  reply r;
  r.url = url_of(path, query);
  const std::vector<std::string> headers = sign_request(path, names[static_cast<int>(v)]);
  const char* data = body ? body->data() : nullptr;
  const std::size_t length = body ? body->size() : 0;
  switch (v) {
    case verb::get:
      r.code = http.get_with_headers(r.url, headers, r.status, r.body, r.headers, port);
      break;
    case verb::post:
      r.code = http.post(r.url, {}, {}, {}, headers, data, length, r.status, r.body, r.headers, port);
      break;
    case verb::put:
      r.code = http.put(r.url, {}, {}, {}, headers, data, length, r.status, r.body, r.headers, port);
      break;
    case verb::del:
      r.code = http.delete_request(r.url, {}, {}, {}, headers, data, length, r.status, r.body, r.headers, port);
      break;
  }
  if (r.code != CURLE_OK) r.status = 0;
  return r;
}

bool zstack_cloud_op::wait_for_job(common::http_client& http, CURLcode& code, std::string& body, long& status,
                                   pt::ptree& result) {
  std::string location;
  int polls = 0;
  auto failed = [&] {
    trace_log_located(error_level, L"%s (%s, %d)", tessel::from_utf8(body),
                      tessel::from_utf8(format_curl_error(code)), static_cast<int>(status));
    return false;
  };
  for (;;) {
    if (code != CURLE_OK) return failed();
    if (status == 200) break;
    if (status == 202 && location.empty()) {
      location = rest::text(rest::parse(body), "location");
      if (location.empty()) return failed();
      continue;
    }
    // A job in progress, or a platform asking to slow down: pause, poll.
    if (status != 202 && status != 429) return failed();
    trace_log_located(info_level, L"%s (%s, %d) %d", tessel::from_utf8(body),
                      tessel::from_utf8(format_curl_error(code)), static_cast<int>(status), polls);
    ++polls;
    if (cancel_signal()) {
      body = "the job wait was stopped: " + body;
      return failed();
    }
    platform::current_clock().sleep_ms(poll_pause_ms);
    std::string headers;
    body.clear();
    code = http.get_with_headers(location, {}, status, body, headers, port);
    if (code != CURLE_OK) status = 0;
  }
  trace_log_located(info_level, L"%s (%d, %d) %d", tessel::from_utf8(body), static_cast<int>(code),
                    static_cast<int>(status), polls);
  pt::ptree tree = rest::parse(body);
  if (!rest::text(tree, "error.code").empty()) {
    trace_log_located(error_level, L"%s", tessel::from_utf8(body));
    return false;
  }
  result = std::move(tree);
  return true;
}

bool zstack_cloud_op::write_job(common::http_client& http, verb v, const std::string& path, const std::string& query,
                                const std::string* body, bool accept_200, pt::ptree& result) {
  reply r = send(http, v, path, query, body);
  if (r.code == CURLE_OK && (r.status == 202 || (accept_200 && r.status == 200)) &&
      wait_for_job(http, r.code, r.body, r.status, result))
    return true;
  fail(r);
  return false;
}

bool zstack_cloud_op::verify() {
  if (difference_service.empty()) return false;
  common::http_client http(difference_service.find("https://") != std::string::npos);
  http.set_web_only(true);
  http.set_timeout_seconds(timeout_seconds);
  long status = 0;
  std::string body, headers;
  const CURLcode code =
      http.post(difference_service, {"Content-Type: application/json"}, "{ \"verify\": \"true\" }", status, body,
                headers, 0);
  if (code != CURLE_OK || status != 200) return false;
  try {
    const pt::ptree t = rest::parse(body);
    return t.get<bool>("result", false);
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Snapshots and volumes

std::string zstack_cloud_op::create_snapshot(std::string volume_id, std::string name, std::string description,
                                             metadata_map metadata) {
  std::string v;
  if (!encoded(volume_id, v, "/v1/volumes/")) return {};
  pt::ptree root;
  root.put("params.name", name);
  root.put("params.description", description);
  if (!metadata.empty()) root.add_child("userTags", string_array({metadata_tag(metadata)}));
  const std::string body = rest::to_json(root);
  auto http = session();
  pt::ptree result;
  if (!write_job(*http, verb::post, "/v1/volumes/" + v + "/volume-snapshots", {}, &body, false, result)) return {};
  return rest::text(result, "inventory.uuid");
}

bool zstack_cloud_op::delete_snapshot(std::string snapshot_id) {
  std::string s;
  if (!encoded(snapshot_id, s, "/v1/volume-snapshots/")) return false;
  auto http = session();
  pt::ptree result;
  return write_job(*http, verb::del, "/v1/volume-snapshots/" + s, {}, nullptr, false, result);
}

std::string zstack_cloud_op::get_snapshot_status(std::string snapshot_id) {
  std::string s;
  if (!encoded(snapshot_id, s, "/v1/volume-snapshots/")) return {};
  auto http = session();
  reply r = send(*http, verb::get, "/v1/volume-snapshots/" + s);
  if (r.code != CURLE_OK || r.status != 200) {
    fail(r);
    return {};
  }
  const pt::ptree t = rest::parse(r.body);
  const pt::ptree& list = inventories(t);
  if (list.empty()) return "creating";
  const pt::ptree& first = list.begin()->second;
  const std::string state = rest::text(first, "state"), st = rest::text(first, "status");
  if (state == "Disabled") return "error";
  if (state == "Enabled" && st == "Ready") return "available";
  trace_log_located(info_level, L"get_snapshot_status(%s) (state : %s, status : %s)", tessel::from_utf8(snapshot_id),
                    tessel::from_utf8(state), tessel::from_utf8(st));
  return st;
}

std::shared_ptr<cloud_snapshot_info> zstack_cloud_op::get_snapshot_info(std::string snapshot_id) {
  std::string s;
  if (!encoded(snapshot_id, s, "/v1/volume-snapshots/")) return nullptr;
  auto http = session();
  reply r = send(*http, verb::get, "/v1/volume-snapshots/" + s);
  if (r.code != CURLE_OK || r.status != 200) return nullptr;
  const pt::ptree t = rest::parse(r.body);
  const pt::ptree& list = inventories(t);
  if (list.empty()) return nullptr;
  std::map<std::string, std::uint64_t> sizes;
  return make_snapshot_record(*http, list.begin()->second, sizes);
}

std::string zstack_cloud_op::create_volume_from_snapshot(std::string snapshot_id, std::string name, std::uint64_t,
                                                         std::string description, metadata_map metadata,
                                                         std::string host) {
  std::string s;
  if (!encoded(snapshot_id, s, "/v1/volumes/data/from/volume-snapshots/")) return {};
  pt::ptree root;
  root.put("params.name", name);
  root.put("params.description", description);
  if (!metadata.empty()) root.add_child("userTags", string_array({metadata_tag(metadata)}));
  if (!host.empty())
    root.add_child("systemTags", string_array({"localStorage::hostUuid::" + host, "ephemeral::volume::fastCreate"}));
  const std::string body = rest::to_json(root);
  auto http = session();
  pt::ptree result;
  if (!write_job(*http, verb::post, "/v1/volumes/data/from/volume-snapshots/" + s, {}, &body, false, result))
    return {};
  return rest::text(result, "inventory.uuid");
}

bool zstack_cloud_op::delete_volume(std::string volume_id) {
  std::string v;
  if (!encoded(volume_id, v, "/v1/volumes/")) return false;
  auto http = session();
  pt::ptree result;
  if (!write_job(*http, verb::del, "/v1/volumes/" + v, {}, nullptr, false, result)) return false;
  return expunge_volume(*http, volume_id);
}

bool zstack_cloud_op::expunge_volume(common::http_client& http, const std::string& volume_id) {
  std::string v;
  if (!encoded(volume_id, v, "/v1/volumes/")) return false;
  const std::string body = "{\"expungeDataVolume\": {}}";
  pt::ptree result;
  return write_job(http, verb::put, "/v1/volumes/" + v + "/actions", {}, &body, false, result);
}

bool zstack_cloud_op::get_volume_inventory(common::http_client& http, pt::ptree& inventory,
                                           const std::string& volume_id) {
  std::string v;
  if (!encoded(volume_id, v, "/v1/volumes/")) return false;
  reply r = send(http, verb::get, "/v1/volumes/" + v);
  if (r.code == CURLE_OK && r.status == 200) {
    const pt::ptree t = rest::parse(r.body);
    const pt::ptree& list = inventories(t);
    if (!list.empty()) {
      inventory = list.begin()->second;
      return true;
    }
  }
  fail(r);
  return false;
}

std::pair<std::string, std::uint64_t> zstack_cloud_op::get_volume_info(std::string volume_id) {
  auto http = session();
  pt::ptree inv;
  if (!get_volume_inventory(*http, inv, volume_id)) return {"", 0};
  return {rest::text(inv, "name"), rest::number(inv, "size")};
}

std::string zstack_cloud_op::get_volume_status(std::string volume_id) {
  auto http = session();
  pt::ptree inv;
  if (!get_volume_inventory(*http, inv, volume_id)) return {};
  const std::string state = rest::text(inv, "state"), st = rest::text(inv, "status");
  if (state == "Disabled") return "error";
  if (state == "Enabled" && st == "Ready") return "available";
  trace_log_located(info_level, L"get_volume_status(%s) (state : %s, status : %s)", tessel::from_utf8(volume_id),
                    tessel::from_utf8(state), tessel::from_utf8(st));
  return {};
}

std::vector<std::string> zstack_cloud_op::get_user_tags(common::http_client& http, const std::string& resource_id) {
  std::string id;
  if (!rest::encode_segment(resource_id, id)) return {};
  reply r = send(http, verb::get, "/v1/user-tags", "?q=resourceUuid=" + id);
  if (r.code != CURLE_OK || r.status != 200) return {};
  const pt::ptree t = rest::parse(r.body);
  std::vector<std::string> tags;
  for (const auto& [k, e] : inventories(t)) tags.push_back(rest::text(e, "tag"));
  return tags;
}

std::shared_ptr<cloud_snapshot_info> zstack_cloud_op::make_snapshot_record(common::http_client& http,
                                                                           const pt::ptree& inv,
                                                                           std::map<std::string, std::uint64_t>& sizes) {
  const std::string state = rest::text(inv, "state"), st = rest::text(inv, "status");
  auto record = std::make_shared<cloud_snapshot_info>();
  record->id = rest::text(inv, "uuid");
  record->created_at = rest::text(inv, "createDate");
  record->volume_id = rest::text(inv, "volumeUuid");
  record->name = rest::text(inv, "name");
  for (const auto& tag : get_user_tags(http, record->id)) {
    pt::ptree t;
    try {
      t = rest::parse(tag);
    } catch (const std::exception&) {
      continue;
    }
    record->snapshot_id = rest::text(t, "metadata.SnapshotId");
    record->snapshot_time = rest::text(t, "metadata.SnapshotTime");
    record->is_checkpoint = t.get<std::string>("metadata.IsCheckPoint", "false") == "true";
    if (!record->snapshot_id.empty()) break;
  }
  if (state == "Disabled") record->status = "error";
  else if (state == "Enabled" && st == "Ready") record->status = "available";
  auto cached = sizes.find(record->volume_id);
  if (cached != sizes.end()) {
    record->size = cached->second;
  } else {
    pt::ptree v;
    if (get_volume_inventory(http, v, record->volume_id)) {
      record->size = rest::number(v, "size");
      sizes[record->volume_id] = record->size;
    }
  }
  return record;
}

// ---------------------------------------------------------------------------
// Attachment, listings and changed ranges

bool zstack_cloud_op::attach_volume(std::string machine_id, std::string volume_id, std::string& device) {
  std::string v, m;
  if (!encoded(volume_id, v, "/v1/volumes/") || !encoded(without_dashes(machine_id), m, "/v1/vm-instances/"))
    return false;
  const std::string body = "{\"params\": {},\"systemTags\" : [] ,\"userTags\" : []}";
  auto http = session();
  pt::ptree result;
  if (!write_job(*http, verb::post, "/v1/volumes/" + v + "/vm-instances/" + m, {}, &body, false, result))
    return false;
  const int id = result.get<int>("inventory.deviceId", 0);
  device = std::string(1, static_cast<char>('a' + id));
  return true;
}

bool zstack_cloud_op::detach_volume(std::string machine_id, std::string volume_id) {
  std::string v, m;
  if (!encoded(volume_id, v, "/v1/volumes/") || !encoded(without_dashes(machine_id), m, "/v1/vm-instances/"))
    return false;
  auto http = session();
  pt::ptree result;
  return write_job(*http, verb::del, "/v1/volumes/" + v + "/vm-instances", "?vmUuid=" + m, nullptr, false, result);
}

attachment_map zstack_cloud_op::list_vm_volumes(std::string machine_id) {
  machine_id = without_dashes(machine_id);
  std::string m;
  if (!encoded(machine_id, m, "/v1/vm-instances/")) return {};
  const device_map devices = get_vm_volume_devices(machine_id);
  auto http = session();
  reply r = send(*http, verb::get, "/v1/vm-instances/" + m);
  if (r.code != CURLE_OK || r.status != 200) {
    fail(r);
    return {};
  }
  attachment_map out;
  const pt::ptree t = rest::parse(r.body);
  for (const auto& [k, vm] : inventories(t)) {
    for (const auto& [k2, vol] : vm.get_child("allVolumes")) {
      const std::string uuid = rest::text(vol, "uuid");
      const int id = vol.get<int>("deviceId", 0);
      auto d = devices.find(uuid);
      const std::string address = d == devices.end() ? "" : d->second.first + "-" + d->second.second;
      out[uuid] = {std::string(1, static_cast<char>('a' + id)),
                   "{ \"serial_number\": \"" + rest::json_escape(uuid.substr(0, 20)) + "\", \"zstack\": \"" +
                       rest::json_escape(address) + "\" }"};
    }
  }
  return out;
}

std::map<std::string, std::uint64_t> zstack_cloud_op::get_volume_sizes(common::http_client& http,
                                                                       const std::vector<std::string>& volume_ids) {
  std::string q;
  if (volume_ids.empty() || !encoded_list(volume_ids, q, "/v1/volumes?q=uuid?=")) return {};
  reply r = send(http, verb::get, "/v1/volumes", "?q=uuid?=" + q);
  if (r.code != CURLE_OK || r.status != 200) {
    fail(r);
    return {};
  }
  std::map<std::string, std::uint64_t> sizes;
  const pt::ptree t = rest::parse(r.body);
  for (const auto& [k, v] : inventories(t)) sizes.emplace(rest::text(v, "uuid"), rest::number(v, "size"));
  return sizes;
}

snapshot_list zstack_cloud_op::list_snapshots(std::vector<std::string> volume_ids, bool checkpoints) {
  std::string q;
  if (volume_ids.empty() || !encoded_list(volume_ids, q, "/v1/volume-snapshots?q=volumeUuid?=")) return {};
  auto http = session();
  reply r = send(*http, verb::get, "/v1/volume-snapshots", "?q=volumeUuid?=" + q);
  if (r.code != CURLE_OK || r.status != 200) return {};
  const pt::ptree t = rest::parse(r.body);
  const pt::ptree& list = inventories(t);
  auto sizes = get_volume_sizes(*http, volume_ids);
  snapshot_list out;
  for (const auto& [k, inv] : list) {
    auto record = make_snapshot_record(*http, inv, sizes);
    if (record->is_checkpoint != checkpoints || record->snapshot_id.empty()) continue;
    out[record->volume_id].push_back(record);
  }
  return out;
}

std::string zstack_cloud_op::get_volume_image(std::string volume_id) {
  auto http = session();
  pt::ptree inv;
  if (!get_volume_inventory(*http, inv, volume_id)) return {};
  const std::string path = rest::text(inv, "installPath");
  return path.compare(0, 7, "ceph://") == 0 ? path.substr(7) : path;
}

std::string zstack_cloud_op::get_vm_host(std::string machine_id) {
  std::string m;
  if (!rest::encode_segment(without_dashes(machine_id), m)) return {};
  auto http = session();
  reply r = send(*http, verb::get, "/v1/vm-instances/" + m);
  if (r.code != CURLE_OK || r.status != 200) return {};
  const pt::ptree t = rest::parse(r.body);
  const pt::ptree& list = inventories(t);
  return list.empty() ? std::string() : rest::text(list.begin()->second, "hostUuid");
}

bool zstack_cloud_op::get_changed_blocks(std::string image_name, std::shared_ptr<disk::universal_rw>&,
                                         std::string base, std::string target, changed_ranges& ranges) {
  if (difference_service.empty()) return false;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = image_name.find('/', start);
    parts.push_back(trim(image_name.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A name without "/" names the image alone.
  const std::string pool = parts.size() > 1 ? parts[0] : "";
  const std::string image = parts.size() > 1 ? parts[1] : parts[0];
  pt::ptree q;
  q.put("pool", pool);
  q.put("image", image);
  q.put("snapshot", target);
  if (!base.empty()) q.put("from", base);
  common::http_client service(difference_service.find("https://") != std::string::npos);
  service.set_web_only(true);
  service.set_timeout_seconds(timeout_seconds);
  long status = 0;
  std::string body, headers;
  const std::size_t before = ranges.size();
  const CURLcode code =
      service.post(difference_service, {"Content-Type: application/json"}, rest::to_json(q), status, body, headers, 0);
  if (code == CURLE_OK && status == 200) {
    const pt::ptree t = rest::parse(body);
    for (const auto& [k, e] : t.get_child("result")) ranges.emplace_back(rest::number(e, "offset"), rest::number(e, "length"));
    if (ranges.size() == before) ranges.emplace_back(0, 0x100000);
    return false;
  }
  // No answer: the whole volume, as large as the platform says, or all of
  // it when the platform cannot say.
  std::string id;
  if (rest::encode_segment(image, id)) {
    auto http = session();
    reply r = send(*http, verb::get, "/v1/volumes", "?q=uuid?=" + id);
    if (r.code == CURLE_OK && r.status == 200) {
      const pt::ptree t = rest::parse(r.body);
      for (const auto& [k, v] : inventories(t)) ranges.emplace_back(0, rest::number(v, "size"));
    }
  }
  if (ranges.size() == before) ranges.emplace_back(0, ~0ULL);
  return true;
}

// ---------------------------------------------------------------------------
// Machine actions and hook scripts

bool zstack_cloud_op::vm_instance_action(common::http_client& http, std::string machine_id, std::string body,
                                         pt::ptree& result) {
  std::string m;
  if (!encoded(machine_id, m, "/v1/vm-instances/")) return false;
  return write_job(http, verb::put, "/v1/vm-instances/" + m + "/actions", {}, &body, true, result);
}

bool zstack_cloud_op::stop_vm_instance(std::string machine_id, bool graceful) {
  auto http = session();
  pt::ptree result;
  return vm_instance_action(*http, machine_id,
                            std::string("{\"stopVmInstance\":{\"type\":\"") + (graceful ? "grace" : "cold") + "\"}}",
                            result);
}

bool zstack_cloud_op::start_vm_instance(std::string machine_id) {
  auto http = session();
  pt::ptree result;
  return vm_instance_action(*http, machine_id, "{\"startVmInstance\":{}}", result);
}

bool zstack_cloud_op::set_xml_hook_script(std::string machine_id, std::string script) {
  const std::string script64 = base64(script, false);
  const bool objects = server::version_to_number(get_management_version()) >= server::version_to_number("5.2.0");
  auto http = session();
  if (!objects) {
    pt::ptree root;
    root.put("setVmUserDefinedXmlHookScript.xmlHookScriptBase64", script64);
    pt::ptree result;
    return vm_instance_action(*http, machine_id, rest::to_json(root), result);
  }
  const std::string uuid = create_xml_hook_script(*http, machine_id, script64);
  if (uuid.empty()) return false;
  return attach_xml_hook_script(*http, machine_id, uuid);
}

bool zstack_cloud_op::remove_xml_hook_script(std::string machine_id) {
  if (server::version_to_number(get_management_version()) < server::version_to_number("5.2.0")) return true;
  auto http = session();
  const std::string uuid = find_xml_hook_script(*http, machine_id);
  if (uuid.empty()) return true;
  detach_xml_hook_script(*http, machine_id);
  std::string u;
  if (!encoded(uuid, u, "/v1/vm-instances/xml-hook-script/")) return false;
  pt::ptree result;
  return write_job(*http, verb::del, "/v1/vm-instances/xml-hook-script/" + u, {}, nullptr, true, result);
}

std::string zstack_cloud_op::create_xml_hook_script(common::http_client& http, std::string machine_id,
                                                    std::string script64) {
  pt::ptree root;
  root.put("params.name", machine_id);
  root.put("params.description", machine_id);
  root.put("params.hookScript", script64);
  const std::string body = rest::to_json(root);
  pt::ptree result;
  if (!write_job(http, verb::post, "/v1/vm-instances/xml-hook-script", {}, &body, false, result)) return {};
  return rest::text(result, "inventory.uuid");
}

bool zstack_cloud_op::attach_xml_hook_script(common::http_client& http, std::string machine_id, std::string uuid) {
  std::string u, m;
  if (!encoded(uuid, u, "/v1/xmlhook/") || !encoded(machine_id, m, "/v1/vm-instances/")) return false;
  const std::string body = "{\"params\": {\"startupStrategy\" : \"None\"}, \"systemTags\" : [] ,\"userTags\" : []}";
  pt::ptree result;
  return write_job(http, verb::post, "/v1/xmlhook/" + u + "/vm-instances/" + m, {}, &body, false, result);
}

bool zstack_cloud_op::detach_xml_hook_script(common::http_client& http, std::string machine_id) {
  std::string m;
  if (!encoded(machine_id, m, "/v1/xmlhook/vm-instances/")) return false;
  pt::ptree result;
  return write_job(http, verb::del, "/v1/xmlhook/vm-instances/" + m + "/detach", {}, nullptr, true, result);
}

std::string zstack_cloud_op::find_xml_hook_script(common::http_client& http, std::string name) {
  reply r = send(http, verb::get, "/v1/vm-instances/xml-hook-script");
  if (r.code == CURLE_OK && r.status == 200) {
    const pt::ptree t = rest::parse(r.body);
    for (const auto& [k, e] : inventories(t))
      if (rest::text(e, "name") == name) return rest::text(e, "uuid");
  }
  fail(r);
  return {};
}

zstack_cloud_op::device_map zstack_cloud_op::get_vm_volume_devices(std::string& machine_id) {
  machine_id = without_dashes(machine_id);
  std::string m;
  if (!rest::encode_segment(machine_id, m)) return {};
  auto http = session();
  reply r = send(*http, verb::get, "/v1/vm-instances/devices", "?uuid=" + m + "&resourceTypes=VolumeVO");
  if (r.code != CURLE_OK || r.status != 200) return {};
  device_map out;
  const pt::ptree t = rest::parse(r.body);
  for (const auto& [k, e] : t.get_child("addresses").get_child("VolumeVO"))
    out[rest::text(e, "resourceUuid")] = {rest::text(e, "addressType"), rest::text(e, "address")};
  return out;
}

// ---------------------------------------------------------------------------
// Change tracking and block device export

zstack_cloud_op::task_reference zstack_cloud_op::find_cbt_task(std::string& machine_id) {
  machine_id = without_dashes(machine_id);
  auto http = session();
  reply r = send(*http, verb::get, "/v1/cbt-task");
  if (r.code != CURLE_OK || r.status != 200) {
    fail(r);
    return {};
  }
  const pt::ptree t = rest::parse(r.body);
  for (const auto& [k, task] : inventories(t))
    for (const auto& [k2, ref] : task.get_child("resourceRefs"))
      if (rest::text(ref, "resourceUuid") == machine_id) return {rest::text(task, "uuid"), rest::text(task, "status")};
  return {};
}

bool zstack_cloud_op::probe_cbt_tasks() {
  auto http = session();
  reply r = send(*http, verb::get, "/v1/cbt-task");
  rest::error_line(info_level, __FILE__, __LINE__, r.url, r.body, r.code, r.status);
  return r.code == CURLE_OK && r.status == 200;
}

bool zstack_cloud_op::create_cbt_task(std::string machine_id, std::string name, std::string description) {
  if (!find_cbt_task(machine_id).first.empty()) return true;
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"create_cbt_task : %s", tessel::from_utf8(machine_id));
  pt::ptree root;
  root.put("params.name", name);
  root.put("params.description", description);
  root.put("params.vmInstanceUuid", machine_id);
  const std::string body = rest::to_json(root);
  auto http = session();
  pt::ptree result;
  return write_job(*http, verb::post, "/v1/cbt-task/create", {}, &body, false, result);
}

bool zstack_cloud_op::disable_cbt_task(std::string machine_id) {
  const task_reference task = find_cbt_task(machine_id);
  if (task.first.empty()) return false;
  if (task.second != "Running") return true;
  std::string u;
  if (!encoded(task.first, u, "/v1/cbt-task/disable/")) return false;
  trace_log_located(info_level, L"disable_cbt_task : %s", tessel::from_utf8(machine_id));
  pt::ptree root;
  root.put("params.uuid", task.first);
  root.put("params.force", "true");
  const std::string body = rest::to_json(root);
  auto http = session();
  pt::ptree result;
  return write_job(*http, verb::post, "/v1/cbt-task/disable/" + u, {}, &body, false, result);
}

bool zstack_cloud_op::delete_cbt_task(std::string machine_id) {
  const task_reference task = find_cbt_task(machine_id);
  if (task.first.empty()) return true;
  std::string u;
  if (!encoded(task.first, u, "/v1/cbt-task/")) return false;
  trace_log_located(info_level, L"delete_cbt_task : %s", tessel::from_utf8(machine_id));
  auto http = session();
  pt::ptree result;
  return write_job(*http, verb::del, "/v1/cbt-task/" + u, {}, nullptr, false, result);
}

bool zstack_cloud_op::disable_cbt(std::string machine_id) { return disable_cbt_task(machine_id); }

zstack_cloud_op::volume_backups zstack_cloud_op::enable_cbt_task(std::string machine_id, std::string bitmap_name) {
  if (!disable_cbt_task(machine_id)) return {};
  const task_reference task = find_cbt_task(machine_id);
  if (task.first.empty() || task.second == "Running") return {};
  std::string u;
  if (!encoded(task.first, u, "/v1/cbt-task/enable/")) return {};
  trace_log_located(info_level, L"enable_cbt_task : %s - %s", tessel::from_utf8(machine_id),
                    tessel::from_utf8(bitmap_name));
  pt::ptree root;
  root.put("params.uuid", task.first);
  root.put("params.bitmapName", bitmap_name);
  const std::string body = rest::to_json(root);
  auto http = session();
  reply r = send(*http, verb::post, "/v1/cbt-task/enable/" + u, {}, &body);
  volume_backups out;
  pt::ptree result;
  if (r.code == CURLE_OK && r.status == 202 && wait_for_job(*http, r.code, r.body, r.status, result)) {
    for (const auto& [k, e] : result.get_child("volumeCbtBackupInfos")) {
      backup_info b;
      b.uri = "nbd://" + rest::text(e, "nbdServer") + ":" + rest::text(e, "nbdPort") + "/" +
              rest::text(e, "scratchNodeName");
      b.cbt_info = rest::text(e, "bitmapName");
      b.uuid = rest::text(e, "volume.volumeUuid");
      b.cbt = rest::text(e, "bitmapBase64");
      b.is_full = e.get<std::string>("mode", "full") == "full";
      out[b.uuid] = b;
    }
  }
  if (out.empty()) fail(r);
  return out;
}

namespace {

// Each volume's record under the first disk id (in key order) naming it.
std::map<std::string, std::string> by_disk(const zstack_cloud_op::volume_backups& volumes, const disk_map& disks) {
  std::map<std::string, std::string> out;
  for (const auto& [volume, info] : volumes)
    for (const auto& [disk, v] : disks)
      if (v == volume) {
        out[disk] = info.to_json();
        break;
      }
  return out;
}

}  // namespace

std::map<std::string, std::string> zstack_cloud_op::begin_backup(std::string machine_id, std::string previous,
                                                                 disk_map& disks) {
  const backup_info before = backup_info::from_json(previous);
  return by_disk(enable_cbt_task(machine_id, before.cbt_info), disks);
}

bool zstack_cloud_op::is_change_tracking_ready(std::string machine_id) {
  const task_reference task = find_cbt_task(machine_id);
  return !task.first.empty() && task.second == "Running";
}

bool zstack_cloud_op::end_backup(std::string machine_id, std::string) { return disable_cbt_task(machine_id); }

bool zstack_cloud_op::remove_change_tracking(std::string machine_id) {
  if (!disable_cbt_task(machine_id)) return false;
  return delete_cbt_task(machine_id);
}

std::map<std::string, std::string> zstack_cloud_op::export_nbd_volumes(std::string machine_id, disk_map& disks) {
  trace_log_located(info_level, L"export_nbd_volumes : %s ", tessel::from_utf8(machine_id));
  std::vector<std::string> volumes;
  for (const auto& [disk, v] : disks) volumes.push_back(v);
  pt::ptree root;
  root.put("params.vmInstanceUuid", machine_id);
  root.put_child("params.volumeUuids", string_array(volumes));
  root.put("params.force", "true");
  const std::string body = rest::to_json(root);
  auto http = session();
  reply r = send(*http, verb::post, "/v1/cbt-task/exportvolume", {}, &body);
  volume_backups out;
  pt::ptree result;
  if (r.code == CURLE_OK && r.status == 202 && wait_for_job(*http, r.code, r.body, r.status, result)) {
    for (const auto& [k, e] : result.get_child("volumeInfos")) {
      backup_info b;
      b.uri = "nbd://" + rest::text(e, "nbdServer") + ":" + rest::text(e, "nbdPort") + "/" +
              rest::text(e, "scratchNodeName");
      b.uuid = rest::text(e, "volume.volumeUuid");
      b.is_full = true;
      out[b.uuid] = b;
    }
  }
  if (out.empty()) {
    fail(r);
    return {};
  }
  return by_disk(out, disks);
}

bool zstack_cloud_op::unexport_nbd_volumes(std::string machine_id, disk_map& disks) {
  trace_log_located(info_level, L"unexport_nbd_volumes : %s ", tessel::from_utf8(machine_id));
  std::vector<std::string> volumes;
  for (const auto& [disk, v] : disks) volumes.push_back(v);
  pt::ptree root;
  root.put("params.vmInstanceUuid", machine_id);
  root.put_child("params.volumeUuids", string_array(volumes));
  const std::string body = rest::to_json(root);
  auto http = session();
  pt::ptree result;
  return write_job(*http, verb::post, "/v1/cbt-task/unexportvolume", {}, &body, false, result);
}

std::shared_ptr<disk::universal_rw> zstack_cloud_op::open_volume_snapshot(std::string info, int mode) {
  if (info.empty()) {
    trace_log_located(error_level, L"open_volume_snapshot : bacup_info is empty.");
    return nullptr;
  }
  const backup_info b = backup_info::from_json(info);
  std::string why;
  if (mode < 0 || mode > 2 || !disk::nbd_rw::usable_uri(b.uri, why)) {
    trace_log_located(error_level, L"open_volume_snapshot : no usable export in the record (mode %d): %s", mode,
                      tessel::from_utf8(why.empty() ? "unknown mode" : why));
    return nullptr;
  }
  return disk::nbd_rw::open(b.uri, mode != 0);
}

std::string zstack_cloud_op::get_management_version() {
  auto http = session();
  const std::string body = "{\"getVersion\":{}}";
  reply r = send(*http, verb::put, "/v1/management-nodes/actions", {}, &body);
  if (r.code == CURLE_OK && r.status == 200) return rest::text(rest::parse(r.body), "version");
  fail(r);
  return {};
}

std::string zone_text(std::int32_t offset) {
  long long a = offset < 0 ? -static_cast<long long>(offset) : offset;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "UTC%s%02lld:%02lld", offset > 0 ? "+" : "-", a / 3600, (a % 3600) / 60);
  return buffer;
}

}  // namespace server::clouds
