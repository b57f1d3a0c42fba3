#include "agent/agent_action.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/normal_mode_agent_action.hpp"
#include "agent/resources.hpp"
#include "agent/safe_mode_agent_action.hpp"
#include "platform/durable_file.hpp"
#include "platform/files/pending_renames.hpp"
#include "platform/host/host_profile.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace agent {

namespace fs = std::filesystem;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::windows::process;
using tessel::windows::registry;

namespace {

std::mutex folder_lock;
std::wstring folder_value;

// Read and write access to everything but the creation of sub-keys.
constexpr platform::DWORD default_access = 0;

}  // namespace

std::wstring agent_folder() {
  std::lock_guard<std::mutex> guard(folder_lock);
  if (folder_value.empty()) folder_value = tessel::windows::get_module_folder();
  return folder_value;
}

void set_agent_folder(const std::wstring& folder) {
  std::lock_guard<std::mutex> guard(folder_lock);
  folder_value = folder;
}

std::wstring agent_file(const std::wstring& name) { return platform::wide_name(platform::host_path(agent_folder()) / platform::host_path(name)); }

std::wstring current_exception_text() {
  return tessel::get_diagnostic_message(std::current_exception());
}

void guarded_step(const wchar_t* name, const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Step (%s) failed: %s", name, current_exception_text().c_str());
  }
}

std::wstring system_tool(const wchar_t* name) { return process::make_command_line(tessel::windows::get_system_tool(name), {}); }

void enable_remote_desktop_rules() {
  run_agent_command(system_tool(L"netsh.exe") +
                    L" advfirewall firewall set rule group=\"remote desktop\" new enable=Yes");
  run_agent_command(system_tool(L"netsh.exe") +
                    L" advfirewall firewall set rule group=\"@FirewallAPI.dll,-28752\" new enable=Yes");
}

bool is_safe_mode_boot() { return platform::GetSystemMetrics(platform::SM_CLEANBOOT) != 0; }

bool is_force_normal_boot() {
  registry key(default_access);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& value = key[L"ForceNormalBoot"];
  return value.exists() && value.to_dword() != 0;
}

std::shared_ptr<agent_action> create_agent_action(const operating_system& system) {
  bool safe_mode = is_safe_mode_boot();
  bool force_normal = is_force_normal_boot();
  std::shared_ptr<agent_action> action;
  if (safe_mode) {
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Safe Mode Boot.");
  } else if (force_normal) {
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"First Normal Boot sequence.");
  } else {
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Normal Mode Boot.");
  }
  create_logs_folder();
  if (safe_mode || force_normal) return std::make_shared<safe_mode_agent_action>(system);
  return std::make_shared<normal_mode_agent_action>(system);
}

bool run_agent_script(const std::wstring& name) {
  const std::wstring script = agent_file(name);
  const std::wstring marker = agent_file(name + L".ran");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(platform::host_path(script), ec))) return false;
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Run Command : %s ", script.c_str());
  create_logs_folder();
  // Marked done the moment its process has ended on its own, by the keeper
  // that runs it: a start killed in that moment, or at any later one, never
  // runs it again; one killed while it ran has it killed too, unmarked, and
  // the next start runs it anew. A script that ended otherwise (killed -9)
  // is marked here. Best effort: a script that cannot be renamed runs again
  // at the next start.
  const auto result = process::run_logged(process::quote_argument(script), UINT64_MAX,
                                          tessel::windows::command_privacy::plain, {}, {script, marker});
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"%s - result: \n%s", script.c_str(), result.output.c_str());
  std::error_code renamed;
  if (fs::exists(fs::symlink_status(platform::host_path(script), ec)))
    fs::rename(platform::host_path(script), platform::host_path(marker), renamed);
  if (renamed)
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to rename (%s): %S", script.c_str(), renamed.message().c_str());
  // The marker is a normal file, whatever the script's attributes were.
  fs::permissions(platform::host_path(marker), fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec,
                  fs::perm_options::add, ec);
  create_logs_folder();
  return true;
}

void run_agent_command(const std::wstring& command_line) {
  if (command_line.empty()) return;
  const auto result = process::run_logged(command_line, UINT64_MAX);
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"%s - result: \n%s", command_line.c_str(), result.output.c_str());
  create_logs_folder();
}

void create_logs_folder() {
  const fs::path log = platform::host_path(tessel::trace_log_get_file());
  if (log.empty()) return;
  const fs::path folder = platform::host_path(agent_folder()) / "logs";
  const fs::path copy = folder / log.stem();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (fs::weakly_canonical(copy, ec) == fs::weakly_canonical(log, ec)) return;
  // Swapped in whole: a reader (or the upload) never sees a copy cut short.
  std::ifstream in(log, std::ios::binary);
  if (!in) return;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::replace_file_contents(copy, bytes);
}

void add_remove_folder_runonce() {
  const fs::path folder = platform::host_path(agent_folder());
  const fs::path executable = platform::host_path(tessel::windows::get_module_path());
  std::error_code ec;
  try {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file() || fs::equivalent(entry.path(), executable, ec)) continue;
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ec);
      platform::files::MoveFileExW(platform::wide_name(entry.path()), L"", platform::files::MOVEFILE_DELAY_UNTIL_REBOOT);
    }
  } catch (const fs::filesystem_error& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
  }
  registry key(default_access);
  if (key.open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce")) {
    key[L"!RemoveConvFolder"].set_string((L"cmd.exe /c rd /s /q \"" + platform::wide_name(folder) + L"\"").c_str());
  }
  platform::files::MoveFileExW(platform::wide_name(executable), L"", platform::files::MOVEFILE_DELAY_UNTIL_REBOOT);
  platform::files::MoveFileExW(platform::wide_name(folder), L"", platform::files::MOVEFILE_DELAY_UNTIL_REBOOT);
  create_logs_folder();
}

void extract_binary_resource(const std::wstring& type, int id, const std::wstring& path) {
  auto bytes = find_resource(type, id);
  std::ofstream out(platform::host_path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace agent
