#include "server/program/server_service_handler.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <thread>

#include "platform/clock.hpp"
#include "server/program/time_sync_job.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/common/trigger.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

namespace {
const char* const own_service_id = "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}";
}

std::int32_t concurrency_base() {
  std::int32_t n = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(settings_key)) {
    auto& v = key[L"HardwareConcurrency"];
    if (v.exists() && v.to_dword() != 0) n = static_cast<std::int32_t>(v.to_dword());
  }
  return n;
}

server_service_handler::server_service_handler(bool start) {
  if (!start) return;
  using namespace boost::posix_time;
  ptime first = tessel::universal_time_now() + minutes(1);
  scheduler.schedule_job(std::make_shared<time_sync_job>(),
                         std::vector<std::shared_ptr<tessel::trigger>>{
                             std::make_shared<tessel::interval_trigger>(minutes(1), 10, first, ptime(), ptime()),
                             std::make_shared<tessel::interval_trigger>(hours(24), 0, first, ptime(), ptime())});
  std::int32_t n = concurrency_base();
  tessel::trace_log(-1, L"boost::thread::hardware_concurrency : %d", n);
  scheduler.set_max_running_jobs(static_cast<std::int32_t>(4 * static_cast<std::int64_t>(n) + 1));
  scheduler.run();
}

server_service_handler::~server_service_handler() = default;

void server_service_handler::get_service_info(cloud::quill::service_info& _return) {
  _return.id = own_service_id;
  _return.path = tessel::to_utf8(tessel::windows::get_module_folder());
  _return.os_type = cloud::quill::os_type_t::WINDOWS_OS;
  _return.__isset.os_type = true;
  _return.uptime = static_cast<std::int64_t>((platform::current_clock().tick_ms() - start_tick) / 1000);
  _return.__isset.uptime = true;
}

void server_service_handler::terminate() {
  tessel::trace_log(-1, L"Terminating the service handler.");
}

}  // namespace server
