#include "peers/test_console.hpp"

#include <chrono>

#include "quill_constants.h"

namespace velmor_test::peers {

using namespace cloud::quill;

void console_handler::count(const std::string& method, const std::string& session) {
  std::lock_guard g(lock_);
  ++state_.calls[method];
  if (!session.empty()) state_.sessions.push_back(session);
  changed_.notify_all();
}

int console_handler::calls(const std::string& method) {
  std::lock_guard g(lock_);
  auto it = state_.calls.find(method);
  return it == state_.calls.end() ? 0 : it->second;
}

bool console_handler::wait_for_calls(const std::string& method, int count, int timeout_ms) {
  std::unique_lock g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = state_.calls.find(method);
    return it != state_.calls.end() && it->second >= count;
  });
}

void console_handler::get_service_info(service_info& out) {
  count("get_service_info");
  out.id = "test-console";
  out.version = "1.0";
}

namespace {
template <class Map, class Detail>
void find_detail(Map& details, const std::string& job_id, Detail& out) {
  auto it = details.find(job_id);
  if (it == details.end()) throw job_not_found();
  out = it->second;
}
}  // namespace

#define VELMOR_CONSOLE_DETAIL(kind)                                                                       \
  void console_handler::get_##kind##_job_create_detail(kind##_job_create_detail& out,                     \
                                                       const std::string& session_id,                     \
                                                       const std::string& job_id) {                       \
    count("get_" #kind "_job_create_detail", session_id);                                                 \
    std::lock_guard g(lock_);                                                                             \
    find_detail(state_.kind##_details, job_id, out);                                                      \
  }                                                                                                       \
  void console_handler::update_##kind##_job_state(const std::string& session_id, const kind##_job_detail& s) { \
    {                                                                                                     \
      std::lock_guard g(lock_);                                                                           \
      state_.kind##_states.push_back(s);                                                                  \
    }                                                                                                     \
    count("update_" #kind "_job_state", session_id);                                                      \
  }
VELMOR_CONSOLE_DETAIL(reading)
VELMOR_CONSOLE_DETAIL(writing)
VELMOR_CONSOLE_DETAIL(recovery)
VELMOR_CONSOLE_DETAIL(script)
VELMOR_CONSOLE_DETAIL(archive)
#undef VELMOR_CONSOLE_DETAIL

void console_handler::update_cascading_job_state(const std::string& session_id, const writing_job_detail& s) {
  {
    std::lock_guard g(lock_);
    state_.cascading_states.push_back(s);
  }
  count("update_cascading_job_state", session_id);
}

namespace {
bool alive_answer(const std::map<std::string, bool>& alive, const std::string& job_id) {
  auto it = alive.find(job_id);
  return it == alive.end() || it->second;
}
}  // namespace

bool console_handler::is_job_alive(const std::string& session_id, const std::string& job_id, int32_t) {
  count("is_job_alive", session_id);
  std::lock_guard g(lock_);
  return alive_answer(state_.alive, job_id);
}

bool console_handler::is_reading_job_alive(const std::string& session_id, const std::string& job_id) {
  count("is_reading_job_alive", session_id);
  std::lock_guard g(lock_);
  return alive_answer(state_.alive, job_id);
}

bool console_handler::is_recovery_image_ready(const std::string& session_id, const std::string& job_id) {
  count("is_recovery_image_ready", session_id);
  std::lock_guard g(lock_);
  return alive_answer(state_.alive, job_id);
}

bool console_handler::update_monitor_results(
    const std::string& id, int64_t,
    const std::map<std::string, std::map<std::string, std::map<std::string, std::vector<cloud::quill::monitor_result>>>>&
        results) {
  bool refused, answer;
  {
    std::lock_guard g(lock_);
    refused = state_.monitor_refuse;
    answer = state_.monitor_answer;
    if (!refused) {
      state_.monitor_ids.push_back(id);
      state_.monitor_batches.push_back(results);
    }
  }
  // Counted once recorded, so a waiter on the count finds the batch.
  count("update_monitor_results");
  if (refused) {
    cloud::quill::invalid_operation e;
    e.why = "refused";
    throw e;
  }
  return answer;
}

test_console::test_console(const certificate_files& certificates, std::shared_ptr<management_serviceIf> handler)
    : test_console(certificates, handler ? handler : std::make_shared<console_handler>(), 0) {}

test_console::test_console(const certificate_files& certificates, std::shared_ptr<management_serviceIf> handler, int)
    : https_thrift_peer(certificates, g_quill_constants.management_path,
                        std::make_shared<management_serviceProcessor>(handler)),
      handler_(std::move(handler)) {}

}  // namespace velmor_test::peers
