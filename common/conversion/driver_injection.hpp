// Bringing drivers and the boot agent into an offline Windows: the generic
// injection (a folder of driver packages through the offline INF planner or
// dism, or staged for the agent), the restoring of in-box driver files, the
// dism command lines, and the agent folder with its settings file
// agent.cfg (the job's network settings in the Thrift JSON encoding,
// written as they are: no byte-order mark, no line end).
#pragma once
#include <string>
#include <vector>

#include "common/conversion/conversion_options.hpp"
#include "common/conversion/located_system.hpp"
#include "common/conversion/offline_os_info.hpp"

namespace convert {

// {windows folder}\agent.
std::wstring agent_folder_of(const located_system& system);
// "x64", "x86", "w2k3_x64" or "w2k3_x86" for the image.
std::wstring agent_architecture_folder(const offline_os_info& facts);

// The generic injection; drivers may be empty (only the agent and
// agent.cfg are staged). Releases the facts' hive editor and the boot store
// once the agent is staged.
bool inject_drivers(located_system& system, offline_os_info& facts, const std::wstring& drivers,
                    const std::wstring& agent_source, const std::vector<scsi_adapter>& adapters,
                    const std::string& agent_settings);
// True when system32\drivers\{name} of the image is there afterwards.
bool restore_driver_file(const located_system& system, const offline_os_info& facts, const std::wstring& name);
// dism of the converting machine's system folder, from argument vectors.
bool dism_add_driver(const std::wstring& image_root, const std::wstring& driver);
bool dism_remove_drivers(const std::wstring& image_root, const std::vector<std::wstring>& names);
bool run_command(const std::wstring& command_line, std::wstring& output);

// Agent staging shared by several injections: the agent folder emptied,
// the agent files for the image's architecture and the platform folders
// copied into it (contents merged), agent.cfg written. The release of the
// editors and the flush of the volumes follow whatever the result.
bool stage_agent(located_system& system, offline_os_info& facts, const std::wstring& agent_source,
                 const std::vector<std::wstring>& platform_folders, const std::string& agent_settings);
// The editors released, the boot and system volumes flushed.
void release_and_flush(located_system& system, offline_os_info& facts);
// Writes agent.cfg into the agent folder (replacing an old one): 0 or the error.
platform::DWORD write_agent_settings(const located_system& system, const std::string& agent_settings);

// A folder that may lie on a volume, as a native folder for the readers
// that take native paths only (a private copy, removed with the object).
class native_folder {
 public:
  explicit native_folder(const std::wstring& folder);
  ~native_folder();
  native_folder(const native_folder&) = delete;
  native_folder& operator=(const native_folder&) = delete;
  const std::wstring& path() const { return path_; }
  bool ok() const { return ok_; }

 private:
  std::wstring path_, temporary_;
  bool ok_ = false;
};

}  // namespace convert
