#include "common/services/serving.hpp"

#include <boost/program_options.hpp>
#include <thread>

#include "tessel/common/trace_log.hpp"

namespace cloud::quill {

using tessel::trace_log;

int run_until_stop_request(std::function<void()> body) {
  std::thread thread(std::move(body));
  thread.detach();
  platform::scm::wait_for_termination_request();
  return 0;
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

std::shared_ptr<apache::thrift::transport::TServerSocket> keep_alive(
    std::shared_ptr<apache::thrift::transport::TServerSocket> socket) {
  socket->setKeepAlive(true);
  return socket;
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

}  // namespace cloud::quill
