#include <cctype>

#include "server/jobs/job_message.hpp"

namespace server {

std::string message_format::str() const {
  std::string out;
  const std::string& f = format_;
  for (std::size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      out += f[i++];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j])) && j - i <= 4) ++j;
    if (j > i + 1 && j < f.size() && f[j] == '%') {
      std::size_t n = std::stoul(f.substr(i + 1, j - i - 1));
      if (n >= 1 && n <= arguments_.size()) {
        out += arguments_[n - 1];
        i = j + 1;
        continue;
      }
    }
    out += f[i++];
  }
  return out;
}

}  // namespace server
