#include "server/recovery/device_mount.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {
namespace {

namespace pd = platform::disks;
namespace ps = platform::sync;
using tessel::trace_log;

constexpr platform::DWORD IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x0004D038;
constexpr platform::DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr std::uint32_t CTL_CREATE_SERVED_LUN = 0xFCDAF008;
constexpr std::uint32_t CTL_REMOVE_LUN = 0xFCDAB00C;
constexpr std::uint32_t CTL_GET_REQUEST = 0xFCDAF014;
constexpr std::uint32_t CTL_COMPLETE_AND_GET_REQUEST = 0xFCDAF018;
constexpr std::uint32_t kind_read = 0x10, kind_write = 0x20;
constexpr std::uint32_t default_max_transfer = 0x400000;
// What a request the unit cannot hold completes with (STATUS_INVALID_PARAMETER).
constexpr std::uint32_t status_refused = 0xC000000D;
constexpr std::uint32_t all_ones = 0xFFFFFFFF;
constexpr int retries = 3;

template <class T>
void put(std::vector<char>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}
template <class T>
T get(const std::vector<char>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// Sends the first in_size bytes of the input (all of it by default).
bool control(pd::HANDLE adapter, std::vector<char>& in, std::vector<char>* out, std::size_t in_size = SIZE_MAX) {
  platform::DWORD returned = 0;
  in_size = std::min(in_size, in.size());
  return pd::DeviceIoControl(adapter, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, in.data(), platform::DWORD(in_size),
                             out ? out->data() : nullptr, out ? platform::DWORD(out->size()) : 0, &returned);
}

bool entry_order(const std::shared_ptr<device_mount_buffer_entry>& a,
                 const std::shared_ptr<device_mount_buffer_entry>& b) {
  return a->age != b->age ? a->age < b->age : a->start < b->start;
}

void invalidate(device_mount_buffer_entry& e) {
  e.start = e.end = ~0ull;
  e.age = all_ones;
  e.data.clear();
}

// Merges [offset, offset + length) into the entry; false when it does not fit.
bool merge(device_mount_buffer_entry& e, std::uint64_t offset, std::uint32_t length, const char* data) {
  const std::uint64_t last = offset + length;
  if (offset < e.start) {
    if (last <= e.start) return false;
    e.start = offset;
    e.end = last;
    e.data.assign(data, length);
  } else if (last <= e.end) {
    std::memcpy(e.data.data() + (offset - e.start), data, length);
  } else if (offset > e.end) {
    return false;
  } else if (last - e.start <= e.limit) {
    e.data.resize(last - e.start);
    e.end = last;
    std::memcpy(e.data.data() + (offset - e.start), data, length);
  } else if (offset < e.end) {
    e.start = offset;
    e.end = last;
    e.data.assign(data, length);
  } else {
    return false;
  }
  e.age = 0;
  return true;
}

}  // namespace

device_mount_repository::device_mount_repository() : quit_event(ps::create_event(false)) {}

device_mount_repository::~device_mount_repository() {
  if (quit_event != ps::no_event) ps::close_event(quit_event);
}

void device_mount_repository::start(const std::shared_ptr<device_mount_task>& task) {
  tasks.push_back(task);
  threads.create_thread([task] { task->mount(); });
}

void device_mount_repository::stop_all() {
  quit = true;
  if (quit_event != ps::no_event) ps::set_event(quit_event);
  threads.join_all();
  tasks.clear();
}

device_mount_task::device_mount_task(disk::universal_rw_ptr rw_, std::uint32_t size_mib_, std::wstring name_,
                                     device_mount_repository* repository_)
    : repository(repository_),
      rw(std::move(rw_)),
      name(std::move(name_)),
      size_mib(size_mib_),
      size_bytes(std::uint64_t(size_mib_) << 20) {}

void device_mount_task::mount() {
  pd::HANDLE adapter = pd::CreateFileW(repository->adapter_path, pd::GENERIC_READ | pd::GENERIC_WRITE, 0,
                                       pd::OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  if (adapter == pd::INVALID_HANDLE_VALUE || !adapter) return;
  std::vector<char> request(104, 0);
  std::wstring unit_name = name.substr(0, 40);
  for (std::size_t i = 0; i < unit_name.size(); ++i) put<std::uint16_t>(request, 4 + 2 * i, std::uint16_t(unit_name[i]));
  trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Mounting disk device with serial number : %s", name);
  put<std::uint32_t>(request, 84, size_mib);
  trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Disk size is %u MB", size_mib);
  put<std::uint32_t>(request, 0, CTL_CREATE_SERVED_LUN);
  ps::event_handle event = ps::create_event(false);
  put<std::uint64_t>(request, 88, std::uint64_t(std::int64_t(event)));
  std::vector<char> reply(24, 0);
  if (event == ps::no_event || !control(adapter, request, &reply)) {
    trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to mount disk device(%s).", name);
    if (event != ps::no_event) ps::close_event(event);
  } else {
    std::uint32_t max_transfer = get<std::uint32_t>(reply, 8);
    serve_requests(adapter, event, rw, max_transfer ? max_transfer : default_max_transfer, get<std::uint64_t>(reply, 16));
    trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Disk device(%s) was dismounted.", name);
    put<std::uint32_t>(request, 0, CTL_REMOVE_LUN);
    control(adapter, request, nullptr);
    ps::close_event(event);
  }
  pd::CloseHandle(adapter);
}

void device_mount_task::stop_repository() {
  repository->quit = true;
  // Wakes the other units' loops now rather than at their next poll.
  ps::set_event(repository->quit_event);
}

void device_mount_task::serve_requests(pd::HANDLE adapter, ps::event_handle request_event, disk::universal_rw_ptr rw_,
                                       std::uint32_t max_transfer, std::uint64_t unit) {
  // The adapter's handle is not duplicated: the unit belongs to the
  // connection that created it, and this loop is its only user meanwhile.
  ps::event_handle request_copy = ps::duplicate_event(request_event);
  if (request_copy == ps::no_event) return;
  ps::event_handle quit_copy = ps::duplicate_event(repository->quit_event);
  if (quit_copy == ps::no_event) {
    ps::close_event(request_copy);
    return;
  }
  std::vector<char> input(std::size_t(max_transfer) + 32, 0), output(std::size_t(max_transfer) + 24, 0);
  put<std::uint64_t>(input, 8, unit);
  bool idle = true, hit = false, refused = false;
  std::uint32_t read_length = 0;
  auto& clock = platform::current_clock();
  for (;;) {
    if (!repository->quit && idle) {
      platform::DWORD w = ps::wait_for_any({request_copy, quit_copy}, 10000);
      if (w == platform::WAIT_OBJECT_0) {
        trace_log(tessel::TRACE_LOG_LEVEL_TRACE, L"Event triggered.");
        // Cleared before asking, so a request queued after the ask sets it again.
        ps::reset_event(request_copy);
      } else if (w == platform::WAIT_OBJECT_0 + 1) {
        trace_log(tessel::TRACE_LOG_LEVEL_TRACE, L"Quit triggered.");
      } else if (w == platform::WAIT_TIMEOUT) {
        trace_log(tessel::TRACE_LOG_LEVEL_TRACE, L"TIMEOUT triggered.");
      } else {
        trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Wait error:(%d).", int(platform::GetLastError()));
      }
    }
    if (repository->quit || stop()) break;
    lock.lock();
    if (!idle && !refused && repository->buffering) {
      std::uint32_t kind = get<std::uint32_t>(output, 4);
      std::uint64_t offset = get<std::uint64_t>(output, 8) * 512;
      if (kind == kind_read && !hit)
        buffer_store(offset, read_length, input.data() + 28, max_transfer);
      else if (kind == kind_write)
        buffer_store(offset, get<std::uint32_t>(output, 16), output.data() + 20, max_transfer);
    }
    put<std::uint32_t>(input, 0, idle ? CTL_GET_REQUEST : CTL_COMPLETE_AND_GET_REQUEST);
    // Only what the adapter reads goes: the header, and the data of a read
    // completed well (its length was checked against the buffer).
    std::size_t sending = 32;
    if (!idle && get<std::uint32_t>(output, 4) == kind_read && get<std::uint32_t>(input, 20) == 0)
      sending = std::max<std::size_t>(sending, 28 + std::size_t(get<std::uint32_t>(input, 24)));
    std::fill(output.begin(), output.begin() + 24, 0);
    if (!control(adapter, input, &output, sending)) {
      lock.unlock();
      trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"DeviceIoControl error. (%d)", int(platform::GetLastError()));
      stop_repository();
      continue;
    }
    idle = false;
    hit = refused = false;
    put<std::uint32_t>(input, 16, get<std::uint32_t>(output, 0));
    const std::uint32_t kind = get<std::uint32_t>(output, 4);
    const std::uint64_t sector = get<std::uint64_t>(output, 8);
    const std::uint32_t length = get<std::uint32_t>(output, 16);
    if (kind == kind_read || kind == kind_write) {
      // A length the buffers cannot hold or a range past the unit's end
      // fails, touching neither the buffers nor the disk.
      if (length > max_transfer || sector > size_bytes / 512 || length > size_bytes - sector * 512) {
        trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Request out of range. (%llu, %u)", sector, length);
        put<std::uint32_t>(input, 20, status_refused);
        put<std::uint32_t>(input, 24, 0);
        refused = true;
        lock.unlock();
        continue;
      }
    }
    if (repository->buffering && kind == kind_read) {
      trace_log(tessel::TRACE_LOG_LEVEL_TRACE, L"Read : (%llu, %u)", sector, length);
      hit = buffer_lookup(sector * 512, length, input.data() + 28);
      if (hit) {
        trace_log(tessel::TRACE_LOG_LEVEL_TRACE, L"Read from buffer succeeded.");
        put<std::uint32_t>(input, 24, length);
        put<std::uint32_t>(input, 20, 0);
        lock.unlock();
        continue;
      }
    }
    lock.unlock();
    if (kind == kind_write) {
      trace_log(tessel::TRACE_LOG_LEVEL_TRACE, L"Write : (%llu, %u)", sector, length);
      bool ok = false;
      for (int attempt = 0; attempt <= retries && !ok; ++attempt) {
        if (attempt) {
          trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Write Failed. (%d)  (%llu, %u)", attempt, sector, length);
          clock.sleep_ms(1000);
        }
        std::uint32_t written = 0;
        ok = rw_->write(sector * 512, output.data() + 20, length, written) && written == length;
      }
      if (!ok) {
        trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Write Failed.");
        stop_repository();
        continue;
      }
      put<std::uint32_t>(input, 24, length);
      put<std::uint32_t>(input, 20, 0);
      trace_log(tessel::TRACE_LOG_LEVEL_TRACE, L"Write Succeeded.");
    } else if (kind == kind_read) {
      read_length = length;
      if (sector == 0) read_length = std::max<std::uint32_t>(read_length, 65536);
      read_length = std::uint32_t(std::min<std::uint64_t>({read_length, max_transfer, size_bytes}));
      bool ok = false;
      for (int attempt = 0; attempt <= retries && !ok; ++attempt) {
        if (attempt) {
          trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Read Failed. (%d)", attempt);
          clock.sleep_ms(1000);
        }
        std::uint32_t got = 0;
        ok = rw_->read_sectors(sector, read_length / 512, input.data() + 28, got) && got == read_length / 512;
      }
      if (!ok) {
        trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Read Failed.");
        stop_repository();
        continue;
      }
      put<std::uint32_t>(input, 24, length);
      put<std::uint32_t>(input, 20, 0);
      trace_log(tessel::TRACE_LOG_LEVEL_TRACE, L"Read succeeded.");
    } else {
      idle = true;
    }
  }
  ps::close_event(request_copy);
  ps::close_event(quit_copy);
  rw_.reset();
}

bool device_mount_task::buffer_lookup(std::uint64_t offset, std::uint32_t length, void* destination) {
  for (auto& e : buffer) {
    if (e->start <= offset && e->end >= offset + length) {
      std::memcpy(destination, e->data.data() + (offset - e->start), length);
      e->age = 0;
      return true;
    }
  }
  return false;
}

void device_mount_task::buffer_store(std::uint64_t offset, std::uint32_t length, const void* data,
                                     std::uint32_t limit) {
  const char* bytes = static_cast<const char*>(data);
  bool merged = false;
  for (auto& e : buffer) {
    if (e->start != 0 && e->age != all_ones) ++e->age;
    if (!merged) {
      merged = merge(*e, offset, length, bytes);
    } else if (e->start != ~0ull && ((e->start < offset + length && e->end > offset) || e->end == offset)) {
      invalidate(*e);
    }
  }
  if (!merged) {
    if (buffer.size() < 3) {
      auto e = std::make_shared<device_mount_buffer_entry>();
      e->start = offset;
      e->end = offset + length;
      e->data.assign(bytes, length);
      e->limit = limit;
      buffer.push_back(e);
    } else {
      std::sort(buffer.begin(), buffer.end(), entry_order);
      auto& e = *buffer[2];
      e.start = offset;
      e.end = offset + length;
      e.data.assign(bytes, length);
      e.age = 0;
    }
  }
  std::sort(buffer.begin(), buffer.end(), entry_order);
}

}  // namespace server
