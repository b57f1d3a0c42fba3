// The client's access to the changed-block journal driver ("\\.\ZKJR"):
// one guarded request primitive that reopens the device once after a
// driver restart, and the runtime, checkpoint and optimize requests.
// Nothing here throws; failures are false or empty results, logged.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "platform/disks/device_io.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "quill_types.h"

namespace client::journal {

using device_handle = platform::disks::HANDLE;
using journal_map = std::map<std::int64_t, cloud::quill::change_block_tracking_journal>;
namespace driver = platform::journal_driver;

// Opens the device as callers do (access 0, share read and write); the
// invalid handle value with the last error on failure.
device_handle open_journal_device();

// One request. `size` is the output capacity going in and the bytes
// returned coming out. On ERROR_INVALID_HANDLE the device is opened anew
// once and the new handle replaces the one in `slot` (the caller closes
// it). The last error is the request's error, 0 on success.
bool journal_device_ioctl(device_handle& slot, platform::DWORD code, const void* in, platform::DWORD in_size,
                          void* out, platform::DWORD& size);

// The same request for the client's command line.
inline bool journal_ioctl(device_handle& slot, platform::DWORD code, const void* in, platform::DWORD in_size,
                          void* out, platform::DWORD& size) {
  return journal_device_ioctl(slot, code, in, in_size, out, size);
}

// The runtime record of one volume (GUID bytes); empty on failure.
std::vector<std::uint8_t> get_journal_runtime(device_handle device, const std::uint8_t guid[16]);

// The journal states of every journaled volume by journal id; empty on
// failure.
journal_map read_journal_checkpoint(device_handle& slot);
journal_map get_journal_checkpoint();

bool optimize_journal(bool flag);

// The journal state fields as a position (all five marked as set).
cloud::quill::change_block_tracking_journal to_position(const driver::journal_state& state);

// Largest answers the requests grow to.
constexpr platform::DWORD runtime_limit = 16u << 20;
constexpr platform::DWORD checkpoint_limit = 16u << 20;

}  // namespace client::journal
