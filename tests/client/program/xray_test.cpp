// The client's x-ray archives: its logs and job files, whole or of one job.
#include <gtest/gtest.h>

#include <sstream>

#include "client/program/client_service_handler.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/archive.hpp"
#include "test_support.hpp"

namespace {

class xray_test : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_program_folder(dir.path());
    std::filesystem::create_directories(dir / "logs");
    std::filesystem::create_directories(dir / "jobs");
    velmor_test::write_file(dir / "logs" / "client.log", "line\n");
    velmor_test::write_file(dir / "jobs" / "6b29fc40.src", "job");
    velmor_test::write_file(dir / "jobs" / "6b29fc40.src.status", "status");
    velmor_test::write_file(dir / "jobs" / "6b29fc40.src.backup", "old");
    velmor_test::write_file(dir / "jobs" / "6b29fc40.src.tmp", "half");
    velmor_test::write_file(dir / "jobs" / "6b29fc40.chk", "check");
    velmor_test::write_file(dir / "jobs" / "7c00.src", "other");
    velmor_test::write_file(dir / "jobs" / "removing.json", "list");
    velmor_test::write_file(dir / "jobs" / "empty.src", "");
  }
  void TearDown() override { platform::set_program_folder({}); }

  // Which of the names the archive holds.
  static std::vector<std::string> held(const std::string& archive, const std::vector<std::string>& names) {
    std::stringstream stream(archive);
    auto zip = tessel::archive::unzip::open(stream);
    std::vector<std::string> out;
    if (!zip) return out;
    for (const auto& n : names)
      if (zip->contains(n)) out.push_back(n);
    return out;
  }

  velmor_test::temp_dir dir{"client-xray"};
  const std::vector<std::string> names = {"logs/client.log",     "jobs/6b29fc40.src",     "jobs/6b29fc40.src.status",
                                          "jobs/6b29fc40.src.backup", "jobs/6b29fc40.src.tmp", "jobs/6b29fc40.chk",
                                          "jobs/7c00.src",       "jobs/removing.json",    "jobs/empty.src"};
};

TEST_F(xray_test, the_whole_archive_and_one_jobs_archive_select_their_files) {
  client::client_service_handler h(L"", false);
  std::string all;
  h.take_xray(all);
  EXPECT_EQ(held(all, names), (std::vector<std::string>{"logs/client.log", "jobs/6b29fc40.src",
                                                         "jobs/6b29fc40.src.status", "jobs/7c00.src",
                                                         "jobs/removing.json", "jobs/empty.src"}));
  std::string one;
  h.take_job_xray(one, "6b29fc40");
  EXPECT_EQ(held(one, names), (std::vector<std::string>{"logs/client.log", "jobs/6b29fc40.src",
                                                         "jobs/6b29fc40.src.status", "jobs/6b29fc40.chk",
                                                         "jobs/removing.json"}));
}

}  // namespace
