// The console's view of this machine's files behind its path pickers: the
// drives, or the entries of one folder, read from the volumes' own bytes.
// Both serving programs answer get_sub_filefolders with it.
#pragma once
#include <string>
#include <vector>

#include "quill_types.h"

namespace server {

// Empty parent: one folder entry per drive letter of an NTFS, ReFS or CSVFS
// volume (each volume once). Otherwise the entries of the folder the full
// path names (a drive, "C:" or "C:\", or a volume GUID path), leaving out
// the paging and hibernation files at a drive root and "memory.dmp" in a
// Windows folder. Folders first, then by name ignoring case. A folder that
// does not exist lists nothing; a parent that is no full path on a volume,
// or a folder that cannot be read, raises invalid_operation.
void list_sub_filefolders(std::vector<cloud::quill::filefolder>& out, const std::string& parent);

}  // namespace server
