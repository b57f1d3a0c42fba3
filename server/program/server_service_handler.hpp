// The one object behind every RPC interface of the server. Besides the
// calls it owns the server's job runtime: the scheduler with the
// housekeeping jobs, the job map and the handler lock. Service mode creates
// it with start set; a command-line action creates a passive one.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "server/program/common_service_handler.hpp"
#include "server/program/unavailable_services.hpp"
#include "tessel/common/scheduler.hpp"
#include "tessel/windows/critical_section.hpp"

namespace server {

class time_sync_job;

class server_service_handler : public unavailable_services,
                               public unavailable_image_operations,
                               public common_service_handler {
 public:
  explicit server_service_handler(bool start);
  ~server_service_handler() override;

  // base_service
  void get_service_info(cloud::quill::service_info& _return) override;

  // common_service: interrupts every job and waits (bounded) for them.
  void terminate() override;

  // How long terminate waits for running jobs before it gives up (ms).
  static constexpr std::uint64_t terminate_wait_ms = 120'000;

  tessel::scheduler& get_scheduler() { return scheduler; }

 protected:
  tessel::windows::critical_section jobs_lock;
  tessel::scheduler scheduler{0};
};

// The scheduler's concurrency base: HardwareConcurrency from the registry
// when it is a non-zero number, else the hardware threads.
std::int32_t concurrency_base();

}  // namespace server
