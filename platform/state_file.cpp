#include "platform/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/process_env.hpp"

namespace platform {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_escape(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || specials.find(c) != std::string_view::npos) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    if (text[i] == '%' && i + 2 < text.size() &&
        (hi = hex_value(text[i + 1])) >= 0 && (lo = hex_value(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

state_lock::state_lock(const std::filesystem::path& lock_file, unsigned permissions) {
  std::error_code ec;
  std::filesystem::create_directories(lock_file.parent_path(), ec);
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, permissions);
  if (fd_ >= 0)
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  // The store's folder, opened: what killed writers left there goes.
  remove_stale_temporaries_once(lock_file.parent_path());
}

state_lock::~state_lock() {
  if (fd_ >= 0) ::close(fd_);
}

void record_arguments(const std::string& tool, int argc, char** argv) {
  std::error_code ec;
  auto folder = machine_root() / "logs";
  std::filesystem::create_directories(folder, ec);
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "\t" : "") + percent_escape(argv[i], "%\t\r\n");
  std::ofstream(folder / (tool + ".args"), std::ios::app) << line << '\n';
}

}  // namespace platform
