// Disk identities: a disk is found again by what the storage library
// reports (serial number, SCSI address, unique id, partition-table
// signatures), compared by rules that pass over placeholder serial numbers
// and missing properties. Both identities have a JSON text form.
#pragma once
#include <cstdint>
#include <string>

#include "quill_types.h"
#include "tessel/common/guid.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace disk {

// What the storage library reports of one disk.
struct storage_disk {
  std::wstring serial_number;
  std::uint32_t partition_style = 0;
  std::uint32_t signature = 0;
  std::wstring guid;  // text, empty when none
  std::wstring friendly_name;
  // SCSI address; all bits set where it cannot be determined.
  std::uint16_t port = 0xFFFF;
  std::uint32_t path = 0xFFFFFFFF;
  std::uint16_t target = 0xFFFF;
  std::uint16_t lun = 0xFFFF;
  std::wstring unique_id;
  std::uint32_t unique_id_format = 0;
  std::uint32_t ui_number = 0;  // PCI slot
};

// The properties of a disk of the storage library.
storage_disk properties_of(tessel::windows::storage::disk& d);

// A serial number that tells disks apart: longer than four characters and
// no known placeholder.
bool usable_serial(const std::string& serial);
// "port:bus:target:lun".
std::string scsi_address_text(const storage_disk& d);

// The client program's identity rules: different unique ids always make
// two identities different ("/dev/" ones too), and to_string writes the
// unique id in lower case when LowerUniqueId (REG_DWORD under
// Software\Orvane) is not 0. The client turns them on at its start.
void use_client_identity_rules(bool on);
bool client_identity_rules();

class disk_uri {
 public:
  disk_uri() = default;
  explicit disk_uri(const storage_disk& d);
  explicit disk_uri(tessel::windows::storage::disk& d) : disk_uri(properties_of(d)) {}
  // Raises the property tree's error for text that is not JSON and the GUID
  // error for a GUID text that does not parse.
  explicit disk_uri(const std::string& json);

  std::string to_string() const;
  bool operator==(const disk_uri& other) const;

  std::string cluster_id, friendly_name, serial_number, address;
  std::uint32_t partition_style = 0;
  tessel::guid_ gpt_guid;
  std::uint32_t mbr_signature = 0;
  std::string unique_id;
  std::uint32_t unique_id_format = 0;
  std::uint64_t start = 0, length = 0;
};

class disk_uri_ex {
 public:
  disk_uri_ex() = default;
  explicit disk_uri_ex(const storage_disk& d);
  explicit disk_uri_ex(tessel::windows::storage::disk& d) : disk_uri_ex(properties_of(d)) {}
  // Never raises: a text that cannot be read leaves the fields read so far.
  explicit disk_uri_ex(const std::string& json);
  explicit disk_uri_ex(const cloud::quill::disk_info& record);

  bool operator==(const disk_uri_ex& other) const;

  std::string serial_number, scsi_address, customized_id, lun, scsi_port, scsi_target, unique_id, image, snapshot,
      path, zstack;
};

}  // namespace disk
