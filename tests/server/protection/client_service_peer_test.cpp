// A protection pass against the Python client-service peer on loopback:
// the job connects, waits out a busy snapshot, creates the client job,
// merges its report and finishes the pass.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tessel/common/json_parser.hpp"
#include <csignal>
#include <fstream>
#include <sstream>

#include "client_job_peer.hpp"
#include "common/disk/disk_uri.hpp"
#include "fake_time.hpp"
#include "job_test_support.hpp"
#include "program_process.hpp"
#include "server/protection/physical_reading_job.hpp"

namespace {

using namespace jobs_test;
namespace fs = std::filesystem;

// The id the job is created under; the peer must log the same text as the "id" of its create_job
// call.
const char* const job_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// Handed to the peer at its start. Images are named from it: disk key "0" gives "0_" + set_id,
// both as the pass's output and as the next pass's parent.
const char* const set_id = "6a1d2f7e-0b3c-4d5e-8f90-123456789abc";

using peer_process = velmor_test::port_peer;

// Parses the peer's log, one JSON object per line in call order. A file that cannot be opened
// gives an empty list, while a line that is not JSON makes read_json throw and so fails the test.
std::vector<boost::property_tree::ptree> read_calls(const fs::path& file) {
  std::vector<boost::property_tree::ptree> calls;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    boost::property_tree::ptree t;
    boost::property_tree::read_json(s, t);
    calls.push_back(t);
  }
  return calls;
}

// Ties a job to a peer process through two shared values: the disk identity, which both sides must
// give alike, and the calls file, which the peer fills and the tests read back.
class client_service_peer : public ::testing::Test {
 protected:
  std::string disk_identity() {
    disk::disk_uri u;
    u.serial_number = "PEER-DISK-0001";
    return u.to_string();
  }
  // The peer lives as long as the returned pointer, so a test must hold it through its runs. A
  // port of 0 means it did not start, which callers check first.
  std::unique_ptr<peer_process> start(int busy, const std::string& relay_guid = "") {
    std::vector<std::string> options = {"--busy", std::to_string(busy)};
    if (!relay_guid.empty()) options.insert(options.end(), {"--relay-guid", relay_guid});
    return protection_test::start_client_job_peer(disk_identity(), set_id, calls_file, options);
  }
  // A job whose source is at addr: direct on the port, or, for a machine
  // GUID, through the relay ports.
  std::shared_ptr<server::physical_reading_job> make_job(int port, const std::string& addr = "127.0.0.1",
                                                         std::vector<int> relay_ports = {}) {
    // The kinds are registered before the job is created. The cast below must find a
    // physical_reading_job, since its result is used unchecked.
    server::register_protection_kinds();
    auto d = detail_of(quill::job_type::physical_reading_job);
    d.management = {"127.0.0.1"};
    auto j = std::dynamic_pointer_cast<server::physical_reading_job>(server::server_job::create(&owner, job_id, d));
    quill::reading_job_create_detail k;
    k.addr = {addr};
    k.server = {"127.0.0.1"};
    k.disks["0"] = disk_identity();
    k.__set_client_status_update_interval(15);
    j->set_kind_detail(k);
    // The console holds the same detail as the job because a run takes the console's one: the
    // status file test changes only this copy and expects its paths in the file.
    owner.console->reading_detail = k;
    // Ports are captured by value, as the maker runs during execute(), after make_job has
    // returned. Only the ports are replaced; the address stays the one the job chose.
    j->set_client_job_op_maker([port, relay_ports](server::source_address s) {
      s.port = port;
      s.relay_ports = relay_ports;
      return server::make_thrift_client_job_op(s);
    });
    return j;
  }

  // Declaration order matters here: the pump is built from the clock, and calls_file from dir.
  velmor_test::fake_time clock{"2024-04-10 09:00:00"};
  clock_pump pump{clock.clock};
  program_folder folder;
  fake_owner owner;
  velmor_test::temp_dir dir{"peer"};
  fs::path calls_file = dir.path() / "calls.jsonl";
};

// With busy set to 2, the requests go busy, busy, taken: three take_snapshots calls, of which the
// second and third are re-entries.
TEST_F(client_service_peer, a_pass_waits_out_a_busy_snapshot_and_finishes) {
  auto peer = start(2);
  ASSERT_NE(peer->port, 0) << "the peer did not start";
  auto j = make_job(peer->port);
  j->execute();
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_replicated);
  auto p = j->get_progress();
  ASSERT_EQ(p.count("0"), 1u);
  EXPECT_EQ(p["0"]->offset, 1u << 20);
  EXPECT_EQ(p["0"]->out, std::string("0_") + set_id);

  std::vector<std::string> names;
  int reentered = 0;
  for (const auto& c : read_calls(calls_file)) {
    names.push_back(c.get<std::string>("call"));
    // The name is tested first because get throws on a missing key, and "reenter" is only looked
    // for in take_snapshots entries.
    if (names.back() == "take_snapshots" && c.get<bool>("reenter")) ++reentered;
    if (names.back() == "create_job") {
      EXPECT_EQ(c.get<std::string>("id"), job_id);
      EXPECT_EQ(c.get_child("disks").front().second.get<std::string>("name"), std::string("0_") + set_id);
    }
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "take_snapshots"), 3);
  EXPECT_EQ(reentered, 2) << "the busy answers make the next requests re-entries";
  EXPECT_EQ(std::count(names.begin(), names.end(), "create_job"), 1);
  // The first run leaves the client's job in place; the single remove_job counted further down
  // therefore belongs to the second run.
  EXPECT_EQ(std::count(names.begin(), names.end(), "remove_job"), 0) << "the client stopped its job: next run";
  bool waited = false;
  for (const auto& m : j->get_messages())
    if (m.desc == "Please wait for snapshot processing on the source machine.") waited = true;
  EXPECT_TRUE(waited);
  // A second run opens the next pass over the first one's images.
  j->execute();
  // The log is never cleared between runs, so this reads both passes: made[0] is the first run's
  // creation and made[1] the second's.
  auto creates = read_calls(calls_file);
  std::vector<boost::property_tree::ptree> made;
  for (const auto& c : creates)
    if (c.get<std::string>("call") == "create_job") made.push_back(c);
  // An ASSERT, since made[1] is indexed below.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(std::count_if(creates.begin(), creates.end(),
                          [](const auto& c) { return c.template get<std::string>("call") == "remove_job"; }),
            1);
  // The parent is the image the first pass reported as its output.
  EXPECT_EQ(made[1].get_child("disks").front().second.get<std::string>("parent"), std::string("0_") + set_id);
  bool merged = false;
  for (const auto& m : j->get_messages())
    if (m.desc == "Client pass done.") merged = true;
  EXPECT_TRUE(merged) << "the client's messages are merged";
}

TEST_F(client_service_peer, a_source_known_by_its_machine_guid_is_reached_through_the_relay) {
  const std::string machine = "{8d3c1f52-7a41-4e0b-9c6d-2f1e0a9b8c7d}";
  auto relay = start(1, machine);
  ASSERT_NE(relay->port, 0) << "the relay did not start";
  // The first relay port has no listener; the second is the relay. The
  // source's own port is never asked.
  auto j = make_job(1, machine, {1, relay->port});
  j->execute();
  EXPECT_EQ(j->get_state(), quill::job_state::job_state_replicated);
  // A set, because a method may be relayed many times over a pass and only its presence matters.
  std::set<std::string> relayed;
  int creates = 0;
  // A relayed creation shows up twice in the log: as a "relay" entry with its method, and as the
  // "create_job" it leads to.
  for (const auto& c : read_calls(calls_file)) {
    auto name = c.get<std::string>("call");
    if (name == "create_job") ++creates;
    // Other entries are skipped before the relay's own keys are read, as get would throw where
    // they are absent.
    if (name != "relay") continue;
    relayed.insert(c.get<std::string>("method"));
    EXPECT_EQ(c.get<std::string>("addr"), machine) << "every relayed call names the machine";
    EXPECT_EQ(c.get<std::string>("session"), "");
  }
  EXPECT_EQ(creates, 1);
  for (const char* m : {"get_client_service_info_p", "enumerate_client_disks_p", "take_snapshots_p",
                        "create_client_job_p", "get_client_job_p", "verify_client_to_server_p"})
    EXPECT_TRUE(relayed.count(m)) << m;
  // The next pass goes the same way and completes the first.
  j->execute();
  // Counted over the whole log, both passes included.
  int removes = 0;
  for (const auto& c : read_calls(calls_file))
    if (c.get<std::string>("call") == "relay" && c.get<std::string>("method") == "remove_client_job_p") ++removes;
  EXPECT_EQ(removes, 1);
}

TEST_F(client_service_peer, a_machine_the_relay_does_not_know_is_not_reached) {
  auto relay = start(0, "{8d3c1f52-7a41-4e0b-9c6d-2f1e0a9b8c7d}");
  ASSERT_NE(relay->port, 0);
  // The job asks for a GUID other than the one the relay was started with.
  auto other = make_job(1, "5b2e9a10-0c4d-4f7e-8a1b-3c2d1e0f9a8b", {relay->port});
  other->execute();
  // The state is masked because it can carry other bits beside the error one.
  EXPECT_NE(other->get_state() & server::reading_job::error_bit, 0);
  EXPECT_EQ(other->get_messages().back().desc, "Server is unable to connect to source machine.");
  auto calls = read_calls(calls_file);
  // Shows that the relay was really contacted; on an empty log the loop below would pass without
  // checking anything.
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_NE(c.get<std::string>("call"), "create_job");
}

// Runs a Python script of the peers folder; its standard output.
std::string run_script(const std::vector<std::string>& arguments, int& code) {
  std::string command = "/usr/bin/python3";
  // Single quotes keep spaces and backslashes whole for the shell, so an argument must not itself
  // contain a single quote.
  for (const auto& a : arguments) command += " '" + a + "'";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // code is left as the caller set it, which is why the caller starts from -1.
  if (!p) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  // This is a wait status, not a plain exit code: 0 is a clean exit, but an exit with 1 reads as
  // 256.
  code = ::pclose(p);
  return out;
}

TEST_F(client_service_peer, the_status_file_reads_in_python) {
  auto peer = start(0);
  ASSERT_NE(peer->port, 0);
  auto j = make_job(peer->port);
  auto k = j->get_reading_detail();
  // Two spellings to be normalised: "C:/temp" must come out as "C:\temp", and "var/tmp" gains its
  // leading slash.
  k.excluded_paths = {"C:/temp", "var/tmp"};
  owner.console->reading_detail = k;
  j->execute();
  // The pass's snapshot stays in the status until the pass completes.
  ASSERT_EQ(j->get_state(), quill::job_state::job_state_replicated);
  int code = -1;
  auto out = run_script({std::string(PROTECTION_TEST_PEERS) + "/read_status_snapshots.py", "--gen",
                         PROTECTION_TEST_PY, fs::path(j->get_status_path()).string()},
                        code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find(std::string(set_id) + " 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("path C:\\temp\n"), std::string::npos) << out;
  EXPECT_NE(out.find("path /var/tmp\n"), std::string::npos) << out;
}

TEST_F(client_service_peer, an_unreachable_source_is_an_error_with_its_message) {
  auto j = make_job(1);  // nothing listens there
  j->execute();
  EXPECT_NE(j->get_state() & server::reading_job::error_bit, 0);
  // back() needs at least one message.
  ASSERT_FALSE(j->get_messages().empty());
  EXPECT_EQ(j->get_messages().back().desc, "Server is unable to connect to source machine.");
}

// A source that cannot be asked has not said its job is gone: only its own
// answer makes a job missing.
TEST_F(client_service_peer, a_source_that_cannot_be_asked_still_has_its_job) {
  server::source_address s;
  s.addr = {"127.0.0.1"};
  s.port = 1;  // nothing listens there
  auto op = server::make_thrift_client_job_op(s);
  // No initialize() came before, so nothing was asked; the job is presumed to exist rather than
  // reported missing.
  EXPECT_TRUE(op->is_client_job_existing("a-job"));
  // An empty id names no job, so the answer is false even without a source.
  EXPECT_FALSE(op->is_client_job_existing(""));
  EXPECT_FALSE(op->is_client_job_running("a-job"));
  EXPECT_TRUE(op->unanswered()) << "no source, no answer";
}

// The source's refusal ("no job") is an answer; a source gone since the
// connection gives none, and its "not running" says nothing.
TEST_F(client_service_peer, a_refusal_is_an_answer_and_a_source_gone_gives_none) {
  auto peer = start(0);
  ASSERT_NE(peer->port, 0) << "the peer did not start";
  server::source_address s;
  s.addr = {"127.0.0.1"};
  s.port = peer->port;
  auto op = server::make_thrift_client_job_op(s);
  std::string addr;
  ASSERT_TRUE(op->initialize(addr));
  EXPECT_FALSE(op->is_client_job_running("a-job"));
  // unanswered() speaks of the latest call, so it is read after each one.
  EXPECT_FALSE(op->unanswered());
  EXPECT_FALSE(op->is_client_job_existing("a-job"));
  EXPECT_FALSE(op->unanswered());
  quill::client_job_detail d;
  EXPECT_FALSE(op->get_client_job_detail("a-job", boost::posix_time::ptime(), d));
  EXPECT_FALSE(op->unanswered());
  // Ends the peer while the operation still holds its connection; the same three questions are
  // then put again.
  peer.reset();
  EXPECT_FALSE(op->is_client_job_running("a-job"));
  EXPECT_TRUE(op->unanswered());
  // The same id was refused a moment ago: the earlier answer is not remembered, and silence counts
  // as existing.
  EXPECT_TRUE(op->is_client_job_existing("a-job"));
  EXPECT_TRUE(op->unanswered());
  // False both with and without a source; only unanswered() tells the two apart.
  EXPECT_FALSE(op->get_client_job_detail("a-job", boost::posix_time::ptime(), d));
  EXPECT_TRUE(op->unanswered());
}

}  // namespace
