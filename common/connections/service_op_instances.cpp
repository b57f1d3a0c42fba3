// The socket connections of the system's clients, built once here.
#include "client_service.h"
#include "common/connections/service_op.hpp"
#include "common_service.h"
#include "exchange_service.h"
#include "image_operation_service.h"
#include "server_service.h"
#include "winpe_service.h"

namespace cloud::quill {

template class op_base<base_serviceClient>;
template class thrift_connect<base_serviceClient>;
template class op_base<image_operation_serviceClient>;
template class thrift_connect<image_operation_serviceClient>;
template class op_base<client_serviceClient>;
template class thrift_connect<client_serviceClient>;
template class op_base<client_service_proxyClient>;
template class thrift_connect<client_service_proxyClient>;
template class op_base<common_serviceClient>;
template class thrift_connect<common_serviceClient>;
template class op_base<winpe_serviceClient>;
template class thrift_connect<winpe_serviceClient>;
template class op_base<server_serviceClient>;
template class thrift_connect<server_serviceClient>;
template class op_base<exchange_serviceClient>;
template class thrift_connect<exchange_serviceClient>;

}  // namespace cloud::quill
