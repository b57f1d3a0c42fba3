#include "client/replication/image_operation_rpc_rw.hpp"

#include "client/replication/writer_call.hpp"

#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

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
      certificate_folder_(platform::wide_name(platform::program_folder())) {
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

bool image_operation_rpc_rw::run(const wchar_t* name, bool report, int passes,
                                 const std::function<bool(client_type&)>& call) {
  return call_intake<client_type>(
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

bool image_operation_rpc_rw::close(bool is_canceled, bool is_checkpoint, const std::string& comment) {
  for (int attempts = 3; attempts > 0; --attempts) {
    bool called = false;
    bool answer = run(L"close", false, pass_nothing, [&](client_type& c) {
      bool a = c.close3(image_id, is_canceled, is_checkpoint, comment);
      called = true;
      return a;
    });
    if (called) return answer;
    platform::current_clock().sleep_ms(1000);
  }
  return false;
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

}  // namespace client::replication
