// The server handler's calls for protection jobs: the client job's pushes
// and journals, the check-item results, and the refusal of a TLS job's push
// on a plain listener.
#include <gtest/gtest.h>

#include "platform/process_env.hpp"
#include "server/program/service_mode.hpp"
#include "server/program/server_service_handler.hpp"
#include "server/protection/listener_kind.hpp"
#include "server/protection/physical_reading_job.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;

const char* const job_id = "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}";
// The same id as above in the form the handler files it under: lower case, no braces, and a suffix
// for the kind of job. Calls may pass the id in the braced form.
const std::wstring key = L"1b4e28ba-2fa1-11d2-883f-0016d3cca427.prt";

// Opens the handler's job table to the tests. Both lookups index it directly, so an unknown key
// gives an empty pointer instead of an exception.
class open_handler : public server::server_service_handler {
 public:
  open_handler() : server_service_handler(false) {}
  std::shared_ptr<server::physical_reading_job> job(const std::wstring& k = key) {
    // The cast also gives null for a job of another kind, so a test that expects one has to use
    // any_job.
    return std::dynamic_pointer_cast<server::physical_reading_job>(jobs[k]);
  }
  std::shared_ptr<server::server_job> any_job(const std::wstring& k) { return jobs[k]; }
};

quill::create_job_detail reading_detail() {
  quill::create_job_detail d;
  d.type = quill::job_type::physical_reading_job;
  d.management = {"127.0.0.1"};
  quill::job_trigger t;
  t.type = quill::trigger_type::interval;
  // The first run lies far ahead, so the schedule does not start the job while a test is running.
  t.start = "2099-Jan-01 00:00:00";
  t.interval = 60;
  d.triggers = {t};
  return d;
}

class handler_calls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program folder has to point at the temporary one before the job is created.
    platform::set_program_folder(dir.path());
    quill::job_detail out;
    handler.create_job(out, job_id, reading_detail());
    ASSERT_TRUE(handler.job());
  }
  void TearDown() override { platform::set_program_folder({}); }

  // Declared before the handler and so destroyed after it: the folder still exists while the
  // handler and its jobs are torn down.
  velmor_test::temp_dir dir{"program"};
  open_handler handler;
};

TEST_F(handler_calls, pushes_and_journals_reach_the_protection_job) {
  quill::client_job_detail d;
  d.updated_time = "2024-Apr-10 09:00:05";
  EXPECT_TRUE(handler.update_client_job_detail(job_id, d));
  EXPECT_TRUE(handler.update_client_job_processing_journal(job_id, "init", "cdr"));
  EXPECT_TRUE(handler.update_client_job_complete_journal(job_id, "J1"));
  quill::create_client_job c;
  handler.get_client_job_create_detail(c, job_id);
  EXPECT_EQ(c.previous_journals, "J1");
  // The processing call passed "init", but after the completing call the initial journals read
  // back empty and only "J1" is handed on as previous.
  EXPECT_EQ(c.initial_journals, "");
}

// A protection job that drives no client job (a shared-folder one, also a
// ".prt" job) answers its client job's calls with false and a default
// record; a key with no job is not found.
TEST_F(handler_calls, calls_for_another_kind_of_protection_job_answer_false) {
  const char* const other = "{2C5F39CB-3FB2-11D2-883F-0016D3CCA428}";
  auto d = reading_detail();
  d.type = quill::job_type::file_reading_job;
  quill::job_detail out;
  handler.create_job(out, other, d);
  ASSERT_TRUE(handler.any_job(L"2c5f39cb-3fb2-11d2-883f-0016d3cca428.prt"));
  quill::client_job_detail detail;
  EXPECT_FALSE(handler.update_client_job_detail(other, detail));
  EXPECT_FALSE(handler.update_client_job_processing_journal(other, "init", "cdr"));
  EXPECT_FALSE(handler.update_client_job_complete_journal(other, "J1"));
  quill::create_client_job c;
  // Filled beforehand to show that the call resets the record; an output left untouched would fail
  // the comparison with a default one.
  c.previous_journals = "left";
  handler.get_client_job_create_detail(c, other);
  EXPECT_EQ(c, quill::create_client_job());
  try {
    handler.update_client_job_complete_journal("aaaaaaaa-0000-0000-0000-000000000001", "J1");
    // Reached only when nothing was thrown. FAIL records the failure and returns, so the catch
    // below cannot swallow it.
    FAIL() << "no invalid_operation";
  } catch (const quill::invalid_operation& e) {
    EXPECT_EQ(e.why, "Job \"aaaaaaaa-0000-0000-0000-000000000001.prt\" is not found.");
  }
}

TEST_F(handler_calls, check_items_of_a_missing_job_name_it) {
  try {
    std::map<int8_t, std::vector<std::string>> out;
    handler.update_checkitems_result(out, "aaaaaaaa-0000-0000-0000-000000000001", {{1, {{"x", 0}}}});
    FAIL() << "no invalid_operation";
  } catch (const quill::invalid_operation& e) {
    EXPECT_EQ(e.code, quill::exception_code::EXCEPTION_JOB_NOT_FOUND);
    // Here the message names the id as it was passed, while the journal calls name the key with
    // its suffix.
    EXPECT_EQ(e.why, "job 'aaaaaaaa-0000-0000-0000-000000000001' is missing");
    EXPECT_EQ(e.format, e.why);
  }
  std::map<int8_t, std::vector<std::string>> out;
  // An existing job without check items is no error: the call returns normally and leaves the
  // result empty.
  handler.update_checkitems_result(out, job_id, {{1, {{"x", 0}}}});
  EXPECT_TRUE(out.empty()) << "the job has no check items";
  // The job exists but is a reading job, so asking for it as a writing job gives null.
  EXPECT_FALSE(handler.get_writing_job_ptr(job_id));
}

TEST_F(handler_calls, a_tls_job_is_not_heard_on_a_plain_listener) {
  // The detail is a copy, so the changed transport takes effect only when it is set back on the
  // job.
  auto k = handler.job()->get_reading_detail();
  k.transmit_type = quill::transport_type::RPC_SSL;
  handler.job()->set_kind_detail(k);
  server::plain_listener_marker marker;
  // A Thrift server calls getContext before it handles a request and freeContext after it. Making
  // both calls by hand lets the handler call between them count as arriving on the plain listener.
  void* ctx = marker.getContext("update_client_job_complete_journal", nullptr);
  EXPECT_THROW(handler.update_client_job_complete_journal(job_id, "forged"), quill::invalid_operation);
  marker.freeContext(ctx, "update_client_job_complete_journal");
  // The refusal must come before any change, so the pushed journal may not have been stored.
  EXPECT_NE(handler.job()->get_previous_journals(), "forged");
  EXPECT_TRUE(handler.update_client_job_complete_journal(job_id, "J2")) << "the TLS listener is heard";
  EXPECT_EQ(handler.job()->get_previous_journals(), "J2");
}

TEST_F(handler_calls, the_server_tests_the_repository_starts_cascading_jobs_and_interrupts_the_group) {
  auto job = handler.job();
  quill::connection own;
  own.type = quill::folder_type::LOCAL_FOLDER;
  own.detail.local.path = dir.path().string();
  EXPECT_TRUE(job->test_connection(own));
  own.detail.local.path = (dir.path() / "missing").string();
  EXPECT_FALSE(job->test_connection(own)) << "a repository folder that is not there is not ready";

  // The branch's cascading job is created under the branch key, forwarding
  // to the branch's machine.
  const char* const cascading_id = "{C0FFEE00-0000-0000-0000-000000000001}";
  quill::cascading tree;
  tree.branches[cascading_id].machine_id = "m1";
  tree.branches[cascading_id].conn.type = quill::folder_type::WEBDAV;
  EXPECT_NO_THROW(job->run_cascading_jobs(tree));
  // Checked before any_job, whose indexing would itself add an empty entry for a missing key. The
  // key is again the bare lower-case id, here with the suffix of a cascading job.
  ASSERT_TRUE(handler.has_job(L"c0ffee00-0000-0000-0000-000000000001.cas"));
  auto forwarding = handler.any_job(L"c0ffee00-0000-0000-0000-000000000001.cas");
  ASSERT_TRUE(forwarding);
  EXPECT_EQ(forwarding->get_create_detail().machine_id, "m1");
  EXPECT_EQ(forwarding->get_create_detail().type, quill::job_type::cascading_job);

  // A job of this job's group that the scheduler holds: kept while its id
  // is wanted (in any form), interrupted once it is not.
  const char* const member_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca428";
  auto member = reading_detail();
  // The group is the first job's id in its bare form, which ties the new job to it. The two ids
  // differ only in their last digit.
  member.group = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  quill::job_detail out;
  handler.create_job(out, member_id, member);
  auto sibling = handler.job(L"1b4e28ba-2fa1-11d2-883f-0016d3cca428.prt");
  ASSERT_TRUE(sibling);
  // The wanted id comes braced and in upper case, though the job was created with the bare
  // lower-case form. Comparing the raw strings would miss it and interrupt a job that is still
  // wanted.
  job->interrupt_scheduled_jobs({{L"{1B4E28BA-2FA1-11D2-883F-0016D3CCA428}", L"m1"}});
  EXPECT_FALSE(sibling->is_stopped());
  job->interrupt_scheduled_jobs({});
  EXPECT_TRUE(sibling->is_stopped());
  // An empty wanted list stops the other members of the group but not the job that makes the call.
  EXPECT_FALSE(job->is_stopped());
}

TEST_F(handler_calls, in_pulling_mode_only_wanted_branches_answer_checksums) {
  auto job = handler.job();
  auto k = job->get_reading_detail();
  // The two branches differ in their folder type: in pulling mode the WEBDAV one stays a target
  // and the LOCAL_FOLDER one drops out. Passing true brings back both, whatever the mode.
  k.connections.branches["b1"].machine_id = "m1";
  k.connections.branches["b1"].conn.type = quill::folder_type::WEBDAV;
  k.connections.branches["b2"].machine_id = "m2";
  k.connections.branches["b2"].conn.type = quill::folder_type::LOCAL_FOLDER;
  job->set_kind_detail(k);
  EXPECT_EQ(job->checksum_targets().size(), 2u);
  server::pulling_mode = true;
  auto targets = job->checksum_targets();
  auto cleanup = job->checksum_targets(true);
  // The mode is shared by the whole process. It is put back before the assertions, since a failing
  // ASSERT leaves the test at once and would carry the mode into later tests.
  server::pulling_mode = false;
  ASSERT_EQ(targets.size(), 1u);
  // Targets are keyed by machine id, not by the branch key "b1".
  EXPECT_EQ(targets.begin()->first, "m1");
  EXPECT_EQ(cleanup.size(), 2u);
}

}  // namespace
