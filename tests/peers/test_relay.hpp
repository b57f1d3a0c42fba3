// An exchange relay for tests: the generated exchange_service processor,
// served over HTTPS on "/exchange" and over RPC (multiplexed name
// "exchange", TLS or plain) at 127.0.0.1. Callers place call messages for
// the polling machine and get its replies back:
// - in process, with call() or place();
// - from another process, through the caller port: a plain TCP listener
//   where a stock Thrift client (binary protocol, buffered transport) sends
//   calls as to the machine itself and reads the replies.
// receive() holds a poll open for hold_ms and then answers command_empty;
// tests can script the next answers (invalid_session, invalid_operation).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange_service.h"
#include "peers/https_thrift_peer.hpp"
#include "loopback_listener.hpp"
#include "peers/connection_acceptor.hpp"

namespace velmor_test::peers {

class test_relay;

class relay_handler : public cloud::quill::exchange_serviceIf {
 public:
  explicit relay_handler(test_relay& relay) : relay_(relay) {}
  void get_service_info(cloud::quill::service_info& out) override;
  void generate_session(std::string& out, const std::string& addr) override;
  void receive(cloud::quill::reverse_message& out, const std::string& session, const std::string& addr,
               const std::string& name) override;
  bool response(const std::string& session, const std::string& addr,
                const cloud::quill::reverse_message& response) override;

 private:
  test_relay& relay_;
};

class test_relay {
 public:
  enum class answer { message_or_empty, empty, invalid_session, invalid_operation };
  struct delivered {
    std::int64_t id;
    std::string command_from;
    std::string session;
    std::string addr;
    std::string data;
  };

  // session: the session the relay accepts; anything else is invalid_session.
  test_relay(const certificate_files& certificates, std::string session);
  ~test_relay();
  test_relay(const test_relay&) = delete;
  test_relay& operator=(const test_relay&) = delete;

  // HTTPS side: "127.0.0.1:<port>" with the path "/exchange".
  std::string https_host() const { return https_.host(); }
  https_thrift_peer& https() { return https_; }
  // RPC side, started on demand on an ephemeral port: TLS with the
  // certificate files, or plain. Returns the port.
  int start_rpc(bool tls);
  void stop_rpc();
  // Caller side for stock clients in other processes; returns the port.
  int start_caller_port();

  // Places one call message for the machine; the future gets the reply.
  std::future<std::string> place(std::string call, std::string command_from = "test-console");
  // place() and wait (for real) at most timeout for the reply; throws
  // std::runtime_error on time-out.
  std::string call(std::string message, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Scripts the next answers of receive().
  void script(answer a, int count = 1);
  void set_hold(std::chrono::milliseconds hold) { hold_ms_ = hold.count(); }
  // Counters of what the machine did.
  int receives() const { return receives_.load(); }
  int empties() const { return empties_.load(); }
  std::vector<delivered> responses() const;
  // Names the polling machine gave (addr, name) at its last receive.
  std::pair<std::string, std::string> last_poller() const;

 private:
  friend class relay_handler;
  struct pending {
    std::int64_t id;
    std::string data;
    std::string command_from;
    std::promise<std::string> reply;
  };
  void receive(cloud::quill::reverse_message& out, const std::string& session, const std::string& addr,
               const std::string& name);
  bool response(const std::string& session, const std::string& addr, const cloud::quill::reverse_message& m);
  void serve_caller(int fd);

  std::string session_;
  std::atomic<long long> hold_ms_{100};
  mutable std::mutex lock_;
  std::condition_variable queued_;
  std::deque<std::shared_ptr<pending>> queue_;
  std::map<std::int64_t, std::shared_ptr<pending>> in_flight_;
  std::deque<answer> script_;
  std::vector<delivered> responses_;
  std::pair<std::string, std::string> poller_;
  std::int64_t next_id_ = 1000;
  std::atomic<int> receives_{0};
  std::atomic<int> empties_{0};
  std::atomic<bool> stopping_{false};
  certificate_files certificates_;
  std::shared_ptr<relay_handler> handler_;
  https_thrift_peer https_;
  std::unique_ptr<velmor_test::loopback_listener> rpc_;
  std::unique_ptr<connection_acceptor> callers_;
};

}  // namespace velmor_test::peers
