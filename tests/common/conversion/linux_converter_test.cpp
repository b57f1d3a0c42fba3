// The Linux converter's locate step and what it hands the launcher's tool:
// the launcher's version test, the conversion type from the job's target
// or this machine's maker, and the type's number.
#include <gtest/gtest.h>

#include "common/conversion/disk_convert.hpp"
#include "common/conversion/linux_emulator.hpp"
#include "common/services/program_start.hpp"
#include "disk_images.hpp"
#include "conversion_run.hpp"
#include "replica_disks.hpp"
#include "injection_fixture.hpp"
#include "platform/host/host_profile.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/registry.hpp"

using namespace conversion;
using namespace conversion_test;
namespace quill = cloud::quill;

namespace {

// These tests run the Linux converter's decisions without starting an emulator. The fixture builds
// a fresh converter from a job detail, a disk table and a job that keeps its facts in memory. A
// test first sets the inputs (host profile, registry, launcher files, disk images), then calls the
// converter, and reads the result from the return value, the captured log or the job's facts.
// Version parsing, type codes, tool output and shell text are free functions, so their tests need
// no fixture.
struct quiet_job : conversion_job {
  system_facts facts;
  bool is_interrupted() const override { return false; }
  void record_message(std::int32_t, const std::string&, const std::vector<std::string>&) override {}
  system_facts get_system_facts() const override { return facts; }
  void set_system_facts(const system_facts& f) override { facts = f; }
  void save_recovery_status() override {}
};

// The members are handed to every converter the tests create, so a test changes them before it
// calls converter().
class linux_converter : public injection {
 protected:
  // The base sets up first, since the program folder is placed under its root_. The probe answers
  // "key not found", which makes this an ordinary Windows and not Windows PE; a test that wants
  // Windows PE replaces the probe afterwards.
  void SetUp() override {
    injection::SetUp();
    tessel::windows::set_winpe_key_probe([] { return static_cast<long>(platform::ERROR_FILE_NOT_FOUND); });
    platform::set_program_folder(root_ / "program");
    cloud::quill::install_storage_back_ends();
    detail_.os_type = quill::os_type::LINUX_OS;
  }
  // The program folder is process-wide, so it is cleared here and does not point into this test's
  // directory when the next test runs.
  void TearDown() override {
    platform::set_program_folder({});
    injection::TearDown();
  }
  // The cast gives null if the factory returns another kind of converter. The tests use the result
  // unchecked and rely on the Linux os_type that SetUp put in the detail.
  std::shared_ptr<linux_disk_convert> converter() {
    return std::dynamic_pointer_cast<linux_disk_convert>(disk_convert::create(job_, detail_, disks_));
  }
  quill::recovery_job_create_detail detail_;
  quiet_job job_;
  job_disks disks_;
  tessel::windows::com_init com_;
};

// The first part sits in the top 16 bits and the fourth in the lowest, so comparing two versions
// is comparing two integers. "1.0.217" becomes 1 shifted by 48, plus 0 shifted by 32, plus 217
// shifted by 16.
TEST(linux_launcher_versions, compare_by_four_parts_of_sixteen_bits) {
  const std::uint64_t base = parse_version("1.0.217");
  EXPECT_EQ(base, (1ull << 48) | (217ull << 16));
  // Odd input still gives a number: an empty or non-numeric part counts as 0, parts after the
  // fourth are dropped, and a part is cut to 16 bits, so 65537 becomes 1.
  const struct {
    const char* text;
    std::uint64_t value;
  } rows[] = {
      {"", 0},
      {"1", 1ull << 48},
      {" 2.x.3", (2ull << 48) | (3ull << 16)},
      {"1.2.3.4.5.6", (1ull << 48) | (2ull << 32) | (3ull << 16) | 4},
      {"65537.1", (1ull << 48) | (1ull << 32)},
      {"1..7", (1ull << 48) | (7ull << 16)},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_version(r.text), r.value) << r.text;
  // The comparison is strict: 1.0.217 is not greater than itself, while a fourth part of 1 is
  // enough. A large third part never outweighs the second, so 1.0.9999 stays below 1.1.
  EXPECT_TRUE(version_greater(parse_version("1.0.218"), base));
  EXPECT_TRUE(version_greater(parse_version("1.0.217.1"), base));
  EXPECT_TRUE(version_greater(parse_version("1.1"), base));
  EXPECT_FALSE(version_greater(parse_version("1.0.217"), base));
  EXPECT_FALSE(version_greater(parse_version("1.0.9999"), parse_version("1.1")));

  // Names match whole and with their case: "openstack" gives 0, the same code as "Unknown" and the
  // empty text.
  const std::pair<const char*, std::uint32_t> codes[] = {
      {"OpenStack", 1}, {"Xen", 2}, {"VMWare", 4}, {"Microsoft", 5}, {"VMWare_LSI_SAS", 7},
      {"VMWare_LSI_Parallel", 8}, {"VMWare_Paravirtual", 9}, {"Unknown", 0}, {"openstack", 0}, {"", 0}};
  for (const auto& [text, code] : codes) EXPECT_EQ(linux_conversion_type_code(text), code) << text;
}

// The target decides where it names a platform: the first row stays "OpenStack" on a VMware
// machine. ANY gives "Unknown" on that same maker, while AUTO goes by the manufacturer, model and
// BIOS version.
TEST_F(linux_converter, the_type_follows_the_jobs_target_or_this_machines_maker) {
  using t = quill::target_type;
  const struct {
    t::type target;
    // The controller refines the type for a VMware target, and IDE falls back to plain "VMWare".
    // Rows with {} hold the enumeration's zero value.
    quill::vm_controller_type::type scsi;
    // Which field holds a name matters. The two NF5280 rows differ in this: the maker's name in
    // the manufacturer field gives "Unknown", the same name in the model field gives "OpenStack".
    // In the row with "4.2.amazon" the BIOS version alone leads to "Xen".
    const wchar_t *manufacturer, *model, *bios;
    const char* text;
    bool selinux, google;
  } rows[] = {
      {t::OPENSTACK, {}, L"VMware, Inc.", L"", L"", "OpenStack", false, false},
      {t::AWS, {}, L"", L"", L"", "Xen", false, false},
      {t::TENCENT, {}, L"", L"", L"", "OpenStack", true, false},
      {t::VMWARE, quill::vm_controller_type::VM_CTRL_PARA_VIRT_SCSI, L"", L"", L"", "VMWare_Paravirtual", false, false},
      {t::VMWARE, quill::vm_controller_type::VM_CTRL_LSI_LOGIC, L"", L"", L"", "VMWare_LSI_Parallel", false, false},
      {t::VMWARE, quill::vm_controller_type::VM_CTRL_IDE, L"", L"", L"", "VMWare", false, false},
      {t::HYPERV, {}, L"", L"", L"", "Microsoft", false, false},
      {t::GCP, {}, L"", L"", L"", "OpenStack", false, true},
      {t::ANY, {}, L"VMware, Inc.", L"", L"", "Unknown", false, false},
      {t::AUTO, {}, L"VMware, Inc.", L"VMware7,1", L"", "VMWare", false, false},
      {t::AUTO, {}, L"Microsoft Corporation", L"", L"", "Microsoft", false, false},
      {t::AUTO, {}, L"QEMU", L"Standard PC", L"", "OpenStack", false, false},
      {t::AUTO, {}, L"Alibaba Cloud", L"ECS", L"", "OpenStack", true, false},
      {t::AUTO, {}, L"Smdbmds", L"KVM", L"", "OpenStack", true, false},
      {t::AUTO, {}, L"Google", L"Google Compute Engine", L"", "OpenStack", false, true},
      {t::AUTO, {}, L"Xen", L"HVM domU", L"", "Xen", false, false},
      {t::AUTO, {}, L"Dell Inc.", L"PowerEdge", L"4.2.amazon", "Xen", false, false},
      {t::AUTO, {}, L"Inspur", L"NF5280", L"", "Unknown", false, false},
      {t::AUTO, {}, L"Lenovo", L"Inspur NF5280", L"", "OpenStack", false, false},
      {t::AUTO, {}, L"Dell Inc.", L"PowerEdge", L"2.1", "Unknown", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " " + platform::wide_to_utf8(r.manufacturer));
    // A new profile for each row, so no field of the row before can decide this one. It is saved
    // before the converter is created and asked.
    platform::host_profile p;
    p.manufacturer = r.manufacturer;
    p.model = r.model;
    p.bios_version = r.bios;
    ASSERT_TRUE(platform::save_host_profile(p));
    detail_.target = r.target;
    detail_.options.vmware.scsi_controller_type = r.scsi;
    const auto type = converter()->detect_linux_conversion_type();
    EXPECT_EQ(type.text, r.text);
    EXPECT_EQ(type.disable_selinux, r.selinux);
    EXPECT_EQ(type.google_cloud_support, r.google);
  }
  // The setting turns SELinux off for any type.
  {
    // The key lives in its own block, so it is closed before the converter reads the setting.
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"DisableSelinux"] = platform::DWORD(1);
  }
  // This target gave disable_selinux false in the first row, so the true below comes from the
  // registry value.
  detail_.target = t::OPENSTACK;
  EXPECT_TRUE(converter()->detect_linux_conversion_type().disable_selinux);
}

TEST_F(linux_converter, locate_wants_both_launcher_files_and_reads_the_launchers_version) {
  const fs::path emulator = root_ / "program" / "emulator";
  // Both images hold one Linux partition, but only boot.img marks it bootable. It is disk 5, which
  // the table below calls disk-b, hence the boot disk expected later although disk-a comes first.
  velmor_test::make_mbr_image(root_ / "data.img", 8ull << 20, "label: dos\nstart=2048, type=83\n");
  velmor_test::make_mbr_image(root_ / "boot.img", 8ull << 20, "label: dos\nstart=2048, type=83, bootable\n");
  velmor_test::add_image_disk(3, root_ / "data.img");
  velmor_test::add_image_disk(5, root_ / "boot.img");
  detail_.lun_mapping = {{"disk-a", "{}"}, {"disk-b", "{}"}};
  disks_.numbers = {{"disk-a", 3}, {"disk-b", 5}};
  {
    // The emulator program is looked for before the image: with neither there the log names the
    // emulator, and once the program exists it names the image.
    velmor_test::log_capture log(1);
    EXPECT_FALSE(converter()->locate());
    EXPECT_TRUE(log.contains(L"Qemu emulater "));
    fs::create_directories(emulator / "qemu");
    velmor_test::write_file(emulator / "qemu" / "qemu-system-x86_64.exe", "");
    EXPECT_FALSE(converter()->locate());
    EXPECT_TRUE(log.contains(L"Linux Launcher image "));
  }
  velmor_test::write_file(emulator / "linux_conv.img", "");
  // A replica id needs a launcher newer than 1.0.217; a missing or empty file counts as too old.
  // The last word of the text is the version: "1.0.300 built 1.0.2" is read as 1.0.2 and refused,
  // and blanks or newlines after it do not matter.
  const struct {
    const char* version;  // nullptr: no file
    bool replica_id;
  } rows[] = {{nullptr, false}, {"", false}, {"Linux launcher 1.0.217\n", false},
              {"Linux launcher 1.0.218\n", true}, {"  1.1  \n\n", true}, {"1.0.300 built 1.0.2", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version ? r.version : "(none)");
    std::error_code ec;
    // The file of the previous row must go, or the row without one would read it. The error code
    // keeps the first removal, with nothing there, from throwing.
    fs::remove(emulator / "version.txt", ec);
    if (r.version) velmor_test::write_file(emulator / "version.txt", r.version);
    // Cleared so that the boot disk checked below was found by this row's locate().
    job_.facts = {};
    auto c = converter();
    ASSERT_TRUE(c->locate());
    EXPECT_EQ(c->get_supports_replica_id(), r.replica_id);
    // The first bootable job disk holds the system.
    EXPECT_EQ(job_.facts.boot, "disk-b");
  }
  // A job disk that was never written here is no drive of the emulator.
  disks_.numbers.erase("disk-a");
  // The launcher files are still in place and the mapping still names disk-a, so locate() fails
  // over the missing disk number.
  velmor_test::log_capture log(1);
  EXPECT_FALSE(converter()->locate());
  EXPECT_TRUE(log.contains(L"Unable to find target disk disk-a."));
}

}  // namespace

namespace {

// In Windows PE the launcher comes from a lettered volume, never from one
// on the job's own disks (its programs would run here with every right).
TEST_F(linux_converter, windows_pe_takes_the_launcher_from_a_volume_on_none_of_the_jobs_disks) {
  // Both volumes get the same complete launcher, so the choice between them can rest only on the
  // disk each one lies on.
  const std::vector<std::pair<std::wstring, std::string>> files = {
      {L"\\emulator\\qemu\\qemu-system-x86_64.exe", "emulator"},
      {L"\\emulator\\linux_conv.img", "image"},
      {L"\\emulator\\version.txt", "1.0.300"}};
  const std::vector<std::wstring> folders = {L"\\emulator", L"\\emulator\\qemu"};
  for (platform::DWORD n : {0u, 1u}) {
    if (n == 0) velmor_test::make_mbr_replica(root_.path(), n);
    if (n == 1) velmor_test::make_legacy_replica(root_.path(), n, "[boot loader]\n");
    for (const auto& v : platform::disks::list_volumes())
      if (v.disk_number == n) {
        velmor_test::put_ntfs_files(v.name, files, folders);
        // D: lies on disk 0, which becomes the job's disk below, and E: on disk 1, which the job
        // does not know.
        ASSERT_TRUE(platform::disks::SetVolumeMountPointW(n == 0 ? L"D:\\" : L"E:\\", v.name));
      }
  }
  detail_.lun_mapping = {{"disk-a", "{}"}};
  disks_.numbers = {{"disk-a", 0}};
  // Replaces the answer from SetUp: 0 means the key exists, so the converter created next takes
  // this for Windows PE.
  tessel::windows::set_winpe_key_probe([] { return 0L; });
  velmor_test::log_capture log(1);
  auto c = converter();
  ASSERT_TRUE(c->get_is_winpe());
  const bool located = c->locate();
  // The whole log is joined so that a failed locate() shows which volumes were tried.
  std::string seen;
  for (const auto& l : log.lines()) seen += platform::wide_to_utf8(l);
  ASSERT_TRUE(located) << seen;
  EXPECT_TRUE(log.contains(L"Looking for linux emulator...."));
  // The volume is passed over before it is searched: not even the line announcing a search of D:
  // appears.
  EXPECT_FALSE(log.contains(L"Looking for linux emulator in volume: D:\\"));
  EXPECT_TRUE(log.contains(L"Looking for linux emulator in volume: E:\\"));
  EXPECT_TRUE(c->get_supports_replica_id());
  EXPECT_EQ(job_.facts.boot, "disk-a");
}

TEST(linux_launcher_output, success_is_a_line_that_begins_so_and_the_facts_are_read_from_the_last_line_up) {
  struct row {
    const char* output;
    system_facts known;  // the job's facts before
    bool succeeded;
    const char *platform, *arch, *name;
    std::vector<std::string> errors;
  };
  // Success is settled over the whole output before facts are taken: " Succeeded" with a leading
  // blank fails, and the PLATFORM line beneath it is ignored. A bare carriage return also ends a
  // line, values are trimmed, and an ERROR MESSAGE with nothing after it is dropped.
  const row rows[] = {
      {"PLATFORM : CentOS 7\r\nARCHITECTURE : x86_64\r\nHOSTNAME : db\r\nSucceeded\r\n", {}, true, "CentOS 7", "x86_64",
       "db", {}},
      // The pair is complete before the host name line is reached.
      {"HOSTNAME : db\nARCHITECTURE : x86_64\nPLATFORM : CentOS 7\nSucceeded", {}, true, "CentOS 7", "x86_64", "", {}},
      // Known facts: only the last line is read.
      {"PLATFORM : CentOS 7\nARCHITECTURE : i686\nSucceeded\n", {"", "Known", "amd64", ""}, true, "Known", "amd64", "",
       {}},
      {"PLATFORM :\t Ubuntu 22.04 \r\rERROR MESSAGE :   \nERROR MESSAGE : grub: no device \nARCHITECTURE : arm64\n"
       "Succeeded with warnings\n",
       {}, true, "Ubuntu 22.04", "arm64", "", {"grub: no device"}},
      // Reading goes on past the success line to the first line.
      {"Succeeded\nPLATFORM : SLES 15\n", {}, true, "SLES 15", "", "", {}},
      {" Succeeded\nPLATFORM : SLES 15\n", {}, false, "", "", "", {}},
      {"Conversion Succeeded\n", {}, false, "", "", "", {}},
      {"", {}, false, "", "", "", {}},
      {"succeeded\n", {}, false, "", "", "", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.output);
    // A copy, since read_tool_output fills the facts in place. Values the job already had are
    // kept: "Known" is not replaced by "CentOS 7".
    system_facts f = r.known;
    const auto got = read_tool_output(r.output, f);
    EXPECT_EQ(got.succeeded, r.succeeded);
    EXPECT_EQ(f.platform, r.platform);
    EXPECT_EQ(f.arch, r.arch);
    EXPECT_EQ(f.name, r.name);
    EXPECT_EQ(got.errors, r.errors);
  }
}

TEST(linux_launcher_output, texts_for_the_launchers_shell_are_checked_and_quoted) {
  EXPECT_TRUE(is_guid_text("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2B3C4D"));
  // Braces and a trailing blank are refused too. The last two texts have the full 36 characters,
  // so there the characters themselves are checked: shell text in the last group, and an x where a
  // hyphen belongs.
  for (const char* bad : {"", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d ",
                          "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2'$(x)",
                          "0a1b2c3dx4e5f-4a6b-8c7d-9e0f1a2b3c4d"})
    EXPECT_FALSE(is_guid_text(bad)) << bad;
  // Accepted URLs may hold $, quotes and parentheses, which a shell would act on, so this check
  // does not replace quoting. The semicolon is refused below, as are blanks, control characters
  // and bytes outside ASCII.
  EXPECT_TRUE(is_url_text("https://u:p@h.example:8443/a/b?x=1&y=%20#f[0]!$'()*+,=~"));
  for (const char* bad : {"", "http://h/ a", "http://h/a;b", "http://h/\n", "http://h/`id`", "http://h/\"", "http://h/\\",
                          "http://h/<a>", "http://h/a|b", "http://h/\xc3\xa9"})
    EXPECT_FALSE(is_url_text(bad)) << bad;
  // Within single quotes a shell takes everything literally except the quote itself. Each one
  // therefore closes the text, adds an escaped quote and opens the text again; empty input still
  // gives '' and so remains an argument.
  EXPECT_EQ(single_quoted(""), "''");
  EXPECT_EQ(single_quoted("a'b"), "'a'\\''b'");
  // What a POSIX shell makes of the quoted text is the text.
  const std::string hostile = "x'; touch /nonexistent/q; echo '$(id) `id` \\ \" *";
  // popen hands the line to a real shell, and printf %s adds no newline, so the output can be
  // compared byte for byte.
  FILE* p = ::popen(("printf %s " + single_quoted(hostile)).c_str(), "r");
  ASSERT_TRUE(p);
  char buffer[256] = {};
  const auto n = std::fread(buffer, 1, sizeof buffer, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buffer, n), hostile);
}

}  // namespace
