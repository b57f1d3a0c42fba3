// Python's http.server on 127.0.0.1 serving a folder, with its request log.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "disk_images.hpp"
#include "loopback_port.hpp"
#include "test_support.hpp"

namespace bmr_test {

class http_peer {
 public:
  http_peer(const std::filesystem::path& served, const std::filesystem::path& log)
      : log_(log), port_(velmor_test::unused_loopback_port()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::freopen(log.c_str(), "w", stderr);
      ::execl("/usr/bin/python3", "python3", "-m", "http.server", std::to_string(port_).c_str(), "--bind", "127.0.0.1",
              "--directory", served.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && velmor_test::sh("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_)) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~http_peer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  http_peer(const http_peer&) = delete;
  http_peer& operator=(const http_peer&) = delete;

  std::string url(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file; }
  // Requests of the path so far.
  int gets(const std::string& file) const {
    const std::string log = velmor_test::read_file(log_);
    int n = 0;
    for (std::size_t p = 0; (p = log.find("GET /" + file, p)) != std::string::npos; ++p) ++n;
    return n;
  }

 private:
  std::filesystem::path log_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace bmr_test
