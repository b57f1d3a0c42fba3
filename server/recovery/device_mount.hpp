// Served disks: units of the virtual storage adapter whose reads and writes
// this program answers from a reader-writer. A task creates its unit, runs
// the request loop on its own thread and removes the unit when serving
// ends; the repository holds the tasks of one owner and stops them together.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2.hpp>
#include <boost/thread.hpp>

#include "common/disk/universal_rw.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/sync/event.hpp"
#include "tessel/windows/critical_section.hpp"
#include "tessel/windows/file_lock.hpp"

namespace server {

class device_mount_task;

class device_mount_repository {
 public:
  device_mount_repository();
  virtual ~device_mount_repository();
  device_mount_repository(const device_mount_repository&) = delete;
  device_mount_repository& operator=(const device_mount_repository&) = delete;

  // Starts the task's thread (its mount) and keeps the task.
  void start(const std::shared_ptr<device_mount_task>& task);
  // Sets quit, signals quit_event, joins every thread and clears the tasks.
  void stop_all();

  std::atomic<bool> quit{false};
  std::wstring adapter_path;
  platform::sync::event_handle quit_event = platform::sync::no_event;
  std::vector<std::shared_ptr<device_mount_task>> tasks;
  boost::thread_group threads;
  std::atomic<bool> buffering{true};
};

// A recently transferred range of the disk.
struct device_mount_buffer_entry {
  std::uint64_t start = 0, end = 0;  // byte offsets, end exclusive
  std::string data;
  std::uint32_t age = 0;    // all ones: invalid
  std::uint32_t limit = 0;  // the unit's maximum transfer: an entry never grows past it
};

class device_mount_task {
 public:
  device_mount_task(disk::universal_rw_ptr rw, std::uint32_t size_mib, std::wstring name,
                    device_mount_repository* repository);

  // The thread's body: creates the unit, serves it until told to stop,
  // removes it.
  void mount();
  void serve_requests(platform::disks::HANDLE adapter, platform::sync::event_handle request_event,
                      disk::universal_rw_ptr rw, std::uint32_t max_transfer, std::uint64_t unit);

  // The buffer of recent ranges (up to three entries).
  bool buffer_lookup(std::uint64_t offset, std::uint32_t length, void* destination);
  void buffer_store(std::uint64_t offset, std::uint32_t length, const void* data, std::uint32_t limit);
  const std::vector<std::shared_ptr<device_mount_buffer_entry>>& buffer_entries() const { return buffer; }

  device_mount_repository* repository;
  disk::universal_rw_ptr rw;
  std::wstring name;
  // The stop question; no receiver means no stop.
  boost::signals2::signal<bool(), tessel::_or<bool>> stop;
  std::uint32_t size_mib;
  std::uint64_t size_bytes;

 private:
  // A failure here stops every unit of the repository.
  void stop_repository();

  std::vector<std::shared_ptr<device_mount_buffer_entry>> buffer;
  tessel::windows::critical_section lock;
};

}  // namespace server
