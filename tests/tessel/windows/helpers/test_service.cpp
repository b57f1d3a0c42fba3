// A program that plays a service for the tests: it runs until it is asked
// to stop (the termination signal) and then ends with the exit code given
// after --exit-code (0 by default).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--exit-code") == 0) exit_code = std::atoi(argv[i + 1]);
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  while (!stop_requested) sigsuspend(&previous);
  return exit_code;
}
