// Located exceptions: every throw records where it happened (source file,
// function, line), what happened (a wide message) and, where there is one,
// the error number. get_diagnostic_message turns a caught one into one line.
#pragma once
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <cstdint>
#include <exception>
#include <string>

namespace tessel {

struct exception_base : virtual boost::exception, virtual std::exception {};

using throw_wfile_ = boost::error_info<struct tag_throw_wfile, std::wstring>;
using throw_wfunction_ = boost::error_info<struct tag_throw_wfunction, std::wstring>;
using throw_wmessage_ = boost::error_info<struct tag_throw_wmessage, std::wstring>;
using throw_errorno_ = boost::error_info<struct tag_throw_errorno, std::uint32_t>;

// "path(line) : function - message (0xNNNNNNNN)", leaving absent parts out;
// empty for a null pointer.
std::wstring get_diagnostic_message(const boost::exception* e);
// The same for any caught exception: a library exception as above, another
// std::exception by its what() text, anything else as "unknown exception".
std::wstring get_diagnostic_message(const std::exception_ptr& e);

// The plain qualified name of a function from the compiler's signature text:
// "tessel::guid_::create" from "static tessel::guid_ tessel::guid_::create()";
// operators read "tessel::guid_::operator =".
std::string plain_function_name(const char* pretty);

namespace detail {
std::wstring widen(const char* s);
// A copy of text that lives until the process ends (Boost keeps the function
// name of a throw as a plain pointer).
const char* intern(const std::string& text);

template <class E>
[[noreturn]] void throw_located(const char* file, const char* pretty, int line, const std::wstring& message,
                                const std::uint32_t* error) {
  E e;
  std::string function = plain_function_name(pretty);
  e << throw_wfile_(widen(file)) << throw_wfunction_(widen(function.c_str()));
  if (error) e << throw_errorno_(*error);
  e << throw_wmessage_(message);
  boost::throw_exception(e, boost::source_location(file, static_cast<boost::uint_least32_t>(line), intern(function)));
}

template <class E>
[[noreturn]] void throw_located_error(const char* file, const char* pretty, int line, const std::wstring& message,
                                      std::uint32_t error) {
  throw_located<E>(file, pretty, line, message, &error);
}
}  // namespace detail

}  // namespace tessel

// throw_located(type, message) and throw_located_error(type, message, error
// number): raise a located exception of the type from the current function.
#define throw_located(type, message) \
  ::tessel::detail::throw_located<type>(__FILE__, __PRETTY_FUNCTION__, __LINE__, (message), nullptr)
#define throw_located_error(type, message, error)                                                      \
  ::tessel::detail::throw_located_error<type>(__FILE__, __PRETTY_FUNCTION__, __LINE__, (message), \
                                              static_cast<std::uint32_t>(error))
