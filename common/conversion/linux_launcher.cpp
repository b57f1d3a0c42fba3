// The Linux conversion inside the launcher emulator: one emulator at a time
// on the machine ("LinuxConvert"), leftover emulators ended, the emulator
// started on the launcher image with the job's disks, a root login to the
// launcher over the forwarded port (its host key pinned to the one beside
// the image), the uploads and the launcher's tool run with the job's
// choices, then the launcher synced and shut down; the emulator never
// outlives the conversion.
#include <cctype>
#include <filesystem>

#include "common/conversion/emulator_steps.hpp"
#include "common/conversion/identity.hpp"
#include "common/conversion/linux_emulator.hpp"
#include "common/conversion/windows_emulator.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/command_line.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/ssh_client.hpp"
#include "platform/host_path.hpp"

namespace conversion {

namespace {

using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_DEBUG;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_WARNING;
namespace quill = cloud::quill;

constexpr std::uint64_t second = 1000;
constexpr const wchar_t* setting = L"LauncherPassword";
constexpr const wchar_t* cannot_terminate = L"Unable to terminate Linux launcher emulator.";

void pause_s(std::uint64_t seconds) { platform::current_clock().sleep_ms(seconds * second); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r'; }

std::string strip(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool registry_dword_set(const wchar_t* name) {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& v = key[name];
  return v.exists() && v.is_dword() && v.to_dword() != 0;
}

void terminate_emulator(platform::process::child_process& emulator) {
  if (!emulator.terminate(1)) {
    const auto error = platform::GetLastError();
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s Error(%d, %s)", cannot_terminate, error, platform::error_text(error));
  }
}

}  // namespace

const char* const default_launcher_password = "Plume402.kzt";

std::string launcher_root_password() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return default_launcher_password;
  auto& v = key[setting];
  if (!v.exists()) return default_launcher_password;
  std::wstring description;
  const auto plain = v.type() == platform::REG_BINARY
                         ? tessel::windows::protected_data::unprotect(v.get_binary(), true, description)
                         : tessel::bytes();
  if (plain.empty()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The setting %s is not protected for this machine: no login.", setting);
    return {};
  }
  return std::string(plain.begin(), plain.end());
}

bool set_launcher_root_password(const std::string& password) {
  tessel::windows::registry key(tessel::windows::registry::create);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& v = key[setting];
  if (password.empty()) return v.remove();
  const auto data = tessel::windows::protected_data::protect(tessel::bytes(password.begin(), password.end()), true,
                                                            setting);
  return !data.empty() && v.set(platform::REG_BINARY, data.data(), static_cast<platform::DWORD>(data.size())) == 0;
}

std::wstring linux_emulator_command_line(const std::wstring& emulator_path, const std::wstring& cpu_option,
                                         const std::wstring& launcher_image,
                                         const std::map<std::string, std::uint32_t>& disks, bool enable_hax) {
  // The program path quoted; the SSH port forwarded from the loopback only.
  std::wstring line = tessel::wformat(
      L"%s %s -nographic -net nic,macaddr=ba:be:00:fa:ce:01,model=virtio -net user,hostfwd=tcp:127.0.0.1:%d-:22 "
      L"-boot once=c -m %d -name LinuxRecovery -device virtio-scsi-pci,id=scsi -device scsi-hd,drive=hd0 "
      L"-drive if=none,id=hd0,file=\"%s\",index=0,media=disk,snapshot=on",
      tessel::windows::process::quote_argument(emulator_path), cpu_option, launcher_ssh_port, 256, launcher_image);
  return line + emulator_disk_options(disks, enable_hax);
}

bool is_guid_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool is_url_text(const std::string& text) {
  static const std::string marks = "-._~:/?#[]@!$&'()*+,=%";
  if (text.empty()) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && marks.find(c) == std::string::npos) return false;
  return true;
}

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

tool_result read_tool_output(const std::string& output, system_facts& facts) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < output.size();) {
    const auto end = output.find_first_of("\r\n", at);
    const auto line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) lines.push_back(line);
    at = end == std::string::npos ? output.size() : end + 1;
  }
  tool_result r;
  for (auto i = lines.rbegin(); i != lines.rend() && !r.succeeded; ++i) r.succeeded = starts_with(*i, "Succeeded");
  if (!r.succeeded) return r;
  for (auto i = lines.rbegin(); i != lines.rend(); ++i) {
    const auto rest = [&](const char* prefix) { return strip(i->substr(std::char_traits<char>::length(prefix))); };
    if (starts_with(*i, "PLATFORM :")) {
      facts.platform = rest("PLATFORM :");
    } else if (starts_with(*i, "ARCHITECTURE :")) {
      facts.arch = rest("ARCHITECTURE :");
    } else if (starts_with(*i, "HOSTNAME :")) {
      facts.name = rest("HOSTNAME :");
    } else if (starts_with(*i, "ERROR MESSAGE :")) {
      if (auto text = rest("ERROR MESSAGE :"); !text.empty()) r.errors.push_back(text);
    }
    if (!facts.platform.empty() && !facts.arch.empty()) break;
  }
  return r;
}

bool linux_disk_convert::convert() {
  bool result = false;
  {
    emulator_lock lock(job);
    if (lock.held()) result = convert_in_emulator();
  }
  tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Exit convertor");
  return result;
}

bool linux_disk_convert::convert_in_emulator() {
  end_leftover_emulators(emulator_path, L"Terminate running emulater");
  const bool haxm = haxm_running();
  const auto type = detect_linux_conversion_type();
  const std::wstring command = linux_emulator_command_line(emulator_path, emulator_cpu_option(), launcher_image_path,
                                                           emulator_disks, haxm && detail.is_enable_hax);
  job.record_message(0, "Initiating system conversion process.");
  tessel::trace_log(TRACE_LOG_LEVEL_DEBUG, L"Command: %s", command);
  platform::process::child_process emulator;
  platform::process::spawn_options options;
  options.discard_output = true;
  const auto error = emulator.spawn(platform::process::split_command_line(command), options);
  if (error != platform::ERROR_SUCCESS) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot launch Linux emulator. Error(%d, %s)", error,
                      platform::error_text(error));
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Command: %s", command);
    return false;
  }
  try {
    const bool result = run_in_emulator(emulator, command, type, haxm);
    wait_for_emulator_end(emulator, cannot_terminate);
    return result;
  } catch (...) {
    // (an emulator left running would hold the job's disks)
    terminate_emulator(emulator);
    wait_for_emulator_end(emulator, cannot_terminate);
    throw;
  }
}

bool linux_disk_convert::run_in_emulator(platform::process::child_process& emulator, const std::wstring& command,
                                         const linux_conversion_type& type, bool haxm) {
  bool result = false;
  pause_s(15);
  if (emulator.has_exited()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to launch Linux launcher emulator. exit code (%d)",
                      static_cast<int>(emulator.exit_code()));
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"QEMU: %s", command);
  } else if (auto session = connect_to_launcher(emulator); !session) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot connect to Linux launcher emulator (timeout).");
    terminate_emulator(emulator);
  } else {
    tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Connected to Linux launcher emulator");
    const std::string tool = tool_command(type, haxm);
    if (const auto package = job.post_script_path(); !package.empty()) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(platform::host_path(package), ec)) {
        session->upload_file("/root/post_script.tar.gz", 0644, package);
        tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Uploaded post script file : %s", package);
      }
    }
    if (!detail.networks.network_infos.empty()) {
      session->write_file("/root/network_infos.json", 0644, serialize_to_string(detail.networks));
      tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Uploaded network settings file");
    }
    const std::string output = session->exec_output(tool);
    // The guest's cached writes reach the job's disks before it powers off;
    // the wait below sees the emulator end by itself.
    session->exec_output("sync");
    session->exec_output("shutdown -P now");
    session.reset();
    auto facts = job.get_system_facts();
    const auto read = read_tool_output(output, facts);
    if (!read.succeeded) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"QEMU : \r\n%s.", command);
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to convert system. \r\n%s.", platform::utf8_to_wide(output));
      job.record_message(1, "Failed to convert system.");
    } else {
      job.set_system_facts(facts);
      for (const auto& e : read.errors) job.record_message(1, "%1%", {e});
      if (registry_dword_set(L"DebugLinuxConverter"))
        tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Result: \r\n%s", platform::utf8_to_wide(output));
      result = true;
    }
  }
  return result;
}

std::shared_ptr<tessel::windows::ssh_client> linux_disk_convert::connect_to_launcher(
    platform::process::child_process& emulator) {
  const auto began = platform::current_clock().tick_ms();
  tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Connecting to Linux Launcher emulator (%d)", launcher_ssh_port);
  // Only the launcher's own key is trusted: the file beside the image.
  const auto slash = launcher_image_path.find_last_of(L"\\/");
  const std::wstring key_file =
      (slash == std::wstring::npos ? std::wstring() : launcher_image_path.substr(0, slash + 1)) + L"linux_conv.pub";
  tessel::windows::ssh_options options;
  std::string key;
  if (platform::files::read_file(key_file, key, 64 * 1024) != platform::ERROR_SUCCESS || strip(key).empty()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The launcher's host key %s is missing: no login.", key_file);
    return {};
  }
  options.pinned_host_key = strip(key);
  const std::string password = launcher_root_password();
  if (password.empty()) return {};
  std::shared_ptr<tessel::windows::ssh_client> session;
  while (!session) {
    if (job.is_interrupted()) break;
    if (platform::current_clock().tick_ms() - began >= 900 * second) break;
    pause_s(30);
    if (emulator.has_exited()) break;
    session = tessel::windows::ssh_client::connect("127.0.0.1", "root", password, launcher_ssh_port, options);
  }
  return session;
}

std::string linux_disk_convert::tool_command(const linux_conversion_type& type, bool haxm) const {
  std::string callbacks;
  if (!(detail.detect_type == quill::detect_type::VIRTUAL_DISK && !is_hyperv_host)) {
    for (const auto& c : detail.callbacks) {
      if (!is_url_text(c)) {
        trace_log_located(TRACE_LOG_LEVEL_WARNING, L"A callback of %d characters holds characters no URL holds: left out.",
                          static_cast<int>(c.size()));
        continue;
      }
      callbacks += (callbacks.empty() ? "" : ";") + c;
    }
  }
  tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Conversion type : %s%s", platform::utf8_to_wide(type.text),
                    std::wstring(type.disable_selinux ? L"(selinux is disable)" : L""));
  const std::string selinux = type.disable_selinux ? "--disable-selinux" : "";
  const std::string head = "/root/linux2v -t " + single_quoted(std::to_string(linux_conversion_type_code(type.text))) +
                           " -c " + single_quoted(callbacks) + " --timeout " +
                           single_quoted(std::to_string(detail.callback_timeout));
  std::string command = head + " " + selinux;
  const std::string uefi = head + " --firmware '1' " + selinux;
  if (is_winpe) {
    platform::GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", nullptr, 0);
    if (platform::GetLastError() == platform::ERROR_INVALID_FUNCTION) {
      tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Legacy BIOS Mode");
      job.set_gpt_to_mbr();
    } else {
      tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"UEFI Mode");
      command = uefi;
    }
  } else if (detail.detect_type == quill::detect_type::VMWARE_VADP) {
    if (detail.options.vmware.firmware == quill::firmware_type::FIRMWARE_EFI) {
      tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"UEFI Mode");
      command = uefi;
    }
  } else if (!detail.gpt_to_mbr) {
    command += " --firmware '1'";
  }
  if (!detail.associated_id.empty() && (detail.mode == quill::recovery_mode::MIGRATION_RECOVERY ||
                                        detail.mode == quill::recovery_mode::DISASTER_RECOVERY)) {
    const auto id = strip(convert::unscramble_identity(detail.associated_id, detail.replica_id));
    if (id.size() == 36) {
      if (is_guid_text(id))
        command += " --new-client-id " + single_quoted(id);
      else
        trace_log_located(TRACE_LOG_LEVEL_WARNING, L"The new client id is no GUID: left out.");
    }
  }
  if (supports_replica_id) {
    if (is_guid_text(detail.replica_id))
      command += " --replica-id " + single_quoted(detail.replica_id);
    else
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"The replica id is no GUID: left out.");
  }
  {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (key.open(L"Software\\Orvane")) {
      auto& v = key[L"SkipInjectTTYConsole"];
      if (v.exists() && v.to_dword() != 0) command += " --skip-inject-tty-console";
    }
  }
  if (type.google_cloud_support) command += " --google-cloud-support";
  if (haxm) command += " --compress";
  if (detail.skip_driver_injection) command += " --skip-inject-driver";
  return command;
}

}  // namespace conversion
