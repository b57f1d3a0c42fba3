// Folder trees through the file layer, for native paths and paths on the
// volumes of the disk table alike: the conversion copies driver packages
// and the boot agent from the converting machine (or a lettered volume)
// into the offline Windows.
#pragma once
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace convert {

bool path_exists(const std::wstring& path);
bool is_folder(const std::wstring& path);
// Copies the source folder into the destination (made when missing, merged
// into when present, files replaced). False, logged, when the source is no
// folder or a step fails.
bool copy_tree(const std::wstring& source, const std::wstring& destination);
// Clears the attributes of every file below the folder, then removes it
// with everything in it. True when nothing of it is left.
bool remove_tree_normal(const std::wstring& folder);
// Full paths of the files below the folder whose names match the pattern
// ("*" and "?", any case): those of a folder (in name order, any case)
// before its subfolders'.
std::vector<std::wstring> find_files(const std::wstring& folder, const std::wstring& pattern, bool recursive);
// The entry of that name in the folder whatever its letter case (the path
// as joined when there is none).
std::wstring child_of(const std::wstring& folder, const std::wstring& name);
// The file's attributes set to normal, then its data replaced by the bytes
// in one step. 0 or the Win32 error.
platform::DWORD write_file(const std::wstring& path, const std::string& bytes);
// What native writers left in the page cache is written out, then the
// volume's file system (a root, drive letter or mount folder) is flushed,
// locked and dismounted; the next access mounts it again.
void flush_volume(const std::wstring& root);

}  // namespace convert
