#include <signal.h>

#include <string>
#include <vector>

#include "bmr/program/bmr_app.hpp"
#include "common/services/program_start.hpp"
#include "platform/process_env.hpp"

int main(int argc, char** argv) {
  platform::init_process_locale();
  // The stop signals are taken by the main thread alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::string command_line;
  for (int i = 0; i < argc; ++i) command_line += (i ? " " : "") + std::string(argv[i]);
  return bmr::run_bmr(cloud::quill::wide_arguments(argc, argv), command_line);
}
