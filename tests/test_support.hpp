// Helpers shared by the tests.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace velmor_test {

// A fresh folder under the test's temporary area, removed at destruction.
class temp_dir {
 public:
  explicit temp_dir(const std::string& prefix = "t");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file as bytes in a string (empty when missing).
std::string read_file(const std::filesystem::path& p);
// Writes bytes to a file, replacing it.
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Makes the machine of the current machine root run Windows PE: its WinPE
// key exists. False when the key cannot be made.
bool enter_winpe();

// The state letter of a process (the field of /proc/<pid>/stat after its
// name, "T" for a stopped one), waited for up to 5 s until it is `wanted`;
// the last one read (empty when the process is gone).
std::string await_process_state(int pid, const std::string& wanted);

// Whether done() came true within the limit (asked every 10 ms, and once
// more at the end).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Bytes that look random, the same for the same seed.
std::string noise(std::size_t size, std::uint32_t seed);

// The folder with the test fixtures (tests/fixtures).
std::filesystem::path fixtures_folder();

// A pipe that a child process writes one byte into when it is ready.
struct ready_pipe {
  int fds[2] = {-1, -1};
  ready_pipe() {
    if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
  }
  ~ready_pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  ready_pipe(const ready_pipe&) = delete;
  ready_pipe& operator=(const ready_pipe&) = delete;
  bool signal() { return ::write(fds[1], "x", 1) == 1; }
  bool wait() {
    char c;
    return ::read(fds[0], &c, 1) == 1;
  }
};

}  // namespace velmor_test
