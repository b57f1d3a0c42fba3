// A job message: an English format text with numbered placeholders ("%1%"),
// the Boost.Format object that fills it, and the text of every argument.
#pragma once
#include <boost/format.hpp>
#include <string>
#include <vector>

namespace client {

struct record_format {
  explicit record_format(const std::string& text) : format(text), text(text) {}
  template <class T>
  record_format& operator%(const T& value) {
    arguments.push_back((boost::format("%1%") % value).str());
    format % value;
    return *this;
  }
  std::string str() const { return format.str(); }

  boost::format format;
  std::string text;
  std::vector<std::string> arguments;
};

}  // namespace client
