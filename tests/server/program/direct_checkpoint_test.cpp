// A checkpoint asked over the image intake of the server's own handler:
// the handler finds the writing job of the id in its job table, the intake's
// writer of that job finishes its targets with the comment, the job takes
// its checkpoint and runs its command file. Without an active writer the
// answer is false and nothing runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../writing/file_target.hpp"
#include "common/connections/t_curl_client.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "platform/process_env.hpp"
#include "server/program/server_service_handler.hpp"
#include "server/writing/writing_job.hpp"
#include "tessel/common/strings.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;

const char* const job_id = "5d2c9a7e-1b3f-4c8d-9e0a-6f7b8c9d0e1f";
constexpr std::uint64_t MiB = 1 << 20;

TEST(server_direct_checkpoint, a_checkpoint_over_the_intake_reaches_the_writer_the_job_and_its_command_file) {
  velmor_test::temp_dir dir{"checkpoint"};
  const fs::path program = dir / "program", repo = dir / "repo", out = dir / "command.txt";
  for (const auto& f : {program, repo}) fs::create_directories(f);
  platform::set_program_folder(program);
  ::setenv("DAVROOT", repo.c_str(), 1);
  struct reset {
    ~reset() {
      ::unsetenv("DAVROOT");
      platform::set_program_folder({});
      apache::thrift::transport::TCurlClient::set_ca_file("");
    }
  } reset_after;
  writing_test::target_settings target;
  target.file = dir / "target.img";
  target.size = 4 * MiB;
  velmor_test::write_file(target.file, std::string(target.size, '\0'));
  writing_test::register_file_writer(quill::detect_type::OPENSTACK_DISK, target);

  auto certs = velmor_test::peers::make_test_certificates(dir / "pki");
  apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string());
  velmor_test::peers::test_console console(certs);
  console.handler()->with_state([&](auto& s) {
    quill::writing_job_create_detail d;
    d.detect_type = quill::detect_type::OPENSTACK_DISK;
    d.disks = {writing_test::key};
    d.conn.type = quill::folder_type::LOCAL_FOLDER;
    d.conn.detail.local.path = repo.string();
    s.writing_details[job_id] = d;
  });

  server::server_service_handler handler(false);
  quill::create_job_detail create;
  create.type = quill::job_type::writing_job;
  create.management = {"127.0.0.1"};
  create.port = console.port();
  quill::job_trigger t;
  t.type = quill::trigger_type::interval;
  t.start = "2099-Jan-01 00:00:00";
  t.interval = 60;
  create.triggers = {t};
  handler.create_job(job_id, create);
  auto job = std::dynamic_pointer_cast<server::writing_job>(handler.get_writing_job_ptr(job_id));
  ASSERT_TRUE(job);
  job->execute();  // takes its detail from the console; nothing to write yet

  // The job's command file records its arguments.
  const fs::path command = fs::path(tessel::to_utf8(server::jobs_folder())) / (std::string(job_id) + ".cmd");
  velmor_test::write_file(command, "printf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> '" + out.string() + "'\n");

  EXPECT_FALSE(handler.take_checkpoint(job_id, "early")) << "no writer is active for the job yet";
  EXPECT_FALSE(fs::exists(out)) << "the command file ran without a checkpoint";

  quill::create_image_info image;
  image.name = "{0f8fad5b-d9cb-469f-a165-70867728950e}_7c9e6679-7425-40de-944b-e07fc1f90001";
  image.base = writing_test::key;
  image.size = static_cast<std::int64_t>(target.size);
  image.replica_id = job_id;
  image.__set_cdp(true);
  quill::connection c;
  c.type = quill::folder_type::LOCAL_FOLDER;
  c.detail.local.path = repo.string();
  image.connections.insert(c);
  std::string id;
  handler.create(id, image);
  ASSERT_FALSE(id.empty()) << "the continuous image was refused";
  ASSERT_EQ(handler.write(id, 0, std::string(4096, 'w')), 4096);

  const std::string comment = R"({"quiescent":true})";
  EXPECT_TRUE(handler.take_checkpoint(job_id, comment));
  {
    std::lock_guard g(target.m);
    ASSERT_EQ(target.finishes.size(), 1u);
    EXPECT_EQ(target.finishes[0], "00000000-0000-0000-0000-000000000000|1|" + comment);
  }
  EXPECT_EQ(velmor_test::read_file(out), job->get_current_snapshot() + "|checkpoint|" + comment + "\n");
  EXPECT_EQ(velmor_test::read_file(target.file).substr(0, 4096), std::string(4096, 'w'));

  ASSERT_TRUE(handler.close(id, false));
  EXPECT_FALSE(handler.take_checkpoint(job_id, "late")) << "the writer went idle with the image";
  EXPECT_EQ(velmor_test::read_file(out).find("late"), std::string::npos);
  handler.terminate();
  writing_test::settings = nullptr;
}

}  // namespace
