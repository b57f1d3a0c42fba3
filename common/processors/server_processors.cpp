#include "common/processors/server_processors.hpp"

#include "common/processors/image_operation_processor.hpp"

namespace cloud::quill {

server_processors make_server_processors(std::shared_ptr<server_serviceIf> server_handler,
                                         std::shared_ptr<image_operation_serviceIf> image_handler) {
  server_processors p;
  p.server = std::make_shared<server_serviceProcessor>(std::move(server_handler));
  p.image = std::make_shared<image_operation_processor>(std::move(image_handler));

  p.external = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  p.external->registerProcessor(image_operation_service_name, p.image);
  p.external->registerDefault(p.image);

  p.local = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  p.local->registerProcessor(server_service_name, p.server);
  p.local->registerProcessor(image_operation_service_name, p.image);
  p.local->registerDefault(p.server);
  return p;
}

}  // namespace cloud::quill
