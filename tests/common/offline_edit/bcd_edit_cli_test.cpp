// The boot store editor through bcdedit command lines, end to end: the
// stand-in's bcdedit in the machine's system folder edits a store hive whose
// default entry boots from a GPT volume of the disk table.
#include <gtest/gtest.h>

#include <fstream>

#include "common/offline_edit/bcd_edit.hpp"
#include "disk_images.hpp"
#include "hive_files.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"

using namespace platform;
using offline_edit::bcd_edit_cli;
namespace fs = std::filesystem;

namespace {

class bcd_cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // bcdedit runs as a program of its own: it finds the machine through the environment.
    if (const char* old = std::getenv("VELMOR_MACHINE_ROOT")) old_root_ = old;
    ::setenv("VELMOR_MACHINE_ROOT", (root_ / "machine").c_str(), 1);
    set_machine_root(root_ / "machine");
    fs::create_directories(machine_root() / "Windows" / "System32");
    fs::copy_file(BCDEDIT_PATH, machine_root() / "Windows" / "System32" / "bcdedit");
    image_ = root_ / "gpt.img";
    velmor_test::make_gpt_image(image_, 24 << 20, "-n1:2048:+8M -t1:EF00 -n2:0:+8M -t2:0700");
    velmor_test::add_image_disk(0, image_);
    auto volumes = disks::list_volumes();
    ASSERT_EQ(volumes.size(), 2u);
    ASSERT_TRUE(disks::SetVolumeMountPointW(L"W:\\", volumes[1].name));
    fs::create_directories(store_.parent_path());
    const std::string mgr = "[\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
    const std::string entry = "[\\Objects\\{e1}";
    velmor_test::make_hive(
        store_, "[\\Objects]\n\n" + mgr + "]\n\n" + mgr + "\\Description]\n\"Type\"=dword:10100002\n\n" + mgr +
                    "\\Elements]\n\n" + mgr + "\\Elements\\12000002]\n\"Element\"=\"\\\\EFI\\\\Microsoft\\\\Boot\\\\bootmgfw.efi\"\n\n" +
                    mgr + "\\Elements\\23000003]\n\"Element\"=\"{e1}\"\n\n" + entry + "]\n\n" + entry +
                    "\\Description]\n\"Type\"=dword:10200003\n\n" + entry + "\\Elements]\n\n" + entry +
                    "\\Elements\\12000002]\n\"Element\"=\"\\\\Windows\\\\system32\\\\winload.EFI\"\n\n");
  }
  void TearDown() override {
    registry_store::close_all();
    set_machine_root({});
    if (old_root_.empty())
      ::unsetenv("VELMOR_MACHINE_ROOT");
    else
      ::setenv("VELMOR_MACHINE_ROOT", old_root_.c_str(), 1);
  }
  std::string old_root_;

  std::vector<std::string> argument_log() {
    std::vector<std::string> lines;
    std::ifstream in(machine_root() / "logs" / "bcdedit.args");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The element's value line as hivexregedit exports it.
  std::string element(const std::string& object, const std::string& type) {
    std::string text = velmor_test::export_hive(store_);
    std::string head = "[\\Objects\\" + object + "\\Elements\\" + type + "]\n";
    auto at = text.find(head);
    if (at == std::string::npos) return "<none>";
    auto end = text.find("\n\n", at);
    return text.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
  }
  static std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x", c);
      out += (out.empty() ? "" : ",") + std::string(b);
    }
    return out;
  }

  velmor_test::temp_dir root_{"bcdcli"};
  fs::path image_;
  fs::path store_ = root_ / "EFI" / "Microsoft" / "Boot" / "BCD";
};

TEST_F(bcd_cli, the_conversion_s_changes_reach_the_store) {
  bcd_edit_cli editor(store_.wstring());
  EXPECT_TRUE(editor.set_safe_mode(true, false));
  EXPECT_TRUE(editor.set_boot_status_policy_option(true, 2));
  EXPECT_TRUE(editor.set_detect_hal_option(true));
  EXPECT_TRUE(editor.set_boot_system_device(L"W:\\", false));
  EXPECT_TRUE(editor.set_debug_settings(true, true));

  const std::string s = store_.string();
  const std::vector<std::string> expected = {
      "/store\t" + s + "\t/set\t{default}\tsafeboot\tnetwork",
      "/store\t" + s + "\t/set\t{default}\tbootstatuspolicy\tignoreshutdownfailures",
      "/store\t" + s + "\t/set\t{default}\tdetecthal\tyes",
      "/store\t" + s + "\t/deletevalue\t{bootmgr}\tpath",
      "/store\t" + s + "\t/set\t{bootmgr}\tdevice\tboot",
      "/store\t" + s + "\t/set\t{default}\tdevice\tpartition=\\Device\\HarddiskVolume2",
      "/store\t" + s + "\t/set\t{default}\tosdevice\tpartition=\\Device\\HarddiskVolume2",
      "/store\t" + s + "\t/set\t{default}\tpath\t\\Windows\\system32\\winload.exe",
      "/store\t" + s + "\t/debug\t{default}\ton",
      "/store\t" + s + "\t/bootdebug\t{bootmgr}\ton",
  };
  EXPECT_EQ(argument_log(), expected);

  EXPECT_EQ(element("{e1}", "25000080"), "\"Element\"=hex(3):01,00,00,00,00,00,00,00");
  EXPECT_EQ(element("{e1}", "250000E0"), "\"Element\"=hex(3):02,00,00,00,00,00,00,00");
  EXPECT_EQ(element("{e1}", "26000010"), "\"Element\"=hex(3):01");
  EXPECT_EQ(element("{e1}", "260000A0"), "\"Element\"=hex(3):01");
  EXPECT_EQ(element("{9dea862c-5cdd-4e70-acc1-f32b344d4795}", "16000010"), "\"Element\"=hex(3):01");
  EXPECT_EQ(element("{9dea862c-5cdd-4e70-acc1-f32b344d4795}", "12000002"), "<none>");

  // The partition device carries W:'s GUIDs as sgdisk prints them.
  std::string out;
  ASSERT_EQ(velmor_test::sh("sgdisk -i 2 " + velmor_test::quoted(image_) + " | sed -n 's/^Partition unique GUID: //p'; "
                            "sgdisk -p " + velmor_test::quoted(image_) + " | sed -n 's/^Disk identifier (GUID): //p'",
                            &out),
            0);
  auto nl = out.find('\n');
  GUID part = disks::parse_guid(out.substr(0, nl)), disk = disks::parse_guid(out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1));
  std::string frame(88, '\0');
  frame[16] = 6;
  frame[24] = 72;
  std::memcpy(&frame[32], &part, 16);
  std::memcpy(&frame[56], &disk, 16);
  EXPECT_EQ(element("{e1}", "11000001"), "\"Element\"=hex(3):" + hex(frame));
  EXPECT_EQ(element("{e1}", "21000001"), "\"Element\"=hex(3):" + hex(frame));
  std::string boot(88, '\0');
  boot[16] = 5;
  boot[24] = 72;
  EXPECT_EQ(element("{9dea862c-5cdd-4e70-acc1-f32b344d4795}", "11000001"), "\"Element\"=hex(3):" + hex(boot));
  // The store is a sound hive for the other tools.
  EXPECT_EQ(velmor_test::sh("reglookup " + velmor_test::quoted(store_) + " >/dev/null", &out), 0) << out;

  EXPECT_TRUE(editor.set_safe_mode(false, false));
  EXPECT_EQ(element("{e1}", "25000080"), "<none>");
}

TEST_F(bcd_cli, refusals_run_nothing) {
  struct refusal {
    const char* what;
    std::function<bool()> call;
  };
  bcd_edit_cli editor(store_.wstring());
  bcd_edit_cli quoted((root_ / "a\"b" / "BCD").wstring());
  const refusal cases[] = {
      {"policy outside 0-3", [&] { return editor.set_boot_status_policy_option(true, 7); }},
      {"negative policy", [&] { return editor.set_boot_status_policy_option(true, -1); }},
      {"unknown drive", [&] { return editor.set_boot_system_device(L"Q:\\", false); }},
      {"empty volume", [&] { return editor.set_boot_system_device(L"", false); }},
      {"store path with a quote", [&] { return quoted.set_detect_hal_option(true); }},
      {"driver-disabled entries", [&] { return editor.add_driver_disabled_boot_entry(L"x"); }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.call()) << c.what;
  EXPECT_TRUE(argument_log().empty());
  // A store that bcdedit cannot open: false from its exit code.
  bcd_edit_cli missing((root_ / "none" / "BCD").wstring());
  EXPECT_FALSE(missing.set_detect_hal_option(true));
  EXPECT_EQ(argument_log().size(), 1u);
}

}  // namespace
