// A job message as a format text with numbered placeholders ("%1%", "%2%",
// "%%" for a percent sign) and its arguments: the finished text, the format
// text and each argument's text travel together, so that a console can show
// the message in another language from the format and the arguments.
//
//   record_format m("Disk %1% read completed, data size is %2%.");
//   m % "0" % 1048576;  // m.str() is the finished text
#pragma once
#include <string>
#include <vector>

#include <boost/format.hpp>

namespace common {

struct record_format {
  explicit record_format(const std::string& format_text) : format(format_text), text(format_text) {}

  template <class T>
  record_format& operator%(const T& value) {
    arguments.push_back((boost::format("%1%") % value).str());
    format % value;
    return *this;
  }

  // The format with every bound value in place. Raises Boost.Format's error
  // when values are missing.
  std::string str() const { return format.str(); }
  const std::string& get_text() const { return text; }
  const std::vector<std::string>& get_arguments() const { return arguments; }

  boost::format format;
  std::string text;
  std::vector<std::string> arguments;
};

}  // namespace common
