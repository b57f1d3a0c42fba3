// Object paths: [\\server\namespace:]Class[.Key=value[,Key=value...]],
// Class=value (one unnamed key) or Class=@ (a singleton). Values are
// double-quoted strings with \" and \\ escapes, or numbers, TRUE and FALSE.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/com/automation.hpp"

namespace platform::wmi {

struct object_path {
  std::wstring server;  // empty for a relative path
  std::wstring ns;      // empty for a relative path
  std::wstring cls;
  bool singleton = false;
  // The name is empty for the one unnamed key of "Class=value".
  std::vector<std::pair<std::wstring, variant>> keys;

  bool names_instance() const { return singleton || !keys.empty(); }
};

// WBEM_E_INVALID_OBJECT_PATH for text that is no object path.
HRESULT parse_object_path(const std::wstring& text, object_path& out);

// Case-insensitive comparisons of names.
bool same_name(const std::wstring& a, const std::wstring& b);

}  // namespace platform::wmi
