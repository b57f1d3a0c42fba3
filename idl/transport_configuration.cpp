#include "idl/transport_configuration.hpp"

namespace cloud::quill {

std::shared_ptr<apache::thrift::TConfiguration> transport_configuration() {
  return std::make_shared<apache::thrift::TConfiguration>(max_message_size, max_frame_size, max_recursion_depth);
}

}  // namespace cloud::quill
