// Registry text applied to offline hives: the grammar with its extensions,
// the malformed cases, and agreement with hivexregedit on standard text.
#include "common/offline_edit/reg_edit_ex.hpp"
#include "common/offline_edit/reg_hive_edit.hpp"
#include "offline_edit_fixture.hpp"

using namespace platform;
using namespace offline_edit_test;
using offline_edit::reg_edit_ex;
using offline_edit::reg_hive_edit;

namespace {

struct value {
  DWORD type = 0;
  std::string data;
  bool operator==(const value& o) const { return type == o.type && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const value& v) {
  os << "type " << v.type << " [";
  for (unsigned char c : v.data) os << std::hex << int(c) << ' ';
  return os << "]";
}

std::string le32(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string utf16z(const std::wstring& text) {
  auto b = wide_to_utf16le(text);
  std::string s(b.begin(), b.end());
  return s + std::string(2, '\0');
}
std::string multi(std::initializer_list<std::wstring> items) {
  std::string s;
  for (const auto& i : items) s += utf16z(i);
  return s + std::string(2, '\0');
}

class reg_text : public offline_hives {
 protected:
  void TearDown() override {
    editor.reset();  // unloads the hives before the machine goes
    offline_hives::TearDown();
  }
  std::optional<value> read(const std::wstring& key, const std::wstring& name) {
    HKEY k = nullptr;
    if (editor->open_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
    value v;
    DWORD size = 0;
    LSTATUS st = editor->query_value(k, name.c_str(), nullptr, &v.type, nullptr, &size);
    if (st == ERROR_SUCCESS) {
      v.data.resize(size);
      st = editor->query_value(k, name.c_str(), nullptr, &v.type, reinterpret_cast<BYTE*>(v.data.data()), &size);
    }
    editor->close_key(k);
    if (st != ERROR_SUCCESS) return std::nullopt;
    return v;
  }
  bool key_exists(const std::wstring& key) {
    HKEY k = nullptr;
    if (editor->open_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    editor->close_key(k);
    return true;
  }

  std::unique_ptr<reg_hive_edit> editor;
};

const std::wstring services = L"SYSTEM\\CurrentControlSet\\Services";
const std::wstring key_line = L"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\t]\n";

TEST_F(reg_text, value_lines_write_what_they_say_and_malformed_ones_nothing) {
  editor = std::make_unique<reg_hive_edit>(wide(config_));
  struct row {
    const wchar_t* line;
    LSTATUS status;
    const wchar_t* name;
    std::optional<value> expected;  // none: no such value afterwards
  };
  const row rows[] = {
      {L"\"a\"=dword:1F", 0, L"a", value{REG_DWORD, le32(31)}},
      {L"\"a\"=dword:0000001f", 0, L"a", value{REG_DWORD, le32(31)}},
      {L"\"b\"=dword:xyz", ERROR_INVALID_DATA, L"b", std::nullopt},
      {L"\"b\"=dword:123456789", ERROR_INVALID_DATA, L"b", std::nullopt},
      {L"\"b\"=dword:", ERROR_INVALID_DATA, L"b", std::nullopt},
      {L"\"c\"=hex:01,02,ff", 0, L"c", value{REG_BINARY, "\x01\x02\xff"}},
      {L"\"d\"=hex:", 0, L"d", value{REG_BINARY, ""}},
      {L"\"e\"=hex:01,002", ERROR_INVALID_DATA, L"e", std::nullopt},
      {L"\"e\"=hex:01,,02", ERROR_INVALID_DATA, L"e", std::nullopt},
      {L"\"e\"=hex:0g", ERROR_INVALID_DATA, L"e", std::nullopt},
      {L"\"f\"=hex(a):00,01", 0, L"f", value{REG_RESOURCE_REQUIREMENTS_LIST, std::string("\x00\x01", 2)}},
      {L"\"g\"=hex(b):01,00,00,00,00,00,00,00", 0, L"g", value{REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8)}},
      {L"\"h\"=hex(4):21,00,00,00", 0, L"h", value{REG_DWORD, le32(0x21)}},
      {L"\"i\"=hex(2):25,00,00,00", 0, L"i", value{REG_EXPAND_SZ, std::string("%\0\0\0", 4)}},
      {L"\"j\"=\"C:\\\\Windows\\\\\"", 0, L"j", value{REG_SZ, utf16z(L"C:\\Windows\\")}},
      {L"\"k\"=\"say \\\"hi\\\"\"", 0, L"k", value{REG_SZ, utf16z(L"say \"hi\"")}},
      {L"\"l\"=\"System32\\DRIVERS\\viostor.sys\"", 0, L"l", value{REG_SZ, utf16z(L"System32\\DRIVERS\\viostor.sys")}},
      {L"\"m\\\"n\"=\"x\"", 0, L"m\"n", value{REG_SZ, utf16z(L"x")}},
      {L"\"eq=name\"=\"y\"", 0, L"eq=name", value{REG_SZ, utf16z(L"y")}},
      {L"@=\"SCSI miniport\"", 0, L"", value{REG_SZ, utf16z(L"SCSI miniport")}},
      {L";\"comment\"=\"x\"", 0, L"comment", std::nullopt},
      {L"\"o\"=", ERROR_INVALID_DATA, L"o", std::nullopt},
      {L"\"p\"=\"abc\\\"", ERROR_INVALID_DATA, L"p", std::nullopt},
      {L"\"q\"=\"unterminated", ERROR_INVALID_DATA, L"q", std::nullopt},
      {L"noquote=\"x\"", ERROR_INVALID_DATA, L"noquote", std::nullopt},
  };
  for (const auto& r : rows) {
    reg_edit_ex text(*editor);
    std::wstring what = r.line;
    // Each row: open the key, the line, then a good line that must still apply.
    LSTATUS st = text.apply(key_line + r.line + L"\n\"after\"=dword:00000007");
    EXPECT_EQ(st, r.status) << wide_to_utf8(what);
    EXPECT_EQ(read(services + L"\\t", r.name), r.expected) << wide_to_utf8(what);
    EXPECT_EQ(read(services + L"\\t", L"after"), (value{REG_DWORD, le32(7)})) << wide_to_utf8(what);
    reg_edit_ex(*editor).apply(L"[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\t]");
  }
}

TEST_F(reg_text, continued_values_are_written_whole_or_refused) {
  editor = std::make_unique<reg_hive_edit>(wide(config_));
  reg_edit_ex text(*editor);
  // The first value of the text is continued over three lines (also across texts of the list).
  EXPECT_EQ(text.apply(std::vector<std::wstring>{key_line + L"\"Multi\"=hex(7):41,00,00,00,\\", L"  42,00,\\",
                                                 L"  00,00,00,00"}),
            0);
  EXPECT_EQ(read(services + L"\\t", L"Multi"), (value{REG_MULTI_SZ, multi({L"A", L"B"})}));
  // A value line cutting a continuation: the cut value is not written, the line is.
  EXPECT_EQ(text.apply(key_line + L"\"Cut\"=hex:01,\\\n\"Next\"=dword:00000001\n  02"), ERROR_INVALID_DATA);
  EXPECT_EQ(read(services + L"\\t", L"Cut"), std::nullopt);
  EXPECT_EQ(read(services + L"\\t", L"Next"), (value{REG_DWORD, le32(1)}));
  // A key line cutting it, and a text that ends inside one.
  EXPECT_EQ(text.apply(key_line + L"\"Cut\"=hex:01,\\\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\u]"),
            ERROR_INVALID_DATA);
  EXPECT_EQ(text.apply(key_line + L"\"Cut\"=hex:01,\\"), ERROR_INVALID_DATA);
  EXPECT_EQ(read(services + L"\\t", L"Cut"), std::nullopt);
  // Continued under a key that is only opened when present: read, not written.
  EXPECT_EQ(text.apply(L"[@HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\absent]\n\"X\"=hex:01,\\\n02\n"
                       L"\"Y\"=dword:00000001"),
            0);
  EXPECT_FALSE(key_exists(services + L"\\absent"));
}

TEST_F(reg_text, key_lines_numbered_open_only_delete_and_multi_string_items) {
  editor = std::make_unique<reg_hive_edit>(wide(config_));
  reg_edit_ex text(*editor);
  std::wstring cls = L"{4D36E97B-E325-11CE-BFC1-08002BE10318}";
  std::wstring class_path = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + cls;
  EXPECT_EQ(text.apply(L"Windows Registry Editor Version 5.00\n"
                       L"[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\vioscsi\\StartOverride]\n"
                       L"[-hKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\viostor]\n"
                       L"[@HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\viostor]\n"
                       L"\"Start\"=dword:00000000\n"
                       L"[@HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\vioscsi]\n"
                       L"\"Start\"=dword:00000000\n"
                       L"[*HKEY_LOCAL_MACHINE\\" + class_path + L"\\0000]\n"
                       L"\"DriverDesc\"=\"Red Hat VirtIO SCSI controller\"\n"
                       L"\"Self\"=\"" + cls + L"\\0000\"\n"
                       L"[HKEY_LOCAL_MACHINE\\" + class_path + L"\\0000\\Settings]\n"
                       L"\"x\"=dword:00000001\n"
                       L"[%HKEY_LOCAL_MACHINE\\SYSTEM\\Ignored]\n"),
            0);
  EXPECT_EQ(read(services + L"\\viostor", L"Start"), (value{REG_DWORD, le32(0)}));  // "-h" is ignored
  EXPECT_FALSE(key_exists(services + L"\\vioscsi"));
  EXPECT_EQ(read(class_path + L"\\0005", L"DriverDesc"),
            (value{REG_SZ, utf16z(L"Red Hat VirtIO SCSI controller")}));
  EXPECT_EQ(read(class_path + L"\\0005", L"Self"), (value{REG_SZ, utf16z(cls + L"\\0005")}));
  EXPECT_EQ(read(class_path + L"\\0005\\Settings", L"x"), (value{REG_DWORD, le32(1)}));
  EXPECT_FALSE(key_exists(class_path + L"\\0000\\Settings"));
  // A class key without subkeys starts at 0000; a missing one is created as written.
  EXPECT_EQ(text.apply(L"[*HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{new}\\0000]"), 0);
  EXPECT_TRUE(key_exists(L"SYSTEM\\CurrentControlSet\\Control\\Class\\{new}\\0000"));
  EXPECT_EQ(text.apply(L"[*HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{new}\\0000]"), 0);
  EXPECT_TRUE(key_exists(L"SYSTEM\\CurrentControlSet\\Control\\Class\\{new}\\0001"));

  // Multi-string items: add puts the item first and drops equal ones (ignoring case).
  std::wstring t = services + L"\\t";
  EXPECT_EQ(text.apply(key_line + L"\"UpperFilters\"=hex(7):41,00,00,00,62,00,00,00,43,00,00,00,00,00"), 0);
  EXPECT_EQ(text.apply(key_line + L"\"UpperFilters\"=hex(7):+\"B\""), 0);
  EXPECT_EQ(read(t, L"UpperFilters"), (value{REG_MULTI_SZ, multi({L"B", L"A", L"C"})}));
  EXPECT_EQ(text.apply(key_line + L"\"UpperFilters\"=hex(7):-\"a\""), 0);
  EXPECT_EQ(read(t, L"UpperFilters"), (value{REG_MULTI_SZ, multi({L"B", L"C"})}));
  EXPECT_EQ(text.apply(key_line + L"\"UpperFilters\"=hex(7):-\"b\"\n\"UpperFilters\"=hex(7):-\"C\""), 0);
  EXPECT_EQ(read(t, L"UpperFilters"), std::nullopt);
  EXPECT_EQ(text.apply(key_line + L"\"LowerFilters\"=hex(7):\"Disk\""), 0);
  EXPECT_EQ(read(t, L"LowerFilters"), (value{REG_MULTI_SZ, multi({L"Disk"})}));
  EXPECT_EQ(text.apply(key_line + L"\"Number\"=dword:00000001\n\"Number\"=hex(7):+\"x\""),
            ERROR_INVALID_DATATYPE);
  // Deleting values: present or not.
  EXPECT_EQ(text.apply(key_line + L"\"Number\"=-\n\"Number\"=-"), 0);
  EXPECT_EQ(read(t, L"Number"), std::nullopt);
}

// A registry that cannot tell what a value holds: adding an item answers
// 14 (out of memory, as the Win32 code it is), removing one changes nothing.
struct unreadable_values : reg_hive_edit {
  using reg_hive_edit::reg_hive_edit;
  LSTATUS query_value(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size) override {
    if (name && std::wstring(name) == L"Unreadable") return ERROR_ACCESS_DENIED;
    return reg_hive_edit::query_value(key, name, reserved, type, data, size);
  }
};

TEST_F(reg_text, a_multi_string_item_over_a_value_that_cannot_be_read) {
  editor = std::make_unique<unreadable_values>(wide(config_));
  reg_edit_ex text(*editor);
  EXPECT_EQ(text.apply(key_line + L"\"Unreadable\"=hex(7):41,00,00,00,00,00"), 0);
  EXPECT_EQ(text.apply(key_line + L"\"Unreadable\"=hex(7):+\"B\""), 14);
  EXPECT_EQ(text.apply(key_line + L"\"Unreadable\"=hex(7):-\"A\""), 0);
  editor.reset();
  EXPECT_EQ(velmor_test::hivexget(config_ / "SYSTEM", "\\ControlSet001\\Services\\t", "Unreadable"), "A");
}

TEST_F(reg_text, the_first_failure_is_the_result_and_other_registries_stay_untouched) {
  editor = std::make_unique<reg_hive_edit>(wide(config_));
  reg_edit_ex text(*editor);
  // A failing line early; the text ends in a key that closes: still a failure.
  EXPECT_EQ(text.apply(L"[HKEY_CURRENT_USER\\Software\\Velmor]\n\"x\"=dword:00000001\n" + key_line +
                       L"\"ok\"=dword:00000001"),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(read(services + L"\\t", L"ok"), (value{REG_DWORD, le32(1)}));
  EXPECT_EQ(text.apply(L"[HKLM\\HARDWARE\\DESCRIPTION\\System]\n\"x\"=dword:00000001"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(text.apply(L"[HKEY_LOCAL_MACHINE\\SYSTEM]\n\"x\"=dword:00000001"), 0);  // the hive's own root
  EXPECT_EQ(text.apply(L"[HKEY_NOWHERE\\x]"), ERROR_INVALID_HANDLE);
  HKEY live = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Velmor", 0, KEY_READ, &live), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE", 0, KEY_READ, &live), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM", 0, KEY_READ, &live), ERROR_FILE_NOT_FOUND);
  // A hive that is not loaded stops the text with the editor's exception.
  EXPECT_THROW(text.apply(L"[HKEY_LOCAL_MACHINE\\BCD\\Objects]"), reg_hive_edit::exception);
  // After the editor is gone, the hive file carries the edits.
  editor.reset();
  EXPECT_EQ(velmor_test::hivexget(config_ / "SYSTEM", "\\ControlSet001\\Services\\t", "ok"), "1");
  EXPECT_EQ(velmor_test::hivexget(config_ / "SYSTEM", "\\", "x"), "1");
}

// Standard registry text (no extensions) gives the same hive as hivexregedit.
TEST_F(reg_text, standard_text_matches_hivexregedit) {
  std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmor]\n"
      "@=\"default\"\n"
      "\"Path\"=\"C:\\\\Program Files\\\\Velmor\\\\\"\n"
      "\"Quote\"=\"a \\\"b\\\"\"\n"
      "\"Count\"=dword:0000002a\n"
      "\"Blob\"=hex:de,ad,be,ef\n"
      "\"Expand\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,\\\n"
      "  74,00,25,00,00,00\n"
      "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
      "\"Big\"=hex(b):01,02,03,04,05,06,07,08\n"
      "\"Raw\"=hex(0):\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmor\\Sub]\n"
      "\"n\"=dword:00000000\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft]\n"
      "\"Gone\"=-\n";
  fs::path theirs = root_ / "theirs";
  fs::create_directories(theirs);
  velmor_test::make_hive(theirs / "software", "[\\Microsoft]\n\"Gone\"=dword:00000001\n\n");
  fs::copy_file(theirs / "software", config_ / "SOFTWARE", fs::copy_options::overwrite_existing);
  velmor_test::write_file(root_ / "text.reg", text);
  std::string out;
  ASSERT_EQ(velmor_test::sh("hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SOFTWARE' " +
                                velmor_test::quoted(theirs / "software") + " " + velmor_test::quoted(root_ / "text.reg"),
                            &out),
            0)
      << out;
  {
    reg_hive_edit editor(wide(config_));
    EXPECT_EQ(reg_edit_ex(editor).apply(utf8_to_wide(text)), 0);
  }
  std::string ours = velmor_test::export_hive(config_ / "SOFTWARE");
  EXPECT_EQ(ours, velmor_test::export_hive(theirs / "software"));
  EXPECT_NE(ours.find("[\\Velmor\\Sub]"), std::string::npos) << ours;
}

}  // namespace
