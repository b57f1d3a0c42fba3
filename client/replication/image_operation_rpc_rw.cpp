#include "client/replication/image_operation_rpc_rw.hpp"

#include "client/replication/writer_call.hpp"

#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace client::replication {

using namespace writer_detail;

namespace {
std::wstring scope(const wchar_t* name) { return std::wstring(L"image_operation_rpc_rw::") + name; }
}  // namespace

image_operation_rpc_rw::image_operation_rpc_rw(const std::vector<std::string>& addresses, bool tls,
                                               const std::string& id, std::int32_t port)
    : image_operation_rw(id),
      tls_(tls),
      addresses_(addresses),
      port_(port ? port : (tls ? cloud::quill::g_quill_constants.ssl_port
                               : cloud::quill::g_quill_constants.image_operation_port)),
      certificate_folder_(platform::program_folder().wstring()) {
  tessel::plain_trace_scope trace(L"image_operation_rpc_rw::image_operation_rpc_rw");
  for (const auto& a : addresses_) connections_.push_back(std::make_shared<connection>(port_, a));
}

image_operation_rpc_rw::~image_operation_rpc_rw() = default;

bool image_operation_rpc_rw::open_connection(connection& c) {
  // An open connection is used as it is: no exchange with the server.
  if (c.client() && c.transport() && c.transport()->isOpen()) return true;
  bool opened = tls_ ? c.open(certificate_folder_, "image_operation", true) : c.open(std::wstring(), std::string(), true);
  // The connection limits only the sockets it holds: give a new one the limit.
  if (opened && send_limit_) c.set_send_limit(send_limit_);
  return opened;
}

image_operation_rpc_rw::connection* image_operation_rpc_rw::acquire() {
  if (current_) return open_connection(*current_) ? current_.get() : nullptr;
  for (auto& c : connections_) {
    if (open_connection(*c)) {
      current_ = c;
      return c.get();
    }
  }
  return nullptr;
}

std::string image_operation_rpc_rw::current_address() const { return current_ ? current_->hosts : std::string(); }

template <class Call>
bool image_operation_rpc_rw::run(const wchar_t* name, bool report, int passes, Call call) {
  return call_intake<cloud::quill::image_operation_serviceClient>(
      scope(name), report ? &report_lock_ : nullptr, passes,
      [this]() -> cloud::quill::image_operation_serviceClient* {
        connection* c = acquire();
        return c ? c->client() : nullptr;
      },
      [this] {
        if (current_) current_->disconnect();
      },
      call);
}

bool image_operation_rpc_rw::connect() {
  return run(L"connect", false, pass_nothing, [](cloud::quill::image_operation_serviceClient& c) {
    cloud::quill::service_info info;
    c.get_service_info(info);
    return true;
  });
}

bool image_operation_rpc_rw::create(const cloud::quill::create_image_info& image) {
  run(L"create", false, pass_nothing, [&](cloud::quill::image_operation_serviceClient& c) {
    std::string id;
    c.create(id, image);
    image_id = id;
    return true;
  });
  return !image_id.empty();
}

bool image_operation_rpc_rw::open(const std::set<cloud::quill::connection>& connections, const std::string& base_name,
                                  const std::string& name) {
  run(L"open", false, pass_nothing, [&](cloud::quill::image_operation_serviceClient& c) {
    std::string id;
    c.open(id, connections, base_name, name);
    image_id = id;
    return true;
  });
  return !image_id.empty();
}

bool image_operation_rpc_rw::write(std::int64_t start, const std::string& buffer, std::int32_t& result) {
  return run(L"write", false, pass_out_of_space, [&](cloud::quill::image_operation_serviceClient& c) {
    result = c.write(image_id, start, buffer);
    return result != 0;
  });
}

bool image_operation_rpc_rw::write2(std::int64_t start, const std::string& buffer, std::int32_t number_of_bytes,
                                    bool is_compressed, std::int32_t& result) {
  return run(L"write2", false, pass_out_of_space, [&](cloud::quill::image_operation_serviceClient& c) {
    result = c.write2(image_id, start, buffer, number_of_bytes, is_compressed);
    return result != 0;
  });
}

bool image_operation_rpc_rw::close(bool is_canceled, bool is_checkpoint, const std::string& comment) {
  for (int attempts = 3; attempts > 0; --attempts) {
    bool called = false;
    bool answer = run(L"close", false, pass_nothing, [&](cloud::quill::image_operation_serviceClient& c) {
      bool a = c.close3(image_id, is_canceled, is_checkpoint, comment);
      called = true;
      return a;
    });
    if (called) return answer;
    platform::current_clock().sleep_ms(1000);
  }
  return false;
}

bool image_operation_rpc_rw::is_buffer_free() {
  return run(L"is_buffer_free", false, pass_nothing,
             [&](cloud::quill::image_operation_serviceClient& c) { return c.is_buffer_free(image_id); });
}

bool image_operation_rpc_rw::tag() {
  return run(L"tag", false, pass_nothing,
             [&](cloud::quill::image_operation_serviceClient& c) { return c.tag(image_id); });
}

std::shared_ptr<image_operation_rw> image_operation_rpc_rw::clone() {
  auto copy = std::make_shared<image_operation_rpc_rw>(addresses_, tls_, image_id, port_);
  copy->certificate_folder_ = certificate_folder_;
  return copy;
}

void image_operation_rpc_rw::set_send_limit(std::uint32_t limit) {
  send_limit_ = limit;
  for (auto& c : connections_) c->set_send_limit(limit);
}

bool image_operation_rpc_rw::update_client_job_detail(const std::string& job_id,
                                                      const cloud::quill::client_job_detail& detail) {
  return run(L"update_client_job_detail", true, pass_canceled | pass_unknown_method,
             [&](cloud::quill::image_operation_serviceClient& c) { return c.update_client_job_detail(job_id, detail); });
}

bool image_operation_rpc_rw::get_client_job_create_detail(cloud::quill::create_client_job& out,
                                                          const std::string& job_id) {
  return run(L"get_client_job_create_detail", true, pass_unknown_method | keep_open_on_unknown,
             [&](cloud::quill::image_operation_serviceClient& c) {
               c.get_client_job_create_detail(out, job_id);
               return true;
             });
}

bool image_operation_rpc_rw::update_client_job_processing_journal(const std::string& job_id,
                                                                  const std::string& initial_journal,
                                                                  const std::string& cdr_journal) {
  return run(L"update_client_job_processing_journal", true, pass_unknown_method,
             [&](cloud::quill::image_operation_serviceClient& c) {
               return c.update_client_job_processing_journal(job_id, initial_journal, cdr_journal);
             });
}

bool image_operation_rpc_rw::update_client_job_complete_journal(const std::string& job_id, const std::string& journal) {
  return run(L"update_client_job_complete_journal", true, pass_unknown_method,
             [&](cloud::quill::image_operation_serviceClient& c) {
               return c.update_client_job_complete_journal(job_id, journal);
             });
}

bool image_operation_rpc_rw::take_checkpoint(const std::string& job_id, const std::string& comment) {
  return run(L"take_checkpoint", true, pass_unknown_method,
             [&](cloud::quill::image_operation_serviceClient& c) { return c.take_checkpoint(job_id, comment); });
}

}  // namespace client::replication
