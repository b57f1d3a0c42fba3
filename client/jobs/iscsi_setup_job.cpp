#include "client/jobs/iscsi_setup_job.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cwctype>
#include <fstream>
#include <map>
#include <sstream>

#include "client/jobs/job_kinds.hpp"
#include "client/jobs/report_link.hpp"
#include "client/jobs/volume_items.hpp"
#include "common/jobs/job_file.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "platform/iscsi/initiator.hpp"
#include "platform/process_env.hpp"
#include "server_service.h"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/drive_letters.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "platform/host_path.hpp"

namespace client {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using tessel::trace_log;
using tessel::windows::process;

const wchar_t* const chap_secret_variable = L"VELMOR_CHAP_SECRET";
std::uint64_t iscsi_setup_job::pass_pause_ms = 5000, iscsi_setup_job::online_pause_ms = 3000;

namespace {

constexpr std::uint64_t no_time_limit = 4294967295ull;
const wchar_t* const secret_mask = L"********";

bool is_hex(const std::wstring& s) {
  return std::all_of(s.begin(), s.end(), [](wchar_t c) { return std::iswxdigit(static_cast<wint_t>(c)) != 0; });
}

bool plain_ascii(wchar_t c) { return c < 0x80 && (std::iswalnum(static_cast<wint_t>(c)) != 0); }

powershell_command cmdlet(const std::vector<std::wstring>& arguments) {
  return {process::make_command_line(L"powershell", arguments), {}};
}

std::string now_text() {
  auto t = std::chrono::system_clock::to_time_t(platform::current_clock().utc_now());
  return boost::posix_time::to_simple_string(boost::posix_time::from_time_t(t));
}

// The portal map of the local initiator: portal address, then target
// name, to the portal's socket and symbolic name.
using portal_map = std::map<std::string, std::map<std::string, platform::iscsi::target_portal>>;

portal_map get_target_portals() {
  portal_map out;
  std::vector<std::wstring> targets;
  if (platform::iscsi::ReportIScsiTargetsW(targets) != platform::ERROR_SUCCESS) return out;
  for (const auto& t : targets) {
    std::vector<platform::iscsi::target_portal> portals;
    if (platform::iscsi::ReportIScsiTargetPortalsW(t, portals) != platform::ERROR_SUCCESS) continue;
    for (const auto& p : portals) out[tessel::to_utf8(p.address)][tessel::to_utf8(t)] = p;
  }
  return out;
}

}  // namespace

std::wstring powershell_quote(const std::wstring& value) {
  std::wstring out = L"'";
  for (wchar_t c : value) {
    out += c;
    if (c == L'\'' || (c >= 0x2018 && c <= 0x201B)) out += c;
  }
  return out + L"'";
}

bool is_iscsi_name(const std::wstring& iqn) {
  if (iqn.size() < 5 || iqn.size() > 223) return false;
  const std::wstring kind = iqn.substr(0, 4), rest = iqn.substr(4);
  if (kind == L"eui.") return rest.size() == 16 && is_hex(rest);
  if (kind == L"naa.") return (rest.size() == 16 || rest.size() == 32) && is_hex(rest);
  if (kind != L"iqn.") return false;
  // iqn.YYYY-MM.<naming authority>[:<unique name>]
  if (rest.size() < 9 || rest[4] != L'-' || rest[7] != L'.') return false;
  for (int i : {0, 1, 2, 3, 5, 6})
    if (!std::iswdigit(static_cast<wint_t>(rest[i]))) return false;
  return std::all_of(rest.begin() + 8, rest.end(),
                     [](wchar_t c) { return plain_ascii(c) || c == L'.' || c == L'-' || c == L':'; });
}

bool is_portal_address(const std::wstring& portal) {
  if (portal.empty() || portal.size() > 255) return false;
  std::wstring p = portal;
  if (p.front() == L'[' && p.back() == L']') p = p.substr(1, p.size() - 2);
  if (p.find(L':') != std::wstring::npos)  // IPv6
    return !p.empty() &&
           std::all_of(p.begin(), p.end(), [](wchar_t c) { return std::iswxdigit(static_cast<wint_t>(c)) || c == L':' || c == L'.'; });
  // A host name or an IPv4 address: labels of letters, digits and "-".
  for (const auto& label : tessel::split_core(p, L".", 0, true)) {
    if (label.empty() || label.size() > 63 || label.front() == L'-' || label.back() == L'-') return false;
    if (!std::all_of(label.begin(), label.end(), [](wchar_t c) { return plain_ascii(c) || c == L'-'; })) return false;
  }
  return true;
}

powershell_command get_target_command(const std::wstring& iqn) {
  return cmdlet({L"Get-IscsiTarget", L"-ErrorAction", L"Ignore", L"-NodeAddress", powershell_quote(iqn)});
}

powershell_command remove_portal_command(const std::wstring& portal) {
  return cmdlet({L"Remove-IscsiTargetPortal", L"-ErrorAction", L"Ignore", L"-TargetPortalAddress", powershell_quote(portal)});
}

powershell_command new_portal_command(const std::wstring& portal) {
  return cmdlet({L"New-IscsiTargetPortal", L"-TargetPortalAddress", powershell_quote(portal)});
}

powershell_command connect_command(const std::wstring& iqn, const std::wstring& user, const std::wstring& secret) {
  auto c = cmdlet({L"Connect-IscsiTarget", L"-NodeAddress", powershell_quote(iqn), L"-IsPersistent", L"$True",
                   L"-ChapUsername", powershell_quote(user), L"-ChapSecret",
                   std::wstring(L"$env:") + chap_secret_variable, L"-AuthenticationType", L"ONEWAYCHAP"});
  c.environment.push_back({chap_secret_variable, secret});
  return c;
}

iscsi_setup_job::iscsi_setup_job(const quill::iscsi_connection_info& request)
    : removeable_job(tessel::from_utf8(request.id), L"00000000-0000-0000-0000-000000000000"), info(request) {
  const std::wstring& name = get_id();
  if (name.empty() || std::any_of(name.begin(), name.end(), [](wchar_t c) {
        return c == L'\\' || c == L'/' || c == L':' || c < 0x20;
      })) {
    quill::invalid_operation e;
    e.why = "The iSCSI connection id \"" + request.id + "\" cannot name a job file.";
    e.code = 1;
    throw e;
  }
  fs::create_directories(jobs_folder());
  file_path = jobs_folder() / (tessel::to_utf8(name) + ".ijob");
}

bool iscsi_setup_job::save_config() {
  trace_log(6, L"%s - Enter.", L"iscsi_setup_job::save_config");
  bool saved = false;
  try {
    auto copy = info;
    copy.username = tessel::windows::protect_string(copy.username);
    copy.password = tessel::windows::protect_string(copy.password);
    saved = common::write_job_file(file_path, "iscsi_connection_info", serialize_to_string(copy));
    if (!saved)
      trace_log(1, L"MoveFileEx('%s', '%s') with error(%d)", (platform::wide_name(file_path) + L".tmp").c_str(),
                platform::wide_name(file_path).c_str(), errno);
  } catch (const std::exception& e) {
    trace_log(1, L"can't output config info. %S", e.what());
  }
  trace_log(6, L"%s - Exit.", L"iscsi_setup_job::save_config");
  return saved;
}

std::shared_ptr<iscsi_setup_job> iscsi_setup_job::load(const fs::path& file) {
  trace_log(6, L"%s - Enter.", L"iscsi_setup_job::load");
  std::shared_ptr<iscsi_setup_job> job;
  try {
    const std::string member = common::read_job_file(file, "iscsi_connection_info");
    if (!member.empty()) {
      auto request = deserialize_from_string<quill::iscsi_connection_info>(member);
      // A file from another machine gives empty credentials.
      request.username = tessel::windows::unprotect_string(request.username);
      request.password = tessel::windows::unprotect_string(request.password);
      job = std::make_shared<iscsi_setup_job>(request);
    }
  } catch (const quill::invalid_operation& e) {
    trace_log(1, L"can't read config info. %S", e.why.c_str());
  } catch (const std::exception& e) {
    trace_log(1, L"can't read config info. %S", e.what());
  }
  trace_log(6, L"%s - Exit.", L"iscsi_setup_job::load");
  return job;
}

void iscsi_setup_job::remove() {
  std::error_code ec;
  fs::remove(file_path, ec);
  if (ec) trace_log(1, L"The job file %s cannot be removed: %S", platform::wide_name(file_path).c_str(), ec.message().c_str());
}

void iscsi_setup_job::log_on() {
  const std::wstring iqn = tessel::from_utf8(info.target_initiator), portal = tessel::from_utf8(info.target),
                     user = tessel::from_utf8(info.username), secret = tessel::from_utf8(info.password);
  // Values that reach a command line are checked first; the secret never
  // does.
  if (!is_iscsi_name(iqn) || !is_portal_address(portal)) {
    trace_log(1, L"The iSCSI target (%s) or its portal (%s) is not valid; no log-on is made.", iqn.c_str(),
              portal.c_str());
    return;
  }
  tessel::windows::operating_system os;
  const auto& v = os.version;
  const bool powershell =
      v.dwPlatformId == 2 && (v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 3));
  if (powershell) {
    auto run = [](const powershell_command& c, std::wstring& output, bool secret) {
      output = process::run_logged(c.command_line, no_time_limit,
                                   secret ? tessel::windows::command_privacy::secret
                                          : tessel::windows::command_privacy::plain,
                                   c.environment)
                   .output;
    };
    std::wstring output;
    run(get_target_command(iqn), output, false);
    if (output.empty()) {
      std::wstring ignored;
      run(remove_portal_command(portal), ignored, false);
    }
    auto add = new_portal_command(portal);
    run(add, output, false);
    trace_log(5, L"%s\n%s", add.command_line.c_str(), output.c_str());
    auto connect = connect_command(iqn, user, secret);
    run(connect, output, true);
    // The line names the variable, never the secret.
    trace_log(5, L"%s\n%s", connect.command_line.c_str(), output.c_str());
    return;
  }
  platform::iscsi::target_portal p{portal.substr(0, 255), 3260, L""};
  auto map = get_target_portals();
  auto at = map.find(tessel::to_utf8(p.address));
  // A portal that leads to other targets only is removed (once per target
  // found there) before it is added again. The WMI refresh of those
  // targets has no counterpart here.
  if (at != map.end() && !at->second.count(info.target_initiator))
    for (const auto& [name, found] : at->second) {
      (void)name;
      (void)found;
      platform::iscsi::RemoveIScsiSendTargetPortalW(p);
    }
  platform::DWORD r = platform::iscsi::AddIScsiSendTargetPortalW(p);
  bool failed = false;
  if (r == 0) {
    r = platform::iscsi::LoginIScsiTargetW(iqn, info.username, info.password);
    if (r == 0) {
      trace_log(4, L"LoginIScsiTarget");
    } else if (r != platform::iscsi::ISDSC_TARGET_ALREADY_LOGGED_IN) {
      trace_log(1, L"LoginIScsiTarget Error : 0x%08X", r);
      failed = true;
    }
  } else if (r != platform::iscsi::ISDSC_TARGET_ALREADY_LOGGED_IN) {
    trace_log(1, L"AddIScsiSendTargetPortal Error : 0x%08X", r);
    failed = true;
  }
  if (failed)
    trace_log(1, L"TARGET: %s, IQN: %s, USERNAME: %s, PASSWORD: %s", portal.c_str(), iqn.c_str(), user.c_str(),
              secret_mask);
}

bool iscsi_setup_job::prepare_disks() {
  bool found = false;
  auto listed = [&](const tessel::windows::storage::disk_ptr& d) {
    return info.disks.count(tessel::to_utf8(d->serial_number())) != 0;
  };
  for (int pass = 1; pass <= 10; ++pass) {
    try {
      if (auto storage = tessel::windows::storage::get_local()) {
        storage->rescan();
        for (const auto& d : storage->get_disks()) {
          if (!listed(d)) continue;
          found = true;
          if (d->is_offline()) {
            d->online();
            platform::current_clock().sleep_ms(online_pause_ms);
          }
        }
        storage = tessel::windows::storage::get_local();
        for (const auto& d : storage ? storage->get_disks() : tessel::windows::storage::disk_list())
          if (listed(d))
            for (const auto& v : d->get_volumes()) {
              const std::wstring path = v->path();
              if (v->drive_letter().empty()) {
                const std::wstring root = tessel::windows::find_next_available_drive();
                if (platform::disks::SetVolumeMountPointW(root, path))
                  trace_log(-1, L"Succeeded to set volume mount point (%s) for (%s).", root.c_str(), path.c_str());
                else
                  trace_log(1, L"Failed to set volume mount point (%s) for (%s). Error : %d", root.c_str(),
                            path.c_str(), static_cast<int>(platform::GetLastError()));
              }
              remove_excluded_items(path);
            }
      }
    } catch (const std::exception& e) {
      trace_log(1, L"Unknown exception. %S", e.what());
    } catch (...) {
      trace_log(1, L"Unknown exception.");
    }
    if (found) break;
    platform::current_clock().sleep_ms(pass_pause_ms);
  }
  return found;
}

quill::recovery_job_detail iscsi_setup_job::result(bool found) const {
  quill::recovery_job_detail r;
  r.id = info.id;
  r.state = quill::job_state::job_state_finished;
  quill::job_history h;
  h.time = now_text();
  h.description = h.format = found ? "iSCSI configuration is ready." : "iSCSI configuration is not ready.";
  h.code = 0;
  h.is_display = true;
  r.histories = {h};
  // Disks that never came are a failed set-up, and say so.
  r.is_error = !found;
  return r;
}

void iscsi_setup_job::execute() {
  trace_log(6, L"%s - Enter.", L"iscsi_setup_job::execute");
  // Step 1: where the outcome goes.
  report_link link(report_link::listed(info.management), info.port, report_link::listed(info.server));
  if (!link.open()) {
    trace_log(2, L"No console and no server can be reached; the iSCSI set-up %s waits for the next start.",
              get_id().c_str());
    return;
  }
  tessel::windows::com_init com;
  log_on();
  const bool found = prepare_disks();
  auto record = result(found);
  if (!info.post_script.empty()) {
    const fs::path script = platform::program_folder() / (tessel::to_utf8(get_id()) + "_iscsi_post_script.cmd");
    {
      std::ofstream out(script, std::ios::binary | std::ios::trunc);
      out << info.post_script;
    }
    const auto post = process::run_logged(L"\"" + platform::wide_name(script) + L"\"", UINT64_MAX);
    trace_log(-1, L"ISCSI Post Script result : %s", post.output.c_str());
  }
  record.updated_time = now_text();
  bool delivered = false;
  if (auto* console = link.console()) {
    delivered = console->invoke([&] { console->client()->update_recovery_job_state("", record); });
  } else {
    auto* server = link.server();
    delivered = server->invoke([&] {
      server->client()->update_setup_iscsi_result(info.id, link.consoles(), info.port, record);
    });
  }
  removing = delivered;
  trace_log(6, L"%s - Exit.", L"iscsi_setup_job::execute");
}

void register_iscsi_setup_job_kind() {
  job_kinds::add_file_kind({".ijob", job_placement::once,
                            [](client_service_handler&, const fs::path& file) -> std::shared_ptr<tessel::job> {
                              return iscsi_setup_job::load(file);
                            }});
}

}  // namespace client
