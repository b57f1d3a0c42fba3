// boot.ini editing: the switches of the default entry, the attributes of
// the file and everything else in it kept byte for byte.
#include <gtest/gtest.h>

#include "common/offline_edit/boot_ini_edit.hpp"
#include "platform/files/file_attributes.hpp"
#include "test_support.hpp"

using namespace platform;
using namespace offline_edit;

namespace {

const std::string head =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n";
const std::string other_entry = "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Other\" /fastdetect\r\n";

std::string ini(const std::string& entry) {
  return head + "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=" + entry + "\r\n" + other_entry;
}

class boot_ini : public ::testing::Test {
 protected:
  std::wstring path() const { return file_.wstring(); }
  velmor_test::temp_dir dir_{"bootini"};
  std::filesystem::path file_ = dir_ / "boot.ini";
};

TEST_F(boot_ini, safe_mode_switches_come_and_go_without_doubling) {
  struct step {
    const char* before;
    bool enable, dsrepair;
    const char* after;
  };
  const step steps[] = {
      {"\"XP\" /fastdetect", true, false, "\"XP\" /fastdetect /safeboot:network /sos /bootlog /noguiboot"},
      {"\"XP\" /fastdetect /safeboot:network /sos /bootlog /noguiboot", true, false,
       "\"XP\" /fastdetect /safeboot:network /sos /bootlog /noguiboot"},
      {"\"XP\" /fastdetect /safeboot:network /sos /bootlog /noguiboot", true, true,
       "\"XP\" /fastdetect /safeboot:dsrepair /sos"},
      {"\"XP\" /fastdetect /safeboot:dsrepair /sos", false, false, "\"XP\" /fastdetect"},
      {"\"XP\" /fastdetect", false, false, "\"XP\" /fastdetect"},
      {"\"XP\" /SOS /safeboot:minimal", false, false, "\"XP\" /SOS /safeboot:minimal"},
      {"\"XP\"", true, true, "\"XP\" /safeboot:dsrepair /sos"},  // a title alone keeps its quotes
      // Every occurrence goes, also one that an earlier removal put together.
      {"\"XP\" /sos /fastdetect /sos /noguiboot /noguiboot", false, false, "\"XP\" /fastdetect"},
      {"\"XP\" /bo /bootlogotlog /fastdetect", false, false, "\"XP\" /fastdetect"},
      {"\"XP\" /safeboot:network /safeboot:network", true, true, "\"XP\" /safeboot:dsrepair /sos"},
  };
  for (const auto& s : steps) {
    velmor_test::write_file(file_, ini(s.before));
    EXPECT_TRUE(set_boot_ini_safe_mode(path(), s.enable, s.dsrepair)) << s.before;
    EXPECT_EQ(velmor_test::read_file(file_), ini(s.after)) << s.before;
  }
  velmor_test::write_file(file_, ini("\"XP\" /fastdetect"));
  EXPECT_TRUE(set_boot_ini_safe_mode(path(), false));
  EXPECT_EQ(velmor_test::read_file(file_), ini("\"XP\" /fastdetect /safeboot:network /sos /bootlog /noguiboot"));
  EXPECT_TRUE(set_boot_ini_debug(path()));
  EXPECT_TRUE(set_boot_ini_debug(path()));
  EXPECT_EQ(velmor_test::read_file(file_),
            ini("\"XP\" /fastdetect /safeboot:network /sos /bootlog /noguiboot /debug /debugport=COM1: "
                "/baudrate=115200"));
  // A debug text found twice is left once.
  velmor_test::write_file(file_, ini("\"XP\" /debug /debugport=COM1: /baudrate=115200 /fastdetect /debug "
                                     "/debugport=COM1: /baudrate=115200"));
  EXPECT_TRUE(set_boot_ini_debug(path()));
  EXPECT_EQ(velmor_test::read_file(file_), ini("\"XP\" /fastdetect /debug /debugport=COM1: /baudrate=115200"));
}

TEST_F(boot_ini, attributes_come_back_and_bad_files_are_left_alone) {
  velmor_test::write_file(file_, ini("\"XP\" /fastdetect"));
  const DWORD rhs = file_attribute::readonly | file_attribute::hidden | file_attribute::system;
  ASSERT_TRUE(SetFileAttributesW(path().c_str(), rhs));
  EXPECT_TRUE(set_boot_ini_safe_mode(path(), true, false));
  EXPECT_EQ(GetFileAttributesW(path().c_str()), rhs);
  EXPECT_EQ(velmor_test::read_file(file_), ini("\"XP\" /fastdetect /safeboot:network /sos /bootlog /noguiboot"));

  ASSERT_TRUE(SetFileAttributesW(path().c_str(), file_attribute::hidden));
  EXPECT_TRUE(set_boot_ini_safe_mode(path(), false, false));
  EXPECT_EQ(GetFileAttributesW(path().c_str()), DWORD(file_attribute::hidden));

  const std::string long_entry = "\"XP\" /fastdetect" + std::string(600, 'x');
  const std::string bad[] = {
      "[boot loader]\r\ntimeout=30\r\n[operating systems]\r\nx=\"XP\"\r\n",  // no default
      head + other_entry,                                                       // default without its line
      ini(long_entry),                                                          // entry longer than the buffer
  };
  for (const auto& bytes : bad) {
    velmor_test::write_file(file_, bytes);
    EXPECT_FALSE(set_boot_ini_safe_mode(path(), true, false));
    EXPECT_EQ(velmor_test::read_file(file_), bytes);
  }
  EXPECT_FALSE(set_boot_ini_safe_mode((dir_ / "missing.ini").wstring(), true, false));
}

}  // namespace
