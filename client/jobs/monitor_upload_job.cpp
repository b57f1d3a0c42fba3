#include "client/jobs/monitor_upload_job.hpp"

#include <thrift/TApplicationException.h>

#include <chrono>

#include "client/jobs/job_kinds.hpp"
#include "client/jobs/report_link.hpp"
#include "platform/clock.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/common/trigger.hpp"
#include "platform/host_path.hpp"

namespace client {

namespace quill = cloud::quill;
using tessel::trace_log;

int monitor_upload_job::server_port = 20001;

monitor_upload_job::monitor_upload_job(const quill::monitor_settings& settings)
    : common::monitor_job(settings, nullptr) {}

std::shared_ptr<monitor_upload_job> monitor_upload_job::load(const std::filesystem::path& file) {
  quill::monitor_settings s;
  if (!read_settings(file, s)) return nullptr;
  try {
    return std::make_shared<monitor_upload_job>(s);
  } catch (const quill::invalid_operation& e) {
    trace_log(1, L"can't read config info. %S (%s)", e.why.c_str(), platform::wide_name(file).c_str());
  }
  return nullptr;
}

std::shared_ptr<tessel::trigger> monitor_upload_job::get_trigger() {
  return std::make_shared<tessel::run_once_trigger>(boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)));
}

void monitor_upload_job::publish(const common::monitor_samples& batch) {
  const std::vector<std::string> servers =
      settings.__isset.extra && settings.extra.__isset.client ? settings.extra.client.server : std::vector<std::string>();
  report_link link(settings.management, settings.port, servers, server_port);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(platform::current_clock().utc_now().time_since_epoch()).count();
  bool answered = false, answer = false, application_error = false;
  quill::invalid_operation ouch;
  apache::thrift::transport::TTransportException error;
  // The answer, or an application exception, is an answer: no retry.
  auto call = [&](auto&& send) {
    return [&, send] {
      try {
        answer = send();
        answered = true;
      } catch (const apache::thrift::TApplicationException& e) {
        trace_log(1, L"update_monitor_results: %S", e.what());
        application_error = true;
      }
      return answer;
    };
  };
  if (link.open()) {
    if (auto* console = link.console()) {
      console->invoke_bool_with_retry(
          call([&] { return console->client()->update_monitor_results(settings.id, now, batch); }), ouch, error);
    } else {
      auto* server = link.server();
      server->invoke_bool_with_retry(call([&] {
                                       return server->client()->update_monitor_results(
                                           settings.id, settings.management, settings.port, now, batch);
                                     }),
                                     ouch, error);
    }
  }
  if (answered && answer) {
    budget = retry_budget;
    return;
  }
  if (answered || application_error || ouch != quill::invalid_operation()) {
    trace_log(1, L"The monitoring results of %s are refused; the monitoring ends.", get_id().c_str());
    fail();
    return;
  }
  if (--budget <= 0) {
    trace_log(1, L"Removed due to retry.");
    fail();
  }
}

void register_monitor_job_kind() {
  job_kinds::add_file_kind({".mjob", job_placement::once,
                            [](client_service_handler&, const std::filesystem::path& file) -> std::shared_ptr<tessel::job> {
                              return monitor_upload_job::load(file);
                            }});
}

}  // namespace client
