#include "platform/scm/service_runner.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/scm/service_manager.hpp"
#include "platform/utf.hpp"

namespace platform::scm {

namespace {

std::mutex state_lock;
std::condition_variable terminated;
bool termination_requested = false;
const service_application* current = nullptr;

sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGQUIT}) sigaddset(&set, s);
  return set;
}

void accept_stop() {
  std::lock_guard g(state_lock);
  termination_requested = true;
  terminated.notify_all();
}

void deliver(int signal) {
  const service_application* app;
  {
    std::lock_guard g(state_lock);
    app = current;
  }
  if (!app) return;
  switch (signal) {
    case SIGUSR1:
      if (app->pause) app->pause();
      break;
    case SIGUSR2:
      if (app->resume) app->resume();
      break;
    default:
      if (!app->stop || app->stop()) accept_stop();
      break;
  }
}

}  // namespace

int run_service(const service_application& application) {
  sigset_t set = control_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  {
    std::lock_guard g(state_lock);
    current = &application;
    termination_requested = false;
  }
  std::thread control([set] {
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      if (signal == SIGQUIT) return;  // the run operation has returned
      deliver(signal);
    }
  });
  int result = application.run ? application.run() : 0;
  ::pthread_kill(control.native_handle(), SIGQUIT);
  control.join();
  std::lock_guard g(state_lock);
  current = nullptr;
  return result;
}

void wait_for_termination_request() {
  std::unique_lock lk(state_lock);
  terminated.wait(lk, [] { return termination_requested; });
}

void request_stop() {
  int sig = SIGTERM;
  std::thread([sig] { deliver(sig); }).join();
}

std::wstring started_service_name() {
  const char* name = std::getenv(service_mark_variable);
  return name ? utf8_to_wide(name) : std::wstring();
}

std::vector<std::wstring> start_parameters() {
  std::vector<std::wstring> result;
  const char* text = std::getenv(start_parameters_variable);
  if (!text || !*text || started_service_name().empty()) return result;
  std::string all = text;
  std::size_t begin = 0;
  while (begin <= all.size()) {
    std::size_t end = all.find('\n', begin);
    if (end == std::string::npos) end = all.size();
    result.push_back(utf8_to_wide(all.substr(begin, end - begin)));
    begin = end + 1;
  }
  return result;
}

}  // namespace platform::scm
