#define FUSE_USE_VERSION 30
#include "nimbusport/host/host.hpp"

#include <fuse3/fuse.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "nimbusport/miniport.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/socket_io.hpp"
#include "tessel/common/trace_log.hpp"

namespace nimbusport::host {

namespace fs = std::filesystem;
namespace ks = platform::kernel;
namespace sp = platform::storport;

namespace {

// A tool's standard output (no shell); empty on failure.
std::string run_tool(const std::vector<std::string>& args, int* rc = nullptr) {
  // Only async-signal-safe calls between the fork and the exec: the other
  // threads may hold the allocator's lock at the fork.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The loop devices still backed by a file in the folder (a detached one
// stays while someone holds it open).
std::vector<std::string> loops_over(const fs::path& folder) {
  std::vector<std::string> found;
  std::string prefix = folder.string() + "/";
  std::istringstream loops(run_tool({"losetup", "--list", "--noheadings", "--output", "NAME,BACK-FILE"}));
  std::string line;
  while (std::getline(loops, line)) {
    std::istringstream l(line);
    std::string name, back;
    l >> name >> back;
    if (back.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}


constexpr std::uint64_t max_message = 64ull << 20;

}  // namespace

// ---- FUSE ----
struct host::fuse_state {
  struct fuse* f = nullptr;
  std::thread loop;
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
};

namespace {
host* fuse_host() { return static_cast<host*>(fuse_get_context()->private_data); }

// "/lun<slot>-<generation>": the slot, and the generation through g.
int slot_of(const char* path, std::uint64_t& g) {
  if (std::strncmp(path, "/lun", 4) != 0 || !std::isdigit(static_cast<unsigned char>(path[4]))) return -1;
  char* end = nullptr;
  long n = std::strtol(path + 4, &end, 10);
  if (!end || *end != '-' || n < 0 || n >= 64 || !std::isdigit(static_cast<unsigned char>(end[1]))) return -1;
  char* tail = nullptr;
  errno = 0;
  unsigned long long generation = std::strtoull(end + 1, &tail, 10);
  if (!tail || *tail || errno) return -1;
  g = generation;
  return int(n);
}

// The size of the LUN a FUSE path names, 0 when it is not (or no longer)
// there.
std::uint64_t size_of(const char* path, int& slot) {
  std::uint64_t generation = 0;
  slot = slot_of(path, generation);
  return slot < 0 ? 0 : fuse_host()->disk_size(slot, generation);
}

// The largest request the FUSE side takes: the kernel's usual limit of
// pages per request (256 of 4 KiB). The loop device's transfers are cut to
// it too, so that a large direct transfer reaches the unit in whole pieces
// of this size rather than in the library's default ones.
constexpr std::uint32_t fuse_request_max = 1u << 20;

void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  conn->max_write = fuse_request_max;  // the kernel's pages per request follow it
  cfg->direct_io = 1;
  return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0700;
    st->st_nlink = 2;
    return 0;
  }
  int slot = -1;
  std::uint64_t size = size_of(path, slot);
  if (!size) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = off_t(size);
  st->st_blksize = 4096;
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  for (auto& [slot, d] : fuse_host()->disks())
    fill(buf, ("lun" + std::to_string(slot) + "-" + std::to_string(d.generation)).c_str(), nullptr, 0,
         fuse_fill_dir_flags(0));
  return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
  int slot = -1;
  if (!size_of(path, slot)) return -ENOENT;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int fs_io(const char* path, char* buf, std::size_t size, off_t off, bool write) {
  // A device left open on a removed LUN names its generation: it gets an
  // error, never the data of the LUN now in its slot.
  int slot = -1;
  std::uint64_t disk = size_of(path, slot);
  if (!disk) return -EIO;
  if (size > fuse_request_max) return -EIO;  // more than the mount agreed to
  if (off < 0 || std::uint64_t(off) >= disk) return write ? -ENOSPC : 0;
  if (size > disk - std::uint64_t(off)) size = std::size_t(disk - std::uint64_t(off));
  if (!fuse_host()->disk_io(slot, write, std::uint64_t(off), buf, size)) return -EIO;
  return int(size);
}

int fs_read(const char* path, char* buf, std::size_t size, off_t off, struct fuse_file_info*) {
  return fs_io(path, buf, size, off, false);
}
int fs_write(const char* path, const char* buf, std::size_t size, off_t off, struct fuse_file_info*) {
  return fs_io(path, const_cast<char*>(buf), size, off, true);
}
int fs_truncate(const char*, off_t, struct fuse_file_info*) { return 0; }
}  // namespace

// One SRB, waited for. None starts once the adapter is going; those started
// before are completed by its end (failed, when still outstanding).
std::uint8_t host::run_srb(int slot, const std::vector<std::uint8_t>& cdb, void* data, std::uint32_t length) {
  sp::SRB srb;
  srb.target_id = std::uint8_t(slot / 8);
  srb.lun = std::uint8_t(slot % 8);
  srb.cdb_length = std::uint8_t(cdb.size());
  std::memcpy(srb.cdb, cdb.data(), cdb.size());
  srb.data_buffer = data;
  srb.data_transfer_length = length;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  srb.on_complete = [&](sp::SRB*) {
    std::lock_guard lk(m);
    done = true;
    cv.notify_all();
  };
  {
    std::shared_lock use(adapter_use_);
    if (!adapter_) return sp::SRB_STATUS_NO_DEVICE;
    adapter_->start_io(&srb);
  }
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return done; });
  return srb.srb_status;
}

bool host::disk_io(int slot, bool write, std::uint64_t offset, char* buffer, std::size_t length) {
  {
    std::lock_guard lk(io_m_);
    if (io_closing_) return false;
    ++io_active_;
  }
  struct leave {
    host* h;
    ~leave() {
      std::lock_guard lk(h->io_m_);
      if (--h->io_active_ == 0) h->io_cv_.notify_all();
    }
  } leaving{this};
  // Unaligned pieces go through a bounce of whole blocks.
  std::uint64_t first = offset / 512, end = (offset + length + 511) / 512;
  bool aligned = offset % 512 == 0 && length % 512 == 0;
  std::vector<char> bounce;
  char* data = buffer;
  auto transfer = [&](bool out) {  // the whole blocks, cut at the largest transfer
    std::uint64_t blocks = end - first;
    for (std::uint64_t b = 0; b < blocks;) {
      std::uint64_t n = std::min<std::uint64_t>(blocks - b, max_transfer_ / 512);
      std::vector<std::uint8_t> cdb(16, 0);
      cdb[0] = out ? 0x8A : 0x88;
      for (int i = 0; i < 8; ++i) cdb[2 + i] = std::uint8_t((first + b) >> (8 * (7 - i)));
      if (run_srb(slot, cdb, data + b * 512, std::uint32_t(n * 512)) != sp::SRB_STATUS_SUCCESS)
        return false;
      b += n;
    }
    return true;
  };
  if (!aligned) {
    bounce.resize((end - first) * 512);
    data = bounce.data();
    if (!transfer(false)) return false;  // for a read and for a partial write alike
    if (!write) {
      std::memcpy(buffer, data + (offset - first * 512), length);
      return true;
    }
    std::memcpy(data + (offset - first * 512), buffer, length);
  }
  return transfer(write);
}

std::uint64_t host::disk_size(int slot, std::uint64_t generation) {
  std::lock_guard lk(disks_m_);
  auto it = disks_.find(slot);
  return it == disks_.end() || it->second.generation != generation ? 0 : it->second.blocks * 512;
}

std::map<int, shown_disk> host::disks() {
  std::lock_guard lk(disks_m_);
  return disks_;
}

void host::clear_leftovers(const fs::path& machine_root) {
  fs::path folder = machine_root / "storport" / "disks";
  for (auto& name : loops_over(folder)) run_tool({"losetup", "-d", name});
  std::string line;
  std::ifstream mounts("/proc/mounts");
  while (std::getline(mounts, line)) {
    std::istringstream l(line);
    std::string what, where;
    l >> what >> where;
    if (where == folder.string()) run_tool({"umount", "-l", where});
  }
  // Disk-table entries made by a host.
  for (auto& d : platform::disks::list_disks())
    if (d.vendor == "Orvane" && d.product == "Virtual disk") platform::disks::remove_disk(d.number);
}

host::host(const fs::path& machine_root) : root_(machine_root), fuse_folder_(machine_root / "storport" / "disks") {
  clear_leftovers(root_);
  fs::create_directories(fuse_folder_);
  if (!ks::nt_success(driver_entry(&driver_, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nimbusport")))
    throw std::runtime_error("the driver did not load");
  adapter_ = std::make_unique<sp::adapter>(&driver_);
  max_transfer_ = adapter_->configuration().maximum_transfer_length;
  adapter_->on_bus_change([this] { bus_changed(); });

  fuse_ = std::make_unique<fuse_state>();
  static const fuse_operations ops = [] {
    fuse_operations o{};
    o.init = fs_init;
    o.getattr = fs_getattr;
    o.readdir = fs_readdir;
    o.open = fs_open;
    o.read = fs_read;
    o.write = fs_write;
    o.truncate = fs_truncate;
    return o;
  }();
  // No cached sizes: a disk shown in a slot just freed gets a file of the
  // same name, and a loop device set up over it must see the new size.
  const char* argv[] = {"nimbusport", "-o",
                        "fsname=nimbusport,allow_other,attr_timeout=0,entry_timeout=0,negative_timeout=0", nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse_->f = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!fuse_->f || fuse_mount(fuse_->f, fuse_folder_.c_str()) != 0)
    throw std::runtime_error("the FUSE folder could not be mounted");
  fuse_->loop = std::thread([state = fuse_.get()] {
    fuse_loop_mt(state->f, 0);
    std::lock_guard lk(state->m);
    state->ended = true;
    state->cv.notify_all();
  });
}

host::~host() {
  tessel::trace_log(-1, L"nimbusport: stopping");
  {
    std::lock_guard lk(io_m_);
    io_closing_ = true;
  }
  for (auto& [slot, d] : disks()) hide(slot);
  // A request of a LUN whose serving process is gone waits for the
  // watchdog; the adapter's end fails it now.
  std::unique_ptr<sp::adapter> going;
  {
    std::unique_lock use(adapter_use_);
    going = std::move(adapter_);
  }
  going.reset();
  {
    std::unique_lock lk(io_m_);
    io_cv_.wait(lk, [&] { return io_active_ == 0; });
  }
  driver_unload();
  end_fuse();
  tessel::trace_log(-1, L"nimbusport: stopped");
}


void host::end_fuse() {
  if (!fuse_ || !fuse_->f) return;
  // A loop device that is still held keeps its FUSE file open, and the
  // mount with it: give the holders a moment to let go.
  for (int i = 0; i < 50 && !loops_over(fuse_folder_).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  struct stat st {};
  bool known = ::stat(fuse_folder_.c_str(), &st) == 0;
  // Unmounted from outside first, so that the loop ends on its own before
  // its device is closed.
  fuse_exit(fuse_->f);
  run_tool({"umount", "-l", fuse_folder_.string()});
  auto ended_within = [&](std::chrono::seconds d) {
    std::unique_lock lk(fuse_->m);
    return fuse_->cv.wait_for(lk, d, [&] { return fuse_->ended; });
  };
  bool ended = ended_within(std::chrono::seconds(5));
  if (!ended && known) {
    // Still held (a file of the mount open somewhere): abort the
    // connection, which ends every request on it with an error.
    fs::path control = "/sys/fs/fuse/connections";
    fs::path abort = control / std::to_string(st.st_dev) / "abort";
    std::error_code ec;
    if (!fs::exists(abort, ec) && fs::is_directory(control, ec) && fs::is_empty(control, ec))
      run_tool({"mount", "-t", "fusectl", "fusectl", control.string()});
    tessel::trace_log(-1, L"nimbusport: the FUSE loop is still running; aborting its connection");
    std::ofstream(abort) << "1\n";
    ended = ended_within(std::chrono::seconds(10));
  }
  if (!ended) {
    // The loop keeps the session; the process's end closes its device.
    tessel::trace_log(-1, L"nimbusport: the FUSE loop did not end; leaving it to the exit");
    fuse_->loop.detach();
    (void)fuse_.release();
    return;
  }
  fuse_->loop.join();
  fuse_unmount(fuse_->f);
  fuse_destroy(fuse_->f);
}

void host::bus_changed() {
  std::lock_guard lk(scan_m_);
  scan_wanted_ = true;
  scan_cv_.notify_all();
}

void host::show(int slot) {
  shown_disk d;
  d.slot = slot;
  std::vector<std::uint8_t> buf(256, 0);
  run_srb((slot / 8) * 8, {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, buf.data(), 256);
  std::fill(buf.begin(), buf.end(), 0);
  if (run_srb(slot, {0x12, 0, 0, 0, 36, 0}, buf.data(), 36) != sp::SRB_STATUS_SUCCESS) return;
  std::fill(buf.begin(), buf.end(), 0);
  if (run_srb(slot, {0x12, 1, 0x80, 0, 44, 0}, buf.data(), 44) == sp::SRB_STATUS_SUCCESS)
    d.serial.assign(reinterpret_cast<char*>(buf.data()) + 4, strnlen(reinterpret_cast<char*>(buf.data()) + 4, 20));
  std::fill(buf.begin(), buf.end(), 0);
  run_srb(slot, {0x12, 1, 0x83, 0, 40, 0}, buf.data(), 40);
  std::fill(buf.begin(), buf.end(), 0);
  if (run_srb(slot, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, buf.data(), 32) !=
      sp::SRB_STATUS_SUCCESS)
    return;
  std::uint64_t last = 0;
  for (int i = 0; i < 8; ++i) last = last << 8 | buf[i];
  d.blocks = last + 1;
  {
    std::lock_guard lk(disks_m_);
    d.generation = next_generation_++;
    disks_[slot] = d;
  }
  fs::path file = fuse_folder_ / ("lun" + std::to_string(slot) + "-" + std::to_string(d.generation));
  std::string backing = file.string();
  if (::geteuid() == 0) {
    int rc = 0;
    std::string dev = run_tool({"losetup", "--direct-io=on", "--find", "--show", backing}, &rc);
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    if (rc == 0 && !dev.empty()) {
      backing = d.loop_device = dev;
      // The block layer cuts the loop device's transfers at the FUSE
      // request's size, so that none reaches the file as a whole request
      // and a small remainder.
      fs::path limit = fs::path("/sys/block") / fs::path(dev).filename() / "queue" / "max_sectors_kb";
      std::ofstream(limit) << (fuse_request_max >> 10);
    }
  }
  platform::disks::disk_entry e;
  e.backing = backing;
  e.vendor = "Orvane";
  e.product = "Virtual disk";
  e.serial = d.serial;
  e.scsi = platform::disks::scsi_address{0, 0, std::uint8_t(slot / 8), std::uint8_t(slot % 8)};
  // Its device node under the adapter, as the disk class enumerates it:
  // without one the machine's storage never lists the disk.
  e.instance_id = L"SCSI\\DISK&VEN_ORVANE&PROD_VIRTUAL_DISK\\2&NIMBUSPORT&0&" + std::to_wstring(slot / 8) + L"0" +
                  std::to_wstring(slot % 8);
  auto number = platform::disks::add_disk_at_free_number(e);
  std::lock_guard lk(disks_m_);
  disks_[slot].loop_device = d.loop_device;
  if (number) {
    disks_[slot].disk_number = *number;
    disks_[slot].in_table = true;
  }
  tessel::trace_log(4, L"nimbusport: disk at slot %d shown on %S", slot,
                    d.loop_device.empty() ? backing.c_str() : d.loop_device.c_str());
}

void host::hide(int slot) {
  shown_disk d;
  {
    std::lock_guard lk(disks_m_);
    auto it = disks_.find(slot);
    if (it == disks_.end()) return;
    d = it->second;
  }
  // Gone from the FUSE side first: from here on a request through its
  // device (a holder that keeps it open) is answered with an error.
  {
    std::lock_guard lk(disks_m_);
    disks_.erase(slot);
  }
  if (d.in_table) platform::disks::remove_disk(d.disk_number);
  // (a device still held open stays bound to its own generation's file
  // until its last holder closes it; it is never handed to the next LUN)
  if (!d.loop_device.empty()) run_tool({"losetup", "-d", d.loop_device});
}

void host::serve_connection(int fd, std::uint64_t id) {
  ks::handle_table handles;
  // One buffer for the connection's requests, grown to the largest asked
  // (each bounded below), so that a unit's exchanges reuse its pages.
  std::vector<std::uint8_t> buffer;
  for (;;) {
    std::uint32_t head[3];
    char control_buf[CMSG_SPACE(sizeof(int))];
    iovec iov{head, sizeof head};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control_buf;
    msg.msg_controllen = sizeof control_buf;
    ssize_t n = ::recvmsg(fd, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    if (n != ssize_t(sizeof head)) break;
    int passed = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
    std::uint64_t in = head[1], out = head[2];
    if (in > max_message || out > max_message) {
      if (passed >= 0) ::close(passed);
      break;  // announces more than a request can be
    }
    buffer.assign(std::size_t(std::max(in, out)), 0);
    if (in && !platform::recv_all(fd, buffer.data(), in)) {
      if (passed >= 0) ::close(passed);
      break;
    }
    if (passed >= 0) {
      std::uint64_t handle = handles.insert(new ks::event_object(passed));
      if (in >= 96) std::memcpy(buffer.data() + 88, &handle, 8);
    }
    sp::service_irp irp;
    irp.io_control_code = head[0];
    irp.system_buffer = buffer.empty() ? nullptr : buffer.data();
    irp.input_length = std::uint32_t(in);
    irp.output_length = std::uint32_t(out);
    irp.handles = &handles;
    irp.requestor = id;
    adapter_->service_request(&irp);
    std::uint32_t length = std::uint32_t(std::min<std::uint64_t>(irp.information, out));
    std::uint32_t answer[2] = {std::uint32_t(irp.status), length};
    if (!platform::send_all(fd, answer, sizeof answer) || !platform::send_all(fd, buffer.data(), length)) break;
  }
  std::lock_guard lk(connections_m_);
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second.fd = -1;
  ended_.push_back(id);
  ::close(fd);
}

void host::reap_connections() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(connections_m_);
    for (std::uint64_t id : ended_) {
      auto it = connections_.find(id);
      if (it == connections_.end()) continue;
      done.push_back(std::move(it->second.thread));
      connections_.erase(it);
    }
    ended_.clear();
  }
  // (each of them has marked its end and only returns now)
  for (auto& t : done)
    if (t.joinable()) t.join();
}

void host::accept_loop(int listener, const std::atomic<bool>& stop) {
  std::uint64_t next_id = 1;
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    reap_connections();
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::lock_guard lk(connections_m_);
    // (the thread takes the lock to mark its end only after it is listed)
    const std::uint64_t id = next_id++;
    connection& c = connections_[id];
    c.fd = fd;
    try {
      c.thread = std::thread([this, fd, id] { serve_connection(fd, id); });
    } catch (const std::system_error& e) {
      // No thread to be had: this connection is refused, the host goes on.
      connections_.erase(id);
      ::close(fd);
      tessel::trace_log(1, L"nimbusport: no thread for a control connection: %S", e.what());
    }
  }
}

void host::run(const std::atomic<bool>& stop) {
  fs::path socket_path = root_ / "storport" / "nimbusport.sock";
  fs::remove(socket_path);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.string().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::strcpy(addr.sun_path, socket_path.c_str());
  mode_t old = ::umask(0177);
  int rc = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener, 16) != 0)
    throw std::runtime_error("the control socket could not be made");
  std::thread acceptor([&] { accept_loop(listener, stop); });
  tessel::trace_log(-1, L"nimbusport: serving %S", socket_path.c_str());
  while (!stop) {
    {
      std::unique_lock lk(scan_m_);
      scan_cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return scan_wanted_; });
      if (!scan_wanted_) continue;
      scan_wanted_ = false;
    }
    auto present = adapter_->rescan();
    auto shown = disks();
    for (int slot : present)
      if (!shown.count(slot)) show(slot);
    for (auto& [slot, d] : shown)
      if (std::find(present.begin(), present.end(), slot) == present.end()) hide(slot);
  }
  acceptor.join();
  // The connections end before the driver goes.
  {
    std::lock_guard lk(connections_m_);
    for (auto& [id, c] : connections_)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  std::vector<std::thread> all;
  {
    std::lock_guard lk(connections_m_);
    for (auto& [id, c] : connections_) all.push_back(std::move(c.thread));
    connections_.clear();
    ended_.clear();
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
  ::close(listener);
  fs::remove(socket_path);
}

}  // namespace nimbusport::host
