// The dump of a stored replication job: found by its path or by its id in
// the jobs folder, its machine and request printed with the secrets masked.
#include "client/program/parser_command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "client/jobs/job_kinds.hpp"
#include "client/replication/client_job.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"
#include "tessel/common/strings.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;

struct owner : client::replication::job_owner {
  std::string get_machine_id() override { return "machine-7"; }
  bool is_registered() override { return false; }
};

struct parser_command : ::testing::Test {
  velmor_test::temp_dir program{"client-program"};
  void SetUp() override { platform::set_program_folder(program.path()); }
  void TearDown() override { platform::set_program_folder({}); }
  static std::string run(const std::wstring& value) {
    std::ostringstream out;
    EXPECT_EQ(client::parser_command(value, out), 0);
    return out.str();
  }
};

TEST_F(parser_command, a_job_is_found_by_path_or_by_id_and_its_secrets_stay_hidden) {
  const std::string id = "6b29fc40-ca47-1067-b31d-00dd010662da";
  quill::create_client_job r;
  r.type = quill::job_type::type(1);
  r.server = {"10.1.2.3"};
  quill::connection webdav;
  webdav.id = "repository-9";
  webdav.type = quill::folder_type::WEBDAV;
  webdav.detail.remote.username = "alice";
  webdav.detail.remote.password = std::string("s3cret-pass");
  r.connections = {webdav};
  owner me;
  auto job = client::replication::create_replication_job(me, id, r);
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->save_config());
  const fs::path file = client::jobs_folder() / (id + ".src");
  ASSERT_TRUE(fs::exists(file));

  struct {
    std::wstring value;
    bool redirected;
  } cases[] = {
      {file.wstring(), false},
      {tessel::from_utf8(id), true},
      {L"elsewhere/" + tessel::from_utf8(id) + L".txt", true},
  };
  for (const auto& k : cases) {
    const std::string out = run(k.value);
    SCOPED_TRACE(out);
    const std::string retry = "' doesnot exist. Try to dump '" + file.string() + "'.";
    EXPECT_EQ(out.find(retry) != std::string::npos, k.redirected);
    EXPECT_NE(out.find("Machine ID : machine-7\n"), std::string::npos);
    EXPECT_NE(out.find("repository-9"), std::string::npos);
    EXPECT_NE(out.find("10.1.2.3"), std::string::npos);
    EXPECT_EQ(out.find("s3cret-pass"), std::string::npos);
  }
  const std::string missing = run(L"0f0f0f0f-0000-0000-0000-000000000000");
  const std::string expected_path = (client::jobs_folder() / "0f0f0f0f-0000-0000-0000-000000000000.src").string();
  EXPECT_NE(missing.find("'0f0f0f0f-0000-0000-0000-000000000000' doesnot exist. Try to dump '" + expected_path + "'."),
            std::string::npos);
  EXPECT_NE(missing.find("'" + expected_path + "' doesnot exist."), std::string::npos);
  EXPECT_EQ(missing.find("Machine ID"), std::string::npos);
}

}  // namespace
