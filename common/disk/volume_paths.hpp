// Windows paths that name files and folders on the volumes of this machine:
// a drive ("C:\a\b"), a volume GUID path ("\\?\Volume{...}\a") or a mount
// folder; "/" counts as "\". Nothing a peer sends may leave its volume:
// "." and ".." parts, streams and second drives are refused.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace disk {

// A Windows path split into its volume device and the path on the volume
// (from the root, with a leading "\").
struct volume_location {
  std::wstring device;
  std::wstring relative;
};

// The parts of a path below a volume root; false when one of them is not a
// plain name (only dots and blanks, a control character or a ":").
bool plain_parts(const std::wstring& path, std::vector<std::wstring>& parts);
// The parts joined below the root ("\" for none).
std::wstring join_parts(const std::vector<std::wstring>& parts);

// The volume and the path on it; empty when no volume of this machine
// starts the path, or when a part of it is not a plain name.
std::optional<volume_location> locate_on_volume(const std::wstring& windows_path);

// A volume-relative path made safe: one that starts with "\", with every
// part a plain name. Empty for an empty text, the root, "." or ".." parts,
// drive, stream, device or network forms.
std::optional<std::wstring> excluded_item_path(const std::wstring& line);

}  // namespace disk
