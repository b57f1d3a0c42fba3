// A protection pass end to end: the Python client job streams a real ext4
// disk image into the real image intake (served on loopback) as the pass's
// image. The server side runs in a child process that is killed with
// SIGKILL mid-stream and started again from its files; or it reports to the
// test console over HTTPS. The stored image, replayed by the image reader,
// equals the disk and e2fsck finds it clean.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "client_job_peer.hpp"
#include "common/connections/t_curl_client.hpp"
#include "common/disk/disk_uri.hpp"
#include "disk_images.hpp"
#include "fake_time.hpp"
#include "intake_stub.hpp"
#include "job_test_support.hpp"
#include "loopback_intake.hpp"
#include "loopback_port.hpp"
#include "peers/test_console.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "server/image_store/read_imagex.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "server/protection/physical_reading_job.hpp"

namespace {

using namespace jobs_test;
namespace fs = std::filesystem;

const char* const job_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const char* const set_id = "6a1d2f7e-0b3c-4d5e-8f90-123456789abc";
const std::string disk_id = "{0f8fad5b-d9cb-469f-a165-70867728950e}";

std::string disk_identity() {
  disk::disk_uri u;
  u.serial_number = "PEER-EXT4-0001";
  return u.to_string();
}

// The folders both server runs share.
struct server_files {
  velmor_test::temp_dir dir{"e2e"};
  fs::path program() const { return dir / "program"; }
  fs::path repo() const { return dir / "repo"; }
  fs::path db() const { return dir / "db"; }
  fs::path paths() const { return dir / "job-paths.txt"; }
  fs::path result() const { return dir / "result.txt"; }
};

// The job's creation record at the console: the disk, its repository.
quill::reading_job_create_detail reading_detail(const server_files& f) {
  quill::reading_job_create_detail k;
  k.addr = {"127.0.0.1"};
  k.server = {"127.0.0.1"};
  k.disks[disk_id] = disk_identity();
  k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
  k.connections.conn.detail.local.path = f.repo().string();
  k.__set_client_status_update_interval(1);
  return k;
}

// A small sparse ext4 disk made by mkfs from a folder of files; empty when
// mkfs failed.
fs::path make_ext4(const server_files& f) {
  fs::path content = f.dir / "content";
  fs::create_directories(content / "etc");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a configuration file\n";
  velmor_test::write_file(content / "etc" / "settings.conf", text);
  const std::string noise = velmor_test::noise(3 << 20, 7);
  velmor_test::write_file(content / "random.bin", noise);
  fs::path disk = f.dir / "disk.ext4";
  std::string out;
  if (velmor_test::sh("/usr/sbin/mkfs.ext4 -q -F -E root_owner=0:0 -d " + velmor_test::quoted(content) + " " +
                          velmor_test::quoted(disk) + " 16M",
                      &out) != 0)
    return {};
  return disk;
}

// The stored image replayed block by block by the image reader; empty when
// it cannot be read or is not closed.
std::string replay(const server_files& f, const std::string& image) {
  std::list<std::wstring> none;
  auto repo =
      std::dynamic_pointer_cast<server::local_connection_op>(server::connection_op::get_local_op(f.repo().string()));
  server::read_imagex reader(repo, image, nullptr, std::string("me"), none, none);
  auto journal = reader.get_journal_info();
  auto header = reader.get_image_info();
  if (!journal || !header || !header->closed) return {};
  std::string copy(header->size, '\0');
  for (std::uint64_t n = 0; n < journal->block_count; ++n) {
    std::int32_t bytes = 0;
    auto block = reader.get_image_block(header->get_block_name(n), bytes);
    std::vector<std::shared_ptr<server::data_block>> blocks;
    if (!block || !server::read_imagex::get_data_blocks(*block, blocks)) return {};
    for (const auto& d : blocks) copy.replace(d->offset, d->data.size(), d->data);
  }
  return copy;
}

// The number of calls of the name in the source's call file.
int count_calls(const fs::path& calls, const std::string& name) {
  int n = 0;
  std::ifstream in(calls);
  for (std::string line; std::getline(in, line);)
    if (line.find("\"call\": \"" + name + "\"") != std::string::npos) ++n;
  return n;
}

// The Python client job streaming the disk into the intake at the port.
std::unique_ptr<velmor_test::port_peer> start_source(const server_files& f, const fs::path& disk, int intake_port,
                                                     const std::string& pace, std::vector<std::string> more = {}) {
  std::vector<std::string> options = {"--image", disk.string(), "--intake-port", std::to_string(intake_port),
                                     "--pace", pace};
  options.insert(options.end(), more.begin(), more.end());
  return protection_test::start_client_job_peer(disk_identity(), set_id, f.dir / "calls.jsonl", options);
}

// The block files in the repository: an image name (a braced GUID, "_" and
// a GUID) followed by "-" and the block number.
int block_files(const fs::path& repo) {
  constexpr std::size_t image_length = 38 + 1 + 36;
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > image_length + 1 && name[image_length] == '-') ++n;
  }
  return n;
}

// Waits (for real, up to 30 s) until the intake holds two block files.
bool wait_for_blocks(const server_files& f) {
  for (int i = 0; i < 600; ++i) {
    if (block_files(f.repo()) >= 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The server side in this (child) process: the intake on the port and the
// protection job, created or loaded from its files, run once. The exit code
// is 0 when the pass ended replicated.
[[noreturn]] void server_side(const server_files& f, int intake_port, int source_port, bool load) {
  int code = 2;
  try {
    platform::set_program_folder(f.program());
    ::setenv("DAVROOT", f.repo().c_str(), 1);
    velmor_test::fake_time clock{load ? "2024-04-10 10:00:00" : "2024-04-10 09:00:00"};
    clock_pump pump{clock.clock};
    auto intake = std::make_shared<server::test::intake>(server::connection_op::get_local_op(f.db().string()),
                                                         server::connection_op::get_local_op(f.repo().string()));
    server::test::loopback_server served(intake, intake_port);
    fake_owner owner;
    server::register_protection_kinds();
    auto k = reading_detail(f);
    owner.console->reading_detail = k;
    std::shared_ptr<server::server_job> job;
    if (load) {
      std::ifstream in(f.paths());
      std::string config, status;
      std::getline(in, config);
      std::getline(in, status);
      job = server::server_job::load(&owner, platform::utf8_to_wide(config), platform::utf8_to_wide(status));
    } else {
      auto d = detail_of(quill::job_type::physical_reading_job);
      d.management = {"127.0.0.1"};
      job = server::server_job::create(&owner, job_id, d);
    }
    auto j = std::dynamic_pointer_cast<server::physical_reading_job>(job);
    if (!j) _exit(3);
    if (!load) {
      j->set_kind_detail(k);
      j->save();
      std::ofstream(f.paths()) << platform::wide_to_utf8(j->get_config_path()) << "\n"
                               << platform::wide_to_utf8(j->get_status_path()) << "\n";
    }
    j->set_client_job_op_maker([source_port](server::source_address s) {
      s.port = source_port;
      return server::make_thrift_client_job_op(s);
    });
    j->execute();
    auto p = j->get_progress();
    std::ofstream(f.result()) << j->get_state() << " " << (p.count(disk_id) ? p[disk_id]->out : "") << " "
                              << (p.count(disk_id) ? p[disk_id]->offset : 0) << "\n";
    code = j->get_state() == quill::job_state::job_state_replicated ? 0 : 1;
  } catch (const std::exception& e) {
    std::ofstream(f.result()) << "exception " << e.what() << "\n";
  }
  _exit(code);
}

pid_t start_server(const server_files& f, int intake_port, int source_port, bool load) {
  pid_t pid = ::fork();
  if (pid == 0) server_side(f, intake_port, source_port, load);
  return pid;
}


TEST(protection_end_to_end, a_server_killed_mid_stream_resumes_and_the_replica_is_exact) {
  server_files f;
  fs::create_directories(f.program());
  fs::create_directories(f.repo());
  fs::create_directories(f.db());
  fs::path disk = make_ext4(f);
  ASSERT_FALSE(disk.empty()) << "mkfs.ext4 failed";

  const int intake_port = velmor_test::unused_loopback_port();
  fs::path calls = f.dir / "calls.jsonl";
  auto source = start_source(f, disk, intake_port, "0.15");
  ASSERT_NE(source->port, 0) << "the source did not start";

  // The first server run is killed once the stream is under way.
  pid_t first = start_server(f, intake_port, source->port, false);
  ASSERT_GT(first, 0);
  bool streaming = wait_for_blocks(f);
  ::kill(first, SIGKILL);
  int status = 0;
  ::waitpid(first, &status, 0);
  ASSERT_TRUE(streaming) << "no block reached the intake";
  EXPECT_FALSE(fs::exists(f.result())) << "the first run was not killed mid-pass";
  EXPECT_LT(block_files(f.repo()), 10) << "the kill came after the stream";

  // Started again from its files, the job watches the same client job to
  // the end of the pass.
  pid_t second = start_server(f, intake_port, source->port, true);
  ASSERT_GT(second, 0);
  ASSERT_EQ(velmor_test::wait_exit(second, std::chrono::seconds(120)), 0) << velmor_test::read_file(f.result());
  std::istringstream result(velmor_test::read_file(f.result()));
  std::int32_t state = 0;
  std::string image;
  std::uint64_t offset = 0;
  result >> state >> image >> offset;
  EXPECT_EQ(image, disk_id + "_" + set_id);
  EXPECT_EQ(offset, fs::file_size(disk));
  EXPECT_EQ(count_calls(calls, "create_job"), 1) << "the restarted job kept its client job";
  EXPECT_GE(count_calls(calls, "intake_open"), 1) << "the stream went on into the restarted intake\n" << velmor_test::read_file(calls);

  // The stored image, replayed by the image reader, is the disk.
  std::string copy = replay(f, image);
  EXPECT_TRUE(copy == velmor_test::read_file(disk)) << "the replica differs from the disk";
  fs::path replica = f.dir / "replica.ext4";
  velmor_test::write_file(replica, copy);
  std::string out;
  EXPECT_EQ(velmor_test::sh("/usr/sbin/e2fsck -fn " + velmor_test::quoted(replica), &out), 0) << out;
}

TEST(protection_end_to_end, a_source_killed_mid_stream_comes_back_and_the_pass_completes) {
  server_files f;
  fs::create_directories(f.repo());
  fs::create_directories(f.db());
  fs::path disk = make_ext4(f);
  ASSERT_FALSE(disk.empty()) << "mkfs.ext4 failed";
  program_folder folder;
  ::setenv("DAVROOT", f.repo().c_str(), 1);
  auto intake = std::make_shared<server::test::intake>(server::connection_op::get_local_op(f.db().string()),
                                                       server::connection_op::get_local_op(f.repo().string()));
  server::test::loopback_server served(intake);
  fs::path calls = f.dir / "calls.jsonl";
  const int port = velmor_test::unused_loopback_port();
  const std::vector<std::string> kept = {"--state", (f.dir / "source-state.json").string(), "--port",
                                         std::to_string(port)};
  auto source = start_source(f, disk, served.port(), "0.1", kept);
  ASSERT_EQ(source->port, port) << "the source did not start";

  velmor_test::fake_time clock;
  clock_pump pump{clock.clock};
  fake_owner owner;
  owner.console->reading_detail = reading_detail(f);
  server::register_protection_kinds();
  auto j = std::dynamic_pointer_cast<server::physical_reading_job>(
      server::server_job::create(&owner, job_id, detail_of(quill::job_type::physical_reading_job)));
  ASSERT_TRUE(j);
  j->set_client_job_op_maker([port](server::source_address s) {
    s.port = port;
    return server::make_thrift_client_job_op(s);
  });
  std::thread run([&] { j->execute(); });
  bool streaming = wait_for_blocks(f);
  ::kill(source->pid(), SIGKILL);
  source.reset();
  run.join();  // the silent source ends the run
  ASSERT_TRUE(streaming) << "no block reached the intake";
  EXPECT_NE(j->get_state(), quill::job_state::job_state_replicated);
  // Killed between the detail and the running question, the source's job
  // reads as stopped and the run ends at once; otherwise the silence runs
  // out the answer time and the source counts as unresponsive.
  const bool unresponsive = j->is_source_unresponsive();

  // The source comes back with its client job; the next runs take the pass
  // up again and complete it.
  source = start_source(f, disk, served.port(), "0.1", kept);
  ASSERT_EQ(source->port, port) << "the source did not start again";
  for (int i = 0; i < 5 && j->get_state() != quill::job_state::job_state_replicated; ++i) j->execute();
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_replicated);
  ::unsetenv("DAVROOT");

  EXPECT_EQ(count_calls(calls, "create_job"), 1) << "the pass kept its client job";
  EXPECT_EQ(count_calls(calls, "restarted"), 1);
  std::int64_t last = 0;
  for (const auto& r : owner.console->reading_reports()) {
    auto it = r.progress.find(disk_id);
    if (it == r.progress.end()) continue;
    EXPECT_GE(it->second.offset, last) << "progress moved back";
    last = it->second.offset;
  }
  EXPECT_EQ(last, static_cast<std::int64_t>(fs::file_size(disk)));
  bool resumed = false;
  for (const auto& m : j->get_messages()) resumed |= m.desc == "Source machine connection resumed.";
  EXPECT_EQ(resumed, unresponsive);
  EXPECT_TRUE(replay(f, disk_id + "_" + set_id) == velmor_test::read_file(disk)) << "the replica differs";
}

TEST(protection_end_to_end, the_console_over_https_sees_the_progress_rise_to_complete) {
  server_files f;
  fs::create_directories(f.repo());
  fs::create_directories(f.db());
  fs::path disk = make_ext4(f);
  ASSERT_FALSE(disk.empty()) << "mkfs.ext4 failed";
  auto certs = velmor_test::peers::make_test_certificates(f.dir / "pki");
  apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  velmor_test::peers::test_console console(certs);
  console.handler()->with_state([&](auto& s) { s.reading_details[job_id] = reading_detail(f); });

  program_folder folder;
  ::setenv("DAVROOT", f.repo().c_str(), 1);
  auto intake = std::make_shared<server::test::intake>(server::connection_op::get_local_op(f.db().string()),
                                                       server::connection_op::get_local_op(f.repo().string()));
  server::test::loopback_server served(intake);
  auto source = start_source(f, disk, served.port(), "0.02");
  ASSERT_NE(source->port, 0) << "the source did not start";
  {
    velmor_test::fake_time clock;
    clock_pump pump{clock.clock};
    console_owner owner({console.host()});
    server::register_protection_kinds();
    auto d = detail_of(quill::job_type::physical_reading_job);
    d.port = 0;
    auto j = std::dynamic_pointer_cast<server::physical_reading_job>(server::server_job::create(&owner, job_id, d));
    ASSERT_TRUE(j);
    j->set_client_job_op_maker([&](server::source_address s) {
      s.port = source->port;
      return server::make_thrift_client_job_op(s);
    });
    j->execute();
    EXPECT_EQ(j->get_state(), quill::job_state::job_state_replicated);
  }
  ::unsetenv("DAVROOT");
  apache::thrift::transport::TCurlClient::set_ca_file("");

  // What the console heard over HTTPS: the disk's progress never falls and
  // ends complete; the pass's messages; every call under the server's id.
  auto states = console.handler()->with_state([](auto& s) { return s.reading_states; });
  ASSERT_FALSE(states.empty());
  std::int64_t last = 0;
  int under_way = 0;
  const auto size = static_cast<std::int64_t>(fs::file_size(disk));
  std::set<std::string> messages;
  for (const auto& st : states) {
    EXPECT_EQ(st.id, job_id);
    for (const auto& h : st.histories) messages.insert(h.description);
    auto it = st.progress.find(disk_id);
    if (it == st.progress.end()) continue;
    EXPECT_GE(it->second.offset, last) << "progress moved back";
    last = it->second.offset;
    if (last > 0 && last < size) ++under_way;
  }
  EXPECT_EQ(last, size);
  EXPECT_GT(under_way, 0) << "the console saw the pass under way";
  EXPECT_EQ(states.back().state & quill::job_state::job_state_replicated, quill::job_state::job_state_replicated);
  EXPECT_TRUE(messages.count("Initiating protection process.")) << messages.size();
  for (const auto& s : console.handler()->with_state([](auto& s) { return s.sessions; })) EXPECT_EQ(s, "machine-1");
  EXPECT_GE(console.handler()->calls("get_reading_job_create_detail"), 1);
  EXPECT_TRUE(replay(f, disk_id + "_" + set_id) == velmor_test::read_file(disk));
}

}  // namespace
