// The shared-folder protection job over an NFS export and a real image
// intake: its passes and their state word, the pass database committed only
// with the pass, the status read back by a second job object, a cancel
// during the waves (with the console's detail and status saves hammering
// the fields) resumed into the same image, and a reset that drops only its
// own open images.
#include <gtest/gtest.h>

#include "platform/clock.hpp"

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/registry.hpp"
#include "intake_fixture.hpp"
#include "job_test_support.hpp"
#include "platform/net/wnet.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "server/jobs/job_files.hpp"
#include "server/protection/file_reading_job.hpp"
#include "server/protection/physical_reading_job.hpp"
#include "server/protection/job_states.hpp"

namespace {

using namespace jobs_test;
namespace fs = std::filesystem;
using namespace server::job_states;

const char* const job_id = "6a1f0e2c-5b3d-4c7e-9f80-1a2b3c4d5e6f";
// Image names begin with a braced GUID.
const std::string disk_key = "{2f1e3d4c-5b6a-4789-8a0b-1c2d3e4f5a6b}";
constexpr std::uint64_t MiB = 1 << 20;

class probe : public server::file_reading_job {
 public:
  using file_reading_job::file_reading_job;
  using server_job::canceled;
  using server_job::interrupted;
  using server_job::removing;
  using server_job::state;
  using file_reading_job::discard_failed_image;
  void run() { execute(); }
  void reset_written() {
    tessel::windows::auto_lock l(field_lock());
    tessel::windows::auto_lock g(progress->lock);
    progress->progress = 0;
  }
  void attach(std::shared_ptr<server::management_link> l) { set_management_link(std::move(l)); }
};

class file_job : public ::testing::Test {
 protected:
  void SetUp() override {
    // A job's local repository is the server's DAVROOT.
    ::setenv("DAVROOT", f.repo.path().string().c_str(), 1);
    platform::set_machine_root(machine.path());
    platform::wnet_add_server(L"\\\\nas01", L"NFS Network", L"", L"");
    platform::wnet_add_nfs_export(L"nas01:/export", exported.path());
  }
  void TearDown() override {
    platform::set_machine_root({});
    ::unsetenv("DAVROOT");
  }

  std::shared_ptr<probe> make_job(const std::function<void(quill::reading_job_create_detail&)>& change = {}) {
    auto d = detail_of(quill::job_type::file_reading_job);
    auto j = std::make_shared<probe>(&owner, job_id, d);
    quill::reading_job_create_detail k;
    k.data_source.detail.remote.path = "nas01:/export";
    k.disks[disk_key] = "";
    k.connections.conn.type = quill::folder_type::LOCAL_FOLDER;
    k.connections.conn.detail.local.path = f.repo.path().string();
    k.worker_thread_number = 3;
    if (change) change(k);
    j->set_kind_detail(k);
    owner.console->reading_detail = k;
    j->attach(owner.get_management_link("k", "", d));
    j->set_image_store(intake.get(), [this](const std::set<quill::image_file_info>& images) {
      std::lock_guard g(m);
      for (const auto& i : images) removed.push_back(i.name);
      return true;
    });
    j->set_pass_settings([](const quill::reading_job_create_detail& d) {
      auto s = server::file_pass_settings::from(d);
      s.pause_ms = 10;
      s.watch_ms = 50;
      return s;
    });
    return j;
  }
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories((exported.path() / name).parent_path());
    std::ofstream(exported.path() / name, std::ios::binary) << bytes;
  }
  bool image_closed(const std::string& name) {
    server::image_file h;
    std::int32_t bytes = 0;
    if (!f.repo_op()->read_file(platform::utf8_to_wide(name), h, bytes, nullptr)) return false;
    return h.closed != 0 && h.is_canceled == 0;
  }
  std::vector<std::string> messages(probe& j) {
    std::vector<std::string> out;
    for (const auto& m : j.get_messages()) out.push_back(m.desc);
    return out;
  }
  static bool has(const std::vector<std::string>& list, const std::string& text) {
    for (const auto& s : list)
      if (s.find(text) != std::string::npos) return true;
    return false;
  }

  void canceled_pass(std::shared_ptr<probe>& j);

  velmor_test::temp_dir machine{"machine"}, exported{"export"};
  program_folder folder;
  fake_owner owner;
  server::test::folders f;
  std::shared_ptr<server::test::intake> intake = f.make();
  std::mutex m;
  std::vector<std::string> removed;
};

TEST_F(file_job, passes_commit_their_database_and_a_second_object_reads_the_status_back) {
  server::register_protection_kinds();
  put("a.bin", velmor_test::noise(40 * MiB, 1));
  put("docs/b.txt", "hello");
  auto j = make_job();
  j->run();
  EXPECT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  auto p1 = j->get_progress();
  ASSERT_TRUE(p1.present);
  EXPECT_TRUE(p1.completed);
  EXPECT_EQ(p1.base, disk_key);
  EXPECT_EQ(p1.out, disk_key + "_" + j->get_snapshot_id());
  EXPECT_TRUE(p1.parent.empty());
  EXPECT_TRUE(image_closed(p1.out));
  EXPECT_TRUE(fs::exists(j->main_database_path())) << "the pass's database became the main one";
  EXPECT_FALSE(fs::exists(j->snapshot_database_path()));
  EXPECT_GE(p1.progress, 40 * MiB + 5);

  // Unchanged: no pass, no error, no new id; the finished pass is settled.
  j->run();
  EXPECT_EQ(j->get_state(), st_none);
  EXPECT_TRUE(has(messages(*j), "has not changed"));

  // A deletion alone still makes a pass; a change in the second unit of
  // a.bin sends the file again (no checksums were asked for).
  fs::remove(exported.path() / "docs/b.txt");
  {
    std::fstream a(exported.path() / "a.bin", std::ios::in | std::ios::out | std::ios::binary);
    a.seekp(33 * MiB);
    a << "changed";
  }
  fs::last_write_time(exported.path() / "a.bin", fs::file_time_type::clock::now() + std::chrono::hours(1));
  j->run();
  EXPECT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
  auto p2 = j->get_progress();
  EXPECT_EQ(p2.parent, p1.out);
  EXPECT_NE(p2.out, p1.out);
  EXPECT_TRUE(image_closed(p2.out));

  // A second object of the job (as after a restart) reads the same record.
  auto again = std::make_shared<probe>(&owner, job_id, detail_of(quill::job_type::file_reading_job));
  ASSERT_TRUE(again->load_job_status(j->get_status_path()));
  auto p3 = again->get_progress();
  EXPECT_EQ(p3.out, p2.out);
  EXPECT_EQ(p3.parent, p2.parent);
  EXPECT_EQ(p3.completed, p2.completed);
  EXPECT_EQ(p3.progress, p2.progress);
  EXPECT_EQ(p3.backup, p2.backup);
  EXPECT_EQ(again->get_state(), st_sche_completed);
  EXPECT_EQ(again->get_snapshot_id(), j->get_snapshot_id());

  // The factory makes the kind from its type and key extension.
  auto made = server::server_job::create(&owner, "7b2e4c1d-0a9f-4e3b-8c6d-5f4e3d2c1b0a",
                                         detail_of(quill::job_type::file_reading_job));
  EXPECT_TRUE(std::dynamic_pointer_cast<server::file_reading_job>(made));
}

// The pass's image is created with the job's transmit type; over HTTPS in
// pulling mode its data goes to the port of the console's address.
TEST_F(file_job, the_image_takes_the_transmit_type_and_in_pulling_mode_the_consoles_port) {
  struct row {
    quill::transport_type::type transmit;
    bool pulling;
    const wchar_t* mgmt_addr;  // null: no value
    int port;
  };
  // The forms of the address are the frame's (reading_frame); here the
  // pass's image takes what the frame gives.
  const row rows[] = {
      {quill::transport_type::RPC_SSL, true, L"console:20443", 443},
      {quill::transport_type::HTTPS, true, L"console:20443", 20443},
      {quill::transport_type::HTTPS, true, L"console", 443},
  };
  put("a.txt", "alpha");
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(n);
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      if (r.mgmt_addr)
        key[L"MgmtAddr"] = std::wstring(r.mgmt_addr);
      else
        key[L"MgmtAddr"].remove();
    }
    owner.pulling = r.pulling;
    put("a.txt", "alpha " + std::to_string(n++));
    fs::last_write_time(exported.path() / "a.txt", fs::file_time_type::clock::now() + std::chrono::hours(n));
    auto j = make_job([&](quill::reading_job_create_detail& k) { k.transmit_type = r.transmit; });
    velmor_test::log_capture log(4);
    j->run();
    EXPECT_EQ(j->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*j));
    const std::wstring line = L"(transmit type " + std::to_wstring(static_cast<int>(r.transmit)) + L", port " +
                              std::to_wstring(r.port) + L").";
    EXPECT_EQ(log.count(line), 1u) << platform::utf8_to_wide(::testing::PrintToString(log.lines()));
  }
  owner.pulling = false;
}

// Runs a first pass over six files of 20 MiB and cancels it once more
// than one file is in the image, while the console's detail calls and
// status saves run beside the workers.
void file_job::canceled_pass(std::shared_ptr<probe>& j) {
  for (int i = 0; i < 6; ++i) put("f" + std::to_string(i) + ".bin", velmor_test::noise(20 * MiB, 10 + i));
  j = make_job();
  std::atomic<bool> done{false};
  std::atomic<int> details{0};
  std::thread console([&] {
    while (!done) {
      quill::job_detail d;
      j->get_job_detail(d, boost::posix_time::ptime());
      if (d.r.progress.count(disk_key) && d.r.progress[disk_key].progress > static_cast<std::int64_t>(20 * MiB))
        j->cancel();
      j->save_job_status();
      ++details;
    }
  });
  j->run();
  done = true;
  console.join();
  EXPECT_GT(details.load(), 0);
  auto stopped = j->get_progress();
  ASSERT_TRUE(stopped.present);
  EXPECT_FALSE(stopped.completed);
  EXPECT_EQ(j->get_state() & ~server::reading_job::error_bit, st_replicating);
  EXPECT_TRUE(fs::exists(j->snapshot_database_path())) << "the pass's database waits for the resume";
  EXPECT_TRUE(j->may_be_resumed());
}

// Workers, cancel, the console's detail and status saves together: the
// pass stops, keeps its image name and bitmaps, and the next run (of a
// second object, as after a restart) finishes the same image.
TEST_F(file_job, a_cancel_during_the_waves_resumes_into_the_same_image) {
  std::shared_ptr<probe> j;
  canceled_pass(j);
  if (HasFatalFailure()) return;
  auto stopped = j->get_progress();
  auto again = make_job();
  ASSERT_TRUE(again->load_job_status(j->get_status_path()));
  again->resume();
  EXPECT_TRUE(again->need_to_be_resumed());
  again->run();
  EXPECT_EQ(again->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*again));
  auto p = again->get_progress();
  EXPECT_EQ(p.out, stopped.out) << "the resumed pass wrote into the same image";
  EXPECT_TRUE(image_closed(p.out));
  // What the first run wrote was not sent again.
  EXPECT_LT(p.progress, 2 * 6 * 20 * MiB);
}

// The intake lost the image of the stopped pass (as after a kill before it
// kept its copies): the units the pass's database marks as copied are in
// no image, so the resumed pass copies every file again into a new one.
TEST_F(file_job, a_resumed_pass_whose_image_is_gone_copies_everything_again) {
  std::shared_ptr<probe> j;
  canceled_pass(j);
  if (HasFatalFailure()) return;
  const auto stopped = j->get_progress();
  intake->erase_instances({disk_key + "_"});
  for (const auto& e : fs::recursive_directory_iterator(f.db.path()))
    if (e.path().filename().string().rfind(stopped.out, 0) == 0) fs::remove(e.path());
  auto again = make_job();
  ASSERT_TRUE(again->load_job_status(j->get_status_path()));
  // The status as a kill before its first save after the writes left it.
  again->reset_written();
  again->resume();
  again->run();
  EXPECT_EQ(again->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*again));
  auto p = again->get_progress();
  EXPECT_EQ(p.out, stopped.out);
  EXPECT_TRUE(image_closed(p.out));
  EXPECT_GE(p.progress, 6 * 20 * MiB) << "units marked before the loss were not copied again";
}

// An intake that dies the moment it has closed an image, before its writer
// hears of the close (a kill -9 of the server at that instant).
class dying_at_close : public server::test::intake {
 public:
  using server::test::intake::intake;
  bool close2(const std::string& id, const bool canceled, const bool checkpoint) override {
    const bool closed = server::test::intake::close2(id, canceled, checkpoint);
    if (closed) ::_exit(0);
    return closed;
  }
};

// The server dies right after its intake closed the pass's image, before the
// job saved the pass as completed. The restarted intake holds the image as
// closed (it takes no more records); the resumed pass completes into that
// image, writes nothing again, and makes no second one.
TEST_F(file_job, a_pass_killed_right_after_its_image_closed_completes_on_resume) {
  put("a.bin", velmor_test::noise(3 * MiB, 21));
  put("docs/b.txt", "hello");
  ::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    auto dying = std::make_shared<dying_at_close>(f.db_op(), f.repo_op());
    intake = dying;
    auto j = make_job();
    j->run();
    ::_exit(3);  // the close never came
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's pass did not reach its close";

  intake = f.make();  // the restarted server's intake
  auto again = make_job();
  ASSERT_TRUE(again->load_job_status(again->get_status_path()));
  const auto before = again->get_progress();
  ASSERT_FALSE(before.completed);
  again->resume();
  again->run();
  EXPECT_EQ(again->get_state(), st_sche_completed) << ::testing::PrintToString(messages(*again));
  const auto p = again->get_progress();
  EXPECT_TRUE(p.completed);
  EXPECT_EQ(p.out, before.out) << "the resumed pass wrote into the same image";
  EXPECT_TRUE(image_closed(p.out));
  EXPECT_EQ(p.progress, before.progress) << "the resumed pass wrote again";
  int headers = 0;
  for (const auto& e : fs::directory_iterator(f.repo.path()))
    if (const auto n = e.path().filename().string(); n.rfind(disk_key + "_", 0) == 0 && n.size() == disk_key.size() + 37)
      ++headers;
  EXPECT_EQ(headers, 1) << "the resumed pass made another image";
}

TEST_F(file_job, reset_drops_only_its_own_open_images_and_starts_over) {
  put("a.bin", velmor_test::noise(3 * MiB, 3));
  auto j = make_job();
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed);
  auto p = j->get_progress();
  // Another job's image whose name starts with this job's key, left open.
  auto info = f.info("x");
  info.base = disk_key + "0";
  info.name = disk_key + "0_7c9e6679-7425-40de-944b-e07fc1f90ae7";
  std::string other;
  intake->create(other, info);
  ASSERT_FALSE(other.empty());
  j->reset();
  EXPECT_EQ(j->get_state(), st_none);
  EXPECT_EQ(j->get_progress().progress, 0u);
  {
    std::lock_guard g(m);
    EXPECT_NE(std::find(removed.begin(), removed.end(), p.out), removed.end());
  }
  EXPECT_NE(intake->write(other, 0, std::string(4096, 'x')), 0) << "another job's open image was dropped";
}

// The kind's keys in the status file as a second object reads them: no
// record (the empty text), two records (the last wins), a key the load
// needs missing. Then a failed pass that wrote nothing and whose image the
// intake does not hold: its names move back, the console is told to drop
// the snapshot, and the state word says so.
TEST_F(file_job, status_forms_and_a_failed_pass_that_wrote_nothing_discarded) {
  namespace pt = boost::property_tree;
  auto j = make_job();
  ASSERT_TRUE(j->save_job_status());
  const fs::path status = j->get_status_path();
  const std::string entry = status.filename().string() + ".txt";
  auto read_tree = [&] {
    auto text = server::job_files::extract_entry(status, entry, status.string() + ".tmp");
    pt::ptree t;
    EXPECT_TRUE(text.has_value());
    std::istringstream in(text.value_or("{}"));
    pt::read_json(in, t);
    return t;
  };
  auto write_tree = [&](const pt::ptree& t) {
    ASSERT_TRUE(server::job_files::write_archive(status, entry, server::job_files::to_json(t)));
  };
  auto loads = [&](probe& k) {
    try {
      return k.load_job_status(status.wstring());
    } catch (const std::exception&) {
      return false;
    }
  };
  pt::ptree tree = read_tree();
  EXPECT_EQ(tree.get<std::string>("progress"), "");
  {
    auto again = make_job();
    ASSERT_TRUE(loads(*again));
    EXPECT_FALSE(again->get_progress().present);
  }

  pt::ptree list;
  for (const char* name : {"first", "second"}) {
    pt::ptree o;
    o.put("out", disk_key + "_" + name);
    o.put("base", disk_key);
    o.put("parent", disk_key + "_before");
    o.put("backup", "7");
    list.push_back({"", o});
  }
  tree.put_child("progress", list);
  tree.put("snapshot_id", "2c9d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f");
  tree.put("state", st_replicating | server::reading_job::error_bit);
  write_tree(tree);
  auto again = make_job();
  ASSERT_TRUE(loads(*again));
  auto p = again->get_progress();
  ASSERT_TRUE(p.present);
  EXPECT_EQ(p.out, disk_key + "_second");
  EXPECT_EQ(p.backup, 7u);
  EXPECT_EQ(p.progress, 0u);

  // With data written to an image that cannot be reached nothing moves:
  // the image may still be closed as it should.
  {
    pt::ptree written = tree;
    written.get_child("progress").back().second.put("progress", "5");
    write_tree(written);
    auto w = make_job();
    ASSERT_TRUE(loads(*w));
    EXPECT_FALSE(w->discard_failed_image());
    EXPECT_EQ(w->get_progress().out, disk_key + "_second");
    EXPECT_EQ(w->get_progress().discard, "");
    write_tree(tree);
  }
  EXPECT_TRUE(again->discard_failed_image());
  p = again->get_progress();
  EXPECT_EQ(p.discard, disk_key + "_second");
  EXPECT_EQ(p.out, disk_key + "_before");
  EXPECT_EQ(again->get_state(), st_discard);
  EXPECT_EQ(owner.console->count("discard_snapshots"), 1u);

  for (const char* key : {"snapshot_id", "snapshot_time_stamp", "progress"}) {
    pt::ptree cut = tree;
    cut.erase(key);
    write_tree(cut);
    auto k = make_job();
    EXPECT_FALSE(loads(*k)) << key;
  }
}

// From outside a run: a job that never reached its share is prepared for
// removal without touching images; a pass left finished but uncommitted is
// committed by the resume test, which answers false; a removal while the
// job runs only sets the flags, and once it is idle the databases go.
// The resume test asks the management server whether the job lives at most
// once every 900 s, and again at once when the clock was set back.
TEST_F(file_job, the_resume_test_asks_whether_the_job_lives_once_every_900_seconds) {
  auto j = make_job();
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto asked = [&] { return owner.console->count("is_job_alive"); };
  const auto before = asked();
  j->may_be_resumed();
  EXPECT_EQ(asked(), before + 1);
  clock.advance(std::chrono::seconds(899));
  j->may_be_resumed();
  EXPECT_EQ(asked(), before + 1);
  clock.advance(std::chrono::seconds(1));
  j->may_be_resumed();
  EXPECT_EQ(asked(), before + 2);
  clock.set_utc(clock.utc_now() - std::chrono::hours(1));
  j->may_be_resumed();
  EXPECT_EQ(asked(), before + 3);
}

TEST_F(file_job, control_from_outside_a_run) {
  {
    auto fresh = make_job();
    EXPECT_TRUE(fresh->prepare_for_job_removing());
    std::lock_guard g(m);
    EXPECT_TRUE(removed.empty());
  }
  put("a.bin", velmor_test::noise(2 * MiB, 4));
  auto j = make_job();
  j->run();
  ASSERT_EQ(j->get_state(), st_sche_completed);
  const fs::path main = j->main_database_path(), snapshot = j->snapshot_database_path();
  ASSERT_TRUE(fs::exists(main));
  // As a finished pass whose commit did not happen before a restart.
  fs::copy_file(main, snapshot);
  fs::resize_file(main, 0);
  j->state = st_replicated;
  const auto reports = owner.console->count("update_reading_job_state");
  EXPECT_FALSE(j->need_to_be_resumed());
  EXPECT_EQ(j->get_state(), st_sche_completed);
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_GT(fs::file_size(main), 0u) << "the pass's database became the main one";
  EXPECT_GT(owner.console->count("update_reading_job_state"), reports);

  fs::copy_file(main, snapshot);
  std::promise<void> held, release;
  std::thread runner([&] {
    std::lock_guard g(j->run_lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  j->remove();
  EXPECT_TRUE(j->interrupted);
  EXPECT_TRUE(j->removing);
  EXPECT_TRUE(fs::exists(main) && fs::exists(snapshot)) << "a running job keeps its databases";
  EXPECT_FALSE(j->may_be_resumed());
  release.set_value();
  runner.join();
  j->remove();
  EXPECT_FALSE(fs::exists(main));
  EXPECT_FALSE(fs::exists(snapshot));
}

}  // namespace
