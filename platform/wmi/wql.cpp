#include "platform/wmi/wql.hpp"

#include <cwctype>

#include "platform/wmi/object_path.hpp"
#include "platform/wmi/wbem.hpp"

namespace platform::wmi {

namespace {

struct token {
  enum kind { end, name, number, text, symbol, bad } k = end;
  std::wstring value;
};

class lexer {
 public:
  explicit lexer(const std::wstring& t) : t_(t) {}

  token next() {
    while (i_ < t_.size() && std::iswspace(static_cast<wint_t>(t_[i_]))) ++i_;
    token tok;
    if (i_ >= t_.size()) return tok;
    wchar_t c = t_[i_];
    if (std::iswalpha(static_cast<wint_t>(c)) || c == L'_') {
      std::size_t s = i_;
      while (i_ < t_.size() && (std::iswalnum(static_cast<wint_t>(t_[i_])) || t_[i_] == L'_')) ++i_;
      return {token::name, t_.substr(s, i_ - s)};
    }
    if (std::iswdigit(static_cast<wint_t>(c)) || ((c == L'-' || c == L'+') && i_ + 1 < t_.size() &&
                                                   std::iswdigit(static_cast<wint_t>(t_[i_ + 1])))) {
      std::size_t s = i_++;
      while (i_ < t_.size() && std::iswdigit(static_cast<wint_t>(t_[i_]))) ++i_;
      if (i_ < t_.size() && (std::iswalpha(static_cast<wint_t>(t_[i_])) || t_[i_] == L'.')) return {token::bad, {}};
      return {token::number, t_.substr(s, i_ - s)};
    }
    if (c == L'\'' || c == L'"') {
      std::wstring s;
      for (++i_; i_ < t_.size(); ++i_) {
        if (t_[i_] == L'\\') {
          if (++i_ >= t_.size()) break;
          s.push_back(t_[i_]);
        } else if (t_[i_] == c) {
          ++i_;
          return {token::text, s};
        } else {
          s.push_back(t_[i_]);
        }
      }
      return {token::bad, {}};  // unterminated
    }
    if (c == L'*' || c == L'=' || c == L'{' || c == L'}' || c == L',') {
      ++i_;
      return {token::symbol, std::wstring(1, c)};
    }
    return {token::bad, {}};
  }

  // The raw text up to the closing brace that is outside double quotes.
  bool braced(std::wstring& out) {
    bool quoted = false;
    std::size_t s = i_;
    for (; i_ < t_.size(); ++i_) {
      if (quoted && t_[i_] == L'\\') {
        ++i_;
      } else if (t_[i_] == L'"') {
        quoted = !quoted;
      } else if (t_[i_] == L'}' && !quoted) {
        out = t_.substr(s, i_ - s);
        ++i_;
        return true;
      }
    }
    return false;
  }

 private:
  const std::wstring& t_;
  std::size_t i_ = 0;
};

bool is_word(const token& t, const wchar_t* w) { return t.k == token::name && same_name(t.value, w); }
bool is_symbol(const token& t, wchar_t c) { return t.k == token::symbol && t.value.size() == 1 && t.value[0] == c; }

bool literal(const token& t, variant& out) {
  if (t.k == token::text) {
    out = variant::text(t.value);
    return true;
  }
  if (t.k == token::number) {
    variant text = variant::text(t.value);
    return SUCCEEDED(VariantChangeType(&out, &text, 0, VT_I8)) || SUCCEEDED(VariantChangeType(&out, &text, 0, VT_UI8));
  }
  if (is_word(t, L"TRUE") || is_word(t, L"FALSE")) {
    out = variant::of_bool(is_word(t, L"TRUE"));
    return true;
  }
  return false;
}

HRESULT parse_select(lexer& lx, wql_query& q) {
  if (!is_symbol(lx.next(), L'*') || !is_word(lx.next(), L"FROM")) return WBEM_E_INVALID_QUERY;
  token cls = lx.next();
  if (cls.k != token::name) return WBEM_E_INVALID_QUERY;
  q.cls = cls.value;
  token t = lx.next();
  if (t.k == token::end) return S_OK;
  if (!is_word(t, L"WHERE")) return WBEM_E_INVALID_QUERY;
  while (true) {
    token prop = lx.next();
    if (prop.k != token::name || !is_symbol(lx.next(), L'=')) return WBEM_E_INVALID_QUERY;
    wql_condition c;
    c.property = prop.value;
    if (!literal(lx.next(), c.literal)) return WBEM_E_INVALID_QUERY;
    q.where.push_back(std::move(c));
    t = lx.next();
    if (t.k == token::end) return S_OK;
    if (!is_word(t, L"AND")) return WBEM_E_INVALID_QUERY;
  }
}

HRESULT parse_associators(lexer& lx, wql_query& q) {
  if (!is_word(lx.next(), L"OF") || !is_symbol(lx.next(), L'{')) return WBEM_E_INVALID_QUERY;
  std::wstring path;
  if (!lx.braced(path)) return WBEM_E_INVALID_QUERY;
  std::size_t b = path.find_first_not_of(L" \t");
  std::size_t e = path.find_last_not_of(L" \t");
  q.source_path = b == std::wstring::npos ? std::wstring() : path.substr(b, e - b + 1);
  if (q.source_path.empty()) return WBEM_E_INVALID_QUERY;
  token t = lx.next();
  if (t.k == token::end) return S_OK;
  if (!is_word(t, L"WHERE")) return WBEM_E_INVALID_QUERY;
  bool any = false;
  while (true) {
    t = lx.next();
    if (t.k == token::end) return any ? S_OK : WBEM_E_INVALID_QUERY;
    std::wstring* target = is_word(t, L"ResultClass") ? &q.result_class
                           : is_word(t, L"AssocClass") ? &q.assoc_class
                                                       : nullptr;
    if (!target || !target->empty() || !is_symbol(lx.next(), L'=')) return WBEM_E_INVALID_QUERY;
    token cls = lx.next();
    if (cls.k != token::name) return WBEM_E_INVALID_QUERY;
    *target = cls.value;
    any = true;
  }
}

}  // namespace

HRESULT parse_wql(const std::wstring& text, wql_query& out) {
  out = wql_query{};
  lexer lx(text);
  token first = lx.next();
  if (is_word(first, L"SELECT")) {
    out.k = wql_query::select;
    return parse_select(lx, out);
  }
  if (is_word(first, L"ASSOCIATORS")) {
    out.k = wql_query::associators;
    return parse_associators(lx, out);
  }
  return WBEM_E_INVALID_QUERY;
}

}  // namespace platform::wmi
