#include "client/replication/intake_writer.hpp"

#include "client/replication/writer_call.hpp"

namespace client::replication {

using namespace writer_detail;

bool intake_writer::connect() {
  return run(L"connect", false, pass_nothing, [](client_type& c) {
    cloud::quill::service_info info;
    c.get_service_info(info);
    return true;
  });
}

bool intake_writer::create(const cloud::quill::create_image_info& image) {
  run(L"create", false, pass_nothing, [&](client_type& c) {
    std::string id;
    c.create(id, image);
    image_id = id;
    return true;
  });
  return !image_id.empty();
}

bool intake_writer::open(const std::set<cloud::quill::connection>& connections, const std::string& base_name,
                         const std::string& name) {
  run(L"open", false, pass_nothing, [&](client_type& c) {
    std::string id;
    c.open(id, connections, base_name, name);
    image_id = id;
    return true;
  });
  return !image_id.empty();
}

bool intake_writer::write(std::int64_t start, const std::string& buffer, std::int32_t& result) {
  return run(L"write", false, pass_out_of_space, [&](client_type& c) {
    result = c.write(image_id, start, buffer);
    return result != 0;
  });
}

bool intake_writer::write2(std::int64_t start, const std::string& buffer, std::int32_t number_of_bytes,
                           bool is_compressed, std::int32_t& result) {
  return run(L"write2", false, pass_out_of_space, [&](client_type& c) {
    result = c.write2(image_id, start, buffer, number_of_bytes, is_compressed);
    return result != 0;
  });
}

bool intake_writer::is_buffer_free() {
  return run(L"is_buffer_free", false, pass_nothing, [&](client_type& c) { return c.is_buffer_free(image_id); });
}

bool intake_writer::tag() {
  return run(L"tag", false, pass_nothing, [&](client_type& c) { return c.tag(image_id); });
}

bool intake_writer::update_client_job_detail(const std::string& job_id, const cloud::quill::client_job_detail& detail) {
  return run(L"update_client_job_detail", true, pass_canceled | pass_unknown_method,
             [&](client_type& c) { return c.update_client_job_detail(job_id, detail); });
}

bool intake_writer::get_client_job_create_detail(cloud::quill::create_client_job& out, const std::string& job_id) {
  const int passes = pass_unknown_method | (keeps_open_on_unknown_create_detail() ? keep_open_on_unknown : 0);
  return run(L"get_client_job_create_detail", true, passes, [&](client_type& c) {
    c.get_client_job_create_detail(out, job_id);
    return true;
  });
}

bool intake_writer::update_client_job_processing_journal(const std::string& job_id, const std::string& initial_journal,
                                                         const std::string& cdr_journal) {
  return run(L"update_client_job_processing_journal", true, pass_unknown_method, [&](client_type& c) {
    return c.update_client_job_processing_journal(job_id, initial_journal, cdr_journal);
  });
}

bool intake_writer::update_client_job_complete_journal(const std::string& job_id, const std::string& journal) {
  return run(L"update_client_job_complete_journal", true, pass_unknown_method,
             [&](client_type& c) { return c.update_client_job_complete_journal(job_id, journal); });
}

bool intake_writer::take_checkpoint(const std::string& job_id, const std::string& comment) {
  return run(L"take_checkpoint", true, pass_unknown_method,
             [&](client_type& c) { return c.take_checkpoint(job_id, comment); });
}

}  // namespace client::replication
