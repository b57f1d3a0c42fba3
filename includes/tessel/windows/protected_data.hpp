// Secrets kept protected (DPAPI) in memory and in stored files: a text
// exists in the clear only in the values the conversions return.
#pragma once
#include <string>

#include "tessel/common/bytes.hpp"
#include "tessel/common/exception.hpp"

namespace tessel::windows {

struct protected_data_exception : exception_base {};

class protected_data {
 public:
  protected_data() = default;
  // Store the text as the assignments do.
  protected_data(const std::wstring& text);
  protected_data(const std::string& text);
  virtual ~protected_data();
  protected_data(const protected_data&) = default;
  protected_data& operator=(const protected_data&) = default;

  // Stores the text protected for the current user, without description.
  // An empty text keeps what is stored. Raises protected_data_exception
  // when the text cannot be protected (nothing stored before is lost).
  protected_data& operator=(const std::wstring& text);
  // The narrow text is converted from the ANSI code page first.
  protected_data& operator=(const std::string& text);

  // The plain text; empty when nothing is stored or it cannot be unprotected.
  operator std::wstring() const;
  // The plain text in the ANSI code page.
  operator std::string() const;

  // Nothing is stored.
  bool empty() const { return data.empty(); }

  // CryptProtectData of the bytes, for the machine or the current user.
  // Empty bytes on failure (the failure is written to the trace log and the
  // last error is set).
  static bytes protect(const bytes& plain, bool local_machine, const std::wstring& description);
  // CryptUnprotectData: the plain bytes and the stored description; empty
  // bytes, description unchanged, when the bytes are no blob of this machine
  // or user, or were altered.
  static bytes unprotect(const bytes& protected_bytes, bool local_machine, std::wstring& description);

  // The protected form of the text (UTF-16 code units).
  bytes data;
};

// A narrow text in storable protected form: the bytes protected for the
// machine, written as two lower-case hexadecimal digits each, separated by
// ",". An empty text gives an empty text. Raises protected_data_exception
// when the text cannot be protected, so that a secret is never stored as
// nothing.
std::string protect_text(const std::string& text);
// The reverse of protect_text; an empty text, or one that does not
// unprotect, gives an empty text.
std::string unprotect_text(const std::string& text);
// The same for UTF-8 texts.
inline std::string protect_string(const std::string& text) { return protect_text(text); }
inline std::string unprotect_string(const std::string& text) { return unprotect_text(text); }

}  // namespace tessel::windows
