#include "server/cloud/ovirt_op.hpp"

#include <algorithm>

#include "platform/clock.hpp"
#include "server/cloud/ovirt_request.hpp"
#include "server/cloud/ovirt_rw.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace server::clouds {

namespace pt = boost::property_tree;
using ovirt_http::verb;

namespace {

std::wstring w(const std::string& s) { return tessel::from_utf8(s); }

// Form encoding: unreserved bytes stay, every other becomes %XX.
std::string form_encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

bool finished_phase(const std::string& phase) { return phase == "finished" || phase == "failed" || phase == "succeeded"; }

// The path with each id as one encoded segment; false (after the error
// line) when an id is empty, "." or "..".
bool segments(const std::vector<std::string>& ids, std::vector<std::string>& out) {
  out.clear();
  for (const auto& id : ids) {
    std::string s;
    if (!rest::encode_segment(id, s)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"oVirt: the id \"%s\" is no path segment", w(id));
      return false;
    }
    out.push_back(s);
  }
  return true;
}

// Walks the items of an engine list: the JSON array under `key` ("disk",
// "backup", ...), each item handed to `step`. A body that is not JSON, or an
// item missing what the step reads, is logged after the caller's text and
// gives false; the caller then answers nothing.
template <class Step>
bool walk_engine_list(const std::string& body, const char* key, const wchar_t* error_text, Step&& step) {
  try {
    pt::ptree t = rest::parse(body);
    if (auto list = t.get_child_optional(key))
      for (const auto& [k, e] : *list) step(e);
    return true;
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s%s", error_text, w(e.what()));
    return false;
  }
}

}  // namespace

bool is_uuid_text(const std::string& t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

ovirt_op::ovirt_op(const pt::ptree& s, const std::string& host) : factory_host(host) {
  cloud_type = rest::text(s, "CloudType");
  server = rest::text(s, "server");
  user_name = rest::text(s, "username");
  password = rest::text(s, "password");
  profile = rest::text(s, "profile");
}

std::string ovirt_op::url(const std::string& path) const {
  return "https://" + server + ":" + std::to_string(port) + path;
}

std::string ovirt_op::bearer() const { return "Authorization: Bearer " + static_cast<std::string>(token); }

bool ovirt_op::authenticate() {
  std::string user = user_name;
  std::string secret = password;
  std::string form = "grant_type=password&username=" + form_encode(user) + "%40" + form_encode(profile) +
                     "&password=" + form_encode(secret) + "&scope=ovirt-app-api";
  wipe(user);
  wipe(secret);
  const std::string u = url("/ovirt-engine/sso/oauth/token");
  auto a = ovirt_http::send(verb::post, u, {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
                            form);
  wipe(form);
  if (a.code != CURLE_OK || a.status != 200) {
    rest::error_line(1, __FILE__, __LINE__, u, a.body, a.code, static_cast<int>(a.status));
    return false;
  }
  std::string t = rest::text(rest::parse(a.body), "access_token");
  if (t.empty()) {
    // A login that yields no token is no login.
    rest::error_line(1, __FILE__, __LINE__, u, "(no access_token in the answer)", a.code, static_cast<int>(a.status));
    return false;
  }
  token = t;
  wipe(t);
  return true;
}

std::pair<std::string, std::uint64_t> ovirt_op::get_volume_info(std::string disk_id) {
  std::vector<std::string> s;
  if (!segments({disk_id}, s)) return {};
  const std::string u = url("/ovirt-engine/api/disks/" + s[0]);
  auto a = ovirt_http::send(verb::get, u,
                            {"Accept: application/json", "Content-Type: application/json", "Prefer: persistent-auth", bearer()});
  if (a.code != CURLE_OK || a.status != 200) {
    rest::error_line(1, __FILE__, __LINE__, u, a.body, a.code, static_cast<int>(a.status));
    return {};
  }
  pt::ptree t = rest::parse(a.body);
  return {rest::text(t, "name"), rest::number(t, "provisioned_size")};
}

std::string ovirt_op::get_volume_status(std::string disk_id) {
  std::vector<std::string> s;
  if (!segments({disk_id}, s)) return {};
  const std::string u = url("/ovirt-engine/api/disks/" + s[0]);
  auto a = ovirt_http::send(verb::get, u,
                            {"Accept: application/json", "Content-Type: application/json", "Prefer: persistent-auth", bearer()});
  if (a.code != CURLE_OK || a.status != 200) {
    rest::error_line(1, __FILE__, __LINE__, u, a.body, a.code, static_cast<int>(a.status));
    return {};
  }
  const std::string status = rest::text(rest::parse(a.body), "status");
  if (status == "illegal") return "error";
  if (status == "ok") return "available";
  rest::error_line(1, __FILE__, __LINE__, u, a.body, CURLE_OK, 200);
  return {};
}

bool ovirt_op::get_changed_blocks(std::string, std::shared_ptr<disk::universal_rw>& rw, std::string,
                                  std::string target, changed_ranges& ranges) {
  backup_info record = backup_info::from_json(target);
  if (rw) {
    auto* o = dynamic_cast<ovirt_rw*>(rw.get());
    extent_list extents;
    if (o && o->query_extents(extents, record.is_full)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Successfully retrieved %d changed extents.",
                        static_cast<int>(extents.size()));
      if (extents.empty()) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"CBT map empty, falling back to initial block.");
        extents.emplace_back(0, 65536);
      }
      ranges.insert(ranges.end(), extents.begin(), extents.end());
      return record.is_full;
    }
    record.is_full = true;
  }
  ranges.emplace_back(0, get_volume_info(record.uuid).second);
  return record.is_full;
}

std::map<std::string, std::pair<std::string, std::string>> ovirt_op::get_disk_attachments(const std::string& vm) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  std::vector<std::string> s;
  if (!segments({vm}, s)) return out;
  auto a = ovirt_http::send(verb::get, url("/ovirt-engine/api/vms/" + s[0] + "/diskattachments"),
                            {"Accept: application/json", bearer()});
  if (a.code != CURLE_OK || a.status != 200) return out;
  if (!walk_engine_list(a.body, "disk_attachment", L"JSON Error checking disk states: ", [&](const pt::ptree& e) {
        out[rest::text(e, "disk.id")] = {e.get<std::string>("disk.backup", "none"), rest::text(e, "id")};
      }))
    return {};
  return out;
}

bool ovirt_op::set_attachment_backup_mode(const std::string& vm, const std::string& attachment) {
  std::vector<std::string> s;
  if (!segments({vm, attachment}, s)) return false;
  const std::string u = url("/ovirt-engine/api/vms/" + s[0] + "/diskattachments/" + s[1]);
  auto a = ovirt_http::send(verb::put, u, {"Accept: application/json", "Content-Type: application/json", bearer()},
                            R"({"disk":{"backup":"incremental"}})");
  if (a.code == CURLE_OK && a.status == 200) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"VM %s disk attachment backup mode set to: %s", w(vm),
                      std::wstring(L"incremental"));
    return true;
  }
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to update disk attachment: %s - %s (HTTP %d)", w(u),
                    w(a.body), static_cast<int>(a.status));
  return false;
}

std::map<std::string, std::string> ovirt_op::begin_backup(std::string vm, std::string previous, disk_map& disks) {
  const backup_info before = backup_info::from_json(previous);
  std::vector<std::string> ids;
  for (const auto& [key, id] : disks) ids.push_back(id);
  const auto attachments = get_disk_attachments(vm);
  for (const auto& [key, id] : disks) {
    auto it = attachments.find(id);
    if (it != attachments.end() && it->second.first == "none") set_attachment_backup_mode(vm, it->second.second);
  }
  const ovirt_backup b = create_backup(vm, before.cbt_info, ids);
  std::map<std::string, std::string> out;
  if (b.id.empty()) return out;
  for (const auto& [disk_id, image_id] : b.disks) {
    for (const auto& [key, id] : disks) {
      if (id != disk_id) continue;
      backup_info r;
      r.uri = before.cbt_info;
      r.cbt_info = b.to_checkpoint_id;
      r.uuid = disk_id;
      r.cbt = b.id;
      r.is_full = before.cbt_info.empty();
      out[key] = r.to_json();
      break;
    }
  }
  return out;
}

ovirt_backup ovirt_op::create_backup(const std::string& vm, const std::string& from, const std::vector<std::string>& ids) {
  std::vector<std::string> s;
  if (!segments({vm}, s)) return {};
  pt::ptree request;
  if (!from.empty()) request.put("from_checkpoint_id", from);
  pt::ptree list;
  for (const auto& id : ids) {
    pt::ptree one;
    one.put("id", id);
    list.push_back({"", one});
  }
  pt::ptree disks;
  disks.add_child("disk", list);
  request.add_child("disks", disks);
  const std::string body = rest::to_json(request);
  const std::string u = url("/ovirt-engine/api/vms/" + s[0] + "/backups");
  while (!cancel_signal()) {
    auto a = ovirt_http::send(verb::post, u, {"Accept: application/json", "Content-Type: application/json", bearer()}, body);
    if (a.code == CURLE_OK && a.status == 409) {
      rest::error_line(5, __FILE__, __LINE__, u, a.body, a.code, static_cast<int>(a.status));
      platform::current_clock().sleep_ms(15000);
      continue;
    }
    if (a.code != CURLE_OK || (a.status != 201 && a.status != 202)) {
      rest::error_line(1, __FILE__, __LINE__, u, a.body, a.code, static_cast<int>(a.status));
      return {};
    }
    ovirt_backup b;
    b.id = rest::text(rest::parse(a.body), "id");
    std::string id_segment;
    if (!rest::encode_segment(b.id, id_segment)) return b;
    const std::string backup_url = u + "/" + id_segment;
    pt::ptree last;
    if (wait_backup_ready(backup_url, last)) {
      b.to_checkpoint_id = rest::text(last, "to_checkpoint_id");
      b.from_checkpoint_id = rest::text(last, "from_checkpoint_id");
      b.disks = get_backup_disks(backup_url + "/disks");
    }
    return b;
  }
  return {};
}

bool ovirt_op::wait_backup_ready(const std::string& backup_url, pt::ptree& last) {
  for (int elapsed = 0;; elapsed += 5) {
    if (elapsed >= 300) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Timeout waiting for backup to reach 'ready' phase.");
      return false;
    }
    auto a = ovirt_http::send(verb::get, backup_url, {"Accept: application/json", bearer()});
    if (a.code == CURLE_OK && a.status == 200) {
      try {
        last = rest::parse(a.body);
        const std::string phase = rest::text(last, "phase");
        if (phase == "ready") return true;
        if (phase == "failed") {
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Backup failed in Engine.");
          return false;
        }
        if (phase == "finished") return false;
        trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"Waiting for backup to be ready... Current phase: %s", w(phase));
      } catch (const std::exception& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"JSON Parse error during wait: %s", w(e.what()));
      }
    }
    platform::current_clock().sleep_ms(5000);
  }
}

bool ovirt_op::wait_backup_finished(const std::string& backup_url) {
  for (int elapsed = 0;; elapsed += 5) {
    if (elapsed >= 300) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Timeout waiting for backup to reach 'finished' phase.");
      return false;
    }
    auto a = ovirt_http::send(verb::get, backup_url, {"Accept: application/json", bearer()});
    if (a.code == CURLE_OK && a.status == 200) {
      try {
        const std::string phase = rest::text(rest::parse(a.body), "phase");
        if (phase == "succeeded" || phase == "finished") return true;
        if (phase == "failed") {
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Backup failed in Engine. Phase: failed");
          return false;
        }
        if (phase != "finalizing")
          trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"Waiting for backup to be finished... Current phase: %s",
                            w(phase));
      } catch (const std::exception& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"JSON Parse error during wait: %s", w(e.what()));
      }
    }
    platform::current_clock().sleep_ms(5000);
  }
}

std::vector<std::pair<std::string, std::string>> ovirt_op::get_backup_disks(const std::string& disks_url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto a = ovirt_http::send(verb::get, disks_url, {"Accept: application/json", bearer()});
  if (a.code != CURLE_OK || a.status != 200) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to get disks: %s - %s (HTTP %ld)", w(disks_url), w(a.body),
                      static_cast<int>(a.status));
    return out;
  }
  if (!walk_engine_list(a.body, "disk", L"JSON Parser error: ", [&](const pt::ptree& e) {
        out.emplace_back(rest::text(e, "id"), rest::text(e, "image_id"));
      }))
    return {};
  return out;
}

std::string ovirt_op::find_active_backup(const std::string& vm) {
  std::vector<std::string> s;
  if (!segments({vm}, s)) return {};
  const std::string u = url("/ovirt-engine/api/vms/" + s[0] + "/backups");
  auto a = ovirt_http::send(verb::get, u, {"Accept: application/json", bearer()});
  if (a.code != CURLE_OK || a.status != 200) {
    rest::error_line(1, __FILE__, __LINE__, u, a.body, a.code, static_cast<int>(a.status));
    return {};
  }
  // The first backup the engine still runs.
  std::string active;
  if (!walk_engine_list(a.body, "backup", L"Failed to parse active backup JSON: ", [&](const pt::ptree& e) {
        if (active.empty() && !finished_phase(rest::text(e, "phase"))) active = e.get<std::string>("id");
        // Items after it are not read, as the engine's order decides.
      }))
    return {};
  return active;
}

bool ovirt_op::finalize_backup(const std::string& vm, const std::string& backup_id) {
  if (backup_id.empty()) return false;
  std::vector<std::string> s;
  if (!segments({vm, backup_id}, s)) return false;
  const std::string backup_url = url("/ovirt-engine/api/vms/" + s[0] + "/backups/" + s[1]);
  auto a = ovirt_http::send(verb::post, backup_url + "/finalize",
                            {bearer(), "Content-Type: application/json", "Accept: application/json"}, "{}");
  if (a.code != CURLE_OK || (a.status != 200 && a.status != 202)) {
    if (a.status != 400) rest::error_line(1, __FILE__, __LINE__, backup_url + "/finalize", a.body, a.code, static_cast<int>(a.status));
    return false;
  }
  return wait_backup_finished(backup_url);
}

bool ovirt_op::end_backup(std::string vm, std::string record) {
  bool finalized = false;
  for (int elapsed = 0;;) {
    const std::string id = find_active_backup(vm);
    if (id.empty() || finalize_backup(vm, id)) {
      finalized = true;
      break;
    }
    platform::current_clock().sleep_ms(5000);
    elapsed += 5;
    if (elapsed >= 300) break;
  }
  if (record.empty()) return finalized;
  const std::string checkpoint = backup_info::from_json(record).cbt_info;
  if (checkpoint.empty()) return finalized;
  if (!finalized) {
    // The backup that started from it may still read through it.
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Checkpoint %s kept: the machine's backup did not finish",
                      w(checkpoint));
    return finalized;
  }
  const auto checkpoints = list_checkpoints(vm);
  if (checkpoints.empty() || checkpoints.back().first == checkpoint) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Checkpoint %s kept: it is the newest of the machine", w(checkpoint));
    return finalized;
  }
  remove_checkpoint(vm, checkpoint);
  return finalized;
}

std::vector<std::pair<std::string, std::string>> ovirt_op::list_checkpoints(const std::string& vm) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> s;
  if (!segments({vm}, s)) return out;
  auto a = ovirt_http::send(verb::get, url("/ovirt-engine/api/vms/" + s[0] + "/checkpoints"),
                            {"Accept: application/json", bearer()});
  if (a.code != CURLE_OK || a.status != 200) return out;
  if (!walk_engine_list(a.body, "checkpoint", L"JSON Error parsing checkpoints: ", [&](const pt::ptree& e) {
        out.emplace_back(rest::text(e, "id"), rest::text(e, "creation_date"));
      }))
    return {};
  return out;
}

bool ovirt_op::remove_checkpoint(const std::string& vm, const std::string& checkpoint) {
  std::vector<std::string> s;
  if (!segments({vm, checkpoint}, s)) return false;
  auto a = ovirt_http::send(verb::del, url("/ovirt-engine/api/vms/" + s[0] + "/checkpoints/" + s[1]),
                            {"Accept: application/json", bearer()});
  if (a.code == CURLE_OK && (a.status == 200 || a.status == 204)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Successfully removed checkpoint %s", w(checkpoint));
    return true;
  }
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to remove checkpoint: %s (HTTP %d)", w(a.body),
                    static_cast<int>(a.status));
  return false;
}

bool ovirt_op::remove_change_tracking(std::string vm) {
  static_cast<cloud_op&>(*this).end_backup(vm, std::string());
  for (const auto& [id, date] : list_checkpoints(vm)) remove_checkpoint(vm, id);
  return true;
}

std::string ovirt_op::get_vm_status(const std::string& vm) {
  std::vector<std::string> s;
  if (!segments({vm}, s)) return "error";
  const std::string u = url("/ovirt-engine/api/vms/" + s[0]);
  auto a = ovirt_http::send(verb::get, u, {"Accept: application/json", bearer()});
  if (a.code != CURLE_OK || a.status != 200) {
    rest::error_line(1, __FILE__, __LINE__, u, a.body, a.code, static_cast<int>(a.status));
    return "error";
  }
  try {
    return rest::parse(a.body).get<std::string>("status", "unknown");
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to parse VM status JSON: %s", w(e.what()));
    rest::error_line(1, __FILE__, __LINE__, u, a.body, a.code, static_cast<int>(a.status));
    return "error";
  }
}

std::map<std::string, std::string> ovirt_op::export_nbd_volumes(std::string vm, disk_map& disks) {
  const std::string status = get_vm_status(vm);
  if (status != "down") {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot export NBD volumes due to VM (%s) status (%s).", w(vm),
                      w(status));
    return {};
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, id] : disks) {
    const auto [name, size] = static_cast<cloud_op&>(*this).get_volume_info(id);
    if (size == 0) continue;
    pt::ptree uri;
    uri.put("vm", vm);
    uri.put("name", name);
    uri.put("size", std::to_string(size));
    std::string text = rest::to_json(uri);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    backup_info r;
    r.uuid = id;
    r.uri = text;
    r.is_full = true;
    out[key] = r.to_json();
  }
  if (out.size() != disks.size()) return {};
  return out;
}

std::shared_ptr<disk::universal_rw> ovirt_op::open_volume_snapshot(std::string text, int access) {
  const backup_info r = backup_info::from_json(text);
  std::string t = token;
  std::shared_ptr<disk::universal_rw> out;
  if (access == 0) {
    out = ovirt_rw::open_download(server, port, t, r.uuid, r.cbt);
  } else if (access == 1 || access == 2) {
    try {
      const pt::ptree uri = rest::parse(r.uri);
      const std::string vm = uri.get<std::string>("vm");
      const std::string size_text = uri.get<std::string>("size");
      const std::uint64_t size = rest::number(uri, "size");
      if (size == 0 && size_text != "0") throw std::runtime_error("size is not a number");
      if (access == 1) {
        out = ovirt_rw::open_upload(server, port, t, r.uuid, size);
      } else if (!is_uuid_text(vm) || !is_uuid_text(r.uuid)) {
        // The ids name a file: only oVirt's UUIDs do, nothing that climbs.
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"open_volume_snapshot: \"%s\" and \"%s\" name no cache file",
                          w(vm), w(r.uuid));
      } else {
        const std::wstring folder = tessel::windows::get_module_folder() + L"/imagex/";
        const std::string path = tessel::to_utf8(folder + w(vm) + L"_" + w(r.uuid) + L".cache");
        out = ovirt_rw::open_cached_upload(server, port, t, r.uuid, path, size);
      }
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"open_volume_snapshot: %s", w(e.what()));
      out = nullptr;
    }
  }
  wipe(t);
  return out;
}

}  // namespace server::clouds
