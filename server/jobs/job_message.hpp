// The messages of a job: what it tells the management console, recorded on
// the server or merged from a source machine's client job.
#pragma once
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace server {

// A message text with "%1%" style placeholders and the texts of its
// arguments, so the console can show it in its own language.
class message_format {
 public:
  message_format() = default;
  message_format(std::string format, std::vector<std::string> arguments = {})
      : format_(std::move(format)), arguments_(std::move(arguments)) {}
  message_format(const char* format) : format_(format) {}

  const std::string& format() const { return format_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  // The text with "%N%" replaced by the Nth argument (from 1) and "%%" by
  // "%"; a placeholder without an argument stays as it is.
  std::string str() const;

 private:
  std::string format_;
  std::vector<std::string> arguments_;
};

struct job_message {
  boost::posix_time::ptime time;
  // The time as first built (a client's own time before the clock
  // correction); with desc it recognises a message merged before.
  boost::posix_time::ptime reported_time;
  // When the message entered this job's list.
  boost::posix_time::ptime merge_time;
  std::int32_t code = 0;
  std::string desc;
  std::string fmt;
  std::string logs;
  std::vector<std::string> args;
  bool display = true;
  std::uint64_t uptime = 0;
  // A message recorded within the second of the one before is handed to
  // readers from this tick of the process clock on (0: at once). Not saved.
  std::uint64_t shown_from_tick = 0;
};

}  // namespace server
