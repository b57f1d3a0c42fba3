// The iSCSI initiator of this machine, as its discovery interface answers:
// send-target portals, the targets behind them, and log-ons with one-way
// CHAP. The targets this machine can reach are a table under the machine
// root (what a test or an administrator puts there); a log-on that the
// target accepts makes the target's disks arrive in the disk table as new
// disks do, offline.
//
// Files under <machine root>/iscsi/ (owner-only, replaced whole):
//   targets/<name>.target  lines name=value (percent-escaped): iqn, portal,
//                          chap_user, chap_secret, and one
//                          disk=<number>,<serial>,<backing> per disk
//   portals                the send-target portal addresses, one a line
//   sessions               the IQNs logged on to, one a line
#pragma once
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::iscsi {

constexpr DWORD ISDSC_TARGET_ALREADY_LOGGED_IN = 0xEFFF003F;
// The stand-in's own answers for a target that no added portal leads to
// and for a refused CHAP log-on.
constexpr DWORD ISDSC_TARGET_NOT_FOUND = 0xEFFF0004;
constexpr DWORD ISDSC_AUTHENTICATION_FAILURE = 0xEFFF0010;

struct target_portal {
  std::wstring address;
  WORD socket = 3260;
  std::wstring symbolic_name;
};

struct target_disk {
  DWORD number = 0;
  std::string serial;
  std::string backing;  // the disk image the target presents
};

struct target {
  std::string iqn;
  std::string portal;
  std::string chap_user, chap_secret;
  std::vector<target_disk> disks;
};

// Puts a target into the table (replacing one of the same IQN).
bool add_target(const target& t);

// The IQNs behind the added send-target portals (ERROR_SUCCESS).
DWORD ReportIScsiTargetsW(std::vector<std::wstring>& targets);
// The portals of a target that are added; ERROR_SUCCESS, or
// ISDSC_TARGET_NOT_FOUND for a target none leads to.
DWORD ReportIScsiTargetPortalsW(const std::wstring& target, std::vector<target_portal>& portals);
DWORD AddIScsiSendTargetPortalW(const target_portal& portal);
// ERROR_FILE_NOT_FOUND when the portal was not added.
DWORD RemoveIScsiSendTargetPortalW(const target_portal& portal);
// One-way CHAP log-on with the user name and secret bytes (UTF-8, no
// terminator): ERROR_SUCCESS with the target's disks arriving offline,
// ISDSC_TARGET_ALREADY_LOGGED_IN, ISDSC_TARGET_NOT_FOUND or
// ISDSC_AUTHENTICATION_FAILURE.
DWORD LoginIScsiTargetW(const std::wstring& target, const std::string& user, const std::string& secret);
// The IQNs logged on to.
std::vector<std::wstring> sessions();

}  // namespace platform::iscsi
