// The host of the miniport on this machine: it loads the driver, answers
// control requests on a socket under the machine root, and plays the disk
// class driver: after each bus change it asks every new disk for its
// identity and size with real CDBs and shows it as a block device (a FUSE
// file on a loop device), entered in the disk table while its LUN lives.
//
// The socket "storport/nimbusport.sock" (mode 0600, so it is the device's
// access list: its owner only) takes one request per message:
//   u32 device control code, u32 input length, u32 output length, input
// with an eventfd as SCM_RIGHTS for CREATE_SERVED_LUN (it enters the
// connection's handle table; the handle replaces offset 88 of the input).
// The answer: i32 status, u32 output length, then that many bytes.
#pragma once
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/storport/storport.hpp"

namespace nimbusport::host {

struct shown_disk {
  int slot = -1;
  // Which LUN of the slot this is: its FUSE file is "lun<slot>-<generation>",
  // so a descriptor left open on an earlier LUN's device never reaches it.
  std::uint64_t generation = 0;
  std::uint64_t blocks = 0;
  std::string serial;
  std::string loop_device;  // empty when not attached (not root)
  std::uint32_t disk_number = 0;
  bool in_table = false;
};

class host {
 public:
  explicit host(const std::filesystem::path& machine_root);
  ~host();
  // Runs until stop() (the signal handler's flag).
  void run(const std::atomic<bool>& stop);

  // For the FUSE side: a read or write of the disk at a slot, cut at the
  // largest transfer. False on an I/O error.
  bool disk_io(int slot, bool write, std::uint64_t offset, char* buffer, std::size_t length);
  // The size of the disk at the slot when it is still the generation
  // given; 0 for a removed one.
  std::uint64_t disk_size(int slot, std::uint64_t generation);
  std::map<int, shown_disk> disks();
  std::filesystem::path fuse_folder() const { return fuse_folder_; }

  // Removes what a host killed before left: loop devices over its FUSE
  // files, the FUSE mount, its disk-table entries.
  static void clear_leftovers(const std::filesystem::path& machine_root);

 private:
  void serve_connection(int fd, std::uint64_t id);
  void accept_loop(int listener, const std::atomic<bool>& stop);
  // Joins the threads of connections that ended.
  void reap_connections();
  void bus_changed();
  void show(int slot);
  void hide(int slot);

  std::filesystem::path root_, fuse_folder_;
  platform::storport::driver_object driver_;
  std::unique_ptr<platform::storport::adapter> adapter_;
  std::mutex disks_m_;
  std::map<int, shown_disk> disks_;
  std::uint32_t max_transfer_ = 0;
  std::mutex scan_m_;
  std::condition_variable scan_cv_;
  bool scan_wanted_ = false;
  struct fuse_state;
  std::unique_ptr<fuse_state> fuse_;
  std::uint64_t next_generation_ = 1;
  // The control connections being served, by id: the socket (-1 once
  // closed) and its thread; ended ones are joined at the next accept.
  struct connection {
    int fd = -1;
    std::thread thread;
  };
  std::mutex connections_m_;
  std::map<std::uint64_t, connection> connections_;
  std::vector<std::uint64_t> ended_;
  // The FUSE side's calls into the adapter: none starts once closing, and
  // the adapter goes only when the last has returned.
  std::mutex io_m_;
  std::condition_variable io_cv_;
  int io_active_ = 0;
  bool io_closing_ = false;
  void end_fuse();
  std::uint8_t run_srb(int slot, const std::vector<std::uint8_t>& cdb, void* data, std::uint32_t length);
  // Held shared while a request is started, alone while the adapter goes.
  std::shared_mutex adapter_use_;
};

}  // namespace nimbusport::host
