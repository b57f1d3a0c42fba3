// What the serving programs share once they run as a service: the service
// callbacks over their app, the body on its own thread until a stop request,
// the log level from the service's arguments, and each server served alone.
#pragma once
#include <thrift/server/TServer.h>
#include <thrift/transport/TServerSocket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
// Waits, at most the time given, until the body that run_until_stop_request
// started has returned (its servers' workers joined with it); true when it
// has. A program waits here before it ends, so that no thread it made is
// left unjoined.
bool wait_for_body_end(std::chrono::milliseconds timeout);

// Sets the log level from a --level among the service's arguments; other
// arguments are ignored, unreadable ones logged.
void apply_service_log_level(const std::vector<std::wstring>& args);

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

// The servers of a program, each served alone on a thread of its own, and
// their stop. A stop may come at any instant: before the servers start (then
// none starts), while one is starting (it is stopped once its gate opens) or
// while they serve. The stop returns once the serving threads are joined, so
// that the process may end without a thread of a server left unjoined.
class server_group {
 public:
  using server_map = std::map<std::string, std::shared_ptr<apache::thrift::server::TServer>>;

  // Serves every server (logged as kind name) and returns once all have
  // ended and their threads are joined.
  void serve_all(const wchar_t* kind, const server_map& servers);
  // Stops every server once it can be interrupted and waits until
  // serve_all has returned; false when timeout ran out first (a server that
  // did not start in time, or one that does not end).
  bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct entry {
    const wchar_t* kind;
    std::string name;
    std::shared_ptr<apache::thrift::server::TServer> server;
    std::shared_ptr<listening_gate> gate;
  };
  std::mutex m_;
  std::condition_variable done_;
  std::vector<entry> servers_;  // under m_
  bool stopping_ = false;       // under m_
  bool serving_ = false;        // under m_: serve_all has started threads it has not joined
};

}  // namespace cloud::quill
