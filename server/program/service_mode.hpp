// Service mode: the application object that the service framework runs. Its
// run operation starts the service body on a thread of its own and waits
// for the stop request; the service body builds the worker pool, the
// handler, the processors and the listeners, each listener served on a
// thread of its own.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/server/TServer.h>

#include "common/services/serving.hpp"

namespace cloud::quill {
class worker_pool;
}

namespace server {

class server_service_handler;

// Whether the management console's calls arrive through the exchange relay.
extern std::atomic<bool> pulling_mode;

// The listener ports.
constexpr int image_port = 20000;
constexpr int ssl_port = 20001;
constexpr int http_port = 20002;

class main_app {
 public:
  explicit main_app(std::vector<std::wstring> args) : args_(std::move(args)) {}
  ~main_app();

  // Runs the service body and blocks until a stop was accepted; 0.
  int run_service();
  void service_main();
  bool on_service_stop();
  bool on_service_pause();
  bool on_service_resume();

  // Stops the listeners, waiting a bounded time for their threads.
  void shutdown();

 private:
  std::vector<std::wstring> args_;
  std::shared_ptr<server_service_handler> handler_;
  std::shared_ptr<cloud::quill::worker_pool> pool_;
  cloud::quill::server_group listeners_;
  std::atomic<bool> handler_ready_{false};
};

}  // namespace server
