// Bare-metal recovery against a storage appliance played by a Python
// server generated from the interface definition, on 127.0.0.1 at the
// appliance's fixed ports (the tests skip when another process holds one).
// Targets are disk images of the machine's disk table; what lands on them
// is compared byte for byte with the appliance's source images.
#include <gtest/gtest.h>

#include "tessel/common/json_parser.hpp"
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "../../adapter_host.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/power_cut.hpp"
#include "program_process.hpp"
#include "recovery_fixture.hpp"
#include "server/recovery/baremetal_recovery.hpp"
#include "tls_keys.hpp"

namespace {

using namespace recovery_test;
constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;

const std::string recovery_id = "5c0ffee0-1234-4abc-8def-0123456789ab";

std::string slice(const std::string& bytes, std::uint64_t at, std::uint64_t n) { return bytes.substr(at, n); }

// Baremetal recovery whose kit disk is a disk of the table.
class kit_baremetal : public server::baremetal_recovery {
 public:
  kit_baremetal(server::disk_recovery_owner& job, const detail_type& d, platform::DWORD kit, const fs::path& jobs)
      : disk_recovery(job, d), baremetal_recovery(job, d) {
    kit_disk = tessel::windows::storage::get_local()->get_disk(kit);
    fs::create_directories(jobs);
    jobs_folder = server::connection_op::get_local_op(jobs.string());
  }
};

class baremetal_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Longer than a recovery id: the recovery cuts it to 36 characters.
    job.id = L"5c0ffee0-1234-4abc-8def-0123456789ab-and-more";
    if (!velmor_test::port_free(server::baremetal_recovery::plain_port) ||
        !velmor_test::port_free(server::baremetal_recovery::tls_port))
      GTEST_SKIP() << "a fixed port of the appliance is taken by another process";
    // The deployment's key pair, as both ends hold it.
    keys = std::make_unique<velmor_test::tls_key_pair>();
    keys->write(folder.path());
    sources = {velmor_test::noise(4 * MiB, 7), velmor_test::noise(2 * MiB, 9)};
    for (std::size_t i = 0; i < sources.size(); ++i) {
      fs::path p = dir / ("source" + std::to_string(i) + ".img");
      velmor_test::write_file(p, sources[i]);
      images.push_back(p.string());
    }
    targets = {make_disk(dir.path(), 1, 4 * MiB), make_disk(dir.path(), 2, 2 * MiB)};
  }
  void TearDown() override {
    appliance.reset();
    if (host) {
      EXPECT_EQ(host->stop(), 0) << host->log();
    }
    host.reset();
    leave_winpe();
    for (platform::DWORD n = 0; n < 4; ++n) platform::disks::remove_disk(n);
  }

  // The built adapter host on this process's machine root, for the boot
  // unit of the kit disk; host stays empty (the test skipped) where it
  // cannot run.
  void start_adapter() {
    const std::string missing = velmor_test::adapter_host_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    // The kit disk is the running system's disk (its partition C: at 1 MiB),
    // a target only in Windows PE.
    ASSERT_TRUE(velmor_test::enter_winpe());
    platform::disks::remove_disk(1);
    targets[0] = make_kit_disk(dir.path(), 1, 4 * MiB);
    kit_image = velmor_test::read_file(targets[0]);
    ASSERT_TRUE(velmor_test::install_adapter_node());
    host = std::make_unique<velmor_test::adapter_host>(NIMBUSPORT_HOST, platform::machine_root(), dir / "host.log");
    ASSERT_TRUE(host->running()) << host->log();
  }
  std::string kit_image;

  // Writes the script and starts the appliance once.
  void serve(const std::string& extra_json) {
    std::ostringstream s;
    s << "{\"images\": [\"" << images[0] << "\", \"" << images[1] << "\"], \"ranges\": " << ranges_json;
    if (!extra_json.empty()) s << ", " << extra_json;
    s << "}";
    velmor_test::write_file(dir / "script.json", s.str());
    if (appliance) return;
    appliance = std::make_unique<velmor_test::port_peer>(std::vector<std::string>{
        std::string(RECOVERY_TEST_PEERS) + "/appliance_peer.py", "--gen", RECOVERY_TEST_PY, "--script",
        (dir / "script.json").string(), "--calls", (dir / "calls.jsonl").string(), "--tls-port",
        std::to_string(server::baremetal_recovery::tls_port), "--cert", (folder.path() / "server.crt").string(),
        "--key", (folder.path() / "server.key").string()});
    ASSERT_EQ(appliance->port, server::baremetal_recovery::plain_port);
  }

  quill::recovery_job_create_detail detail(bool tls, bool dedup = false) {
    quill::recovery_job_create_detail d;
    d.detect_type = quill::detect_type::CEPH_DISK;
    d.options.__isset.ceph = true;
    d.options.ceph.type = quill::ceph_access_type::BAREMETAL;
    d.options.ceph.server = "127.0.0.1";
    d.options.ceph.__set_ssl_rpc(tls);
    d.options.ceph.__set_deduplicated(dedup);
    d.lun_mapping["a"] = R"({"serial_number":"VLM1001","path":"ceph://pool/img0","snapshot":"s1"})";
    d.lun_mapping["b"] = R"({"serial_number":"VLM1002","image":"img1","snapshot":"s2"})";
    return d;
  }

  // Every call the appliance recorded, as property trees.
  std::vector<boost::property_tree::ptree> calls() {
    std::vector<boost::property_tree::ptree> r;
    std::istringstream in(velmor_test::read_file(dir / "calls.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      boost::property_tree::ptree t;
      boost::property_tree::read_json(l, t);
      r.push_back(t);
    }
    return r;
  }
  std::size_t count_calls(const std::string& name) {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.get<std::string>("call") == name;
    return n;
  }

  // Small steps: the adapter host has time to show the boot unit between
  // two looks ten seconds apart.
  bool open(server::disk_recovery& r) {
    jobs_test::clock_pump pump(clock, std::chrono::milliseconds(100));
    return r.open();
  }

  velmor_test::temp_dir dir{"bmr"};
  jobs_test::program_folder folder;
  owner_stub job;
  platform::fake_clock clock;
  platform::scoped_clock use_clock{clock};
  std::unique_ptr<velmor_test::tls_key_pair> keys;
  std::unique_ptr<velmor_test::port_peer> appliance;
  std::unique_ptr<velmor_test::adapter_host> host;
  std::vector<std::string> sources;
  std::vector<std::string> images;
  std::vector<fs::path> targets;
  std::string ranges_json =
      "[[[0, 65536], [1048576, 131072], [3145728, 4096], [4190208, 4096]], [[524288, 65536], [1572864, 8192]]]";
};

TEST_F(baremetal_test, ranges_land_byte_exact_on_both_disks_over_plain_and_tls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // Blank targets for each pass.
    fs::resize_file(targets[0], 0);
    fs::resize_file(targets[0], 4 * MiB);
    fs::resize_file(targets[1], 0);
    fs::resize_file(targets[1], 2 * MiB);
    fs::remove(dir / "calls.jsonl");
    // Over TLS some blocks come LZ4-compressed.
    serve(tls ? R"("lz4": [0, 1048576, 524288])" : "");
    {
      std::lock_guard g(job.lock);
      job.messages.clear();
    }
    server::baremetal_recovery r(job, detail(tls));
    ASSERT_TRUE(open(r));
    EXPECT_EQ(r.disk_number("a"), 1);
    EXPECT_EQ(r.disk_number("b"), 2);
    EXPECT_EQ(r.disks(), (std::vector<std::string>{"a", "b"}));
    // Exactly the ranges, nothing else.
    std::string expected0(4 * MiB, '\0'), expected1(2 * MiB, '\0');
    for (auto [at, n] : {std::pair<std::uint64_t, std::uint64_t>{0, 65536}, {MiB, 128 * KiB}, {3 * MiB, 4096},
                         {4 * MiB - 4096, 4096}})
      expected0.replace(at, n, slice(sources[0], at, n));
    for (auto [at, n] : {std::pair<std::uint64_t, std::uint64_t>{512 * KiB, 64 * KiB}, {1536 * KiB, 8192}})
      expected1.replace(at, n, slice(sources[1], at, n));
    EXPECT_TRUE(velmor_test::read_file(targets[0]) == expected0);
    EXPECT_TRUE(velmor_test::read_file(targets[1]) == expected1);

    auto all = calls();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.front().get<std::string>("call"), "init_baremetal_recovery");
    EXPECT_EQ(all.front().get<std::string>("id"), recovery_id);
    std::vector<std::string> disks;
    for (const auto& [k, v] : all.front().get_child("disks")) {
      std::vector<std::string> f;
      for (const auto& [k2, v2] : v) f.push_back(v2.data());
      disks.push_back(f.at(0) + "|" + f.at(1) + "|" + f.at(2));
    }
    EXPECT_EQ(disks, (std::vector<std::string>{"pool/img0|s1|" + recovery_id + "-0", "img1|s2|" + recovery_id + "-1"}));
    EXPECT_EQ(all.back().get<std::string>("call"), "finish_baremetal_recovery");
    EXPECT_EQ(count_calls("read"), 6u);

    // Progress in steps of five, each once, ending at 100%.
    int last = -1;
    for (const auto& t : job.texts()) {
      if (t.rfind("Progress : ", 0) != 0) continue;
      int p = std::stoi(t.substr(11));
      EXPECT_EQ(p % 5, 0) << t;
      EXPECT_GT(p, last) << t;
      last = p;
    }
    EXPECT_EQ(last, 100);
    const std::uint64_t total = 65536 + 131072 + 4096 + 4096 + 65536 + 8192;
    auto texts = job.texts();
    EXPECT_TRUE(has(texts, "Bare Metal recovery process is replicating data into target machine."));
    EXPECT_TRUE(has(texts, "Bare Metal recovery completed, data size is " + std::to_string(total) + "."));
  }
}

// A GPT source disk copied onto a target 256 MiB larger: the partition's
// bytes land as they were, and the target's GPT is whole, its backup header
// and array at the target's end (sgdisk finds no problem). The same copy
// onto a target of the source's size leaves the source's bytes as they are.
TEST_F(baremetal_test, a_gpt_copied_onto_a_larger_disk_ends_at_that_disk_end) {
  const fs::path gpt = dir / "gpt.img";
  constexpr std::uint64_t source_bytes = 8 * MiB;
  velmor_test::make_gpt_image(gpt, source_bytes, "-n 1:2048:+4M -t 1:0700");
  sources[0] = velmor_test::read_file(gpt);
  sources[0].replace(MiB, 4 * MiB, velmor_test::noise(4 * MiB, 5));
  velmor_test::write_file(images[0], sources[0]);
  ranges_json = "[[";
  for (std::uint64_t at = 0; at < source_bytes; at += MiB)
    ranges_json += (at ? ", [" : "[") + std::to_string(at) + ", 1048576]";
  ranges_json += "], [[524288, 65536]]]";
  serve("");
  for (std::uint64_t grown : {256 * MiB, std::uint64_t{0}}) {
    SCOPED_TRACE(grown ? "larger" : "same size");
    platform::disks::remove_disk(1);
    fs::remove(targets[0]);
    targets[0] = make_disk(dir.path(), 1, source_bytes + grown);
    server::baremetal_recovery r(job, detail(false));
    ASSERT_TRUE(open(r));
    const std::string written = velmor_test::read_file(targets[0]);
    ASSERT_EQ(written.size(), source_bytes + grown);
    EXPECT_TRUE(written.compare(MiB, 4 * MiB, sources[0], MiB, 4 * MiB) == 0) << "the partition's bytes differ";
    std::string out;
    EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(targets[0]) + " 2>&1 | grep -q 'No problems found'"), 0)
        << (velmor_test::sh("sgdisk -v " + velmor_test::quoted(targets[0]), &out), out);
    if (!grown) {
      EXPECT_TRUE(written == sources[0]) << "a copy onto a disk of the source's size changed it";
    }
  }
}

// A dropped connection, an answer for another range, a short payload, a
// claimed length that the payload does not hold, and a compressed payload
// that is no LZ4 block or decodes to another length each fail the copy; the
// appliance is still told the copy is over, and nothing lands off range.
TEST_F(baremetal_test, a_bad_answer_fails_the_copy_and_finish_is_still_sent) {
  struct bad_case {
    const char* name;
    std::string script;
  };
  const bad_case cases[] = {
      {"dropped connection", R"("drop": [1048576])"},
      {"off range", R"("shift": {"1048576": 65536})"},
      {"short payload", R"("short": [1048576])"},
      {"claimed length", R"("claim": {"1048576": 262144})"},
      {"bad LZ4 block", R"("lz4_bad": [1048576])"},
      {"LZ4 block of another length", R"("lz4_short": [1048576])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::resize_file(targets[0], 0);
    fs::resize_file(targets[0], 4 * MiB);
    fs::remove(dir / "calls.jsonl");
    serve(c.script);
    {
      std::lock_guard g(job.lock);
      job.messages.clear();
    }
    server::baremetal_recovery r(job, detail(false));
    EXPECT_FALSE(open(r));
    EXPECT_TRUE(has(job.texts(), "Bare Metal recovery process failed to read data from storage service."));
    EXPECT_EQ(count_calls("finish_baremetal_recovery"), 1u);
    const std::string written = velmor_test::read_file(targets[0]);
    EXPECT_TRUE(written.substr(MiB, 512 * KiB) == std::string(512 * KiB, '\0')) << "a bad block was written";
    EXPECT_TRUE(velmor_test::read_file(targets[1]) == std::string(2 * MiB, '\0')) << "the next disk was copied";
  }
}

TEST_F(baremetal_test, a_refused_init_and_an_unopenable_target) {
  serve(R"("refuse_init": "no such replica")");
  server::baremetal_recovery r(job, detail(false));
  EXPECT_FALSE(open(r));
  EXPECT_TRUE(has(job.texts(),
                  "Unable to retrieve data range information from the appliance's storage service 127.0.0.1."));
  EXPECT_EQ(count_calls("finish_baremetal_recovery"), 0u);

  // A target that cannot be opened is no copied disk.
  serve("");
  class unopenable : public server::baremetal_recovery {
   public:
    unopenable(server::disk_recovery_owner& j, const detail_type& d) : disk_recovery(j, d), baremetal_recovery(j, d) {}
    disk::universal_rw_ptr open_target_disk(const std::string& name) override {
      return name == "b" ? nullptr : baremetal_recovery::open_target_disk(name);
    }
  };
  unopenable u(job, detail(false));
  EXPECT_FALSE(open(u));
  EXPECT_TRUE(has(job.texts(), "Bare Metal recovery process failed to replicate data into target disk \\\\.\\PhysicalDrive2."));
  EXPECT_EQ(count_calls("finish_baremetal_recovery"), 1u);
}

// With deduplication a range whose bytes the target already holds is sent
// with its checksum and not transferred again.
TEST_F(baremetal_test, matching_checksums_skip_a_range) {
  std::string prefilled(4 * MiB, '\0');
  prefilled.replace(MiB, 128 * KiB, slice(sources[0], MiB, 128 * KiB));
  velmor_test::write_file(targets[0], prefilled);
  serve("");
  server::baremetal_recovery r(job, detail(false, true));
  ASSERT_TRUE(open(r));
  std::size_t with_checksum = 0;
  for (const auto& c : calls())
    if (c.get<std::string>("call") == "read" && !c.get<std::string>("checksum").empty()) ++with_checksum;
  EXPECT_EQ(with_checksum, 6u);
  const std::uint64_t total = 65536 + 131072 + 4096 + 4096 + 65536 + 8192;
  EXPECT_TRUE(has(job.texts(), "Bare Metal recovery completed, data size is " + std::to_string(total) +
                                   ". (Deduped size " + std::to_string(131072) + ")"));
  EXPECT_TRUE(velmor_test::read_file(targets[0]).substr(0, 65536) == slice(sources[0], 0, 65536));
}

// The kit disk's first MiB goes only to the header file; a range across the
// MiB is split there. A header left by an earlier run does not stop the
// copy; the new boot disk is then presented through the built adapter host
// as the unit the conversion writes, and finish puts the header on the disk.
TEST_F(baremetal_test, the_kit_disks_first_mib_goes_to_the_header_file) {
  ranges_json = "[[[0, 4096], [1044480, 8192], [2097152, 4096]], []]";
  serve("");
  start_adapter();
  if (!host) return;
  fs::create_directories(folder.jobs());
  velmor_test::write_file(folder.jobs() / "winpe_boot_disk_header.blk", "left by an earlier run");
  velmor_test::write_file(folder.jobs() / "winpe_boot_disk_header.blk.bk", "older");
  kit_baremetal r(job, detail(false), 1, folder.jobs());
  ASSERT_TRUE(open(r)) << host->log() << ::testing::PrintToString(job.texts());
  EXPECT_EQ(count_calls("read"), 3u);
  const std::string disk = velmor_test::read_file(targets[0]);
  EXPECT_TRUE(disk.substr(0, MiB) == kit_image.substr(0, MiB)) << "the kit's first MiB was written";
  EXPECT_TRUE(disk.substr(MiB, 4096) == slice(sources[0], MiB, 4096));
  EXPECT_TRUE(disk.substr(2 * MiB, 4096) == slice(sources[0], 2 * MiB, 4096));
  std::ifstream in(folder.jobs() / "winpe_boot_disk_header.blk", std::ios::binary);
  server::data_block header;
  ASSERT_TRUE(in && header.read(in));
  EXPECT_EQ(header.offset, 0u);
  ASSERT_EQ(header.data.size(), MiB);
  std::string expected(MiB, '\0');
  expected.replace(0, 4096, slice(sources[0], 0, 4096));
  expected.replace(0x0FF000, 0x1000, slice(sources[0], 0x0FF000, 0x1000));
  EXPECT_TRUE(header.data == expected);
  // The boot unit: the header, then the copied disk; the kit entry names it.
  ASSERT_EQ(host->shown().size(), 1u);
  EXPECT_EQ(r.disk_number("a"), static_cast<std::int32_t>(host->shown()[0].number));
  EXPECT_TRUE(velmor_test::read_file(host->shown()[0].backing) == expected) << "the area before C: is the header";
  EXPECT_EQ(velmor_test::read_file(folder.jobs() / "winpe_boot_disk_header.blk.bk"),
            velmor_test::read_file(folder.jobs() / "winpe_boot_disk_header.blk"));
  EXPECT_TRUE(r.finish("a"));
  EXPECT_TRUE(host->shows(0)) << host->log();
  EXPECT_TRUE(velmor_test::read_file(targets[0]).substr(0, MiB) == expected) << "the header was not written back";
}

// Four workers over many small ranges of the kit disk, a quarter of them in
// its first MiB (one header file they all update), with checksums read from
// the target: every byte lands once where it belongs and the progress only
// grows. A connection dropped late in the run fails the copy and still ends
// it on the appliance.
TEST_F(baremetal_test, four_workers_over_many_ranges_meet_in_the_header_and_the_progress) {
  start_adapter();
  if (!host) return;
  std::ostringstream r;
  std::string expected = kit_image, header(MiB, '\0');
  r << "[[";
  for (std::uint64_t at = 0; at < 4 * MiB; at += 16 * KiB) {
    r << (at ? ", " : "") << "[" << at << ", " << 8 * KiB << "]";
    if (at < MiB)
      header.replace(at, 8 * KiB, slice(sources[0], at, 8 * KiB));
    else
      expected.replace(at, 8 * KiB, slice(sources[0], at, 8 * KiB));
  }
  r << "], []]";
  ranges_json = r.str();
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "whole");
    velmor_test::write_file(targets[0], kit_image);
    fs::remove(dir / "calls.jsonl");
    fs::remove_all(folder.jobs());
    serve(drop ? R"("drop": [3670016])" : R"("lz4": [1064960, 2097152])");
    {
      std::lock_guard g(job.lock);
      job.messages.clear();
    }
    kit_baremetal k(job, detail(false, true), 1, folder.jobs());
    EXPECT_EQ(open(k), !drop) << host->log();
    k.cleanup();
    EXPECT_TRUE(host->shows(0)) << host->log();
    EXPECT_EQ(count_calls("finish_baremetal_recovery"), 1u);
    int last = -1;
    for (const auto& t : job.texts()) {
      if (t.rfind("Progress : ", 0) != 0) continue;
      const int p = std::stoi(t.substr(11));
      EXPECT_GT(p, last) << t;
      last = p;
    }
    if (drop) {
      EXPECT_TRUE(has(job.texts(), "Bare Metal recovery process failed to read data from storage service."));
      EXPECT_LT(last, 100);
      continue;
    }
    EXPECT_EQ(last, 100);
    EXPECT_TRUE(has(job.texts(), "Bare Metal recovery completed, data size is " + std::to_string(2 * MiB) + "."));
    EXPECT_EQ(count_calls("read"), 256u);
    EXPECT_TRUE(velmor_test::read_file(targets[0]) == expected);
    std::ifstream in(folder.jobs() / "winpe_boot_disk_header.blk", std::ios::binary);
    server::data_block h;
    ASSERT_TRUE(in && h.read(in));
    EXPECT_TRUE(h.data == header) << "a header write was lost";
  }
}

// The writes that reach one target file, counted as they are made.
namespace target_writes {
std::atomic<int> count{0};
std::string path;
void observe(const std::string& native_path, std::uint64_t, platform::DWORD) {
  if (native_path == path) ++count;
}
}  // namespace target_writes

// A job whose messages take long to record, as the job's spacing of a
// second makes them: at the first progress step it stays inside the call
// until the target has taken eight more writes (for real, at most two
// seconds), and notes how long that took.
class slow_message_owner : public owner_stub {
 public:
  void record_message(std::int32_t level, const server::message_format& m) override {
    owner_stub::record_message(level, m);
    bool first = false;
    if (m.format() != "Progress : %1%" || !waiting.compare_exchange_strong(first, true)) return;
    const int before = target_writes::count;
    const auto began = std::chrono::steady_clock::now();
    while (target_writes::count < before + 8 && std::chrono::steady_clock::now() - began < std::chrono::seconds(2))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    writes_meanwhile = target_writes::count - before;
  }
  std::atomic<bool> waiting{false};
  std::atomic<long long> waited_ms{-1};
  std::atomic<int> writes_meanwhile{0};
};

// While one worker says a progress step, the other workers go on copying:
// the queue they share is not held for the message. The steps are still
// said once each, ascending, up to 100%, and every range lands.
TEST_F(baremetal_test, the_other_workers_copy_on_while_a_progress_step_is_said) {
  std::ostringstream r;
  std::string expected(4 * MiB, '\0');
  r << "[[";
  for (std::uint64_t at = 0; at < 4 * MiB; at += 16 * KiB) {
    r << (at ? ", " : "") << "[" << at << ", " << 8 * KiB << "]";
    expected.replace(at, 8 * KiB, slice(sources[0], at, 8 * KiB));
  }
  r << "], []]";
  ranges_json = r.str();
  serve("");
  slow_message_owner owner;
  owner.id = job.id;
  target_writes::path = fs::canonical(targets[0]).string();
  target_writes::count = 0;
  platform::power_cut::arm(target_writes::observe);
  bool opened = false;
  {
    server::baremetal_recovery recovery(owner, detail(false));
    opened = open(recovery);
  }
  platform::power_cut::disarm();
  ASSERT_TRUE(opened) << ::testing::PrintToString(owner.texts());
  EXPECT_TRUE(velmor_test::read_file(targets[0]) == expected);
  ASSERT_TRUE(owner.waiting);
  std::cout << "while the first step was said, " << owner.writes_meanwhile << " writes in " << owner.waited_ms
            << " ms\n";
  EXPECT_GE(owner.writes_meanwhile, 8) << "the other workers waited for the message (" << owner.waited_ms << " ms)";
  int last = -1;
  for (const auto& t : owner.texts()) {
    if (t.rfind("Progress : ", 0) != 0) continue;
    const int p = std::stoi(t.substr(11));
    EXPECT_GT(p, last) << t;
    last = p;
  }
  EXPECT_EQ(last, 100);
}

}  // namespace
