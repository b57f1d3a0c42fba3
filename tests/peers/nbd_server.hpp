// A network block device server for tests: qemu-nbd serving one file on a
// free port of 127.0.0.1 (raw format, persistent, up to 8 clients), started
// and stopped by the test.
#pragma once
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "peers/loopback_port.hpp"
#include "program_process.hpp"

namespace velmor_test::peers {

class nbd_server {
 public:
  nbd_server(const std::filesystem::path& file, const std::filesystem::path& log, const std::string& name = "disk",
             bool read_only = false)
      : name_(name) {
    for (int attempt = 0; attempt < 5 && !up(); ++attempt) {
      port_ = free_port();
      std::vector<std::string> args{"/usr/bin/qemu-nbd", "-f", "raw", "-x", name, "-b", "127.0.0.1", "-p",
                                    std::to_string(port_), "-t", "-e", "8"};
      if (read_only) args.push_back("-r");
      args.push_back(std::filesystem::absolute(file).string());
      pid_ = spawn(args, log, log.parent_path());
      for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!accepts(port_)) stop();
    }
  }
  ~nbd_server() { stop(); }
  nbd_server(const nbd_server&) = delete;
  nbd_server& operator=(const nbd_server&) = delete;

  bool up() const { return pid_ > 0; }
  std::string uri() const { return "nbd://127.0.0.1:" + std::to_string(port_) + "/" + name_; }
  int port() const { return port_; }
  // Ends the server at once, as a crash would.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(30));
      pid_ = -1;
    }
  }
  void stop() {
    if (pid_ > 0) terminate(pid_);
    pid_ = -1;
  }

 private:
  std::string name_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmor_test::peers
