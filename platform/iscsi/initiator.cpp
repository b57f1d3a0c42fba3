#include "platform/iscsi/initiator.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/disks/disk_table.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"

namespace platform::iscsi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view specials = "%=,\r\n";

fs::path folder() { return machine_root() / "iscsi"; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(percent_unescape(line));
  return out;
}

bool write_lines(const fs::path& p, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += percent_escape(l, specials) + "\n";
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  replace_options o;
  o.permissions = 0600;
  return replace_file_contents(p, text, o);
}

std::vector<target> read_targets() {
  std::vector<target> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder() / "targets", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".target") continue;
    target t;
    std::istringstream in(read_text(it->path()));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq), value = line.substr(eq + 1);
      if (name == "disk") {
        auto a = value.find(','), b = value.find(',', a == std::string::npos ? a : a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        target_disk d;
        try {
          d.number = static_cast<DWORD>(std::stoul(value.substr(0, a)));
        } catch (const std::exception&) {
          continue;
        }
        d.serial = percent_unescape(value.substr(a + 1, b - a - 1));
        d.backing = percent_unescape(value.substr(b + 1));
        t.disks.push_back(d);
      } else {
        value = percent_unescape(value);
        if (name == "iqn") t.iqn = value;
        else if (name == "portal") t.portal = value;
        else if (name == "chap_user") t.chap_user = value;
        else if (name == "chap_secret") t.chap_secret = value;
      }
    }
    if (!t.iqn.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool portal_added(const std::string& address) {
  auto portals = read_lines(folder() / "portals");
  return std::find(portals.begin(), portals.end(), address) != portals.end();
}

// One changer of the initiator's state at a time, machine-wide.
struct initiator_lock : state_lock {
  initiator_lock() : state_lock(make_folder() / "state.lock") {}
  static fs::path make_folder() {
    std::error_code ec;
    fs::create_directories(folder(), ec);
    return folder();
  }
};

}  // namespace

bool add_target(const target& t) {
  std::string text = "iqn=" + percent_escape(t.iqn, specials) + "\nportal=" + percent_escape(t.portal, specials) +
                     "\nchap_user=" + percent_escape(t.chap_user, specials) +
                     "\nchap_secret=" + percent_escape(t.chap_secret, specials) + "\n";
  for (const auto& d : t.disks)
    text += "disk=" + std::to_string(d.number) + "," + percent_escape(d.serial, specials) + "," +
            percent_escape(d.backing, specials) + "\n";
  std::error_code ec;
  fs::create_directories(folder() / "targets", ec);
  replace_options o;
  o.permissions = 0600;  // it holds the target's secret
  // The file is named after the IQN's hash, so no name reaches a path.
  const auto id = disks::name_based_guid("iscsi-target:" + t.iqn);
  char name[40];
  std::snprintf(name, sizeof name, "%08x%04x%04x.target", static_cast<unsigned>(id.Data1), id.Data2, id.Data3);
  return replace_file_contents(folder() / "targets" / name, text, o);
}

DWORD ReportIScsiTargetsW(std::vector<std::wstring>& targets) {
  targets.clear();
  for (const auto& t : read_targets())
    if (portal_added(t.portal)) targets.push_back(utf8_to_wide(t.iqn));
  return ERROR_SUCCESS;
}

DWORD ReportIScsiTargetPortalsW(const std::wstring& name, std::vector<target_portal>& portals) {
  portals.clear();
  for (const auto& t : read_targets())
    if (utf8_to_wide(t.iqn) == name && portal_added(t.portal)) portals.push_back({utf8_to_wide(t.portal), 3260, L""});
  return portals.empty() ? ISDSC_TARGET_NOT_FOUND : ERROR_SUCCESS;
}

DWORD AddIScsiSendTargetPortalW(const target_portal& portal) {
  initiator_lock lock;
  auto portals = read_lines(folder() / "portals");
  const std::string address = wide_to_utf8(portal.address);
  if (std::find(portals.begin(), portals.end(), address) == portals.end()) portals.push_back(address);
  return write_lines(folder() / "portals", portals) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

DWORD RemoveIScsiSendTargetPortalW(const target_portal& portal) {
  initiator_lock lock;
  auto portals = read_lines(folder() / "portals");
  auto it = std::find(portals.begin(), portals.end(), wide_to_utf8(portal.address));
  if (it == portals.end()) return ERROR_FILE_NOT_FOUND;
  portals.erase(it);
  return write_lines(folder() / "portals", portals) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

DWORD LoginIScsiTargetW(const std::wstring& name, const std::string& user, const std::string& secret) {
  initiator_lock lock;
  auto targets = read_targets();
  auto t = std::find_if(targets.begin(), targets.end(),
                        [&](const target& x) { return utf8_to_wide(x.iqn) == name && portal_added(x.portal); });
  if (t == targets.end()) return ISDSC_TARGET_NOT_FOUND;
  if (t->chap_user != user || t->chap_secret != secret) return ISDSC_AUTHENTICATION_FAILURE;
  auto logged = read_lines(folder() / "sessions");
  if (std::find(logged.begin(), logged.end(), t->iqn) != logged.end()) return ISDSC_TARGET_ALREADY_LOGGED_IN;
  logged.push_back(t->iqn);
  if (!write_lines(folder() / "sessions", logged)) return ERROR_WRITE_FAULT;
  // The target's disks arrive as new disks do: offline.
  auto present = disks::list_disks();
  for (const auto& d : t->disks) {
    if (std::any_of(present.begin(), present.end(), [&](const disks::disk_entry& p) { return p.serial == d.serial; }))
      continue;
    disks::disk_entry e;
    e.number = d.number;
    e.backing = d.backing;
    e.serial = d.serial;
    e.product = "iSCSI Disk";
    e.bus_type = 9;  // iSCSI
    e.offline = true;
    e.instance_id = L"SCSI\\DISK&VEN_VELMOR&PROD_ISCSI_DISK\\1&" + std::to_wstring(d.number);
    if (!disks::save_disk(e)) return ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

std::vector<std::wstring> sessions() {
  std::vector<std::wstring> out;
  for (const auto& l : read_lines(folder() / "sessions")) out.push_back(utf8_to_wide(l));
  return out;
}

}  // namespace platform::iscsi
