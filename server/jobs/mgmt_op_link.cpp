#include "server/jobs/mgmt_op_link.hpp"

namespace server {

cloud::quill::management_serviceIf& mgmt_op_link::client() {
  auto* c = op_->client();
  if (!c)
    throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::NOT_OPEN,
                                                         "the management connection is not open");
  return *c;
}

}  // namespace server
