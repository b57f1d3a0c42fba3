#include "common/connections/image_operation_rw.hpp"

#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace cloud::quill {

std::shared_ptr<image_operation_rw> image_operation_rw::create(image_operation_serviceIf* intake,
                                                               const create_image_parameters& parameters) {
  tessel::plain_trace_scope scope(L"image_operation_rw::create");
  auto writer = std::make_shared<image_operation_service_rw>(intake);
  writer->transport = parameters.transport_type;
  writer->port = parameters.port;
  if (!writer->create(parameters)) return nullptr;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Image %s of %s created (transmit type %d, port %d).",
                    tessel::from_utf8(parameters.name), tessel::from_utf8(parameters.replica_id),
                    static_cast<int>(writer->transport), writer->port);
  return writer;
}

std::shared_ptr<image_operation_rw> image_operation_rw::open(image_operation_serviceIf* intake,
                                                             const std::set<connection>& connections,
                                                             const std::string& base_name, const std::string& name) {
  tessel::plain_trace_scope scope(L"image_operation_rw::open");
  auto writer = std::make_shared<image_operation_service_rw>(intake);
  if (!writer->open(connections, base_name, name)) return nullptr;
  return writer;
}

bool image_operation_service_rw::create(const create_image_info& info) {
  tessel::plain_trace_scope scope(L"image_operation_service_rw::create");
  intake->create(image_id, info);
  return !image_id.empty();
}

bool image_operation_service_rw::open(const std::set<connection>& connections, const std::string& base_name,
                                      const std::string& name) {
  tessel::plain_trace_scope scope(L"image_operation_service_rw::open");
  intake->open(image_id, connections, base_name, name);
  return !image_id.empty();
}

bool image_operation_service_rw::write(std::int64_t start, const std::string& buffer, std::int32_t& result) {
  tessel::plain_trace_scope scope(L"image_operation_service_rw::write");
  result = intake->write(image_id, start, buffer);
  return result != 0;
}

bool image_operation_service_rw::write2(std::int64_t start, const std::string& buffer,
                                        std::int32_t number_of_bytes_to_write, bool is_compressed,
                                        std::int32_t& result) {
  tessel::plain_trace_scope scope(L"image_operation_service_rw::write2");
  result = intake->write2(image_id, start, buffer, number_of_bytes_to_write, is_compressed);
  return result != 0;
}

bool image_operation_service_rw::close(bool is_canceled, bool is_checkpoint) {
  tessel::plain_trace_scope scope(L"image_operation_service_rw::close");
  return intake->close2(image_id, is_canceled, is_checkpoint);
}

bool image_operation_service_rw::is_buffer_free() {
  tessel::plain_trace_scope scope(L"image_operation_service_rw::is_buffer_free");
  return intake->is_buffer_free(image_id);
}

bool image_operation_service_rw::tag() {
  tessel::plain_trace_scope scope(L"image_operation_service_rw::tag");
  return intake->tag(image_id);
}

std::shared_ptr<image_operation_rw> image_operation_service_rw::clone() {
  auto copy = std::make_shared<image_operation_service_rw>(intake);
  copy->image_id = image_id;
  copy->transport = transport;
  copy->port = port;
  return copy;
}

bool image_operation_service_rw::update_client_job_detail(const std::string& job_id,
                                                          const client_job_detail& detail) {
  return intake->update_client_job_detail(job_id, detail);
}

bool test_connections(server_serviceIf* handler, const std::set<connection>& connections) {
  for (const auto& c : connections)
    if (handler->test_connection(c)) return true;
  return false;
}

}  // namespace cloud::quill
