// The erasing job over a journaled NTFS image: the journal file stays
// while the driver is active and goes, with its log lines, when the boot
// options switch the driver off; the service schedules it at start.
#include "client/jobs/erasing_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../journal/journal_fixture.hpp"
#include "client/program/client_service_handler.hpp"
#include "journal_service.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

using namespace journal_test;

class erasing : public journaled_volume {
 protected:
  void SetUp() override {
    journaled_volume::SetUp();
    old_log_ = tessel::trace_log_get_file();
    old_level_ = tessel::trace_log_get_level();
    tessel::trace_log_set_level(2);
    tessel::trace_log_set_file((images_.path() / "erasing.log").wstring());
  }
  void TearDown() override {
    tessel::trace_log_set_file(old_log_);
    tessel::trace_log_set_level(old_level_);
    client::journal_enabled = false;
    cj::set_journal_usable(false);
    journaled_volume::TearDown();
  }
  std::string log() const { return velmor_test::read_file(images_.path() / "erasing.log"); }
  bool journal_file_there() {
    platform::DWORD error = 0;
    auto files = pd::volume_files::open(volume_, error);
    pd::volume_file f;
    return files && files->find(L"\\System Volume Information\\w10.journal", f) == 0;
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::wstring old_log_;
  int old_level_ = 0;
};

TEST_F(erasing, the_journal_file_goes_only_when_the_driver_is_not_active) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  make(4096, s);
  ASSERT_TRUE(pd::add_mount_point(L"E:\\", volume_));
  ASSERT_TRUE(journal_file_there());

  client::erasing_job(true).execute();
  EXPECT_TRUE(journal_file_there());
  EXPECT_EQ(log(), "");

  client::erasing_job(false).execute();
  EXPECT_FALSE(journal_file_there());
  const std::string first = log();
  auto disabled = first.find("Driver was disabled."), erased = first.find("Erased journal files.");
  ASSERT_NE(disabled, std::string::npos) << first;
  ASSERT_NE(erased, std::string::npos) << first;
  EXPECT_LT(disabled, erased);
  // The volume's other files are as they were.
  platform::DWORD error = 0;
  auto files = pd::volume_files::open(volume_, error);
  ASSERT_TRUE(files) << error;
  pd::volume_file folder;
  EXPECT_EQ(files->find(L"\\System Volume Information", folder), 0u);
  files.reset();

  // Nothing left: only the first line.
  client::erasing_job(false).execute();
  EXPECT_EQ(count(log(), "Driver was disabled."), 2u);
  EXPECT_EQ(count(log(), "Erased journal files."), 1u);
}

TEST_F(erasing, the_service_erases_at_start_when_the_boot_options_switch_the_driver_off) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  make(4096, s);
  ASSERT_TRUE(pd::add_mount_point(L"E:\\", volume_));
  velmor_test::temp_dir program{"erasing-program"};
  platform::set_program_folder(program.path());
  client_test::add_driver_service();
  client_test::set_boot_options(L" NOEXECUTE=OPTIN  ZKJR:OFF");
  {
    client::client_service_handler h(L"", true);
    for (int i = 0; i < 400 && journal_file_there(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(journal_file_there()) << log();
  }
  platform::set_program_folder({});
  EXPECT_NE(log().find("Erased journal files."), std::string::npos) << log();
}

}  // namespace
