// Recovery onto virtual disk files that the writing job's writer wrote:
// differencing disks over VHDX and VHD files are attached as disks of the
// disk table, a converter writes through their disk numbers, and finish
// merges exactly the disks it must; qemu-img checks every file and reads it
// back against the expected bytes.
#include "server/recovery/virtual_disk_recovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/disk/direct_io_rw.hpp"
#include "common/disk/vhdx.hpp"
#include "common/disk/hyperv.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/hyperv/host_state.hpp"
#include "tessel/windows/com_init.hpp"
#include "platform/virtual_disk/attach.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"
#include "recovery_fixture.hpp"
#include "server/writing/virtual_disk_writer.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/environment.hpp"

namespace {

using namespace recovery_test;
using velmor_test::quoted;
using velmor_test::sh;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t disk_size = 8 * MiB;
constexpr std::uint64_t changed_at = 3 * MiB + 4096;  // where the converter writes

std::wstring w(const fs::path& p) { return tessel::from_utf8(p.string()); }

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) >> 2);
  return s;
}

void write_at(disk::universal_rw& rw, std::uint64_t at, const std::string& bytes) {
  std::uint32_t written = 0;
  ASSERT_TRUE(rw.write(at, bytes, written));
  ASSERT_EQ(written, bytes.size());
}

// The file in raw form, as qemu-img reads it (a VHDX file checked first).
std::string qemu_raw(const fs::path& file) {
  const std::string fmt = file.extension() == ".vhdx" ? "vhdx" : "vpc";
  std::string log;
  // (qemu-img checks no VHD file.)
  if (fmt == "vhdx") {
    EXPECT_EQ(sh("qemu-img check -q -f vhdx " + quoted(file), &log), 0) << file << log;
  }
  const fs::path raw = file.string() + ".raw";
  EXPECT_EQ(sh("qemu-img convert -f " + fmt + " -O raw " + quoted(file) + " " + quoted(raw), &log), 0) << log;
  std::string bytes = velmor_test::read_file(raw);
  fs::remove(raw);
  return bytes;
}

// The disk a target name was given, for the converter's writes.
disk::universal_rw_ptr disk_of(server::disk_recovery& r, const std::string& name) {
  const int n = r.disk_number(name);
  if (n < 0) return nullptr;
  return disk::direct_io_rw::open(tessel::wformat(L"\\\\.\\PhysicalDrive%d", n), false, false, false);
}

// The writing job side of the writer of the files.
struct writer_owner : server::disk_writer_owner {
  std::wstring get_id() const override { return L"writer"; }
  bool is_interrupted() const override { return interrupted; }
  bool has_cloud_target() override { return false; }
  void record_message(std::int32_t, const server::message_format& m) override { errors.push_back(m.str()); }
  std::atomic<bool> interrupted{false};
  std::vector<std::string> errors;
};

class virtual_disk_recovery_test : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& f : platform::vdisk::attached_files()) {
      if (f.string().rfind(dir.path().string(), 0) == 0) disk::detach_virtual_disk(w(f));
    }
  }

  // Target files <vms>/host1/<value>.<ext> for names a -> disk0, b -> disk1,
  // written by the writing job's writer of virtual disk files, each with
  // its own pattern over its first 6 MiB.
  quill::recovery_job_create_detail make_targets(quill::virtual_disk_format::type type,
                                                 const std::map<std::string, std::string>& mapping) {
    quill::recovery_job_create_detail d;
    d.detect_type = quill::detect_type::VIRTUAL_DISK;
    d.host_name = "host1";
    d.options.__isset.virtual_disk = true;
    d.options.virtual_disk.path = vms.string();
    d.options.virtual_disk.type = type;
    d.lun_mapping = mapping;
    quill::writing_job_create_detail wd;
    wd.detect_type = quill::detect_type::VIRTUAL_DISK;
    wd.host_name = d.host_name;
    wd.options.__isset.virtual_disk = true;
    wd.options.virtual_disk = d.options.virtual_disk;
    for (const auto& [name, value] : mapping) {
      wd.disks.push_back(name);
      wd.lun_mapping[name] = value;
      wd.size_of_disks[name] = static_cast<std::int64_t>(disk_size);
    }
    writer_owner writing;
    server::virtual_disk_writer writer(writing, wd);
    EXPECT_TRUE(writer.initial()) << ::testing::PrintToString(writing.errors);
    int seed = 0;
    for (const auto& [name, value] : mapping) {
      auto rw = writer.open(name, false);
      EXPECT_TRUE(rw) << name;
      if (!rw) continue;
      std::string content = pattern(6 * MiB, ++seed);
      write_at(*rw, 0, content);
      content.resize(disk_size, '\0');
      expected[name] = content;
    }
    EXPECT_TRUE(writer.finish("", false, ""));
    for (const auto& [name, value] : mapping) EXPECT_TRUE(fs::exists(file(d, name))) << name;
    return d;
  }

  fs::path file(const quill::recovery_job_create_detail& d, const std::string& name) {
    fs::path f;
    EXPECT_TRUE(server::virtual_disk_file(d.options.virtual_disk, d.host_name, d.lun_mapping.at(name), f));
    return f;
  }
  static fs::path diff_of(const fs::path& f) {
    return f.parent_path() / (f.stem().string() + "_diff" + f.extension().string());
  }

  static std::string change_for(const std::string& name, int seed) {
    return pattern(64 * 1024, seed + static_cast<int>(name[0]));
  }
  // The converter: a change on the disk of each name.
  void convert(server::disk_recovery& r, const std::vector<std::string>& names, int seed) {
    for (const auto& name : names) {
      auto rw = disk_of(r, name);
      ASSERT_TRUE(rw) << name;
      const std::string change = change_for(name, seed);
      write_at(*rw, changed_at, change);
      changes[name] = change;
    }
  }
  std::string with_change(const std::string& name) {
    std::string e = expected[name];
    e.replace(changed_at, changes[name].size(), changes[name]);
    return e;
  }

  bool open(server::disk_recovery& r) {
    jobs_test::clock_pump pump(clock);
    return r.open();
  }
  bool finish(server::disk_recovery& r, const std::string& boot) {
    jobs_test::clock_pump pump(clock);
    return r.finish(boot);
  }

  velmor_test::temp_dir dir{"vrec"};
  fs::path vms = dir.path() / "vms";
  owner_stub job;
  platform::fake_clock clock;
  platform::scoped_clock use_clock{clock};
  std::map<std::string, std::string> expected, changes;
};

// Which disks keep the converter's changes: the boot disk's for Windows,
// every disk's for Linux; the boot disk is the one named, else the one
// mapped to "disk0", else the only one.
TEST_F(virtual_disk_recovery_test, finish_merges_the_boot_disk_for_windows_and_every_disk_for_linux) {
  struct row {
    quill::virtual_disk_format::type type;
    quill::os_type::type os;
    std::map<std::string, std::string> mapping;
    std::string boot;
    std::set<std::string> kept;
  };
  const std::map<std::string, std::string> two{{"a", "disk0"}, {"b", "disk1"}};
  const row rows[] = {
      {quill::virtual_disk_format::VHDX, quill::os_type::WINDOWS_OS, two, "b", {"b"}},
      {quill::virtual_disk_format::VHD, quill::os_type::WINDOWS_OS, two, "", {"a"}},
      {quill::virtual_disk_format::VHDX, quill::os_type::LINUX_OS, two, "", {"a", "b"}},
      {quill::virtual_disk_format::VHD, quill::os_type::WINDOWS_OS, {{"sys", "system"}}, "", {"sys"}},
  };
  int round = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(++round);
    fs::remove_all(vms);
    expected.clear();
    auto d = make_targets(r.type, r.mapping);
    d.os_type = r.os;
    if (round == 1) {
      // A machine is asked for, but there is no virtual switch: none is
      // defined and the files are finished as without one.
      velmor_test::write_file(vms / "settings.json", R"({"memory": 0, "switch": "lan"})");
      quill::virtual_network net;
      net.vswitch = "lan";
      net.mac = "00:15:5d:01:02:03";
      d.options.virtual_disk.__set_networks({net});
    }
    const std::string ext = r.type == quill::virtual_disk_format::VHDX ? ".vhdx" : ".vhd";
    server::virtual_disk_recovery rec(job, d);
    ASSERT_TRUE(open(rec));
    std::set<int> numbers;
    for (const auto& [name, value] : r.mapping) {
      const fs::path f = file(d, name);
      EXPECT_EQ(f.extension(), ext);
      ASSERT_EQ(rec.attached().count(name), 1u);
      EXPECT_EQ(tessel::to_utf8(rec.attached().at(name)), diff_of(f).string());
      const int n = rec.disk_number(name);
      numbers.insert(n);
      auto entry = platform::disks::find_disk(static_cast<platform::DWORD>(n));
      ASSERT_TRUE(entry) << name;
      EXPECT_EQ(entry->backing, diff_of(f));
      EXPECT_TRUE(entry->offline);
      EXPECT_FALSE(entry->read_only);
    }
    EXPECT_EQ(numbers.size(), r.mapping.size());
    EXPECT_TRUE(fs::exists(vms / "host1" / "export.lock")) << "held from open";

    std::vector<std::string> names;
    for (const auto& [name, value] : r.mapping) names.push_back(name);
    convert(rec, names, round);
    // Until finish the files themselves are untouched.
    for (const auto& name : names) EXPECT_TRUE(qemu_raw(file(d, name)) == expected[name]) << name;

    EXPECT_TRUE(finish(rec, r.boot));
    EXPECT_TRUE(rec.attached().empty());
    EXPECT_FALSE(fs::exists(vms / "host1" / "export.lock"));
    for (int n : numbers) EXPECT_FALSE(platform::disks::find_disk(static_cast<platform::DWORD>(n))) << n;
    for (const auto& name : names) {
      EXPECT_FALSE(fs::exists(diff_of(file(d, name)))) << name;
      const std::string want = r.kept.count(name) ? with_change(name) : expected[name];
      EXPECT_TRUE(qemu_raw(file(d, name)) == want) << name << (r.kept.count(name) ? " keeps" : " drops")
                                                   << " the converter's change";
    }
    EXPECT_TRUE(job.get().empty());
  }
}

// A failed merge keeps the differencing disk that holds the converted
// system and names it; a later run attaches the same disk again (its
// changes visible) and merges it.
TEST_F(virtual_disk_recovery_test, a_failed_merge_keeps_the_differencing_disk_for_the_next_run) {
  auto d = make_targets(quill::virtual_disk_format::VHDX, {{"a", "disk0"}});
  const fs::path f = file(d, "a");
  {
    server::virtual_disk_recovery rec(job, d);
    ASSERT_TRUE(open(rec));
    convert(rec, {"a"}, 5);
    // Another user of the file makes the merge fail.
    auto user = disk::attach_virtual_disk_hidden(w(f), true);
    ASSERT_TRUE(user);
    EXPECT_TRUE(finish(rec, "a"));
  }
  EXPECT_TRUE(fs::exists(diff_of(f)));
  EXPECT_EQ(job.texts(), (std::vector<std::string>{"Failed to merge temporary virtual disk file " + diff_of(f).string() +
                                                   " into its parent; it is kept."}));
  EXPECT_TRUE(qemu_raw(f) == expected["a"]);

  server::virtual_disk_recovery again(job, d);
  ASSERT_TRUE(open(again));
  auto rw = disk_of(again, "a");
  ASSERT_TRUE(rw);
  std::string seen;
  ASSERT_TRUE(rw->read(changed_at, static_cast<std::uint32_t>(changes["a"].size()), seen));
  EXPECT_TRUE(seen == changes["a"]) << "the kept differencing disk is reused";
  rw.reset();
  EXPECT_TRUE(finish(again, ""));
  EXPECT_FALSE(fs::exists(diff_of(f)));
  EXPECT_TRUE(qemu_raw(f) == with_change("a"));
}

// A run killed between open and finish leaves its differencing disks
// attached and the export lock held by a recovery: the next run takes both
// over, with the killed run's changes. The cleanup of a failed conversion
// then throws the changes away.
TEST_F(virtual_disk_recovery_test, a_killed_run_is_taken_over_and_cleanup_drops_the_changes) {
  auto d = make_targets(quill::virtual_disk_format::VHD, {{"a", "disk0"}, {"b", "disk1"}});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    server::virtual_disk_recovery killed(job, d);
    if (killed.open()) {
      for (const std::string name : {"a", "b"}) {
        auto rw = disk_of(killed, name);
        std::uint32_t written = 0;
        if (rw) rw->write(changed_at, change_for(name, 9), written);
      }
    }
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  for (const std::string name : {"a", "b"}) changes[name] = change_for(name, 9);
  ASSERT_TRUE(fs::exists(diff_of(file(d, "a"))));

  server::virtual_disk_recovery rec(job, d);
  ASSERT_TRUE(open(rec)) << "the lock and the attached disks are taken over";
  for (const std::string name : {"a", "b"}) {
    auto rw = disk_of(rec, name);
    std::string seen;
    ASSERT_TRUE(rw && rw->read(changed_at, static_cast<std::uint32_t>(changes[name].size()), seen)) << name;
    EXPECT_TRUE(seen == changes[name]) << name;
  }
  {
    jobs_test::clock_pump pump(clock);
    EXPECT_TRUE(rec.cleanup());
  }
  EXPECT_TRUE(rec.attached().empty());
  EXPECT_FALSE(fs::exists(vms / "host1" / "export.lock"));
  for (const std::string name : {"a", "b"}) {
    EXPECT_FALSE(fs::exists(diff_of(file(d, name))));
    EXPECT_TRUE(qemu_raw(file(d, name)) == expected[name]) << name;
  }
  EXPECT_TRUE(job.get().empty());
}

// Missing files and names that would leave the folder are reported and
// leave open false; the other names are still presented.
TEST_F(virtual_disk_recovery_test, missing_and_escaping_files_fail_open_with_a_message_each) {
  auto d = make_targets(quill::virtual_disk_format::VHDX, {{"a", "disk0"}});
  d.lun_mapping["b"] = "absent";
  d.lun_mapping["c"] = "../../outside";
  server::virtual_disk_recovery rec(job, d);
  EXPECT_FALSE(open(rec));
  EXPECT_GE(rec.disk_number("a"), 0);
  EXPECT_EQ(rec.disk_number("b"), -1);
  EXPECT_EQ(rec.disk_number("c"), -1);
  EXPECT_EQ(job.texts(), (std::vector<std::string>{
                             "Provisioning process is unable to find virtual disk file " +
                                 (vms / "host1" / "absent.vhdx").string() + " for conversion.",
                             "Provisioning process is unable to find virtual disk file ../../outside for conversion."}));
  EXPECT_FALSE(fs::exists(dir.path() / "outside_diff.vhdx"));
  jobs_test::clock_pump pump(clock);
  EXPECT_TRUE(rec.cleanup());
  EXPECT_TRUE(rec.attached().empty());
}

// The writer of the files does not merge into them while a provision's
// differencing disks sit over them, also when the provision runs in another
// process: its finish waits for the provision to end, or, when its job
// stops meanwhile, keeps the delta and answers false.
TEST_F(virtual_disk_recovery_test, the_export_lock_keeps_the_writers_merge_out) {
  jobs_test::program_folder program;
  fs::create_directories(fs::path(tessel::to_utf8(tessel::windows::get_module_folder())) / "temp_vhd");
  auto d = make_targets(quill::virtual_disk_format::VHDX, {{"a", "disk0"}});
  const fs::path f = file(d, "a");

  writer_owner owner;
  quill::writing_job_create_detail wd;
  wd.detect_type = quill::detect_type::VIRTUAL_DISK;
  wd.disks = {"src"};
  wd.lun_mapping["src"] = "disk0";
  wd.size_of_disks["src"] = static_cast<std::int64_t>(disk_size);
  wd.host_name = "host1";
  wd.options.__isset.virtual_disk = true;
  wd.options.virtual_disk = d.options.virtual_disk;
  server::virtual_disk_writer writer(owner, wd);
  ASSERT_TRUE(writer.initial());
  const fs::path delta = vms / "host1" / "disk0.delta.vhdx";
  ASSERT_TRUE(fs::exists(delta)) << "a base holding data takes the run in a delta";
  {
    auto rw = writer.open("src", false);
    ASSERT_TRUE(rw);
    write_at(*rw, 0, pattern(4096, 77));
  }
  std::string replicated = expected["a"];
  replicated.replace(0, 4096, pattern(4096, 77));

  // The provision in a process of its own: it opens, says so, and finishes
  // when told.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = 1;
    try {
      jobs_test::clock_pump pump(clock);
      server::virtual_disk_recovery rec(job, d);
      if (rec.open()) {
        char c = 'o';
        (void)!::write(ready[1], &c, 1);
        if (::read(go[0], &c, 1) == 1 && rec.finish("")) rc = 0;
      }
    } catch (...) {
      rc = 2;
    }
    ::_exit(rc);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the provision did not open";
  EXPECT_TRUE(fs::exists(vms / "host1" / "export.lock" / "r")) << "held by the provision";
  {
    jobs_test::clock_pump pump(clock);
    // The writer waits for the lock while the other process holds it.
    std::atomic<bool> merged{false};
    const auto waits = clock.waits_started();
    std::thread writing([&] { merged = writer.finish("", false, ""); });
    const bool waited = clock.wait_for_waits_started(waits + 20);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(fs::exists(delta));
    EXPECT_TRUE(qemu_raw(f) == expected["a"]) << "merged under the provision's differencing disk";
    EXPECT_FALSE(merged);
    c = 'g';
    EXPECT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    writing.join();
    EXPECT_TRUE(merged) << "the writer merges once the provision is over";
  }
  ::close(ready[0]);
  ::close(go[1]);
  EXPECT_FALSE(fs::exists(delta));
  EXPECT_FALSE(fs::exists(diff_of(f)));
  EXPECT_TRUE(qemu_raw(f) == replicated);

  // A stopped writing job gives up waiting and keeps its delta.
  ASSERT_TRUE(writer.initial());
  ASSERT_TRUE(fs::exists(delta));
  server::virtual_disk_recovery again(job, d);
  ASSERT_TRUE(open(again));
  owner.interrupted = true;
  {
    jobs_test::clock_pump pump(clock);
    EXPECT_FALSE(writer.finish("", false, ""));
    EXPECT_TRUE(fs::exists(delta));
    EXPECT_TRUE(again.cleanup());
  }
  EXPECT_TRUE(qemu_raw(f) == replicated);
}

}  // namespace

// With the Hyper-V role and its switches, finish defines and starts a
// machine over the merged files: the boot disk first, its generation from
// the boot disk's partition style (or the firmware of a disk list), each
// adapter on the switch it names. The merged boot file reads as converted.
TEST_F(virtual_disk_recovery_test, finish_defines_and_starts_a_machine_on_the_named_switches) {
  namespace hv = platform::hyperv;
  fs::remove_all(hv::role_folder());
  fs::create_directories(hv::role_folder());
  ASSERT_TRUE(hv::write_switches({{L"8A1C2D3E-0000-4000-8000-00000000000A", L"lan"},
                                  {L"8A1C2D3E-0000-4000-8000-00000000000B", L"dmz"}}));
  struct row {
    const char* what;
    std::vector<std::string> disks;  // the detail's list
    std::string boot;
    std::string generation;
    std::vector<std::string> order;  // the machine's files, by target name
  };
  const row rows[] = {
      {"MBR-less boot disk, no list", {}, "b", "1", {"b", "a"}},
      {"a list with EFI firmware", {"a", "b"}, "a", "2", {"a", "b"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(vms);
    expected.clear();
    auto d = make_targets(quill::virtual_disk_format::VHDX, {{"a", "disk0"}, {"b", "disk1"}});
    d.os_type = quill::os_type::WINDOWS_OS;
    if (!r.disks.empty()) {
      d.__set_disks(r.disks);
      d.firmware = quill::firmware_type::FIRMWARE_EFI;
    }
    quill::virtual_network lan, dmz, none;
    lan.vswitch = "LAN";
    lan.mac = "00:15:5D:0A:0B:0C";
    dmz.vswitch = "8a1c2d3e-0000-4000-8000-00000000000b";
    none.vswitch = "absent";
    d.options.virtual_disk.__set_networks({lan, dmz, none});
    d.options.virtual_disk.__set_vm_name("restored");
    d.options.virtual_disk.__set_number_of_memory_in_mb(1024);
    d.options.virtual_disk.__set_number_of_cpus(2);
    velmor_test::write_file(vms / "host1" / "settings.json", R"({"memory": 0, "cpu": 4, "name": "from-file"})");
    velmor_test::write_file(vms / "settings.json", "{broken");
    server::virtual_disk_recovery rec(job, d);
    ASSERT_TRUE(open(rec));
    const std::string converted = r.boot;
    convert(rec, {converted}, 7);
    EXPECT_TRUE(finish(rec, r.boot));

    auto machines = hv::read_machines();
    ASSERT_EQ(machines.size(), 1u);
    const auto& m = machines.front();
    EXPECT_EQ(m.element_name, L"from-file");
    EXPECT_EQ(m.enabled_state, 2) << "started";
    EXPECT_EQ(m.memory, 1024u);
    EXPECT_EQ(m.processors, 4u);
    EXPECT_EQ(m.subtype, L"Microsoft:Hyper-V:SubType:" + tessel::from_utf8(r.generation));
    std::vector<std::wstring> files, switches;
    for (const auto& x : m.resources) {
      if (x.type == 31) files.push_back(x.host_resource.at(0));
      if (x.type == 33) switches.push_back(x.host_resource.at(0));
    }
    std::vector<std::wstring> want;
    for (const auto& n : r.order) want.push_back(w(file(d, n)));
    EXPECT_EQ(files, want);
    EXPECT_EQ(switches, (std::vector<std::wstring>{L"8A1C2D3E-0000-4000-8000-00000000000A",
                                                   L"8A1C2D3E-0000-4000-8000-00000000000B"}))
        << "the third adapter names no switch";
    EXPECT_EQ(std::count_if(m.resources.begin(), m.resources.end(), [](const hv::resource& x) { return x.type == 10; }), 3);
    EXPECT_TRUE(qemu_raw(file(d, converted)) == with_change(converted));
    const std::string other = converted == "a" ? "b" : "a";
    EXPECT_TRUE(qemu_raw(file(d, other)) == expected[other]);
    {
      tessel::windows::com_init com;
      auto host = disk::hyperv::get();
      ASSERT_TRUE(host);
      EXPECT_TRUE(host->power_off_virtual_machine(m.name));
      EXPECT_TRUE(host->remove_virtual_machine(m.name));
    }
    for (const auto& n : {"a", "b"}) EXPECT_TRUE(fs::exists(file(d, n))) << "the files stay";
  }
  fs::remove_all(hv::role_folder());
}
