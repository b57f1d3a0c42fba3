// What the serving programs share once they run as a service: the service
// callbacks over their app, the body on its own thread until a stop request,
// the log level from the service's arguments, and each server served alone.
#pragma once
#include <thrift/server/TServer.h>
#include <thrift/transport/TServerSocket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scm/service_runner.hpp"

namespace cloud::quill {

// The service framework's callbacks over an app with run_service and
// on_service_stop, _pause and _resume.
template <class App>
platform::scm::service_application service_callbacks(App& app) {
  return {[&app] { return app.run_service(); }, [&app] { return app.on_service_stop(); },
          [&app] { return app.on_service_pause(); }, [&app] { return app.on_service_resume(); }};
}

// Starts the body on a detached thread and returns 0 once a stop request
// was accepted.
int run_until_stop_request(std::function<void()> body);

// Sets the log level from a --level among the service's arguments; other
// arguments are ignored, unreadable ones logged.
void apply_service_log_level(const std::vector<std::wstring>& args);

// The socket with keep-alive set.
std::shared_ptr<apache::thrift::transport::TServerSocket> keep_alive(
    std::shared_ptr<apache::thrift::transport::TServerSocket> socket);

// Opens once a server can be interrupted: its serve has made its socket and
// the interruption pair (the server's preServe), or it has ended. A server's
// stop before that point touches what its serving thread is still making,
// so whoever stops a server that may be starting waits here first.
class listening_gate : public apache::thrift::server::TServerEventHandler {
 public:
  void preServe() override { open(); }
  void open();
  // True once open; false when the time ran out first.
  bool wait_open(std::chrono::milliseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Serves until the server stops. A server that cannot open its port, or
// fails later, ends alone (logged as "<kind> <name> failed"); the others go on.
// The gate, when given, is opened however serve ends.
void serve_alone(const wchar_t* kind, const std::string& name, apache::thrift::server::TServer& server,
                 listening_gate* gate = nullptr);

}  // namespace cloud::quill
