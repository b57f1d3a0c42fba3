// The time texts of job files and job histories: Boost's simple form
// ("2024-Mar-05 07:09:02.000150", the fraction only when not zero;
// "not-a-date-time", "+infinity", "-infinity" for the special values).
#pragma once
#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>

namespace server {

std::string time_text(const boost::posix_time::ptime& t);
// Reads the simple form, also with a month number in place of the name. An
// empty text and "not-a-date-time" give a time that is not set; anything
// else that is no time raises std::invalid_argument.
boost::posix_time::ptime parse_time_text(const std::string& text);

// Seconds since the machine started (the tick count / 1000).
std::uint64_t uptime_seconds();

}  // namespace server
