#include "tessel/common/exception.hpp"

#include <string_view>

#include <boost/exception/get_error_info.hpp>
#include <mutex>
#include <set>

#include "platform/utf.hpp"
#include "tessel/common/format.hpp"

namespace tessel {

namespace detail {

std::wstring widen(const char* s) { return platform::utf8_to_wide(s ? s : ""); }

const char* intern(const std::string& text) {
  static std::mutex m;
  static std::set<std::string>* names = new std::set<std::string>;  // never freed: pointers outlive statics
  std::lock_guard g(m);
  return names->insert(text).first->c_str();
}

}  // namespace detail

namespace {
// When s[i] starts the symbol of an operator ("operator<", "operator<<=",
// "operator->"), the index just past that symbol; otherwise i. Its '<' and
// '>' are not template brackets.
std::size_t past_operator_symbol(const std::string& s, std::size_t i) {
  if (i < 8 || s.compare(i - 8, 8, "operator") != 0) return i;
  if (i > 8 && (std::isalnum(static_cast<unsigned char>(s[i - 9])) || s[i - 9] == '_')) return i;
  std::size_t e = i;
  while (e < s.size() && std::string_view("<>=!+-*/%^&|~,[]").find(s[e]) != std::string_view::npos) ++e;
  return e;
}
}  // namespace

std::string plain_function_name(const char* pretty) {
  std::string s = pretty ? pretty : "";
  // Cut g++'s "[with T = ...]" suffix of templates.
  if (auto w = s.find(" [with "); w != std::string::npos) s.erase(w);
  // Find the parameter list: the first '(' at bracket depth 0 that does not
  // belong to "operator()".
  int depth = 0;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::size_t e = past_operator_symbol(s, i); e != i) {
      i = e - 1;
      continue;
    }
    char c = s[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0 && !(i > 0 && s[i - 1] == '-')) --depth;
    else if (c == '(' && depth == 0) {
      if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && i + 1 < s.size() && s[i + 1] == ')') {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  std::string head = open == std::string::npos ? s : s.substr(0, open);
  // The name starts after the last space at depth 0 (return type and
  // specifiers stand before it), unless that space is inside "operator X".
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (std::size_t e = past_operator_symbol(head, i); e != i) {
      i = e - 1;
      continue;
    }
    char c = head[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == ' ' && depth == 0) {
      std::size_t op = head.rfind("operator", i);
      if (op != std::string::npos && op + 8 == i) continue;  // "operator new", conversion operators
      start = i + 1;
    }
  }
  std::string name = head.substr(start);
  while (!name.empty() && (name[0] == '*' || name[0] == '&')) name.erase(0, 1);
  // Spell operators as "operator =".
  if (auto op = name.rfind("::operator"); op != std::string::npos) {
    std::size_t after = op + 10;
    if (after < name.size() && name[after] != ' ' && !std::isalnum(static_cast<unsigned char>(name[after])) &&
        name[after] != '_')
      name = name.substr(0, after) + " " + name.substr(after);
  }
  return name;
}

std::wstring get_diagnostic_message(const boost::exception* e) {
  if (!e) return std::wstring();
  std::wstring t;
  if (const std::wstring* file = boost::get_error_info<throw_wfile_>(*e)) t = *file;
  if (const int* line = boost::get_error_info<boost::throw_line>(*e)) t = wformat(L"%s(%d)", t, *line);
  if (const std::wstring* f = boost::get_error_info<throw_wfunction_>(*e)) t = wformat(L"%s : %s", t, *f);
  if (const std::wstring* m = boost::get_error_info<throw_wmessage_>(*e)) t = wformat(L"%s - %s", t, *m);
  if (const std::uint32_t* n = boost::get_error_info<throw_errorno_>(*e)) t = wformat(L"%s (0x%08X)", t, *n);
  return t;
}

std::wstring get_diagnostic_message(const std::exception_ptr& p) {
  if (!p) return std::wstring();
  try {
    std::rethrow_exception(p);
  } catch (const boost::exception& e) {
    return get_diagnostic_message(&e);
  } catch (const std::exception& e) {
    return platform::utf8_to_wide(e.what());
  } catch (...) {
    return L"unknown exception";
  }
}

}  // namespace tessel
