// A management console for tests: the generated management_service processor
// served over HTTPS on "/mgmt/" at 127.0.0.1. The default handler answers
// get_service_info, keeps every job state reported to it, hands out the
// creation details a test stored, and counts every call by method name.
// Tests give their own handler (usually derived from console_handler) for
// other behaviour.
#pragma once
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "management_service.h"
#include "peers/https_thrift_peer.hpp"

namespace velmor_test::peers {

class console_handler : public cloud::quill::management_serviceNull {
 public:
  void get_service_info(cloud::quill::service_info& out) override;
  void get_reading_job_create_detail(cloud::quill::reading_job_create_detail& out, const std::string& session_id,
                                     const std::string& job_id) override;
  void update_reading_job_state(const std::string& session_id,
                                const cloud::quill::reading_job_detail& state) override;
  void get_writing_job_create_detail(cloud::quill::writing_job_create_detail& out, const std::string& session_id,
                                     const std::string& job_id) override;
  void update_writing_job_state(const std::string& session_id,
                                const cloud::quill::writing_job_detail& state) override;
  void update_cascading_job_state(const std::string& session_id,
                                  const cloud::quill::writing_job_detail& state) override;
  void get_recovery_job_create_detail(cloud::quill::recovery_job_create_detail& out,
                                      const std::string& session_id, const std::string& job_id) override;
  void update_recovery_job_state(const std::string& session_id,
                                 const cloud::quill::recovery_job_detail& state) override;
  void get_script_job_create_detail(cloud::quill::script_job_create_detail& out, const std::string& session_id,
                                    const std::string& job_id) override;
  void update_script_job_state(const std::string& session_id, const cloud::quill::script_job_detail& state) override;
  void get_archive_job_create_detail(cloud::quill::archive_job_create_detail& out, const std::string& session_id,
                                     const std::string& job_id) override;
  void update_archive_job_state(const std::string& session_id, const cloud::quill::archive_job_detail& state) override;
  bool is_job_alive(const std::string& session_id, const std::string& job_id, int32_t type) override;
  bool is_reading_job_alive(const std::string& session_id, const std::string& job_id) override;
  bool is_recovery_image_ready(const std::string& session_id, const std::string& job_id) override;
  // Records the batch; answers monitor_answer, or refuses when monitor_refuse.
  bool update_monitor_results(
      const std::string& id, int64_t update_time,
      const std::map<std::string, std::map<std::string, std::map<std::string, std::vector<cloud::quill::monitor_result>>>>&
          results) override;

  // What the console holds; tests fill and read these under lock().
  struct state {
    std::map<std::string, cloud::quill::reading_job_create_detail> reading_details;
    std::map<std::string, cloud::quill::writing_job_create_detail> writing_details;
    std::map<std::string, cloud::quill::recovery_job_create_detail> recovery_details;
    std::map<std::string, cloud::quill::script_job_create_detail> script_details;
    std::map<std::string, cloud::quill::archive_job_create_detail> archive_details;
    std::vector<cloud::quill::reading_job_detail> reading_states;
    std::vector<cloud::quill::writing_job_detail> writing_states;
    std::vector<cloud::quill::writing_job_detail> cascading_states;
    std::vector<cloud::quill::recovery_job_detail> recovery_states;
    std::vector<cloud::quill::script_job_detail> script_states;
    std::vector<cloud::quill::archive_job_detail> archive_states;
    std::map<std::string, bool> alive;  // job id -> answer of the alive queries (true when missing)
    std::map<std::string, int> calls;   // method name -> number of calls
    std::vector<std::string> sessions;  // session id of every call that carried one
    // Monitoring batches: the job id and the samples of each, in arrival order.
    std::vector<std::string> monitor_ids;
    std::vector<std::map<std::string, std::map<std::string, std::map<std::string, std::vector<cloud::quill::monitor_result>>>>>
        monitor_batches;
    bool monitor_answer = true;
    bool monitor_refuse = false;
  };
  // Runs f on the state under the handler's lock.
  template <class F>
  auto with_state(F f) {
    std::lock_guard g(lock_);
    return f(state_);
  }
  int calls(const std::string& method);
  // Waits (for real, at most timeout_ms) until method was called count times.
  bool wait_for_calls(const std::string& method, int count, int timeout_ms = 10000);

 protected:
  void count(const std::string& method, const std::string& session = std::string());

  std::mutex lock_;
  std::condition_variable changed_;
  state state_;
};

class test_console : public https_thrift_peer {
 public:
  // Serves handler (a console_handler when none is given).
  explicit test_console(const certificate_files& certificates,
                        std::shared_ptr<cloud::quill::management_serviceIf> handler = nullptr);
  // The handler when it is a console_handler, else null.
  console_handler* handler() const { return dynamic_cast<console_handler*>(handler_.get()); }

 private:
  test_console(const certificate_files& certificates, std::shared_ptr<cloud::quill::management_serviceIf> handler,
               int);
  std::shared_ptr<cloud::quill::management_serviceIf> handler_;
};

}  // namespace velmor_test::peers
