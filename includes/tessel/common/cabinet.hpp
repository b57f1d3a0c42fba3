// Files inside cabinet (.cab) archives, read through libmspack.
#pragma once
#include <filesystem>
#include <string>

namespace tessel::archive {

// Writes the member of the cabinet named `name` (compared without regard to
// case) to `target`, replacing it. False when the cabinet cannot be read,
// holds no such member or the member cannot be written; `error` says which.
bool extract_cabinet_file(const std::filesystem::path& cabinet, const std::string& name,
                          const std::filesystem::path& target, std::string& error);

}  // namespace tessel::archive
