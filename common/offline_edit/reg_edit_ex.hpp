// Applies registry text through any registry editor: the line format of
// exported registry files (bracketed key lines; value lines of a quoted
// name, "=" and the data), extended by key lines that open an existing key
// only ([@...]), create the next free numbered key ([*...]), delete a key
// tree ([-HKEY...]), and multi-string lines that add or remove one item
// (hex(7):+"item", hex(7):-"item"). There is no comment syntax: a line
// that is neither a key line nor holds "=" is ignored.
//
// Every line is applied in turn; a line whose handling leaves a failing
// status is logged with it and the next one is handled. The result is the
// status the last registry operation left: the close of the key the text
// ends in, else the last line's. Hexadecimal data is read digit by digit
// (other characters count as 0, only the last eight digits of a number
// count); a line with nothing after "=" or a string ending in a single
// backslash stops the call with std::out_of_range, the lines before it
// applied.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "tessel/windows/registry.hpp"

namespace offline_edit {

class reg_edit_ex {
 public:
  explicit reg_edit_ex(tessel::windows::reg_edit_base& editor);

  platform::LSTATUS apply(const std::vector<std::wstring>& texts);
  // The text split at line feeds.
  platform::LSTATUS apply(const std::wstring& text);

  // The type a hexadecimal data prefix names: "hex", "dword", "hex(0)" to
  // "hex(9)", "hex(10)" and "hex(b)", in any case; REG_NONE for any other.
  static platform::DWORD value_type(const std::wstring& name);
  // Each doubled backslash up to the first other escape made single; from a
  // backslash before any other character on, the text stays as written.
  // A single backslash at the end throws std::out_of_range.
  static std::wstring unescape(const std::wstring& text);

 private:
  struct state;
  platform::LSTATUS key_line(state& s, const std::wstring& line);
  platform::LSTATUS value_line(state& s, const std::wstring& line);
  // REG_DWORD and REG_DWORD_BIG_ENDIAN: the text is one number; other
  // types: one byte per comma-separated item (an empty item is 0).
  platform::LSTATUS set_hex_value(state& s, platform::DWORD type, const std::wstring& name, const std::wstring& text);
  platform::LSTATUS multi_sz_item(state& s, const std::wstring& name, const std::wstring& item, bool add);
  bool next_numbered_path(platform::HKEY root, const std::wstring& path, std::wstring& numbered);
  platform::HKEY root_key(const std::wstring& name) const;

  tessel::windows::reg_edit_base& editor;
};

}  // namespace offline_edit
