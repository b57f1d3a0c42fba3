// The EFI system partition of a disk the machine does not mount by itself,
// presented through the virtual storage adapter as a disk of its own (its
// first bytes an MBR whose first entry is the partition) and mounted at a
// temporary letter. Destroying the object removes the letter, takes the
// virtual disk offline and detaches it.
#pragma once
#include <functional>
#include <memory>

#include "common/conversion/temp_drive_letter.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace conversion {

// A wait of so many milliseconds; false when the caller is interrupted.
using pause_function = std::function<bool(std::uint64_t)>;

class uefi_system_partition : public temp_drive_letter {
 public:
  // `volume_path` holds the adapter disk name.
  explicit uefi_system_partition(std::wstring letter, pause_function pause = {})
      : temp_drive_letter(std::move(letter)), pause_(std::move(pause)) {}
  ~uefi_system_partition() override;

  std::int32_t adapter_disk_number = -1;

 private:
  pause_function pause_;
};

// The mounted partition, or empty when it cannot be presented (ending above
// 2 TiB, starting inside the disk head, no adapter, no usable volume on the
// virtual disk, or interrupted). Every wait goes through `pause` (the
// process clock when empty). A virtual disk attached and not returned is
// detached again.
mounted_volume_ptr mount_uefi_system_partition(const std::shared_ptr<tessel::windows::storage>& storage,
                                               const tessel::windows::storage::partition_ptr& partition,
                                               const pause_function& pause = {});

// Brings the disk online and writable; the disk as enumerated afterwards.
tessel::windows::storage::disk_ptr bring_disk_online(const std::shared_ptr<tessel::windows::storage>& storage,
                                                     const tessel::windows::storage::disk_ptr& disk,
                                                     const pause_function& pause = {});
// The disk's volumes once each has its id (or what there is after ten tries).
tessel::windows::storage::volume_list wait_for_volumes(const std::shared_ptr<tessel::windows::storage>& storage,
                                                       const tessel::windows::storage::disk_ptr& disk,
                                                       const pause_function& pause = {});
// Detaches the adapter disk of that name (no write-back).
void detach_adapter_disk(const std::wstring& name);

}  // namespace conversion
