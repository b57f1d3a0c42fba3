#include "tessel/windows/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

using namespace tessel::windows;
using namespace platform;

namespace {

// UTF-16LE bytes of text in which '|' stands for a NUL character.
tessel::bytes multi(const std::wstring& text) {
  std::wstring t = text;
  for (auto& c : t)
    if (c == L'|') c = L'\0';
  auto le = wide_to_utf16le(t);
  return tessel::bytes(le.begin(), le.end());
}

std::vector<std::wstring> list(std::initializer_list<const wchar_t*> items) {
  return std::vector<std::wstring>(items.begin(), items.end());
}

TEST(reg_value_text, multi_string_is_read_and_written_as_windows_does) {
  struct row {
    const wchar_t* data;
    std::vector<std::wstring> items;
  } rows[] = {
      {L"a|b||", list({L"a", L"b"})},
      {L"a||", list({L"a"})},
      {L"|", list({})},
      {L"||", list({})},                 // an empty string ends the list
      {L"a|", list({L"a"})},             // the final terminator may be missing
      {L"a", list({L"a"})},              // ... or both
      {L"a||b||", list({L"a"})},         // nothing after the end is read
      {L"UpperFilters|PartMgr|", list({L"UpperFilters", L"PartMgr"})},
      {L"", list({})},
  };
  for (const auto& r : rows) {
    tessel::bytes data = multi(r.data);
    EXPECT_EQ(reg_value::parse_multi_string(data.data(), data.size()), r.items) << wide_to_utf8(r.data);
  }
  // An odd trailing byte is ignored.
  tessel::bytes odd = multi(L"x||");
  odd.push_back(0x41);
  EXPECT_EQ(reg_value::parse_multi_string(odd.data(), odd.size()), list({L"x"}));
  // Writing: items with NULs and a final NUL; empty items cannot be kept.
  EXPECT_EQ(reg_value::encode_multi_string(list({L"a", L"b"})), multi(L"a|b||"));
  EXPECT_EQ(reg_value::encode_multi_string(list({})), multi(L"|"));
  EXPECT_EQ(reg_value::encode_multi_string(list({L"a", L"", L"b"})), multi(L"a|b||"));
}

class registry_keys : public ::testing::Test {
 protected:
  void SetUp() override { set_machine_root(root_.path()); }
  void TearDown() override {
    registry_store::close_all();
    set_machine_root({});
  }

  // Writes raw data with the native calls (what another program left behind).
  void put_raw(const wchar_t* path, const wchar_t* name, DWORD type, const tessel::bytes& data) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, data.data(), static_cast<DWORD>(data.size())), 0);
    RegCloseKey(k);
  }
  tessel::bytes get_raw(const wchar_t* path, const wchar_t* name, DWORD* type = nullptr) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != 0) return {};
    tessel::bytes data(64 * 1024);
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS st = RegQueryValueExW(k, name, nullptr, type, data.data(), &size);
    RegCloseKey(k);
    data.resize(st == 0 ? size : 0);
    return data;
  }

  velmor_test::temp_dir root_{"machine"};
};

TEST_F(registry_keys, numbers_from_value_texts) {
  registry key(registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane\\Numbers"));
  struct row {
    DWORD type;
    tessel::bytes data;
    DWORD dword;
    std::int64_t qword;
  } rows[] = {
      {REG_SZ, multi(L"0x10|"), 16, 0},
      {REG_SZ, multi(L"010|"), 8, 10},
      {REG_SZ, multi(L"12abc|"), 12, 12},
      {REG_SZ, multi(L"-1|"), 0xFFFFFFFFu, -1},
      {REG_SZ, multi(L"  42|"), 42, 42},
      {REG_SZ, multi(L"4294967296|"), 0xFFFFFFFFu, 4294967296LL},
      {REG_SZ, multi(L"0x|"), 0, 0},
      {REG_SZ, multi(L"abc|"), 0, 0},
      {REG_EXPAND_SZ, multi(L"99999999999999999999|"), 0xFFFFFFFFu, INT64_MAX},
      {REG_EXPAND_SZ, multi(L"-99999999999999999999|"), 0xFFFFFFFFu, INT64_MIN},
      {REG_BINARY, multi(L"7"), 7, 7},
      {REG_BINARY, {}, 0, 0},
      {REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 0x12345678u, 0},
      {REG_DWORD, {0x78, 0x56, 0x34}, 0, 0},  // a DWORD must be 4 bytes
      {REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}, 0, static_cast<std::int64_t>(0x8000000000000001ull)},
      {REG_MULTI_SZ, multi(L"5||"), 0, 0},
  };
  int i = 0;
  for (auto& r : rows) {
    reg_value& v = key[L"v" + std::to_wstring(i++)];
    ASSERT_EQ(v.set(r.type, r.data.data(), static_cast<DWORD>(r.data.size())), 0u);
    EXPECT_EQ(v.to_dword(), r.dword) << i;
    EXPECT_EQ(v.to_qword(), r.qword) << i;
  }
}

TEST_F(registry_keys, opening_reading_and_writing_status) {
  {
    // read_only with create: the key is made, the handle only reads.
    registry ro(registry::read_only | registry::create);
    ASSERT_TRUE(ro.open(L"Software\\Orvane\\"));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(ro.get_key_path(), L"Software\\Orvane");
    EXPECT_EQ(ro[L"Anything"].set_dword(1).exists(), false);
    EXPECT_EQ(ro[L"Anything"].set(REG_DWORD, "\1\0\0\0", 4), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(ro.delete_key());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  registry missing;
  EXPECT_FALSE(missing.open(L"Software\\Nothing"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(missing[L"x"].exists());
  EXPECT_EQ(missing[L"x"].set_dword(3).to_dword(), 3u);  // the memory copy stays
  EXPECT_EQ(missing[L"x"].set(REG_DWORD, "\3\0\0\0", 4), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  registry key(registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"MgmtAddr"] = std::wstring(L"10.0.0.5:20001");
  key[L"Level"] = DWORD{5};
  EXPECT_TRUE(key[L"level"].exists());
  EXPECT_EQ(get_raw(L"Software\\Orvane", L"MgmtAddr"), multi(L"10.0.0.5:20001|"));
  // A path differing only in case keeps the loaded entries (and reloads them).
  reg_value* level = &key[L"Level"];
  registry other(registry::create);
  ASSERT_TRUE(other.open(L"Software\\Orvane"));
  other[L"Level"].set_dword(6);
  EXPECT_EQ(level->to_dword(), 5u);
  ASSERT_TRUE(key.open(L"SOFTWARE\\orvane"));
  EXPECT_EQ(&key[L"Level"], level);
  EXPECT_EQ(level->to_dword(), 6u);
  EXPECT_TRUE(key[L"Gone"].remove());  // not there: counts as removed
  EXPECT_EQ(key.value_count(), 3u);
  ASSERT_TRUE(key.refresh_values());
  EXPECT_EQ(key.value_count(), 2u);  // the looked-up entry left the list
  EXPECT_EQ(std::wstring(key[0]), L"10.0.0.5:20001");
  EXPECT_THROW(key[5], std::out_of_range);
}

TEST_F(registry_keys, copies_keep_raw_bytes_and_type) {
  put_raw(L"Software\\Source", L"None", REG_NONE, {1, 2, 3});
  put_raw(L"Software\\Source", L"EmptyBinary", REG_BINARY, {});
  put_raw(L"Software\\Source", L"EmptyNone", REG_NONE, {});
  put_raw(L"Software\\Source", L"BigEndian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 9});
  put_raw(L"Software\\Source", L"Short", REG_DWORD, {1, 2});
  put_raw(L"Software\\Source", L"Text", REG_SZ, multi(L"abc|tail|"));
  registry source(registry::read_only);
  ASSERT_TRUE(source.open(L"Software\\Source"));
  ASSERT_EQ(source.value_count(), 6u);  // empty and unusual values are loaded too
  registry target(registry::create);
  ASSERT_TRUE(target.open(L"Software\\Target"));
  for (int i = 0; i < static_cast<int>(source.value_count()); ++i) {
    reg_value& from = source[i];
    target[from.name()] = from;
  }
  for (const wchar_t* name : {L"None", L"EmptyBinary", L"EmptyNone", L"BigEndian", L"Short", L"Text"}) {
    DWORD from_type = 0, to_type = 0;
    tessel::bytes from = get_raw(L"Software\\Source", name, &from_type);
    tessel::bytes to = get_raw(L"Software\\Target", name, &to_type);
    EXPECT_EQ(to, from) << wide_to_utf8(name);
    EXPECT_EQ(to_type, from_type) << wide_to_utf8(name);
  }
  // Assigning renames the target entry to the source's name.
  reg_value& renamed = target[L"Fresh"];
  renamed = source[L"EmptyBinary"];
  EXPECT_EQ(renamed.name(), L"EmptyBinary");
  EXPECT_EQ(renamed.type(), static_cast<DWORD>(REG_BINARY));
}

TEST_F(registry_keys, multi_string_edits) {
  // What another tool left: a list without its final terminator, and a
  // value that is two NULs.
  put_raw(L"Software\\Filters", L"UpperFilters", REG_MULTI_SZ, multi(L"PartMgr|"));
  put_raw(L"Software\\Filters", L"LowerFilters", REG_MULTI_SZ, multi(L"||"));
  put_raw(L"Software\\Filters", L"Plain", REG_SZ, multi(L"keep|"));
  registry key(registry::create);
  ASSERT_TRUE(key.open(L"Software\\Filters"));
  EXPECT_EQ(key[L"UpperFilters"].add_multi_string(L"flt"), 0u);
  EXPECT_EQ(get_raw(L"Software\\Filters", L"UpperFilters"), multi(L"PartMgr|flt||"));
  EXPECT_EQ(key[L"LowerFilters"].add_multi_string(L"flt"), 0u);
  EXPECT_EQ(get_raw(L"Software\\Filters", L"LowerFilters"), multi(L"flt||"));

  reg_value& upper = key[L"UpperFilters"];
  EXPECT_EQ(upper.set_multi_string_item(5, L"x"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(upper.set_multi_string_item(0, L"Disk"), 0u);
  EXPECT_EQ(upper.add_multi_string(L"FLT"), 0u);
  EXPECT_EQ(upper.remove_multi_string(L"flt"), 0u);  // both, ignoring case
  EXPECT_EQ(get_raw(L"Software\\Filters", L"UpperFilters"), multi(L"Disk||"));
  EXPECT_EQ(upper.multi_string_length(), 6u);
  wchar_t buffer[6];
  EXPECT_EQ(std::wstring(upper.get_multi_string(buffer, 6), 5), std::wstring(L"Disk\0", 5));
  EXPECT_THROW(upper.get_multi_string(buffer, 5), std::length_error);
  EXPECT_EQ(upper.remove_multi_string(L"absent"), 0u);  // still rewritten

  // Another type is refused, not overwritten.
  EXPECT_EQ(key[L"Plain"].remove_multi_string(L"keep"), static_cast<DWORD>(ERROR_INVALID_DATATYPE));
  EXPECT_EQ(key[L"Plain"].add_multi_string(L"x"), static_cast<DWORD>(ERROR_INVALID_DATATYPE));
  EXPECT_EQ(get_raw(L"Software\\Filters", L"Plain"), multi(L"keep|"));
  EXPECT_EQ(key[L"Plain"].get_multi_string_item(0), nullptr);

  EXPECT_EQ(key[L"Absent"].clear_multi_string(), 0u);
  EXPECT_FALSE(key[L"Absent"].exists());
  EXPECT_EQ(upper.clear_multi_string(), 0u);
  EXPECT_EQ(get_raw(L"Software\\Filters", L"UpperFilters"), multi(L"|"));
  ASSERT_TRUE(key.refresh_values());
  EXPECT_EQ(key[L"UpperFilters"].multi_string_count(), 0u);
}

TEST_F(registry_keys, subkeys_walks_and_deletions) {
  for (const wchar_t* p : {L"Software\\Walk\\b", L"Software\\Walk\\A\\Deep", L"Software\\Walk\\c"})
    put_raw(p, L"v", REG_DWORD, {1, 0, 0, 0});
  registry walk;
  ASSERT_TRUE(walk.open(L"Software\\Walk"));
  ASSERT_TRUE(walk.refresh_subkeys());
  ASSERT_EQ(walk.subkey_count(), 3u);
  EXPECT_EQ(walk.subkey(0).get_key_name(), L"A");
  EXPECT_EQ(walk.subkey(1).get_key_path(), L"Software\\Walk\\b");
  EXPECT_EQ(walk.subkey(2)[L"v"].to_dword(), 1u);
  EXPECT_THROW(walk.subkey(3), std::out_of_range);

  EXPECT_EQ(walk.open_subkey(L""), nullptr);
  registry* missing = walk.open_subkey(L"A\\Missing");
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(missing->exists());
  EXPECT_FALSE((*missing)[L"v"].exists());
  // Below a missing level the object stands for the full path: nothing
  // written through it lands in the ancestor once that appears.
  registry* ghost = walk.open_subkey(L"Gone\\B");
  ASSERT_NE(ghost, nullptr);
  EXPECT_EQ(ghost->get_key_path(), L"Software\\Walk\\Gone\\B");
  EXPECT_FALSE(ghost->exists());
  EXPECT_FALSE((*ghost)[L"v"].exists());
  HKEY gone = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Walk\\Gone", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &gone,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(gone);
  EXPECT_FALSE((*ghost)[L"w"].set_dword(5).exists());
  EXPECT_TRUE(get_raw(L"Software\\Walk\\Gone", L"w").empty());
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Walk\\Gone"), 0);
  registry* made = walk.open_subkey(L" A / Made ", true);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->exists());
  EXPECT_EQ(made->get_key_path(), L"Software\\Walk\\A\\Made");
  EXPECT_EQ((*made)[L"x"].set_dword(2).exists(), true);  // a deferred key reopens to write

  // A subkey whose key went away cannot be deleted through its object.
  registry* deep = walk.open_subkey(L"A\\Deep");
  ASSERT_NE(deep, nullptr);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Walk\\A\\Deep"), 0);
  EXPECT_FALSE(deep->delete_key());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  EXPECT_TRUE(walk.delete_subkeys());
  EXPECT_TRUE(walk.is_open());
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Walk\\A", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(walk.delete_key());
  EXPECT_FALSE(walk.exists());
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Walk", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

// Records every call that reaches the editor, then does it on the live registry.
class recording_editor : public reg_native_edit {
 public:
  std::vector<std::string> calls;
  bool own_tree_deletion = false;

  LSTATUS close_key(HKEY key) override { return note("close_key", reg_native_edit::close_key(key)); }
  LSTATUS delete_key_ex(HKEY key, const wchar_t* subkey, REGSAM access, DWORD reserved) override {
    return note("delete_key_ex:" + std::to_string(access), reg_native_edit::delete_key_ex(key, subkey, access, reserved));
  }
  LSTATUS delete_key(HKEY key, const wchar_t* subkey) override {
    return note("delete_key", reg_native_edit::delete_key(key, subkey));
  }
  LSTATUS open_key(HKEY key, const wchar_t* subkey, DWORD options, REGSAM access, HKEY* result) override {
    return note("open_key", reg_native_edit::open_key(key, subkey, options, access, result));
  }
  LSTATUS delete_value(HKEY key, const wchar_t* name) override {
    return note("delete_value", reg_native_edit::delete_value(key, name));
  }
  LSTATUS delete_tree(HKEY key, const wchar_t* subkey) override {
    calls.push_back("delete_tree");
    return own_tree_deletion ? delete_tree_through_editor(key, subkey, 0) : reg_native_edit::delete_tree(key, subkey);
  }
  LSTATUS enum_key(HKEY key, DWORD index, wchar_t* name, DWORD* length, DWORD* reserved, wchar_t* cls, DWORD* cls_length,
                   FILETIME* written) override {
    return note("enum_key", reg_native_edit::enum_key(key, index, name, length, reserved, cls, cls_length, written));
  }
  LSTATUS enum_value(HKEY key, DWORD index, wchar_t* name, DWORD* length, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* size) override {
    return note("enum_value", reg_native_edit::enum_value(key, index, name, length, reserved, type, data, size));
  }

 private:
  LSTATUS note(std::string call, LSTATUS status) {
    calls.push_back(std::move(call));
    return status;
  }
};

// Grows a value of the key on the live registry the first time the key's
// values are enumerated: after the key told its largest value's size, before
// that value is read.
class growing_editor : public reg_native_edit {
 public:
  std::wstring path, name;
  tessel::bytes grown;
  int enumerations = 0;

  LSTATUS enum_value(HKEY key, DWORD index, wchar_t* value_name, DWORD* length, DWORD* reserved, DWORD* type,
                     BYTE* data, DWORD* size) override {
    if (enumerations++ == 0) {
      HKEY k = nullptr;
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &k);
      RegSetValueExW(k, name.c_str(), 0, REG_BINARY, grown.data(), static_cast<DWORD>(grown.size()));
      RegCloseKey(k);
    }
    return reg_native_edit::enum_value(key, index, value_name, length, reserved, type, data, size);
  }
};

TEST_F(registry_keys, values_are_read_whole_whatever_their_size) {
  // The largest value a key may hold, and a long name beside small values.
  const std::wstring long_name(300, L'n');
  tessel::bytes largest(reg_value::_MAX_REG_VALUE);
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<BYTE>(i * 7);
  put_raw(L"Software\\Sizes", L"largest", REG_BINARY, largest);
  put_raw(L"Software\\Sizes", long_name.c_str(), REG_DWORD, {9, 0, 0, 0});
  put_raw(L"Software\\Sizes", L"empty", REG_BINARY, {});
  {
    registry key;
    ASSERT_TRUE(key.open(L"Software\\Sizes"));
    EXPECT_EQ(key.value_count(), 3u);
    EXPECT_EQ(key[L"largest"].get_binary(), largest);
    EXPECT_EQ(key[long_name.c_str()].to_dword(), 9u);
    EXPECT_TRUE(key[L"empty"].exists());
    EXPECT_TRUE(key[L"empty"].get_binary().empty());
  }
  // A value that grows while the key is read is read at its new size.
  put_raw(L"Software\\Growing", L"a", REG_BINARY, {1, 2, 3});
  put_raw(L"Software\\Growing", L"b", REG_DWORD, {4, 0, 0, 0});
  growing_editor editor;
  editor.path = L"Software\\Growing";
  editor.name = L"a";
  editor.grown.assign(200 * 1024, 0x5a);
  registry key(editor, 0);
  ASSERT_TRUE(key.open(L"Software\\Growing"));
  EXPECT_EQ(key.value_count(), 2u);
  EXPECT_EQ(key[L"a"].get_binary(), editor.grown);
  EXPECT_EQ(key[L"b"].to_dword(), 4u);
}

TEST_F(registry_keys, subkeys_of_a_root_key_are_reachable) {
  put_raw(L"Software\\Top", L"v", REG_DWORD, {7, 0, 0, 0});
  registry root;
  ASSERT_TRUE(root.open(L"", HKEY_LOCAL_MACHINE));
  ASSERT_TRUE(root.refresh_subkeys());
  ASSERT_EQ(root.subkey_count(), 1u);
  EXPECT_EQ(root.subkey(0).get_key_path(), L"Software");
  EXPECT_TRUE(root.subkey(0).exists());
  registry* top = root.open_subkey(L"Software\\Top");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->get_key_path(), L"Software\\Top");
  EXPECT_EQ((*top)[L"v"].to_dword(), 7u);
}

TEST_F(registry_keys, tree_deletion_goes_through_the_editor) {
  put_raw(L"Software\\Offline\\One\\Two", L"v", REG_DWORD, {1, 0, 0, 0});
  put_raw(L"Software\\Offline\\Three", L"w", REG_DWORD, {1, 0, 0, 0});
  put_raw(L"Software\\Offline", L"top", REG_DWORD, {1, 0, 0, 0});
  recording_editor editor;
  editor.own_tree_deletion = true;
  registry key(editor, 0);
  ASSERT_TRUE(key.open(L"Software\\Offline"));
  // Every close, enumeration and deletion of the fallback reaches the editor:
  // the live registry calls below it are only those the editor itself makes.
  std::size_t start = editor.calls.size();
  ASSERT_TRUE(key.delete_subkeys());
  std::vector<std::string> seen(editor.calls.begin() + static_cast<std::ptrdiff_t>(start), editor.calls.end());
  auto count = [&](const std::string& c) { return std::count(seen.begin(), seen.end(), c); };
  EXPECT_EQ(count("delete_tree"), 4);     // the key, One, Two, Three
  EXPECT_EQ(count("open_key"), 4);
  EXPECT_EQ(count("close_key"), 4);
  EXPECT_EQ(count("delete_key_ex:0"), 3);
  EXPECT_EQ(count("delete_value"), 1);     // "top" of the kept key
  EXPECT_GE(count("enum_key"), 4);
  EXPECT_GE(count("enum_value"), 1);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Offline", 0, KEY_READ, &k), 0);
  DWORD subkeys = 9, values = 9;
  RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);
  RegCloseKey(k);

  // The 64-bit view deletes the key itself through delete_key_ex with 0x100.
  registry view(editor, registry::view_64);
  ASSERT_TRUE(view.open(L"Software\\Offline"));
  editor.calls.clear();
  ASSERT_TRUE(view.delete_key());
  EXPECT_EQ(editor.calls.back(), "delete_key_ex:256");
  registry plain(editor, registry::create);
  ASSERT_TRUE(plain.open(L"Software\\Plain"));
  editor.calls.clear();
  ASSERT_TRUE(plain.delete_key());
  EXPECT_EQ(editor.calls.back(), "delete_key");
}

}  // namespace
