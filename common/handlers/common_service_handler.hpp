// The host calls that every serving program answers: ping, the machine's
// identity and description, its services, registration with the management
// console, the log level. The host record keeps two identities of the
// machine in the registry (Machine, and Client with its proof DigitalId)
// and repairs them when they are missing or inconsistent.
//
// The disk inventory (enumerate_disks, and the disks and volumes of the
// detailed host record) reads the local storage back-end. The client
// program builds the handler with as_client set: then no disk gets the
// by-id/by-path address, the detailed host record rescans first, and
// enumerate_disks leaves out the boot disk in Windows PE.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common_service.h"
#include "platform/net/adapters.hpp"
#include "tessel/windows/critical_section.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "tessel/windows/wmi.hpp"

namespace server {

class common_service_handler : public virtual cloud::quill::common_serviceIf {
 public:
  explicit common_service_handler(bool as_client = false);
  ~common_service_handler() override = default;

  bool ping() override { return true; }
  void get_machine_id(std::string& _return) override;
  void get_host_info(cloud::quill::machine& _return, const bool is_detail) override;
  void get_services(std::set<cloud::quill::service_info>& _return) override;
  bool unregister() override;
  bool update_registration(const std::string& server) override;
  void set_debug_level(const int32_t level) override;
  int32_t get_debug_level() override;
  void setup_iscsi_connection(const cloud::quill::iscsi_connection_info&) override {}
  void remove_iscsi_connection(const cloud::quill::iscsi_connection_info&) override {}
  void switch_https_mode(const int32_t mode) override;
  void enumerate_disks(std::set<cloud::quill::disk_info>& _return, const bool only_new_disk) override;

  virtual void get_storage_info(cloud::quill::machine& out);
  virtual void get_host_general_info(cloud::quill::machine& out);
  virtual void get_network_info(cloud::quill::machine& out);
  // The journal support query: whether continuous data replication is
  // possible here; by default whether the changed-block journal device opens.
  virtual bool is_journal_supported();

  // One record per Ethernet or wireless adapter with an IPv4 address; 0.
  static std::int32_t get_adapters_info(std::vector<cloud::quill::network_info>& out);
  // The records of those adapters of the list (an unset address "0.0.0.0"
  // or gateway "0.0.0.0" is left out; an adapter left with no address is).
  static std::vector<cloud::quill::network_info> network_records(const std::vector<platform::net::adapter>& adapters);
  // Sets size to the disk's size, or in Windows PE, for the boot disk that
  // holds the running Windows folder, to the space in front of its first
  // partition (true then).
  static bool get_windows_partition(const tessel::windows::storage::disk_ptr& d, bool in_winpe, std::uint64_t& size);
  // Whether the program runs inside Windows PE: the WinPE key opens, or
  // fails to open for any reason other than its absence.
  static bool running_in_winpe();
  // The recovery program's settings files in Windows PE: "bmr.exe.cfg" in
  // the program folder, and the copy on the recovery environment's drive.
  static std::vector<std::wstring> winpe_settings_files();
  // Sets the connection mode in each of those files that exists.
  static void rewrite_winpe_settings_mode(std::int32_t mode);
  // The inventory record of one disk (partitions only when given).
  static cloud::quill::disk_info make_disk_info(tessel::windows::storage::disk& d, bool in_winpe, bool with_address,
                                                const tessel::windows::storage::partition_list* partitions);
  static cloud::quill::volume_info make_volume_info(tessel::windows::storage::volume& v);

  // The local storage back-end this handler reads (built on first use and
  // kept, so that a rescan shows new disks to later calls). Tests install
  // another source before the first call.
  std::shared_ptr<tessel::windows::storage> local_storage();
  std::function<std::shared_ptr<tessel::windows::storage>()> storage_source;

  // Processor use in percent since the previous call (by anyone).
  static float get_cpu_usage();
  // The machine's processors (Win32_ComputerSystem: the logical ones when
  // they can be read, else NumberOfProcessors) and its memory in bytes (the
  // capacities of Win32_PhysicalMemory, else TotalPhysicalMemory).
  static std::uint32_t processor_count(tessel::windows::wmi_services& cimv2);
  static std::uint64_t physical_memory(tessel::windows::wmi_services& cimv2);

 protected:
  // Starts the own service's restart (or the recovery environment's reboot).
  virtual void restart();
  // Starts the own service's restart ("<program>" --restart).
  virtual void start_service_restart();

  tessel::windows::critical_section xray_lock;
  tessel::windows::critical_section info_lock;
  const std::uint64_t start_tick;
  const bool as_client;

 private:
  std::mutex storage_lock;
  std::shared_ptr<tessel::windows::storage> storage_;
};

// The registry key of the product's settings.
extern const wchar_t* const settings_key;

}  // namespace server
