#include "common/conversion/uefi_system_partition.hpp"

#include "tessel/common/trace_log.hpp"

namespace conversion {

mounted_volume_ptr mount_uefi_system_partition(const std::shared_ptr<tessel::windows::storage>&,
                                               const tessel::windows::storage::partition_ptr&) {
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                    L"The EFI system partition cannot be presented through the virtual adapter in this build.");
  return nullptr;
}

}  // namespace conversion
