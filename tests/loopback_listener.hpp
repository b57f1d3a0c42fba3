// A threaded RPC listener on an ephemeral loopback port, built as the
// programs build theirs (bounded buffered transports and binary protocols),
// plain or over a given TLS socket factory. Serving starts in the
// constructor and stops in the destructor.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include <thrift/TProcessor.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TServerSocket.h>

#include "idl/bounded_protocol.hpp"

namespace velmor_test {

class loopback_listener {
 public:
  explicit loopback_listener(std::shared_ptr<apache::thrift::TProcessor> processor,
                             std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> tls = nullptr) {
    if (tls) {
      socket_ = std::make_shared<apache::thrift::transport::TSSLServerSocket>("127.0.0.1", 0, tls);
    } else {
      socket_ = std::make_shared<apache::thrift::transport::TServerSocket>("127.0.0.1", 0);
    }
    server_ = std::make_shared<apache::thrift::server::TThreadedServer>(
        processor, socket_, std::make_shared<cloud::quill::bounded_buffered_transport_factory>(),
        std::make_shared<cloud::quill::bounded_binary_protocol_factory>());
    auto ready = std::make_shared<std::promise<void>>();
    auto listening = ready->get_future();
    server_->setServerEventHandler(std::make_shared<listening_signal>(ready));
    thread_ = std::thread([this, ready] {
      try {
        server_->serve();
      } catch (...) {
        try {
          ready->set_exception(std::current_exception());
        } catch (const std::future_error&) {
        }
      }
    });
    listening.get();
    port_ = socket_->getPort();
  }
  ~loopback_listener() {
    server_->stop();
    thread_.join();
  }
  loopback_listener(const loopback_listener&) = delete;
  loopback_listener& operator=(const loopback_listener&) = delete;

  int port() const { return port_; }

 private:
  // Tells the starting thread that the server listens.
  class listening_signal : public apache::thrift::server::TServerEventHandler {
   public:
    explicit listening_signal(std::shared_ptr<std::promise<void>> ready) : ready_(std::move(ready)) {}
    void preServe() override { ready_->set_value(); }

   private:
    std::shared_ptr<std::promise<void>> ready_;
  };

  std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
  std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velmor_test
