// An image intake served by the generated processor on an ephemeral
// loopback port, stopped at destruction. The server reads through a large
// buffer: with the library's default of 512 bytes a 32 MiB block costs
// 65536 receive calls.
#pragma once
#include <future>
#include <memory>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "idl/transport_configuration.hpp"
#include "image_operation_service.h"

namespace server::test {

// The constructor returns once the server is listening, so port() gives the bound port and a
// client may connect at once. The serving thread holds this, so the object must stay where it was
// built until the destructor has joined it.
class loopback_server {
 public:
  // port 0: an ephemeral port.
  explicit loopback_server(std::shared_ptr<cloud::quill::image_operation_serviceIf> handler, int port = 0) {
    namespace at = apache::thrift;
    socket_ = std::make_shared<at::transport::TServerSocket>("127.0.0.1", port);
    server_ = std::make_shared<at::server::TThreadedServer>(
        std::make_shared<cloud::quill::image_operation_serviceProcessor>(handler), socket_,
        std::make_shared<buffered_factory>(), std::make_shared<at::protocol::TBinaryProtocolFactory>());
    // Shared, because the event handler fulfils the promise on the serving thread while this
    // constructor waits on the future.
    auto ready = std::make_shared<std::promise<void>>();
    auto up = ready->get_future();
    // Set before the thread starts: if serve() got past preServe without the handler, up.get()
    // would wait forever.
    server_->setServerEventHandler(std::make_shared<listening>(ready));
    thread_ = std::thread([this] { server_->serve(); });
    up.get();
  }
  ~loopback_server() {
    // serve() returns only after stop(), so joining first would hang.
    server_->stop();
    thread_.join();
  }
  int port() const { return socket_->getPort(); }

 private:
  struct buffered_factory : apache::thrift::transport::TTransportFactory {
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> inner) override {
      // 1 MiB to read and 4 KiB to write: a 32 MiB block then needs at least 32 receive calls,
      // more when the socket hands over less at a time.
      return std::make_shared<apache::thrift::transport::TBufferedTransport>(inner, 1u << 20, 4096u,
                                                                             cloud::quill::transport_configuration());
    }
  };
  struct listening : apache::thrift::server::TServerEventHandler {
    explicit listening(std::shared_ptr<std::promise<void>> p) : ready(std::move(p)) {}
    // Thrift calls this after the socket listens and before the first accept. A promise takes one
    // value, so a handler serves a single serve() run.
    void preServe() override { ready->set_value(); }
    std::shared_ptr<std::promise<void>> ready;
  };
  std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
  std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
  std::thread thread_;
};

}  // namespace server::test
