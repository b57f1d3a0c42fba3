// Compiled by ctest with one FORMAT_CASE_* defined: every case but "valid"
// must fail to compile, proving that format texts are checked against their
// arguments at compile time.
#include <cstdint>
#include <string>

#include "tessel/common/format.hpp"

void use() {
#if defined(FORMAT_CASE_valid)
  tessel::wformat(L"%s %S %I64u %d %p", std::wstring(), std::string(), std::uint64_t{1}, 2, static_cast<void*>(nullptr));
#elif defined(FORMAT_CASE_narrow_for_wide)
  tessel::wformat(L"%s", std::string("narrow text for a wide conversion"));
#elif defined(FORMAT_CASE_too_few)
  tessel::wformat(L"%d %d", 1);
#elif defined(FORMAT_CASE_too_many)
  tessel::wformat(L"%d", 1, 2);
#elif defined(FORMAT_CASE_wide_integer)
  tessel::wformat(L"%d", std::uint64_t{1});
#elif defined(FORMAT_CASE_percent_n)
  tessel::wformat(L"%n", 1);
#elif defined(FORMAT_CASE_number_for_text)
  tessel::wformat(L"%s", 5);
#endif
}
