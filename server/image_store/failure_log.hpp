// The error line of an exception caught by a catch-all: its diagnostic text
// when it carries one, else its message, else "Unknown exception".
#pragma once
#include <string>

namespace server {

// Call inside a catch block. Returns the text it logged.
std::wstring log_current_exception();

}  // namespace server
