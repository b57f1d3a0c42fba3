#include <gtest/gtest.h>

#include <string>

#include "tessel/common/exception.hpp"

using namespace tessel;

namespace sample {
struct sample_exception : exception_base {};

namespace ns {
struct widget {
  [[noreturn]] static void create() { throw_located_error(sample_exception, L"UuidCreate Failed", 0x80070005u); }
  widget& operator=(const widget&) { throw_located(sample_exception, L"assign"); }
};
}  // namespace ns
}  // namespace sample
using sample::sample_exception;
namespace ns = sample::ns;

TEST(exception, diagnostic_text_of_a_located_throw) {
  try {
    ns::widget::create();
    FAIL();
  } catch (const exception_base& e) {
    std::wstring t = get_diagnostic_message(&e);
    std::wstring file = L"" __FILE__;
    ASSERT_EQ(t.substr(0, file.size()), std::wstring(file.begin(), file.end()));
    EXPECT_NE(t.find(L") : sample::ns::widget::create - UuidCreate Failed (0x80070005)"),
              std::wstring::npos)
        << t;
  }
}

TEST(exception, catchable_as_every_base_and_what_is_not_the_message) {
  try {
    ns::widget w;
    w = ns::widget();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("assign"), std::string::npos);
    const auto* be = dynamic_cast<const boost::exception*>(&e);
    ASSERT_NE(be, nullptr);
    EXPECT_NE(get_diagnostic_message(be).find(L" : sample::ns::widget::operator = - assign"), std::wstring::npos);
  }
  EXPECT_THROW(ns::widget::create(), sample_exception);
  EXPECT_THROW(ns::widget::create(), boost::exception);
  std::exception_ptr p;
  try {
    ns::widget::create();
  } catch (...) {
    p = std::current_exception();
  }
  EXPECT_NE(get_diagnostic_message(p).find(L"UuidCreate Failed"), std::wstring::npos);
}

TEST(exception, absent_parts_are_left_out) {
  EXPECT_EQ(get_diagnostic_message(static_cast<const boost::exception*>(nullptr)), L"");
  sample_exception only_message;
  only_message << throw_wmessage_(L"just this");
  EXPECT_EQ(get_diagnostic_message(&only_message), L" - just this");
  sample_exception no_function;
  no_function << throw_wfile_(L"f.cpp") << throw_wmessage_(L"m") << throw_errorno_(5);
  no_function << boost::throw_line(12);
  EXPECT_EQ(get_diagnostic_message(&no_function), L"f.cpp(12) - m (0x00000005)");
}

TEST(exception, plain_function_names) {
  struct row {
    const char* pretty;
    const char* plain;
  } rows[] = {
      {"static tessel::guid_ tessel::guid_::create()", "tessel::guid_::create"},
      {"tessel::guid_& tessel::guid_::operator=(const tessel::guid_&)", "tessel::guid_::operator ="},
      {"bool tessel::x::operator()(int) const", "tessel::x::operator ()"},
      {"void tessel::ntp_client::get_time(const std::wstring&)", "tessel::ntp_client::get_time"},
      {"std::vector<int> a::b<T>::c(std::map<int, int>) [with T = int]", "a::b<T>::c"},
      {"tessel::windows::file_version_info::file_version_info(const std::wstring&)",
       "tessel::windows::file_version_info::file_version_info"},
      // The brackets of comparison and shift operators are no template's.
      {"bool tessel::guid_::operator<(const tessel::guid_&) const", "tessel::guid_::operator <"},
      {"bool tessel::guid_::operator<=(const tessel::guid_&) const", "tessel::guid_::operator <="},
      {"std::wostream& tessel::operator<<(std::wostream&, const tessel::guid_&)", "tessel::operator <<"},
      {"bool a::b<T>::operator>(const a::b<T>&) const [with T = int]", "a::b<T>::operator >"},
      {"std::strong_ordering a::operator<=>(const a&) const", "a::operator <=>"},
      {"T* a::p<T>::operator->() const", "a::p<T>::operator ->"},
  };
  for (const auto& r : rows) EXPECT_EQ(plain_function_name(r.pretty), r.plain) << r.pretty;
}
