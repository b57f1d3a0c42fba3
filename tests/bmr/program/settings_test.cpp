/*
 * Checks how winpe_settings goes to and from bmr.cfg and what apply() puts in the registry. The
 * file tests point program_path into a temporary folder and load into a fresh object, so that the
 * values seen come from disk. A Python peer reads and writes the same format, which shows up a
 * mistake that save() and load() would share. The kill test runs the disabled save loop in a
 * second process, which signals through a "ready" file. The registry test applies two objects in
 * turn, and its second half builds on the values left by the first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "bmr/program/winpe_settings.hpp"
#include "bmr_peer.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace {

using bmr::winpe_settings;

struct in_folder : winpe_settings {
  // save() and load() work on bmr.cfg beside program_path, so this path keeps a test's file in its
  // own folder.
  explicit in_folder(const std::filesystem::path& folder) { program_path = folder / "bmr"; }
};

// Language 2, mode 1 and is_keep false differ from what an unloaded object holds (0, 2 and true,
// checked further down), so a load that skipped one of them would show.
void fill(winpe_settings& s) {
  s.host_name = L"h\u00f6st";
  s.session_id = L"session-1";
  s.management = L"https://127.0.0.1:1";
  s.machine_id = L"m";
  s.client_id = L"c";
  s.digital_id = L"0a,ff";
  s.language_index = 2;
  s.mode = 1;
  s.is_keep = false;
  s.network_table[L"00:AA"] = {L"00:AA", {L"10.1.1.1", L"10.1.1.2"}, {L"255.0.0.0", L"255.255.0.0"}, {L"8.8.8.8"},
                               {L"10.1.1.254"}};
}

TEST(winpe_settings_file, another_reader_sees_ten_fields_and_a_reload_gives_the_same_values) {
  velmor_test::temp_dir dir("bmrcfg");
  in_folder s(dir.path());
  fill(s);
  s.save();
  const auto file = dir.path() / "bmr.cfg";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the session";

  auto read = bmr_test::run_peer("settings_peer.py", {"read", file.string()});
  ASSERT_EQ(read.exit_code, 0) << read.output;
  for (const char* expected :
       {"\"field_ids\": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", "\"host_name\": \"h\\u00f6st\"", "\"session_id\": \"session-1\"",
        "\"is_keep\": false", "\"mode\": 1", "\"language_index\": 2",
        "\"addresses\": [[\"10.1.1.1\", \"255.0.0.0\"], [\"10.1.1.2\", \"255.255.0.0\"]]", "\"adapter_name\": \"\"",
        "\"dhcp4\": false", "\"dhcp6\": false"})
    EXPECT_NE(read.output.find(expected), std::string::npos) << expected << " in " << read.output;

  in_folder back(dir.path());
  ASSERT_TRUE(back.load());
  EXPECT_EQ(back.host_name, s.host_name);
  EXPECT_EQ(back.session_id, s.session_id);
  EXPECT_EQ(back.language_index, 2);
  EXPECT_EQ(back.mode, 1);
  EXPECT_FALSE(back.is_keep);
  ASSERT_EQ(back.network_table.count(L"00:AA"), 1u);
  EXPECT_EQ(back.network_table[L"00:AA"].masks, s.network_table[L"00:AA"].masks);
  EXPECT_EQ(back.network_table[L"00:AA"].gateways, s.network_table[L"00:AA"].gateways);
}

TEST(winpe_settings_file, another_writers_record_loads_with_defaults_unknown_ids_skipped_and_the_later_mac_kept) {
  velmor_test::temp_dir dir("bmrcfg");
  auto w = bmr_test::run_peer("settings_peer.py", {"write", (dir.path() / "bmr.cfg").string(), "partial"});
  ASSERT_EQ(w.exit_code, 0) << w.output;
  in_folder s(dir.path());
  s.network_table[L"other"] = {L"other", {}, {}, {}, {}};
  ASSERT_TRUE(s.load());
  EXPECT_EQ(s.host_name, L"recovered");
  EXPECT_EQ(s.language_index, 0);
  EXPECT_EQ(s.mode, 2);
  EXPECT_TRUE(s.is_keep);
  EXPECT_TRUE(s.session_id.empty());
  // Counted first, because operator[] on the map would insert an empty entry and hide a missing
  // key.
  ASSERT_EQ(s.network_table.count(L"00:11"), 1u);
  EXPECT_EQ(s.network_table[L"00:11"].addresses, std::vector<std::wstring>{L"10.0.0.2"});
  EXPECT_EQ(s.network_table[L"00:11"].gateways, std::vector<std::wstring>{L"10.0.0.254"});
  EXPECT_TRUE(s.network_table[L"00:11"].dns_servers.empty());
  EXPECT_EQ(s.network_table.count(L"other"), 1u) << "entries under other keys stay";
}

TEST(winpe_settings_file, missing_or_damaged_files_leave_the_object_as_it_was) {
  velmor_test::temp_dir dir("bmrcfg");
  in_folder s(dir.path());
  EXPECT_FALSE(s.load());
  EXPECT_EQ(s.language_index, 0);
  EXPECT_EQ(s.mode, 2);
  EXPECT_TRUE(s.is_keep);
  // The second text breaks off inside a list after a complete field, so a load() that stored
  // fields as it parsed could leave the object half changed.
  for (const char* damaged : {"", "{\"1\":{\"str\":\"x\"},\"7\":{\"lst\":[\"rec\",99999999", "not json"}) {
    velmor_test::write_file(dir.path() / "bmr.cfg", damaged);
    s.host_name = L"kept";
    EXPECT_FALSE(s.load()) << damaged;
    EXPECT_EQ(s.host_name, L"kept");
    EXPECT_TRUE(s.network_table.empty());
  }
}

TEST(winpe_settings_file, a_volume_with_less_than_half_a_mebibyte_free_keeps_the_old_file) {
  velmor_test::temp_dir dir("bmrcfg");
  struct row {
    std::uint64_t free;
    bool written;
  };
  // The limit is inclusive: 512 * 1024 = 524288 free bytes are enough, one byte fewer is not. The
  // row that writes must stay last, because the check after the loop needs its file with "new" in
  // it.
  for (const row r : {row{524287, false}, row{524288, true}}) {
    std::filesystem::remove(dir.path() / "bmr.cfg");
    in_folder s(dir.path());
    s.free_space = [&](const std::filesystem::path&) { return r.free; };
    s.host_name = L"new";
    s.save();
    EXPECT_EQ(std::filesystem::exists(dir.path() / "bmr.cfg"), r.written) << r.free;
  }
  in_folder s(dir.path());
  s.free_space = [](const std::filesystem::path&) { return std::uint64_t{10}; };
  s.host_name = L"refused";
  s.save();
  in_folder back(dir.path());
  ASSERT_TRUE(back.load());
  EXPECT_EQ(back.host_name, L"new");
}

// Saves in a loop until killed (run by the test below).
TEST(winpe_settings_file, DISABLED_save_loop) {
  // gtest skips a DISABLED_ test unless it is asked for. Without the folder variable the assertion
  // below returns before a null pointer could reach the path constructor.
  const char* folder = std::getenv("BMR_SETTINGS_FOLDER");
  ASSERT_NE(folder, nullptr);
  in_folder s(folder);
  for (int i = 0;; ++i) {
    s.host_name = L"host-" + std::to_wstring(i);
    s.network_table[L"m" + std::to_wstring(i % 50)] = {L"m" + std::to_wstring(i % 50), {L"1.2.3.4"}, {L"255.0.0.0"},
                                                      {}, {}};
    s.save();
    // By then 21 saves (0 to 20) have returned, so a complete file exists before the parent may
    // kill this process.
    if (i == 20) velmor_test::write_file(std::filesystem::path(folder) / "ready", "1");
  }
}

TEST(winpe_settings_file, a_process_killed_while_saving_leaves_a_loadable_file) {
  velmor_test::temp_dir dir("bmrcfg");
  for (int round = 0; round < 3; ++round) {
    // A marker left from the round before would end the wait before the new process had saved
    // anything.
    std::filesystem::remove(dir.path() / "ready");
    // The last argument is 5, 12 and 19 in the three rounds, so the kill falls at different points
    // of the loop.
    const int code = velmor_test::run_own_test(
        "winpe_settings_file.DISABLED_save_loop", dir.path() / "out.txt", platform::machine_root(),
        {{"BMR_SETTINGS_FOLDER", dir.path().string()}},
        [&] { return std::filesystem::exists(dir.path() / "ready"); }, 5 + round * 7);
    // 128 + 9 is the shell's form for an end by SIGKILL; another code would mean that the loop
    // ended by itself, for example on a failed assertion.
    EXPECT_EQ(code, 128 + 9) << velmor_test::read_file(dir.path() / "out.txt");
    in_folder s(dir.path());
    ASSERT_TRUE(s.load()) << "round " << round;
    EXPECT_EQ(s.host_name.rfind(L"host-", 0), 0u);
  }
}

TEST(winpe_settings_registry, apply_writes_each_value_only_under_its_condition) {
  {
    winpe_settings s;
    s.host_name = L"pe-host";
    s.digital_id = L"0a,FF,1ff,zz";
    // A session without a management address is not enough to be written; the list of absent
    // values below checks that.
    s.session_id = L"only-session";
    s.apply();
  }
  tessel::windows::registry key(tessel::windows::registry::read_only);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  EXPECT_EQ(std::wstring(key[L"HostName"]), L"pe-host");
  // "1ff" keeps its low byte 0xff, and "zz" has no hex digits and gives 0.
  EXPECT_EQ(key[L"DigitalId"].get_binary(), (tessel::bytes{0x0a, 0xff, 0xff, 0x00}));
  EXPECT_EQ(key[L"DigitalId"].type(), platform::REG_BINARY);
  for (const wchar_t* absent : {L"SessionId", L"MgmtAddr", L"AllowMultiple", L"Mode", L"SavedSettings", L"Client"})
    EXPECT_FALSE(key[absent].exists()) << absent;

  {
    winpe_settings s;
    s.session_id = L"sess";
    s.management = L"mgmt";
    s.mode = 1;
    std::size_t networks = 0;
    s.network_table[L"aa"] = {};
    s.network_reapply = [&](const auto& table) { networks = table.size(); };
    s.apply();
    EXPECT_EQ(networks, 1u);
  }
  tessel::windows::registry again(tessel::windows::registry::read_only);
  ASSERT_TRUE(again.open(L"Software\\Orvane"));
  EXPECT_EQ(std::wstring(again[L"SessionId"]), L"sess");
  EXPECT_EQ(again[L"Mode"].to_dword(), 1u);
  EXPECT_EQ(again[L"SavedSettings"].to_dword(), 1u);
  EXPECT_EQ(again[L"AllowMultiple"].to_dword(), 0u);
  EXPECT_EQ(std::wstring(again[L"HostName"]), L"pe-host") << "an empty field leaves the value";
}

TEST(winpe_settings_registry, digital_identity_numbers) {
  struct row {
    const wchar_t* text;
    tessel::bytes bytes;
  };
  for (const auto& r : {row{L"0a,FF,1ff,zz", {0x0a, 0xff, 0xff, 0x00}}, row{L"7", {0x07}}, row{L"1,,2", {1, 0, 2}},
                        row{L"aB", {0xab}}})
    EXPECT_EQ(bmr::parse_digital_id(r.text), r.bytes) << std::string(r.text, r.text + std::wcslen(r.text));
}

}  // namespace
