// The shared-folder access over an exported folder (the NFS back-end):
// the logon rules, the selected files and folders with their parent
// chains, the whole export, paths that would leave the share, links, and
// a file read through the reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/net/wnet.hpp"
#include "platform/process_env.hpp"
#include "server/protection/nas_file_op.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using server::nas_file_op;

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete when the function returns.
  std::ofstream(p, std::ios::binary) << data;
}

// Describes an NFS source. The user name and the selection are both parameters because together
// they decide what is listed: an empty user name with no selection means the whole export.
cloud::quill::reading_job_create_detail detail(const std::string& path, const std::string& user,
                                               std::vector<std::string> paths) {
  cloud::quill::reading_job_create_detail d;
  d.data_source.type = cloud::quill::folder_type::NFS;
  d.data_source.detail.remote.path = path;
  d.data_source.detail.remote.username = user;
  d.data_source.detail.remote.paths = std::move(paths);
  return d;
}

std::vector<std::string> paths_of(const std::vector<std::shared_ptr<server::file_record>>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f->path);
  return out;
}

// Builds a small export with two links in it. The share name is mapped onto a temporary folder, so
// "nas01:/export/data" in the tests reaches the "data" folder below it.
struct nas_file_op_test : ::testing::Test {
  velmor_test::temp_dir machine{"machine"}, exported{"export"}, outside{"outside"};
  void SetUp() override {
    // The machine root is global to the process, so TearDown has to clear it again for the tests
    // that follow.
    platform::set_machine_root(machine.path());
    platform::wnet_add_server(L"\\\\nas01", L"NFS Network", L"", L"");
    platform::wnet_add_nfs_export(L"nas01:/export", exported.path());
    write(exported.path() / "data" / "a" / "x.txt", "xx");
    write(exported.path() / "data" / "a" / "y.txt", "yyy");
    write(exported.path() / "data" / "docs" / "r.txt", std::string(70000, 'r'));
    write(exported.path() / "data" / "docs" / "deep" / "s.txt", "s");
    write(exported.path() / "data" / "top.txt", "top");
    write(outside.path() / "secret.txt", "secret");
    // The first link leads out of the export to a real file, so following it would succeed and be
    // noticed. The second points back to its parent folder, and a walk that followed it would go
    // round in a loop.
    fs::create_symlink(outside.path(), exported.path() / "data" / "docs" / "out");
    fs::create_symlink("..", exported.path() / "data" / "docs" / "deep" / "up");
  }
  void TearDown() override { platform::set_machine_root({}); }
};

// A missing file still leaves its existing parent in the list, as "a\gone.txt" shows. A path that
// climbs above the root gives nothing at all: "a\..\..\outside" does not even list "a". Both
// separators are accepted, and a parent shared by two selections appears once.
TEST_F(nas_file_op_test, selections_list_their_parent_chain_once_and_folders_in_full) {
  struct {
    std::vector<std::string> selection;
    std::vector<std::string> listed;
  } cases[] = {
      {{"a\\x.txt"}, {"a", "a\\x.txt"}},
      {{"a\\x.txt", "a/y.txt"}, {"a", "a\\x.txt", "a\\y.txt"}},
      {{"a\\gone.txt"}, {"a"}},
      // A selected folder: its chain, then everything below it; links are
      // left out (one of them would lead out of the share, one back up).
      {{"docs"}, {"docs", "docs\\deep", "docs\\r.txt", "docs\\deep\\s.txt"}},
      {{"a\\..\\..\\outside"}, {}},
      {{"..\\x"}, {}},
      {{"/etc"}, {}},
  };
  for (const auto& c : cases) {
    nas_file_op op(detail("nas01:/export/data", "backup", c.selection));
    ASSERT_TRUE(op.connect());
    auto list = op.list_files();
    auto listed = paths_of(list);
    // Equal lengths come in no fixed order.
    std::sort(listed.begin(), listed.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    EXPECT_EQ(listed, c.listed) << c.selection.front();
  }
}

TEST_F(nas_file_op_test, the_whole_export_without_credentials_or_selection) {
  nas_file_op op(detail("nas01:/export/data", "", {}));
  ASSERT_TRUE(op.connect());
  EXPECT_TRUE(op.is_reachable());
  auto list = op.list_files();
  std::map<std::string, std::shared_ptr<server::file_record>> by_path;
  for (const auto& f : list) by_path[f->path] = f;
  // The walk of the folder, links left out.
  std::map<std::string, fs::path> walked;
  fs::path base = exported.path() / "data";
  // The iterator does not descend into linked folders by default, and the check below drops the
  // links themselves. This gives an independent list to hold against the one under test.
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) continue;
    std::string rel = fs::relative(it->path(), base).string();
    // Listed paths use backslashes, so the local ones are converted before they serve as keys.
    std::replace(rel.begin(), rel.end(), '/', '\\');
    walked[rel] = it->path();
  }
  // Equal sizes together with each walked path being found below mean that the two sets of paths
  // are the same.
  ASSERT_EQ(by_path.size(), walked.size());
  for (const auto& [rel, p] : walked) {
    ASSERT_TRUE(by_path.count(rel)) << rel;
    const auto& f = *by_path[rel];
    EXPECT_EQ(f.type, fs::is_directory(p) ? 1 : 0) << rel;
    // Folders are listed with size 0, whatever size the file system reports for them.
    EXPECT_EQ(f.size, fs::is_directory(p) ? 0 : fs::file_size(p)) << rel;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Only whole seconds are compared; the fraction that stat also gives is left out.
    EXPECT_EQ(f.modified, st.st_mtim.tv_sec) << rel;
    EXPECT_EQ(f.id, -1);
  }
  // A parent's path is shorter than that of anything inside it, so ordering by length puts each
  // folder ahead of its contents.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1]->path.size(), list[i]->path.size());

  // With a user name and no selection nothing is listed.
  nas_file_op named(detail("nas01:/export/data", "backup", {}));
  ASSERT_TRUE(named.connect());
  EXPECT_TRUE(named.list_files().empty());
}

TEST_F(nas_file_op_test, one_file_described_and_read_only_below_the_root) {
  nas_file_op op(detail("nas01:/export/data", "", {}));
  ASSERT_TRUE(op.connect());
  // The path is given with a forward slash, and the record comes back with the backslash form used
  // in listings.
  auto info = op.get_file_info("docs/r.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->path, "docs\\r.txt");
  EXPECT_EQ(info->size, 70000u);
  EXPECT_FALSE(op.get_file_info("docs\\missing.txt"));
  // Four ways out of the share: climbing with "..", passing through a link, an absolute path and a
  // drive letter. Both calls have to refuse each of them, since opening a file does not depend on
  // having described it first.
  for (const char* path : {"..\\..\\outside\\secret.txt", "docs\\out\\secret.txt", "/etc/passwd", "C:\\x"}) {
    EXPECT_FALSE(op.get_file_info(path)) << path;
    EXPECT_FALSE(op.open_file(path)) << path;
  }
  auto rw = op.open_file("docs\\r.txt");
  ASSERT_TRUE(rw);
  std::string data;
  // A read that runs past the end succeeds with what is there: 70000 - 69990 leaves 10 of the 100
  // bytes asked for.
  ASSERT_TRUE(rw->read(69990, 100, data));
  EXPECT_EQ(data, std::string(10, 'r'));
  std::uint32_t written = 0;
  // The opened file is for reading only, so a write reports failure.
  EXPECT_FALSE(rw->write(0, std::string("x"), written));
  // A folder can be listed but not opened as a file.
  EXPECT_FALSE(op.open_file("docs"));
}

TEST(share_logon, the_user_name_rule) {
  velmor_test::temp_dir machine{"machine"};
  platform::set_machine_root(machine.path());
  // The account is registered as "localhost\backup" while the logon below passes plain "backup",
  // so a bare name has to be qualified on the way. "bob@corp" already names its domain and must go
  // through unchanged.
  platform::wnet_add_server(L"\\\\host", L"Microsoft Windows Network", L"localhost\\backup", L"pw");
  platform::wnet_add_resource(L"\\\\host\\share", platform::RESOURCEUSAGE_CONNECTABLE);
  platform::wnet_add_server(L"\\\\corp", L"Microsoft Windows Network", L"bob@corp", L"pw");
  platform::wnet_add_resource(L"\\\\corp\\share", platform::RESOURCEUSAGE_CONNECTABLE);
  auto remote = [](const std::string& path, const std::string& user, const std::string& password) {
    cloud::quill::remote_folder r;
    r.path = path;
    r.username = user;
    r.password = password;
    return r;
  };
  auto ok = server::logon_share(remote("\\\\host\\share", "backup", "pw"));
  EXPECT_TRUE(ok.connection);
  EXPECT_EQ(ok.root_path, L"\\\\host\\share");
  // The first connection is closed before the wrong password is tried, so the refusal is decided
  // with no earlier connection to the share held open.
  ok.connection.reset();
  EXPECT_FALSE(server::logon_share(remote("\\\\host\\share", "backup", "wrong")).connection);
  EXPECT_TRUE(server::logon_share(remote("\\\\corp\\share", "bob@corp", "pw")).connection);
  // In the NFS form the colon and the slash after it become one backslash, and later slashes stay
  // as they are. A path without the leading backslashes gets them added.
  EXPECT_EQ(server::share_root_path("10.1.1.9:/export/images"), L"\\\\10.1.1.9\\export/images");
  EXPECT_EQ(server::share_root_path("nas01\\share"), L"\\\\nas01\\share");
  // This test has no fixture, so it clears the global machine root itself.
  platform::set_machine_root({});
}

}  // namespace
