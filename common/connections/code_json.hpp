// The security code of a registration as the management console takes it:
// {"code": "<code>"} in the indented form of the property-tree JSON writer.
#pragma once
#include <string>

namespace cloud::quill {

std::string code_json(const std::string& code);

}  // namespace cloud::quill
