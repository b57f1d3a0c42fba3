// The boot agent's entry point.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "agent/agent.hpp"
#include "common/services/program_start.hpp"
#include "platform/process_env.hpp"

int main(int argc, char** argv) {
  platform::init_process_locale();
  int code = agent::agent_main(cloud::quill::wide_arguments(argc, argv), std::cout);
  std::cout.flush();
  std::fflush(nullptr);
  // The worker may still run (a stop request ends the service at once).
  ::_exit(code);
}
