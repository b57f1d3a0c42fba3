/*
 * Drives the registry calls against hive files kept under a temporary machine root, checking
 * return codes, name order and case, deletion, and what survives when processes compete or die.
 * The fixture sets the root before a test and closes the hives after it; its helpers create keys,
 * store text as UTF-16 and list names by index. The later tests fork, so that separate processes
 * work on one hive file, with pipes holding the children back until they can run together.
 * Children report only through their exit status or the signal that ended them, and the parent
 * then reads the hive to see what was kept.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

using namespace platform;

namespace {

// Each test gets its own machine, so hives start empty.
class registry_hive : public ::testing::Test {
 protected:
  void SetUp() override { set_machine_root(root_.path()); }
  // The order matters: the hook goes first so that it cannot fire again, and the hives are closed
  // before the root is reset. The directory itself is removed later, when the fixture is
  // destroyed, so no hive is open in it by then.
  void TearDown() override {
    registry_store::set_write_hook(nullptr);
    registry_store::close_all();
    set_machine_root({});
  }

  // Makes the missing keys along the path as well. A failure is recorded without stopping the
  // test, because a gtest ASSERT cannot be used in a function that returns a value; the caller
  // gets the handle and has to close it.
  HKEY create(const wchar_t* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, access, nullptr, &k, nullptr), ERROR_SUCCESS)
        << wide_to_utf8(path);
    return k;
  }
  // Stores the text as UTF-16LE bytes with a two-byte terminator, whatever the width of wchar_t.
  // The size counts the terminator, so L"x" is stored as 4 bytes.
  static LSTATUS set_text(HKEY k, const wchar_t* name, const std::wstring& text) {
    auto le = wide_to_utf16le(text);
    le.push_back(0);
    le.push_back(0);
    return RegSetValueExW(k, name, 0, REG_SZ, le.data(), static_cast<DWORD>(le.size()));
  }
  // Lists by rising index until a call fails. Any error ends the list, not just the end of the
  // items, so a bad handle gives an empty list.
  static std::vector<std::wstring> subkeys(HKEY k) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      // Set again for each name, because the call replaces the capacity with the length of the
      // name it returned.
      DWORD n = 256;
      if (RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(name, n);
    }
    return names;
  }
  // The unnamed default value appears here as an empty string.
  static std::vector<std::wstring> values(HKEY k) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD n = 256;
      if (RegEnumValueW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(name, n);
    }
    return names;
  }

  velmor_test::temp_dir root_{"machine"};
};

TEST_F(registry_hive, error_numbers_callers_branch_on) {
  // This key has exactly one subkey and one value: index 1 is therefore past the end for both
  // enumerations below, and the subkey is what makes the plain delete fail.
  HKEY writable = create(L"Software\\Orvane\\Errors");
  HKEY child = create(L"Software\\Orvane\\Errors\\Child");
  ASSERT_EQ(set_text(writable, L"Name", L"value"), ERROR_SUCCESS);
  HKEY reader = nullptr;
  // Opened on the same key as the writable handle, which shows that the right to write belongs to
  // the handle and not to the key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Orvane\\Errors", 0, KEY_READ, &reader), ERROR_SUCCESS);
  // The key is deleted by path while this handle stays open, so later calls through the handle can
  // be told apart from calls on a missing key.
  HKEY doomed = create(L"Software\\Orvane\\Doomed");
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Orvane\\Doomed"), ERROR_SUCCESS);
  // Only the stale handle value is kept. No row before the one that uses it opens a key
  // successfully, so the value cannot have been given to another key by then.
  HKEY closed = create(L"Software\\Orvane\\Closed");
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);

  // The rows run from top to bottom and share handles, so the row that closes the deleted key's
  // handle must stay after the rows that still use it.
  struct row {
    const char* what;
    std::function<LSTATUS()> call;
    LSTATUS expected;
  } rows[] = {
      {"missing key", [] { HKEY k; return RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Nope", 0, KEY_READ, &k); },
       ERROR_FILE_NOT_FOUND},
      {"missing value", [&] { return RegQueryValueExW(writable, L"Nope", nullptr, nullptr, nullptr, nullptr); },
       ERROR_FILE_NOT_FOUND},
      {"deleting a missing value", [&] { return RegDeleteValueW(writable, L"Nope"); }, ERROR_FILE_NOT_FOUND},
      {"write through a read handle", [&] { return set_text(reader, L"X", L"y"); }, ERROR_ACCESS_DENIED},
      {"delete value through a read handle", [&] { return RegDeleteValueW(reader, L"Name"); }, ERROR_ACCESS_DENIED},
      {"create below a read handle",
       [&] { HKEY k; return RegCreateKeyExW(reader, L"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr); },
       ERROR_ACCESS_DENIED},
      {"deleting a key with subkeys", [] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Orvane\\Errors"); },
       ERROR_ACCESS_DENIED},
      {"closed handle", [&] { return RegQueryValueExW(closed, L"Name", nullptr, nullptr, nullptr, nullptr); },
       ERROR_INVALID_HANDLE},
      {"null handle", [] { return RegCloseKey(nullptr); }, ERROR_INVALID_HANDLE},
      {"short name buffer",
       [&] { wchar_t n[3]; DWORD len = 3; return RegEnumKeyExW(writable, 0, n, &len, nullptr, nullptr, nullptr, nullptr); },
       ERROR_MORE_DATA},
      {"short data buffer",
       [&] { BYTE d[4]; DWORD len = 4; return RegQueryValueExW(writable, L"Name", nullptr, nullptr, d, &len); },
       ERROR_MORE_DATA},
      {"end of subkeys",
       [&] { wchar_t n[64]; DWORD len = 64; return RegEnumKeyExW(writable, 1, n, &len, nullptr, nullptr, nullptr, nullptr); },
       ERROR_NO_MORE_ITEMS},
      {"end of values",
       [&] { wchar_t n[64]; DWORD len = 64; return RegEnumValueW(writable, 1, n, &len, nullptr, nullptr, nullptr, nullptr); },
       ERROR_NO_MORE_ITEMS},
      {"key deleted under its handle (read)",
       [&] { return RegQueryValueExW(doomed, L"X", nullptr, nullptr, nullptr, nullptr); }, ERROR_KEY_DELETED},
      {"key deleted under its handle (write)", [&] { return set_text(doomed, L"X", L"y"); }, ERROR_KEY_DELETED},
      {"key deleted under its handle (create)",
       [&] { HKEY k; return RegCreateKeyExW(doomed, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr); },
       ERROR_KEY_DELETED},
      {"closing a handle of a deleted key", [&] { return RegCloseKey(doomed); }, ERROR_SUCCESS},
      {"leading backslash", [] { HKEY k; return RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"\\Software", 0, KEY_READ, &k); },
       ERROR_BAD_PATHNAME},
      {"either view flag opens the one view",
       [] { HKEY k; return RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Orvane", 0, KEY_READ | KEY_WOW64_32KEY, &k); },
       ERROR_SUCCESS},
  };
  for (const auto& r : rows) EXPECT_EQ(r.call(), r.expected) << r.what;

  // The short data buffer reported the size it needs.
  DWORD needed = 2;
  BYTE small[2];
  EXPECT_EQ(RegQueryValueExW(writable, L"Name", nullptr, nullptr, small, &needed), ERROR_MORE_DATA);
  EXPECT_EQ(needed, 12u);  // "value" and its terminator in UTF-16
  for (HKEY k : {writable, child, reader}) RegCloseKey(k);
}

TEST_F(registry_hive, names_keep_case_and_compare_without_it_in_windows_order) {
  HKEY k = create(L"Software\\Order");
  for (const wchar_t* name : {L"beta", L"Alpha", L"gamma", L"_under", L"Zulu"}) {
    HKEY s = nullptr;
    ASSERT_EQ(RegCreateKeyExW(k, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &s, nullptr), ERROR_SUCCESS);
    RegCloseKey(s);
  }
  // Upper-case order: '_' (0x5F) sorts after the letters.
  EXPECT_EQ(subkeys(k), (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma", L"Zulu", L"_under"}));
  DWORD disposition = 0;
  HKEY again = nullptr;
  // Another spelling of the path must open the existing Alpha; a second key would also raise the
  // subkey count checked below from 5 to 6.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\order\\ALPHA", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &again, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  // Values: in the order first written; rewriting keeps the place and the name's case.
  ASSERT_EQ(set_text(k, L"Zed", L"1"), ERROR_SUCCESS);
  ASSERT_EQ(set_text(k, L"alpha", L"2"), ERROR_SUCCESS);
  ASSERT_EQ(set_text(k, L"", L"default"), ERROR_SUCCESS);
  ASSERT_EQ(set_text(k, L"ZED", L"3"), ERROR_SUCCESS);
  EXPECT_EQ(values(k), (std::vector<std::wstring>{L"Zed", L"alpha", L""}));
  BYTE data[16];
  DWORD size = sizeof data, type = 0;
  ASSERT_EQ(RegQueryValueExW(k, L"zed", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The rewrite under the name ZED replaced "1" with "3": one UTF-16 unit and its terminator, 4
  // bytes.
  EXPECT_EQ(std::vector<BYTE>(data, data + size), (std::vector<BYTE>{'3', 0, 0, 0}));

  DWORD count = 0, longest = 0, value_count = 0, longest_data = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &count, &longest, nullptr, &value_count, nullptr,
                             &longest_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 5u);
  // The longest name is "_under": 6 characters, with no terminator counted. The longest data below
  // is in bytes and does count it: (7 + 1) * 2 = 16.
  EXPECT_EQ(longest, 6u);
  EXPECT_EQ(value_count, 3u);
  EXPECT_EQ(longest_data, 16u);  // "default" + terminator
  RegCloseKey(again);
  RegCloseKey(k);
}

// The comparison form of a name is stored in the hive, so a process that runs
// in another locale must still find a key written by this one.
TEST_F(registry_hive, name_case_does_not_follow_the_process_locale) {
  // Copied into a string, because a later setlocale call may overwrite the text the returned
  // pointer refers to.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  // In the "C" locale the C library's case functions change ASCII letters only, so a comparison
  // form built with them would leave the umlauts in lower case and the upper-case lookups below
  // would miss.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  HKEY k = create(L"Software\\\u00e4rger");
  ASSERT_EQ(set_text(k, L"\u00fcber", L"1"), ERROR_SUCCESS);
  RegCloseKey(k);
  std::setlocale(LC_CTYPE, before.c_str());

  HKEY again = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\\u00c4RGER", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &again, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  DWORD type = 0;
  // With no data buffer and no size, the query only asks whether the value exists and what type it
  // has.
  EXPECT_EQ(RegQueryValueExW(again, L"\u00dcBER", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(values(again), (std::vector<std::wstring>{L"\u00fcber"}));
  RegCloseKey(again);
}

TEST_F(registry_hive, tree_deletion_and_empty_values) {
  // One call makes the whole chain, so A has B below it, and C below that, when its tree is
  // emptied.
  HKEY k = create(L"Software\\Tree\\A\\B\\C");
  RegCloseKey(k);
  HKEY a = create(L"Software\\Tree\\A");
  ASSERT_EQ(RegSetValueExW(a, L"Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  // Starts at 99 so that the 0 checked below must have been written by the call.
  DWORD size = 99, type = 0;
  ASSERT_EQ(RegQueryValueExW(a, L"Empty", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  // A null subkey empties the key and keeps it.
  ASSERT_EQ(RegDeleteTreeW(a, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(subkeys(a).empty());
  EXPECT_TRUE(values(a).empty());
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Tree"), ERROR_SUCCESS);
  // The handle outlives its key and reports the deletion, while the same delete by path below
  // finds nothing. The handle still has to be closed.
  EXPECT_EQ(RegQueryValueExW(a, L"Empty", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Tree"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(a);
}

TEST_F(registry_hive, two_processes_writing_one_key_lose_nothing) {
  HKEY k = create(L"Software\\Shared");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  constexpr int per_process = 150;
  // Counts failures instead of asserting, because it also runs in the child, where a gtest failure
  // would never reach the parent's result.
  auto writer = [&](const wchar_t* prefix) {
    int failures = 0;
    for (int i = 0; i < per_process; ++i)
      if (set_text(k, (std::wstring(prefix) + std::to_wstring(i)).c_str(), L"x") != ERROR_SUCCESS) ++failures;
    return failures;
  };
  // Forked after the key was opened, so both processes write through the same inherited handle.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    // Waits for the parent's byte so that the two loops overlap. Exit code 2 means the wait
    // failed, 1 that a write failed.
    if (read(go[0], &c, 1) != 1) _exit(2);
    // Leaves with _exit so that the child runs neither the remaining tests nor the fixture's
    // cleanup, which would delete the directory the parent is using.
    _exit(writer(L"child") == 0 ? 0 : 1);
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int parent_failures = writer(L"parent");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parent_failures, 0);
  auto names = values(k);
  // The prefixes keep the names distinct, so 2 * 150 = 300 values must exist; a smaller number
  // means one process's write undid the other's.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(2 * per_process));
  std::size_t from_child = 0;
  for (const auto& n : names) from_child += n.rfind(L"child", 0) == 0;
  EXPECT_EQ(from_child, static_cast<std::size_t>(per_process));
  close(go[0]);
  close(go[1]);
  RegCloseKey(k);
}

// Programs starting together on a new machine all open a hive that does not
// exist yet; every one of them gets it.
TEST_F(registry_hive, many_processes_creating_the_hive_at_once_all_succeed) {
  constexpr int rounds = 6, processes = 24;
  for (int round = 0; round < rounds; ++round) {
    velmor_test::temp_dir fresh("fresh");
    // Set before the forks, so that the children inherit a root that has no hive yet.
    set_machine_root(fresh.path());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Each child has to drop its own copy of the write end, or its read would never see the
        // end of the pipe. Since the later children hold copies too, nobody is released until all
        // of them have started and closed theirs.
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(100);  // released when the pipe closes
        HKEY k = nullptr;
        LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\P" + std::to_wstring(i)).c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &k, nullptr);
        // An exit status carries only 8 bits, so the error is folded into 1 to 100 and can never
        // look like success: error 5 exits with 6.
        _exit(rc == ERROR_SUCCESS ? 0 : static_cast<int>(rc % 100 + 1));
      }
      children.push_back(child);
    }
    close(go[0]);
    // Closing the parent's write end lifts the last hold on the children, so this must come before
    // the waits or they would never return.
    close(go[1]);
    int failed = 0;
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "round " << round;
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, &software), ERROR_SUCCESS);
    // Each child made a key of its own name, so 24 subkeys prove that no process replaced a hive
    // another had just created.
    EXPECT_EQ(subkeys(software).size(), static_cast<std::size_t>(processes));
    RegCloseKey(software);
    // The hive has to be closed before this round's directory is removed and the next round moves
    // the root.
    registry_store::close_all();
  }
  set_machine_root(root_.path());
}

TEST_F(registry_hive, a_process_killed_during_a_write_leaves_the_hive_readable) {
  HKEY k = create(L"Software\\Crash");
  ASSERT_EQ(set_text(k, L"Before", L"kept"), ERROR_SUCCESS);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Dies inside the write transaction, after the change and before commit.
    registry_store::set_write_hook([](const char*) { raise(SIGKILL); });
    set_text(k, L"Before", L"torn");
    set_text(k, L"During", L"lost");
    // Reached only if the hook never fired; the parent then sees a normal exit and the signal
    // check fails.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Makes the checks below open the hive afresh from its file. The key handle stays usable across
  // this and is queried again below.
  registry_store::close_all();
  EXPECT_EQ(registry_store::check_hive(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  BYTE data[32];
  DWORD size = sizeof data;
  ASSERT_EQ(RegQueryValueExW(k, L"Before", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  // The last two bytes are the stored terminator and are left out of the comparison.
  EXPECT_EQ(utf16le_to_wide(data, size - 2), L"kept");
  EXPECT_EQ(RegQueryValueExW(k, L"During", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // Writing must still work, which shows that the killed process left no lock or half-done
  // transaction in the way.
  EXPECT_EQ(set_text(k, L"After", L"written"), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(registry_hive, a_damaged_hive_is_reported_and_left_alone) {
  auto file = registry_store::hive_path(HKEY_CURRENT_USER);
  // Nothing has opened this hive in the test, so its folder may not exist yet.
  std::filesystem::create_directories(file.parent_path());
  std::string garbage(4096, '\x5A');
  velmor_test::write_file(file, garbage);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &k), ERROR_BADDB);
  EXPECT_EQ(registry_store::check_hive(HKEY_CURRENT_USER), ERROR_BADDB);
  // Comparing the bytes proves that neither the failed open nor the check rebuilt or replaced the
  // file.
  EXPECT_EQ(velmor_test::read_file(file), garbage);
}

}  // namespace
