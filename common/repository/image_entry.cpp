#include "common/repository/image_entry.hpp"

namespace common {

bool is_image_entry(const std::string& entry, const std::string& image) {
  if (image.empty() || entry.compare(0, image.size(), image) != 0) return false;
  if (entry.size() == image.size()) return true;
  if (entry.size() < image.size() + 2) return false;
  char sep = entry[image.size()];
  char next = entry[image.size() + 1];
  return sep == '.' || sep == '_' || (sep == '-' && next >= '0' && next <= '9');
}

}  // namespace common
