#include "common/disk/volume_paths.hpp"

#include <algorithm>

#include "platform/disks/volume_files.hpp"
#include "tessel/common/strings.hpp"

namespace disk {

namespace pd = platform::disks;

bool plain_parts(const std::wstring& path, std::vector<std::wstring>& parts) {
  parts.clear();
  for (const auto& part : tessel::split_core(path, L"\\")) {
    if (part.empty()) continue;
    if (std::all_of(part.begin(), part.end(), [](wchar_t c) { return c == L'.' || c == L' '; })) return false;
    if (std::any_of(part.begin(), part.end(), [](wchar_t c) { return c < 0x20 || c == L':'; })) return false;
    parts.push_back(part);
  }
  return true;
}

std::wstring join_parts(const std::vector<std::wstring>& parts) {
  std::wstring out;
  for (const auto& p : parts) out += L"\\" + p;
  return out.empty() ? L"\\" : out;
}

std::optional<volume_location> locate_on_volume(const std::wstring& windows_path) {
  std::wstring path = windows_path;
  std::replace(path.begin(), path.end(), L'/', L'\\');
  volume_location at;
  if (!pd::split_volume_path(path, at.device, at.relative) || !pd::resolve_volume_device(at.device))
    return std::nullopt;
  std::vector<std::wstring> parts;
  if (!plain_parts(at.relative, parts)) return std::nullopt;
  at.relative = join_parts(parts);
  return at;
}

std::optional<std::wstring> excluded_item_path(const std::wstring& line) {
  std::wstring path = line;
  std::replace(path.begin(), path.end(), L'/', L'\\');
  // Volume-relative only: one leading separator, never two (network and
  // device names).
  if (path.size() < 2 || path[0] != L'\\' || path[1] == L'\\') return std::nullopt;
  std::vector<std::wstring> parts;
  if (!plain_parts(path, parts) || parts.empty()) return std::nullopt;
  return join_parts(parts);
}

}  // namespace disk
