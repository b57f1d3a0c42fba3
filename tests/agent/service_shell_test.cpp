// The service shell: the options of the command line, and the control
// handlers answering while the worker applies its start parameters.
#include <atomic>
#include <sstream>
#include <thread>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"
#include "platform/host_path.hpp"
#include "platform/process_env.hpp"
#include "tessel/windows/environment.hpp"

namespace agent_test {
namespace {

TEST(agent_options, help_wins_over_install_and_unknown_options_are_refused) {
  std::ostringstream out;
  EXPECT_TRUE(agent::build_service_options({L"--help", L"-i"}, L"/nowhere/agent", out));
  EXPECT_NE(out.str().find("service options"), std::string::npos);
  EXPECT_NE(out.str().find("Velmor Boot Agent"), std::string::npos);
  std::ostringstream none;
  EXPECT_FALSE(agent::build_service_options({}, L"/nowhere/agent", none));
  EXPECT_TRUE(none.str().empty());
  std::ostringstream bad;
  EXPECT_ANY_THROW(agent::build_service_options({L"--bogus"}, L"/nowhere/agent", bad));
  // The program answers an unknown option with an "[E] " line, exit code 0.
  std::ostringstream program;
  EXPECT_EQ(agent::agent_main({L"--bogus"}, program), 0);
  EXPECT_EQ(program.str().rfind("[E] ", 0), 0u) << program.str();
}

TEST_F(agent_folder_test, stop_pause_and_resume_answer_while_the_worker_sets_the_level) {
  tessel::trace_log_set_level(2);
  agent::main_app app({L"--level", L"5", L"extra"});
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread control([&] {
    while (!done.load()) {
      if (app.stop() && app.pause() && app.resume()) answered.fetch_add(1);
    }
  });
  // The worker keeps setting the level until the handlers have answered a
  // few times in between (bounded).
  for (int i = 0; i < 100000 && (i < 200 || answered.load() < 3); ++i) {
    tessel::trace_log_set_level(2);
    app.apply_start_parameters();
  }
  done = true;
  control.join();
  EXPECT_EQ(tessel::trace_log_get_level(), 5);
  EXPECT_GT(answered.load(), 0);
  const std::string text = log_text();
  EXPECT_NE(text.find("Stopping..."), std::string::npos);
  // Started at level 2, the argument list is never written.
  EXPECT_EQ(text.find("Arg List"), std::string::npos);
  // At level 4 it is.
  tessel::trace_log_set_level(4);
  app.apply_start_parameters();
  EXPECT_NE(log_text().find("---------- Arg List ---------"), std::string::npos);
}

// The log goes to "logs" of the common desktop; a machine without that
// folder has it in "logs" beside the program.
TEST_F(agent_folder_test, without_the_common_desktop_the_log_goes_beside_the_program) {
  const fs::path program = platform::host_path(tessel::windows::get_module_path());
  const std::wstring file = program.stem().wstring() + L".log";
  const fs::path users = platform::machine_root() / "Users";
  EXPECT_EQ(fs::path(agent::agent_log_path()), users / "Public" / "Desktop" / "logs" / file);
  fs::remove_all(users);
  velmor_test::write_file(users, "a file where the folder would be");
  EXPECT_EQ(agent::agent_log_path(), program.parent_path().wstring() + L"/logs/" + file);
}

}  // namespace
}  // namespace agent_test
