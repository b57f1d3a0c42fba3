// The start-up of the recovery program and its orderly end: the log, the
// command line, the single instance "DodIZAdo" (taken before anything
// touches disks or the machine), the Windows PE environment (network,
// telemetry, "DAVROOT"), the settings, the two services beside the program
// with their restart actions, the firewall, the winpe_service listener, and
// the main loop until a stop request.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace bmr {

class winpe_settings;
class winpe_service_handler;
class winpe_listener;

// The names of the two programs beside this one and of their services.
constexpr const wchar_t* server_program_name = L"Velmor.exe";
constexpr const wchar_t* client_program_name = L"Ferrow.exe";
constexpr const wchar_t* server_service_name = L"Velmor";
constexpr const wchar_t* client_service_name = L"Ferrow";
constexpr const wchar_t* instance_mutex_name = L"DodIZAdo";

// Runs the program until SIGTERM or SIGINT; the process's exit code. The
// caller has blocked both signals in every thread.
int run_bmr(const std::vector<std::wstring>& args, const std::string& command_line);

}  // namespace bmr
