// A boot configuration store: a registry hive file in which each object is
// Objects\{id} (its type in Description\Type, REG_DWORD) and each element of
// it Objects\{id}\Elements\<type as 8 hex digits> with its data in the
// value "Element". The element type's bits 24-27 give the format:
//   1 device       REG_BINARY (partition device: 88 bytes, below)
//   2 string       REG_SZ
//   3 object       REG_SZ (an object id)
//   4 object list  REG_MULTI_SZ
//   5 integer      REG_BINARY, 8 bytes little-endian
//   6 boolean      REG_BINARY, 1 byte
// A partition device (little-endian): 16 zero bytes, the device type at 16
// (6 partition, 5 boot device; 8 bytes), the data length 72 at 24 (8
// bytes), the partition GUID (GPT) or byte offset (MBR) at 32, the
// partition style at 52 (0 GPT, 1 MBR), the disk GUID (GPT) or signature
// (MBR) at 56, zeros up to 88. A boot device is the same frame with type 5
// and no partition.
//
// One store model serves every editor of the stand-in (the bcdedit
// program, the WMI provider): it loads the file under a private key of
// HKEY_LOCAL_MACHINE for its life and writes it back when it goes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry_api.hpp"

namespace platform::bcd {

inline constexpr const wchar_t* boot_manager_id = L"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
inline constexpr const wchar_t* debugger_settings_id = L"{4636856e-540f-4170-a130-a84776f4c654}";

constexpr DWORD element_format(DWORD type) { return (type >> 24) & 0xF; }

class store {
 public:
  // Loads the store file; an empty name is the machine's own store
  // (<machine root>/Boot/BCD, made empty when missing). Null with the
  // registry's status when the file cannot be loaded.
  static std::unique_ptr<store> open(const std::wstring& file, DWORD& status);
  ~store();
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  // "{bootmgr}", "{default}" (the boot manager's default object, else the
  // first of its display order), "{dbgsettings}" or an id in braces.
  DWORD resolve(const std::wstring& name, std::wstring& id);

  DWORD get(const std::wstring& id, DWORD type, DWORD& reg_type, std::vector<BYTE>& data);
  // Writes the element in its format's value type; ERROR_INVALID_DATATYPE
  // when the type's format is not the one written.
  DWORD set_integer(const std::wstring& id, DWORD type, std::uint64_t value);
  DWORD set_boolean(const std::wstring& id, DWORD type, bool value);
  DWORD set_string(const std::wstring& id, DWORD type, const std::wstring& text);
  DWORD set_device(const std::wstring& id, DWORD type, const std::vector<BYTE>& device);
  DWORD set_object(const std::wstring& id, DWORD type, const std::wstring& object_id);
  DWORD set_object_list(const std::wstring& id, DWORD type, const std::vector<std::wstring>& ids);
  // ERROR_FILE_NOT_FOUND when the element is not there.
  DWORD remove(const std::wstring& id, DWORD type);

  // Objects: their type (Description\Type), a copy under a new id with
  // every element, and removal; ERROR_FILE_NOT_FOUND for an unknown id.
  DWORD object_type(const std::wstring& id, DWORD& type);
  DWORD copy_object(const std::wstring& source_id, const std::wstring& new_id);
  DWORD delete_object(const std::wstring& id);
  // Writes the store back to its file.
  DWORD flush();

 private:
  store() = default;
  DWORD set(const std::wstring& id, DWORD type, DWORD format, DWORD reg_type, const std::vector<BYTE>& data);
  std::wstring key_name;
  HKEY root = nullptr;
};

// The device element of an NT device name "\Device\HarddiskVolume<n>" (the
// n-th volume of the disk table): a partition device from the volume's
// disk and partition table. False for a name that names no volume.
bool partition_device(const std::wstring& nt_device, std::vector<BYTE>& element);
std::vector<BYTE> boot_device();
// A new object id, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case.
std::wstring new_object_id();

}  // namespace platform::bcd
