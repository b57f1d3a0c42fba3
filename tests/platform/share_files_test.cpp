// The files of an exported folder as a share reaches them: relative paths
// that could leave the root are refused before anything is asked, links
// are resolved beneath the root and never out of it, entries carry their
// kind, sizes, times and file ids, and the export table maps host:/export
// paths (with a folder below the export) to the local folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/errors.hpp"
#include "platform/net/share_files.hpp"
#include "platform/net/wnet.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform;

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

TEST(share_path_components, refuses_every_form_that_could_leave_the_root) {
  struct {
    const char* path;
    bool accepted;
    std::vector<std::string> parts;
  } cases[] = {
      {"", true, {}},
      {"a", true, {"a"}},
      {"a\\b/c.txt", true, {"a", "b", "c.txt"}},
      {"a\\", true, {"a"}},
      {"..", false, {}},
      {"..\\x", false, {}},
      {"a\\..\\..\\etc\\passwd", false, {}},
      {"../x", false, {}},
      {"a\\.\\b", false, {}},
      {"... ", false, {}},
      {"\\etc\\passwd", false, {}},
      {"/etc/passwd", false, {}},
      {"C:\\Windows", false, {}},
      {"c:x", false, {}},
      {"a\\b.txt:stream", false, {}},
      {"\\\\.\\PhysicalDrive0", false, {}},
      {"\\\\?\\C:\\x", false, {}},
      {"\\\\server\\share", false, {}},
      {"a\\\\b", false, {}},
      {"NUL", false, {}},
      {"a\\con.txt", false, {}},
      {"COM1", false, {}},
      {"lpt9.log", false, {}},
      {"COM10", true, {"COM10"}},
      {"console", true, {"console"}},
      {"a\nb", false, {}},
      {"dots..name", true, {"dots..name"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> parts{"left over"};
    EXPECT_EQ(share_path_components(c.path, parts), c.accepted) << c.path;
    if (c.accepted) {
      EXPECT_EQ(parts, c.parts) << c.path;
    }
  }
}

struct share_files_test : ::testing::Test {
  velmor_test::temp_dir machine{"machine"}, outside{"outside"}, exported{"export"};
  void SetUp() override {
    set_machine_root(machine.path());
    write(outside.path() / "secret.txt", "outside the share");
    write(exported.path() / "data" / "a.txt", "hello");
    write(exported.path() / "data" / "sub" / "b.bin", std::string(5000, 'b'));
    fs::create_symlink(outside.path(), exported.path() / "data" / "out");
    fs::create_symlink(outside.path() / "secret.txt", exported.path() / "data" / "secret_link.txt");
    fs::create_symlink("../a.txt", exported.path() / "data" / "sub" / "inside.txt");
    // Leaves the root on its way, even though it comes back.
    fs::create_symlink("../../data/a.txt", exported.path() / "data" / "sub" / "detour.txt");
    fs::create_symlink("/etc/passwd", exported.path() / "data" / "abs.txt");
  }
  void TearDown() override { set_machine_root({}); }
};

TEST_F(share_files_test, a_local_root_never_resolves_out_of_itself) {
  DWORD error = 0;
  auto root = share_root::open_local((exported.path() / "data").string(), error);
  ASSERT_TRUE(root) << error;
  std::unique_ptr<share_file> f;
  share_entry e;
  // Refused before the file system is asked.
  for (const char* path : {"..\\..\\etc\\passwd", "../export", "/etc/passwd", "C:\\x", "NUL"}) {
    EXPECT_EQ(root->open_file(path, f), ERROR_INVALID_NAME) << path;
    EXPECT_EQ(root->stat(path, e), ERROR_INVALID_NAME) << path;
    std::vector<share_entry> entries;
    EXPECT_EQ(root->list(path, entries), ERROR_INVALID_NAME) << path;
  }
  // Links that lead out are not followed, whatever their form.
  for (const char* path : {"out\\secret.txt", "secret_link.txt", "abs.txt", "sub\\detour.txt"}) {
    EXPECT_NE(root->open_file(path, f), NO_ERROR) << path;
    EXPECT_FALSE(f) << path;
  }
  // A link that stays inside the root reads its target.
  ASSERT_EQ(root->open_file("sub\\inside.txt", f), NO_ERROR);
  char buf[16] = {};
  std::uint32_t n = 0;
  ASSERT_EQ(f->read(0, buf, sizeof buf, n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(root->stat("missing.txt", e), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(root->open_file("sub", f), ERROR_ACCESS_DENIED);
}

TEST_F(share_files_test, entries_carry_kind_size_times_and_ids) {
  DWORD error = 0;
  auto root = share_root::open_local((exported.path() / "data").string(), error);
  ASSERT_TRUE(root);
  std::vector<share_entry> entries;
  ASSERT_EQ(root->list("", entries), NO_ERROR);
  std::map<std::string, share_entry> by_name;
  for (auto& e : entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 5u);
  struct stat st {};
  ASSERT_EQ(::stat((exported.path() / "data" / "a.txt").c_str(), &st), 0);
  EXPECT_FALSE(by_name["a.txt"].folder);
  EXPECT_EQ(by_name["a.txt"].size, 5u);
  EXPECT_EQ(by_name["a.txt"].modified, st.st_mtim.tv_sec);
  EXPECT_EQ(by_name["a.txt"].file_id, st.st_ino);
  EXPECT_TRUE(by_name["sub"].folder);
  EXPECT_EQ(by_name["sub"].size, 0u);
  for (const char* link : {"out", "secret_link.txt", "abs.txt"}) EXPECT_TRUE(by_name[link].link) << link;
  EXPECT_FALSE(by_name["a.txt"].link);
  share_entry sub;
  ASSERT_EQ(root->stat("sub", sub), NO_ERROR);
  EXPECT_EQ(sub.file_id, by_name["sub"].file_id);
}

TEST_F(share_files_test, an_export_maps_to_its_folder_with_the_path_below_it) {
  wnet_add_server(L"\\\\nas01", L"NFS Network", L"", L"");
  wnet_add_nfs_export(L"nas01:/export", exported.path());
  DWORD error = 0;
  // "nas01:/export/data" as the connection code writes it.
  auto root = share_root::open(L"\\\\nas01\\export/data", error);
  ASSERT_TRUE(root) << error;
  share_entry e;
  ASSERT_EQ(root->stat("sub\\b.bin", e), NO_ERROR);
  EXPECT_EQ(e.size, 5000u);
  EXPECT_FALSE(share_root::open(L"\\\\nas01\\exported", error));
  EXPECT_EQ(error, ERROR_BAD_NET_NAME);
  EXPECT_FALSE(share_root::open(L"\\\\nas01\\export/..", error));
  EXPECT_EQ(error, ERROR_INVALID_NAME);
  EXPECT_FALSE(share_root::open(L"\\\\other\\export", error));
  // An SMB server this process holds no connection to.
  wnet_add_smb_server(L"\\\\smb01", "127.0.0.1", 1);
  EXPECT_FALSE(share_root::open(L"\\\\smb01\\share", error));
  EXPECT_EQ(error, ERROR_NOT_CONNECTED);
}

}  // namespace
