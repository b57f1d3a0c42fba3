// The monitoring job: figures of a fixed proc root sampled on the fake
// clock into the database, the first pass storing nothing; the counters of
// Windows PE; the job file (read back by Python's zipfile and json) with its
// protected credentials; ids that cannot name a job file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/handlers/common_service_handler.hpp"
#include "common/jobs/monitor_job.hpp"
#include "disk_images.hpp"
#include "fake_time.hpp"
#include "log_capture.hpp"
#include "platform/net/adapters.hpp"
#include "platform/pdh/pdh.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using common::monitor_job;

// A proc root of fixed files, set for the scope.
class proc_fixture {
 public:
  // The variable belongs to the whole process, so two of these must not be alive at once: the
  // first to go would unset the root for the other.
  proc_fixture() { ::setenv("VELMOR_PROC_ROOT", dir.path().c_str(), 1); }
  ~proc_fixture() { ::unsetenv("VELMOR_PROC_ROOT"); }
  // MemTotal 8 GiB; available in kB. cpu: pairs of (busy, idle) ticks per cpu.
  void write(std::uint64_t available_kb, std::vector<std::pair<std::uint64_t, std::uint64_t>> cpus,
             std::uint64_t rx, std::uint64_t tx, std::uint64_t sectors_read, std::uint64_t sectors_written) {
    // MemFree is far from MemAvailable on purpose. A figure worked out from MemFree would come to
    // about 8191 MB instead of the expected 6144 or 4096.
    velmor_test::write_file(dir.path() / "meminfo", "MemTotal:        8388608 kB\nMemFree:          100 kB\nMemAvailable:   " +
                                                        std::to_string(available_kb) + " kB\n");
    std::uint64_t busy = 0, idle = 0;
    std::string lines;
    // Busy ticks go into the first field (user) and idle ticks into the fourth, with the others
    // zero. The leading "cpu" line holds the sums over the processors, as the kernel writes it.
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      busy += cpus[i].first, idle += cpus[i].second;
      lines += "cpu" + std::to_string(i) + " " + std::to_string(cpus[i].first) + " 0 0 " + std::to_string(cpus[i].second) +
               " 0 0 0 0 0 0\n";
    }
    velmor_test::write_file(dir.path() / "stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                                     " 0 0 0 0 0 0\n" + lines + "intr 1 2 3\n");
    std::string net = "Inter-|   Receive |  Transmit\n face |bytes    packets errs drop fifo frame compressed multicast|bytes\n";
    // The adapters are those list_adapters() finds where the test runs, so their names cannot be
    // fixed here. Each gets the same totals: received bytes in the first column, sent bytes in the
    // ninth.
    for (const auto& a : platform::net::list_adapters())
      net += "  " + a.name + ": " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n";
    fs::create_directories(dir.path() / "net");
    velmor_test::write_file(dir.path() / "net" / "dev", net);
    // After the device name, the third field holds sectors read and the seventh sectors written,
    // in units of 512 bytes.
    velmor_test::write_file(dir.path() / "diskstats",
                            "   " + std::to_string(major) + "       " + std::to_string(minor) + " sdz 10 0 " +
                                std::to_string(sectors_read) + " 5 20 0 " + std::to_string(sectors_written) +
                                " 7 0 9 12 0 0 0 0\n");
  }
  // Set by add_disk(), which has to run before write() if the diskstats line is to match the disk.
  unsigned major = 0, minor = 0;

 private:
  velmor_test::temp_dir dir{"proc"};
};

struct monitor_job_test : ::testing::Test {
  velmor_test::temp_dir root{"machine"}, program{"program"}, images{"images"};
  velmor_test::fake_time time{"2024-04-10 09:00:00"};
  const std::int64_t t0 = 1712739600;
  proc_fixture proc;
  void SetUp() override {
    platform::set_machine_root(root.path());
    platform::set_program_folder(program.path());
  }
  void TearDown() override {
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  // One pass a second and one batch every five seconds. The step() calls and the sample counts in
  // the tests rely on these two numbers.
  quill::monitor_settings settings(const std::string& id) {
    quill::monitor_settings s;
    s.id = id;
    s.interval = 1;
    s.update_interval = 5;
    return s;
  }
  // Disk 0 on an image file; diskstats names the device that holds it.
  void add_disk() {
    auto image = images.path() / "d0.img";
    velmor_test::make_mbr_image(image, 8u << 20, "");
    velmor_test::add_image_disk(0, image);
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // These numbers name the device holding the image file, which differs from machine to machine,
    // so they are read from stat() rather than written down.
    proc.major = ::major(st.st_dev);
    proc.minor = ::minor(st.st_dev);
  }
  // The database's samples once the publisher stored a batch (waits for
  // real, a bounded time).
  common::monitor_samples stored(common::monitor_db& db) {
    // 2000 tries of 5 ms make about ten seconds at most. The batch is stored by another thread, so
    // the fake clock reaching its time does not yet mean that the rows are there.
    for (int i = 0; i < 2000; ++i) {
      auto data = db.get_data(t0, 10);
      if (!data.empty()) return data;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  // Advances the clock one second at a time, each time until the sampler
  // (and at a batch the publisher) waits again.
  void step(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // The count is read before the clock moves. Read afterwards, it could already include the
      // new wait of a fast sampler, and the wait for one more would then not end as meant.
      auto started = time.clock.waits_started();
      time.advance(boost::posix_time::seconds(1));
      ASSERT_TRUE(time.clock.wait_for_waits_started(started + 1));
      ASSERT_TRUE(time.clock.wait_for_blocked(2));
    }
  }
};

TEST_F(monitor_job_test, samples_reach_the_database_in_batches_with_exact_figures) {
  add_disk();
  // cpu0 37.8 % busy over the second, cpu1 fully idle.
  proc.write(4194304, {{1000, 9000}, {0, 10000}}, 1000, 2000, 100, 200);
  // An in-memory database belongs to its one connection, so the test has to read through the same
  // handle that the job stores with.
  auto db = common::monitor_db::open(":memory:");
  auto job = std::make_shared<monitor_job>(settings("m1"), db);
  std::thread run([&] { job->execute(); });
  // Both threads are waiting, so the first readings have been taken. Only now may the files be
  // replaced; done earlier, the baseline for the rates could already hold the new numbers.
  ASSERT_TRUE(time.clock.wait_for_blocked(2));
  // Over one second cpu0 gains 378 busy of 1000 ticks, 37.8 %, stored as 37. Received grows by 3
  // MiB and sent by 1.5 MiB, stored as 1. 2048 sectors are 1 MiB and 20480 are 10 MiB. The files
  // stay unchanged afterwards, so these rates belong to the first stored sample alone.
  proc.write(2097152, {{1378, 9622}, {0, 11000}}, 1000 + 3 * 1048576, 2000 + 1572864, 100 + 2048, 200 + 20480);
  step(1);
  // A batch every five seconds; nothing before.
  EXPECT_TRUE(db->get_data(0, INT64_MAX).empty());
  step(4);
  auto data = stored(*db);
  // The run is stopped and joined before the figures are checked, so an assertion that returns
  // early from here on leaves no thread behind.
  job->interrupt();
  run.join();
  ASSERT_FALSE(data.empty());
  // Returns -1 when there is no sample, so that a missing counter is not taken for a true 0 like
  // that of cpu1.
  auto first = [&](const char* o, const std::string& i, const char* l) -> double {
    auto& v = data[o][i][l];
    return v.empty() ? -1 : v.front().value;
  };
  // The pass at t0 only supplies the baseline, so the earliest row carries the next second.
  EXPECT_EQ(data["Memory"]["Memory"]["Usage(MB)"].front().time, t0 + 1);
  EXPECT_EQ(first("Memory", "Memory", "Usage(MB)"), 6144);  // 8 GiB less 2 GiB available
  EXPECT_EQ(first("CPU", "0", "Utilization(%)"), 37);
  EXPECT_EQ(first("CPU", "1", "Utilization(%)"), 0);
  EXPECT_EQ(first("Disk", "0", "Disk Read(MB/s)"), 1);
  EXPECT_EQ(first("Disk", "0", "Disk Write(MB/s)"), 10);
  std::vector<quill::network_info> adapters;
  server::common_service_handler::get_adapters_info(adapters);
  // Samples are filed under the adapter's description, not its name, so the lookup uses the text
  // that the service handler reports.
  for (const auto& a : adapters) {
    EXPECT_EQ(first("Network", a.description, "Received(MB/s)"), 3) << a.adapter_name;
    EXPECT_EQ(first("Network", a.description, "Sent(MB/s)"), 1) << a.adapter_name;
  }
  // Four passes after the first, one per second, and the fifth when the
  // sampler comes before the publisher at the same instant.
  EXPECT_GE(data["Memory"]["Memory"]["Usage(MB)"].size(), 4u);
  EXPECT_LE(data["Memory"]["Memory"]["Usage(MB)"].size(), 5u);
}

TEST_F(monitor_job_test, a_job_without_its_database_ends_and_asks_for_removal) {
  velmor_test::log_capture log;
  auto job = std::make_shared<monitor_job>(settings("m2"), nullptr);
  ASSERT_TRUE(job->save_config());
  // Called on the test's own thread: with no database the run has to return by itself, without an
  // interrupt.
  job->execute();
  EXPECT_TRUE(job->removing);
  EXPECT_TRUE(log.contains(L"Cannot connect to the management server"));
}

TEST_F(monitor_job_test, interrupt_ends_a_run_at_once) {
  proc.write(4194304, {{0, 100}}, 0, 0, 0, 0);
  auto job = std::make_shared<monitor_job>(settings("m3"), common::monitor_db::open(":memory:"));
  std::thread run([&] { job->execute(); });
  ASSERT_TRUE(time.clock.wait_for_blocked(2));
  // Both waits hang on the fake clock, which stands still here, so the interrupt itself has to
  // wake them.
  job->interrupt();
  run.join();  // no clock advance needed
  // Being interrupted is not a reason to remove the job, unlike a run without a database.
  EXPECT_FALSE(job->removing);
}

TEST_F(monitor_job_test, windows_pe_samples_memory_processor_and_x) {
  ASSERT_TRUE(velmor_test::enter_winpe());
  proc.write(4194304, {{0, 100}}, 0, 0, 0, 0);
  auto job = std::make_shared<monitor_job>(settings("pe"), common::monitor_db::open(":memory:"));
  auto counters = job->build_counters(true);
  std::vector<std::string> shown;
  for (const auto& c : counters) {
    shown.push_back(c.object + "|" + c.instance + "|" + c.label);
    // Under Windows PE the counters carry no performance counter path, while those of a normal
    // system do, such as "\Processor(0)\% Processor Time".
    EXPECT_TRUE(c.path.empty());
  }
  // No Z: drive in this machine.
  EXPECT_EQ(shown, (std::vector<std::string>{"Memory||Usage(MB)", "CPU|_Total|Utilization(%)", "Disk Usage|X:|Usage(%)"}));
  // A new database and a second job: the first job was given its database without a handle kept
  // here, so its rows could not be read.
  auto db = common::monitor_db::open(":memory:");
  job = std::make_shared<monitor_job>(settings("pe"), db);
  std::thread run([&] { job->execute(); });
  ASSERT_TRUE(time.clock.wait_for_blocked(2));
  step(5);
  auto data = stored(*db);
  job->interrupt();
  run.join();
  // The memory counter was listed with an empty instance, yet its samples are looked up under the
  // instance "Memory".
  ASSERT_GE(data["Memory"]["Memory"]["Usage(MB)"].size(), 4u);
  EXPECT_EQ(data["Memory"]["Memory"]["Usage(MB)"].front().value, 4096);
  // The proc files never change in this test, so no processor ticks pass between two readings.
  // Each pass must still give a processor sample, or this count would fall behind that of memory.
  EXPECT_EQ(data["CPU"]["_Total"]["Utilization(%)"].size(), data["Memory"]["Memory"]["Usage(MB)"].size());
  EXPECT_TRUE(data["Disk Usage"].empty());  // X: cannot be read here: skipped
}

TEST_F(monitor_job_test, counters_of_a_normal_system) {
  // Comes before write(), which copies the device numbers set here into diskstats.
  add_disk();
  proc.write(4194304, {{0, 100}, {0, 100}, {0, 100}}, 0, 0, 0, 0);
  // The job is never executed, so it can do without a database.
  auto job = std::make_shared<monitor_job>(settings("c"), nullptr);
  auto counters = job->build_counters(false);
  std::vector<std::string> cpus;
  for (const auto& c : counters) {
    if (c.object == "CPU") cpus.push_back(c.display_name + "|" + c.instance + "|" + tessel::to_utf8(c.path));
    if (c.object == "Disk") {
      EXPECT_TRUE(c.display_name == "Disk 0" && c.instance == "0" && c.rate) << c.display_name << c.instance;
    }
  }
  EXPECT_EQ(cpus, (std::vector<std::string>{"CPU 0|0|\\Processor(0)\\% Processor Time",
                                            "CPU 1|1|\\Processor(1)\\% Processor Time",
                                            "CPU 2|2|\\Processor(2)\\% Processor Time"}));
  // Memory comes first in the list. Its path reads the available bytes although the stored figure
  // is memory in use, so the reading has to be subtracted from the total: 8192 - 2048 = 6144 MB in
  // the batch test.
  EXPECT_EQ(counters.front().object, "Memory");
  EXPECT_TRUE(counters.front().memory);
  EXPECT_EQ(tessel::to_utf8(counters.front().path), "\\Memory\\Available Bytes");
}

TEST_F(monitor_job_test, job_file_round_trip_with_protected_credentials) {
  auto s = settings("vm-1");
  // Thrift writes an optional field only when its __isset flag is on, and plain assignment does
  // not turn it on. Without these two lines the credentials would be left out of the file;
  // __set_start() below sets its flag itself.
  s.__isset.extra = true;
  s.extra.__isset.vmware = true;
  s.extra.vmware.host = "esx.example";
  s.extra.vmware.username = "root";
  s.extra.vmware.password = "s3cret-pass";
  s.extra.vmware.vm = "vm-42";
  s.__set_start(1712739600);
  auto job = std::make_shared<monitor_job>(s, nullptr);
  ASSERT_TRUE(job->save_config());
  // The id becomes the file name, and save_config() has to create the "jobs" folder, as nothing in
  // the fixture does.
  const fs::path file = program.path() / "jobs" / "vm-1.mjob";
  ASSERT_TRUE(fs::exists(file));
  // Readable and writable by the owner alone. The mask drops special bits such as setuid from the
  // comparison.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Python reads the archive: one ".txt" entry, one member, no clear secret.
  const std::string script =
      "import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.namelist()==['.txt'],z.namelist()\n"
      "d=json.loads(z.read('.txt').decode('utf-8'))\n"
      "assert list(d)==['monitor_settings'],d\n"
      "t=d['monitor_settings']\n"
      "assert 's3cret-pass' not in t and 'esx.example' not in t and 'vm-42' in t, t\n"
      "print('ok')\n";
  velmor_test::write_file(images.path() / "check.py", script);
  std::string cmd = "python3 " + (images.path() / "check.py").string() + " " + file.string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // Compared as a whole, so a failed assertion in the script or a missing python3 ends up in the
  // message instead of passing unnoticed.
  EXPECT_EQ(out, "ok\n");
  auto back = monitor_job::load(file, nullptr);
  ASSERT_TRUE(back);
  // The host was unreadable in the file as well, so both fields show that load() turns the
  // protected text back into the original.
  EXPECT_EQ(back->get_settings().extra.vmware.password, "s3cret-pass");
  EXPECT_EQ(back->get_settings().extra.vmware.host, "esx.example");
  EXPECT_EQ(back->get_settings().start, 1712739600);
  // A default ptime is "not a date time". Given that, the trigger answers with the start itself:
  // 1712739600 is 09:00:00 UTC on that day.
  EXPECT_EQ(back->get_trigger()->get_next_time(boost::posix_time::ptime()),
            boost::posix_time::time_from_string("2024-04-10 09:00:00"));
  back->remove();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(monitor_job_test, files_that_hold_no_job) {
  fs::create_directories(program.path() / "jobs");
  // Each text fails a step later than a broken file would: the JSON, its member, the settings
  // inside it, and last the id. The final one parses well but holds the id "../x", which the
  // constructor refuses by throwing; load() has to turn that into an empty result.
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty member", "{\"monitor_settings\": \"\"}"},
      {"no member", "{\"other\": \"x\"}"},
      {"not json", "garbage"},
      {"bad settings text", "{\"monitor_settings\": \"{not thrift\"}"},
      {"an id outside the folder", "{\"monitor_settings\": \"{\\\"1\\\":{\\\"str\\\":\\\"..\\/x\\\"}}\"}"},
  };
  for (const auto& c : cases) {
    auto file = program.path() / "jobs" / "f.mjob";
    velmor_test::write_file(file, c.text);
    EXPECT_FALSE(monitor_job::load(file, nullptr)) << c.name;
  }
  // A plain JSON file with settings loads.
  auto s = settings("plain");
  auto job = std::make_shared<monitor_job>(s, nullptr);
  velmor_test::write_file(program.path() / "jobs" / "plain.mjob",
                          "{\"monitor_settings\": \"{\\\"1\\\":{\\\"str\\\":\\\"plain\\\"},\\\"2\\\":{\\\"i32\\\":3}}\"}");
  auto loaded = monitor_job::load(program.path() / "jobs" / "plain.mjob", nullptr);
  ASSERT_TRUE(loaded);
  // Field 2 of the text is an i32 of 3. settings() would have given 1, so the value can only come
  // from the file.
  EXPECT_EQ(loaded->get_settings().interval, 3);
}

TEST_F(monitor_job_test, ids_that_cannot_name_a_job_file_are_refused) {
  // Backslash and colon are ordinary characters in a Linux file name, yet they are refused like
  // the slash, as are control characters such as a newline or 0x7f.
  for (const char* id : {"", ".", "..", "../x", "..\\..\\x", "a/b", "C:x", "a\nb", "a\x7f"}) {
    EXPECT_THROW(monitor_job(settings(id), nullptr), quill::invalid_operation) << id;
    EXPECT_FALSE(common::is_job_file_name(id)) << id;
  }
  // Dots inside a name are allowed; "." and ".." are refused as whole names.
  EXPECT_TRUE(common::is_job_file_name("5f0e...monitor-1"));
  // Seen from the "jobs" folder, "../x" would land in the program folder, and "..\..\x", with its
  // backslashes taken as separators, one level above it. Neither place may have received a file.
  EXPECT_FALSE(fs::exists(program.path() / "x.mjob"));
  EXPECT_FALSE(fs::exists(program.path().parent_path() / "x.mjob"));
}

}  // namespace
