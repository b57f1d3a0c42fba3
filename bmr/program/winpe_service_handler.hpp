// The one answerer of winpe_service inside the recovery program: what the
// program is, one recovery job per replica with its progress, the feature
// packages (installed list "RUNNING" under Software\Orvane) and the
// registration with a management server. Jobs run on the handler's own
// scheduler so that every call returns at once.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bmr/program/bmr_recovery_job.hpp"
#include "tessel/common/scheduler.hpp"
#include "winpe_service.h"

namespace bmr {

class winpe_settings;

// The registration routine: management address, security code, the settings;
// the text of the server's reply or of the failure (empty when no service
// could be reached).
using registration_routine =
    std::function<std::string(const std::string& management, const std::string& code, winpe_settings* settings)>;

class winpe_service_handler : public cloud::quill::winpe_serviceIf {
 public:
  explicit winpe_service_handler(winpe_settings* settings, converter_factory converters = make_system_converter,
                                 storage_provider storage = nullptr);
  ~winpe_service_handler() override;

  // Finished jobs kept for their results beside the running ones; an older
  // finished one goes when a new job comes.
  static constexpr std::size_t kept_finished_jobs = 8;
  // The longest replica id a job is made for.
  static constexpr std::size_t max_id_length = 256;

  bool ping() override { return true; }
  void get_service_info(cloud::quill::service_info& _return) override;
  void get_machine_id(std::string& _return) override;

  cloud::quill::operation_state::type option(const std::set<std::string>& urls, const std::string& feature,
                                             cloud::quill::switch_action::type operation) override;
  void create_recovery_job(std::string& _return, const cloud::quill::recovery_job_create_detail& detail) override;
  void get_recovery_job_result(cloud::quill::bmr_recovery_job_result& _return, const std::string& id) override;
  void register_to_management(std::string& _return, const std::string& management, const std::string& code) override;

  // Called by a package job once its install (1) or removal (2) is done.
  void set_feature_running(const std::string& feature, int operation);

  // The registration; until the dialog's routine is set, none is reached.
  registration_routine registration;

 private:
  // Ended first when the handler goes: a running job still calls back.
  std::unique_ptr<tessel::scheduler> scheduler_;
  std::map<std::string, std::shared_ptr<bmr_recovery_job>> jobs_;
  // The ids of jobs_ in the order they were made.
  std::vector<std::string> made_;
  winpe_settings* settings_;
  converter_factory converters_;
  storage_provider storage_;
  std::mutex lock_;
};

}  // namespace bmr
