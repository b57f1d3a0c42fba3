// What the volumes of the source machine were: the backup volume list built
// from "storage.json" of the Windows folder, or else from the registry copy
// "SYSTEM\MountedDevices_" completed from "gpt.backup", the copy of the boot
// disk's GPT that a conversion to a hybrid MBR leaves on the active
// partition.
//
// MountedDevices data: 12 bytes for an MBR partition (u32 disk signature,
// u64 starting offset in bytes, little-endian); 24 bytes for a GPT
// partition (8 bytes of prefix, then the 16-byte unique partition GUID).
//
// gpt.backup: sector 0 the protective MBR, the GPT header at byte 512
// (u64 partition-entry LBA at header byte 72, u32 entry count at 80, u32
// entry size at 84), the entries at entry LBA x 512, each with the unique
// GUID at byte 16, first LBA at 32 and last LBA at 40.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel/common/guid.hpp"

namespace cloud::quill {
class storage_info;
}

namespace agent {

// One backup volume (the name is the system's own spelling).
struct volume_partiton {
  std::uint32_t signature = 0;
  std::int32_t partition_style = 0;  // 1 MBR, 2 GPT, 0 not known
  std::int64_t offset = 0;           // bytes
  tessel::guid_ guid;                // all zero when not known
  std::int32_t partition_number = 0;
  bool is_boot = false;
  std::wstring name;  // "\\?\Volume{...}\", may be empty
  std::vector<std::wstring> access_paths;
};
using backup_volumes = std::vector<std::shared_ptr<volume_partiton>>;

// One value of a MountedDevices-style key.
class reg_mounted_device {
 public:
  reg_mounted_device(std::wstring name, std::string data) : name_(std::move(name)), data_(std::move(data)) {}
  virtual ~reg_mounted_device() = default;

  // "E:\" for "\DosDevices\E:", the linked drive-letter path for a volume
  // entry, otherwise empty.
  std::wstring access_path() const;
  // For GPT data the volume path of its GUID, otherwise the linked one.
  std::wstring volume_name() const;
  bool is_mbr() const { return data_.size() == 12; }
  const std::string& data() const { return data_; }
  const std::wstring& name() const { return name_; }

  std::wstring linked_access_path;
  std::wstring volume_path;

 private:
  std::wstring name_;
  std::string data_;
};

// The drive-letter entries of the key (under HKEY_LOCAL_MACHINE), linked to
// the volume entries with the same data.
std::vector<std::shared_ptr<reg_mounted_device>> read_reg_mounted_devices(const std::wstring& key_path);

// "storage.json" read with the Thrift JSON protocol; throws on bad text.
cloud::quill::storage_info storage_info_from_json(const std::string& text);
// The backup volumes "storage.json" describes (throws as the parse does, or
// for a partition GUID text that is neither empty nor a GUID).
backup_volumes volumes_from_storage_info(const cloud::quill::storage_info& info);
// The backup volumes of a MountedDevices-style key.
backup_volumes volumes_from_mounted_devices(const std::wstring& key_path);
// Completes the list from the bytes of a "gpt.backup": only entries that lie
// wholly inside the bytes are used; a file shorter than the header, or one
// whose header announces an entry size below 128, adds nothing.
void merge_gpt_backup(backup_volumes& list, const std::string& bytes, std::uint32_t sector_size);

// The whole list as the storage repair uses it.
backup_volumes restore_mounted_devices();

}  // namespace agent
