// The query language subset the system uses:
//   SELECT * FROM Class [WHERE Prop = literal [AND Prop = literal ...]]
//   ASSOCIATORS OF {object path} [WHERE [ResultClass = C] [AssocClass = A]]
// Keywords in any case. Literals: decimal integers (with a sign), strings in
// single or double quotes in which a backslash takes the next character
// literally (\\ \' \"), TRUE and FALSE.
#pragma once
#include <string>
#include <vector>

#include "platform/com/automation.hpp"

namespace platform::wmi {

struct wql_condition {
  std::wstring property;
  variant literal;  // VT_BSTR, VT_I8, VT_UI8 or VT_BOOL
};

struct wql_query {
  enum kind { select, associators } k = select;
  std::wstring cls;  // select
  std::vector<wql_condition> where;
  std::wstring source_path;  // associators
  std::wstring result_class, assoc_class;
};

// WBEM_E_INVALID_QUERY for text outside the subset.
HRESULT parse_wql(const std::wstring& text, wql_query& out);

}  // namespace platform::wmi
