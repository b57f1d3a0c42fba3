#include "server/cloud/openstack_cloud_op.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/webdav/http_client.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server::clouds {

namespace pt = boost::property_tree;

namespace {

constexpr std::uint64_t gib = 1ULL << 30;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Scheme, host and port of an absolute URL (port from the scheme when none
// is written); false when it is not an http or https URL.
bool origin_of(const std::string& url, std::string& origin) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos || authority.empty()) return false;
  std::string host = authority;
  std::string port;
  auto bracket = authority.rfind(']');
  auto p = authority.rfind(':');
  if (p != std::string::npos && (bracket == std::string::npos || p > bracket)) {
    host = authority.substr(0, p);
    port = authority.substr(p + 1);
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  origin = scheme + "://" + lower(host) + ":" + port;
  return true;
}

bool is_https(const std::string& url) { return url.find("https://") != std::string::npos; }

void put_metadata(pt::ptree& object, const metadata_map& metadata) {
  if (metadata.empty()) return;
  pt::ptree m;
  for (const auto& [key, value] : metadata) m.push_back({key, pt::ptree(value)});
  object.add_child("metadata", m);
}

}  // namespace

openstack_cloud_op::openstack_cloud_op(const pt::ptree& s) {
  cloud_type = rest::text(s, "CloudType");
  user_name_ = rest::text(s, "cloud_username");
  password_ = rest::text(s, "cloud_password");
  project_name_ = rest::text(s, "project_name");
  project_id_ = rest::text(s, "project_id");
  identity_endpoint_ = rest::text(s, "Endpoints.identity");
  volume_endpoint_ = rest::text(s, "Endpoints.volumev3");
  compute_endpoint_ = rest::text(s, "Endpoints.compute");
}

openstack_cloud_op::answer openstack_cloud_op::send(verb v, const std::string& url, const std::string& body,
                                                    bool with_token) {
  answer a;
  if (common::is_plain_http(url) || url.find("://") == std::string::npos) {
    if (url.find("://") == std::string::npos || !rest::plain_credentials_allowed()) {
      a.code = CURLE_LOGIN_DENIED;
      a.body = "credentials are not sent over plain http (AllowPlainCloudCredentials)";
      return a;
    }
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Credentials sent over plain http to %s",
                      tessel::from_utf8(common::redact_url(url)));
  }
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (with_token) headers.push_back("X-AUTH-TOKEN:" + static_cast<std::string>(token_));
  common::http_client http(is_https(url));
  http.set_web_only(true);
  // The token travels in a header of its own, which libcurl would send to
  // whatever host a redirect names: redirects are answers, not followed.
  http.set_follow_redirects(false);
  http.set_timeout_seconds(timeout_seconds);
  switch (v) {
    case verb::get:
      a.code = http.get_with_headers(url, headers, a.status, a.body, a.headers, 0);
      break;
    case verb::post:
      a.code = http.post(url, headers, body, a.status, a.body, a.headers, 0);
      break;
    case verb::del:
      a.code = http.delete_request(url, {}, {}, {}, headers, nullptr, 0, a.status, a.body, a.headers, 0);
      break;
  }
  std::fill(headers.back().begin(), headers.back().end(), '\0');
  if (a.code != CURLE_OK) a.status = 0;
  return a;
}

bool openstack_cloud_op::url_of(const std::string& base, const std::string& head, const std::string& id,
                                const std::string& tail, std::string& url) const {
  std::string segment;
  if (!rest::encode_segment(id, segment)) {
    rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, base + head + id,
                     "not a usable id: \"" + id + "\"", CURLE_URL_MALFORMAT, 0);
    return false;
  }
  url = base + head + segment + tail;
  return true;
}

bool openstack_cloud_op::within_volume_endpoint(const std::string& url) const {
  std::string a, b;
  return origin_of(url, a) && origin_of(volume_endpoint_, b) && a == b;
}

// ---------------------------------------------------------------------------
// Identity

bool openstack_cloud_op::check_token() {
  if (token_.empty()) return false;
  const std::string url = identity_endpoint_ + "/v3/auth/domains";
  answer a = send(verb::get, url, {});
  return a.code == CURLE_OK && a.status == 200;
}

bool openstack_cloud_op::authenticate() {
  if (check_token()) return true;
  pt::ptree methods;
  methods.push_back({"", pt::ptree("password")});
  pt::ptree user;
  user.put("name", static_cast<std::string>(user_name_));
  user.put("password", static_cast<std::string>(password_));
  user.put("domain.name", project_name_);
  pt::ptree identity;
  identity.add_child("methods", methods);
  identity.add_child("password.user", user);
  pt::ptree auth;
  auth.add_child("identity", identity);
  auth.put("scope.project.id", project_id_);
  pt::ptree root;
  root.add_child("auth", auth);
  std::string body = rest::to_json(root);
  user.clear();
  root.clear();
  auth.clear();
  identity.clear();

  const std::string url = identity_endpoint_ + "/v3/auth/tokens";
  answer a = send(verb::post, url, body, false);
  std::fill(body.begin(), body.end(), '\0');
  if (a.code != CURLE_OK || a.status != 201) {
    rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
    return false;
  }
  // The first header line named X-Subject-Token, in any letter case.
  std::size_t start = 0;
  while (start < a.headers.size()) {
    std::size_t end = a.headers.find_first_of("\r\n", start);
    if (end == std::string::npos) end = a.headers.size();
    std::string line = a.headers.substr(start, end - start);
    start = end + 1;
    auto colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != "x-subject-token") continue;
    std::string value = line.substr(colon + 1);
    auto colon2 = value.find(':');
    if (colon2 != std::string::npos) value.resize(colon2);
    std::string trimmed = tessel::trim_right(value);
    if (trimmed.find_first_not_of(" \t") == std::string::npos) break;
    token_ = value;
    return true;
  }
  rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, "no X-Subject-Token in the answer", a.code,
                   a.status);
  return false;
}

// ---------------------------------------------------------------------------
// Snapshots and volumes

cloud_snapshot_info openstack_cloud_op::read_snapshot(const pt::ptree& s) {
  cloud_snapshot_info i;
  i.id = rest::text(s, "id");
  i.created_at = rest::text(s, "created_at");
  i.volume_id = rest::text(s, "volume_id");
  std::uint64_t g = rest::number(s, "size");
  i.size = g > (~0ULL >> 30) ? 0 : g << 30;
  i.name = rest::text(s, "name");
  i.status = rest::text(s, "status");
  i.snapshot_id = rest::text(s, "metadata.SnapshotId");
  i.snapshot_time = rest::text(s, "metadata.SnapshotTime");
  std::string c = rest::text(s, "metadata.IsCheckPoint");
  i.is_checkpoint = c == "true" || c == "1";
  return i;
}

std::string openstack_cloud_op::create_snapshot(std::string volume_id, std::string name, std::string description,
                                                metadata_map metadata) {
  pt::ptree snap;
  snap.put("name", name);
  snap.put("volume_id", volume_id);
  snap.put("description", description);
  put_metadata(snap, metadata);
  snap.put("force", "true");
  pt::ptree root;
  root.add_child("snapshot", snap);
  const std::string url = volume_endpoint_ + "/snapshots";
  answer a = send(verb::post, url, rest::to_json(root));
  if (a.code != CURLE_OK || a.status != 202) {
    rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
    return {};
  }
  return rest::text(rest::parse(a.body), "snapshot.id");
}

bool openstack_cloud_op::delete_snapshot(std::string snapshot_id) {
  std::string url;
  if (!url_of(volume_endpoint_, "/snapshots/", snapshot_id, "", url)) return false;
  answer a = send(verb::del, url, {});
  if (a.code == CURLE_OK && (a.status == 202 || a.status == 404)) return true;
  rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
  return false;
}

std::string openstack_cloud_op::get_snapshot_status(std::string snapshot_id) {
  std::string url;
  if (!url_of(volume_endpoint_, "/snapshots/", snapshot_id, "", url)) return {};
  answer a = send(verb::get, url, {});
  if (a.code != CURLE_OK || a.status != 200) {
    rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
    return {};
  }
  return rest::text(rest::parse(a.body), "snapshot.status");
}

std::shared_ptr<cloud_snapshot_info> openstack_cloud_op::get_snapshot_info(std::string snapshot_id) {
  std::string url;
  if (!url_of(volume_endpoint_, "/snapshots/", snapshot_id, "", url)) return nullptr;
  answer a = send(verb::get, url, {});
  if (a.code != CURLE_OK || a.status != 200) {
    rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
    return nullptr;
  }
  pt::ptree t = rest::parse(a.body);
  return std::make_shared<cloud_snapshot_info>(read_snapshot(t.get_child("snapshot")));
}

std::string openstack_cloud_op::create_volume_from_snapshot(std::string snapshot_id, std::string name,
                                                            std::uint64_t size, std::string description,
                                                            metadata_map metadata, std::string) {
  // Whole GiB, rounded up: a volume is never smaller than the bytes asked.
  const std::uint64_t g = size / gib + (size % gib ? 1 : 0);
  pt::ptree vol;
  vol.put("name", name);
  vol.put("size", std::to_string(g));
  vol.put("snapshot_id", snapshot_id);
  vol.put("description", description);
  put_metadata(vol, metadata);
  pt::ptree root;
  root.add_child("volume", vol);
  const std::string url = volume_endpoint_ + "/volumes";
  answer a = send(verb::post, url, rest::to_json(root));
  if (a.code != CURLE_OK || a.status != 202) {
    rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
    return {};
  }
  return rest::text(rest::parse(a.body), "volume.id");
}

bool openstack_cloud_op::delete_volume(std::string volume_id) {
  std::string url;
  if (!url_of(volume_endpoint_, "/volumes/", volume_id, "/action", url)) return false;
  answer a = send(verb::post, url, "{\"os-force_delete\": {}}");
  if (a.code == CURLE_OK && (a.status == 202 || a.status == 404)) return true;
  rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
  return false;
}

std::pair<std::string, std::uint64_t> openstack_cloud_op::get_volume_info(std::string volume_id) {
  std::string url;
  if (!url_of(volume_endpoint_, "/volumes/", volume_id, "", url)) return {};
  answer a = send(verb::get, url, {});
  if (a.code != CURLE_OK || a.status != 200) {
    rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
    return {};
  }
  pt::ptree t = rest::parse(a.body);
  std::string name = rest::text(t, "volume.name");
  if (name.empty()) name = rest::text(t, "volume.id");
  std::uint64_t g = rest::number(t, "volume.size");
  return {name, g > (~0ULL >> 30) ? 0 : g << 30};
}

std::string openstack_cloud_op::get_volume_status(std::string volume_id) {
  std::string url;
  if (!url_of(volume_endpoint_, "/volumes/", volume_id, "", url)) return {};
  answer a = send(verb::get, url, {});
  if (a.code != CURLE_OK || a.status != 200) {
    const int level = a.code == CURLE_OK && a.status == 404 ? tessel::TRACE_LOG_LEVEL_INFO : tessel::TRACE_LOG_LEVEL_ERROR;
    rest::error_line(level, __FILE__, __LINE__, url, a.body, a.code, a.status);
    return {};
  }
  return rest::text(rest::parse(a.body), "volume.status");
}

std::string openstack_cloud_op::get_snapshot_id(std::string name) {
  static const std::string prefix = "snapshot-";
  return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

std::string openstack_cloud_op::get_snapshot_name(std::string snapshot_id) {
  return "snapshot-" + get_snapshot_id(snapshot_id);
}

// ---------------------------------------------------------------------------
// Attachments and listings

std::string openstack_cloud_op::disk_identity(const std::string& volume_id) {
  return "{ \"serial_number\": \"" + rest::json_escape(volume_id.substr(0, 20)) + "\" }";
}

bool openstack_cloud_op::attach_volume(std::string server_id, std::string volume_id, std::string& device) {
  std::string url;
  if (!url_of(compute_endpoint_, "/servers/", server_id, "/os-volume_attachments", url)) return false;
  pt::ptree att;
  att.put("volumeId", volume_id);
  if (!device.empty()) att.put("device", device);
  pt::ptree root;
  root.add_child("volumeAttachment", att);
  answer a = send(verb::post, url, rest::to_json(root));
  if (a.code == CURLE_OK && a.status == 200) return true;
  rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
  return false;
}

bool openstack_cloud_op::detach_volume(std::string server_id, std::string volume_id) {
  std::string server, url;
  if (!url_of(compute_endpoint_, "/servers/", server_id, "/os-volume_attachments/", server)) return false;
  if (!url_of(server, "", volume_id, "", url)) return false;
  answer a = send(verb::del, url, {});
  if (a.code == CURLE_OK && (a.status == 202 || a.status == 404)) return true;
  rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
  return false;
}

attachment_map openstack_cloud_op::list_vm_volumes(std::string server_id) {
  std::string url;
  attachment_map out;
  if (!url_of(compute_endpoint_, "/servers/", server_id, "/os-volume_attachments", url)) return out;
  answer a = send(verb::get, url, {});
  if (a.code != CURLE_OK || a.status != 200) {
    rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
    return out;
  }
  pt::ptree t = rest::parse(a.body);
  auto list = t.get_child_optional("volumeAttachments");
  if (!list) return out;
  for (const auto& [key, element] : *list) {
    std::string id = rest::text(element, "volumeId");
    out[id] = {rest::text(element, "device"), disk_identity(id)};
  }
  return out;
}

snapshot_list openstack_cloud_op::list_snapshots(std::vector<std::string> volume_ids, bool checkpoints) {
  snapshot_list out;
  std::set<std::string> seen;
  std::string url = volume_endpoint_ + "/snapshots";
  while (!url.empty()) {
    seen.insert(url);
    answer a = send(verb::get, url, {});
    if (a.code != CURLE_OK || a.status != 200) {
      rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, url, a.body, a.code, a.status);
      return out;
    }
    pt::ptree t = rest::parse(a.body);
    for (const auto& [key, element] : t.get_child("snapshots")) {
      auto info = std::make_shared<cloud_snapshot_info>(read_snapshot(element));
      if (info->snapshot_id.empty() || info->is_checkpoint != checkpoints) continue;
      if (std::find(volume_ids.begin(), volume_ids.end(), info->volume_id) == volume_ids.end()) continue;
      out[info->volume_id].push_back(info);
    }
    std::string next;
    if (auto links = t.get_child_optional("snapshots_links")) {
      for (const auto& [key, link] : *links)
        if (rest::text(link, "rel") == "next") {
          next = rest::text(link, "href");
          break;
        }
    }
    if (next.empty()) break;
    if (!within_volume_endpoint(next)) {
      rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, next, "next link outside the volume endpoint",
                       CURLE_OK, 0);
      break;
    }
    if (seen.count(next)) {
      rest::error_line(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, next, "next link to a page already read",
                       CURLE_OK, 0);
      break;
    }
    url = next;
  }
  return out;
}

}  // namespace server::clouds
