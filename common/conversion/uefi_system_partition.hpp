// The EFI system partition of a disk the machine does not mount by itself,
// presented through the virtual storage adapter as a disk of its own and
// mounted at a temporary letter.
#pragma once
#include <memory>

#include "common/conversion/temp_drive_letter.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace conversion {

// The mounted partition, or empty (logged) when it cannot be presented.
mounted_volume_ptr mount_uefi_system_partition(const std::shared_ptr<tessel::windows::storage>& storage,
                                               const tessel::windows::storage::partition_ptr& partition);

}  // namespace conversion
