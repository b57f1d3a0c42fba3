#include "peers/test_relay.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <thrift/TProcessor.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TVirtualTransport.h>

#include "idl/transport_configuration.hpp"
#include "quill_constants.h"

namespace velmor_test::peers {

using namespace apache::thrift;
using namespace apache::thrift::transport;
using namespace apache::thrift::protocol;
using namespace cloud::quill;

namespace {

// Passes reads through and keeps a copy of every byte read, so that the
// bytes of one whole message can be taken as they came.
class tee_transport : public TVirtualTransport<tee_transport> {
 public:
  explicit tee_transport(std::shared_ptr<TTransport> inner)
      : TVirtualTransport(transport_configuration()), inner_(std::move(inner)) {}
  bool isOpen() const override { return inner_->isOpen(); }
  uint32_t read(uint8_t* buf, uint32_t len) {
    uint32_t n = inner_->read(buf, len);
    captured.append(reinterpret_cast<const char*>(buf), n);
    return n;
  }
  void write(const uint8_t* buf, uint32_t len) { inner_->write(buf, len); }
  void flush() override { inner_->flush(); }
  std::string captured;

 private:
  std::shared_ptr<TTransport> inner_;
};

}  // namespace

void relay_handler::get_service_info(service_info& out) {
  out.id = "test-relay";
  out.version = "1.0";
}
void relay_handler::generate_session(std::string& out, const std::string& addr) { out = "session-" + addr; }
void relay_handler::receive(reverse_message& out, const std::string& session, const std::string& addr,
                            const std::string& name) {
  relay_.receive(out, session, addr, name);
}
bool relay_handler::response(const std::string& session, const std::string& addr, const reverse_message& m) {
  return relay_.response(session, addr, m);
}

test_relay::test_relay(const certificate_files& certificates, std::string session)
    : session_(std::move(session)),
      certificates_(certificates),
      handler_(std::make_shared<relay_handler>(*this)),
      https_(certificates, g_quill_constants.exchange_path, std::make_shared<exchange_serviceProcessor>(handler_)) {}

test_relay::~test_relay() {
  stopping_ = true;
  queued_.notify_all();
  https_.stop();
  stop_rpc();
  if (callers_) callers_->stop();
}

int test_relay::start_rpc(bool tls) {
  std::shared_ptr<TSSLSocketFactory> factory;
  if (tls) {
    factory = std::make_shared<TSSLSocketFactory>();
    factory->server(true);
    factory->authenticate(false);
    factory->loadCertificate(certificates_.cert.c_str());
    factory->loadPrivateKey(certificates_.key.c_str());
  }
  auto mux = std::make_shared<TMultiplexedProcessor>();
  mux->registerProcessor("exchange", std::make_shared<exchange_serviceProcessor>(handler_));
  rpc_ = std::make_unique<velmor_test::loopback_listener>(mux, factory);
  return rpc_->port();
}

void test_relay::stop_rpc() { rpc_.reset(); }

int test_relay::start_caller_port() {
  callers_ = std::make_unique<connection_acceptor>([this](int fd) { serve_caller(fd); });
  return callers_->port();
}

void test_relay::serve_caller(int fd) {
  // The listener closes fd; the socket closes a copy of its own.
  auto socket = std::make_shared<TSocket>(::dup(fd), transport_configuration());
  auto buffered = std::make_shared<TBufferedTransport>(socket, transport_configuration());
  auto tee = std::make_shared<tee_transport>(buffered);
  TBinaryProtocol protocol(tee, 64 * 1024 * 1024, 1 << 20, true, true);
  try {
    while (!stopping_) {
      tee->captured.clear();
      std::string name;
      TMessageType type;
      int32_t seq = 0;
      protocol.readMessageBegin(name, type, seq);
      protocol.skip(T_STRUCT);
      protocol.readMessageEnd();
      auto reply = place(tee->captured, "caller-port");
      if (type == T_ONEWAY) continue;
      if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) break;
      std::string bytes = reply.get();
      buffered->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
      buffered->flush();
    }
  } catch (...) {
    // The caller went away or sent something that is no call.
  }
}

std::future<std::string> test_relay::place(std::string call, std::string command_from) {
  auto p = std::make_shared<pending>();
  p->data = std::move(call);
  p->command_from = std::move(command_from);
  auto f = p->reply.get_future();
  {
    std::lock_guard g(lock_);
    p->id = next_id_++;
    queue_.push_back(p);
  }
  queued_.notify_all();
  return f;
}

std::string test_relay::call(std::string message, std::chrono::milliseconds timeout) {
  auto f = place(std::move(message));
  if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("test relay: no reply in time");
  return f.get();
}

void test_relay::script(answer a, int count) {
  std::lock_guard g(lock_);
  for (int i = 0; i < count; ++i) script_.push_back(a);
}

std::vector<test_relay::delivered> test_relay::responses() const {
  std::lock_guard g(lock_);
  return responses_;
}

std::pair<std::string, std::string> test_relay::last_poller() const {
  std::lock_guard g(lock_);
  return poller_;
}

void test_relay::receive(reverse_message& out, const std::string& session, const std::string& addr,
                         const std::string& name) {
  ++receives_;
  std::unique_lock g(lock_);
  poller_ = {addr, name};
  if (!script_.empty()) {
    answer a = script_.front();
    script_.pop_front();
    if (a == answer::empty) {
      ++empties_;
      throw command_empty();
    }
    if (a == answer::invalid_session) throw invalid_session();
    if (a == answer::invalid_operation) {
      invalid_operation e;
      e.why = "refused by the test relay";
      throw e;
    }
  }
  if (session != session_) throw invalid_session();
  queued_.wait_for(g, std::chrono::milliseconds(hold_ms_.load()), [&] { return !queue_.empty() || stopping_; });
  if (queue_.empty()) {
    ++empties_;
    throw command_empty();
  }
  auto p = queue_.front();
  queue_.pop_front();
  in_flight_[p->id] = p;
  out.id = p->id;
  out.data = p->data;
  out.__set_command_from(p->command_from);
}

bool test_relay::response(const std::string& session, const std::string& addr, const reverse_message& m) {
  if (session != session_) throw invalid_session();
  std::shared_ptr<pending> p;
  {
    std::lock_guard g(lock_);
    responses_.push_back({m.id, m.command_from, session, addr, m.data});
    auto it = in_flight_.find(m.id);
    if (it == in_flight_.end()) return false;
    p = it->second;
    in_flight_.erase(it);
  }
  p->reply.set_value(m.data);
  return true;
}

}  // namespace velmor_test::peers
