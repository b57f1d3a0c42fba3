// The command line's journal commands against the driver stand-in over a
// disk image: printed tables, exit codes and the extent table of the
// journal file.
#include "client/program/journal_commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "../journal/journal_fixture.hpp"
#include "client/program/options.hpp"
#include "client/records/journal_text.hpp"
#include "client/snapshots/vss_snapshot.hpp"

namespace {

using namespace journal_test;

class journal_commands : public journaled_volume {
 protected:
  // Runs the command line; the printed text in `out`.
  int run(const std::vector<std::wstring>& args) {
    boost::program_options::variables_map vm;
    std::ostringstream usage;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns int. A parse failure is recorded and the command still runs.
    EXPECT_TRUE(client::build_options(args, vm, usage)) << usage.str();
    // Emptied before each command, so text() holds the output of the last run only and exact
    // comparisons are possible.
    out.str("");
    return client::journal_device_command(vm, out);
  }
  std::string text() const { return out.str(); }

  std::ostringstream out;
};

TEST_F(journal_commands, check_enable_disable_print_each_volume_and_fail_on_a_refusal) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  make(4096, s);
  const std::string id_line = "[Volume ID] : " + guid_ + "\n";
  const std::wstring volume_path = volume_;

  EXPECT_EQ(run({L"-c", L"--all"}), 0);
  EXPECT_NE(text().find("Succeed to send command.\n" + id_line + "Journal Id : " +
                        std::to_string(jd::journal(guid_)->id) + "\nEnable : 1\n\n"),
            std::string::npos)
      << text();

  EXPECT_EQ(run({L"-d", L"--volume", volume_path}), 0);
  EXPECT_NE(text().find(id_line + "Done : 1\n"), std::string::npos) << text();
  EXPECT_FALSE(jd::journal(guid_));

  EXPECT_EQ(run({L"-e", L"-m", L"21", L"--disk", L"0"}), 0);
  // Fatal on failure, since the next expectation dereferences the journal.
  ASSERT_TRUE(jd::journal(guid_));
  EXPECT_NE(text().find(id_line + "Journal Id : " + std::to_string(jd::journal(guid_)->id) + "\nJournal size : "),
            std::string::npos)
      << text();

  // A failure of one volume is reported under that volume's id line, after a request that itself
  // went through, and still turns the exit code to 1. Only the minus sign of the error is matched,
  // not its number.
  jd::fail_volume_status(guid_, true);
  EXPECT_EQ(run({L"-c", L"--all"}), 1);
  EXPECT_NE(text().find(id_line + "Error : -"), std::string::npos) << text();
  // Here the request as a whole fails, so the text is compared exactly: no volume entry may follow
  // the message.
  jd::fail_requests(5, 1);
  EXPECT_EQ(run({L"-c", L"--all"}), 1);
  EXPECT_EQ(text(), "Failed to send command.\n");

  // No target: the request goes with no entries and the command succeeds.
  EXPECT_EQ(run({L"-c", L"--volume", L"C:\\"}), 0);
  EXPECT_EQ(text(), "Succeed to send command.\n");
  // "journal" alone sends nothing.
  EXPECT_EQ(run({L"-j", L"--all"}), 0);
  EXPECT_EQ(text(), "");

  // Without a driver the command prints nothing at all, unlike the refused request above, which
  // prints a message with the same exit code.
  jd::uninstall();
  EXPECT_EQ(run({L"-c", L"--all"}), 1);
  EXPECT_EQ(text(), "");
}

// Two NTFS volumes lettered D: and E:; "drive" picks one by its letter,
// in either case, with or without the colon.
TEST_F(journal_commands, drive_selects_the_volume_of_its_letter) {
  image_ = images_.path() / "two.img";
  // In 512-byte sectors the first partition covers 2048 to 34815 and the second 36864 to 69631, so
  // they do not overlap and both fit in the 81920 sectors of the image. Each is 16 MiB.
  velmor_test::make_mbr_image(image_, 40 * MiB,
                              "label: dos\nstart=2048, size=32768, type=7\nstart=36864, size=32768, type=7\n");
  for (std::uint64_t start : {2048ull, 36864ull})
    velmor_test::format_range(image_, start * 512, 32768 * 512, "mkntfs -F -Q -q -s 512 -c 4096 {}");
  velmor_test::add_image_disk(0, image_);
  auto volumes = pd::list_volumes();
  ASSERT_EQ(volumes.size(), 2u);
  // The letters follow the order of the list, and the ids below come from the same entries, so the
  // test does not depend on which partition is listed first.
  ASSERT_TRUE(pd::add_mount_point(L"D:\\", volumes[0].name));
  ASSERT_TRUE(pd::add_mount_point(L"E:\\", volumes[1].name));
  // Takes the text between the braces of a volume name, which must contain both. With '{' at 10
  // and '}' at 47, substr(11, 36) yields the 36 characters of the GUID.
  auto guid_of = [](const std::wstring& name) {
    auto open = name.find(L'{'), close = name.find(L'}');
    return platform::wide_to_utf8(name.substr(open + 1, close - open - 1));
  };
  const std::string d = guid_of(volumes[0].name), e = guid_of(volumes[1].name);
  // This test builds its own image instead of calling make, so it installs and configures the
  // driver itself.
  jd::install();
  jd::configure(jd::settings{1 * MiB});

  EXPECT_EQ(run({L"-e", L"--drive", L"e"}), 0) << text();
  EXPECT_NE(text().find("[Volume ID] : " + e + "\n"), std::string::npos) << text();
  EXPECT_TRUE(jd::journal(e));
  EXPECT_FALSE(jd::journal(d));
  EXPECT_EQ(run({L"-c", L"--drive", L"D:"}), 0) << text();
  // A volume without a journal is a normal answer with id 0 and exit code 0. The exact comparison
  // also shows that E: is not listed.
  EXPECT_EQ(text(), "Succeed to send command.\n[Volume ID] : " + d + "\nJournal Id : 0\nEnable : 0\n\n");
  // A letter no volume has: the request goes with no entries.
  EXPECT_EQ(run({L"-c", L"--drive", L"F"}), 0) << text();
  EXPECT_EQ(text(), "Succeed to send command.\n");
}

TEST_F(journal_commands, runtime_prints_the_record_and_the_journal_file_extents) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  // Several fragments are needed for the table to have more than one row, which the size check on
  // the runs confirms.
  s.fragments = 3;
  make(4096, s);
  EXPECT_EQ(run({L"--runtime", L"-j", L"--all"}), 0);
  const std::string t = text();
  EXPECT_EQ(t.find(std::string(71, '=') + "\n\n[Volume ID] : " + guid_ + "\n"), 0u) << t;
  EXPECT_NE(t.find("CBT Initialized       : true\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Journal Id            : " + std::to_string(jd::journal(guid_)->id) + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("File System Cluster Size : 4096\n"), std::string::npos) << t;

  // The extent table: byte positions of each run of the journal file.
  std::ostringstream table;
  // setw holds for the next insertion only, so it is repeated for every column.
  table << std::setw(21) << "Start" << std::setw(21) << "Length" << std::setw(21) << "Lcn" << "\n";
  std::int64_t vcn = 0;
  auto info = jd::journal(guid_);
  ASSERT_GE(info->runs.size(), 2u);
  // Runs carry no start of their own, so it is summed from the lengths before. Runs of 10 and 5
  // clusters give rows starting at 0 and 40960, with lengths 40960 and 20480.
  for (auto [lcn, clusters] : info->runs) {
    table << std::setw(21) << vcn * 4096 << std::setw(21) << clusters * 4096 << std::setw(21) << lcn * 4096 << "\n";
    vcn += clusters;
  }
  EXPECT_NE(t.find("Runtime Journal File Locations : \n" + table.str()), std::string::npos) << t;
  EXPECT_NE(t.find("\nReal Journal File Locations : \n" + table.str() + "\n"), std::string::npos) << t;

  // Missing runtime information is reported in the text but does not fail the command.
  jd::fail_runtime(true);
  EXPECT_EQ(run({L"--runtime", L"--all"}), 0);
  EXPECT_NE(text().find("Runtime info is empty.\n"), std::string::npos) << text();
}

TEST_F(journal_commands, checkpoint_prints_each_journal_state) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  make(4096, s);
  EXPECT_EQ(run({L"--checkpoint"}), 0);
  auto info = jd::journal(guid_);
  std::ostringstream expected;
  expected << "Journal First Key     : " << info->first_key << "\nJournal Loop          : " << info->loop << "\n";
  EXPECT_EQ(text().find(expected.str()), 0u) << text();
  EXPECT_NE(text().find("Journal Id            : " + std::to_string(info->id) + "\nJournal size          : 1 MBs\n\n"),
            std::string::npos)
      << text();
}

TEST_F(journal_commands, snapshot_dump_prints_the_journals_a_set_froze) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  make(4096, s);
  velmor_test::temp_dir program{"journal-program"};
  platform::set_program_folder(program.path());
  ::setenv("VELMOR_LOCAL_SYSTEM", "1", 1);
  client::vss_snapshot vss;
  vss.init((program.path() / "output").wstring());
  auto taken = vss.take_snapshot({volume_});
  ASSERT_EQ(taken.size(), 1u);
  const std::wstring set = taken[0]->snapshot_set_id.to_wstring();

  out.str("");
  boost::program_options::variables_map vm;
  std::ostringstream usage;
  ASSERT_TRUE(client::build_options({L"--snapshot", L"{" + set + L"}"}, vm, usage));
  EXPECT_EQ(client::snapshot_journal_command(vm, out), 0);
  const std::string t = out.str();
  auto at = t.find("Base64 Journals : ");
  ASSERT_NE(at, std::string::npos) << t;
  // 18 is the length of the label "Base64 Journals : ", and the next line cuts everything from the
  // line end on.
  std::string base64 = t.substr(at + 18);
  base64.erase(base64.find('\n'));
  EXPECT_EQ(base64.size() % 4, 0u);
  auto status = client::replication::journals_status_from_text(base64);
  ASSERT_EQ(status.journals.size(), 1u) << t;
  EXPECT_EQ(status.journals.begin()->first, static_cast<std::int64_t>(jd::journal(guid_)->id));
  // Writing the decoded status out again must give the very JSON printed at the top of the output,
  // so both printed forms carry the same data.
  EXPECT_EQ(t.find("Journals : " + client::replication::journals_status_to_json(status) + "\n\n"), 0u) << t;
  // The Base64 text is a zip archive holding the JSON text as ".txt".
  std::string unpacked;
  ASSERT_EQ(velmor_test::sh("echo " + base64 + " | base64 -d > " + velmor_test::quoted(program.path() / "j.zip") +
                                " && unzip -p " + velmor_test::quoted(program.path() / "j.zip") + " .txt",
                            &unpacked),
            0);
  EXPECT_EQ(unpacked, client::replication::journals_status_to_json(status));

  // A value that is no GUID ends the command with 1 before anything runs.
  boost::program_options::variables_map bad;
  // The parser accepts this value, quote and extra option included; it is the command that refuses
  // it.
  ASSERT_TRUE(client::build_options({L"--snapshot", L"x\" --all"}, bad, usage));
  out.str("");
  EXPECT_EQ(client::snapshot_journal_command(bad, out), 1);
  EXPECT_NE(out.str().find("Invalid snapshot set id"), std::string::npos);
  ::unsetenv("VELMOR_LOCAL_SYSTEM");
  // The program folder is process-wide state, so it is reset for the tests that follow.
  platform::set_program_folder({});
}

}  // namespace
