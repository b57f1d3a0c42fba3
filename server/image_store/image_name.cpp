/*
 * Classifies and builds repository file names from their text alone, without touching a file
 * system or keeping state. parse_file_name cuts a name by position and picks a kind;
 * is_repository_file_name and is_image_name run the character rule first and then judge that kind.
 * Checksum exchange names are built and recognised from one pair of suffix constants, so a change
 * to either constant moves both together.
 */
#include "server/image_store/image_name.hpp"

namespace server {

namespace {
// A job identifier written as a GUID in braces.
constexpr std::size_t prefix_length = 38;
// The characters after the "_" of an image name.
constexpr std::size_t suffix_length = 36;

bool ends_with(const std::string& s, const char* tail) {
  std::string t(tail);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}
}  // namespace

parsed_file_name parse_file_name(const std::string& name) {
  parsed_file_name out;
  // The search starts at index 38, so an underscore earlier in the name is never the separator.
  // With a 38-character prefix, a is 38 and image_length is 38 + 1 + 36 = 75.
  std::size_t a = name.size() > prefix_length ? name.find('_', prefix_length) : std::string::npos;
  if (a == std::string::npos) return out;
  std::size_t image_length = a + 1 + suffix_length;
  if (name.size() < image_length) return out;  // too short for an image: no image file
  out.prefix = name.substr(0, a);
  out.image = name.substr(0, image_length);
  out.suffix = name.substr(image_length);
  if (name.size() == image_length) {
    out.kind = parsed_file_name::header;
    return out;
  }
  if (name[image_length] == '-') {
    std::size_t digits = image_length + 1;
    std::size_t end = digits;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    // Eighteen digits fit in 64 bits, so stoll cannot overflow. A "-" followed by no digit, or by
    // 19 or more, ends up as side; "-12x" is still a block, with number 12.
    if (end > digits && end - digits <= 18) {
      out.kind = parsed_file_name::block;
      out.number = std::stoll(name.substr(digits, end - digits));
      return out;
    }
  }
  out.kind = parsed_file_name::side;
  return out;
}

bool is_safe_file_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.' || name.find("..") != std::string::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '{' || c == '}' ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_repository_file_name(const std::string& name) {
  if (!is_safe_file_name(name)) return false;
  // Tested before parsing, because a name such as "a.chk" has no image part and would come out as
  // other.
  if (is_checksum_file_name(name)) return true;
  parsed_file_name p = parse_file_name(name);
  switch (p.kind) {
    case parsed_file_name::header:
      return true;
    case parsed_file_name::block:
      // Nothing but the number behind the "-".
      return name.find_first_not_of("0123456789", p.image.size() + 1) == std::string::npos;
    case parsed_file_name::side:
      // The index is in range, since side is set only for names longer than the image name. A lone
      // "." at the end is refused.
      return name[p.image.size()] == '.' && name.size() > p.image.size() + 1;
    default:
      return false;
  }
}

namespace {
constexpr const char* request_suffix = ".chk";
constexpr const char* result_suffix = ".result";
}  // namespace

std::string checksum_request_name(const std::string& key, const std::string& snapshot) {
  return key + snapshot + request_suffix;
}

std::string checksum_result_name(const std::string& request) { return request + result_suffix; }

std::string checksum_partial_name(const std::string& result, const std::string& machine_id) {
  return result + "." + machine_id;
}

bool is_checksum_file_name(const std::string& name) {
  if (!is_safe_file_name(name)) return false;
  const std::string result_tail = std::string(request_suffix) + result_suffix;
  if (ends_with(name, request_suffix) || ends_with(name, result_tail.c_str())) return true;
  // A partial answer: the machine id after the answer's name, one part.
  const std::size_t at = name.rfind(result_tail + ".");
  if (at == std::string::npos) return false;
  // For "x.chk.result.m1", at is 1 and the tail is 11 long, so the machine id starts at 13: "m1".
  const std::string machine = name.substr(at + result_tail.size() + 1);
  return !machine.empty() && machine.find('.') == std::string::npos;
}

bool is_image_name(const std::string& name) {
  return is_safe_file_name(name) && parse_file_name(name).kind == parsed_file_name::header;
}

}  // namespace server
