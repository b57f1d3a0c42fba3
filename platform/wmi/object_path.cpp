#include "platform/wmi/object_path.hpp"

#include <cwctype>

#include "platform/wmi/wbem.hpp"

namespace platform::wmi {

bool same_name(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) return false;
  return true;
}

namespace {

bool is_name_char(wchar_t c) { return std::iswalnum(static_cast<wint_t>(c)) || c == L'_'; }

// A key value at text[i]; i moves past it.
bool parse_value(const std::wstring& t, std::size_t& i, variant& out) {
  if (i >= t.size()) return false;
  if (t[i] == L'"') {
    std::wstring s;
    for (++i; i < t.size(); ++i) {
      if (t[i] == L'\\' && i + 1 < t.size()) {
        s.push_back(t[++i]);
      } else if (t[i] == L'"') {
        ++i;
        out = variant::text(s);
        return true;
      } else {
        s.push_back(t[i]);
      }
    }
    return false;  // unterminated
  }
  std::size_t start = i;
  while (i < t.size() && t[i] != L',') ++i;
  std::wstring word = t.substr(start, i - start);
  if (same_name(word, L"TRUE") || same_name(word, L"FALSE")) {
    out = variant::of_bool(same_name(word, L"TRUE"));
    return true;
  }
  variant text = variant::text(word);
  variant n;
  if (SUCCEEDED(VariantChangeType(&n, &text, 0, VT_I8))) {
    out = std::move(n);
    return true;
  }
  if (SUCCEEDED(VariantChangeType(&n, &text, 0, VT_UI8))) {
    out = std::move(n);
    return true;
  }
  return false;
}

}  // namespace

HRESULT parse_object_path(const std::wstring& text, object_path& out) {
  out = object_path{};
  std::wstring t = text;
  // The namespace part ends at the first colon outside quotes.
  std::size_t colon = std::wstring::npos;
  bool quoted = false;
  bool has_server = t.rfind(L"\\\\", 0) == 0 || t.rfind(L"//", 0) == 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == L'\\' && quoted) {
      ++i;
    } else if (t[i] == L'"') {
      quoted = !quoted;
    } else if (t[i] == L':' && !quoted) {
      colon = i;
      break;
    } else if ((t[i] == L'.' || t[i] == L'=') && !quoted && !has_server) {
      break;
    }
  }
  std::wstring rel = t;
  if (colon != std::wstring::npos) {
    std::wstring prefix = t.substr(0, colon);
    rel = t.substr(colon + 1);
    for (auto& c : prefix)
      if (c == L'/') c = L'\\';
    if (prefix.rfind(L"\\\\", 0) == 0) {
      std::size_t end = prefix.find(L'\\', 2);
      if (end == std::wstring::npos || end == 2) return WBEM_E_INVALID_OBJECT_PATH;
      out.server = prefix.substr(2, end - 2);
      out.ns = prefix.substr(end + 1);
    } else {
      out.ns = prefix;
    }
    if (out.ns.empty()) return WBEM_E_INVALID_OBJECT_PATH;
  }
  std::size_t i = 0;
  while (i < rel.size() && is_name_char(rel[i])) ++i;
  out.cls = rel.substr(0, i);
  if (out.cls.empty()) return WBEM_E_INVALID_OBJECT_PATH;
  if (i == rel.size()) return S_OK;
  if (rel[i] == L'=') {
    ++i;
    if (rel.substr(i) == L"@") {
      out.singleton = true;
      return S_OK;
    }
    variant v;
    if (!parse_value(rel, i, v) || i != rel.size()) return WBEM_E_INVALID_OBJECT_PATH;
    out.keys.emplace_back(std::wstring(), std::move(v));
    return S_OK;
  }
  if (rel[i] != L'.') return WBEM_E_INVALID_OBJECT_PATH;
  ++i;
  while (true) {
    std::size_t start = i;
    while (i < rel.size() && is_name_char(rel[i])) ++i;
    std::wstring name = rel.substr(start, i - start);
    if (name.empty() || i >= rel.size() || rel[i] != L'=') return WBEM_E_INVALID_OBJECT_PATH;
    ++i;
    variant v;
    if (!parse_value(rel, i, v)) return WBEM_E_INVALID_OBJECT_PATH;
    out.keys.emplace_back(std::move(name), std::move(v));
    if (i == rel.size()) return S_OK;
    if (rel[i] != L',') return WBEM_E_INVALID_OBJECT_PATH;
    ++i;
  }
}

}  // namespace platform::wmi
