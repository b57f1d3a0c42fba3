// The client's monitoring job: the shared monitoring job whose batches are
// uploaded instead of stored: to the console of the settings' management
// addresses and port, else to the server_service of the first of
// `extra.client.server` that opens, which relays them. An answered upload
// sets the retry budget back to ten, a transport failure spends one; a
// spent budget, a false answer, a refusal or an application exception ends
// the job and removes its ".mjob" file. It runs once at start.
#pragma once
#include <memory>

#include "common/jobs/monitor_job.hpp"

namespace client {

class monitor_upload_job : public common::monitor_job {
 public:
  explicit monitor_upload_job(const cloud::quill::monitor_settings& settings);

  static std::shared_ptr<monitor_upload_job> load(const std::filesystem::path& file);
  std::shared_ptr<tessel::trigger> get_trigger() override;

  // The server port of the uploads (20001; tests may give another).
  static int server_port;
  static constexpr int retry_budget = 10;

 protected:
  bool has_sink() override { return true; }
  void publish(const common::monitor_samples& batch) override;

 private:
  int budget = retry_budget;
};

void register_monitor_job_kind();

}  // namespace client
