#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "platform/pe/pe_image.hpp"
#include "platform/pe/version_resource.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"

using namespace tessel::windows;
using action_registry = setup_inf_file::setup_action_registry;
using action_file = setup_inf_file::setup_action_file;
using action_service = setup_inf_file::setup_action_service;
using action_entry = setup_inf_file::setup_action_service_entry;

namespace {

// The live-registry editor whose value writes fail.
class failing_editor : public reg_native_edit {
 public:
  LSTATUS set_value(HKEY, const wchar_t*, DWORD, DWORD, const platform::BYTE*, DWORD) override {
    return platform::ERROR_ACCESS_DENIED;
  }
};

class setup_actions : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  static std::shared_ptr<action_registry> reg(const wchar_t* key, const wchar_t* name, std::uint32_t flags,
                                              const wchar_t* value, bool remove = false) {
    auto a = std::make_shared<action_registry>();
    a->root = platform::HKEY_LOCAL_MACHINE;
    a->root_name = L"HKEY_LOCAL_MACHINE";
    a->key_path = key;
    a->value_name = name;
    a->flags = flags;
    a->value = value;
    a->remove_action = remove;
    return a;
  }
  static reg_value& value(registry& key, const wchar_t* path, const wchar_t* name) {
    key.open(path);
    return key[name];
  }
  std::wstring folder(const std::string& name) {
    std::filesystem::create_directories(root_ / name);
    return platform::utf8_to_wide((root_ / name).string());
  }
  reg_edit_base* editor() { return &native_editor; }
  velmor_test::temp_dir root_{"machine"};
};

TEST_F(setup_actions, add_reg_flags_write_each_type) {
  struct row {
    std::uint32_t flags;
    const wchar_t* value;
    DWORD type;
    tessel::bytes data;
  } rows[] = {
      {0x00000000, L"text", platform::REG_SZ, {'t', 0, 'e', 0, 'x', 0, 't', 0, 0, 0}},
      {0x00020000, L"%x%", platform::REG_EXPAND_SZ, {'%', 0, 'x', 0, '%', 0, 0, 0}},
      {0x00010001, L"0x10", platform::REG_DWORD, {16, 0, 0, 0}},
      {0x00010001, L"16", platform::REG_DWORD, {16, 0, 0, 0}},
      {0x00020001, L"", platform::REG_NONE, {}},
      {0x00000001, L"01,ff,00,00", platform::REG_BINARY, {1, 0xff, 0, 0}},
      {0x00010000, L"one", platform::REG_MULTI_SZ, {'o', 0, 'n', 0, 'e', 0, 0, 0, 0, 0}},
  };
  int i = 0;
  for (const auto& r : rows) {
    std::wstring name = L"v" + std::to_wstring(i++);
    auto a = reg(L"SOFTWARE\\T", name.c_str(), r.flags, r.value);
    ASSERT_TRUE(a->apply(editor())) << i;
    EXPECT_TRUE(a->exists(editor()));
    registry key(native_editor);
    auto& v = value(key, L"SOFTWARE\\T", name.c_str());
    EXPECT_EQ(v.type(), r.type) << i;
    EXPECT_EQ(v.get_binary(), r.data) << i;
  }
  // Binary with no byte writes nothing.
  ASSERT_TRUE(reg(L"SOFTWARE\\T", L"empty", 1, L"")->apply(editor()));
  EXPECT_FALSE(reg(L"SOFTWARE\\T", L"empty", 1, L"")->exists(editor()));
}

TEST_F(setup_actions, add_reg_guards_and_multi_string_append) {
  ASSERT_TRUE(reg(L"SOFTWARE\\T", L"List", 0x00010000, L"Keep")->apply(editor()));
  ASSERT_TRUE(reg(L"SOFTWARE\\T", L"List", 0x00010008, L"Other")->apply(editor()));
  // Appending an item that is present in other case moves it to the end once.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(reg(L"SOFTWARE\\T", L"List", 0x00010008, L"KEEP")->apply(editor()));
  registry key(native_editor);
  EXPECT_EQ(value(key, L"SOFTWARE\\T", L"List").multi_string_items(), (std::vector<std::wstring>{L"Other", L"KEEP"}));
  // No-clobber keeps, overwrite-only on a missing key creates nothing.
  ASSERT_TRUE(reg(L"SOFTWARE\\T", L"S", 0, L"first")->apply(editor()));
  ASSERT_TRUE(reg(L"SOFTWARE\\T", L"S", 2, L"second")->apply(editor()));
  registry again(native_editor);
  EXPECT_EQ(std::wstring(value(again, L"SOFTWARE\\T", L"S")), L"first");
  ASSERT_TRUE(reg(L"SOFTWARE\\Missing", L"S", 0x20, L"x")->apply(editor()));
  registry missing(native_editor);
  EXPECT_FALSE(missing.open(L"SOFTWARE\\Missing"));
  // DelReg with flags 0 changes nothing; with the delete-string flag the item goes.
  ASSERT_TRUE(reg(L"SOFTWARE\\T", L"List", 0, L"Other", true)->apply(editor()));
  ASSERT_TRUE(reg(L"SOFTWARE\\T", L"List", 0x00018002, L"other", true)->apply(editor()));
  registry third(native_editor);
  EXPECT_EQ(value(third, L"SOFTWARE\\T", L"List").multi_string_items(), (std::vector<std::wstring>{L"KEEP"}));
  // Key-only DelReg removes the key with its subkeys.
  ASSERT_TRUE(reg(L"SOFTWARE\\T\\Sub", L"", 0x10, L"")->apply(editor()));
  ASSERT_TRUE(reg(L"SOFTWARE\\T", L"", 0x2000, L"", true)->apply(editor()));
  registry gone(native_editor);
  EXPECT_FALSE(gone.open(L"SOFTWARE\\T"));
}

TEST_F(setup_actions, rootless_actions_and_failed_writes) {
  auto none = reg(L"X", L"v", 0, L"x");
  none->root = nullptr;
  EXPECT_FALSE(none->check(editor()));
  EXPECT_TRUE(none->apply(editor()));
  EXPECT_FALSE(none->exists(editor()));
  EXPECT_TRUE(none->remove(editor()));
  // A write the registry refuses is a failed action.
  failing_editor failing;
  EXPECT_FALSE(reg(L"SOFTWARE\\F", L"v", 0, L"x")->apply(&failing));
  EXPECT_FALSE(reg(L"SOFTWARE\\F", L"v", 0x00010001, L"1")->apply(&failing));
}

TEST_F(setup_actions, services_write_their_entries) {
  auto service = std::make_shared<action_service>();
  service->service_name = L"viostor";
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\services\\viostor";
  auto entry = [&](const wchar_t* name, std::vector<std::wstring> values, std::uint32_t flags = 0) {
    auto e = std::make_shared<action_entry>();
    e->entry_name = name;
    e->service_key = key;
    e->flags = flags;
    e->values = std::move(values);
    return e;
  };
  EXPECT_FALSE(service->apply(editor()));  // no entries
  service->entries = {entry(L"ServiceType", {L"1"}), entry(L"StartType", {L"0"}), entry(L"ErrorControl", {L"0x1"}),
                      entry(L"ServiceBinary", {L"\\SystemRoot\\System32\\drivers\\viostor.sys"}),
                      entry(L"Dependencies", {L"+SCSI miniport", L"PnP"})};
  EXPECT_FALSE(service->exists(editor()));
  ASSERT_TRUE(service->apply(editor()));
  ASSERT_TRUE(service->apply(editor()));
  EXPECT_TRUE(service->exists(editor()));
  registry k(native_editor);
  ASSERT_TRUE(k.open(key));
  EXPECT_EQ(k[L"Type"].to_dword(), 1u);
  EXPECT_EQ(k[L"Start"].to_dword(), 0u);
  EXPECT_EQ(k[L"ErrorControl"].to_dword(), 1u);
  EXPECT_EQ(k[L"ImagePath"].type(), DWORD(platform::REG_EXPAND_SZ));
  EXPECT_EQ(k[L"DependOnGroup"].multi_string_items(), std::vector<std::wstring>{L"SCSI miniport"});
  EXPECT_EQ(k[L"DependOnService"].multi_string_items(), std::vector<std::wstring>{L"PnP"});
  // No-clobber start type keeps the number that is there.
  ASSERT_TRUE(entry(L"StartType", {L"3"}, 0x10)->apply(editor()));
  registry k2(native_editor);
  ASSERT_TRUE(k2.open(key));
  EXPECT_EQ(k2[L"Start"].to_dword(), 0u);
  EXPECT_TRUE(service->remove(editor()));
  registry k3(native_editor);
  EXPECT_FALSE(k3.open(key));
}

TEST_F(setup_actions, file_copies_report_what_happened) {
  auto package = folder("pkg"), target = folder("Windows/System32/Drivers");
  velmor_test::write_file(root_ / "pkg" / "readme.txt", "new");
  velmor_test::write_file(root_ / "Windows/System32/Drivers" / "readme.txt", "old");
  auto file = [&](const wchar_t* name, std::uint32_t flags = 0) {
    auto a = std::make_shared<action_file>();
    a->source_name = a->target_name = name;
    a->source_folder = package;
    a->target_folder = target;
    a->copy_flags = flags;
    return a;
  };
  auto target_file = root_ / "Windows/System32/Drivers" / "readme.txt";
  // No-overwrite onto an existing target copies nothing.
  EXPECT_TRUE(file(L"readme.txt", 0x10)->apply(editor()));
  EXPECT_EQ(velmor_test::read_file(target_file), "old");
  // A read-only text target is replaced and stays read-only.
  std::filesystem::permissions(target_file, std::filesystem::perms::owner_read);
  EXPECT_TRUE(file(L"readme.txt")->apply(editor()));
  EXPECT_EQ(velmor_test::read_file(target_file), "new");
  EXPECT_EQ(std::filesystem::status(target_file).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  // Replace-only on a missing target does nothing and succeeds.
  EXPECT_TRUE(file(L"absent.txt", 0x400)->apply(editor()));
  // A missing source, a file without a listed source, a cabinet file and a
  // refused name are failures.
  EXPECT_FALSE(file(L"absent.txt")->apply(editor()));
  auto unlisted = file(L"readme.txt");
  unlisted->source_folder.clear();
  EXPECT_FALSE(unlisted->apply(editor()));
  auto cab = file(L"readme.txt");
  cab->in_cabinet = true;
  EXPECT_FALSE(cab->apply(editor()));
  auto refused = file(L"readme.txt");
  refused->refused = true;
  EXPECT_FALSE(refused->check(editor()));
  EXPECT_FALSE(refused->apply(editor()));
  // The system's own file counts when it is there.
  auto own = file(L"readme.txt");
  own->system_file = true;
  EXPECT_TRUE(own->apply(editor()));
  own->target_name = L"nothere.sys";
  EXPECT_FALSE(own->apply(editor()));
  EXPECT_TRUE(file(L"readme.txt")->remove(editor()));
  EXPECT_FALSE(std::filesystem::exists(target_file));
}

// A driver image with the product and file versions (most significant
// halves only; the rest zero).
void write_driver(const std::filesystem::path& path, std::uint32_t product, std::uint32_t file) {
  platform::version_resource r;
  r.fixed.dwProductVersionMS = product;
  r.fixed.dwFileVersionMS = file;
  auto image = platform::build_pe_image(platform::IMAGE_FILE_MACHINE_AMD64, platform::RT_VERSION,
                                        platform::build_version_block(r));
  velmor_test::write_file(path, std::string(image.begin(), image.end()));
}

TEST_F(setup_actions, versioned_files_are_replaced_only_by_newer_ones) {
  folder("pkg");
  folder("sys");
  auto source = root_ / "pkg" / "d.sys", target = root_ / "sys" / "d.sys";
  struct row {
    std::uint32_t source_product, source_file, target_product, target_file;
    bool newer;
  } rows[] = {
      {0x00060001, 0x00060001, 0x00060001, 0x00060001, false},  // equal: not copied again
      {0x00060002, 0x00060001, 0x00060001, 0x00060009, true},   // product decides first
      {0x00060001, 0x00060002, 0x00060001, 0x00060001, true},   // then the file version
      {0x00060001, 0x00060009, 0x00060002, 0x00060001, false},
  };
  for (const auto& r : rows) {
    write_driver(source, r.source_product, r.source_file);
    write_driver(target, r.target_product, r.target_file);
    EXPECT_EQ(setup_inf_file::is_newer_file_version(platform::utf8_to_wide(source.string()),
                                                    platform::utf8_to_wide(target.string())),
              r.newer)
        << std::hex << r.source_product << " " << r.source_file;
  }
  // A text target and a missing target are always replaced.
  velmor_test::write_file(root_ / "sys" / "a.txt", "x");
  EXPECT_TRUE(setup_inf_file::is_newer_file_version(platform::utf8_to_wide(source.string()),
                                                    platform::utf8_to_wide((root_ / "sys" / "a.txt").string())));
  EXPECT_TRUE(setup_inf_file::is_newer_file_version(platform::utf8_to_wide(source.string()),
                                                    platform::utf8_to_wide((root_ / "sys" / "none.sys").string())));
}

TEST_F(setup_actions, cabinet_files_are_extracted) {
  auto target = folder("Windows/System32/Drivers");
  auto cab = [&](const wchar_t* name) {
    auto a = std::make_shared<action_file>();
    a->source_name = a->target_name = name;
    a->source_folder = platform::utf8_to_wide((velmor_test::fixtures_folder() / "inf/cabinet/drivers.cab").string());
    a->target_folder = target;
    a->in_cabinet = true;
    return a;
  };
  ASSERT_TRUE(cab(L"VSTOR.SYS")->apply(editor()));
  EXPECT_EQ(velmor_test::read_file(root_ / "Windows/System32/Drivers/VSTOR.SYS"), "cabinet driver image\n");
  // Equal (absent) versions: the target stays; nothing is left beside it.
  EXPECT_TRUE(cab(L"VSTOR.SYS")->apply(editor()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "Windows/System32/Drivers"),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_FALSE(cab(L"other.sys")->apply(editor()));
  auto broken = cab(L"vstor.sys");
  broken->source_folder = platform::utf8_to_wide((velmor_test::fixtures_folder() / "inf/miniport/vstor.inf").string());
  EXPECT_FALSE(broken->apply(editor()));
}

}  // namespace
