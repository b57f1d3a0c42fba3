// Which entries of a repository folder belong to an image: the rule every
// repository connection applies when it removes an image.
#pragma once
#include <string>

namespace common {

// The image's own name, or the name followed by "." and more (journal,
// reader copies, side files, ".bk", ".tmp", ".lock"), by "-" and a digit
// (block files), or by "_" and more (the images of a disk: its id, "_",
// the snapshot). "img" takes neither "img2" nor "IMG.x", disk "1" never
// disk "10"; an empty image name takes nothing.
bool is_image_entry(const std::string& entry, const std::string& image);

}  // namespace common
