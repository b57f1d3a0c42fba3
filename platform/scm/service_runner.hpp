// The service framework for a program that the service control manager runs
// as a service: a run operation on the calling thread and the control
// requests stop, pause and resume. With no service control manager here the
// service runs in the foreground: the termination signal and the interrupt
// (SIGTERM, SIGINT) are the stop request, SIGUSR1 pause and SIGUSR2 resume.
// A control thread waits for these signals (blocked in every other thread)
// and calls the handlers; a stop accepted by its handler ends the wait of
// wait_for_termination_request.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace platform::scm {

struct service_application {
  std::function<int()> run;
  std::function<bool()> stop;
  std::function<bool()> pause;
  std::function<bool()> resume;
};

// Runs the application's run operation on the calling thread, with the
// control thread serving the requests, and returns what run returned. Call
// it before any other thread is started, so that they all leave the signals
// to the control thread.
int run_service(const service_application& application);

// The service name the service control manager gave this process when it
// started it; empty for a process it did not start.
std::wstring started_service_name();
// The start parameters it was given (empty when none or not started so).
std::vector<std::wstring> start_parameters();

// Blocks until a stop request was accepted (run calls it).
void wait_for_termination_request();

// Delivers a control request as the control thread would (tests and the
// in-process callers).
void request_stop();

}  // namespace platform::scm
