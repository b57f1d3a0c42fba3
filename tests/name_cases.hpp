// Names from outside (a file chooser, a share, a registry value, a
// console's mapping) as the file operations meet them: one table of file
// name stems, each of a kind that has broken a conversion somewhere.
#pragma once
#include <string>
#include <vector>

namespace velmor_test {

struct name_case {
  const char* label;
  std::wstring stem;
  // A name a few characters longer still fits beside it (e.g. a merge's
  // note named after the file); false for a name near the longest.
  bool room_beside;
};

// ASCII, é/ë/ä, CJK, an unpaired surrogate (Windows names may hold one) and
// a stem of 250 characters, up to 255 with ".vhdx" or ".vhd".
inline std::vector<name_case> name_cases() {
  std::wstring lone = L"lone";
  lone.push_back(static_cast<wchar_t>(0xD800));
  return {
      {"ascii", L"plain disk", true},
      {"latin", L"p\u00e4r caf\u00e9 \u00eb", true},
      {"cjk", L"\u865a\u62df\u78c1\u76d8", true},
      {"lone surrogate", lone, true},
      {"255 characters", std::wstring(250, L'n'), false},
  };
}

}  // namespace velmor_test
