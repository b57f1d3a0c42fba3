// The settings of one Windows system conversion: the target platform, where
// the platform drivers lie, which vendor agents and drivers run or are
// disabled, what the boot agent receives (network settings, callbacks,
// identity), and the conversion switches. Two builders fill the record: one
// from a recovery job and the platform the job's machine runs on, one for
// the command-line conversion of one disk.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/conversion/conversion_kind.hpp"
#include "quill_types.h"

namespace convert {

struct scsi_adapter {
  std::wstring name;  // friendly name, else the description
  std::vector<std::wstring> hardware_ids;
  std::vector<std::wstring> compatible_ids;
};

struct conversion_options {
  std::wstring drivers_root;
  std::string network_settings_json;
  std::string post_script_path;
  std::set<std::string> callbacks;
  std::uint32_t sectors_per_track = 0;
  std::uint32_t tracks_per_cylinder = 0;
  conversion_kind kind = conversion_kind::any_to_any;
  std::vector<scsi_adapter> scsi_adapters;
  // Start value per service name (names compared with their case).
  std::map<std::wstring, std::uint32_t> service_start;
  std::string new_client_id;
  std::uint32_t callback_timeout = 30;
  bool sysvol_authoritative_restore = false;
  bool enable_debug = false;
  bool disable_machine_password_change = false;
  bool force_normal_boot = false;
  bool skip_driver_injection = false;
  bool remove_virtio_driver_before_injection = false;
  bool disable_dism_driver_injection = false;
};

// The agent and driver services of hypervisor and hardware vendors, by
// platform word ("VMWARE", "HyperV", "IBM", "HP", "DELL", "XEN"; any case).
// An unknown word gives an empty list.
const std::vector<std::wstring>& vendor_services(const std::wstring& word);
// Every platform word of the table, in table order.
const std::vector<std::wstring>& vendor_service_words();

// What the converter knows of the platform the recovered machine will run
// on, and of the machine that converts.
struct platform_facts {
  std::wstring manufacturer;  // lower case
  std::wstring model;         // lower case
  std::wstring bios_version;  // lower case
  bool is_hyperv_host = false;
  std::uint32_t system_disk_number = 0xFFFFFFFF;
};

// Fills options from the job's request (the request's networks get the MTU
// default in place) and the platform; post_script: the job's downloaded
// post-script package (used when it exists).
void options_from_job(cloud::quill::recovery_job_create_detail& job, const platform_facts& facts,
                      const std::wstring& post_script, conversion_options& options);

// Fills options for the command-line conversion of one disk: kind numbers 0
// to 6 choose the kind, any other detects it from the machine's maker and
// model (Win32_ComputerSystem, or the facts given).
void options_from_command_line(std::int32_t kind, conversion_options& options, std::uint32_t disk_number);
void options_from_command_line(std::int32_t kind, conversion_options& options, std::uint32_t disk_number,
                               const platform_facts& facts);

}  // namespace convert
