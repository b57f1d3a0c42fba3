// Removal of the files and folders that were left out of replication: the
// list ".excluded" at the root of a volume names them, one path relative to
// the root a line. Only lines that stay below the root are followed (no
// ".." or "." parts, drives, streams or devices); the others are logged and
// left alone. Deletion goes through the file layer and never follows a link.
#pragma once
#include <string>

namespace agent {

// volume_path: the volume's "\\?\Volume{...}\" path (or any root with a
// trailing separator); nothing is done when file_system is empty or the
// list is missing.
void remove_excluded_files(const std::wstring& volume_path, const std::wstring& file_system);

}  // namespace agent
