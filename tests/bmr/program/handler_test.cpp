#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bmr/program/bmr_job.hpp"
#include "bmr/program/winpe_service_handler.hpp"
#include "bmr/program/winpe_settings.hpp"
#include "disk_images.hpp"
#include "fake_storage.hpp"
#include "http_peer.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;
using velmor_test::quoted;
using velmor_test::sh;

// Packages made by zip and md5sum, served by Python's http.server on
// 127.0.0.1; DAVROOT names a fresh folder.
class feature_packages : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "imagex";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(served_);
    ::setenv("DAVROOT", root_.c_str(), 1);
    good_ = make_package("good", "echo ran > \"$(dirname \"$0\")/ran.txt\"\necho run-output\n",
                         "echo removed > \"$(dirname \"$0\")/../removed.txt\"\n");
    other_ = make_package("other", "true\n", "true\n");
    server_ = std::make_unique<bmr_test::http_peer>(served_, dir_.path() / "http.log");
  }
  void TearDown() override {
    server_.reset();
    ::unsetenv("DAVROOT");
    tessel::windows::registry key(tessel::windows::registry::create);
    if (key.open(L"Software\\Orvane")) key[L"RUNNING"].remove();
  }

  // A zip of run.cmd and remove.cmd served as <name>.zip; its MD5.
  std::string make_package(const std::string& name, const std::string& run, const std::string& remove) {
    const auto src = dir_.path() / ("src-" + name);
    std::filesystem::create_directories(src);
    velmor_test::write_file(src / "run.cmd", run);
    velmor_test::write_file(src / "remove.cmd", remove);
    std::string out;
    EXPECT_EQ(sh("cd " + quoted(src) + " && zip -q -X " + quoted(served_ / (name + ".zip")) + " run.cmd remove.cmd", &out), 0)
        << out;
    EXPECT_EQ(sh("md5sum " + quoted(served_ / (name + ".zip")) + " | cut -c1-32", &out), 0);
    return out.substr(0, 32);
  }
  std::string url(const std::string& file) const { return server_->url(file); }

  // The answer of CHECK once no job for the feature runs.
  quill::operation_state::type settled(bmr::winpe_service_handler& h, const std::string& feature) {
    for (int i = 0; i < 600; ++i) {
      auto state = h.option({}, feature, quill::switch_action::CHECK);
      if (state != quill::operation_state::OPERATING) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return quill::operation_state::OPERATING;
  }
  std::vector<std::wstring> running() {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (!key.open(L"Software\\Orvane") || !key[L"RUNNING"].exists()) return {};
    return key[L"RUNNING"].multi_string_items();
  }
  int downloads(const std::string& file) { return server_->gets(file); }

  velmor_test::temp_dir dir_{"bmrpkg"};
  std::filesystem::path root_, served_ = dir_.path() / "served";
  std::string good_, other_;
  std::unique_ptr<bmr_test::http_peer> server_;
  bmr::winpe_settings settings_;
};

TEST_F(feature_packages, names_that_are_no_package_digest_are_refused_for_every_operation) {
  bmr::winpe_service_handler h(&settings_);
  velmor_test::write_file(dir_.path() / "victim", "x");
  std::string upper = good_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& name : {std::string(), std::string("../x"), std::string("../.."), upper, good_.substr(1),
                                  good_ + "0", std::string("../") + good_.substr(3)})
    for (auto op : {quill::switch_action::CHECK, quill::switch_action::ENABLE, quill::switch_action::DISABLE})
      EXPECT_EQ(h.option({url("good.zip")}, name, op), quill::operation_state::FAILED) << name << " " << op;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "victim"));
  EXPECT_EQ(h.option({}, good_, quill::switch_action::ENABLE), quill::operation_state::FAILED) << "no URL";
  EXPECT_EQ(h.option({}, good_, static_cast<quill::switch_action::type>(7)), quill::operation_state::OPERATING);
  EXPECT_EQ(h.option({}, good_, quill::switch_action::CHECK), quill::operation_state::DISABLED);
  EXPECT_EQ(downloads("good.zip"), 0);
}

TEST_F(feature_packages, install_checks_the_digest_runs_run_cmd_and_remove_takes_it_down) {
  bmr::winpe_service_handler h(&settings_);
  // The ordered set tries the mismatching package first.
  const std::set<std::string> urls = {url("a-mismatch/../other.zip"), url("good.zip")};
  EXPECT_EQ(h.option(urls, good_, quill::switch_action::ENABLE), quill::operation_state::OPERATING);
  EXPECT_EQ(h.option(urls, good_, quill::switch_action::ENABLE), quill::operation_state::OPERATING);
  ASSERT_EQ(settled(h, good_), quill::operation_state::RUNNING);
  EXPECT_EQ(downloads("good.zip"), 1) << "the second request found the job under way";
  const auto folder = root_ / good_;
  EXPECT_EQ(velmor_test::read_file(folder / "ran.txt"), "ran\n");
  EXPECT_EQ(running(), std::vector<std::wstring>{std::wstring(good_.begin(), good_.end())});
  EXPECT_EQ(h.option(urls, good_, quill::switch_action::ENABLE), quill::operation_state::RUNNING);

  EXPECT_EQ(h.option({}, good_, quill::switch_action::DISABLE), quill::operation_state::OPERATING);
  ASSERT_EQ(settled(h, good_), quill::operation_state::DISABLED);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(velmor_test::read_file(root_ / "removed.txt"), "removed\n");
  EXPECT_TRUE(running().empty());

  // Installed again into a fresh folder.
  velmor_test::write_file(root_ / good_ / "stale", "x");
  EXPECT_EQ(h.option({url("good.zip")}, good_, quill::switch_action::ENABLE), quill::operation_state::OPERATING);
  ASSERT_EQ(settled(h, good_), quill::operation_state::RUNNING);
  EXPECT_FALSE(std::filesystem::exists(root_ / good_ / "stale"));
}

TEST_F(feature_packages, hostile_packages_and_addresses_install_nothing) {
  // An entry that climbs out of the package folder.
  std::string out;
  ASSERT_EQ(sh("cd " + quoted(served_) +
                   " && python3 -c 'import zipfile; z=zipfile.ZipFile(\"evil.zip\",\"w\"); z.writestr(\"../e\",\"x\"); "
                   "z.writestr(\"run.cmd\",\"true\"); z.close()' && md5sum evil.zip | cut -c1-32",
               &out),
            0)
      << out;
  const std::string evil = out.substr(0, 32);
  velmor_test::write_file(served_ / "plain.txt", "not a zip");
  const std::string plain = tessel::md5_hex("not a zip");
  velmor_test::write_file(dir_.path() / "local.zip", velmor_test::read_file(served_ / "good.zip"));

  bmr::winpe_service_handler h(&settings_);
  struct row {
    std::string feature;
    std::set<std::string> urls;
  };
  for (const auto& r : {row{evil, {url("evil.zip")}}, row{plain, {url("plain.txt")}},
                        row{good_, {"file://" + (dir_.path() / "local.zip").string()}},
                        row{good_, {url("missing.zip")}}}) {
    EXPECT_EQ(h.option(r.urls, r.feature, quill::switch_action::ENABLE), quill::operation_state::OPERATING);
    EXPECT_EQ(settled(h, r.feature), quill::operation_state::DISABLED) << *r.urls.begin();
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "e"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "e"));
  EXPECT_TRUE(running().empty());
}

// Packages with a right digest whose entries lie about their sizes: one
// whose run.cmd announces 16 bytes and holds 4 MiB, and one whose hundred
// entries announce 4 GiB each (more than any kit disk has). Both are
// refused: nothing of the first beyond what it announced is written (and
// nothing of it runs), nothing of the second at all.
TEST_F(feature_packages, packages_whose_entries_lie_about_their_sizes_are_refused) {
  std::string out;
  ASSERT_EQ(sh("cd " + quoted(served_) + " && python3 -c '\n"
               "import struct, zipfile\n"
               "def lie(path, size):\n"
               "    b = bytearray(open(path, \"rb\").read())\n"
               "    for sig, at in ((b\"PK\\x03\\x04\", 22), (b\"PK\\x01\\x02\", 24)):\n"
               "        i = b.find(sig)\n"
               "        while i >= 0:\n"
               "            struct.pack_into(\"<I\", b, i + at, size)\n"
               "            i = b.find(sig, i + 4)\n"
               "    open(path, \"wb\").write(b)\n"
               "z = zipfile.ZipFile(\"more.zip\", \"w\", zipfile.ZIP_DEFLATED)\n"
               "z.writestr(\"run.cmd\", b\"echo ran > ran.txt\\n\" + b\"#\" * (4 << 20))\n"
               "z.close()\n"
               "lie(\"more.zip\", 16)\n"
               "z = zipfile.ZipFile(\"huge.zip\", \"w\", zipfile.ZIP_STORED)\n"
               "for i in range(100): z.writestr(\"part%d\" % i, b\"x\")\n"
               "z.writestr(\"run.cmd\", b\"echo ran > ran.txt\\n\")\n"
               "z.close()\n"
               "lie(\"huge.zip\", 0xfffffff0)\n"
               "' && md5sum more.zip huge.zip | cut -c1-32",
               &out),
            0)
      << out;
  ASSERT_GE(out.size(), 65u) << out;
  const std::string more = out.substr(0, 32), huge = out.substr(33, 32);
  bmr::winpe_service_handler h(&settings_);
  for (const auto& [feature, file] : {std::pair{more, std::string("more.zip")}, std::pair{huge, std::string("huge.zip")}}) {
    EXPECT_EQ(h.option({url(file)}, feature, quill::switch_action::ENABLE), quill::operation_state::OPERATING);
    EXPECT_EQ(settled(h, feature), quill::operation_state::DISABLED) << file;
    EXPECT_EQ(downloads(file), 1) << file;
    std::uintmax_t written = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_ / feature, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) written += it->file_size();
    EXPECT_LE(written, file == "more.zip" ? 16u : 0u) << file;
    EXPECT_FALSE(std::filesystem::exists(root_ / feature / "ran.txt")) << file;
  }
  EXPECT_TRUE(running().empty());
}

// The packages' folder is not there before the first package: it is made.
TEST_F(feature_packages, a_good_package_installs_where_the_packages_folder_is_not_made_yet) {
  const auto fresh = dir_.path() / "kit" / "imagex";
  ::setenv("DAVROOT", fresh.c_str(), 1);
  bmr::winpe_service_handler h(&settings_);
  EXPECT_EQ(h.option({url("good.zip")}, good_, quill::switch_action::ENABLE), quill::operation_state::OPERATING);
  ASSERT_EQ(settled(h, good_), quill::operation_state::RUNNING);
  EXPECT_EQ(velmor_test::read_file(fresh / good_ / "ran.txt"), "ran\n");
}

// A small package that honestly unpacks to a thousand times its size is
// refused before anything of it is written; the modes of a good one's
// entries are kept, never wider than 0644 unless the entry is executable.
TEST_F(feature_packages, a_package_that_unpacks_far_past_its_size_is_refused_and_modes_are_kept) {
  std::string out;
  ASSERT_EQ(sh("cd " + quoted(served_) + " && python3 -c '\n"
               "import zipfile\n"
               "z = zipfile.ZipFile(\"bomb.zip\", \"w\", zipfile.ZIP_DEFLATED)\n"
               "for i in range(8): z.writestr(\"part%d\" % i, bytes(8 << 20))\n"
               "z.writestr(\"run.cmd\", b\"echo ran > ran.txt\\n\")\n"
               "z.close()\n"
               "z = zipfile.ZipFile(\"modes.zip\", \"w\")\n"
               "for name, mode in ((\"private\", 0o600), (\"open\", 0o666), (\"tool\", 0o777), (\"plain\", 0o644),\n"
               "                   (\"run.cmd\", 0o755)):\n"
               "    info = zipfile.ZipInfo(name)\n"
               "    info.create_system = 3\n"
               "    info.external_attr = (0o100000 | mode) << 16\n"
               "    z.writestr(info, b\"true\\n\")\n"
               "z.close()\n"
               "' && md5sum bomb.zip modes.zip | cut -c1-32",
               &out),
            0)
      << out;
  ASSERT_GE(out.size(), 65u) << out;
  const std::string bomb = out.substr(0, 32), modes = out.substr(33, 32);
  bmr::winpe_service_handler h(&settings_);
  EXPECT_EQ(h.option({url("bomb.zip")}, bomb, quill::switch_action::ENABLE), quill::operation_state::OPERATING);
  EXPECT_EQ(settled(h, bomb), quill::operation_state::DISABLED);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(root_ / bomb / "part0", ec));
  EXPECT_FALSE(std::filesystem::exists(root_ / bomb / "ran.txt", ec));

  EXPECT_EQ(h.option({url("modes.zip")}, modes, quill::switch_action::ENABLE), quill::operation_state::OPERATING);
  ASSERT_EQ(settled(h, modes), quill::operation_state::RUNNING);
  auto mode = [&](const char* name) {
    struct stat st{};
    return ::stat((root_ / modes / name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  struct row {
    const char* name;
    int mode;
  } rows[] = {{"private", 0600}, {"open", 0644}, {"tool", 0755}, {"plain", 0644}, {"run.cmd", 0755}};
  for (const auto& r : rows) EXPECT_EQ(mode(r.name), r.mode) << r.name;
}

TEST(winpe_handler, reports_the_program_and_registration_needs_both_arguments) {
  bmr::winpe_settings settings;
  bmr::winpe_service_handler h(&settings);
  ::unsetenv("DAVROOT");
  quill::service_info info;
  h.get_service_info(info);
  EXPECT_EQ(info.id, "{E414F5D6-5BF0-4E8B-82AC-85C2EB08BEE5}");
  EXPECT_EQ(info.version, "10.1.131.0");
  EXPECT_EQ(info.data_path, "");
  EXPECT_EQ(info.os_type, quill::os_type::WINDOWS_OS);
  EXPECT_TRUE(h.ping());
  std::string text;
  bool called = false;
  h.registration = [&](const std::string&, const std::string&, bmr::winpe_settings*) {
    called = true;
    return std::string("ok");
  };
  for (auto [m, c] : {std::pair{"", "code"}, std::pair{"mgmt", ""}}) {
    h.register_to_management(text, m, c);
    EXPECT_EQ(text, "invalid parameter(s)");
  }
  EXPECT_FALSE(called);
  h.register_to_management(text, "mgmt", "code");
  EXPECT_EQ(text, "ok");
  quill::bmr_recovery_job_result unknown;
  h.get_recovery_job_result(unknown, "never");
  EXPECT_EQ(unknown.state, quill::job_state::job_state_none);
  EXPECT_FALSE(unknown.is_error);
}

TEST(winpe_settings_threads, two_savers_and_a_writer_under_the_lock) {
  velmor_test::temp_dir dir("bmrcfg");
  bmr::winpe_settings s;
  s.program_path = dir.path() / "bmr";
  std::atomic<bool> stop{false};
  auto saver = [&] {
    for (int i = 0; i < 40; ++i) s.save();
  };
  std::thread a(saver), b(saver);
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      s.lock();
      s.host_name = L"h" + std::to_wstring(i);
      s.network_table[L"m" + std::to_wstring(i % 7)] = {L"m", {L"1.1.1.1"}, {L"255.0.0.0"}, {}, {}};
      s.unlock();
    }
  });
  a.join();
  b.join();
  stop = true;
  writer.join();
  bmr::winpe_settings back;
  back.program_path = s.program_path;
  EXPECT_TRUE(back.load());
}

}  // namespace
