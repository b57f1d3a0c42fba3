// Registry text applied to offline hives: the grammar with its extensions,
// the malformed cases, and agreement with hivexregedit on standard text.
#include "common/offline_edit/reg_edit_ex.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/offline_edit/reg_hive_edit.hpp"
#include "offline_edit_fixture.hpp"
#include "tessel/common/log_capture.hpp"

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

TEST_F(reg_text, value_lines_write_what_they_say_and_malformed_ones_stop_the_text) {
  editor = std::make_unique<reg_hive_edit>(wide(config_));
  struct row {
    const wchar_t* line;
    const wchar_t* name;
    std::optional<value> expected;  // none: no such value afterwards
  };
  const row rows[] = {
      {L"\"a\"=dword:1F", L"a", value{REG_DWORD, le32(31)}},
      {L"\"a\"=dword:0000001f", L"a", value{REG_DWORD, le32(31)}},
      // Hexadecimal data is read digit by digit: other characters are 0,
      // only the last eight digits of a number count.
      {L"\"b\"=dword:xyz", L"b", value{REG_DWORD, le32(0)}},
      {L"\"b\"=dword:123456789", L"b", value{REG_DWORD, le32(0x23456789)}},
      {L"\"b\"=dword:", L"b", value{REG_DWORD, le32(0)}},
      {L"\"c\"=hex:01,02,ff", L"c", value{REG_BINARY, "\x01\x02\xff"}},
      {L"\"d\"=hex:", L"d", value{REG_BINARY, ""}},
      {L"\"e\"=hex:01,002", L"e", value{REG_BINARY, "\x01\x02"}},
      {L"\"e\"=hex:01,,02", L"e", value{REG_BINARY, std::string("\x01\x00\x02", 3)}},
      {L"\"e\"=hex:0g", L"e", value{REG_BINARY, std::string(1, '\0')}},
      {L"\"e\"=hex:01,02,", L"e", value{REG_BINARY, std::string("\x01\x02\x00", 3)}},
      {L"\"f\"=hex(a):00,01", L"f", value{REG_NONE, std::string("\x00\x01", 2)}},
      {L"\"f\"=hex(10):00,01", L"f", value{REG_RESOURCE_REQUIREMENTS_LIST, std::string("\x00\x01", 2)}},
      {L"\"g\"=hex(b):01,00,00,00,00,00,00,00", L"g", value{REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8)}},
      // A DWORD type's data is one number.
      {L"\"h\"=hex(4):21,00,00,00", L"h", value{REG_DWORD, le32(0)}},
      {L"\"h\"=hex(5):00000010", L"h", value{REG_DWORD_BIG_ENDIAN, le32(0x10)}},
      {L"\"i\"=hex(2):25,00,00,00", L"i", value{REG_EXPAND_SZ, std::string("%\0\0\0", 4)}},
      {L"\"j\"=\"C:\\\\Windows\\\\\"", L"j", value{REG_SZ, utf16z(L"C:\\Windows\\")}},
      {L"\"k\"=\"say \\\"hi\\\"\"", L"k", value{REG_SZ, utf16z(L"say \\\"hi\\\"")}},
      {L"\"l\"=\"System32\\DRIVERS\\viostor.sys\"", L"l", value{REG_SZ, utf16z(L"System32\\DRIVERS\\viostor.sys")}},
      // Names stand as written between the first character and the one
      // before the first "=".
      {L"\"m\\\"n\"=\"x\"", L"m\\\"n", value{REG_SZ, utf16z(L"x")}},
      {L"\"eq=name\"=\"y\"", L"e", value{REG_SZ, utf16z(L"ame\"=\"y")}},
      {L"@=\"SCSI miniport\"", L"", value{REG_SZ, utf16z(L"SCSI miniport")}},
      {L";\"comment\"=\"x\"", L"\"comment", value{REG_SZ, utf16z(L"x")}},
      {L"\"q\"=\"unterminated", L"q", value{REG_SZ, utf16z(L"unterminate")}},
      {L"noquote=\"x\"", L"oquot", value{REG_SZ, utf16z(L"x")}},
      // Only "-" alone deletes; other data without quote or colon is a string.
      {L"\"r\"=-rx", L"r", value{REG_SZ, utf16z(L"r")}},
  };
  for (const auto& r : rows) {
    reg_edit_ex text(*editor);
    std::wstring what = r.line;
    // Each row: open the key, the line, then a good line that must still apply.
    EXPECT_EQ(text.apply(key_line + r.line + L"\n\"after\"=dword:00000007"), 0) << wide_to_utf8(what);
    EXPECT_EQ(read(services + L"\\t", r.name), r.expected) << wide_to_utf8(what);
    EXPECT_EQ(read(services + L"\\t", L"after"), (value{REG_DWORD, le32(7)})) << wide_to_utf8(what);
    reg_edit_ex(*editor).apply(L"[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\t]");
  }
  // Nothing after "=", a string ending in a single backslash: the text
  // stops there with an out-of-range error, the lines before it applied.
  for (const wchar_t* line : {L"\"o\"=", L"\"p\"=\"abc\\\"", L"\"p\"=\"a\\\\\\\""}) {
    reg_edit_ex text(*editor);
    EXPECT_THROW(text.apply(key_line + L"\"before\"=dword:00000001\n" + line + L"\n\"after\"=dword:00000007"),
                 std::out_of_range)
        << wide_to_utf8(line);
    EXPECT_EQ(read(services + L"\\t", L"before"), (value{REG_DWORD, le32(1)})) << wide_to_utf8(line);
    EXPECT_EQ(read(services + L"\\t", L"after"), std::nullopt) << wide_to_utf8(line);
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
  // A value line cutting a continuation: the cut value is not written (and
  // logged), the line is; the text ends in a key that closes: 0.
  {
    velmor_test::log_capture log(1);
    EXPECT_EQ(text.apply(key_line + L"\"Cut\"=hex:01,\\\n\"Next\"=dword:00000001\n  02"), 0);
    EXPECT_TRUE(log.contains(L"(continued value \"Cut\" not ended) : Error ( 0x0000000D )"));
  }
  EXPECT_EQ(read(services + L"\\t", L"Cut"), std::nullopt);
  EXPECT_EQ(read(services + L"\\t", L"Next"), (value{REG_DWORD, le32(1)}));
  // A key line cutting it, and a text that ends inside one.
  EXPECT_EQ(text.apply(key_line + L"\"Cut\"=hex:01,\\\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\u]"), 0);
  EXPECT_EQ(text.apply(key_line + L"\"Cut\"=hex:01,\\"), 0);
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
  // A class key that is there without subkeys starts at zero, as wide as the
  // written leaf.
  EXPECT_EQ(text.apply(L"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{empty}]\n"
                       L"[*HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{empty}\\0007]"),
            0);
  EXPECT_TRUE(key_exists(L"SYSTEM\\CurrentControlSet\\Control\\Class\\{empty}\\0000"));
  EXPECT_FALSE(key_exists(L"SYSTEM\\CurrentControlSet\\Control\\Class\\{empty}\\0007"));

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
  {
    velmor_test::log_capture log(1);
    EXPECT_EQ(text.apply(key_line + L"\"Number\"=dword:00000001\n\"Number\"=hex(7):+\"x\""), 0);
    EXPECT_TRUE(log.contains(L"\"Number\"=hex(7):+\"x\" : Error ( 0x0000070C )"));
  }
  EXPECT_EQ(read(t, L"Number"), (value{REG_DWORD, le32(1)}));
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
  {
    velmor_test::log_capture log(1);
    EXPECT_EQ(text.apply(key_line + L"\"Unreadable\"=hex(7):+\"B\""), 0);
    EXPECT_TRUE(log.contains(L"\"Unreadable\"=hex(7):+\"B\" : Error ( 0x0000000E )"));
  }
  EXPECT_EQ(text.apply(key_line + L"\"Unreadable\"=hex(7):-\"A\""), 0);
  editor.reset();
  EXPECT_EQ(velmor_test::hivexget(config_ / "SYSTEM", "\\ControlSet001\\Services\\t", "Unreadable"), "A");
}

TEST_F(reg_text, the_last_operation_is_the_result_and_other_registries_stay_untouched) {
  editor = std::make_unique<reg_hive_edit>(wide(config_));
  reg_edit_ex text(*editor);
  // A failing key line, logged again with the line after it that does no
  // registry operation; the text ends in a key that closes: 0.
  {
    velmor_test::log_capture log(1);
    EXPECT_EQ(text.apply(L"[HKEY_CURRENT_USER\\Software\\Velmor]\n\"x\"=dword:00000001\n" + key_line +
                         L"\"ok\"=dword:00000001"),
              0);
    EXPECT_TRUE(log.contains(L"[HKEY_CURRENT_USER\\Software\\Velmor] : Error ( 0x00000005 )"));
    EXPECT_TRUE(log.contains(L"\"x\"=dword:00000001 : Error ( 0x00000005 )"));
  }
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

// The grammar's cases, each applied under a fresh key and read back from
// the hive file by hivexregedit --export (which names every type but DWORD
// by its number and shows data as bytes).
TEST_F(reg_text, each_case_of_the_grammar_reads_back_with_hivexregedit) {
  auto sz = [](const std::wstring& text) {
    std::string out = "hex(1):";
    char b[4];
    const std::string bytes = utf16z(text);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
      out += (i ? "," : "") + std::string(b);
    }
    return out;
  };
  struct row {
    const char* what;
    std::wstring lines;    // after the key line of ...\Services\t
    std::string exported;  // the key's value lines as exported
    bool stops = false;    // the text stops with an out-of-range error
  };
  const row rows[] = {
      {"dword of two digits", L"\"v\"=dword:1F", "\"v\"=dword:0000001f\n"},
      {"dword of eight digits", L"\"v\"=dword:0000001f", "\"v\"=dword:0000001f\n"},
      {"only the last eight digits count", L"\"v\"=dword:123456789", "\"v\"=dword:23456789\n"},
      {"a trailing comma adds a byte 0", L"\"v\"=hex:01,02,", "\"v\"=hex(3):01,02,00\n"},
      {"hex: alone is an empty binary value", L"\"v\"=hex:", "\"v\"=hex(3):\n"},
      {"other characters are the digit 0", L"\"v\"=hex:1,ff0,zz", "\"v\"=hex(3):01,f0,00\n"},
      {"hex(5) is one number", L"\"v\"=hex(5):00000010", "\"v\"=hex(5):10,00,00,00\n"},
      {"hex(10) is type 10", L"\"v\"=hex(10):01,02", "\"v\"=hex(a):01,02\n"},
      {"hex(a) is not in the table: type 0", L"\"v\"=hex(a):01,02", "\"v\"=hex(0):01,02\n"},
      {"type names in any case", L"\"v\"=HEX(B):01,02,03,04,05,06,07,08", "\"v\"=hex(b):01,02,03,04,05,06,07,08\n"},
      {"doubled backslashes become single", L"\"v\"=\"C:\\\\Windows\\\\\"", "\"v\"=" + sz(L"C:\\Windows\\") + "\n"},
      {"a backslash before a quote keeps every backslash", L"\"v\"=\"say \\\"hi\\\" \\\\\"",
       "\"v\"=" + sz(L"say \\\"hi\\\" \\\\") + "\n"},
      {"the default value", L"@=\"SCSI miniport\"", "@=" + sz(L"SCSI miniport") + "\n"},
      {"a value over three lines, also three texts",
       L"\"v\"=hex(7):41,00,00,00,\\\n  42,00,\\\n  00,00,00,00", "\"v\"=hex(7):41,00,00,00,42,00,00,00,00,00\n"},
      {"delete only what exists", L"\"v\"=dword:00000001\n\"v\"=-\n\"w\"=-", ""},
      {"add an item first, dropping an equal one",
       L"\"v\"=hex(7):41,00,00,00,62,00,00,00,43,00,00,00,00,00\n\"v\"=hex(7):+\"B\"",
       "\"v\"=hex(7):42,00,00,00,41,00,00,00,43,00,00,00,00,00\n"},
      {"remove items; the last one takes the value",
       L"\"v\"=hex(7):41,00,00,00,42,00,00,00,00,00\n\"v\"=hex(7):-\"a\"\n\"w\"=hex(7):\"x\"\n\"w\"=hex(7):-\"X\"",
       "\"v\"=hex(7):42,00,00,00,00,00\n"},
      {"header, other bracketed lines and [-h do nothing",
       L"Windows Registry Editor Version 5.00\n\n[%HKEY_LOCAL_MACHINE\\SYSTEM\\x]\n"
       L"[-hKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\t]\n\"v\"=dword:00000002",
       "\"v\"=dword:00000002\n"},
      {"nothing after = stops the text", L"\"v\"=dword:00000001\n\"w\"=\n\"x\"=dword:00000001",
       "\"v\"=dword:00000001\n", true},
      {"a single backslash at the end stops the text", L"\"v\"=dword:00000001\n\"w\"=\"abc\\\"\n\"x\"=dword:00000001",
       "\"v\"=dword:00000001\n", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    {
      reg_hive_edit hives(wide(config_));
      reg_edit_ex(hives).apply(L"[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\t]");
      reg_edit_ex text(hives);
      // The continued row also as separate texts of one list.
      std::vector<std::wstring> list{key_line};
      std::size_t pos = 0;
      while (pos <= r.lines.size()) {
        const std::size_t end = std::min(r.lines.find(L'\n', pos), r.lines.size());
        list.push_back(r.lines.substr(pos, end - pos));
        pos = end + 1;
      }
      if (r.stops)
        EXPECT_THROW(text.apply(list), std::out_of_range);
      else
        EXPECT_EQ(text.apply(list), 0);
    }
    std::string out;
    ASSERT_EQ(velmor_test::sh("hivexregedit --export " + velmor_test::quoted(config_ / "SYSTEM") +
                                  " '\\ControlSet001\\Services\\t'",
                              &out),
              0)
        << out;
    EXPECT_EQ(out, "Windows Registry Editor Version 5.00\n\n[\\ControlSet001\\Services\\t]\n" + r.exported + "\n");
  }
}

}  // namespace
