// The string table of bmr's dialogs, for the three interface languages
// (position in the language list: 0 English 1033, 1 traditional Chinese
// 1028, 2 simplified Chinese 2052). Every language holds every text.
#pragma once
#include <string>
#include <vector>

namespace bmr {

// The language id of a position in the language list (1033 for any other).
int language_id(int language_index);
// The language the dialogs load their texts in (position in the list).
void set_interface_language(int language_index);
int interface_language();
// The text of a string id in the interface language; empty when the table has none.
std::wstring load_string(int id);
std::wstring load_string(int id, int language_index);
// The ids of the table (for its test).
std::vector<int> string_ids(int language_index);

}  // namespace bmr
