#include "platform/code_page.hpp"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/errors.hpp"
#include "platform/utf.hpp"

namespace platform {

namespace {
std::atomic<UINT> acp{1252};

std::string iconv_name(UINT cp) {
  if (cp == CP_ACP) cp = ansi_code_page();
  if (cp == CP_OEMCP) cp = 437;
  switch (cp) {
    case CP_UTF8: return "UTF-8";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 936: return "CP936";
    case 932: return "CP932";
    case 949: return "CP949";
    case 950: return "CP950";
    case 54936: return "GB18030";
    default: return "CP" + std::to_string(cp);
  }
}

// iconv with an explicit UTF-32 wide side, so the host's wchar_t encoding does
// not matter.
struct converter {
  iconv_t cd;
  explicit converter(const std::string& to, const std::string& from) : cd(iconv_open(to.c_str(), from.c_str())) {}
  ~converter() {
    if (ok()) iconv_close(cd);
  }
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};
}  // namespace

UINT ansi_code_page() { return acp.load(); }
void set_ansi_code_page(UINT cp) { acp.store(cp); }

bool wide_to_code_page(UINT code_page, const std::wstring& text, std::vector<std::uint8_t>& out) {
  out.clear();
  std::string name = iconv_name(code_page);
  if (name == "UTF-8") {
    std::string u = wide_to_utf8(text);
    out.assign(u.begin(), u.end());
    return true;
  }
  converter c(name, "UTF-32LE");
  if (!c.ok()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  char buf[16];
  for (wchar_t w : text) {
    char32_t ch = static_cast<char32_t>(w);
    char in[4] = {static_cast<char>(ch & 0xFF), static_cast<char>((ch >> 8) & 0xFF),
                  static_cast<char>((ch >> 16) & 0xFF), static_cast<char>((ch >> 24) & 0xFF)};
    char* ip = in;
    size_t il = 4;
    char* op = buf;
    size_t ol = sizeof buf;
    if (iconv(c.cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
      iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
      out.push_back('?');
      continue;
    }
    out.insert(out.end(), buf, op);
  }
  // Flush any shift state.
  char* op = buf;
  size_t ol = sizeof buf;
  iconv(c.cd, nullptr, nullptr, &op, &ol);
  out.insert(out.end(), buf, op);
  return true;
}

bool code_page_to_wide(UINT code_page, const std::uint8_t* data, std::size_t size, std::wstring& out) {
  out.clear();
  std::string name = iconv_name(code_page);
  if (name == "UTF-8") {
    out = utf8_to_wide(std::string_view(reinterpret_cast<const char*>(data), size));
    return true;
  }
  converter c("UTF-32LE", name);
  if (!c.ok()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string in(reinterpret_cast<const char*>(data), size);
  char* ip = in.data();
  size_t il = in.size();
  // The input goes to iconv a bounded piece at a time: what one call is
  // given is read whole (the thread sanitizer checks all of it), so a large
  // text handed over at once with a small output buffer costs its length
  // once per buffer.
  constexpr size_t piece = 64 * 1024;
  std::string buf(4 * piece, '\0');
  auto flush = [&](char* end) {
    for (char* p = buf.data(); p + 4 <= end; p += 4) {
      auto* u = reinterpret_cast<unsigned char*>(p);
      out += static_cast<wchar_t>(u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<char32_t>(u[3]) << 24));
    }
  };
  while (il > 0) {
    const size_t given = il < piece ? il : piece;
    size_t left = given;
    char* op = buf.data();
    size_t ol = buf.size();
    size_t r = iconv(c.cd, &ip, &left, &op, &ol);
    il -= given - left;
    flush(op);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // A sequence cut by the end of the piece goes on in the next one.
      if (errno == EINVAL && il > left) continue;
      // EILSEQ or EINVAL (truncated sequence): one replacement per bad byte.
      out += static_cast<wchar_t>(0xFFFD);
      ++ip;
      --il;
      iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return true;
}

}  // namespace platform
