// The built server's conversions (to MBR, the way back to GPT, and a VHDX
// converted through its differencing disk) killed (-9) just before one
// chosen write to the disk image, counted over the server and the tools it
// starts by the platform's kill switch, then run again as a person would:
// the rerun ends as an unkilled run ends and leaves the disk as an unkilled
// run leaves it (table, stores, every hive, every name of the Windows
// partition, a volume ntfsfix finds sound).
//
// The sample below runs with the tests; the sweep over every write is the
// target conversion_kill_sweep, run by hand (VELMOR_SWEEP_LANES lanes side
// by side, 6 by default; VELMOR_SWEEP_KIND one of mbr, gpt, vhd;
// VELMOR_SWEEP_FROM, VELMOR_SWEEP_TO the writes), which prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootable_replica.hpp"
#include "conversion_result.hpp"
#include "injection_fixture.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/kill_switch.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "program_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::quoted;
using velmor_test::read_file;
using velmor_test::sh;
using environment = std::vector<std::pair<std::string, std::string>>;

// The runs' fixed pauses (waits for a changed disk) are cut short: the
// stand-in's disks change at once.
const std::pair<std::string, std::string> short_pauses{"VELMOR_TEST_SLEEP_CAP_MS", "20"};

enum class conversion_kind { to_mbr, way_back, vhd };

const char* name_of(conversion_kind k) {
  return k == conversion_kind::to_mbr ? "to MBR" : k == conversion_kind::way_back ? "way back" : "--vhd";
}

// One write the switch counted: who made it, where.
struct counted_write {
  char kind = 'w';
  long n = 0;
  std::string program, file;
  std::uint64_t offset = 0, length = 0;
  bool journal = false;  // made for a volume's journal, not to the file itself
};

std::vector<counted_write> read_counter(const fs::path& counter) {
  std::vector<counted_write> out;
  std::istringstream in(read_file(counter));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    counted_write w;
    int pid = 0;
    f >> w.kind >> w.n >> pid >> w.program >> w.offset >> w.length >> w.file;
    std::string rest;
    std::getline(f, rest);
    w.journal = rest.find("(journal)") != std::string::npos;
    out.push_back(w);
  }
  return out;
}

// A program folder of its own with its machine root, its replica, and the
// starting point of each conversion, restored before every try.
struct lane {
  fs::path folder;
  velmor_test::gpt_replica replica;
  fs::path machine() const { return folder / "machine"; }
  // The machine's disk table holds the replica as disk 2, or (for --vhd)
  // no disk.
  fs::path start_machine(conversion_kind k) const {
    return folder / (k == conversion_kind::vhd ? "machine.vhd" : "machine.start");
  }
  fs::path vhd() const { return folder / "sys.vhdx"; }
  fs::path diff() const { return folder / "sys_diff.vhdx"; }
  fs::path log() const { return folder / "logs" / "server.log"; }

  std::vector<std::string> arguments(conversion_kind k) const {
    if (k == conversion_kind::vhd) return {"--vhd", vhd().string(), "--type", "1"};
    if (k == conversion_kind::way_back) return {"--number", "2", "--style", "gpt", "--type", "1"};
    return {"--number", "2", "--type", "1"};
  }
  std::string watched(conversion_kind k) const {
    return k == conversion_kind::vhd ? vhd().string() + ":" + diff().string() : replica.image.string();
  }
  // The machine and the disk as the conversion starts from them.
  void restore(conversion_kind k) const {
    std::string out;
    EXPECT_EQ(sh("rm -rf " + quoted(machine()) + " && cp -a " + quoted(start_machine(k)) + " " + quoted(machine()), &out),
              0)
        << out;
    fs::remove(diff());
    fs::remove(diff().string() + ".merging");
    fs::remove_all(folder / "logs");
    if (k == conversion_kind::vhd)
      fs::copy_file(folder / "start.vhdx", vhd(), fs::copy_options::overwrite_existing);
    else
      fs::copy_file(folder / (k == conversion_kind::to_mbr ? "start.img" : "converted.img"), replica.image,
                    fs::copy_options::overwrite_existing);
  }
  int run(conversion_kind k, const std::string& output, const environment& env) const {
    std::vector<std::string> line{(folder / "server").string()};
    for (const auto& a : arguments(k)) line.push_back(a);
    environment all = env;
    all.push_back(short_pauses);
    // What a killed run leaves in its temporary folder stays in the lane.
    fs::create_directories(folder / "tmp");
    all.emplace_back("TMPDIR", (folder / "tmp").string());
    return velmor_test::wait_exit(velmor_test::spawn(line, folder / output, machine(), all), std::chrono::seconds(300));
  }
  // Killed before write n; the counter tells what was written.
  int run_killed(conversion_kind k, long n) const {
    fs::remove(folder / "counter");
    return run(k, "killed.txt",
               {{"VELMOR_KILL_WRITES_TO", watched(k)},
                {"VELMOR_KILL_WRITE_COUNTER", (folder / "counter").string()},
                {"VELMOR_KILL_BEFORE_WRITE", std::to_string(n)}});
  }
  std::string result(conversion_kind k) const {
    fs::path raw = replica.image;
    if (k == conversion_kind::vhd) {
      raw = folder / "result.raw";
      fs::remove(raw);
      EXPECT_EQ(sh("qemu-img convert -O raw " + quoted(vhd()) + " " + quoted(raw)), 0);
    }
    std::string r = velmor_test::whole_disk_result(raw, replica, folder);
    // The tools name the lane's files.
    const std::string own = folder.string();
    for (std::size_t at = r.find(own); at != std::string::npos; at = r.find(own, at)) r.replace(at, own.size(), "<lane>");
    if (k == conversion_kind::vhd) {
      fs::remove(raw);
      r += fs::exists(diff()) ? "differencing file left\n" : "";
    }
    // Nothing of a run's own is left in the program folder.
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (e.is_directory() && name.rfind("tmp", 0) == 0 && name.size() > 7 && name.substr(name.size() - 4) == ".tmp")
        r += "left in the program folder: " + name + "\n";
    }
    return r;
  }
};

class conversion_kill_sweep : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
    ::unsetenv("VELMOR_MACHINE_ROOT");
  }

  // Lanes with the replica as disk 2 and its starting points: the GPT
  // disk, the disk an unkilled run converted, and the VHDX.
  void make_lanes(int count) {
    lanes_.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
      lane& l = lanes_[static_cast<std::size_t>(k)];
      l.folder = dir_ / ("lane" + std::to_string(k));
      fs::create_directories(l.folder);
      fs::copy_file(SERVER_BINARY, l.folder / "server");
      conversion_test::write_agent_folders(l.folder);
      conversion_test::write_driver_tree(l.folder);
      platform::set_machine_root(l.machine());
      const fs::path system = platform::system_folder();
      fs::copy_file(CHKDSK_PATH, system / "chkdsk.exe");
      fs::copy_file(DISM_PATH, system / "dism");
      // One replica, the same bytes in every lane.
      if (k == 0) {
        l.replica = velmor_test::make_windows_gpt_replica(l.folder, 2);
        fs::copy_file(l.replica.image, l.folder / "start.img");
        ASSERT_EQ(sh("qemu-img convert -O vhdx " + quoted(l.replica.image) + " " + quoted(l.folder / "start.vhdx")), 0);
      } else {
        l.replica = lanes_[0].replica;
        l.replica.image = l.folder / lanes_[0].replica.image.filename();
        for (const char* name : {"start.img", "start.vhdx"}) fs::copy_file(lanes_[0].folder / name, l.folder / name);
        fs::copy_file(l.folder / "start.img", l.replica.image);
        velmor_test::add_image_disk(2, l.replica.image);
      }
      platform::registry_store::close_all();
      std::string out;
      ASSERT_EQ(sh("cp -a " + quoted(l.machine()) + " " + quoted(l.start_machine(conversion_kind::to_mbr)), &out), 0)
          << out;
      ASSERT_TRUE(platform::disks::remove_disk(2));
      ASSERT_EQ(sh("cp -a " + quoted(l.machine()) + " " + quoted(l.start_machine(conversion_kind::vhd)), &out), 0) << out;
    }
    platform::set_machine_root(dir_ / "machine");
    // The way back starts from the disk an unkilled run made.
    const lane& first = lanes_[0];
    first.restore(conversion_kind::to_mbr);
    ASSERT_EQ(first.run(conversion_kind::to_mbr, "made.txt", {}), 0) << read_file(first.log());
    for (const auto& l : lanes_) fs::copy_file(first.replica.image, l.folder / "converted.img");
  }

  // What an unkilled run of the kind leaves, and the writes it made.
  struct reference {
    int exit_code = 0;
    std::string result;
    std::vector<counted_write> writes;
  };
  reference unkilled(conversion_kind k) {
    const lane& l = lanes_[0];
    l.restore(k);
    reference r;
    r.exit_code = l.run_killed(k, 0);
    r.writes = read_counter(l.folder / "counter");
    // Kept for a person who reads the figures: which write was whose.
    fs::copy_file(l.folder / "counter", dir_ / (std::string(k == conversion_kind::to_mbr ? "mbr" : k == conversion_kind::way_back ? "gpt" : "vhd") + ".writes"),
                  fs::copy_options::overwrite_existing);
    r.result = l.result(k);
    EXPECT_EQ(r.exit_code, 0) << read_file(l.log());
    return r;
  }

  // Kills a run before each write of the list (1-based) and reruns it;
  // every difference from the unkilled run is a failure. The figures:
  // writes tried, runs killed, reruns that ended as the unkilled run.
  struct figures {
    std::size_t tried = 0, killed = 0, matched = 0;
  };
  figures sweep(conversion_kind k, const reference& expected, const std::vector<long>& writes) {
    std::atomic<std::size_t> next{0}, killed{0}, matched{0};
    std::mutex report;
    auto work = [&](const lane& l) {
      for (std::size_t i = next++; i < writes.size(); i = next++) {
        const long n = writes[i];
        l.restore(k);
        const int code = l.run_killed(k, n);
        const auto counted = read_counter(l.folder / "counter");
        const bool was_killed = code == 128 + 9;
        std::string stopped;
        for (const auto& w : counted)
          if (w.kind == 'k') stopped = w.program + " at " + std::to_string(w.offset) + " +" + std::to_string(w.length);
        const std::string killed_log = read_file(l.log());
        const int rerun = l.run(k, "rerun.txt", {});
        const std::string got = l.result(k);
        const bool same = rerun == expected.exit_code && got == expected.result;
        if (was_killed) ++killed;
        if (same) {
          ++matched;
          continue;
        }
        std::lock_guard g(report);
        velmor_test::write_file(l.folder / "expected.result", expected.result);
        velmor_test::write_file(l.folder / "got.result", got);
        std::string differences;
        sh("diff " + quoted(l.folder / "expected.result") + " " + quoted(l.folder / "got.result") + " | head -60",
           &differences);
        ADD_FAILURE() << name_of(k) << ": killed before write " << n << " (" << stopped << ", exit " << code
                      << "), the rerun exits " << rerun << " (unkilled: " << expected.exit_code << ")\n"
                      << differences << "\nthe killed run's log:\n"
                      << killed_log.substr(killed_log.size() > 6000 ? killed_log.size() - 6000 : 0)
                      << "\nthe rerun's log:\n"
                      << read_file(l.log());
      }
    };
    std::vector<std::thread> threads;
    for (const auto& l : lanes_) threads.emplace_back(work, std::cref(l));
    for (auto& t : threads) t.join();
    return {writes.size(), killed.load(), matched.load()};
  }

  velmor_test::temp_dir dir_{"killsweep"};
  std::vector<lane> lanes_;
};

// The writes the sample tries: the first and the last of the run, the
// first of each tool's turn, and every step-th of each list picked.
std::vector<long> sample(const std::vector<counted_write>& writes,
                         const std::vector<std::pair<std::vector<long>, std::size_t>>& picked) {
  std::vector<long> out{1, static_cast<long>(writes.size())};
  for (std::size_t i = 1; i < writes.size(); ++i)
    if (writes[i].program != writes[i - 1].program) out.push_back(writes[i].n);
  for (const auto& [list, step] : picked)
    for (std::size_t i = 0; i < list.size(); i += step) out.push_back(list[i]);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each kind of conversion in a test of its own, so that they run side by
// side; the longest (to MBR, --vhd) in parts, each trying every parts-th
// write of the kind's sample.
struct sample_part {
  conversion_kind kind;
  std::size_t part = 0, parts = 1;
};

// Where the programs run slower (a sanitizer build) the sample takes every
// third of the writes it picks, so that a part still ends well within the
// tests' time limit; the sweep target tries them all.
#if defined(VELMOR_SANITIZER_BUILD)
constexpr std::size_t sample_thinning = 3;
#else
constexpr std::size_t sample_thinning = 1;
#endif

// The parts of each kind, the kind's count of them.
std::vector<sample_part> sample_parts(const std::vector<std::pair<conversion_kind, std::size_t>>& kinds) {
  std::vector<sample_part> out;
  for (const auto& [kind, parts] : kinds)
    for (std::size_t part = 0; part < parts; ++part) out.push_back({kind, part, parts});
  return out;
}

class conversion_kill_sample : public conversion_kill_sweep, public ::testing::WithParamInterface<sample_part> {};

TEST_P(conversion_kill_sample, a_conversion_killed_before_chosen_writes_ends_as_an_unkilled_one_on_the_rerun) {
  make_lanes(2);
  if (HasFatalFailure()) return;
  const conversion_kind k = GetParam().kind;
  SCOPED_TRACE(name_of(k));
  const reference expected = unkilled(k);
  ASSERT_FALSE(expected.writes.empty());
  const auto& r = lanes_[0].replica;
  const auto& w = expected.writes;
  auto within = [&](const counted_write& c, std::uint64_t from, std::uint64_t length) {
    return c.file.find(".vhdx") == std::string::npos && c.offset >= from && c.offset < from + length;
  };
  // The table's writes (outside the partitions); the boot files and the
  // store edit (the writes into the EFI system partition, after the
  // table changed most of all); the hives' write-back (the server's last
  // writes into the Windows partition, on a VHDX those before the merge);
  // and writes spread over the whole run.
  std::vector<long> table, esp, store, hives, all;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    all.push_back(w[i].n);
    if (within(w[i], 0, r.esp_offset) || within(w[i], r.ntfs_offset + r.ntfs_length + 2 * (1u << 20), 1ull << 40)) {
      table.push_back(w[i].n);
      changed = i;
    }
  }
  for (std::size_t i = 0; i < w.size(); ++i)
    if (within(w[i], r.esp_offset, r.esp_length)) (i > changed && changed > 0 ? store : esp).push_back(w[i].n);
  for (std::size_t i = w.size(); i-- > 0 && hives.size() < 120;)
    if (w[i].program == "server" && w[i].file.find(".merging") == std::string::npos &&
        (k == conversion_kind::vhd ? w[i].file.find("_diff") != std::string::npos
                                   : within(w[i], r.ntfs_offset, r.ntfs_length)))
      hives.push_back(w[i].n);
  std::sort(hives.begin(), hives.end());
  const std::size_t t = sample_thinning;
  const auto picked = sample(w, {{table, t}, {esp, 6 * t}, {store, 4 * t}, {hives, 10 * t},
                                 {all, std::max<std::size_t>(1, all.size() * t / 12)}});
  std::vector<long> chosen;
  for (std::size_t i = GetParam().part; i < picked.size(); i += GetParam().parts) chosen.push_back(picked[i]);
  const figures f = sweep(k, expected, chosen);
  std::printf("%s (part %zu of %zu): %zu writes, %zu tried, %zu killed, %zu reruns as unkilled\n", name_of(k),
              GetParam().part + 1, GetParam().parts, w.size(), f.tried, f.killed, f.matched);
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(kinds, conversion_kill_sample,
                         ::testing::ValuesIn(sample_parts({{conversion_kind::to_mbr, 3},
                                                           {conversion_kind::way_back, 1},
                                                           {conversion_kind::vhd, 5}})),
                         [](const ::testing::TestParamInfo<sample_part>& i) {
                           const conversion_kind k = i.param.kind;
                           std::string name = k == conversion_kind::to_mbr     ? "to_mbr"
                                              : k == conversion_kind::way_back ? "way_back"
                                                                               : "vhd";
                           if (i.param.parts > 1)
                             name += "_part_" + std::to_string(i.param.part + 1) + "_of_" + std::to_string(i.param.parts);
                           return name;
                         });

// The conversion to MBR killed (-9) halfway through copying its last
// change of the Windows partition onto it, the volume's journal then cut by
// one byte: the rerun and the way back both end with 1 and a reason that
// names the journal and its damage, and neither writes the partition.
TEST_F(conversion_kill_sweep, a_journal_damaged_after_a_killed_copy_refuses_the_rerun_naming_it) {
  make_lanes(1);
  if (HasFatalFailure()) return;
  const lane& l = lanes_[0];
  const reference expected = unkilled(conversion_kind::to_mbr);
  const auto& r = l.replica;
  // The server's last copy of a journal onto the Windows partition: the
  // writes to the partition itself after the journal's last ones.
  long first = 0, last = 0;
  for (const auto& w : expected.writes) {
    const bool into = w.program == "server" && !w.journal && w.offset >= r.ntfs_offset &&
                      w.offset < r.ntfs_offset + r.ntfs_length;
    if (into && last == w.n - 1 && first) {
      last = w.n;
    } else if (into) {
      first = last = w.n;
    } else if (w.journal && w.length > 0) {
      first = last = 0;
    }
  }
  ASSERT_GT(last, first) << "no copy of two writes or more";
  l.restore(conversion_kind::to_mbr);
  ASSERT_EQ(l.run_killed(conversion_kind::to_mbr, (first + last + 1) / 2), 128 + 9) << read_file(l.log());
  platform::set_machine_root(l.machine());
  const fs::path journals = platform::disks::disk_table_folder() / "journals";
  platform::set_machine_root(dir_ / "machine");
  fs::path journal;
  for (const auto& e : fs::directory_iterator(journals))
    if (e.path().extension() == ".journal") journal = e.path();
  ASSERT_FALSE(journal.empty());
  fs::resize_file(journal, fs::file_size(journal) - 1);
  auto partition = [&] {
    std::string sum;
    sh("dd if=" + quoted(r.image) + " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(r.ntfs_offset) +
           " count=" + std::to_string(r.ntfs_length) + " status=none | sha256sum",
       &sum);
    return sum;
  };
  const std::string torn = partition();
  for (conversion_kind k : {conversion_kind::to_mbr, conversion_kind::way_back}) {
    SCOPED_TRACE(name_of(k));
    fs::remove_all(l.folder / "logs");
    EXPECT_EQ(l.run(k, "refused.txt", {}), 1);
    const std::string log = read_file(l.log());
    EXPECT_NE(log.find("its journal \"" + journal.string() + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("cut short"), std::string::npos) << log;
    EXPECT_EQ(log.find("Cannot find windows directory"), std::string::npos) << log;
    EXPECT_EQ(partition(), torn) << "the refused partition was written";
  }
}

// Every write of each conversion: the target conversion_kill_sweep.
TEST_F(conversion_kill_sweep, DISABLED_conversions_killed_before_every_write_end_as_unkilled_ones_on_the_rerun) {
  const char* lanes = std::getenv("VELMOR_SWEEP_LANES");
  make_lanes(lanes && std::atoi(lanes) > 0 ? std::atoi(lanes) : 6);
  if (HasFatalFailure()) return;
  const char* only = std::getenv("VELMOR_SWEEP_KIND");
  for (conversion_kind k : {conversion_kind::to_mbr, conversion_kind::way_back, conversion_kind::vhd}) {
    if (only && *only && std::string(only) != (k == conversion_kind::to_mbr ? "mbr" : k == conversion_kind::way_back ? "gpt" : "vhd"))
      continue;
    SCOPED_TRACE(name_of(k));
    const auto begun = std::chrono::steady_clock::now();
    const reference expected = unkilled(k);
    // VELMOR_SWEEP_FROM and VELMOR_SWEEP_TO narrow the writes tried.
    const char* from = std::getenv("VELMOR_SWEEP_FROM");
    const char* to = std::getenv("VELMOR_SWEEP_TO");
    const long first = from && std::atol(from) > 0 ? std::atol(from) : 1;
    const long last = std::min(static_cast<long>(expected.writes.size()), to && std::atol(to) > 0 ? std::atol(to) : LONG_MAX);
    std::vector<long> every;
    for (long n = first; n <= last; ++n) every.push_back(n);
    const figures f = sweep(k, expected, every);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun).count();
    std::printf("%s: %zu writes, %zu tried, %zu killed, %zu reruns as unkilled, %lld s\n", name_of(k),
                expected.writes.size(), f.tried, f.killed, f.matched, static_cast<long long>(seconds));
    std::fflush(stdout);
  }
}

}  // namespace
