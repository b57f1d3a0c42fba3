// Recovery onto virtual disk files that a writing job wrote (one VHD or
// VHDX file per target name, <path>/<host name>/<lun_mapping value>.vhd[x]).
// open puts a differencing disk "<stem>_diff<ext>" over each file and
// attaches it, so the conversion changes the differencing disks only;
// finish merges the converted boot disk's changes (every disk's for a Linux
// system) into the files and throws the other differencing disks away;
// cleanup throws them all away. A differencing disk left by an interrupted
// run is attached again rather than made anew, and one whose merge fails is
// kept (its changes are the converted system).
//
// The lock of "export" among the files (owner "r") is held from open until
// finish, cleanup or destruction: the writer of the files takes it (owner
// "l") before it merges into them.
//
// When the job asks for a machine ("settings.json" beside the files or in
// their root, or networks in the options) and the host's Hyper-V role has a
// virtual switch, finish then defines a machine over the files (the boot
// disk first; generation 1 for an MBR boot disk, or by the firmware of a
// disk list) with the adapters on their switches, and starts it.
#pragma once
#include <filesystem>
#include <map>
#include <memory>

#include "server/recovery/disk_recovery.hpp"
#include "tessel/windows/file_lock.hpp"

namespace server {

class virtual_disk_recovery : public virtual disk_recovery {
 public:
  virtual_disk_recovery(disk_recovery_owner& job, const detail_type& detail) : disk_recovery(job, detail) {}
  ~virtual_disk_recovery() override;

  bool open() override;
  bool finish(const std::string& boot_name) override;
  bool cleanup() override;

  // The pause after each detach, in milliseconds (on the process clock).
  static constexpr std::uint64_t detach_pause_ms = 10000;
  // Detach attempts on a disk that stays attached.
  static constexpr int detach_attempts = 30;

  // The differencing disks attached now, by target name.
  const std::map<std::string, std::wstring>& attached() const { return files; }

 private:
  // The virtual disk file of a target name; false for a name that would
  // leave the files' folder.
  bool file_of(const std::string& name, std::filesystem::path& file) const;
  // Detaches the file, again while it stays attached; false when it could
  // not be detached.
  static bool detach(const std::wstring& path);
  void release_lock();
  void define_machine(const std::string& boot_name, int generation);

  std::map<std::string, std::wstring> files;
  std::shared_ptr<tessel::windows::file_lock_ex> export_lock;
};

}  // namespace server
