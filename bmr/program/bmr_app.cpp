#include "bmr/program/bmr_app.hpp"

#include <signal.h>

#include <boost/program_options.hpp>
#include <filesystem>
#include <iostream>
#include <thread>

#include "bmr/program/dialog_machine.hpp"
#include "bmr/program/main_window.hpp"
#include "bmr/dialogs/device_mgmt_dialog.hpp"
#include "bmr/dialogs/registration.hpp"
#include "bmr/dialogs/system_device_catalog.hpp"
#include "bmr/environment/environment_checks.hpp"
#include "bmr/environment/kit_disk.hpp"
#include "bmr/program/options.hpp"
#include "bmr/program/settings_view.hpp"
#include "bmr/program/winpe_library.hpp"
#include "bmr/program/winpe_listener.hpp"
#include "bmr/program/winpe_service_handler.hpp"
#include "bmr/program/winpe_settings.hpp"
#include "common/network/network_settings.hpp"
#include "common/services/program_start.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/process_env.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/ui_types.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "platform/host_path.hpp"

namespace bmr {

using tessel::trace_log;
namespace fs = std::filesystem;

namespace {

// Start-up goes on whatever a command's result: a failure is logged as an
// error line with its exit code and why.
void run_command(const std::wstring& command_line) {
  const auto result = tessel::windows::process::run_logged(command_line, UINT64_MAX);
  trace_log(-1, L"Result: %s\n%s", result.ok ? L"true" : L"false", result.output.c_str());
}

// A command line of a tool of the system folder.
std::wstring system_command(const wchar_t* tool, const wchar_t* argument) {
  return tessel::windows::process::make_command_line(tessel::windows::get_system_tool(tool), {argument});
}

// Telemetry off: the policy value, and the tracking service gone.
void disable_telemetry() {
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    if (key.open(L"SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection"))
      key[L"AllowTelemetry"] = platform::DWORD(0);
  }
  tessel::windows::service diag(L"DiagTrack");
  if (tessel::windows::service::exists(L"DiagTrack")) {
    try {
      tessel::windows::service::get_service(L"DiagTrack").stop();
    } catch (...) {
    }
  }
  diag.remove();
}

// An OEM's own start-up step: "oem\run.cmd" of the program folder, started
// without a wait.
void run_oem_hook(const fs::path& folder) {
  std::error_code ec;
  const fs::path script = folder / "oem" / "run.cmd";
  if (!fs::is_regular_file(script, ec)) return;
  trace_log(-1, L"Start %s", platform::wide_name(script));
  tessel::windows::process::start(tessel::windows::process::quote_argument(platform::wide_name(script)));
}

// The server program of a kit: copied onto the image store at Z: (into a
// folder named after the program folder) unless a copy is there, then its
// "--add" action. A program on a volume is started here from the program
// folder it was copied from.
std::wstring copy_kit_to_image_store(const fs::path& folder) {
  namespace pf = platform::files;
  pf::file_status st;
  const std::wstring server = platform::wide_name(folder / platform::host_path(server_program_name));
  if (pf::status(L"Z:\\", st) != platform::ERROR_SUCCESS) return server;
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    if (key.open(L"Software\\Orvane")) key[L"DrvRoot"] = platform::wide_name(folder);
  }
  const std::wstring kit_folder = L"Z:\\" + platform::wide_name(folder.stem());
  const std::wstring kit_server = kit_folder + L"\\" + server_program_name;
  if (pf::status(kit_server, st) != platform::ERROR_SUCCESS) {
    pf::create_folder(kit_folder);
    for (const wchar_t* name : {L"Velmor.exe", L"difxapi.dll", L"libexpat.dll", L"server.crt", L"server.key"}) {
      if (pf::status(kit_folder + L"\\" + name, st) == platform::ERROR_SUCCESS) continue;  // a copy never overwrites
      if (platform::DWORD e = pf::copy_file(platform::wide_name(folder / platform::host_path(name)), kit_folder + L"\\" + name))
        trace_log(1, L"Cannot copy %s to %s (%d).", name, kit_folder, e);
    }
    for (const wchar_t* name : {L"w2k3_x64", L"w2k3_x86", L"x64", L"x86", L"DRIVER"})
      tessel::windows::copy_directory(platform::wide_name(folder / platform::host_path(name)), kit_folder + L"\\" + name);
    const wchar_t* marker = L"force_remove_virtio_driver_before_injection";
    std::error_code ec;
    if (fs::exists(folder / platform::host_path(marker), ec)) pf::copy_file(platform::wide_name(folder / platform::host_path(marker)), kit_folder + L"\\" + marker);
  }
  if (pf::status(kit_server, st) == platform::ERROR_SUCCESS) {
    const auto result =
        tessel::windows::process::run_logged(tessel::windows::process::quote_argument(server) + L" --add", UINT64_MAX);
    trace_log(-1, L"%s --add\nResult: %s\n%s", kit_server.c_str(), result.ok ? L"true" : L"false",
              result.output.c_str());
  }
  return kit_server;
}

// Deletes the "jobs" and "logs" folders; the open log file stays, as the
// system keeps a file in use (and so its folder) in place. The first
// failure ends the clean-up.
void clean_slate(const fs::path& program_folder) {
  const fs::path log = platform::host_path(tessel::trace_log_get_file());
  for (const char* name : {"jobs", "logs"}) {
    const fs::path folder = program_folder / name;
    std::error_code ec;
    std::error_code same;
    if (!log.empty() && fs::equivalent(log.parent_path(), folder, same)) {
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (fs::equivalent(entry.path(), log, same)) continue;
        fs::remove_all(entry.path(), ec);
        if (ec) return;
      }
      continue;
    }
    fs::remove_all(folder, ec);
    if (ec) return;
  }
}

// The server program's path may lie on the image store (a kit); it runs
// from the program folder it was copied from.
bool program_exists(const std::wstring& path) {
  platform::files::file_status st;
  return platform::files::status(path, st) == platform::ERROR_SUCCESS;
}

// Installs the server and the client found beside the program and starts
// their services; returns the names of those it started (not those that
// already ran), which its stop ends again.
std::vector<std::wstring> install_and_start_services(const fs::path& folder, const std::wstring& server_path) {
  std::vector<std::wstring> started;
  const fs::path server = folder / platform::host_path(server_program_name);
  const fs::path client = folder / platform::host_path(client_program_name);
  std::error_code ec;
  const bool has_server = program_exists(server_path) && fs::exists(server, ec);
  const bool has_client = fs::exists(client, ec);
  if (has_server) run_command(tessel::windows::process::quote_argument(platform::wide_name(server)) + L" -i");
  if (has_client) run_command(tessel::windows::process::quote_argument(platform::wide_name(client)) + L" -i");
  try {
    for (auto [present, name] : {std::pair{has_server, server_service_name}, std::pair{has_client, client_service_name}}) {
      if (!present) continue;
      auto s = tessel::windows::service::get_service(name);
      const bool running = s.query_status() == platform::scm::SERVICE_RUNNING;
      s.set_failure_actions({60000, 60000, 60000});
      if (s.start() && !running) started.push_back(name);
    }
  } catch (const tessel::exception_base& e) {
    trace_log(1, L"%S", e.what());
    platform::ui::show_message_box(nullptr, tessel::from_utf8(e.what()), platform::ui::MB_OK,
                                   platform::ui::application_title());
  }
  return started;
}

// The program's stop ends the services it started, the last first; each
// stop waits for its service and logs its own failure.
void stop_services(const std::vector<std::wstring>& started) {
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    try {
      tessel::windows::service::get_service(*it).stop();
    } catch (const tessel::exception_base& e) {
      trace_log(1, L"%S", e.what());
    }
  }
}

// The rights to read and write any file and the firmware's variables; a
// failure is logged and start-up goes on.
void enable_privileges() {
  const std::pair<const wchar_t*, const wchar_t*> wanted[] = {{L"SeBackupPrivilege", L"SE_BACKUP_NAME"},
                                                              {L"SeRestorePrivilege", L"SE_RESTORE_NAME"},
                                                              {L"SeSystemEnvironmentPrivilege", L"SE_SYSTEM_ENVIRONMENT_NAME"}};
  for (const auto& [privilege, name] : wanted)
    if (!tessel::windows::enable_privilege(privilege)) trace_log(1, L"Failed to set token privilege (%s). ", name);
}

// Windows PE only: through the library on a 64-bit system, else the tool.
void start_network(const winpe_library& library) {
  if (!tessel::windows::is_winpe()) return;
  if (!is_64bit_system()) {
    run_command(system_command(L"wpeutil.exe", L"InitializeNetwork"));
    return;
  }
  initialize_network_entry entry;
  if (auto f = library.initialize_network_entry()) entry = f;
  initialize_network(entry);
}

// A disk, its controller and a network adapter have drivers; otherwise the
// Devices Management dialog lets the user install them, and a second check
// decides.
bool device_drivers_ready() {
  if (check_device_drivers()) return true;
  {
    system_device_catalog catalog;
    CDeviceMgmtDlg dialog(catalog);
    dialog.do_modal();
  }
  return check_device_drivers();
}

// The adapter half of applying the settings: each physical, enabled adapter
// with a saved entry under its MAC gets that entry, in the adapters' order.
void reapply_networks(network_environment& env, const std::map<std::wstring, network_table_entry>& table) {
  tessel::windows::com_init com;
  std::vector<adapter_entry> adapters;
  try {
    adapters = env.adapters();
  } catch (const std::exception& e) {
    trace_log(1, L"Cannot list the network adapters: %S", e.what());
    return;
  }
  for (const auto& adapter : adapters) {
    if (!adapter.physical_adapter || !adapter.net_enabled) continue;
    const auto entry = table.find(adapter.mac_address);
    if (entry == table.end()) continue;
    const auto config = env.read_config(adapter);
    if (!config) continue;
    env.apply_network_settings(config->setting_id, adapter.net_connection_id, entry->second.addresses,
                               entry->second.masks, entry->second.dns_servers, entry->second.gateways, L"0", {});
  }
}

int wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

}  // namespace

int run_bmr(const std::vector<std::wstring>& args, const std::string& command_line) {
  cloud::quill::open_program_log();
  boost::program_options::variables_map vm;
  parse_options(args, command_line, vm, std::cout);
  enable_privileges();

  // One instance: a second one must not touch disks under the running one.
  tessel::windows::mutex instance(instance_mutex_name);
  if (!instance.lock(0)) {
    trace_log(-1, L"Failed to Lock %s", instance_mutex_name);
    std::cout << "Failed to Lock DodIZAdo" << std::endl;
    return 1;
  }

  const fs::path folder = platform::program_folder();
  const winpe_library library;
  start_network(library);
  run_oem_hook(folder);
  cloud::quill::install_storage_back_ends();
  auto storage = tessel::windows::storage::get_local();
  // Disk work only once this instance is the one that runs; "prepare" wins
  // over "clean".
  bool kit = false;
  if (vm.count("prepare")) {
    if (prepare_kit_disk(kit, folder, storage)) {
      tessel::windows::process::start(L"wpeutil reboot");
      instance.unlock();
      return 0;
    }
  } else {
    if (vm.count("clean") && storage) clean_boot_disk(folder, storage);
    set_davroot(platform::wide_name(folder / "imagex"));
  }
  disable_telemetry();
  const std::wstring server_path = kit ? copy_kit_to_image_store(folder) : platform::wide_name(folder / platform::host_path(server_program_name));

  winpe_settings settings;
  const bool loaded = settings.load();
  if (loaded) library.set_language(settings.language_index);
  // The conversion needs memory only where the server runs it.
  if (program_exists(server_path)) check_memory(kit);
  if (!device_drivers_ready()) {
    trace_log(1, L"The drivers of a disk, its controller and a network adapter are missing.");
    instance.unlock();
    return 0;
  }
  if (loaded && settings.is_keep) {
    system_network adapters(settings);
    settings.network_reapply = [&adapters](const std::map<std::wstring, network_table_entry>& table) {
      reapply_networks(adapters, table);
    };
    settings.apply();
    settings.network_reapply = nullptr;
  } else {
    clean_slate(folder);
  }
  network::sync_time_from_ntp();
  const auto started = install_and_start_services(folder, server_path);
  run_command(system_command(L"wpeutil.exe", L"DisableFirewall"));

  auto handler = std::make_shared<winpe_service_handler>(&settings);
  // The Registration Tool's routine, without its boxes.
  handler->registration = [](const std::string& management, const std::string& code, winpe_settings* s) {
    settings_view view(*s);
    registration routine(view);
    std::string text;
    routine.register_to_management(management, code, text);
    return text;
  };
  winpe_listener listener(handler, platform::wide_name(folder));
  listener.start();

  {
    main_window window(settings, folder);
    // The stop signal closes the hidden window; its loop holds this thread.
    std::thread stopper([&window] {
      const int sig = wait_for_stop_signal();
      trace_log(-1, L"Stop request (%d).", sig);
      window.close();
    });
    window.run();
    stopper.join();
    listener.stop();
  }
  handler.reset();
  stop_services(started);
  instance.unlock();
  return 0;
}

}  // namespace bmr
