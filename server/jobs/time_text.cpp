#include "server/jobs/time_text.hpp"

#include <stdexcept>

#include "platform/clock.hpp"

namespace server {

using boost::posix_time::ptime;

std::string time_text(const ptime& t) { return boost::posix_time::to_simple_string(t); }

ptime parse_time_text(const std::string& text) {
  if (text.empty() || text == "not-a-date-time") return ptime();
  if (text == "+infinity") return ptime(boost::date_time::pos_infin);
  if (text == "-infinity") return ptime(boost::date_time::neg_infin);
  try {
    ptime t = boost::posix_time::time_from_string(text);
    if (t.is_special()) throw std::invalid_argument("not a time");
    return t;
  } catch (const std::exception&) {
    throw std::invalid_argument("not a time text: " + text);
  }
}

std::uint64_t uptime_seconds() { return platform::current_clock().tick_ms() / 1000; }

}  // namespace server
