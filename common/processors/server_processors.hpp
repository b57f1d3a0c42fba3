// The processors in front of the server's one handler, and the multiplexed
// processors of its listeners.
//
// server_serviceProcessor answers the methods of server_service and of the
// eight services it extends; image_operation_serviceProcessor those of the
// image intake and base_service. The multiplexed processors choose between
// them by the service prefix of a call ("server_service:create_job"); a name
// without a prefix goes to the default processor; an unknown prefix ends the
// connection.
//
//   listener                         processor
//   image intake (TCP), HTTP         image
//   TLS on each external address     external (A)
//   TLS on all addresses, local host,
//   the relayed calls                local (B)
#pragma once

#include <memory>

#include <thrift/processor/TMultiplexedProcessor.h>

#include "image_operation_service.h"
#include "server_service.h"

namespace cloud::quill {

// The multiplexed service names of the system's RPC connections.
inline constexpr const char* image_operation_service_name = "image_operation";
inline constexpr const char* server_service_name = "server_service";
inline constexpr const char* exchange_service_name = "exchange";

struct server_processors {
  std::shared_ptr<server_serviceProcessor> server;
  std::shared_ptr<image_operation_serviceProcessor> image;
  // "image_operation" and, by default, the image intake.
  std::shared_ptr<apache::thrift::TMultiplexedProcessor> external;
  // "server_service", "image_operation" and, by default, server_service.
  std::shared_ptr<apache::thrift::TMultiplexedProcessor> local;
};

// Both processors over the same handler, seen as its two interfaces.
server_processors make_server_processors(std::shared_ptr<server_serviceIf> server_handler,
                                         std::shared_ptr<image_operation_serviceIf> image_handler);

template <class Handler>
server_processors make_server_processors(const std::shared_ptr<Handler>& handler) {
  return make_server_processors(std::static_pointer_cast<server_serviceIf>(handler),
                                std::static_pointer_cast<image_operation_serviceIf>(handler));
}

}  // namespace cloud::quill
