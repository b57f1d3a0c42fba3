/*
 * Converts in both directions through the helpers of utf.hpp. The bool forms pass a refusal on and
 * assign the path only after success; the value forms give true as third argument and ignore the
 * result.
 */
#include "platform/host_path.hpp"

#include "platform/utf.hpp"

namespace platform {

bool host_path(std::wstring_view name, std::filesystem::path& out) {
  std::string bytes;
  if (!name_to_utf8(name, bytes)) return false;
  out = std::filesystem::path(std::move(bytes));
  return true;
}

std::filesystem::path host_path(std::wstring_view name) {
  std::string bytes;
  name_to_utf8(name, bytes, true);
  return std::filesystem::path(std::move(bytes));
}

bool wide_name(const std::filesystem::path& path, std::wstring& out) { return name_from_utf8(path.native(), out); }

std::wstring wide_name(const std::filesystem::path& path) {
  std::wstring text;
  name_from_utf8(path.native(), text, true);
  return text;
}

}  // namespace platform
