// Network settings of the running system as the recovery program and the
// boot agent give them: static addresses, gateways, DNS and WINS servers
// applied to one connection through netsh command lines (run one at a time
// through process::exec_console_application_with_retry) and written into
// the interface's TCP/IP key; addresses of absent adapters removed from
// their keys; and the clock set from the first time server that answers.
//
// Every item that goes into a command line is checked first: addresses,
// masks, gateways and servers must be dotted IPv4 texts (a refused item is
// left out, with an error line), a connection name must not hold a double
// quote and a gateway metric must be a decimal number (else nothing at all
// is done). A command that fails is logged by the runner with its exit
// code and why; the routines that apply settings tell their caller whether
// every command they ran succeeded (false too when nothing was done), and
// the others report no failure.
#pragma once
#include <boost/date_time/posix_time/ptime.hpp>
#include <optional>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace network {

// Applies the lists to the connection `name` whose interface key is named
// by `setting_id`: addresses (paired with masks by position), gateways
// (each with gateway_metric), DNS servers, then WINS servers. With
// restore_dhcp an empty address, DNS or WINS list switches that part to
// DHCP and an empty gateway list clears the stored gateways; without it an
// empty list leaves its part as it is. Address and mask lists of different
// lengths apply nothing at all.
bool reapply_interface_addresses(std::wstring setting_id, std::wstring name, std::vector<std::wstring> addresses,
                                 std::vector<std::wstring> masks, std::vector<std::wstring> dns_servers,
                                 std::vector<std::wstring> gateways, std::wstring gateway_metric,
                                 std::vector<std::wstring> wins_servers, bool restore_dhcp);
// The same from narrow lists (ANSI code page); empty items are dropped and
// no WINS servers are given.
bool reapply_interface_addresses(std::wstring setting_id, std::wstring name, std::vector<std::string> addresses,
                                 std::vector<std::string> masks, std::vector<std::string> dns_servers,
                                 std::vector<std::string> gateways, std::wstring gateway_metric, bool restore_dhcp);
// reapply_interface_addresses with restore_dhcp set.
bool apply_network_settings(std::wstring setting_id, std::wstring name, std::vector<std::wstring> addresses,
                            std::vector<std::wstring> masks, std::vector<std::wstring> dns_servers,
                            std::vector<std::wstring> gateways, std::wstring gateway_metric,
                            std::vector<std::wstring> wins_servers);

// Removes each address (its first occurrence per key, with the mask at the
// same position) from the interface keys whose path holds none of the
// online setting ids.
void remove_orphan_addresses(std::vector<std::wstring> addresses, std::vector<std::wstring> online_setting_ids);
void remove_orphan_addresses(std::vector<std::string> addresses, std::vector<std::wstring> online_setting_ids);

// A time server: host name and service (port).
using time_server = std::pair<std::string, std::string>;
// The built-in list of fifteen public time servers, in the order asked.
std::vector<time_server> default_time_servers();
// "Software\Orvane" DisableTimerSync is a non-zero DWORD: no time server is
// asked.
bool time_sync_disabled();
// Asks the servers in turn and sets this machine's clock from the first one
// that answers and whose time the clock takes: that server's host and its
// answer (UTC), or nothing. Each server that does not answer is handed to
// `unanswered`, for the caller's log line.
std::optional<std::pair<std::string, boost::posix_time::ptime>> set_clock_from_time_servers(
    const std::vector<time_server>& servers, const std::function<void(const std::string& host)>& unanswered);
// Sets the clock from the first server of the list that answers; nothing
// is asked while time synchronisation is disabled.
void sync_time_from_ntp();
void sync_time_from_ntp(const std::vector<time_server>& servers);

// Runs one command line; the default is
// process::exec_console_application_with_retry. Tests install their own.
using command_runner = std::function<bool(const std::wstring& command_line)>;
void set_command_runner(command_runner runner);

}  // namespace network
