// The GUID value type. The 16 bytes keep the Windows in-memory layout of a
// GUID: Data1 (32-bit), Data2 and Data3 (16-bit) little-endian, then the
// eight bytes of Data4 in order. The text form is the 36-character
// 8-4-4-4-12 form of hexadecimal digits, written in lower case.
#pragma once
#include <cstdint>
#include <string>

#include "tessel/common/exception.hpp"

namespace tessel {

class guid_ {
 public:
  struct exception : exception_base {};

  // The all-zero GUID.
  guid_() = default;
  // From 16 bytes in the Windows layout.
  explicit guid_(const unsigned char* bytes);

  // A new random (version 4) GUID; raises guid_::exception "UuidCreate
  // Failed" when the system has no random bytes to give.
  static guid_ create();

  // Parse a GUID text, bare or in braces, in any letter case. Raises
  // guid_::exception "the parameter is short" for 35 characters or fewer,
  // "the parameter is invalid" for an opening brace without a closing one,
  // and "UuidFromStringW Failed" / "UuidFromStringA Failed" (error number
  // RPC_S_INVALID_STRING_UUID) for anything that is not exactly 36
  // characters of GUID text. The value is unchanged after a failure.
  guid_& operator=(const std::wstring& text);
  guid_& operator=(const std::string& text);

  bool operator==(const guid_& other) const;

  // 36 lower-case characters, no braces.
  std::string to_string() const;
  std::wstring to_wstring() const;

  // The 16 bytes in the Windows layout.
  const unsigned char* data() const { return bytes_; }
  std::uint32_t data1() const;
  std::uint16_t data2() const;
  std::uint16_t data3() const;
  const unsigned char* data4() const { return bytes_ + 8; }

 private:
  unsigned char bytes_[16] = {};
};

// A GUID from its text: parsed as by guid_::operator= into a zero value.
guid_ guid_from_string(const std::wstring& text);

}  // namespace tessel
