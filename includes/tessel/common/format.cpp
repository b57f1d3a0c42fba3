/*
 * Turns a format text and a list of captured arguments into wide or narrow text, with one
 * template, run, serving both character types. It copies plain characters through, has
 * parse_conversion read each directive and takes the arguments in order. Numbers go through
 * snprintf; texts and characters are converted to the output's character type and then padded.
 * Argument kinds are tested here as well, because a format that came through a variable has not
 * passed the compile-time check.
 */
#include "tessel/common/format.hpp"

#include <climits>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/code_page.hpp"

namespace tessel {

namespace {

using fmt_detail::format_arg;
using fmt_detail::kind;

using directive = fmt_detail::conversion;

template <class Out>
void append_ascii(Out& out, const char* s, std::size_t n) {
  // Going through unsigned char keeps a byte above 0x7F from being sign-extended when the output
  // is wide.
  for (std::size_t i = 0; i < n; ++i) out += static_cast<typename Out::value_type>(static_cast<unsigned char>(s[i]));
}

template <class Out>
void pad(Out& out, std::size_t n, typename Out::value_type c) {
  out.append(n, c);
}

// Converts the string argument to the output's character type.
std::wstring to_out(const format_arg& a, std::wstring*) {
  // The unnamed pointer parameter only selects the overload for the output type.
  if (a.k == kind::wstr) return std::wstring(static_cast<const wchar_t*>(a.str.s), a.str.n);
  std::wstring w;
  platform::code_page_to_wide(platform::CP_ACP, static_cast<const std::uint8_t*>(a.str.s), a.str.n, w);
  return w;
}
std::string to_out(const format_arg& a, std::string*) {
  if (a.k == kind::nstr) return std::string(static_cast<const char*>(a.str.s), a.str.n);
  std::vector<std::uint8_t> b;
  platform::wide_to_code_page(platform::CP_ACP, std::wstring(static_cast<const wchar_t*>(a.str.s), a.str.n), b);
  return std::string(b.begin(), b.end());
}

template <class Out>
void put_text(Out& out, const directive& s, Out text) {
  // Precision cuts first and width pads after, both counted in output characters: with %6.2s,
  // "abc" becomes "ab" behind four spaces.
  if (s.precision >= 0 && static_cast<std::size_t>(s.precision) < text.size()) text.resize(static_cast<std::size_t>(s.precision));
  std::size_t w = s.width > 0 ? static_cast<std::size_t>(s.width) : 0;
  std::size_t fill = w > text.size() ? w - text.size() : 0;
  if (!s.left) pad(out, fill, static_cast<typename Out::value_type>(s.zero ? '0' : ' '));
  out += text;
  if (s.left) pad(out, fill, static_cast<typename Out::value_type>(' '));
}

// Builds the narrow printf directive for a number and formats it with snprintf.
template <class Out, class V>
void put_number(Out& out, const directive& s, const char* length, char conv, V value) {
  std::string d = "%";
  if (s.left) d += '-';
  if (s.plus) d += '+';
  if (s.space) d += ' ';
  if (s.alt) d += '#';
  if (s.zero) d += '0';
  if (s.width >= 0) d += std::to_string(s.width);
  // A negative precision, be it the parser's default or a * argument, is left out and so counts as
  // not given.
  if (s.precision >= 0) d += "." + std::to_string(s.precision);
  d += length;
  d += conv;
  char small[128];
  int n = std::snprintf(small, sizeof small, d.c_str(), value);
  if (n < 0) return;
  // snprintf returns the full length without the terminator, so 127 characters still fit and 128
  // do not. Longer output, such as the 202 characters of %.200f for 1.0, is formatted again into a
  // string of n + 1.
  if (static_cast<std::size_t>(n) < sizeof small) {
    append_ascii(out, small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), d.c_str(), value);
  append_ascii(out, big.data(), static_cast<std::size_t>(n));
}

template <class Out>
void bad(Out& out, char conv) {
  out += static_cast<typename Out::value_type>('%');
  out += static_cast<typename Out::value_type>('!');
  out += static_cast<typename Out::value_type>(conv);
}

template <class CharT, class Out>
void run(Out& out, const CharT* f, format_args args, bool wide_fn) {
  std::size_t next = 0;
  // Arguments are consumed strictly in order, and null means they have run out. One of the wrong
  // kind is still consumed, so later directives keep their own arguments.
  auto take = [&]() -> const format_arg* { return next < args.size() ? &args[next++] : nullptr; };
  auto take_int = [&](int& v) {
    const format_arg* a = take();
    if (a && a->k == kind::sint) v = static_cast<int>(a->i);
    else if (a && a->k == kind::uint) v = static_cast<int>(a->u);
    else v = 0;
  };
  for (std::size_t i = 0; f[i]; ++i) {
    if (f[i] != '%') {
      out += static_cast<typename Out::value_type>(f[i]);
      continue;
    }
    ++i;
    if (f[i] == '%') {
      out += static_cast<typename Out::value_type>('%');
      continue;
    }
    directive s = fmt_detail::parse_conversion(f, i);
    if (s.width_arg) {
      take_int(s.width);
      // A negative * width means left alignment with its absolute value: -5 becomes left and 5.
      // INT_MIN has no positive counterpart in int, so INT_MAX stands in.
      if (s.width < 0) s.left = true, s.width = s.width == INT_MIN ? INT_MAX : -s.width;
    }
    if (s.precision_arg) take_int(s.precision);
    // The format ended inside the directive. Without this stop the loop's ++i would step past the
    // terminating zero.
    if (!f[i]) break;
    char c = s.type;
    switch (c) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
        const format_arg* a = take();
        if (!a || (a->k != kind::sint && a->k != kind::uint)) {
          bad(out, c);
          break;
        }
        unsigned long long raw = a->u;
        bool is_signed = c == 'd' || c == 'i';
        if (is_signed) {
          long long v = static_cast<long long>(raw);
          // Cutting to the directive's size and widening again gives the value that size holds:
          // %hd prints 65535 as -1.
          if (s.int_bytes == 4) v = static_cast<std::int32_t>(raw);
          else if (s.int_bytes == 2) v = static_cast<std::int16_t>(raw);
          else if (s.int_bytes == 1) v = static_cast<std::int8_t>(raw);
          put_number(out, s, "ll", c, v);
        } else {
          unsigned long long v = raw;
          // A captured int of -1 fills all 64 bits; without this cut %x would print sixteen f
          // digits instead of eight.
          if (s.int_bytes == 4) v = static_cast<std::uint32_t>(raw);
          else if (s.int_bytes == 2) v = static_cast<std::uint16_t>(raw);
          else if (s.int_bytes == 1) v = static_cast<std::uint8_t>(raw);
          put_number(out, s, "ll", c, v);
        }
        break;
      }
      case 'c': case 'C': {
        const format_arg* a = take();
        if (!a || (a->k != kind::sint && a->k != kind::uint)) {
          bad(out, c);
          break;
        }
        Out one;
        // A size prefix decides first. Otherwise %c follows the function's own width and %C the
        // opposite, so %C is narrow in a wide format and wide in a narrow one.
        bool wide = s.text == 2 || (s.text == 0 && ((c == 'c') == wide_fn));
        unsigned long long v = a->u;
        if constexpr (std::is_same_v<Out, std::wstring>) {
          if (wide) {
            one += static_cast<wchar_t>(static_cast<std::uint32_t>(v));
          } else {
            std::uint8_t b = static_cast<std::uint8_t>(v);
            platform::code_page_to_wide(platform::CP_ACP, &b, 1, one);
          }
        } else {
          if (!wide) {
            one += static_cast<char>(v);
          } else {
            std::vector<std::uint8_t> b;
            platform::wide_to_code_page(platform::CP_ACP, std::wstring(1, static_cast<wchar_t>(v)), b);
            one.assign(b.begin(), b.end());
          }
        }
        // Precision is dropped so that %.0c still prints its character; width and alignment stay.
        directive t = s;
        t.precision = -1;
        put_text(out, t, one);
        break;
      }
      case 's': case 'S': case 'Z': {
        const format_arg* a = take();
        bool wide = s.text == 2 || (s.text == 0 && ((c == 's') == wide_fn));
        // The kind must agree with the directive, not with the output: %S in a wide format needs a
        // narrow argument, which to_out then converts.
        if (!a || a->k != (wide ? kind::wstr : kind::nstr)) {
          bad(out, c);
          break;
        }
        if (!a->str.s) {
          // The replacement obeys width and precision like any other text: %.3s of a null pointer
          // gives "(nu".
          Out null_text;
          append_ascii(null_text, "(null)", 6);
          put_text(out, s, null_text);
          break;
        }
        put_text(out, s, to_out(*a, static_cast<Out*>(nullptr)));
        break;
      }
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
        const format_arg* a = take();
        if (!a || a->k != kind::real) {
          bad(out, c);
          break;
        }
        put_number(out, s, "", c, a->d);
        break;
      }
      case 'p': {
        const format_arg* a = take();
        if (!a || a->k != kind::ptr) {
          bad(out, c);
          break;
        }
        char buf[32];
        int n = std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(a->p)));
        Out text;
        append_ascii(text, buf, static_cast<std::size_t>(n));
        // All 16 digits are kept whatever the precision says; width can still pad them.
        directive t = s;
        t.precision = -1;
        put_text(out, t, text);
        break;
      }
      default:
        bad(out, c);
        break;
    }
  }
}

}  // namespace

// The text is built in a local string and moved into target last, so an argument may point into
// target itself, and an exception while formatting leaves target as it was.
std::wstring& wformat_to(std::wstring& target, const wchar_t* format, format_args args) {
  if (!format) return target;
  std::wstring out;
  run<wchar_t>(out, format, args, true);
  // The text ends at its first zero character, as a C buffer would: a %c of
  // zero or a string argument holding zeros puts none into the result.
  out.resize(std::char_traits<wchar_t>::length(out.c_str()));
  target = std::move(out);
  return target;
}

std::wstring wformat_v(const wchar_t* format, format_args args) {
  std::wstring out;
  wformat_to(out, format, args);
  return out;
}

std::string format_v(const char* format, format_args args) {
  std::string out;
  if (format) run<char>(out, format, args, false);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

int wformat_fixed_v(wchar_t (&buffer)[128], const wchar_t* format, format_args args) {
  std::wstring out = wformat_v(format, args);
  // The longest text that fits beside the terminator has 127 characters. wcsncpy also fills the
  // rest of the buffer with zeros.
  if (out.size() < 128) {
    std::wcsncpy(buffer, out.c_str(), 128);
    return static_cast<int>(out.size());
  }
  out.copy(buffer, 127);
  buffer[127] = L'\0';
  return -1;
}

}  // namespace tessel
