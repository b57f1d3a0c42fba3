// Hive files loaded into the registry: edits land in the real file (read
// back by hivexregedit and hivexget), the file is never torn, dirty hives
// are refused, other processes see the mount and a dead loader's mount goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <chrono>
#include <thread>

#include "disk_images.hpp"
#include "hive_damage.hpp"
#include "hive_files.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/durable_file.hpp"
#include "platform/host/host_identity.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/hive_mount.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

using namespace platform;
using namespace velmor_test;
namespace fs = std::filesystem;

namespace {

// Privileges belong to the thread that enables them, so worker threads and forked children call
// this themselves before RegLoadKeyW. A thread that skips it gets ERROR_PRIVILEGE_NOT_HELD.
void enable_restore_privileges() {
  enable_thread_privilege(L"SeRestorePrivilege");
  enable_thread_privilege(L"SeBackupPrivilege");
}

// Gives each test its own machine root inside a temporary directory, so mounts, locks and hives of
// one test cannot meet those of another.
class hive_mount : public ::testing::Test {
 protected:
  void SetUp() override {
    set_machine_root(root_.path() / "machine");
    enable_restore_privileges();
  }
  // The write-back hook is set through a static call and would outlive the test, so it is cleared
  // first. Stores are closed while the machine root still points at this test's directory, and the
  // root is reset last.
  void TearDown() override {
    registry_detail::mounted_hive::set_write_back_hook(nullptr);
    registry_store::close_all();
    set_machine_root({});
  }

  // Builds the bytes a REG_SZ value holds: UTF-16LE text and a two-byte terminator. L"1" becomes
  // 31 00 00 00, four bytes. The result serves both as input to set_sz and as the expected value
  // for query.
  static std::string sz(const std::wstring& text) {
    auto b = wide_to_utf16le(text);
    b.push_back(0);
    b.push_back(0);
    return std::string(b.begin(), b.end());
  }
  // The size passed includes the terminator that sz appended. The bytes sit in a named local so
  // that the pointer stays valid for the whole call.
  static LSTATUS set_sz(HKEY k, const wchar_t* name, const std::wstring& text) {
    std::string b = sz(text);
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(b.data()), static_cast<DWORD>(b.size()));
  }
  static std::string query(HKEY k, const wchar_t* name) {
    DWORD size = 0;
    if (RegQueryValueExW(k, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return "<none>";
    std::string data(size, '\0');
    EXPECT_EQ(RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    return data;
  }

  // Fills the hive to 16 MiB: 32 keys of one value of 512 KiB under Data
  // (the library writes a value as one cell of at most 1 MB, and each change
  // of a key rewrites all of its values), and a 64-byte Data\v0.
  void fill_sixteen_mib() {
    // Expects a sound hive at hive_ that is not loaded. A failed ASSERT returns from this helper
    // alone, so callers test HasFatalFailure() before they go on.
    ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"big", hive_.wstring().c_str()), ERROR_SUCCESS);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"big\\Data", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // 512 << 10 is 524288 bytes, and 32 of these make 16 MiB.
    std::string blob(512 << 10, 'a');
    for (int i = 0; i < 32; ++i) {
      HKEY part = nullptr;
      ASSERT_EQ(RegCreateKeyExW(k, (L"k" + std::to_wstring(i)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &part, nullptr),
                ERROR_SUCCESS);
      ASSERT_EQ(RegSetValueExW(part, L"v", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                               static_cast<DWORD>(blob.size())),
                ERROR_SUCCESS);
      RegCloseKey(part);
    }
    // v0 sits directly under Data, where the kill tests later rewrite v3. Each such change
    // rewrites v0 too, so reading v0 afterwards probes a part of the hive that the interrupted
    // writes touched.
    ASSERT_EQ(RegSetValueExW(k, L"v0", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()), 64), ERROR_SUCCESS);
    RegCloseKey(k);
    // The unload writes the hive back. Every handle under the mount has to be closed by now, or it
    // would be refused with ERROR_ACCESS_DENIED.
    ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"big"), ERROR_SUCCESS);
  }

  // Must stay declared before hive_, whose initializer uses it; members are initialized in
  // declaration order.
  temp_dir root_{"hive"};
  fs::path hive_ = root_ / "SYSTEM";
};

TEST_F(hive_mount, edits_reach_the_hive_file_and_stay_out_of_the_live_registry) {
  make_hive(hive_,
            "[\\Select]\n\"Default\"=dword:00000001\n\n[\\ControlSet001]\n\n[\\ControlSet001\\Services]\n\n"
            "[\\ControlSet001\\Services\\disk]\n\"Start\"=dword:00000000\n\"ImagePath\"=\"disk.sys\"\n");
  ::chmod(hive_.c_str(), 0640);
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000", hive_.wstring().c_str()), ERROR_SUCCESS);

  // The private copy is the owner's alone while the hive is loaded.
  struct stat st {};
  // Without this flag the loop below would pass when it finds no copy to check.
  bool found_copy = false;
  for (auto& e : fs::directory_iterator(machine_root() / "registry" / "mounts"))
    if (e.path().extension() == ".hive") {
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      found_copy = true;
    }
  EXPECT_TRUE(found_copy);

  HKEY disk = nullptr;
  // The mount name and the path components differ in case from what was loaded and stored, so this
  // open succeeds only if lookup ignores case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"_SYSTEM00000000\\controlset001\\SERVICES\\Disk", 0, KEY_ALL_ACCESS,
                          &disk),
            ERROR_SUCCESS);
  EXPECT_EQ(query(disk, L"ImagePath"), sz(L"disk.sys"));
  // Start was 0 in the hive; the 3 set here is what hivexget and reglookup must find in the file
  // after the unload.
  DWORD start = 3;
  EXPECT_EQ(RegSetValueExW(disk, L"Start", 0, REG_DWORD, reinterpret_cast<BYTE*>(&start), 4), ERROR_SUCCESS);
  // Deleted under a different spelling. The second delete, with the stored spelling, then finds
  // nothing, which shows that the first one hit the real value.
  EXPECT_EQ(RegDeleteValueW(disk, L"imagepath"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(disk, L"ImagePath"), ERROR_FILE_NOT_FOUND);
  HKEY params = nullptr;
  DWORD disposition = 0;
  // One call creates two levels, Parameters and PnpInterface below it. The disposition tells that
  // the key was made and not merely opened.
  ASSERT_EQ(RegCreateKeyExW(disk, L"Parameters\\PnpInterface", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &params,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
  EXPECT_EQ(set_sz(params, L"5", L"1"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(disk, L"Parameters"), ERROR_ACCESS_DENIED);  // it has a subkey
  wchar_t name[64];
  // On input the length is the buffer's capacity in characters, on output the length of the name
  // without its terminator. It therefore has to be set to 64 again before the next call, or the
  // buffer would count as 10 characters.
  DWORD length = 64;
  EXPECT_EQ(RegEnumKeyExW(disk, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name, length), L"Parameters");
  length = 64;
  // Index 1 is already past the end: enumeration lists direct subkeys, so PnpInterface does not
  // show up beside Parameters.
  EXPECT_EQ(RegEnumKeyExW(disk, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // Nothing of it went into this machine's own registry.
  HKEY live = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"ControlSet001", 0, KEY_READ, &live), ERROR_FILE_NOT_FOUND);

  // Unloading with keys open is refused; the hive is written back at unload.
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000"), ERROR_ACCESS_DENIED);
  // Both handles lie under the mount and are closed before the unload is tried again.
  EXPECT_EQ(RegCloseKey(params), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(disk), ERROR_SUCCESS);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"_system00000000", 0, KEY_READ, &live), ERROR_FILE_NOT_FOUND);

  // From here on separate tools read the file itself. A mistake shared by the registry code's
  // reader and writer could not hide behind a matching round trip.
  EXPECT_EQ(hivexget(hive_, "\\ControlSet001\\Services\\disk", "Start"), "3");
  EXPECT_EQ(hivexget(hive_, "\\ControlSet001\\Services\\disk\\Parameters\\PnpInterface", "5"), "1");
  EXPECT_EQ(export_hive(hive_).find("ImagePath"), std::string::npos);
  std::string out;
  EXPECT_EQ(sh("reglookup " + quoted(hive_), &out), 0) << out;
  EXPECT_NE(out.find("/ControlSet001/Services/disk/Start,DWORD,0x00000003"), std::string::npos) << out;
  // Base block: sequence numbers equal again; the file keeps its permissions.
  std::string bytes = read_file(hive_);
  // The base block takes the first 4096 bytes and holds its two sequence numbers at offsets 4 and
  // 8. Differing numbers mark a write that did not finish.
  ASSERT_GE(bytes.size(), 4096u);
  EXPECT_EQ(bytes.substr(4, 4), bytes.substr(8, 4));
  ASSERT_EQ(::stat(hive_.c_str(), &st), 0);
  // Write-back puts a new file in the place of the old one, so the mode 0640 set at the start
  // survives only if it is carried over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(fs::is_empty(machine_root() / "registry" / "mounts") ||
              [&] {
                // Lock files may stay behind after an unload. Anything else, such as the private
                // .hive copy, makes the check fail.
                for (auto& e : fs::directory_iterator(machine_root() / "registry" / "mounts"))
                  if (e.path().extension() != ".lock") return false;
                return true;
              }());
}

// Each row of the table gets one thing wrong and keeps the other arguments valid, so the expected
// status can be put down to that one fault. The hive stays unloaded until the rows are done, since
// a loaded one would bring in sharing errors.
TEST_F(hive_mount, loads_are_refused_for_the_wrong_caller_file_or_name) {
  make_hive(hive_);
  struct refusal {
    const char* what;
    HKEY root;
    const wchar_t* name;
    std::wstring file;
    LSTATUS expected;
  };
  fs::path garbage = root_ / "garbage";
  // Longer than a 4096-byte base block, so the refusal comes from the contents and not from a
  // short file.
  write_file(garbage, std::string(8192, 'x'));
  const refusal cases[] = {
      {"root other than HKLM/HKU", HKEY_CURRENT_USER, L"x", hive_.wstring(), ERROR_INVALID_PARAMETER},
      {"name with a backslash", HKEY_LOCAL_MACHINE, L"a\\b", hive_.wstring(), ERROR_INVALID_PARAMETER},
      {"empty name", HKEY_LOCAL_MACHINE, L"", hive_.wstring(), ERROR_INVALID_PARAMETER},
      {"missing file", HKEY_LOCAL_MACHINE, L"x", (root_ / "none").wstring(), ERROR_FILE_NOT_FOUND},
      {"not a hive", HKEY_LOCAL_MACHINE, L"x", garbage.wstring(), ERROR_BADDB},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RegLoadKeyW(c.root, c.name, c.file.c_str()), c.expected) << c.what;

  // Without the privileges enabled on the calling thread: 1314.
  std::thread([&] {
    // The main thread's privileges do not carry over to a new thread. The thread is joined at
    // once, so capturing locals by reference is fine.
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"x", hive_.wstring().c_str()), ERROR_PRIVILEGE_NOT_HELD);
  }).join();

  // One file once; one name once.
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"first", hive_.wstring().c_str()), ERROR_SUCCESS);
  // A different name does not help: the file is already in use by the first mount.
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"second", hive_.wstring().c_str()), ERROR_SHARING_VIOLATION);
  fs::path other = root_ / "other";
  make_hive(other);
  // Here the file is free and the name is taken, "FIRST" and "first" being the same name.
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"FIRST", other.wstring().c_str()), ERROR_ALREADY_EXISTS);
  // The same file from another process.
  pid_t child = ::fork();
  if (child == 0) {
    // A failed EXPECT in the child would not reach the parent's test result, so the child reports
    // through its exit code. It leaves with _exit, which skips its copies of destructors and exit
    // handlers.
    enable_restore_privileges();
    LSTATUS st = RegLoadKeyW(HKEY_LOCAL_MACHINE, L"third", hive_.wstring().c_str());
    ::_exit(st == ERROR_SHARING_VIOLATION ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"first"), ERROR_SUCCESS);
  // The second unload finds no such mount, which shows that the first one removed the name.
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"first"), ERROR_FILE_NOT_FOUND);
}

TEST_F(hive_mount, hives_with_changes_in_their_logs_are_refused_and_left_alone) {
  // Sets both sequence numbers and then the checksum at 0x1FC, which covers them and so has to be
  // computed last. With a stale checksum the base block would be refused or ignored for that
  // reason instead of for its numbers.
  auto set_sequence = [](std::string& bytes, std::uint32_t primary, std::uint32_t secondary) {
    std::memcpy(&bytes[4], &primary, 4);
    std::memcpy(&bytes[8], &secondary, 4);
    std::uint32_t sum = hive_template::base_block_checksum(reinterpret_cast<const unsigned char*>(bytes.data()));
    std::memcpy(&bytes[0x1FC], &sum, 4);
  };
  make_hive(hive_, "[\\Setup]\n\"x\"=dword:00000001\n");
  std::string clean = read_file(hive_);

  std::string dirty = clean;
  // 7 against 2: a write was begun and not completed, so the hive on its own is not up to date.
  // The load must refuse it and not repair it.
  set_sequence(dirty, 7, 2);
  write_file(hive_, dirty);
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000", hive_.wstring().c_str()), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(read_file(hive_), dirty);

  // Sound sequence numbers, but a log beside it holds a newer base block.
  std::string base = clean;
  set_sequence(base, 5, 5);
  write_file(hive_, base);
  // A log begins with its own copy of the base block. Taken from the hive and numbered 6 against
  // the hive's 5, it says that newer changes wait in the log.
  std::string log = base.substr(0, 4096);
  set_sequence(log, 6, 6);
  // The hive is named SYSTEM and the log system.LOG1, so the search for logs has to ignore case
  // even on a file system that does not.
  write_file(root_ / "system.LOG1", log);
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000", hive_.wstring().c_str()), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(read_file(hive_), base);
  // A log with an older or broken base block does not matter.
  set_sequence(log, 4, 4);
  // 4 is below the hive's 5, so this log has nothing to add. Overwriting LOG1 also takes away the
  // newer log of the step before.
  write_file(root_ / "system.LOG1", log);
  log[0x30] ^= 1;  // checksum no longer matches
  write_file(root_ / "SYSTEM.LOG2", log);
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000", hive_.wstring().c_str()), ERROR_SUCCESS);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000"), ERROR_SUCCESS);
  EXPECT_EQ(read_file(hive_), base);  // nothing changed, nothing written
}


// Hives whose tree cannot be walked to its end (the independent exporter
// fails on each: it recurses without end, or its library refuses a list)
// are refused at load, before anything reads or edits them, and left as
// they were; the sound hive they were made from loads.
TEST_F(hive_mount, hives_whose_tree_does_not_walk_to_its_end_are_refused_unchanged) {
  make_hive(hive_,
            "[\\ControlSet001]\n\n[\\ControlSet001\\Services]\n\n[\\ControlSet001\\Services\\Disk]\n"
            "\"Start\"=dword:00000000\n\n[\\ControlSet001\\Services\\Tcpip]\n\"Start\"=dword:00000001\n\n"
            "[\\Select]\n\"Current\"=dword:00000001\n");
  const std::string sound = read_file(hive_);
  // Used to look up cell offsets in the undamaged hive. They hold for every patched copy as well,
  // because each starts from the same bytes.
  const hive_patch base(sound);
  const std::uint32_t services = base.key("ControlSet001\\Services");
  const std::uint32_t control_set = base.key("ControlSet001");
  // A key that was not found would give no usable offset, and the cases below would then damage
  // something other than what they name.
  ASSERT_NE(services, 0u);
  ASSERT_NE(control_set, 0u);
  // Applies one change to a fresh copy of the sound hive, so damage from one case does not carry
  // into the next.
  auto damaged = [&](auto change) {
    hive_patch p(sound);
    change(p);
    return p.bytes();
  };
  std::string deep_text;
  std::string path;
  // The path grows by one level per round: \k, then \k\k, up to 514 levels, with a section for
  // each. This hive is well formed; it is refused for its depth.
  for (int i = 0; i < 514; ++i) deep_text += "[" + (path += "\\k") + "]\n\n";
  make_hive(root_ / "deep", deep_text);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"Services lists itself", damaged([&](hive_patch& p) { p.set_subkey_entry(services, 0, services); })},
      {"a key lists the root above it",
       damaged([&](hive_patch& p) { p.set_subkey_entry(control_set, 0, p.parent(control_set)); })},
      {"a subkey entry outside the hive", damaged([&](hive_patch& p) { p.set_subkey_entry(services, 0, 0x7FFFFF00); })},
      {"a huge subkey count", damaged([&](hive_patch& p) { p.set_subkey_count(services, 0x0FFFFFFF); })},
      {"a huge value count", damaged([&](hive_patch& p) {
         // The offset of Disk is looked up inside the copy being patched, before its count is
         // changed.
         p.set_value_count(p.key("ControlSet001\\Services\\Disk"), 0x0FFFFFFF);
       })},
      {"514 keys deep", read_file(root_ / "deep")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(hive_, c.bytes);
    std::string said;
    // The command succeeds only if both tools read the hive to the end, so a nonzero status means
    // at least one failed. The timeout turns a walk that does not end into a failure instead of a
    // hung test.
    EXPECT_NE(sh("timeout 20 hivexregedit --export " + quoted(hive_) + " '\\' >/dev/null 2>&1 && "
                 "timeout 20 reglookup " + quoted(hive_) + " >/dev/null 2>&1"),
              0)
        << "the independent readers walk the damaged hive";
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000", hive_.wstring().c_str()), ERROR_REGISTRY_CORRUPT);
    HKEY k = nullptr;
    // The patched cases leave Select intact, so this open would succeed if the refused load had
    // left a mount behind.
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"_system00000000\\Select", 0, KEY_READ, &k), ERROR_SUCCESS);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary hives.
    EXPECT_TRUE(read_file(hive_) == c.bytes);
  }
  write_file(hive_, sound);
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000", hive_.wstring().c_str()), ERROR_SUCCESS);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000"), ERROR_SUCCESS);
  EXPECT_TRUE(read_file(hive_) == sound);
}

TEST_F(hive_mount, other_processes_see_a_live_mount_and_lose_a_dead_one) {
  make_hive(hive_, "[\\Select]\n\"Default\"=dword:00000001\n");
  ready_pipe loaded, go_on;
  pid_t loader = ::fork();
  if (loader == 0) {
    enable_restore_privileges();
    if (RegLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000", hive_.wstring().c_str()) != ERROR_SUCCESS) ::_exit(1);
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"_system00000000\\Fresh", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                    nullptr);
    set_sz(k, L"v", L"new");
    // The child is killed and never unloads, so this flush is what brings the value into the file.
    // The check after the reload depends on it.
    RegFlushKey(k);
    // Signalled after the flush, so the parent does not look for the key before it exists.
    loaded.signal();
    // The child stays here or in pause() with its mount loaded until SIGKILL ends it, so no
    // orderly unload takes place.
    go_on.wait();
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(loaded.wait());
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"_system00000000\\Fresh", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(query(k, L"v"), sz(L"new"));
  // Another process's mount is read-only here and cannot be unloaded from here.
  EXPECT_EQ(set_sz(k, L"v", L"mine"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000"), ERROR_ACCESS_DENIED);
  // A free name, but the file is still held by the loader in the other process.
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000001", hive_.wstring().c_str()), ERROR_SHARING_VIOLATION);

  ::kill(loader, SIGKILL);
  // kill() returns before the process is gone. Waiting for it ensures that whatever it held is
  // released before the name is looked up again.
  int status = 0;
  ::waitpid(loader, &status, 0);
  // The dead loader's name is dropped and its file can be loaded again.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"_system00000000", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000", hive_.wstring().c_str()), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"_system00000000\\Fresh", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(query(k, L"v"), sz(L"new"));  // its flush had reached the file
  RegCloseKey(k);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"_system00000000"), ERROR_SUCCESS);
}

TEST_F(hive_mount, write_back_killed_at_any_instant_leaves_the_old_or_the_new_hive) {
  make_hive(hive_);
  fill_sixteen_mib();
  // An ASSERT that fails in the helper ends the helper and not this test.
  if (HasFatalFailure()) return;
  // The 32 values alone make 16 MiB; the upper bound leaves 4 MiB for everything else in the hive.
  ASSERT_GE(fs::file_size(hive_), 16u << 20);
  ASSERT_LE(fs::file_size(hive_), 20u << 20);
  // A fixed seed gives the same delays on every run. The exact point of the kill still shifts with
  // scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 4; ++round) {
    ready_pipe started;
    pid_t child = ::fork();
    if (child == 0) {
      enable_restore_privileges();
      if (RegLoadKeyW(HKEY_LOCAL_MACHINE, L"big", hive_.wstring().c_str()) != ERROR_SUCCESS) ::_exit(1);
      HKEY k = nullptr;
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"big\\Data", 0, KEY_ALL_ACCESS, &k);
      started.signal();
      // Runs until the parent kills it. The fill letter goes from 'b' (i = 0) to 'u' (i = 19) and
      // starts over, so consecutive rounds differ and each flush has a change to write.
      for (int i = 0;; ++i) {
        std::string blob(512 << 10, static_cast<char>('b' + i % 20));
        RegSetValueExW(k, L"v3", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                       static_cast<DWORD>(blob.size()));
        RegFlushKey(k);
      }
    }
    // The random delay of 0 to 0.4 s starts once the child has the hive loaded, so the kill is
    // aimed at the flush loop and not at the load.
    ASSERT_TRUE(started.wait());
    ::usleep(std::uniform_int_distribution<int>(0, 400000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string out;
    // After the C++ and printf escapes hivexsh receives two lines, "cd \Data" and "lsval v0". The
    // value exists in the old and in the new hive, so either outcome passes while a torn file
    // fails.
    EXPECT_EQ(sh("printf 'cd \\\\Data\\nlsval v0\\n' | hivexsh " + quoted(hive_) + " >/dev/null", &out), 0)
        << "round " << round << ": " << out;
    std::string bytes = read_file(hive_);
    EXPECT_EQ(bytes.substr(4, 4), bytes.substr(8, 4)) << "round " << round;
  }
  // Killed right before the new hive is renamed over the file: the old one stays, whole.
  const std::string before = read_file(hive_);
  pid_t child = ::fork();
  if (child == 0) {
    enable_restore_privileges();
    // Set in the child, so the parent's own write-backs are unaffected. The process dies when the
    // write-back reaches the hook, with the new hive written but not yet in place.
    registry_detail::mounted_hive::set_write_back_hook([] { ::raise(SIGKILL); });
    if (RegLoadKeyW(HKEY_LOCAL_MACHINE, L"big", hive_.wstring().c_str()) != ERROR_SUCCESS) ::_exit(1);
    HKEY k = nullptr;
    // An unchanged hive is not written back, so a key is added to make the flush reach the hook.
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"big\\Late", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    RegFlushKey(k);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only death by SIGKILL counts. Exit code 1 means the load failed, and 2 that the flush returned
  // without running the hook.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(read_file(hive_), before);
  // The next load clears the temporaries that killed write-backs left beside the hive.
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"big", hive_.wstring().c_str()), ERROR_SUCCESS);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"big"), ERROR_SUCCESS);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(root_.path()))
    if (is_replacement_temporary(e.path().filename().string())) left.push_back(e.path().filename().string());
  // The message is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
}

// 16 MiB set value by value (each set rewrites all of its key's values, and
// the library reuses no freed cell) stays near 16 MiB on disk, with every
// key and value there, as another process and reglookup read them.
TEST_F(hive_mount, a_hive_edited_value_by_value_stays_bounded_and_keeps_every_value) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // One thread; either sanitizer's realloc copies the library's whole hive
  // image at each of its thousands of small growths (many minutes, not
  // seconds). The normal build runs it.
  GTEST_SKIP() << "single-threaded; too slow under the sanitizers";
#endif
  make_hive(hive_, "[\\Kept]\n\"Name\"=\"text\"\n\"Count\"=dword:00000007\n");
  // 64 keys of 32 values of 8 KiB are 2048 values, 16 MiB in all.
  constexpr int keys = 64, values = 32;
  constexpr std::size_t value_size = 8 << 10;
  // The bytes follow from the seed alone: key 2, value 5 uses 2005, and with fewer than 1000
  // values per key no two pairs share a seed. The reading child can thus rebuild the expected data
  // by itself.
  auto data_of = [](int key, int value) {
    std::string d(value_size, '\0');
    std::mt19937 r(static_cast<unsigned>(key * 1000 + value));
    for (auto& c : d) c = static_cast<char>(r());
    return d;
  };
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"grow", hive_.wstring().c_str()), ERROR_SUCCESS);
  std::uint64_t largest = 0;
  for (int key = 0; key < keys; ++key) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"grow\\Data\\k" + std::to_wstring(key)).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    for (int value = 0; value < values; ++value) {
      std::string d = data_of(key, value);
      ASSERT_EQ(RegSetValueExW(k, (L"v" + std::to_wstring(value)).c_str(), 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(d.data()), static_cast<DWORD>(d.size())),
                ERROR_SUCCESS);
    }
    // A flush now and then: the file in between is bounded too.
    if (key % 16 == 15) {
      // Reached after keys 15, 31, 47 and 63. The largest size seen here is held to the same bound
      // as the final file.
      ASSERT_EQ(RegFlushKey(k), ERROR_SUCCESS);
      largest = std::max<std::uint64_t>(largest, fs::file_size(hive_));
    }
    RegCloseKey(k);
  }
  // A value changed and one deleted after the rest.
  {
    // Small edits after the bulk: Count goes from 7 to 8 and v0 of k0 disappears. The checks below
    // allow for both.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"grow\\Kept", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    DWORD count = 8;
    EXPECT_EQ(RegSetValueExW(k, L"Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&count), 4), ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"grow\\Data\\k0", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(k, L"v0"), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"grow"), ERROR_SUCCESS);
  const std::uint64_t data = std::uint64_t{keys} * values * value_size;
  // The bound is 16 + 8 + 2 = 26 MiB. If every rewrite stayed in the file, one key's 32 sets would
  // leave 1 + 2 + ... + 32 = 528 values, over 4 MiB, and the 64 keys together 264 MiB.
  EXPECT_LE(fs::file_size(hive_), data + data / 2 + (2 << 20)) << "a hive of " << fs::file_size(hive_) << " bytes";
  EXPECT_LE(largest, data + data / 2 + (2 << 20)) << "a flushed hive of " << largest << " bytes";
  // Every value, read by another process.
  pid_t child = ::fork();
  // Exit codes tell the step that failed: 1 load, 2 opening a key, 3 a wrong or missing value, 4
  // unload.
  if (child == 0) {
    enable_restore_privileges();
    if (RegLoadKeyW(HKEY_LOCAL_MACHINE, L"again", hive_.wstring().c_str()) != ERROR_SUCCESS) ::_exit(1);
    for (int key = 0; key < keys; ++key) {
      HKEY k = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"again\\Data\\k" + std::to_wstring(key)).c_str(), 0, KEY_READ, &k))
        ::_exit(2);
      // Key k0 starts at 1 because its v0 was deleted above.
      for (int value = key == 0 ? 1 : 0; value < values; ++value) {
        std::string d(value_size, '\0');
        // The size goes in as the buffer's capacity and comes back as the length of the stored
        // data, which is why it is compared with value_size afterwards.
        DWORD size = static_cast<DWORD>(d.size()), type = 0;
        if (RegQueryValueExW(k, (L"v" + std::to_wstring(value)).c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(d.data()), &size) != ERROR_SUCCESS ||
            type != REG_BINARY || size != value_size || d != data_of(key, value))
          ::_exit(3);
      }
      RegCloseKey(k);
    }
    ::_exit(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"again") == ERROR_SUCCESS ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // And by reglookup: every value of the data keys, and the others as set.
  std::string out;
  // -H drops the header line, so the line count is the number of binary values: 64 * 32 - 1 = 2047
  // after the one deletion.
  ASSERT_EQ(sh("reglookup -H -t BINARY -p /Data " + quoted(hive_) + " | wc -l", &out), 0) << out;
  EXPECT_EQ(std::stoi(out), keys * values - 1) << out;
  EXPECT_EQ(hivexget(hive_, "\\Kept", "Name"), "text");
  EXPECT_EQ(hivexget(hive_, "\\Kept", "Count"), "8");
  EXPECT_EQ(hivexget(hive_, "\\Data\\k0", "v0"), "");
}

// The same on an NTFS volume of the disk table, through the file layer: a
// loader killed while it writes a 16 MiB hive back leaves the old or the
// new hive, and the volume stays one the next loader can write.
TEST_F(hive_mount, write_back_to_a_volume_killed_at_any_instant_leaves_a_whole_hive) {
  auto image = root_ / "disk.img";
  // The partition starts at sector 2048, which with 512-byte sectors is 1 MiB, and is 110 MiB
  // long. The range formatted next has to match these numbers, or the file system would not lie
  // where the partition table says.
  make_gpt_image(image, 120u << 20, "-n1:2048:+110M -t1:0700");
  format_range(image, 1u << 20, 110u << 20, "mkntfs -q -F -Q {}");
  add_image_disk(0, image);
  // The disk has to be added first, since the volume is found by listing. It is the one volume on
  // the image, and at(0) throws if none was found.
  ASSERT_TRUE(disks::SetVolumeMountPointW(L"H:\\", disks::list_volumes().at(0).name));
  // The hive is built as an ordinary file and then copied into the volume.
  make_hive(hive_);
  fill_sixteen_mib();
  if (HasFatalFailure()) return;
  {
    // v goes out of scope with this block, so this process no longer has the volume open for
    // writing when the children load from it.
    DWORD error = 0;
    auto v = disks::volume_files::open_for_writing(disks::list_volumes().at(0).name, error);
    ASSERT_TRUE(v) << error;
    ASSERT_EQ(v->create_folder(L"\\config"), ERROR_SUCCESS);
    ASSERT_GE(fs::file_size(hive_), 16u << 20);
    ASSERT_LE(fs::file_size(hive_), 20u << 20);
    ASSERT_EQ(v->write_file(L"\\config\\SYSTEM", read_file(hive_)), ERROR_SUCCESS);
  }
  const std::wstring on_volume = L"H:\\config\\SYSTEM";
  // hivexsh cannot open a file inside the image, so the hive is read through the file layer and
  // written here for it.
  auto copy = root_ / "out.hive";
  std::mt19937 random(4242);
  for (int round = 0; round < 3; ++round) {
    ready_pipe started;
    pid_t child = ::fork();
    if (child == 0) {
      enable_restore_privileges();
      if (RegLoadKeyW(HKEY_LOCAL_MACHINE, L"big", on_volume.c_str()) != ERROR_SUCCESS) ::_exit(1);
      HKEY k = nullptr;
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"big\\Data", 0, KEY_ALL_ACCESS, &k);
      started.signal();
      for (int i = 0;; ++i) {
        std::string blob(512 << 10, static_cast<char>('b' + i % 20));
        RegSetValueExW(k, L"v3", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                       static_cast<DWORD>(blob.size()));
        RegFlushKey(k);
      }
    }
    // As in the plain file test, but the delay reaches 1.5 s.
    ASSERT_TRUE(started.wait());
    ::usleep(std::uniform_int_distribution<int>(0, 1500000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string bytes;
    // Fatal, unlike the checks after it: if the volume or the file cannot be read, there is
    // nothing to examine.
    ASSERT_EQ(files::read_file(on_volume, bytes), ERROR_SUCCESS) << "round " << round;
    ASSERT_GE(bytes.size(), 16u << 20);
    write_file(copy, bytes);
    std::string out;
    EXPECT_EQ(sh("printf 'cd \\\\Data\\nlsval v0\\n' | hivexsh " + quoted(copy) + " >/dev/null", &out), 0)
        << "round " << round << ": " << out;
    EXPECT_EQ(bytes.substr(4, 4), bytes.substr(8, 4)) << "round " << round;
  }
  // The next load takes the volume over, clears what killed write-backs left and writes back.
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"big", on_volume.c_str()), ERROR_SUCCESS);
  HKEY k = nullptr;
  // The new key gives the unload something to write, so this also shows that the volume still
  // accepts a full write-back after three kills.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"big\\After", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"big"), ERROR_SUCCESS);
  std::vector<files::file_status> left;
  ASSERT_EQ(files::list(L"H:\\config", left), ERROR_SUCCESS);
  // The hive itself is the one entry allowed; a leftover temporary would make it two.
  ASSERT_EQ(left.size(), 1u) << wide_to_utf8(left.back().name);
  std::string bytes;
  ASSERT_EQ(files::read_file(on_volume, bytes), ERROR_SUCCESS);
  write_file(copy, bytes);
  std::string out;
  // The cd succeeds only if the key made after the kills is in the hive on the volume.
  EXPECT_EQ(sh("printf 'cd \\\\After\\n' | hivexsh " + quoted(copy), &out), 0) << out;
}

TEST_F(hive_mount, threads_load_edit_and_unload_their_own_hives) {
  constexpr int threads = 6;
  for (int i = 0; i < threads; ++i) make_hive(root_ / ("h" + std::to_string(i)));
  std::vector<std::thread> workers;
  // Each worker writes to its own element, so no lock is needed. The main thread reads them after
  // the joins.
  std::vector<int> failures(threads, 0);
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&, i] {
      enable_restore_privileges();
      std::wstring name = L"t" + std::to_wstring(i);
      fs::path file = root_ / ("h" + std::to_string(i));
      // Each round loads the file that the previous unload wrote and adds one key, so k0 to k4
      // build up over five write-backs.
      for (int round = 0; round < 5; ++round) {
        if (RegLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str(), file.wstring().c_str()) != ERROR_SUCCESS) ++failures[i];
        HKEY k = nullptr;
        std::wstring path = name + L"\\k" + std::to_wstring(round);
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
            ERROR_SUCCESS)
          ++failures[i];
        DWORD v = static_cast<DWORD>(round);
        RegSetValueExW(k, L"n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
        RegCloseKey(k);
        // A neighbour's mount is visible meanwhile.
        HKEY probe = nullptr;
        // The workers form a ring: 0 probes t1, and 5 probes t0. The neighbour may be between two
        // rounds, so a failed open is not counted as a failure.
        std::wstring other = L"t" + std::to_wstring((i + 1) % threads);
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, other.c_str(), 0, KEY_READ, &probe) == ERROR_SUCCESS)
          RegCloseKey(probe);
        // A neighbour's probe may hold this mount open for a moment: the
        // unload is refused while it does (as with any open handle), and
        // asked again once it is closed.
        LSTATUS unloaded = RegUnLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str());
        // Up to 1000 tries a millisecond apart, about a second or somewhat more. Any status other
        // than ERROR_ACCESS_DENIED ends the loop at once and is judged below.
        for (int again = 0; unloaded == ERROR_ACCESS_DENIED && again < 1000; ++again) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          unloaded = RegUnLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str());
        }
        if (unloaded != ERROR_SUCCESS) ++failures[i];
      }
    });
  for (auto& w : workers) w.join();
  for (int i = 0; i < threads; ++i) {
    EXPECT_EQ(failures[i], 0) << i;
    // k4 comes from the last round, where n was 4; finding it shows that the final unload reached
    // the file.
    EXPECT_EQ(hivexget(root_ / ("h" + std::to_string(i)), "\\k4", "n"), "4");
  }
}

}  // namespace
