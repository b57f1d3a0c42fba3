/*
 * Writes small PE images into a temporary folder and checks what get_file_version_info reads back
 * from them. The tests describe a version_resource, let write_library turn it into lib.dll, and
 * compare the fixed numbers and the texts. Failures go through failure_of, which turns the
 * exception into a message and an error number that can be compared as a pair.
 */
#include "tessel/windows/file_version_info.hpp"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

#include "platform/pe/pe_image.hpp"
#include "platform/pe/version_resource.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

namespace {

using tessel::windows::file_version_info;
using tessel::windows::file_version_info_exception;

// The name is always lib.dll, so a test that needs two libraries at once needs two directories.
std::wstring write_library(const velmor_test::temp_dir& dir, const platform::version_resource& r) {
  auto image = platform::build_pe_image(platform::IMAGE_FILE_MACHINE_AMD64, platform::RT_VERSION,
                                        platform::build_version_block(r));
  velmor_test::write_file(dir / "lib.dll", std::string(image.begin(), image.end()));
  return platform::utf8_to_wide((dir / "lib.dll").string());
}

// A call that does not throw gives "no failure", which matches no expected pair. get_error_info
// returns null for a detail that was not attached; the empty text and 0 then fail the comparison
// instead of crashing the test.
std::pair<std::wstring, std::uint32_t> failure_of(const std::wstring& path) {
  try {
    file_version_info::get_file_version_info(path);
  } catch (const file_version_info_exception& e) {
    auto* m = boost::get_error_info<tessel::throw_wmessage_>(e);
    auto* n = boost::get_error_info<tessel::throw_errorno_>(e);
    return {m ? *m : L"", n ? *n : 0};
  }
  return {L"no failure", 0};
}

TEST(FileVersionInfo, ReadsNumbersAndTextsOfTheFirstTranslation) {
  velmor_test::temp_dir dir("fvi");
  platform::version_resource r;
  r.fixed.dwFileVersionMS = 0x000A0000;
  r.fixed.dwFileVersionLS = 0x45630001;
  r.fixed.dwProductVersionMS = 0x00020003;
  r.fixed.dwProductVersionLS = 0x00040005;
  r.fixed.dwFileDateMS = 7;
  r.fixed.dwFileDateLS = 8;
  // A table's name is language and code page in hex, so the first pair selects "040704e4". The
  // second pair, with 1200 being 0x04B0, names "040904b0". That table is stored first, so choosing
  // by table order would yield "Wrong table".
  r.translations = {{0x0407, 0x04E4}, {0x0409, 1200}};
  r.tables = {{L"040904b0", {{L"CompanyName", L"Wrong table"}}},
              {L"040704e4",
               {{L"CompanyName", L"Beispiel GmbH"},
                {L"ProductName", L"Produkt"},
                {L"InternalName", L"lib"},
                {L"OriginalFilename", L"lib.dll"},
                {L"LegalCopyright", L"\u00a9 Beispiel"}}}};
  auto info = file_version_info::get_file_version_info(write_library(dir, r));
  EXPECT_EQ(info.file_version_ms, 0x000A0000u);
  EXPECT_EQ(info.file_version_ls, 0x45630001u);
  EXPECT_EQ(info.product_version_ms, 0x00020003u);
  EXPECT_EQ(info.product_version_ls, 0x00040005u);
  // The test sets neither the flags mask nor the OS value, so these two come from the defaults of
  // version_resource.
  EXPECT_EQ(info.file_flags_mask, 0x3Fu);
  EXPECT_EQ(info.file_os, 0x40004u);
  EXPECT_EQ(info.file_date_ms, 7u);
  EXPECT_EQ(info.file_date_ls, 8u);
  EXPECT_EQ(info.language, 0x0407);
  EXPECT_EQ(info.code_page, 0x04E4);
  EXPECT_EQ(info.company_name, L"Beispiel GmbH");
  EXPECT_EQ(info.product_name, L"Produkt");
  EXPECT_EQ(info.internal_name, L"lib");
  EXPECT_EQ(info.original_filename, L"lib.dll");
  EXPECT_EQ(info.legal_copyright, L"\u00a9 Beispiel");
}

TEST(FileVersionInfo, LibraryWithoutTranslationTable) {
  velmor_test::temp_dir dir("fvi");
  platform::version_resource r;
  r.fixed.dwFileVersionMS = 0x00010000;
  // The table is present, but no translation entry leads to it, so the texts stay empty while the
  // fixed numbers are still read.
  r.tables = {{L"040904b0", {{L"CompanyName", L"Unreachable"}}}};
  auto info = file_version_info::get_file_version_info(write_library(dir, r));
  EXPECT_EQ(info.file_version_ms, 0x00010000u);
  EXPECT_EQ(info.language, 0);
  EXPECT_EQ(info.company_name, L"");
  EXPECT_EQ(info.legal_copyright, L"");
}

TEST(FileVersionInfo, FailuresRaiseWithTheSystemsErrorNumber) {
  velmor_test::temp_dir dir("fvi");
  // A well-formed image whose only resource has type 3 instead of RT_VERSION, so the lookup fails
  // on the resource and not on the file.
  auto icon = platform::build_pe_image(platform::IMAGE_FILE_MACHINE_I386, 3, {0, 1, 2, 3});
  velmor_test::write_file(dir / "icon.dll", std::string(icon.begin(), icon.end()));
  std::wstring missing = platform::utf8_to_wide((dir / "missing.dll").string());
  std::wstring no_resource = platform::utf8_to_wide((dir / "icon.dll").string());
  // Each cause keeps its own number: 87 for an empty path, 2 for a missing file, 1813 for a file
  // without a version resource. The last two also name the path in their message.
  EXPECT_EQ(failure_of(L""), std::make_pair(std::wstring(L"File path is empty."), 87u));
  EXPECT_EQ(failure_of(missing), std::make_pair(L"Can't get the file version info (" + missing + L")", 2u));
  EXPECT_EQ(failure_of(no_resource), std::make_pair(L"Can't get the file version info (" + no_resource + L")", 1813u));
}

}  // namespace
