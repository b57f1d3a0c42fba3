// A text that must never show when a record is printed: passwords, CHAP
// secrets, storage connection strings, session tokens and registration codes.
// The interface definition maps its secret_string type onto this class, so the
// generated text form of a record prints a fixed mask in place of the value.
// On the wire, in comparisons and in every other respect it is a std::string.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloud::quill {

// What every text form shows in place of a secret.
inline constexpr const char* secret_mask = "********";

class secret_string : public std::string {
 public:
  using std::string::string;
  secret_string() = default;
  secret_string(const std::string& value) : std::string(value) {}
  secret_string(std::string&& value) noexcept : std::string(std::move(value)) {}

  secret_string& operator=(const std::string& value) {
    std::string::operator=(value);
    return *this;
  }
  secret_string& operator=(std::string&& value) noexcept {
    std::string::operator=(std::move(value));
    return *this;
  }
  secret_string& operator=(const char* value) {
    std::string::operator=(value);
    return *this;
  }
};

// Both print the mask, whatever the value.
std::ostream& operator<<(std::ostream& out, const secret_string& value);
std::string to_string(const secret_string& value);

// The record fields that the interface definition declares as secret_string,
// for text forms that are not built from the generated members (the debug
// text of serialize_to_debug_string).
struct secret_field {
  std::string_view record;
  std::string_view field;
};
const std::vector<secret_field>& secret_fields();
bool is_secret_field(std::string_view record, std::string_view field);

}  // namespace cloud::quill
