#include "client/journal/journal_device.hpp"

#include <algorithm>
#include <cstring>

#include "client/journal/journal_records.hpp"
#include "platform/errors.hpp"
#include "tessel/common/trace_log.hpp"

namespace client::journal {

namespace disks = platform::disks;
using platform::DWORD;

namespace {

bool valid(device_handle h) { return h != nullptr && h != disks::INVALID_HANDLE_VALUE; }

// The device could not be opened: a machine without the journal driver
// (no such device) is told at the information level, any other failure as
// an error.
void log_open_failure() {
  const DWORD error = platform::GetLastError();
  trace_log_located(error == platform::ERROR_FILE_NOT_FOUND ? tessel::TRACE_LOG_LEVEL_INFO : tessel::TRACE_LOG_LEVEL_ERROR,
                    L"Failed to CreateFileW(%s), Error(0x%08x).", driver::device_name, error);
}

void log_failure(DWORD code, DWORD error) {
  switch (code) {
    case driver::IOCTL_ZKJR_ENABLE:
      trace_log_located(1, L"Failed to DeviceIoControl(IOCTL_ZKJR_ENABLE), Error(0x%08x).", error);
      break;
    case driver::IOCTL_ZKJR_DISABLE:
      trace_log_located(1, L"Failed to DeviceIoControl(IOCTL_ZKJR_DISABLE), Error(0x%08x).", error);
      break;
    case driver::IOCTL_ZKJR_IS_ENABLE:
      trace_log_located(1, L"Failed to DeviceIoControl(IOCTL_ZKJR_IS_ENABLE), Error(0x%08x).", error);
      break;
    case driver::IOCTL_ZKJR_OPTIMIZE_JOURNAL:
      trace_log_located(1, L"Failed to DeviceIoControl(IOCTL_ZKJR_OPTIMIZE_JOURNAL), Error(0x%08x).", error);
      break;
    case driver::IOCTL_ZKJR_RUNTIME:
      trace_log_located(error == platform::ERROR_INSUFFICIENT_BUFFER ? 5 : 1,
                        L"Failed to DeviceIoControl(IOCTL_ZKJR_RUNTIME), Error(0x%08x).", error);
      break;
    case driver::IOCTL_ZKJR_CHECKPOINT:
      trace_log_located(error == driver::ERROR_NO_SYSTEM_RESOURCES ? 4 : 1,
                        L"Failed to DeviceIoControl(IOCTL_ZKJR_CHECKPOINT), Error(0x%08x).", error);
      break;
    default:
      trace_log_located(1, L"Failed to DeviceIoControl(0x%08x), Error(0x%08x).", code, error);
  }
}

// The next capacity after a short-buffer answer: from the larger of what
// was given and what the driver reported, by one step, up to the limit;
// 0 when the limit is reached.
DWORD grow(DWORD capacity, DWORD reported, DWORD step, DWORD limit) {
  std::uint64_t next = std::uint64_t(std::max(capacity, reported)) + step;
  if (capacity >= limit) return 0;
  return static_cast<DWORD>(std::min<std::uint64_t>(next, limit));
}

}  // namespace

device_handle open_journal_device() {
  return disks::CreateFileW(driver::device_name, 0, disks::FILE_SHARE_READ | disks::FILE_SHARE_WRITE,
                            disks::OPEN_EXISTING, 0);
}

bool journal_device_ioctl(device_handle& slot, DWORD code, const void* in, DWORD in_size, void* out, DWORD& size) {
  bool reopened = false;
  DWORD capacity = size;
  for (;;) {
    size = capacity;
    DWORD returned = 0;
    if (disks::DeviceIoControl(slot, code, in, in_size, out, capacity, &returned)) {
      size = returned;
      platform::SetLastError(0);
      return true;
    }
    DWORD error = platform::GetLastError();
    size = returned;
    if (error == platform::ERROR_INVALID_HANDLE && !reopened) {
      reopened = true;
      device_handle fresh = open_journal_device();
      if (valid(fresh)) {
        disks::CloseHandle(slot);
        slot = fresh;
        continue;
      }
      trace_log_located(1, L"Failed to CreateFileW(%s), Error(0x%08x).", driver::device_name,
                        platform::GetLastError());
    } else {
      log_failure(code, error);
    }
    platform::SetLastError(error);
    return false;
  }
}

std::vector<std::uint8_t> get_journal_runtime(device_handle device, const std::uint8_t guid[16]) {
  std::uint8_t in[20] = {};
  std::memcpy(in, guid, 16);
  DWORD capacity = 120;
  for (;;) {
    std::vector<std::uint8_t> out(capacity);
    DWORD returned = 0;
    if (disks::DeviceIoControl(device, driver::IOCTL_ZKJR_RUNTIME, in, sizeof in, out.data(), capacity, &returned))
      return out;
    DWORD error = platform::GetLastError();
    if (error == platform::ERROR_INSUFFICIENT_BUFFER) {
      capacity = grow(capacity, returned, 120, runtime_limit);
      if (capacity) continue;
    }
    trace_log_located(1, L"Failed to DeviceIoControl(IOCTL_ZKJR_RUNTIME), Error(0x%08x).", error);
    return {};
  }
}

cloud::quill::change_block_tracking_journal to_position(const driver::journal_state& state) {
  cloud::quill::change_block_tracking_journal j;
  j.__set_id(static_cast<std::int64_t>(state.journal_id));
  j.__set_first_key(state.first_key);
  j.__set_latest_key(state.latest_key);
  j.__set_lowest_valid_key(state.first_key);
  j.__set_loop(state.loop);
  return j;
}

journal_map read_journal_checkpoint(device_handle& slot) {
  DWORD capacity = 532;
  std::vector<std::uint8_t> out(capacity);
  DWORD size = capacity;
  for (;;) {
    size = capacity;
    if (journal_device_ioctl(slot, driver::IOCTL_ZKJR_CHECKPOINT, nullptr, 0, out.data(), size)) break;
    if (platform::GetLastError() != driver::ERROR_NO_SYSTEM_RESOURCES) return {};
    capacity = grow(capacity, size, 480, checkpoint_limit);
    if (!capacity) return {};
    out.assign(capacity, 0);
  }
  std::string error;
  auto states = read_checkpoint_answer(out, size, error);
  if (!states) {
    trace_log_located(1, L"The checkpoint answer is refused: %S.", error);
    return {};
  }
  journal_map result;
  for (const auto& state : *states) result[static_cast<std::int64_t>(state.journal_id)] = to_position(state);
  return result;
}

journal_map get_journal_checkpoint() {
  device_handle device = open_journal_device();
  if (!valid(device)) {
    log_open_failure();
    return {};
  }
  auto result = read_journal_checkpoint(device);
  disks::CloseHandle(device);
  return result;
}

bool optimize_journal(bool flag) {
  device_handle device = open_journal_device();
  if (!valid(device)) {
    log_open_failure();
    return false;
  }
  std::uint32_t in = flag ? 1 : 0, out = 0;
  DWORD size = sizeof out;
  bool ok = journal_device_ioctl(device, driver::IOCTL_ZKJR_OPTIMIZE_JOURNAL, &in, sizeof in, &out, size);
  disks::CloseHandle(device);
  return ok;
}

}  // namespace client::journal
