// Which entries of a repository folder belong to an image: the rule every
// repository connection applies when it removes an image.
#pragma once
#include <string>

namespace common {

// The image's own name, or the name followed by "." and more (journal,
// reader copies, side files, ".bk", ".tmp", ".lock") or by "-" and a digit
// (block files). "img" takes neither "img2" nor "IMG.x"; an empty image
// name takes nothing.
bool is_image_entry(const std::string& entry, const std::string& image);

}  // namespace common
