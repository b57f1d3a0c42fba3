// This machine as the dialogs see it, asked from a thread of its own as the
// GUI thread asks: the connected adapters of the adapter model with their
// configuration, one without a readable configuration left out, and a
// recorded network entry in the settings object.
#include "bmr/program/dialog_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/services/program_start.hpp"
#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/utf.hpp"
#include "tessel/windows/process.hpp"

#include "platform/net/adapter_model.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

#ifdef HAVE_BMR_DIALOGS
namespace {
namespace pn = platform::net;

pn::model_adapter model(const std::string& index, const std::string& name, bool physical) {
  pn::model_adapter a;
  a.set("Index", index);
  a.set("NetConnectionID", name);
  a.set("Description", "NIC " + name);
  a.set("MACAddress", "00:15:5D:00:00:0" + index);
  a.set("PhysicalAdapter", physical ? "TRUE" : "FALSE");
  a.set("NetEnabled", "TRUE");
  a.set("IPEnabled", "TRUE");
  a.set_list("IPAddress", {"10.0.0." + index});
  a.set("SettingID", "{00000000-0000-0000-0000-00000000000" + index + "}");
  return a;
}
}  // namespace

TEST(dialog_machine, the_gui_thread_lists_the_connected_adapters_of_the_model) {
  velmor_test::temp_dir root("dialog-machine");
  platform::set_machine_root(root.path());
  ASSERT_TRUE(pn::save_adapter_model({model("1", "LAN", true), model("2", "Virtual", false), model("3", "WAN", true)}));
  bmr::winpe_settings settings;
  bmr::system_network network(settings);
  std::vector<bmr::adapter_entry> listed;
  std::shared_ptr<bmr::adapter_config_entry> again;
  std::thread gui([&] {
    listed = bmr::connected_adapters(network);
    if (!listed.empty()) again = network.read_config(listed[0]);
  });
  gui.join();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].net_connection_id, L"LAN");
  EXPECT_EQ(listed[1].description, L"NIC WAN");
  ASSERT_TRUE(listed[1].config);
  EXPECT_EQ(listed[1].config->ip_address, std::vector<std::wstring>{L"10.0.0.3"});
  EXPECT_EQ(listed[1].config->setting_id, L"{00000000-0000-0000-0000-000000000003}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ip_address, std::vector<std::wstring>{L"10.0.0.1"});
  network.record({L"00:15:5D:00:00:01", {L"10.0.0.9"}, {L"255.0.0.0"}, {}, {}});
  settings.lock();
  auto entry = settings.network_table[L"00:15:5D:00:00:01"];
  settings.unlock();
  EXPECT_EQ(entry.addresses, std::vector<std::wstring>{L"10.0.0.9"});
  platform::set_machine_root({});
}

// The kit is installed when a volume of the boot disk carries the drive of
// the Windows folder: the program then runs from the disk the machine
// started from. Lettered otherwise, it is a medium of its own.
TEST(dialog_machine, the_kit_counts_as_installed_when_the_boot_disk_holds_the_windows_drive) {
  namespace pd = platform::disks;
  cloud::quill::install_storage_back_ends();  // as the program does at its start
  velmor_test::temp_dir root("dialog-kit");
  platform::set_machine_root(root.path());
  const auto image = root.path() / "disk.img";
  velmor_test::make_gpt_image(image, 16 << 20, "-n 1:2048:+8M -t 1:0700");
  velmor_test::add_image_disk(1, image);
  std::wstring volume;
  for (const auto& v : pd::list_volumes())
    if (v.disk_number == 1) volume = v.name;
  ASSERT_FALSE(volume.empty());
  ASSERT_TRUE(pd::set_system_drive(L"C"));
  bmr::winpe_settings settings;
  bmr::system_main machine(settings, root.path());
  struct row {
    const wchar_t* letter;
    bool installed;
  };
  for (const row& r : {row{L"C:\\", true}, row{L"D:\\", false}}) {
    ASSERT_TRUE(pd::add_mount_point(r.letter, volume));
    bool installed = !r.installed;
    std::thread gui([&] { installed = machine.installed_kit(); });
    gui.join();
    EXPECT_EQ(installed, r.installed) << platform::wide_to_utf8(r.letter);
    ASSERT_TRUE(pd::remove_mount_point(r.letter));
  }
  pd::remove_disk(1);
  platform::set_machine_root({});
}

// In Windows PE the logon processes are stopped so that no logon screen
// takes the session: a process named "winlogon.exe" is suspended.
TEST(dialog_machine, the_logon_processes_are_suspended) {
  using tessel::windows::process;
  velmor_test::temp_dir dir("dialog-logon");
  const auto program = dir.path() / "winlogon.exe";
  std::filesystem::copy_file("/bin/sleep", program);
  ASSERT_TRUE(process::start(process::make_command_line(platform::utf8_to_wide(program.string()), {L"30"})));
  std::vector<std::shared_ptr<process>> found;
  for (int i = 0; i < 500 && found.empty(); ++i) {
    found = process::find_by_name(L"winlogon.exe");
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(found.size(), 1u);
  bmr::winpe_settings settings;
  bmr::system_main machine(settings, dir.path());
  machine.suspend_logon_processes();
  EXPECT_EQ(velmor_test::await_process_state(static_cast<int>(found[0]->id), "T"), "T");
  EXPECT_TRUE(found[0]->terminate());
}
#endif
