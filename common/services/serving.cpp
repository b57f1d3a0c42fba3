#include "common/services/serving.hpp"

#include <boost/program_options.hpp>
#include <algorithm>
#include <thread>

#include "platform/clock.hpp"

#include "tessel/common/trace_log.hpp"

namespace cloud::quill {

using tessel::trace_log;

namespace {

// Whether the body has returned; never destroyed, since the body's thread is
// detached.
struct body_end {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};
body_end& the_body_end() {
  static body_end* const e = new body_end;
  return *e;
}

}  // namespace

int run_until_stop_request(std::function<void()> body) {
  auto& end = the_body_end();
  {
    std::lock_guard g(end.m);
    end.done = false;
  }
  std::thread thread([body = std::move(body), &end] {
    body();
    std::lock_guard g(end.m);
    end.done = true;
    end.cv.notify_all();
  });
  thread.detach();
  platform::scm::wait_for_termination_request();
  return 0;
}

bool wait_for_body_end(std::chrono::milliseconds timeout) {
  auto& end = the_body_end();
  std::unique_lock g(end.m);
  return end.cv.wait_for(g, timeout, [&] { return end.done; });
}

void apply_service_log_level(const std::vector<std::wstring>& args) {
  namespace po = boost::program_options;
  try {
    po::options_description group("log level options");
    group.add_options()("level,l", po::value<int>(), "Change log level");
    po::variables_map vm;
    po::store(po::wcommand_line_parser(args).options(group).allow_unregistered().run(), vm);
    if (vm.count("level")) tessel::trace_log_set_level(vm["level"].as<int>());
  } catch (const std::exception& e) {
    trace_log(1, L"Cannot read the service arguments: %S", e.what());
  }
}

void listening_gate::open() {
  {
    std::lock_guard g(m_);
    open_ = true;
  }
  cv_.notify_all();
}

bool listening_gate::wait_open(std::chrono::milliseconds timeout) {
  std::unique_lock g(m_);
  return cv_.wait_for(g, timeout, [this] { return open_; });
}

void serve_alone(const wchar_t* kind, const std::string& name, apache::thrift::server::TServer& server,
                 listening_gate* gate) {
  try {
    server.serve();
  } catch (const std::exception& e) {
    trace_log(1, L"%s %S failed: %S", kind, name.c_str(), e.what());
  } catch (...) {
    trace_log(1, L"%s %S failed.", kind, name.c_str());
  }
  if (gate) gate->open();
}

void server_group::serve_all(const wchar_t* kind, const server_map& servers) {
  std::vector<std::thread> threads;
  {
    // A stop that came first finds nothing started; one that comes later
    // finds every server with its gate.
    std::lock_guard g(m_);
    if (stopping_) return;
    serving_ = true;
    for (const auto& [name, s] : servers) {
      auto gate = std::make_shared<listening_gate>();
      s->setServerEventHandler(gate);
      servers_.push_back({kind, name, s, gate});
      threads.emplace_back([kind, n = name, l = s, gate] { serve_alone(kind, n, *l, gate.get()); });
    }
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard g(m_);
    serving_ = false;
  }
  done_.notify_all();
}

bool server_group::stop(std::chrono::milliseconds timeout) {
  auto& clock = platform::current_clock();
  const std::uint64_t deadline = clock.tick_ms() + static_cast<std::uint64_t>(timeout.count());
  std::vector<entry> servers;
  {
    std::lock_guard g(m_);
    stopping_ = true;
    servers = servers_;
  }
  // A server is stopped only once its serve can be interrupted (or has
  // ended): a stop during its start would race with the making of its socket.
  bool all = true;
  for (auto& e : servers) {
    std::uint64_t now = clock.tick_ms();
    if (e.gate->wait_open(std::chrono::milliseconds(deadline > now ? deadline - now : 0))) {
      e.server->stop();
    } else {
      trace_log(1, L"%s %S did not start in time to be stopped.", e.kind, e.name.c_str());
      all = false;
    }
  }
  // Then the serving threads end and are joined.
  std::unique_lock lk(m_);
  return clock.wait_until(lk, done_, deadline, [this] { return !serving_; }) && all;
}

}  // namespace cloud::quill
