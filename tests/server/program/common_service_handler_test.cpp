#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "disk_images.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "server/program/server_service_handler.hpp"
#include "storage_fakes.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/registry.hpp"
#include "../../tessel/common/log_capture.hpp"
#include "test_support.hpp"

namespace {

using tessel::windows::registry;

struct settings {
  registry key{registry::create};
  settings() { EXPECT_TRUE(key.open(L"Software\\Orvane")); }
  std::wstring text(const wchar_t* name) { return key[name].exists() ? std::wstring(key[name]) : L"<none>"; }
};

TEST(common_service_handler, host_record_keeps_and_repairs_the_machine_identities) {
  {
    settings s;
    for (auto name : {L"Machine", L"Client", L"DigitalId"}) s.key[name].remove();
  }
  server::server_service_handler handler(false);
  cloud::quill::machine first;
  handler.get_host_info(first, false);
  ASSERT_EQ(first.uuid.size(), 36u);
  EXPECT_EQ(first.detail.p.id, first.uuid);
  EXPECT_TRUE(first.disks.empty());
  EXPECT_FALSE(first.os_name.empty());

  settings s;
  std::wstring client = s.text(L"Client");
  EXPECT_EQ(tessel::to_utf8(client), first.uuid);
  // Deleting the proof alone keeps the client id.
  s.key[L"DigitalId"].remove();
  s.key[L"Client"] = std::wstring(L"kept-client");
  cloud::quill::machine second;
  handler.get_host_info(second, false);
  EXPECT_EQ(second.detail.p.id, "kept-client");
  // A proof made for another id resets the client id to the machine id.
  std::wstring none;
  s.key[L"DigitalId"].set_binary(tessel::windows::protected_data::protect(tessel::bytes{'x', 'y'}, true, none));
  cloud::quill::machine third;
  handler.get_host_info(third, false);
  EXPECT_EQ(third.detail.p.id, third.uuid);
  // Deleting the client id resets it as well.
  settings again;
  again.key[L"Client"].remove();
  cloud::quill::machine fourth;
  handler.get_host_info(fourth, false);
  EXPECT_EQ(fourth.detail.p.id, fourth.uuid);
  std::string machine_id;
  handler.get_machine_id(machine_id);
  EXPECT_EQ(machine_id, fourth.uuid);
}

TEST(common_service_handler, services_registration_and_debug_level) {
  server::server_service_handler handler(false);
  std::set<cloud::quill::service_info> services;
  handler.get_services(services);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services.begin()->id, "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}");

  int old = handler.get_debug_level();
  handler.set_debug_level(100);
  EXPECT_EQ(handler.get_debug_level(), 100);
  EXPECT_TRUE(tessel::trace_log_enabled(99));
  handler.set_debug_level(old);

  settings s;
  s.key[L"MgmtAddr"].remove();
  s.key[L"Server"] = std::wstring(L"10.1.2.3");
  s.key[L"Mode"] = platform::DWORD(1);
  EXPECT_FALSE(handler.unregister());
  settings after;
  EXPECT_EQ(after.text(L"Server"), L"<none>");
  handler.switch_https_mode(0);  // not registered: no change
  EXPECT_EQ(after.key[L"Mode"].to_dword(), 1u);
  EXPECT_TRUE(handler.update_registration("192.0.2.7"));
  settings last;
  EXPECT_EQ(last.text(L"Server"), L"192.0.2.7");
}

// A handler whose restarts are counted, not started.
struct counted_restarts : server::server_service_handler {
  counted_restarts() : server::server_service_handler(false) {}
  void restart() override { ++restarts; }
  int restarts = 0;
};

// A machine root and a program folder of the test's own, given back after.
struct own_roots {
  own_roots(const std::filesystem::path& root, const std::filesystem::path& program) {
    platform::set_machine_root(root);
    platform::set_program_folder(program);
  }
  ~own_roots() {
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
};

// A handler whose own service's restarts are counted, not started; the
// recovery environment's reboot runs.
struct counted_service_restarts : server::server_service_handler {
  counted_service_restarts() : server::server_service_handler(false) {}
  void start_service_restart() override { ++restarts; }
  int restarts = 0;
};

// Where the system folder holds wpeutil (Windows PE), a change of the
// connection mode reboots the environment through it, and the tool records
// the reboot; without the tool the server's own service restarts.
TEST(common_service_handler, a_mode_change_reboots_windows_pe_through_its_wpeutil) {
  velmor_test::temp_dir root("pe-reboot"), kit("pe-reboot-kit");
  own_roots roots(root.path(), kit.path());
  const auto system32 = root.path() / "Windows" / "System32";
  std::filesystem::create_directories(system32);
  std::filesystem::copy_file(WPEUTIL_BINARY, system32 / "wpeutil.exe");
  {
    settings s;
    s.key[L"MgmtAddr"] = std::wstring(L"mgmt.test");
  }
  counted_service_restarts handler;
  handler.switch_https_mode(1);
  const auto log = root.path() / "host" / "wpeutil.log";
  for (int i = 0; i < 500 && velmor_test::read_file(log).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(velmor_test::read_file(log), "reboot\n");
  EXPECT_EQ(handler.restarts, 0);
  std::filesystem::remove(system32 / "wpeutil.exe");
  handler.switch_https_mode(0);
  EXPECT_EQ(handler.restarts, 1);
  EXPECT_EQ(velmor_test::read_file(log), "reboot\n");
}

// The recovery program's settings file follows a change of the connection
// mode in Windows PE, and goes with the registration.
TEST(common_service_handler, windows_pe_settings_files_follow_the_mode_and_the_registration) {
  velmor_test::temp_dir root("winpe-root"), kit("winpe-kit");
  own_roots roots(root.path(), kit.path());

  const auto file = kit / "bmr.exe.cfg";
  auto files = server::common_service_handler::winpe_settings_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(tessel::to_utf8(files[0]), file.string());
  EXPECT_EQ(files[1], L"X:\\" + tessel::from_utf8(kit.path().filename().string()) + L"\\bmr.exe.cfg");

  cloud::quill::bmr_settings saved;
  saved.session_id = "session-1";
  saved.host_name = "kit-host";
  saved.__set_mode(cloud::quill::transport_type::HTTPS);
  auto write_settings = [&] { velmor_test::write_file(file, serialize_to_string(saved)); };
  auto read_settings = [&] { return deserialize_from_string<cloud::quill::bmr_settings>(velmor_test::read_file(file)); };
  write_settings();
  {
    settings s;
    s.key[L"MgmtAddr"] = std::wstring(L"192.0.2.1");
  }

  counted_restarts handler;
  // Outside Windows PE only the registry changes.
  handler.switch_https_mode(0);
  EXPECT_EQ(settings().key[L"Mode"].to_dword(), 0u);
  EXPECT_EQ(read_settings().mode, cloud::quill::transport_type::HTTPS);
  EXPECT_EQ(handler.restarts, 1);

  ASSERT_TRUE(velmor_test::enter_winpe());
  velmor_test::write_file(kit / "bmr.exe.cfg.tmp", "stale");
  handler.switch_https_mode(1);
  EXPECT_EQ(settings().key[L"Mode"].to_dword(), 1u);
  auto changed = read_settings();
  EXPECT_EQ(changed.mode, cloud::quill::transport_type::RPC_SSL);
  EXPECT_TRUE(changed.__isset.mode);
  EXPECT_EQ(changed.session_id, "session-1");
  EXPECT_EQ(changed.host_name, "kit-host");
  EXPECT_FALSE(std::filesystem::exists(kit / "bmr.exe.cfg.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(handler.restarts, 2);

  // A file that holds no settings record raises, and nothing restarts.
  velmor_test::write_file(file, "not a record");
  EXPECT_ANY_THROW(handler.switch_https_mode(2));
  EXPECT_EQ(velmor_test::read_file(file), "not a record");
  EXPECT_EQ(handler.restarts, 2);

  // Unregistering in Windows PE removes the settings file.
  write_settings();
  EXPECT_TRUE(handler.unregister());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(handler.restarts, 3);
}

// In Windows PE the server also offers the recovery program when the disk of
// the running environment has no partition table, and finds the emulator
// beside the program.
TEST(common_service_handler, windows_pe_services_list_the_recovery_program_and_the_emulator) {
  velmor_test::temp_dir root("services-root"), kit("services-kit");
  own_roots roots(root.path(), kit.path());
  // The recovery environment runs from its own drive X:.
  ASSERT_TRUE(platform::disks::set_system_drive(L"X"));
  std::filesystem::create_directories(kit / "emulator" / "qemu");
  velmor_test::write_file(kit / "emulator" / "qemu" / "qemu-system-x86_64.exe", "x");
  velmor_test::write_file(kit / "emulator" / "linux_conv.img", "x");

  auto storage = std::make_shared<velmor_test::fake_storage>();
  auto disk = std::make_shared<velmor_test::fake_disk>();
  disk->boot = true;
  auto partition = std::make_shared<velmor_test::fake_partition>();
  partition->letter = L"x:";
  partition->start = 1 << 20;
  disk->parts.push_back(partition);
  storage->disks.push_back(disk);
  auto volume = std::make_shared<velmor_test::fake_volume>();
  volume->paths = {L"Q:\\", L"Q:\\mounted\\"};
  storage->volumes.push_back(volume);

  auto ids = [&](bool raw) {
    disk->style = raw ? 0 : 2;
    server::server_service_handler handler(false);
    handler.storage_source = [storage] { return storage; };
    std::set<cloud::quill::service_info> services;
    handler.get_services(services);
    std::map<std::string, std::string> out;
    for (const auto& s : services) out[s.id] = s.path;
    return out;
  };
  const std::string own = "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}", emulator = "{E414F5D3-5BF0-4E8B-82AC-85C2EB08BEE5}",
                    recovery = "{E414F5D6-5BF0-4E8B-82AC-85C2EB08BEE5}";
  auto outside = ids(true);
  EXPECT_EQ(outside.size(), 2u);
  EXPECT_EQ(outside.count(recovery), 0u);
  EXPECT_EQ(outside[emulator], (kit / "emulator" / "linux_conv.img").string());

  ASSERT_TRUE(velmor_test::enter_winpe());
  auto raw = ids(true);
  EXPECT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw.count(own), 1u);
  EXPECT_EQ(raw.count(recovery), 1u);
  EXPECT_EQ(raw[emulator], (kit / "emulator" / "linux_conv.img").string());
  auto partitioned = ids(false);
  EXPECT_EQ(partitioned.count(recovery), 0u);
  EXPECT_EQ(partitioned.size(), 2u);
}

// In Windows PE the emulator may lie on any drive root (a kit medium, a
// second disk) rather than beside the program: a FAT volume at Q: holding
// it is found there, and only in Windows PE.
TEST(common_service_handler, windows_pe_services_find_the_emulator_on_a_drive_root) {
  velmor_test::temp_dir root("services-root"), kit("services-kit");
  own_roots roots(root.path(), kit.path());
  const auto image = root / "medium.img";
  constexpr std::uint64_t MiB = 1ull << 20;
  velmor_test::make_mbr_image(image, 34 * MiB, "label: dos\nstart=2048, size=65536, type=c\n");
  velmor_test::format_range(image, MiB, 32 * MiB, "mkfs.fat -F 16 {}");
  velmor_test::write_file(root / "x", "x");
  auto mtools = [&](const std::string& tool, const std::string& args) {
    std::string out;
    EXPECT_EQ(velmor_test::sh("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null " + tool + " -i " +
                                  velmor_test::quoted(image.string() + "@@" + std::to_string(MiB)) + " " + args,
                              &out),
              0)
        << out;
  };
  mtools("mmd", "::/emulator ::/emulator/qemu");
  mtools("mcopy", velmor_test::quoted(root / "x") + " ::/emulator/qemu/qemu-system-x86_64.exe");
  mtools("mcopy", velmor_test::quoted(root / "x") + " ::/emulator/linux_conv.img");
  velmor_test::add_image_disk(0, image);
  ASSERT_TRUE(platform::disks::SetVolumeMountPointW(L"Q:\\", platform::disks::list_volumes().at(0).name));

  auto storage = std::make_shared<velmor_test::fake_storage>();
  auto volume = std::make_shared<velmor_test::fake_volume>();
  volume->paths = {L"Q:\\"};
  storage->volumes.push_back(volume);
  auto emulator_path = [&] {
    server::server_service_handler handler(false);
    handler.storage_source = [storage] { return storage; };
    std::set<cloud::quill::service_info> services;
    handler.get_services(services);
    for (const auto& s : services)
      if (s.id == "{E414F5D3-5BF0-4E8B-82AC-85C2EB08BEE5}") return s.path;
    return std::string("<none>");
  };
  EXPECT_EQ(emulator_path(), "<none>") << "outside Windows PE only the program's folder is searched";
  ASSERT_TRUE(velmor_test::enter_winpe());
  EXPECT_EQ(emulator_path(), "Q:\\emulator\\linux_conv.img");
  // Beside the program it is found first.
  std::filesystem::create_directories(kit / "emulator" / "qemu");
  velmor_test::write_file(kit / "emulator" / "qemu" / "qemu-system-x86_64.exe", "x");
  velmor_test::write_file(kit / "emulator" / "linux_conv.img", "x");
  EXPECT_EQ(emulator_path(), (kit / "emulator" / "linux_conv.img").string());
}

// The general facts come from the machine as its management interface and
// registry describe it: maker, model, memory banks and processors, the
// firmware, the licence's OEM mark, the HAL's hardware id, and in Windows PE
// the host name of the settings.
TEST(common_service_handler, host_record_describes_the_machine_it_runs_on) {
  // The machine's description goes back as it was, whatever fails below.
  struct machine_reset {
    ~machine_reset() {
      platform::reset_host_profile();
      registry winpe{registry::create};
      if (winpe.open(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE")) winpe.delete_key();
      settings().key[L"HostName"].remove();
      registry version{registry::create};
      if (version.open(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")) version[L"DigitalProductId"].remove();
      registry hal{registry::create};
      if (hal.open(L"SYSTEM\\CurrentControlSet\\Enum\\Root\\ACPI_HAL\\0000")) hal.delete_key();
    }
  } reset_at_end;
  struct row {
    const char* what;
    bool uefi;
    bool winpe;
    std::vector<std::uint64_t> banks;  // the memory banks; none: the machine's total counts
    std::int64_t memory;
  } rows[] = {{"legacy BIOS", false, false, {1ull << 30, 0, 2ull << 30}, static_cast<std::int64_t>(3ull << 30)},
              {"UEFI in Windows PE", true, true, {}, static_cast<std::int64_t>(5ull << 30)}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    platform::host_profile profile = platform::load_host_profile();
    profile.manufacturer = L"Maker Inc.";
    profile.model = L"Model 7";
    profile.memory_banks = r.banks;
    profile.total_physical_memory = 5ull << 30;
    profile.uefi = r.uefi;
    ASSERT_TRUE(platform::save_host_profile(profile));
    {
      registry version{registry::create};
      ASSERT_TRUE(version.open(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"));
      tessel::bytes id(64, 0);
      const std::string product = "00000-OEM-0000000-00000";
      std::copy(product.begin(), product.end(), id.begin() + 8);
      version[L"DigitalProductId"].set_binary(id);
      registry hal{registry::create};
      ASSERT_TRUE(hal.open(L"SYSTEM\\CurrentControlSet\\Enum\\Root\\ACPI_HAL\\0000"));
      hal[L"HardwareID"].remove();
      hal[L"HardwareID"].add_multi_string(L"acpiapic_up");
      hal[L"HardwareID"].add_multi_string(L"acpi");
      registry winpe{registry::create};
      if (r.winpe) {
        ASSERT_TRUE(winpe.open(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE"));
      } else if (winpe.open(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE")) {
        winpe.delete_key();
      }
      settings().key[L"HostName"] = std::wstring(L"kit-host");
    }
    velmor_test::log_capture log(2);
    server::server_service_handler handler(false);
    cloud::quill::machine m;
    handler.get_host_info(m, false);
    EXPECT_EQ(m.detail.p.manufacturer, "Maker Inc.");
    EXPECT_EQ(m.detail.p.system_model, "Model 7");
    EXPECT_EQ(m.memory, r.memory);
    EXPECT_GE(m.number_of_cpu, 1);
    EXPECT_TRUE(m.detail.p.is_oem);
    EXPECT_EQ(m.detail.p.hal, "acpiapic_up");
    EXPECT_EQ(m.firmware, r.uefi ? cloud::quill::firmware_type::FIRMWARE_EFI : cloud::quill::firmware_type::FIRMWARE_BIOS);
    EXPECT_EQ(log.count(r.uefi ? L"UEFI Mode" : L"Legacy BIOS Mode"), 1u);
    EXPECT_EQ(m.detail.p.is_winpe, r.winpe);
    if (r.winpe)
      EXPECT_EQ(m.name, "kit-host");
    else
      EXPECT_NE(m.name, "kit-host");
  }
}

TEST(common_service_handler, unavailable_parts_answer_empty_and_false) {
  server::server_service_handler handler(false);
  std::map<std::string, std::string> throttles;
  handler.list_network_throttling(throttles);
  EXPECT_TRUE(throttles.empty());
  EXPECT_FALSE(handler.add_network_throttling({"10.0.0.1"}, 1, 1));
  EXPECT_TRUE(handler.remove_network_throttling({"10.0.0.1"}, 1));
  EXPECT_TRUE(handler.erase_all_network_throttling());
  EXPECT_TRUE(handler.remove_rbd_snapshot("a", "b"));
  EXPECT_FALSE(handler.enable_vddk({}));
  EXPECT_FALSE(handler.is_snapshot_page_blob_ready("a"));
}

}  // namespace
