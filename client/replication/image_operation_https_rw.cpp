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

template <class Call>
bool image_operation_https_rw::run(const wchar_t* name, bool report, int passes, Call call) {
  return call_intake<Client>(
      std::wstring(L"image_operation_https_rw::") + name, report ? &report_lock_ : nullptr, passes,
      [this] { return acquire(); }, [this] { connection_.disconnect(); }, call);
}

bool image_operation_https_rw::connect() {
  return run(L"connect", false, pass_nothing, [](Client& c) {
    cloud::quill::service_info info;
    c.get_service_info(info);
    return true;
  });
}

bool image_operation_https_rw::create(const cloud::quill::create_image_info& image) {
  run(L"create", false, pass_nothing, [&](Client& c) {
    std::string id;
    c.create(id, image);
    image_id = id;
    return true;
  });
  return !image_id.empty();
}

bool image_operation_https_rw::open(const std::set<cloud::quill::connection>& connections,
                                    const std::string& base_name, const std::string& name) {
  run(L"open", false, pass_nothing, [&](Client& c) {
    std::string id;
    c.open(id, connections, base_name, name);
    image_id = id;
    return true;
  });
  return !image_id.empty();
}

bool image_operation_https_rw::write(std::int64_t start, const std::string& buffer, std::int32_t& result) {
  return run(L"write", false, pass_out_of_space, [&](Client& c) {
    result = c.write(image_id, start, buffer);
    return result != 0;
  });
}

bool image_operation_https_rw::write2(std::int64_t start, const std::string& buffer, std::int32_t number_of_bytes,
                                      bool is_compressed, std::int32_t& result) {
  return run(L"write2", false, pass_out_of_space, [&](Client& c) {
    result = c.write2(image_id, start, buffer, number_of_bytes, is_compressed);
    return result != 0;
  });
}

bool image_operation_https_rw::close(bool is_canceled, bool is_checkpoint, const std::string& comment) {
  return run(L"close", false, pass_nothing, [&](Client& c) {
    return is_checkpoint ? c.close3(image_id, is_canceled, true, comment) : c.close2(image_id, is_canceled, false);
  });
}

bool image_operation_https_rw::is_buffer_free() {
  return run(L"is_buffer_free", false, pass_nothing, [&](Client& c) { return c.is_buffer_free(image_id); });
}

bool image_operation_https_rw::tag() {
  return run(L"tag", false, pass_nothing, [&](Client& c) { return c.tag(image_id); });
}

std::shared_ptr<image_operation_rw> image_operation_https_rw::clone() {
  auto copy = std::make_shared<image_operation_https_rw>(addresses_, host_, port_, image_id);
  copy->connection_.set_send_limit(connection_.send_limit);
  return copy;
}

void image_operation_https_rw::set_send_limit(std::uint32_t limit) {
  connection_.set_send_limit(static_cast<std::int32_t>(std::min<std::uint32_t>(limit, INT32_MAX)));
}

bool image_operation_https_rw::update_client_job_detail(const std::string& job_id,
                                                        const cloud::quill::client_job_detail& detail) {
  return run(L"update_client_job_detail", true, pass_canceled | pass_unknown_method,
             [&](Client& c) { return c.update_client_job_detail(job_id, detail); });
}

bool image_operation_https_rw::get_client_job_create_detail(cloud::quill::create_client_job& out,
                                                            const std::string& job_id) {
  return run(L"get_client_job_create_detail", true, pass_unknown_method, [&](Client& c) {
    c.get_client_job_create_detail(out, job_id);
    return true;
  });
}

bool image_operation_https_rw::update_client_job_processing_journal(const std::string& job_id,
                                                                    const std::string& initial_journal,
                                                                    const std::string& cdr_journal) {
  return run(L"update_client_job_processing_journal", true, pass_unknown_method, [&](Client& c) {
    return c.update_client_job_processing_journal(job_id, initial_journal, cdr_journal);
  });
}

bool image_operation_https_rw::update_client_job_complete_journal(const std::string& job_id,
                                                                  const std::string& journal) {
  return run(L"update_client_job_complete_journal", true, pass_unknown_method,
             [&](Client& c) { return c.update_client_job_complete_journal(job_id, journal); });
}

bool image_operation_https_rw::take_checkpoint(const std::string& job_id, const std::string& comment) {
  return run(L"take_checkpoint", true, pass_unknown_method,
             [&](Client& c) { return c.take_checkpoint(job_id, comment); });
}

}  // namespace client::replication
