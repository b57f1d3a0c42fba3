// printf-style formatting with the Windows run-time's conventions, the one
// formatter every format call of the system goes through.
//
// In a wide format (wformat, trace_log) %s takes a wide string and %S a narrow
// one; in a narrow format (format) it is the other way round. %hs / %hc are
// always narrow, %ls / %ws / %lc / %wc always wide. Integer sizes follow
// Windows: no modifier and l are 32-bit, h 16-bit, hh 8-bit, ll / I64 / I /
// z / j / t 64-bit. %p prints 16 upper-case hexadecimal digits. %n is refused.
//
// Format texts are literals, checked against the argument types at compile
// time: a wrong argument kind, an integer wider than its conversion, or a
// wrong argument count does not compile. Outside text only ever enters as an
// argument. The output grows as needed; there is no length limit.
#pragma once
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessel {

namespace fmt_detail {

enum class kind : std::uint8_t { none, sint, uint, real, wstr, nstr, ptr };

struct format_arg {
  kind k = kind::none;
  std::uint8_t size = 0;  // bytes of an integer argument
  union {
    long long i;
    unsigned long long u;
    double d;
    const void* p;
    struct {
      const void* s;
      std::size_t n;
    } str;
  };
  format_arg() : u(0) {}
};

template <class T>
using bare = std::remove_cvref_t<T>;

template <class T>
constexpr bool is_wide_string =
    std::is_same_v<bare<T>, std::wstring> || std::is_same_v<bare<T>, std::wstring_view> ||
    std::is_same_v<std::decay_t<T>, const wchar_t*> || std::is_same_v<std::decay_t<T>, wchar_t*>;

template <class T>
constexpr bool is_narrow_string =
    std::is_same_v<bare<T>, std::string> || std::is_same_v<bare<T>, std::string_view> ||
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*> ||
    std::is_same_v<std::decay_t<T>, const unsigned char*> || std::is_same_v<std::decay_t<T>, unsigned char*>;

template <class T>
constexpr kind kind_of() {
  using U = bare<T>;
  if constexpr (is_wide_string<T>) return kind::wstr;
  else if constexpr (is_narrow_string<T>) return kind::nstr;
  else if constexpr (std::is_same_v<U, bool>) return kind::uint;
  else if constexpr (std::is_enum_v<U>) return std::is_signed_v<std::underlying_type_t<U>> ? kind::sint : kind::uint;
  else if constexpr (std::is_integral_v<U>) return std::is_signed_v<U> ? kind::sint : kind::uint;
  else if constexpr (std::is_floating_point_v<U>) return kind::real;
  else if constexpr (std::is_pointer_v<std::decay_t<T>> || std::is_null_pointer_v<U>) return kind::ptr;
  else return kind::none;
}

template <class T>
constexpr std::uint8_t size_of() {
  using U = bare<T>;
  if constexpr (std::is_enum_v<U> || std::is_integral_v<U>) return sizeof(U);
  else return 0;
}

struct arg_info {
  kind k;
  std::uint8_t size;
  bool is_char;  // char, wchar_t, char16_t: allowed for %c
};

template <class T>
constexpr arg_info info_of() {
  using U = bare<T>;
  return {kind_of<T>(), size_of<T>(),
          std::is_same_v<U, char> || std::is_same_v<U, wchar_t> || std::is_same_v<U, char16_t> ||
              std::is_same_v<U, char32_t> || std::is_same_v<U, signed char> || std::is_same_v<U, unsigned char>};
}

// Length of the text in a character array: up to its first NUL, never past its end.
template <class C>
std::size_t bounded_length(const C* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n && s[i] != C()) ++i;
  return i;
}

template <class T>
format_arg make_arg(const T& v) {
  format_arg a;
  constexpr kind k = kind_of<T>();
  static_assert(k != kind::none, "this type cannot be formatted; convert it to a number or text first");
  a.k = k;
  a.size = size_of<T>();
  using U = bare<T>;
  if constexpr (k == kind::wstr) {
    if constexpr (std::is_same_v<U, std::wstring> || std::is_same_v<U, std::wstring_view>) {
      // An empty view may have no data at all; it is empty text, not null.
      a.str.s = v.data() ? v.data() : L"";
      a.str.n = v.size();
    } else if constexpr (std::is_array_v<U>) {
      a.str.s = v;
      a.str.n = bounded_length(v, std::extent_v<U>);
    } else {
      a.str.s = v;
      a.str.n = v ? std::char_traits<wchar_t>::length(v) : 0;
    }
  } else if constexpr (k == kind::nstr) {
    if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
      a.str.s = v.data() ? v.data() : "";
      a.str.n = v.size();
    } else if constexpr (std::is_array_v<U>) {
      const char* c = reinterpret_cast<const char*>(v);
      a.str.s = c;
      a.str.n = bounded_length(c, std::extent_v<U>);
    } else {
      const char* c = reinterpret_cast<const char*>(v);
      a.str.s = c;
      a.str.n = c ? std::char_traits<char>::length(c) : 0;
    }
  } else if constexpr (k == kind::sint) {
    a.i = static_cast<long long>(v);
  } else if constexpr (k == kind::uint) {
    a.u = static_cast<unsigned long long>(v);
  } else if constexpr (k == kind::real) {
    a.d = static_cast<double>(v);
  } else if constexpr (k == kind::ptr) {
    a.p = reinterpret_cast<const void*>(v);
  }
  return a;
}

// Compile-time failures: calling one of these in a constant evaluation stops
// the build with its name in the message.
void format_error_too_few_arguments();
void format_error_too_many_arguments();
void format_error_argument_kind_does_not_match_conversion();
void format_error_integer_wider_than_conversion();
void format_error_bad_conversion();
void format_error_percent_n_refused();

// One conversion directive: "%[flags][width][.precision][size]type".
struct conversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;            // -1: none
  bool width_arg = false;    // "*": taken from the arguments
  int precision = -1;        // -1: none
  bool precision_arg = false;
  int int_bytes = 4;         // bytes of an integer conversion
  int text = 0;              // 1 narrow, 2 wide, 0 by the function
  char type = 0;             // 0: the format ended inside the directive
};

// Reads the directive that starts at f[i] (just after the '%') and
// leaves i on its type character. Used by the compile-time check and by the
// formatter, so both read a format the same way.
template <class CharT>
constexpr conversion parse_conversion(const CharT* f, std::size_t& i) {
  conversion c;
  for (;; ++i) {
    if (f[i] == '-') c.left = true;
    else if (f[i] == '+') c.plus = true;
    else if (f[i] == ' ') c.space = true;
    else if (f[i] == '#') c.alt = true;
    else if (f[i] == '0') c.zero = true;
    else break;
  }
  if (f[i] == '*') {
    c.width_arg = true;
    ++i;
  } else if (f[i] >= '0' && f[i] <= '9') {
    c.width = 0;
    while (f[i] >= '0' && f[i] <= '9') c.width = c.width * 10 + static_cast<int>(f[i++] - '0');
  }
  if (f[i] == '.') {
    ++i;
    c.precision = 0;
    if (f[i] == '*') {
      c.precision_arg = true;
      ++i;
    } else {
      while (f[i] >= '0' && f[i] <= '9') c.precision = c.precision * 10 + static_cast<int>(f[i++] - '0');
    }
  }
  if (f[i] == 'h') {
    ++i, c.int_bytes = 2, c.text = 1;
    if (f[i] == 'h') ++i, c.int_bytes = 1;
  } else if (f[i] == 'l') {
    ++i, c.text = 2;
    if (f[i] == 'l') ++i, c.int_bytes = 8, c.text = 0;
  } else if (f[i] == 'w') {
    ++i, c.text = 2;
  } else if (f[i] == 'I') {
    ++i;
    if (f[i] == '6' && f[i + 1] == '4') i += 2, c.int_bytes = 8;
    else if (f[i] == '3' && f[i + 1] == '2') i += 2, c.int_bytes = 4;
    else c.int_bytes = 8;
  } else if (f[i] == 'z' || f[i] == 'j' || f[i] == 't' || f[i] == 'L' || f[i] == 'q') {
    ++i, c.int_bytes = 8;
  }
  c.type = static_cast<char>(f[i]);
  return c;
}

template <class CharT>
constexpr void check(const CharT* f, const arg_info* args, std::size_t count, bool wide_fn) {
  std::size_t next = 0;
  auto take = [&]() -> const arg_info& {
    if (next >= count) format_error_too_few_arguments();
    return args[next++];
  };
  auto take_int = [&] {
    const arg_info& a = take();
    if (a.k != kind::sint && a.k != kind::uint) format_error_argument_kind_does_not_match_conversion();
  };
  for (std::size_t i = 0; f[i]; ++i) {
    if (f[i] != '%') continue;
    ++i;
    if (f[i] == '%') continue;
    const conversion directive = parse_conversion(f, i);
    if (directive.width_arg) take_int();
    if (directive.precision_arg) take_int();
    const int width = directive.int_bytes;
    const int text = directive.text;
    const char c = directive.type;
    if (c == 0) format_error_bad_conversion();
    switch (c) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
        const arg_info& a = take();
        if (a.k != kind::sint && a.k != kind::uint) format_error_argument_kind_does_not_match_conversion();
        if (a.size > width && width >= 4) format_error_integer_wider_than_conversion();
        break;
      }
      case 'c': case 'C': {
        const arg_info& a = take();
        if (a.k != kind::sint && a.k != kind::uint) format_error_argument_kind_does_not_match_conversion();
        if (!a.is_char && a.size > 4) format_error_integer_wider_than_conversion();
        break;
      }
      case 's': case 'S': case 'Z': {
        const arg_info& a = take();
        bool wide = text == 2 || (text == 0 && ((c == 's') == wide_fn));
        if (a.k != (wide ? kind::wstr : kind::nstr)) format_error_argument_kind_does_not_match_conversion();
        break;
      }
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
        const arg_info& a = take();
        if (a.k != kind::real) format_error_argument_kind_does_not_match_conversion();
        break;
      }
      case 'p': {
        const arg_info& a = take();
        if (a.k != kind::ptr) format_error_argument_kind_does_not_match_conversion();
        break;
      }
      case 'n': format_error_percent_n_refused(); break;
      default: format_error_bad_conversion();
    }
  }
  if (next != count) format_error_too_many_arguments();
}

template <class CharT, bool Wide, class... Args>
struct checked_format {
  const CharT* str;
  template <class S>
    requires std::convertible_to<const S&, const CharT*>
  consteval checked_format(const S& s) : str(s) {
    constexpr arg_info infos[sizeof...(Args) + 1] = {info_of<Args>()..., arg_info{kind::none, 0, false}};
    check<CharT>(str, infos, sizeof...(Args), Wide);
  }
};

}  // namespace fmt_detail

// A format text checked at compile time against Args.
template <class... Args>
using wformat_string = fmt_detail::checked_format<wchar_t, true, std::type_identity_t<Args>...>;
template <class... Args>
using format_string = fmt_detail::checked_format<char, false, std::type_identity_t<Args>...>;

// An argument list captured for one call (the counterpart of va_list).
using format_args = std::span<const fmt_detail::format_arg>;

template <class... Args>
std::array<fmt_detail::format_arg, sizeof...(Args)> make_format_args(const Args&... args) {
  return {fmt_detail::make_arg(args)...};
}

// Formats a wide text with an argument list. A format that was not checked at
// compile time (it came through a variable) is formatted defensively: a
// conversion whose argument is missing or of the wrong kind prints "%!"
// followed by the conversion letter; nothing is ever read out of bounds.
std::wstring wformat_v(const wchar_t* format, format_args args);
// Formats into target and returns it; a null format leaves it unchanged.
std::wstring& wformat_to(std::wstring& target, const wchar_t* format, format_args args);
// Narrow counterpart of wformat_v (%s narrow, %S wide).
std::string format_v(const char* format, format_args args);

template <class... Args>
std::wstring wformat(wformat_string<Args...> format, const Args&... args) {
  auto a = make_format_args(args...);
  return wformat_v(format.str, a);
}

template <class... Args>
std::string format(format_string<Args...> format, const Args&... args) {
  auto a = make_format_args(args...);
  return format_v(format.str, a);
}

// Formats into a caller buffer of exactly 128 wide characters (terminator
// included). Returns the number of characters written, or -1 when the text
// does not fit; the buffer then holds the text cut to 127 characters.
int wformat_fixed_v(wchar_t (&buffer)[128], const wchar_t* format, format_args args);

template <class... Args>
int wformat_fixed(wchar_t (&buffer)[128], wformat_string<Args...> format, const Args&... args) {
  auto a = make_format_args(args...);
  return wformat_fixed_v(buffer, format.str, a);
}

}  // namespace tessel
