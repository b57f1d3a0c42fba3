// The snapshot calls on NTFS volumes of disk images: the set holds the
// volume of its moment, each replica gets only its own results, a call
// that waits too long is re-entered, ids are read as GUIDs before they name
// a file, the replica's previous set goes when it has a new one.
#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/analysis/snapshot_settings.hpp"
#include "client/program/client_service_handler.hpp"
#include "client/program/snapshot_commands.hpp"
#include "common/disk/disk_uri.hpp"
#include "disk_images.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/vss/backup_components.hpp"
#include "platform/vss/snapshot_store.hpp"
#include "test_support.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"

namespace {

namespace quill = cloud::quill;
using client::client_service_handler;
using velmor_test::read_file;

class snapshot_test : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(dir / "machine");
    platform::set_program_folder(dir / "program");
    std::filesystem::create_directories(dir / "program");
    image = dir / "disk.img";
    velmor_test::make_mbr_image(image, 32 << 20, "label: dos\nlabel-id: 0x31\nstart=2048, size=20480, type=7\n");
    velmor_test::format_range(image, 2048 * 512, 20480 * 512, "mkntfs -F -Q -L DATA {}");
    velmor_test::add_image_disk(1, image);
    auto listed = platform::disks::list_volumes();
    ASSERT_EQ(listed.size(), 1u);
    volume = listed[0].name;
    by_identity = client_service_handler::gather_volumes;
    client_service_handler::gather_volumes = [this](const std::set<std::string>& disks) {
      std::unique_lock l(gate_lock);
      gate_changed.wait(l, [&] { return gate_open; });
      std::vector<std::pair<std::wstring, std::wstring>> out;
      if (disks.count("disk-1")) out.push_back({volume, volume});
      return out;
    };
  }
  void TearDown() override {
    platform::vss::clear_faults();
    open_gate();
    client_service_handler::gather_volumes = by_identity;
    client_service_handler::snapshot_wait_ms = 540000;
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  void open_gate() {
    std::lock_guard l(gate_lock);
    gate_open = true;
    gate_changed.notify_all();
  }
  static quill::take_snapshots_parameters request(const std::string& replica, bool reenter = false) {
    quill::take_snapshots_parameters p;
    p.disks = {"disk-1"};
    p.__set_replica_id(replica);
    p.__set_is_reenter(reenter);
    return p;
  }
  std::string volume_bytes() const { return read_file(image).substr(2048 * 512, 20480 * 512); }

  velmor_test::temp_dir dir{"client-snapshots"};
  std::filesystem::path image;
  std::wstring volume;
  std::mutex gate_lock;
  std::condition_variable gate_changed;
  bool gate_open = true;
  client_service_handler::volume_gatherer by_identity;
};

TEST_F(snapshot_test, the_requested_disks_are_found_by_their_identity) {
  client_service_handler::gather_volumes = by_identity;
  auto storage = tessel::windows::storage::storage::get_local();
  ASSERT_TRUE(storage);
  auto d = storage->get_disk(1);
  ASSERT_TRUE(d);
  client_service_handler h(L"", false);
  auto p = request("r-1");
  p.disks = {disk::disk_uri(*d).to_string()};
  std::vector<quill::snapshot> out;
  h.take_snapshots(out, p);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].original_volume_name, tessel::to_utf8(volume));
  disk::disk_uri elsewhere;
  elsewhere.serial_number = "ELSEWHERE-0001";
  p.disks = {elsewhere.to_string()};
  EXPECT_THROW(h.take_snapshots(out, p), quill::invalid_operation);
}

// A disk of the machine whose partitions hold no volume a snapshot is
// taken of (an ext4 partition beside a deleted NTFS one) gives a set of no
// snapshot, which the pass's lookup finds without asking the machine; the
// same disk with the NTFS disk gives the NTFS volume's set.
TEST_F(snapshot_test, a_disk_without_a_snapshot_volume_gives_a_set_of_no_snapshot) {
  client_service_handler::gather_volumes = by_identity;
  const std::filesystem::path linux_disk = dir / "linux.img";
  velmor_test::make_mbr_image(linux_disk, 16 << 20, "label: dos\nlabel-id: 0x32\nstart=2048, size=8192, type=83\n");
  velmor_test::format_range(linux_disk, 2048 * 512, 8192 * 512, "mkfs.ext4 -q -F {}");
  velmor_test::add_image_disk(2, linux_disk);
  auto storage = tessel::windows::storage::storage::get_local();
  ASSERT_TRUE(storage);
  auto ntfs = storage->get_disk(1), ext4 = storage->get_disk(2);
  ASSERT_TRUE(ntfs && ext4);
  client_service_handler h(L"", false);
  auto p = request("r-1");
  p.disks = {disk::disk_uri(*ext4).to_string()};
  std::vector<quill::snapshot> out;
  h.take_snapshots(out, p);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(client::is_empty_snapshot_set(out));
  EXPECT_EQ(out[0].snapshot_set_id.size(), 36u);
  std::vector<platform::vss::snapshot_properties> all;
  platform::vss::query(all);
  EXPECT_TRUE(all.empty()) << "a snapshot was taken";
  std::vector<quill::snapshot> missing;
  EXPECT_TRUE(client::retrieve_snapshot_infos([] { return client::snapshot_sets(); }, out, nullptr, missing));
  EXPECT_TRUE(missing.empty());
  p.disks.insert(disk::disk_uri(*ntfs).to_string());
  h.take_snapshots(out, p);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(client::is_empty_snapshot_set(out));
  EXPECT_EQ(out[0].original_volume_name, tessel::to_utf8(volume));
}

TEST_F(snapshot_test, without_snapshots_one_substitute_record_and_the_scripts_left_unrun) {
  client_service_handler h(L"", false);
  auto p = request("r-1");
  p.__set_enable_snapshot(false);
  p.pre_script = "echo ran > ran.txt\n";
  std::vector<quill::snapshot> out;
  h.take_snapshots(out, p);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].original_volume_name, "vss_disabled");
  EXPECT_EQ(out[0].snapshot_device_object, "vss_disabled");
  EXPECT_EQ(out[0].snapshot_id, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(out[0].snapshot_set_id.size(), 36u);
  EXPECT_EQ(out[0].snapshots_count, 0);
  EXPECT_EQ(read_file(dir / "program" / "pre_script.cmd"), "echo ran > ran.txt\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "program" / "post_script.cmd"));
  EXPECT_FALSE(std::filesystem::exists(dir / "program" / "ran.txt"));
  std::vector<platform::vss::snapshot_properties> all;
  platform::vss::query(all);
  EXPECT_TRUE(all.empty());
}

// DisableVSSSupport stops snapshots only as a DWORD other than 0.
TEST_F(snapshot_test, the_machine_switches_snapshots_off_only_by_a_nonzero_dword) {
  struct row {
    const char* what;
    std::function<void(tessel::windows::reg_value&)> set;
    bool taken;
  };
  const row rows[] = {
      {"absent", [](tessel::windows::reg_value& v) { v.remove(); }, true},
      {"zero", [](tessel::windows::reg_value& v) { v = platform::DWORD{0}; }, true},
      {"text", [](tessel::windows::reg_value& v) { v = std::wstring(L"1"); }, true},
      {"one", [](tessel::windows::reg_value& v) { v = platform::DWORD{1}; }, false},
  };
  client_service_handler h(L"", false);
  for (const auto& r : rows) {
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      r.set(key[L"DisableVSSSupport"]);
    }
    std::vector<quill::snapshot> out;
    h.take_snapshots(out, request("r-1"));
    ASSERT_EQ(out.size(), 1u) << r.what;
    EXPECT_EQ(out[0].original_volume_name == "vss_disabled", !r.taken) << r.what;
    EXPECT_EQ(out[0].snapshots_count != 0, r.taken) << r.what;
  }
}

TEST_F(snapshot_test, a_set_holds_the_volume_of_its_moment_and_belongs_to_its_replica) {
  client_service_handler h(L"", false);
  const std::string before = volume_bytes();
  std::vector<quill::snapshot> out;
  h.take_snapshots(out, request("r-1"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].snapshots_count, 1);
  EXPECT_EQ(out[0].original_volume_name, tessel::to_utf8(volume));
  velmor_test::sh("printf 'later' | dd of=" + velmor_test::quoted(image) + " bs=1 seek=" +
                  std::to_string(2048 * 512 + 8192) + " conv=notrunc status=none");
  EXPECT_EQ(read_file(platform::vss::snapshot_image(tessel::from_utf8(out[0].snapshot_device_object))), before);
  EXPECT_NE(volume_bytes(), before);

  // Another replica coming back for results gets none of r-1's.
  std::vector<quill::snapshot> other;
  EXPECT_THROW(h.take_snapshots(other, request("r-2", true)), quill::invalid_operation);
  // r-1 coming back gets its own again.
  std::vector<quill::snapshot> again;
  h.take_snapshots(again, request("r-1", true));
  EXPECT_EQ(again, out);

  std::map<std::string, std::vector<quill::snapshot>> listed;
  h.get_all_snapshots(listed);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[out[0].snapshot_set_id], out);

  // A peer's id is a GUID before it names a file.
  std::filesystem::create_directories(dir / "program" / "jobs");
  velmor_test::write_file(dir / "program" / "jobs" / "x.src", "job");
  quill::delete_snapshot_result result;
  EXPECT_ANY_THROW(h.delete_snapshot_set(result, "../jobs/x.src"));
  EXPECT_TRUE(std::filesystem::exists(dir / "program" / "jobs" / "x.src"));
  std::filesystem::create_directories(dir / "program" / "cache");
  velmor_test::write_file(dir / "program" / "cache" / out[0].snapshot_set_id, "areas");
  std::string upper = "{" + out[0].snapshot_set_id + "}";
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h.delete_snapshot_set(result, upper);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.deleted_snapshots, 1);
  EXPECT_EQ(result.non_deleted_snapshot_id, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "program" / "cache" / out[0].snapshot_set_id));
  h.delete_snapshot_set(result, out[0].snapshot_set_id);
  EXPECT_EQ(result.code, platform::vss::VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(result.deleted_snapshots, 0);
}

// A set that is already gone (the pass before removed it) is answered at
// once: the pause of a failed deletion is for an attempt after it, and
// none follows while no provider was stopped.
TEST_F(snapshot_test, deleting_a_set_that_is_gone_answers_without_a_pause) {
  client_service_handler h(L"", false);
  std::vector<quill::snapshot> out;
  h.take_snapshots(out, request("r-1"));
  ASSERT_EQ(out.size(), 1u);
  quill::delete_snapshot_result result;
  h.delete_snapshot_set(result, out[0].snapshot_set_id);
  ASSERT_EQ(result.code, 0);
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto again = std::async(std::launch::async, [&] { h.delete_snapshot_set(result, out[0].snapshot_set_id); });
  const bool at_once = again.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  while (again.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(at_once) << "the deletion of a gone set waited";
  EXPECT_EQ(result.code, platform::vss::VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(result.deleted_snapshots, 0);
}

TEST_F(snapshot_test, a_long_take_is_reentered_and_other_replicas_are_refused_meanwhile) {
  client_service_handler h(L"", false);
  client_service_handler::snapshot_wait_ms = 100;
  {
    std::lock_guard l(gate_lock);
    gate_open = false;
  }
  std::vector<quill::snapshot> out;
  try {
    h.take_snapshots(out, request("r-1"));
    ADD_FAILURE() << "no time-out";
  } catch (const apache::thrift::transport::TTransportException& e) {
    EXPECT_EQ(e.getType(), apache::thrift::transport::TTransportException::TIMED_OUT);
    EXPECT_STREQ(e.what(), "Taking snapshot.");
  }
  EXPECT_THROW(h.take_snapshots(out, request("r-1", true)), quill::snapshot_taking);
  try {
    h.take_snapshots(out, request("r-2"));
    ADD_FAILURE() << "another replica was not refused";
  } catch (const quill::invalid_operation& e) {
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.why, "r-1 is taking snapshots by another server.");
  }
  open_gate();
  for (int i = 0; i < 400; ++i) {
    try {
      h.take_snapshots(out, request("r-1", true));
      break;
    } catch (const quill::snapshot_taking&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(out.size(), 1u);
}

TEST_F(snapshot_test, a_replica_new_set_replaces_its_previous_one) {
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"r-1"] = std::wstring(L"");
  }
  client_service_handler h(L"", false);
  std::vector<quill::snapshot> first, second;
  h.take_snapshots(first, request("r-1"));
  h.take_snapshots(second, request("r-1"));
  ASSERT_EQ(second.size(), 1u);
  std::map<std::string, std::vector<quill::snapshot>> listed;
  h.get_all_snapshots(listed);
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.count(second[0].snapshot_set_id), 1u);
  tessel::windows::registry key(tessel::windows::registry::read_only);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  EXPECT_EQ(std::wstring(key[L"r-1"]), tessel::from_utf8(second[0].snapshot_set_id));
  // A replica without its value keeps every set.
  std::vector<quill::snapshot> third;
  h.take_snapshots(third, request("r-9"));
  listed.clear();
  h.get_all_snapshots(listed);
  EXPECT_EQ(listed.size(), 2u);
}

TEST_F(snapshot_test, commands_list_and_delete_sets_and_erasing_leaves_none) {
  client_service_handler h(L"", false);
  std::vector<quill::snapshot> a, b;
  h.take_snapshots(a, request("r-1"));
  h.take_snapshots(b, request("r-2"));
  std::ostringstream listed;
  EXPECT_EQ(client::list_snapshots_command(listed), 0);
  for (const auto& s : {a[0], b[0]}) {
    EXPECT_NE(listed.str().find("snapshot_set_id : " + s.snapshot_set_id + "\n"), std::string::npos);
    EXPECT_NE(listed.str().find("snapshot_device_object : " + s.snapshot_device_object + "\n"), std::string::npos);
  }
  std::ostringstream deleted;
  EXPECT_EQ(client::delete_snapshot_set_command(tessel::from_utf8(a[0].snapshot_set_id), deleted), 0);
  EXPECT_EQ(deleted.str(),
            "code : 0x00000000\ndeleted_snapshots : 1\nnon_deleted_snapshot_id : 00000000-0000-0000-0000-000000000000\n");
  std::ostringstream again;
  EXPECT_EQ(client::delete_snapshot_set_command(tessel::from_utf8(a[0].snapshot_set_id), again), 1);
  EXPECT_NE(again.str().find("code : 0x80042308"), std::string::npos);

  h.take_snapshots(a, request("r-1"));
  h.erase_all_snapshots();
  std::map<std::string, std::vector<quill::snapshot>> left;
  h.get_all_snapshots(left);
  EXPECT_TRUE(left.empty());
  std::ostringstream erased;
  EXPECT_EQ(client::erase_snapshots_command(erased), 0);
  EXPECT_EQ(erased.str(), "");
}

// Sets that will not go are asked for again only while the guest agent's
// shadow-copy provider (which makes new ones) could be stopped: five passes
// with it, one without, a second's pause after each.
TEST_F(snapshot_test, erasing_passes_again_only_while_the_guest_agent_provider_is_stopped) {
  client_service_handler h(L"", false);
  std::vector<quill::snapshot> taken;
  h.take_snapshots(taken, request("r-1"));
  ASSERT_EQ(taken.size(), 1u);
  platform::vss::inject_fault("DeleteSnapshots", static_cast<platform::HRESULT>(0x80042302));
  auto passes = [&] {
    platform::fake_clock clock;
    platform::scoped_clock use(clock);
    auto erase = std::async(std::launch::async, [&] { h.erase_all_snapshots(); });
    int n = 0;
    for (int i = 0; i < 2000 && n < 10; ++i) {  // the call ends, or sleeps once more
      if (erase.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
      if (clock.waits_started() <= static_cast<std::uint64_t>(n)) continue;
      ++n;
      clock.advance(std::chrono::seconds(1));
    }
    erase.get();
    return n;
  };
  EXPECT_EQ(passes(), 1);

  namespace scm = platform::scm;
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  scm::service_definition d;
  d.name = d.display_name = L"QEMU Guest Agent VSS Provider";
  d.binary_path_name = L"/bin/true";
  d.service_type = scm::SERVICE_WIN32_OWN_PROCESS;
  auto provider = scm::CreateServiceW(manager, d, scm::SERVICE_ALL_ACCESS);
  ASSERT_NE(provider, nullptr);
  scm::simulate(L"", d.name, {});
  scm::CloseServiceHandle(provider);
  scm::CloseServiceHandle(manager);
  EXPECT_EQ(passes(), 5);

  platform::vss::clear_faults();
  EXPECT_EQ(passes(), 1);  // the set goes in the first pass, the second finds none
  std::map<std::string, std::vector<quill::snapshot>> left;
  h.get_all_snapshots(left);
  EXPECT_TRUE(left.empty());
}

TEST(volume_designation, ids_match_case_free_and_letters_by_their_first_character) {
  const std::wstring id = L"\\\\?\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}\\";
  struct {
    const wchar_t* designation;
    const wchar_t* letter;
    bool match;
  } cases[] = {
      {L"\\\\?\\VOLUME{6B29FC40-CA47-1067-B31D-00DD010662DA}\\", L"", true},
      {L"d", L"D", true},
      {L"D:", L"D", true},
      {L"d:\\data", L"D", true},
      {L"D", L"", false},
      {L"DX", L"D", false},
      {L"E:", L"D", false},
      {L"1:", L"D", false},
      {L"", L"D", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client::matches_volume(c.designation, id, c.letter), c.match) << c.designation << " " << c.letter;
}

TEST_F(snapshot_test, the_create_command_takes_the_designated_volumes_once) {
  ASSERT_TRUE(platform::disks::add_mount_point(L"D:\\", volume));
  std::ostringstream none;
  EXPECT_EQ(client::create_snapshot_command(L"x:;", none), 0);
  EXPECT_EQ(none.str(), "Cannot find volume for VSS snapshot taking....\n");
  std::ostringstream out;
  EXPECT_EQ(client::create_snapshot_command(L"d;D:\\;" + volume, out), 0);
  EXPECT_NE(out.str().find("snapshots_count : 1\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("original_volume_name : " + tessel::to_utf8(volume) + "\n"), std::string::npos);
  std::vector<platform::vss::snapshot_properties> all;
  platform::vss::query(all);
  EXPECT_EQ(all.size(), 1u);
}

}  // namespace
