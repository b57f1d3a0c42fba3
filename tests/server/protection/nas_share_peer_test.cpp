// The shared-folder access against a real Samba server on loopback: logons
// with right and wrong credentials, the share list as smbclient shows it,
// a listing equal to Python's walk of the served folder, a link back to an
// ancestor listed once, a denied folder named for the caller to carry
// forward, paths that would leave the share, reads of the served bytes,
// and readers on several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "peers/smbd_server.hpp"
#include "platform/errors.hpp"
#include "platform/net/wnet.hpp"
#include "platform/process_env.hpp"
#include "server/protection/nas_file_op.hpp"
#include "server/protection/file_pass.hpp"
#include "server/protection/share_scan.hpp"
#include "intake_fixture.hpp"
#include "share_pass_fixture.hpp"
#include "tessel/common/digest.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using server::nas_file_op;
using server::share_scan;
using velmor_test::peers::smbd_server;

// Runs a shell command and returns what it wrote to standard output. A pipe that cannot be opened
// gives an empty string and the exit status is dropped, so callers have to judge the output
// itself.
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are on file
// before the mode is set. Setting the mode explicitly makes it independent of the process's umask.
void write(const fs::path& p, const std::string& data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, mode);
}

// The sequence of mt19937 is fixed by the standard, so the same seed gives the same bytes in each
// run. Each output is cut to its low eight bits.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

struct nas_share_peer_test : ::testing::Test {
  velmor_test::temp_dir machine{"machine"}, served{"served"};
  // Null until SetUp has found and started the server, so detail() may be called only after that.
  // It is declared after the folders it serves and therefore would be destroyed before them.
  std::unique_ptr<smbd_server> smbd;
  fs::path share() const { return served.path() / "share1"; }

  // The order matters: the tree is built and opened up first, then the server starts, and only
  // then is the denied folder closed, because the account that decides it is known from the
  // running server.
  void SetUp() override {
    if (!smbd_server::available()) GTEST_SKIP() << "smbd is not installed";
    // The served account has to pass through this parent folder to reach share1, whatever mode the
    // temporary folder was made with.
    fs::permissions(served.path(), fs::perms(0755));
    write(share() / "a.txt", "hello");
    // 3 << 20 is 3145728 bytes, enough that the read tests below need several pieces: three of 1
    // MiB, or twelve of 256 KiB.
    write(share() / "big.bin", random_bytes(3 << 20, 7));
    write(share() / "sub" / "b.txt", "bee");
    write(share() / "sub" / "deeper" / "c.txt", "sea");
    // The target is relative to sub, so the link leads to share1 itself. A listing that followed
    // it would go round without end through sub\loop\sub\loop.
    fs::create_symlink("..", share() / "sub" / "loop");
    write(share() / "denied" / "secret.txt", "secret");
    // Mode 0600 leaves the bytes to the owner while the name stays visible in its folder: the case
    // of a file that is listed but cannot be opened.
    write(share() / "denied_file.txt", "nobody reads this", fs::perms(0600));
    // The iterator does not enter linked folders, so the loop link cannot trap it. is_directory()
    // does follow links, hence the extra test that keeps the link out. The root is not among the
    // entries and gets its mode separately below.
    for (auto& p : fs::recursive_directory_iterator(share()))
      if (p.is_directory() && !p.is_symlink()) fs::permissions(p.path(), fs::perms(0755));
    fs::permissions(share(), fs::perms(0755));
    smbd = std::make_unique<smbd_server>(velmor_test::peers::smbd_server_options{{{"share1", share()}}});
    // Only a served account that is not root is really denied.
    if (smbd->user() != "root") fs::permissions(share() / "denied", fs::perms(0700));
    platform::set_machine_root(machine.path());
    // A UNC name has no place for a port, so the server name is tied here to the port this smbd
    // listens on.
    platform::wnet_add_smb_server(L"\\\\127.0.0.1", "127.0.0.1", smbd->port());
  }
  // GoogleTest calls this also when SetUp skipped the test; smbd is then null and the reset does
  // nothing. The machine root is process-wide and has to be cleared for the tests that follow.
  void TearDown() override {
    platform::set_machine_root({});
    smbd.reset();
  }

  // The remote path names only the server; the share is the first part of each selected path, as
  // in "share1\big.bin".
  cloud::quill::reading_job_create_detail detail(std::vector<std::string> paths,
                                                 const std::string& path = "\\\\127.0.0.1") const {
    cloud::quill::reading_job_create_detail d;
    d.data_source.type = cloud::quill::folder_type::SMB;
    d.data_source.detail.remote.path = path;
    d.data_source.detail.remote.username = smbd->user();
    d.data_source.detail.remote.password = smbd->password();
    d.data_source.detail.remote.paths = std::move(paths);
    return d;
  }
  // Returns the result code of one logon attempt. A connection that was made is dropped at once,
  // so no case in the table can succeed or fail because of the one before it.
  platform::DWORD logon(const std::wstring& remote, const std::wstring& user, const std::wstring& password) {
    platform::net_resource r;
    r.type = platform::RESOURCETYPE_DISK;
    r.remote_name = remote;
    platform::DWORD rc = platform::WNetAddConnection2W(r, password, user, platform::CONNECT_TEMPORARY);
    if (rc == platform::NO_ERROR) platform::WNetCancelConnection2W(remote, 0, 1);
    return rc;
  }
};

TEST_F(nas_share_peer_test, logons_and_the_share_list) {
  std::wstring user = L"localhost\\" + std::wstring(smbd->user().begin(), smbd->user().end());
  std::wstring password(smbd->password().begin(), smbd->password().end());
  struct {
    std::wstring remote, user, password;
    platform::DWORD rc;
  } cases[] = {
      {L"\\\\127.0.0.1\\share1", user, password, platform::NO_ERROR},
      {L"\\\\127.0.0.1", user, password, platform::NO_ERROR},
      {L"\\\\127.0.0.1\\share1", user, L"wrong", platform::ERROR_LOGON_FAILURE},
      {L"\\\\127.0.0.1\\share1", user, L"", platform::ERROR_LOGON_FAILURE},
      {L"\\\\127.0.0.1\\share1", L"localhost\\nosuchuser", password, platform::ERROR_LOGON_FAILURE},
      // No anonymous fallback.
      {L"\\\\127.0.0.1\\share1", L"", L"", platform::ERROR_LOGON_FAILURE},
      {L"\\\\127.0.0.1\\noshare", user, password, platform::ERROR_BAD_NET_NAME},
  };
  // A failing case is recognised by the two lengths: "18 5" is share1 with the password "wrong",
  // while "18 0" fits both rows with an empty password.
  for (const auto& c : cases) EXPECT_EQ(logon(c.remote, c.user, c.password), c.rc) << c.remote.size() << " " << c.password.size();
  EXPECT_TRUE(platform::wnet_connections().empty());

  // A refused logon leaves nothing to reach the files with.
  nas_file_op refused([&] {
    auto d = detail({"share1"});
    d.data_source.detail.remote.password = "wrong";
    return d;
  }());
  EXPECT_FALSE(refused.connect());
  // The listing has to throw: an empty list would look like a share whose files were all deleted.
  EXPECT_THROW(refused.list_files(), server::share_listing_error);

  nas_file_op op(detail({"share1"}));
  ASSERT_TRUE(op.connect());
  EXPECT_TRUE(op.is_reachable());
  // smbclient's machine-readable list: "Disk|share1|comment".
  std::string listed = capture("smbclient -g -L 127.0.0.1 -p " + std::to_string(smbd->port()) + " -U '" +
                               smbd->user() + "%" + smbd->password() + "' 2>/dev/null");
  std::set<std::wstring> expected;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Disk|", 0) == 0) {
      // For "Disk|share1|comment" the name starts at 5 and the next bar is at 11, so 6 characters
      // are taken: "share1".
      std::string name = line.substr(5, line.find('|', 5) - 5);
      expected.insert(std::wstring(name.begin(), name.end()));
    }
  // smbclient's error text is discarded, so a missing or failing smbclient shows up only as an
  // empty set. Stop here instead of blaming the share list.
  ASSERT_FALSE(expected.empty()) << listed;
  // Only the server and the credentials are used, so no paths are selected. The local name hides
  // the fixture's logon() from here on.
  auto logon = server::logon_share(detail({}).data_source.detail.remote);
  ASSERT_TRUE(logon.connection);
  auto shares = logon.connection->get_shares();
  // Compared as sets, since the two sides need not agree on the order.
  EXPECT_EQ(std::set<std::wstring>(shares.begin(), shares.end()), expected);
}

TEST_F(nas_share_peer_test, a_listing_equals_the_walk_of_the_served_folder) {
  nas_file_op op(detail({"share1"}));
  ASSERT_TRUE(op.connect());
  std::vector<std::string> unreadable;
  auto list = op.list_files(&unreadable);
  std::map<std::string, std::shared_ptr<server::file_record>> by_path;
  // emplace() refuses a key that is already there, which is how a path listed twice is caught.
  for (const auto& f : list) EXPECT_TRUE(by_path.emplace(f->path, f).second) << "listed twice: " << f->path;

  // Python's walk of the folder as the served account sees it: links not
  // followed, the denied folder's content out of reach.
  bool denied = smbd->user() != "root";
  // Prints one line per entry: path, type (1 for a folder), size and modification time in whole
  // seconds. Paths are taken relative to the share's parent, so they begin with "share1" as the
  // listing's do. Links are removed from a copy-driven loop over dirs, which also stops the walk
  // from entering them. The denied folder is printed while its parent is visited; only its content
  // is emptied.
  std::string walk = capture(
      "python3 -c '\n"
      "import os, sys\n"
      "root, denied = sys.argv[1], sys.argv[2] == \"1\"\n"
      "for top, dirs, files in os.walk(root):\n"
      "  rel = os.path.relpath(top, os.path.dirname(root)).replace(\"/\", \"\\\\\")\n"
      "  if denied and rel == \"share1\\\\denied\":\n"
      "    dirs[:] = []; files[:] = []\n"
      "  for d in list(dirs):\n"
      "    p = os.path.join(top, d)\n"
      "    if os.path.islink(p): dirs.remove(d); continue\n"
      "    st = os.stat(p); print(rel + \"\\\\\" + d, 1, 0, st.st_mtime_ns // 10**9)\n"
      "  for f in files:\n"
      "    p = os.path.join(top, f)\n"
      "    if os.path.islink(p): continue\n"
      "    st = os.stat(p); print(rel + \"\\\\\" + f, 0, st.st_size, st.st_mtime_ns // 10**9)\n"
      "' '" + share().string() + "' " + (denied ? "1" : "0"));
  std::istringstream lines(walk);
  std::size_t walked = 1;  // the selected folder itself
  for (std::string path; lines >> path;) {
    std::int64_t type = 0, modified = 0;
    std::uint64_t size = 0;
    lines >> type >> size >> modified;
    ++walked;
    ASSERT_TRUE(by_path.count(path)) << path << "\n" << walk;
    EXPECT_EQ(by_path[path]->type, type) << path;
    EXPECT_EQ(by_path[path]->size, size) << path;
    EXPECT_EQ(by_path[path]->modified, modified) << path;
    // The walk prints no creation time, so it can only be checked for being set.
    EXPECT_NE(by_path[path]->created, 0) << path;
  }
  ASSERT_TRUE(by_path.count("share1"));
  // The link back to an ancestor is served as a plain folder; it is not
  // descended into, so the tree appears once.
  EXPECT_EQ(by_path.size(), walked) << walk;
  EXPECT_FALSE(by_path.count("share1\\sub\\loop\\a.txt"));
  if (denied) {
    // Only the folder is reported. The denied file is not, because its name and size could still
    // be listed.
    EXPECT_EQ(unreadable, std::vector<std::string>{"share1\\denied"});
    EXPECT_TRUE(by_path.count("share1\\denied"));
    // Listed, but its bytes are out of reach.
    EXPECT_FALSE(op.open_file("share1\\denied_file.txt"));
  }
  // Ordering by path length puts a folder before its content, since a parent's path is always
  // shorter than its child's: "share1" has 6 characters, "share1\a.txt" has 12.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1]->path.size(), list[i]->path.size());

  // A selected folder the account cannot read fails the listing.
  if (denied) {
    // Below a selected folder a denial is reported and the listing goes on; here the selected
    // folder itself is denied, and nothing would be left to list.
    nas_file_op selected(detail({"share1\\denied"}));
    ASSERT_TRUE(selected.connect());
    EXPECT_THROW(selected.list_files(), server::share_listing_error);
  }
}

TEST_F(nas_share_peer_test, a_folder_denied_after_a_pass_keeps_its_records) {
  if (smbd->user() == "root") GTEST_SKIP() << "the served account reads everything";
  // The last pass read everything.
  fs::permissions(share() / "denied", fs::perms(0755));
  velmor_test::temp_dir jobs{"jobs"};
  const fs::path main_path = jobs.path() / "job.db", first_path = jobs.path() / "job.1",
                 second_path = jobs.path() / "job.2";
  share_scan first;
  {
    nas_file_op op(detail({"share1"}));
    ASSERT_TRUE(op.connect());
    // Without an earlier database there is nothing to carry forward, so each record of this pass
    // comes from the share itself.
    first = server::scan_share(op, nullptr, first_path, server::share_exclusions());
  }
  ASSERT_EQ(first.outcome, server::scan_outcome::pass) << first.error;
  std::shared_ptr<server::checksum_db> main;
  ASSERT_TRUE(server::commit_snapshot_database(main, first.snapshot, main_path, first_path));

  // Now the folder is denied and another file went: the pass records the
  // deletion, not the denied folder's files.
  fs::permissions(share() / "denied", fs::perms(0700));
  fs::remove(share() / "a.txt");
  main = server::checksum_db::open(main_path.string());
  {
    // As the pass left it: every file copied.
    server::checksum_db::file_infos done;
    ASSERT_TRUE(main->get_file_infos(done));
    for (auto& [path, f] : done) {
      // Progress equal to size marks a file as copied. secret.txt has 6 bytes, so its row gets 6,
      // the value looked for after the second pass.
      f->progress = static_cast<std::int64_t>(f->size);
      ASSERT_TRUE(main->update_file_info(*f));
    }
  }
  nas_file_op op(detail({"share1"}));
  ASSERT_TRUE(op.connect());
  auto second = server::scan_share(op, main.get(), second_path, server::share_exclusions());
  ASSERT_EQ(second.outcome, server::scan_outcome::pass) << second.error;
  EXPECT_EQ(second.carried_folders, std::vector<std::string>{"share1\\denied"});
  server::checksum_db::file_infos rows;
  ASSERT_TRUE(second.snapshot->get_file_infos(rows));
  ASSERT_TRUE(rows.count("share1\\denied\\secret.txt"));
  // The account could not read the folder in this pass, so a progress of 6 can only have come from
  // the row in the main database.
  EXPECT_EQ(rows["share1\\denied\\secret.txt"]->progress, 6);
  // The folder of a.txt was readable, so its absence there is a real deletion, unlike the absence
  // of secret.txt.
  EXPECT_FALSE(rows.count("share1\\a.txt"));
}

TEST_F(nas_share_peer_test, a_pass_copies_the_share_and_skips_a_file_denied_through_every_wave) {
  velmor_test::temp_dir jobs{"jobs"};
  auto d = detail({"share1"});
  nas_file_op op(d);
  ASSERT_TRUE(op.connect());
  auto scan = server::scan_share(op, nullptr, jobs.path() / "job.1", server::share_exclusions());
  ASSERT_EQ(scan.outcome, server::scan_outcome::pass) << scan.error;
  server::checksum_db::file_infos files;
  ASSERT_TRUE(scan.snapshot->get_file_infos(files));
  server::file_reading_progress progress;
  // Shared by the writer, which fills it during the pass, and the test, which rebuilds the files
  // from it after run() has returned.
  auto image = std::make_shared<velmor_test::share_pass::recorded>();
  server::file_pass_settings settings;
  settings.workers = 3;
  settings.pause_ms = 0;
  server::file_pass pass(d, progress, scan.snapshot, op,
                         std::make_shared<velmor_test::share_pass::recording_writer>(image), settings);
  std::vector<std::string> messages;
  pass.message = [&](int, const std::string& text) { messages.push_back(text); };
  // A file that cannot be opened does not fail the pass: run() is still true, and the skipped file
  // is told by the message and its record.
  ASSERT_TRUE(pass.run(files));
  velmor_test::share_pass::rebuilt view(*image);
  const bool denied = smbd->user() != "root";
  for (const char* name : {"a.txt", "big.bin", "sub/b.txt", "sub/deeper/c.txt"}) {
    std::ifstream f(share() / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string path = std::string("share1\\") + name;
    // The served folder uses forward slashes and the share's paths backslashes: "sub/b.txt" is
    // looked up as "share1\sub\b.txt".
    std::replace(path.begin(), path.end(), '/', '\\');
    // A path that was never written yields an empty string from view.data[], whose digest differs
    // because none of these four files is empty.
    EXPECT_EQ(tessel::md5_hex(view.data[path]), tessel::md5_hex(bytes)) << path;
  }
  if (denied) {
    EXPECT_EQ(view.data.count("share1\\denied_file.txt"), 0u);
    EXPECT_EQ(messages, std::vector<std::string>{"File share1\\denied_file.txt is in use, protection skipped."});
    server::checksum_db::file_infos after;
    ASSERT_TRUE(scan.snapshot->get_file_infos(after));
    // A skipped file is left with the time 0, which differs from its real time, so its record does
    // not pass for that of a copied file.
    EXPECT_EQ(after["share1\\denied_file.txt"]->modified, 0);
  }
}

TEST_F(nas_share_peer_test, files_are_read_below_the_share_only) {
  nas_file_op op(detail({"share1\\big.bin"}));
  ASSERT_TRUE(op.connect());
  auto list = op.list_files();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->path, "share1\\big.bin");
  EXPECT_EQ(list[1]->size, 3u << 20);
  // Some of these would name existing files if they were resolved, such as "\share1\a.txt", so
  // they must be refused for their form. "share1\sub\..\..\a.txt" climbs two levels from sub and
  // ends beside the share. The colon forms name a stream and a drive.
  for (const char* path : {"share1\\..\\x", "..\\share1\\a.txt", "share1\\sub\\..\\..\\a.txt", "\\share1\\a.txt",
                           "share1\\a.txt:stream", "C:\\share1"}) {
    EXPECT_FALSE(op.get_file_info(path)) << path;
    EXPECT_FALSE(op.open_file(path)) << path;
  }
  auto rw = op.open_file("share1\\big.bin");
  ASSERT_TRUE(rw);
  std::string whole;
  // The extra byte in the bound adds a fourth read at offset 3 MiB, exactly the end of the file.
  // It has to succeed and add nothing, which the size comparison below confirms.
  for (std::uint64_t offset = 0; offset < (3u << 20) + 1; offset += 1 << 20) {
    std::string piece;
    ASSERT_TRUE(rw->read(offset, 1 << 20, piece));
    whole += piece;
  }
  std::ifstream f(share() / "big.bin", std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(tessel::md5_hex(whole), tessel::md5_hex(expected));
  EXPECT_EQ(whole.size(), expected.size());
}

TEST_F(nas_share_peer_test, readers_on_several_threads) {
  std::string expected = tessel::md5_hex([&] {
    std::ifstream f(share() / "big.bin", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }());
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each thread makes its own connection, so four logons to the same share are open side by
      // side.
      nas_file_op op(detail({"share1"}));
      if (!op.connect()) return;
      for (int round = 0; round < 3; ++round) {
        auto rw = op.open_file("share1\\big.bin");
        if (!rw) return;
        std::string whole, piece;
        for (std::uint64_t offset = 0; offset < (3u << 20); offset += 256 << 10) {
          // piece is reused between reads, so read() has to replace its content; if it appended,
          // the digest of whole would not match.
          if (!rw->read(offset, 256 << 10, piece)) return;
          whole += piece;
        }
        if (tessel::md5_hex(whole) == expected) ++matched;
        // Mixes a listing into the reads of the other threads, and precedes this thread's next
        // open on the same connection.
        op.list_files();
      }
    });
  // The threads use locals of this test by reference, so they have to end before matched is read
  // and the locals go.
  for (auto& t : threads) t.join();
  // Four threads with three rounds each. A thread that gives up early reports nothing itself; its
  // missing rounds make the count fall short.
  EXPECT_EQ(matched.load(), 12);
}

// The console's test of a share repository connects the share: an address
// and export joined by ":/" name "\\address\export", a user without "@" is
// a local account, and wrong credentials or a share that is not served fail.
TEST_F(nas_share_peer_test, a_share_repository_is_tested_by_connecting_it) {
  server::test::folders f;
  auto intake = f.make();
  struct row {
    cloud::quill::folder_type::type type;
    std::string path, password;
    bool reachable;
  };
  // The refused password comes before the right one for the same share, so a refusal must not
  // spoil the later attempt. The NFS row has the same address and export form as the SMB one and
  // must reach the same share; the last row gives the UNC name directly.
  const row rows[] = {
      {cloud::quill::folder_type::SMB, "127.0.0.1:/share1", "wrong", false},
      {cloud::quill::folder_type::SMB, "127.0.0.1:/noshare", smbd->password(), false},
      {cloud::quill::folder_type::SMB, "127.0.0.1:/share1", smbd->password(), true},
      {cloud::quill::folder_type::NFS, "127.0.0.1:/share1", smbd->password(), true},
      {cloud::quill::folder_type::SMB, "\\\\127.0.0.1\\share1", smbd->password(), true},
  };
  for (const auto& r : rows) {
    cloud::quill::connection c;
    c.type = r.type;
    c.detail.remote.path = r.path;
    c.detail.remote.username = smbd->user();
    c.detail.remote.password = r.password;
    EXPECT_EQ(intake->get_image_folder(c), r.reachable) << r.path << " " << r.password;
  }
}

}  // namespace
