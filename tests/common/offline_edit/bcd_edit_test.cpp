// The boot store editor through the WMI boot store provider: each edge of
// the editor on a store hive that hivexregedit reads back.
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

#include "common/offline_edit/bcd_edit.hpp"
#include "disk_images.hpp"
#include "hive_files.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/wmi/repository.hpp"
#include "tessel/windows/com_init.hpp"

using namespace platform;
using offline_edit::bcd_edit;
namespace fs = std::filesystem;

namespace {

const std::string mgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

// A store: the boot manager (default element given or not, display order),
// and entries {eN} with descriptions and loader paths.
std::string store_text(const std::string& default_id, const std::vector<std::string>& order,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string m = "[\\Objects\\" + mgr;
  std::string t = "[\\Objects]\n\n" + m + "]\n\n" + m + "\\Description]\n\"Type\"=dword:10100002\n\n" + m +
                  "\\Elements]\n\n";
  if (!default_id.empty()) t += m + "\\Elements\\23000003]\n\"Element\"=\"" + default_id + "\"\n\n";
  if (!order.empty()) {
    std::string hex;
    for (const auto& id : order)
      for (char c : id + std::string(1, '\0')) {
        char b[8];
        std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
        hex += b;
      }
    t += m + "\\Elements\\24000001]\n\"Element\"=hex(7):" + hex + "00,00\n\n";
  }
  // The debugger settings object every store has.
  t += "[\\Objects\\{4636856e-540f-4170-a130-a84776f4c654}]\n\n[\\Objects\\{4636856e-540f-4170-a130-a84776f4c654}"
       "\\Description]\n\"Type\"=dword:20100000\n\n[\\Objects\\{4636856e-540f-4170-a130-a84776f4c654}\\Elements]\n\n";
  auto escaped = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  };
  int n = 0;
  for (const auto& [description, path] : entries) {
    std::string e = "[\\Objects\\{e" + std::to_string(++n) + "}";
    t += e + "]\n\n" + e + "\\Description]\n\"Type\"=dword:10200003\n\n" + e + "\\Elements]\n\n" + e +
         "\\Elements\\12000004]\n\"Element\"=\"" + description + "\"\n\n" + e + "\\Elements\\12000002]\n\"Element\"=\"" +
         escaped(path) + "\"\n\n";
  }
  return t;
}

class bcd_wmi : public ::testing::Test {
 protected:
  void SetUp() override {
    set_machine_root(root_ / "machine");
    wmi::repository::reset();
    image_ = root_ / "gpt.img";
    velmor_test::make_gpt_image(image_, 24 << 20, "-n1:2048:+8M -t1:EF00 -n2:0:+8M -t2:0700");
    velmor_test::add_image_disk(0, image_);
    ASSERT_TRUE(disks::SetVolumeMountPointW(L"W:\\", disks::list_volumes().at(1).name));
  }
  void TearDown() override {
    registry_store::close_all();
    wmi::repository::reset();
    set_machine_root({});
  }
  void make(const std::string& text) {
    fs::remove(store_);
    velmor_test::make_hive(store_, text);
  }
  std::string element(const std::string& object, const std::string& type) {
    std::string text = velmor_test::export_hive(store_);
    std::string head = "[\\Objects\\" + object + "\\Elements\\" + type + "]\n";
    auto at = text.find(head);
    if (at == std::string::npos) return "<none>";
    auto end = text.find("\n\n", at);
    return text.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
  }
  static std::string sz(const std::string& text) {
    std::string out = "\"Element\"=hex(1):";
    for (char c : text + std::string(1, '\0')) {
      char b[8];
      std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
      out += b;
    }
    out.pop_back();
    return out;
  }
  std::string objects() {
    std::string text = velmor_test::export_hive(store_), out;
    for (std::size_t at = 0; (at = text.find("[\\Objects\\{", at)) != std::string::npos; ++at) {
      auto end = text.find(']', at);
      std::string key = text.substr(at + 10, end - at - 10);
      if (key.find('\\') == std::string::npos) out += key + " ";
    }
    return out;
  }
  std::string digest() {
    std::string out;
    velmor_test::sh("sha256sum " + velmor_test::quoted(store_), &out);
    return out.substr(0, 64);
  }

  tessel::windows::com_init com_;
  velmor_test::temp_dir root_{"bcdwmi"};
  fs::path image_;
  fs::path store_ = root_ / "BCD";
};

TEST_F(bcd_wmi, conversion_steps_reach_the_store) {
  make(store_text("{e1}", {"{e1}"}, {{"Windows", "\\Windows\\system32\\winload.EFI"}}));
  bcd_edit editor(store_.wstring());
  EXPECT_TRUE(editor.set_safe_mode(true, true));
  EXPECT_EQ(element("{e1}", "25000080"), "\"Element\"=hex(3):02,00,00,00,00,00,00,00");
  EXPECT_TRUE(editor.set_safe_mode(true, false));
  EXPECT_EQ(element("{e1}", "25000080"), "\"Element\"=hex(3):01,00,00,00,00,00,00,00");
  EXPECT_TRUE(editor.set_boot_status_policy_option(true, 2));
  EXPECT_EQ(element("{e1}", "250000E0"), "\"Element\"=hex(3):02,00,00,00,00,00,00,00");
  EXPECT_TRUE(editor.set_detect_hal_option(true));
  EXPECT_EQ(element("{e1}", "26000010"), "\"Element\"=hex(3):01");
  EXPECT_TRUE(editor.set_debug_settings(true, true));
  EXPECT_EQ(element("{e1}", "260000A0"), "\"Element\"=hex(3):01");
  EXPECT_EQ(element(mgr, "16000010"), "\"Element\"=hex(3):01");

  // A device that cannot be found changes nothing.
  std::string before = digest();
  EXPECT_FALSE(editor.set_boot_system_device(L"Q:\\", false));
  EXPECT_EQ(digest(), before);
  // Upper-case EFI becomes exe too, by letter and by volume name.
  EXPECT_TRUE(editor.set_boot_system_device(L"W:\\", false));
  EXPECT_EQ(element("{e1}", "12000002"), sz("\\Windows\\system32\\winload.exe"));
  EXPECT_EQ(element(mgr, "12000002"), "<none>");
  std::string device = element("{e1}", "11000001");
  EXPECT_EQ(device.size(), std::string("\"Element\"=hex(3):").size() + 88 * 3 - 1);
  EXPECT_EQ(element("{e1}", "21000001"), device);
  EXPECT_EQ(element(mgr, "11000001").substr(17 + 16 * 3, 2), "05");  // the boot device
  EXPECT_TRUE(editor.set_boot_system_device(disks::list_volumes().at(1).name, true));
  EXPECT_EQ(element("{e1}", "12000002"), sz("\\Windows\\system32\\winload.exe"));

  EXPECT_TRUE(editor.set_safe_mode(false, false));
  EXPECT_EQ(element("{e1}", "25000080"), "<none>");
  EXPECT_TRUE(editor.set_boot_status_policy_option(false, 0));
  EXPECT_EQ(element("{e1}", "250000E0"), "<none>");
  // Debugging off is not served: nothing opened, false.
  EXPECT_FALSE(editor.set_debug_settings(false, false));
  EXPECT_EQ(velmor_test::sh("reglookup " + velmor_test::quoted(store_) + " >/dev/null"), 0);
}

TEST_F(bcd_wmi, driver_disabled_entries_come_once_and_go_in_order) {
  make(store_text("", {"{e1}", "{e2}", "{e3}"}, {{"One", "\\a.exe"}, {"Two", "\\b.exe"}, {"Three", "\\c.exe"}}));
  bcd_edit editor(store_.wstring());
  // Without a default element the display order's first entry is the default.
  EXPECT_TRUE(editor.add_driver_disabled_boot_entry(L"Safe copy"));
  EXPECT_TRUE(editor.add_driver_disabled_boot_entry(L"SAFE COPY"));
  std::string all = objects();
  std::string copy;
  for (std::size_t at = 0; at < all.size();) {
    auto end = all.find(' ', at);
    std::string id = all.substr(at, end - at);
    if (id != mgr && id.size() > 5 && id != "{4636856e-540f-4170-a130-a84776f4c654}") copy = id;
    at = end + 1;
  }
  ASSERT_EQ(copy.size(), 38u) << all;  // one new object with a GUID id
  EXPECT_EQ(element(copy, "12000004"), sz("Safe copy"));
  EXPECT_EQ(element(copy, "12000030"), sz("DIZO:OFF"));
  EXPECT_EQ(element(copy, "12000002"), sz("\\a.exe"));
  auto order = [&](const std::vector<std::string>& ids) {
    std::string hex;
    for (const auto& id : ids)
      for (char c : id + std::string(1, '\0')) {
        char b[8];
        std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
        hex += b;
      }
    return "\"Element\"=hex(7):" + hex + "00,00";
  };
  EXPECT_EQ(element(mgr, "24000001"), order({"{e1}", "{e2}", "{e3}", copy}));
  // Removing the middle one keeps the others in their order; an unknown one is no failure.
  EXPECT_TRUE(editor.remove_driver_disabled_boot_entry(L"two"));
  EXPECT_EQ(element(mgr, "24000001"), order({"{e1}", "{e3}", copy}));
  EXPECT_EQ(objects().find("{e2}"), std::string::npos);
  std::string before = digest();
  EXPECT_TRUE(editor.remove_driver_disabled_boot_entry(L"Nobody"));
  EXPECT_EQ(digest(), before);
}

TEST_F(bcd_wmi, stores_that_cannot_be_opened_or_have_no_default) {
  EXPECT_THROW(bcd_edit(store_.wstring()), bcd_edit::exception);  // no such file
  make(store_text("", {}, {{"Lonely", "\\x.exe"}}));
  bcd_edit editor(store_.wstring());
  try {
    editor.set_safe_mode(true, false);
    ADD_FAILURE() << "no default entry, no exception";
  } catch (const bcd_edit::exception& e) {
    auto* m = boost::get_error_info<tessel::throw_wmessage_>(e);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, L"Can't get Default Boot Entry ID.");
  }
  // The machine's own store: made empty on first use, then edited like any other.
  bcd_edit own(L"");
  EXPECT_TRUE(fs::exists(machine_root() / "Boot" / "BCD"));
  EXPECT_THROW(own.set_detect_hal_option(true), bcd_edit::exception);
}

}  // namespace
