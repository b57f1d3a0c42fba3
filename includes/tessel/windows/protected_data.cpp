#include "tessel/windows/protected_data.hpp"

#include <openssl/crypto.h>

#include "platform/dpapi/dpapi.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace tessel::windows {

namespace {

template <class Buffer>
void wipe(Buffer& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size() * sizeof(b[0]));
}

}  // namespace

protected_data::protected_data(const std::wstring& text) { *this = text; }
protected_data::protected_data(const std::string& text) { *this = text; }
protected_data::~protected_data() = default;

protected_data& protected_data::operator=(const std::wstring& text) {
  if (text.empty()) return *this;
  auto units = platform::wide_to_utf16le(text);
  bytes plain(units.begin(), units.end());
  wipe(units);
  bytes result = protect(plain, false, L"");
  wipe(plain);
  if (result.empty())
    throw_located_error(protected_data_exception, L"Can't protect the data.", platform::GetLastError());
  data = std::move(result);
  return *this;
}

protected_data& protected_data::operator=(const std::string& text) {
  std::wstring wide = to_wstring(text);
  *this = wide;
  wipe(wide);
  return *this;
}

protected_data::operator std::wstring() const {
  if (data.empty()) return {};
  std::wstring description;
  bytes plain = unprotect(data, false, description);
  std::wstring text = platform::utf16le_to_wide(plain.data(), plain.size());
  wipe(plain);
  return text;
}

protected_data::operator std::string() const {
  std::wstring wide = *this;
  std::string text = to_string(wide);
  wipe(wide);
  return text;
}

bytes protected_data::protect(const bytes& plain, bool local_machine, const std::wstring& description) {
  std::vector<std::uint8_t> blob;
  if (!platform::CryptProtectData(plain.data(), plain.size(), description,
                                  local_machine ? platform::CRYPTPROTECT_LOCAL_MACHINE : 0, blob)) {
    platform::DWORD error = platform::GetLastError();
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CryptProtectData failed (%d).", error);
    platform::SetLastError(error);
    return {};
  }
  return bytes(blob.begin(), blob.end());
}

bytes protected_data::unprotect(const bytes& protected_bytes, bool local_machine, std::wstring& description) {
  std::vector<std::uint8_t> plain;
  std::wstring stored;
  if (!platform::CryptUnprotectData(protected_bytes.data(), protected_bytes.size(), &stored,
                                    local_machine ? platform::CRYPTPROTECT_LOCAL_MACHINE : 0, plain))
    return {};
  description = stored;
  bytes result(plain.begin(), plain.end());
  wipe(plain);
  return result;
}

std::string protect_text(const std::string& text) {
  if (text.empty()) return {};
  bytes plain(text.begin(), text.end());
  bytes blob = protected_data::protect(plain, true, L"");
  wipe(plain);
  if (blob.empty())
    throw_located_error(protected_data_exception, L"Can't protect the text.", platform::GetLastError());
  return to_string(to_hex(blob, L","));
}

std::string unprotect_text(const std::string& text) {
  if (text.empty()) return {};
  bytes blob;
  from_hex(blob, std::wstring(text.begin(), text.end()), L",");
  std::wstring description;
  bytes plain = protected_data::unprotect(blob, true, description);
  std::string result(plain.begin(), plain.end());
  wipe(plain);
  return result;
}

}  // namespace tessel::windows
