// A target kind for writing tests: a writer over one plain file (the
// target of the disk key "disk-a"), whose size and boot flag the test
// chooses and which records what it is asked to finish.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/disk/universal_rw.hpp"
#include "server/writing/disk_writer.hpp"

namespace writing_test {

namespace fs = std::filesystem;

inline const std::string key = "disk-a";

// What the test writer is told and what it saw.
struct target_settings {
  std::mutex m;
  fs::path file;
  bool boot = false;
  std::uint64_t size = 0;
  bool initial_answer = true;
  int made = 0;
  std::vector<std::string> finishes;  // "snapshot|flag|name"
  // Called after each flush of a target has made it durable (and
  // succeeded), outside the lock: a power cut right after a flush.
  std::function<void()> after_flush;
  // Asked before each flush, outside the lock: false fails the flush (a
  // target that cannot make its writes durable).
  std::function<bool()> flush_succeeds;
  // Reads of a target, counted as they end.
  std::atomic<int> reads{0};
  // Called before each write of a target, outside the lock.
  std::function<void()> before_write;
  // Whether the target says it reads back cheaply (a local file), and the
  // writes it took (offset, length), under the lock.
  bool reads_back_cheaply = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> writes;
};
inline target_settings* settings = nullptr;

// A target disk over a plain file.
class file_rw : public disk::universal_rw {
 public:
  using universal_rw::read;
  using universal_rw::write;
  explicit file_rw(fs::path file) : file_(std::move(file)) { fd_ = ::open(file_.c_str(), O_RDWR | O_CLOEXEC); }
  ~file_rw() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::wstring path() const override { return file_.wstring(); }
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& done) override {
    ssize_t n = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
    done = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    if (settings) ++settings->reads;
    return n >= 0;
  }
  bool write(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& done) override {
    std::function<void()> first;
    if (settings) {
      std::lock_guard g(settings->m);
      first = settings->before_write;
    }
    if (first) first();
    if (settings) {
      std::lock_guard g(settings->m);
      settings->writes.emplace_back(offset, length);
    }
    ssize_t n = ::pwrite(fd_, buffer, length, static_cast<off_t>(offset));
    done = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    return n == static_cast<ssize_t>(length);
  }
  bool read_sectors(std::uint64_t first, std::uint32_t count, void* buffer, std::uint32_t& done) override {
    std::uint32_t bytes = 0;
    bool ok = read(first * 512, count * 512, buffer, bytes);
    done = bytes / 512;
    return ok;
  }
  bool write_sectors(std::uint64_t first, const void* buffer, std::uint32_t count, std::uint32_t& done) override {
    std::uint32_t bytes = 0;
    bool ok = write(first * 512, buffer, count * 512, bytes);
    done = bytes / 512;
    return ok;
  }
  std::shared_ptr<universal_rw> clone() override { return std::make_shared<file_rw>(file_); }
  bool reads_back_cheaply() const override {
    if (!settings) return false;
    std::lock_guard g(settings->m);
    return settings->reads_back_cheaply;
  }
  bool flush() override {
    std::function<bool()> succeeds;
    if (settings) {
      std::lock_guard g(settings->m);
      succeeds = settings->flush_succeeds;
    }
    if (succeeds && !succeeds()) return false;
    if (::fsync(fd_) != 0) return false;
    std::function<void()> then;
    if (settings) {
      std::lock_guard g(settings->m);
      then = settings->after_flush;
    }
    if (then) then();
    return true;
  }

 private:
  fs::path file_;
  int fd_ = -1;
};

class file_writer : public server::disk_writer {
 public:
  using disk_writer::disk_writer;
  bool initial() override {
    std::lock_guard g(settings->m);
    return settings->initial_answer;
  }
  bool finish(const std::string& snapshot, bool flag, const std::string& name) override {
    std::lock_guard g(settings->m);
    settings->finishes.push_back(snapshot + "|" + (flag ? "1" : "0") + "|" + name);
    return true;
  }
  disk::universal_rw_ptr open(const std::string& id, bool) override {
    std::lock_guard g(settings->m);
    return id == key ? std::make_shared<file_rw>(settings->file) : nullptr;
  }
  bool is_boot_target(const std::string&) const override {
    std::lock_guard g(settings->m);
    return settings->boot;
  }
  std::uint64_t get_target_size(const std::string&) const override {
    std::lock_guard g(settings->m);
    return settings->size;
  }
};

// Makes the writer of the kind a file writer over the settings (which
// must outlive the tests that use the kind).
inline void register_file_writer(cloud::quill::detect_type::type kind, target_settings& s) {
  settings = &s;
  server::disk_writer::register_kind(kind, [](server::disk_writer_owner& job, const server::disk_writer::detail_type& d) {
    {
      std::lock_guard g(settings->m);
      ++settings->made;
    }
    return std::make_shared<file_writer>(job, d);
  });
}

}  // namespace writing_test
