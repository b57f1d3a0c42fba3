// Applies registry text through any registry editor: the line format of
// exported registry files (bracketed key lines; value lines of a quoted
// name, "=" and the data; ";" comments), extended by key lines that open an
// existing key only ([@...]), create the next free numbered key ([*...]),
// delete a key tree ([-HKEY...]), and multi-string lines that add or remove
// one item (hex(7):+"item", hex(7):-"item").
//
// Every line is applied in turn; a failing line is logged with its status
// and the next one is handled. The result is the first failure's status
// (0 when every line succeeded). Malformed lines (data that is not 1-8 hex
// digits for a DWORD, a byte of other than 1-2 hex digits, an unterminated
// string, nothing after "=", a continued value cut by a key or value line)
// give ERROR_INVALID_DATA and write nothing.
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

  // The type a hexadecimal data prefix names ("hex", "dword", "hex(N)" with
  // N in hexadecimal); false for any other prefix.
  static bool value_type(const std::wstring& name, platform::DWORD& type);
  // Unescapes \\ and \" ; other backslashes stay. False when the text ends
  // in a lone backslash.
  static bool unescape(const std::wstring& text, std::wstring& out);

 private:
  struct state;
  platform::LSTATUS key_line(state& s, const std::wstring& line);
  platform::LSTATUS value_line(state& s, const std::wstring& line);
  // number_form: the text is one number of 1-8 hex digits ("dword:"), else
  // comma-separated bytes.
  platform::LSTATUS set_hex_value(state& s, platform::DWORD type, const std::wstring& name, const std::wstring& text,
                                  bool number_form);
  platform::LSTATUS multi_sz_item(state& s, const std::wstring& name, const std::wstring& item, bool add);
  bool next_numbered_path(platform::HKEY root, const std::wstring& path, std::wstring& numbered);
  platform::HKEY root_key(const std::wstring& name) const;

  tessel::windows::reg_edit_base& editor;
};

}  // namespace offline_edit
