// The state files of the stand-ins (service table, task store, machine
// profile): replaced whole through durable_file, and the percent escaping of
// their text fields, and the lock a store holds while it reads, changes and
// writes its files.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/durable_file.hpp"

namespace platform {

// Escapes '%' and every character of specials as %XX.
std::string percent_escape(std::string_view text, std::string_view specials);
// Reverses percent_escape; a '%' not followed by two hexadecimal digits is
// kept as it stands, so a damaged file never stops the reader.
std::string percent_unescape(std::string_view text);

// The stand-in tools' record of how they were called: their arguments,
// escaped and tab-separated, as one line of "logs/<tool>.args" under the
// machine root.
void record_arguments(const std::string& tool, int argc, char** argv);

// An exclusive lock on a lock file (made, with its folder, when missing),
// held while the object lives. It excludes other processes and the other
// threads of this one (each holder opens the file anew), and a holder that
// dies gives it back.
class state_lock {
 public:
  explicit state_lock(const std::filesystem::path& lock_file, unsigned permissions = 0600);
  ~state_lock();
  state_lock(const state_lock&) = delete;
  state_lock& operator=(const state_lock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace platform
