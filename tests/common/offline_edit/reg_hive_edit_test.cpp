// The offline hive editor: how key paths map into the loaded hives, what
// is refused, and that the hives are unloaded and written back.
#include <sys/wait.h>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>
#include <optional>

#include "common/offline_edit/reg_hive_edit.hpp"
#include "offline_edit_fixture.hpp"
#include "tessel/common/exception.hpp"

using namespace platform;
using namespace offline_edit_test;
using offline_edit::reg_hive_edit;

namespace {

std::uint32_t error_of(const reg_hive_edit::exception& e) {
  auto* n = boost::get_error_info<tessel::throw_errorno_>(e);
  return n ? *n : 0;
}
std::wstring message_of(const reg_hive_edit::exception& e) {
  auto* m = boost::get_error_info<tessel::throw_wmessage_>(e);
  return m ? *m : L"";
}

TEST_F(offline_hives, paths_map_into_the_loaded_hives_and_nowhere_else) {
  reg_hive_edit editor(wide(config_));
  EXPECT_EQ(editor.current_control_set(), L"ControlSet001");
  EXPECT_EQ(editor.hive_key_name(L"system"), L"_system00000000");
  HKEY own = nullptr;
  ASSERT_EQ(editor.open_key(HKEY_LOCAL_MACHINE, L"SYSTEM\\Select", 0, KEY_READ, &own), ERROR_SUCCESS);

  struct mapping {
    HKEY root;
    const wchar_t* path;
    std::optional<std::wstring> mapped;  // none: refused
  };
  const mapping cases[] = {
      {HKEY_LOCAL_MACHINE, L"\\SYSTEM\\CurrentControlSet\\Services\\Disk",
       L"_system00000000\\ControlSet001\\Services\\Disk"},
      {HKEY_LOCAL_MACHINE, L"system\\currentcontrolset\\control", L"_system00000000\\ControlSet001\\control"},
      {HKEY_LOCAL_MACHINE, L"SYSTEM\\\\CurrentControlSet\\Enum\\\\PCI", L"_system00000000\\ControlSet001\\Enum\\\\PCI"},
      {HKEY_LOCAL_MACHINE, L"SYSTEM\\ControlSet002\\Services", L"_system00000000\\ControlSet002\\Services"},
      {HKEY_LOCAL_MACHINE, L"SYSTEM", L"_system00000000"},
      {HKEY_LOCAL_MACHINE, L"SYSTEM\\", L"_system00000000"},
      {HKEY_LOCAL_MACHINE, L"Software\\Microsoft", L"_software00000000\\Microsoft"},
      // Only the system hive has a current control set.
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\CurrentControlSet\\X", L"_software00000000\\CurrentControlSet\\X"},
      {HKEY_LOCAL_MACHINE, L"SECURITY\\Policy", L"_security00000000\\Policy"},
      {HKEY_LOCAL_MACHINE, L"_SYSTEM00000000\\Select", L"_system00000000\\Select"},
      {HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION", std::nullopt},
      {HKEY_LOCAL_MACHINE, L"", std::nullopt},
      {HKEY_LOCAL_MACHINE, nullptr, std::nullopt},
      {HKEY_CURRENT_USER, L"Software\\Velmor", std::nullopt},
      {HKEY_USERS, L"SYSTEM\\CurrentControlSet", std::nullopt},
      {HKEY_CLASSES_ROOT, L"CLSID", std::nullopt},
      {own, L"Anything\\Below", L"Anything\\Below"},
  };
  for (const auto& c : cases) {
    std::wstring mapped;
    std::string what = c.path ? wide_to_utf8(c.path) : "(null)";
    bool ok = editor.map_offline_key_path(c.root, c.path, mapped);
    EXPECT_EQ(ok, c.mapped.has_value()) << what;
    if (ok && c.mapped) {
      EXPECT_EQ(mapped, *c.mapped) << what;
    }
  }
  // A hive of the table that is not loaded throws its message, error 2.
  try {
    std::wstring mapped;
    editor.map_offline_key_path(HKEY_LOCAL_MACHINE, L"BCD\\Objects", mapped);
    ADD_FAILURE() << "no exception";
  } catch (const reg_hive_edit::exception& e) {
    EXPECT_EQ(error_of(e), 2u);
    EXPECT_EQ(message_of(e), L"BCD hive file is not loaded.");
  }
  // Refused paths never reach this machine's own registry.
  HKEY k = nullptr;
  EXPECT_EQ(editor.create_key(HKEY_CURRENT_USER, L"Software\\Velmor", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(editor.delete_tree(HKEY_LOCAL_MACHINE, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Velmor", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(editor.close_key(own), ERROR_SUCCESS);
}

TEST_F(offline_hives, a_folder_with_only_a_store_and_one_without_a_control_set) {
  fs::path boot = root_ / "Boot";
  fs::create_directories(boot);
  velmor_test::make_hive(boot / "bcd", "[\\Objects]\n\n");
  velmor_test::make_hive(boot / "system", "[\\Select]\n\"Default\"=dword:00000000\n\n");
  reg_hive_edit editor(wide(boot));
  EXPECT_EQ(editor.current_control_set(), L"");
  std::wstring mapped;
  ASSERT_TRUE(editor.map_offline_key_path(HKEY_LOCAL_MACHINE, L"BCD\\Objects\\{x}", mapped));
  EXPECT_EQ(mapped, L"_bcd00000000\\Objects\\{x}");
  ASSERT_TRUE(editor.map_offline_key_path(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services", mapped));
  EXPECT_EQ(mapped, L"_system00000000\\CurrentControlSet\\Services");
  EXPECT_THROW(editor.map_offline_key_path(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft", mapped),
               reg_hive_edit::exception);
}

TEST_F(offline_hives, editors_take_distinct_names_and_a_file_loads_once) {
  fs::path second = root_ / "second";
  fs::create_directories(second);
  fs::copy_file(config_ / "SYSTEM", second / "system");
  reg_hive_edit first(wide(config_));
  {
    reg_hive_edit other(wide(second));
    EXPECT_EQ(other.hive_key_name(L"system"), L"_system00000001");
  }
  // Another process picks the next free name too.
  pid_t child = ::fork();
  if (child == 0) {
    int code = 3;
    try {
      reg_hive_edit other(wide(second));
      code = other.hive_key_name(L"system") == L"_system00000001" ? 0 : 1;
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The same folder again: its files are loaded already.
  try {
    reg_hive_edit again(wide(config_));
    ADD_FAILURE() << "no exception";
  } catch (const reg_hive_edit::exception& e) {
    EXPECT_EQ(error_of(e), static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_NE(message_of(e).find(L"RegLoadKeyW( HKEY_LOCAL_MACHINE, _system00000001, \""), std::wstring::npos)
        << wide_to_utf8(message_of(e));
  }
  // The first editor's hives are untouched by the failed one.
  HKEY k = nullptr;
  EXPECT_EQ(first.open_key(HKEY_LOCAL_MACHINE, L"SYSTEM\\Select", 0, KEY_READ, &k), ERROR_SUCCESS);
  first.close_key(k);
}

TEST_F(offline_hives, a_key_left_open_does_not_keep_the_hive_loaded) {
  {
    reg_hive_edit editor(wide(config_));
    HKEY k = nullptr;
    ASSERT_EQ(editor.create_key(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\velmor", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    DWORD start = 0;
    ASSERT_EQ(editor.set_value(k, L"Start", 0, REG_DWORD, reinterpret_cast<BYTE*>(&start), 4), ERROR_SUCCESS);
    // k stays open: the unload fails once, the editor closes its keys and retries.
  }
  HKEY probe = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"_system00000000", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(velmor_test::hivexget(config_ / "SYSTEM", "\\ControlSet001\\Services\\velmor", "Start"), "0");
  reg_hive_edit again(wide(config_));
  EXPECT_EQ(again.hive_key_name(L"system"), L"_system00000000");
}

}  // namespace
