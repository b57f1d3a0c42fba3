// The built client over a journaled disk image: killed with -9 in the
// middle of a journal request, with the state read back by a second
// process; the snapshot journal dump of a standard user through the task
// scheduler; and the changed-areas call of a pass from an independent
// Python caller over TLS, with the driver active and with the service
// erasing the journal of a driver switched off.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../journal/journal_fixture.hpp"
#include "client/program/client_service_handler.hpp"
#include "client/records/journal_text.hpp"
#include "client/snapshots/vss_snapshot.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/task_scheduler/task_store.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"
#include "journal_service.hpp"
#include "program_process.hpp"
#include "python_peer.hpp"
#include "tls_keys.hpp"

namespace {

namespace fs = std::filesystem;
using namespace journal_test;

constexpr int port = 20005;

// The program copied into a folder of its own beside the machine.
class built_client : public journaled_volume {
 protected:
  void SetUp() override {
    journaled_volume::SetUp();
    fs::copy_file(CLIENT_BINARY, program());
  }
  void TearDown() override {
    stop();
    journaled_volume::TearDown();
  }

  fs::path folder() const { return folder_.path(); }
  fs::path program() const { return folder_ / "client"; }

  // Runs the program to its end; its exit code (128 + the signal when
  // killed) and its output in `out`.
  int run(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& environment = {},
          std::chrono::seconds limit = std::chrono::seconds(60)) {
    args.insert(args.begin(), program().string());
    const fs::path output = folder() / ("run" + std::to_string(++runs_) + ".txt");
    pid_t pid = velmor_test::spawn(args, output, root_.path(), environment);
    int rc = velmor_test::wait_exit(pid, limit);
    if (rc < 0) {
      ::kill(pid, SIGKILL);
      velmor_test::wait_exit(pid, std::chrono::seconds(10));
    }
    out = velmor_test::read_file(output);
    return rc;
  }
  void start(std::vector<std::string> args) {
    args.insert(args.begin(), program().string());
    pid_ = velmor_test::spawn(args, folder() / "service.txt", root_.path());
  }
  void stop() {
    if (pid_ <= 0) return;
    velmor_test::terminate(pid_);
    pid_ = -1;
  }

  // The journal the driver keeps for the volume agrees with the file in
  // the volume: the same extents, the header naming the same journal, and
  // the driver records changes into it.
  void expect_whole_journal() {
    auto info = jd::journal(guid_);
    ASSERT_TRUE(info);
    platform::DWORD error = 0;
    auto files = pd::volume_files::open(volume_, error);
    ASSERT_TRUE(files) << error;
    pd::volume_file f;
    ASSERT_EQ(files->find(L"\\System Volume Information\\w10.journal", f), 0u);
    std::vector<std::uint8_t> pointers(16 + 16 * 64);
    platform::DWORD returned = 0;
    ASSERT_EQ(files->get_retrieval_pointers(f.id, 0, pointers.data(), static_cast<platform::DWORD>(pointers.size()),
                                            &returned),
              0u);
    EXPECT_EQ(retrieval_runs(pointers.data()), info->runs);
    std::string header = read_range(image_, offset_ + static_cast<std::uint64_t>(info->runs.at(0).first) * cluster_, 48);
    std::uint64_t id = 0;
    std::memcpy(&id, header.data() + 8, 8);
    EXPECT_EQ(id, info->id);
    EXPECT_EQ(header.substr(40, 4), "zkjr");
    const std::string name = "/after" + std::to_string(++changes_) + ".bin";
    change([&](velmor_test::ntfs_fill& fill) { ASSERT_TRUE(fill.make(name, false, random_bytes(64 * 1024, 9))); });
    EXPECT_GT(jd::journal(guid_)->latest_key, info->latest_key);
  }

  // A journaled volume with a 3 MiB file written after its journal, the
  // driver's service in the service table and the boot options given.
  void machine(const std::wstring& boot_options) {
    jd::settings s;
    s.journal_bytes = 1 * MiB;
    make(4096, s);
    change([](velmor_test::ntfs_fill& fill) { ASSERT_TRUE(fill.make("/data.bin", false, random_bytes(3 * MiB, 5))); });
    client_test::add_driver_service();
    client_test::set_boot_options(boot_options);
    velmor_test::key_pair_options o;
    o.common_name = "localhost";
    o.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
    velmor_test::tls_key_pair(o).write(folder());
    auto local = tessel::windows::storage::get_local();
    ASSERT_TRUE(local);
    auto disks = local->get_disks();
    ASSERT_EQ(disks.size(), 1u);
    key_ = disk::disk_uri(*disks[0]).to_string();
  }

  // The changed areas of a pass (type 3, file-system filter, 4 MiB
  // blocks) computed in this process.
  std::vector<cloud::quill::data_checksum> areas_here() {
    std::map<std::string, std::vector<cloud::quill::data_checksum>> lists;
    cloud::quill::get_disks_changed_areas_parameters p;
    p.disks[key_] = "disk0";
    p.type = cloud::quill::job_type::type(3);
    p.file_system_filter_enable = true;
    p.__set_replica_id("R");
    p.__set_is_reenter(false);
    p.__set_checksum_block_size(4);
    client::client_service_handler h(L"", false);
    h.get_disks_changed_areas(lists, p);
    EXPECT_EQ(lists.size(), 1u);
    return lists["disk0"];
  }
  static std::string printed(const std::vector<cloud::quill::data_checksum>& areas) {
    std::ostringstream lists;
    lists << "lists {\"disk0\": [";
    for (std::size_t i = 0; i < areas.size(); ++i)
      lists << (i ? ", " : "") << "[" << areas[i].start << ", " << areas[i].length << "]";
    lists << "]}\n";
    return lists.str();
  }

  // The program as the service on the port, and a Python caller asking it
  // for the same changed areas (its output).
  void serve() {
    start({"--service"});
    bool listening = false;
    for (int i = 0; i < 400 && !(listening = velmor_test::port_listening(port)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(listening) << velmor_test::read_file(folder() / "service.txt");
  }
  std::string areas_over_tls() {
    auto peer = idl_test::run_python_peer("client_peer.py", {std::to_string(port), (folder() / "server.crt").string(),
                                                             (folder() / "server.key").string(), "changed_areas", key_,
                                                             "disk0"});
    EXPECT_EQ(peer.exit_code, 0) << peer.output;
    return peer.output;
  }
  std::string log() const { return velmor_test::read_file(folder() / "logs" / "client.log"); }

  // The disk's bytes of the journal file's clusters, and of a file's,
  // {start, end}.
  std::vector<std::pair<std::int64_t, std::int64_t>> on_disk(const std::vector<std::pair<std::int64_t, std::int64_t>>& runs) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (auto [lcn, clusters] : runs) {
      const auto at = static_cast<std::int64_t>(offset_) + lcn * cluster_;
      out.emplace_back(at, at + clusters * cluster_);
    }
    return out;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> journal_bytes() {
    auto info = jd::journal(guid_);
    EXPECT_TRUE(info);
    return info ? on_disk(info->runs) : std::vector<std::pair<std::int64_t, std::int64_t>>{};
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> file_bytes(const std::wstring& path) {
    platform::DWORD error = 0;
    auto files = pd::volume_files::open(volume_, error);
    EXPECT_TRUE(files) << error;
    pd::volume_file f;
    std::vector<std::uint8_t> pointers(16 + 16 * 64);
    platform::DWORD returned = 0;
    if (!files || files->find(path, f) != 0 ||
        files->get_retrieval_pointers(f.id, 0, pointers.data(), static_cast<platform::DWORD>(pointers.size()), &returned) != 0) {
      ADD_FAILURE() << "no clusters for " << platform::wide_to_utf8(path);
      return {};
    }
    return on_disk(retrieval_runs(pointers.data()));
  }
  static std::int64_t overlap(const std::vector<cloud::quill::data_checksum>& areas, std::int64_t from, std::int64_t to) {
    std::int64_t n = 0;
    for (const auto& a : areas) n += std::max<std::int64_t>(0, std::min(to, a.start + a.length) - std::max(from, a.start));
    return n;
  }

  std::string out, key_;
  velmor_test::temp_dir folder_{"client-program"};
  int runs_ = 0, changes_ = 0;
  pid_t pid_ = -1;
};

// "Enable : 0" or "Enable : 1" of a check by a second process.
int enabled_by_check(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("Enable : ([01])\n"))) return -1;
  return m[1] == "1";
}

TEST_F(built_client, killed_during_a_journal_request_it_leaves_the_driver_state_old_or_new) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  make(4096, s, false, 40 * MiB, false);

  // Enabling, killed before the state is saved: no journal; killed after:
  // the whole journal. Either way the next request finds a sound driver.
  for (int stage = 1; stage <= 4; ++stage) {
    SCOPED_TRACE("enable, stage " + std::to_string(stage));
    jd::crash_next_change(stage);
    EXPECT_EQ(run({"-e", "-m", "21", "--all"}), 128 + SIGKILL) << out;
    ASSERT_EQ(run({"-c", "--all"}), 0) << out;
    const int enabled = enabled_by_check(out);
    EXPECT_EQ(enabled, stage == 4 ? 1 : 0) << out;
    if (enabled == 0) {
      EXPECT_FALSE(jd::journal(guid_));
      ASSERT_EQ(run({"-e", "-m", "21", "--all"}), 0) << out;
    }
    expect_whole_journal();
    EXPECT_EQ(jd::journal(guid_)->journal_bytes, MiB);
    ASSERT_EQ(run({"-d", "--all"}), 0) << out;
  }

  // Disabling, killed before the state is saved: the journal goes on
  // whole; after: it is gone and a new one starts afresh.
  ASSERT_EQ(run({"-e", "--all"}), 0) << out;
  jd::crash_next_change(3);
  EXPECT_EQ(run({"-d", "--all"}), 128 + SIGKILL) << out;
  ASSERT_EQ(run({"-c", "--all"}), 0) << out;
  EXPECT_EQ(enabled_by_check(out), 1) << out;
  expect_whole_journal();
  jd::crash_next_change(4);
  EXPECT_EQ(run({"-d", "--all"}), 128 + SIGKILL) << out;
  ASSERT_EQ(run({"-c", "--all"}), 0) << out;
  EXPECT_EQ(enabled_by_check(out), 0) << out;
  ASSERT_EQ(run({"-e", "--all"}), 0) << out;
  expect_whole_journal();
}

// The commands as an administrator runs them: "mb" 21 asks for 40 MB; the
// extent table is the one ntfsinfo gives for the journal file.
TEST_F(built_client, journal_commands_print_their_tables_and_fail_without_the_driver) {
  jd::settings s;
  s.fragments = 3;
  make(4096, s, false, 100 * MiB, false);
  ASSERT_TRUE(pd::add_mount_point(L"E:\\", volume_));
  const std::string id_line = "[Volume ID] : " + guid_ + "\n";

  ASSERT_EQ(run({"-e", "-m", "21", "--drive", "E"}), 0) << out;
  ASSERT_TRUE(jd::journal(guid_));
  EXPECT_EQ(out, "Succeed to send command.\n" + id_line + "Journal Id : " + std::to_string(jd::journal(guid_)->id) +
                     "\nJournal size : 40 MBs\n\n");
  ASSERT_EQ(run({"-c", "--volume", platform::wide_to_utf8(volume_)}), 0) << out;
  EXPECT_NE(out.find(id_line + "Journal Id : " + std::to_string(jd::journal(guid_)->id) + "\nEnable : 1\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(run({"--checkpoint"}), 0) << out;
  EXPECT_NE(out.find("Journal size          : 40 MBs\n"), std::string::npos) << out;

  ASSERT_EQ(run({"--runtime", "-j", "--drive", "e:"}), 0) << out;
  auto at = out.find("Runtime Journal File Locations : \n");
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream table(out.substr(at));
  std::string line;
  std::getline(table, line);
  std::getline(table, line);  // the heading
  std::vector<std::pair<std::int64_t, std::int64_t>> printed;  // {lcn, clusters}
  for (std::int64_t start, length, lcn; std::getline(table, line) && std::istringstream(line) >> start >> length >> lcn;)
    printed.emplace_back(lcn / 4096, length / 4096);
  auto part = images_.path() / "volume.part";
  std::string listing;
  ASSERT_EQ(sh("dd if=" + quoted(image_) + " of=" + quoted(part) + " bs=1M skip=1 count=100 status=none && ntfsinfo -v -F "
               "'/System Volume Information/w10.journal' " + quoted(part),
               &listing),
            0)
      << listing;
  std::regex run_line(R"(0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))");
  std::vector<std::pair<std::int64_t, std::int64_t>> truth;
  for (std::sregex_iterator i(listing.begin(), listing.end(), run_line), e; i != e; ++i)
    truth.emplace_back(std::stoll((*i)[2], nullptr, 16), std::stoll((*i)[3], nullptr, 16));
  EXPECT_GE(truth.size(), 2u) << listing;
  EXPECT_EQ(printed, truth) << out << listing;

  ASSERT_EQ(run({"-d", "--disk", "0"}), 0) << out;
  EXPECT_EQ(out, "Succeed to send command.\n" + id_line + "Done : 1\n\n");
  jd::uninstall();
  EXPECT_EQ(run({"-c", "--all"}), 1) << out;
  EXPECT_EQ(out, "");
}

TEST_F(built_client, a_standard_users_snapshot_dump_runs_as_the_local_system_task) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  make(4096, s);
  client::vss_snapshot vss;
  vss.init((folder() / "output").wstring());
  auto taken = vss.take_snapshot({volume_});
  ASSERT_EQ(taken.size(), 1u);
  const std::string set = platform::wide_to_utf8(taken[0]->snapshot_set_id.to_wstring());

  const std::vector<std::pair<std::string, std::string>> standard_user{{"VELMOR_LOCAL_SYSTEM", "0"}};
  ASSERT_EQ(run({"--snapshot", "{" + set + "}"}, standard_user), 0) << out;
  EXPECT_EQ(out, "Succeeded dump snapshot journal info.\n");
  // The task's run wrote the journals to the program's log; the task is gone.
  const std::string log = velmor_test::read_file(folder() / "logs" / "client.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Base64 Journals : ([A-Za-z0-9+/=]+)"))) << log;
  auto status = client::replication::journals_status_from_text(m[1]);
  ASSERT_EQ(status.journals.size(), 1u) << log;
  EXPECT_EQ(status.journals.begin()->first, static_cast<std::int64_t>(jd::journal(guid_)->id));
  // Python reads it as the zip of the journals status in Thrift's JSON.
  std::string decoded;
  ASSERT_EQ(velmor_test::sh(std::string(IDL_PEER_PYTHON) + " -c " +
                                quoted("import sys, base64, io, zipfile; sys.path.insert(0, sys.argv[1]);"
                                       " from thrift.protocol import TJSONProtocol;"
                                       " from thrift.transport import TTransport;"
                                       " from quill.ttypes import journals_status;"
                                       " z = zipfile.ZipFile(io.BytesIO(base64.b64decode(sys.argv[2], validate=True)));"
                                       " s = journals_status();"
                                       " s.read(TJSONProtocol.TJSONProtocol(TTransport.TMemoryBuffer(z.read('.txt'))));"
                                       " print(sorted(s.journals))") +
                                " " + quoted(IDL_PEER_PY) + " " + std::string(m[1]),
                            &decoded),
            0)
      << decoded;
  EXPECT_EQ(decoded, "[" + std::to_string(jd::journal(guid_)->id) + "]\n");
  std::shared_ptr<platform::tasks::work_item> task;
  EXPECT_EQ(platform::tasks::task_store().Activate(L"snapshot_task", task), platform::tasks::HRESULT_TASK_NOT_FOUND);

  // A value that is no GUID reaches no task.
  EXPECT_EQ(run({"--snapshot", set + "\" --create \"C:\\"}, standard_user), 1) << out;
  EXPECT_NE(out.find("Invalid snapshot set id"), std::string::npos) << out;
}


// The snapshot commands grant NetworkService the access VssAccessControl
// asks for and restart the shadow-copy service to make it read it. Where
// that service cannot be opened, the command says so and ends with 1, and
// the access value is put back as it was.
TEST_F(built_client, a_shadow_copy_service_that_cannot_be_opened_fails_the_snapshot_commands) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  make(4096, s);
  client::vss_snapshot vss;
  auto taken = vss.take_snapshot({volume_});
  ASSERT_EQ(taken.size(), 1u);
  const std::string set = platform::wide_to_utf8(taken[0]->snapshot_set_id.to_wstring());
  {
    tessel::windows::registry access(tessel::windows::registry::create);
    ASSERT_TRUE(access.open(L"SYSTEM\\CurrentControlSet\\Services\\VSS\\VssAccessControl"));
    access[L"NT Authority\\NetworkService"] = static_cast<platform::DWORD>(1);
    tessel::windows::registry settings(tessel::windows::registry::create);
    ASSERT_TRUE(settings.open(L"Software\\Orvane"));
    settings[L"VssAccessControl"] = static_cast<platform::DWORD>(0);
  }
  ASSERT_FALSE(tessel::windows::service::exists(L"vss"));
  const std::vector<std::vector<std::string>> commands{{"--list"}, {"--delete", set}, {"--snapshot", "{" + set + "}"}};
  for (const auto& args : commands) {
    EXPECT_EQ(run(args), 1) << args[0] << ": " << out;
    EXPECT_NE(out.find("Failed to OpenService (vss)"), std::string::npos) << args[0] << ": " << out;
    tessel::windows::registry access(tessel::windows::registry::read_only);
    ASSERT_TRUE(access.open(L"SYSTEM\\CurrentControlSet\\Services\\VSS\\VssAccessControl"));
    EXPECT_EQ(access[L"NT Authority\\NetworkService"].to_dword(), 1u) << args[0];
  }
  // Nothing was deleted.
  EXPECT_EQ(vss.query_snapshots().size(), 1u);
}

// With the driver active the service leaves its journal alone, so the
// areas it answers are those of the volume before it started: the volume's
// used clusters, the journal's among them.
TEST_F(built_client, a_python_caller_over_tls_collects_the_changed_areas_of_a_pass_once) {
  if (!velmor_test::port_free(port)) GTEST_SKIP() << "port " << port << " is taken by another process";
  machine(L" NOEXECUTE=OPTIN");
  // The file's and the journal's clusters, where they are on the disk.
  const auto expected = areas_here();
  auto written = file_bytes(L"\\data.bin");
  ASSERT_FALSE(written.empty());
  for (auto [from, to] : journal_bytes()) written.emplace_back(from, to);
  for (auto [from, to] : written) EXPECT_EQ(overlap(expected, from, to), to - from) << from << " " << printed(expected);

  const auto started = std::chrono::steady_clock::now();
  serve();
  std::string answer = areas_over_tls();
  EXPECT_NE(answer.find(printed(expected)), std::string::npos) << answer << "\nexpected " << printed(expected);
  // The start-up jobs have had their turn (the scheduler looks at its
  // triggers once a second): the journal is still whole and the answer
  // the same.
  std::this_thread::sleep_until(started + std::chrono::seconds(3));
  answer = areas_over_tls();
  EXPECT_NE(answer.find(printed(expected)), std::string::npos) << answer << "\nexpected " << printed(expected);
  stop();
  EXPECT_EQ(log().find("Erased journal files."), std::string::npos) << log();
  expect_whole_journal();
}

// With the driver switched off the service removes the journal file it left
// behind once, shortly after its start: from then on the areas are those
// of the volume without the file, and the clusters the file held are free.
TEST_F(built_client, a_service_whose_driver_is_off_answers_the_areas_of_the_volume_without_its_journal) {
  if (!velmor_test::port_free(port)) GTEST_SKIP() << "port " << port << " is taken by another process";
  machine(L" NOEXECUTE=OPTIN  ZKJR:OFF");
  const auto before = areas_here();
  const auto journal = journal_bytes();
  ASSERT_FALSE(journal.empty());
  serve();
  for (int i = 0; i < 400 && log().find("Erased journal files.") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(log().find("Erased journal files."), std::string::npos) << log();
  const auto after = areas_here();
  const std::string answer = areas_over_tls();
  EXPECT_NE(answer.find(printed(after)), std::string::npos) << answer << "\nexpected " << printed(after);
  std::int64_t journal_total = 0, before_total = 0, after_total = 0;
  for (auto [from, to] : journal) {
    journal_total += to - from;
    EXPECT_EQ(overlap(before, from, to), to - from);
    EXPECT_EQ(overlap(after, from, to), 0) << printed(after);
  }
  for (const auto& a : before) before_total += a.length;
  for (const auto& a : after) after_total += a.length;
  EXPECT_EQ(after_total, before_total - journal_total) << printed(before) << printed(after);
  stop();
}

}  // namespace
