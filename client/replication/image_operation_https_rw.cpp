#include "client/replication/image_operation_https_rw.hpp"

#include "client/replication/writer_call.hpp"
#include "quill_constants.h"

namespace client::replication {

using namespace writer_detail;
using Client = cloud::quill::image_operation_serviceClient;

http_image_op::http_image_op(const std::vector<std::string>& addresses, std::string& host, std::int32_t port)
    : http_op_base<Client>(addresses, host, port, std::string()) {
  path = cloud::quill::g_quill_constants.service_path;
  timeout = 600;
}

void http_image_op::set_send_limit(std::int32_t limit) {
  http_op_base<Client>::set_send_limit(limit);
  if (curl_transport) curl_transport->set_send_limit(static_cast<std::uint32_t>(limit));
}

image_operation_https_rw::image_operation_https_rw(const std::vector<std::string>& addresses, const std::string& host,
                                                   std::int32_t port, const std::string& id)
    : image_operation_rw(id), host_(host), addresses_(addresses), port_(port), connection_(addresses, host_, port) {
  tessel::plain_trace_scope trace(L"image_operation_https_rw::image_operation_https_rw");
}

image_operation_https_rw::~image_operation_https_rw() = default;

Client* image_operation_https_rw::acquire() {
  if (connection_.client()) {
    // An open transport is used as it is; a closed one is opened again on
    // the same address.
    auto t = connection_.transport();
    if (t && t->isOpen()) return connection_.client();
    return connection_.connect() ? connection_.client() : nullptr;
  }
  return connection_.open() ? connection_.client() : nullptr;
}

bool image_operation_https_rw::run(const wchar_t* name, bool report, int passes,
                                   const std::function<bool(client_type&)>& call) {
  return call_intake<Client>(
      std::wstring(L"image_operation_https_rw::") + name, report ? &report_lock_ : nullptr, passes,
      [this] { return acquire(); }, [this] { connection_.disconnect(); }, call);
}

bool image_operation_https_rw::close(bool is_canceled, bool is_checkpoint, const std::string& comment) {
  return run(L"close", false, pass_nothing, [&](Client& c) {
    return is_checkpoint ? c.close3(image_id, is_canceled, true, comment) : c.close2(image_id, is_canceled, false);
  });
}

std::shared_ptr<image_operation_rw> image_operation_https_rw::clone() {
  auto copy = std::make_shared<image_operation_https_rw>(addresses_, host_, port_, image_id);
  copy->connection_.set_send_limit(connection_.send_limit);
  return copy;
}

void image_operation_https_rw::set_send_limit(std::uint32_t limit) {
  connection_.set_send_limit(static_cast<std::int32_t>(std::min<std::uint32_t>(limit, INT32_MAX)));
}

}  // namespace client::replication
