// The script job (job type 10): runs once a script that the management
// console provides for this server. It asks the console for the script's
// addresses, downloads the script archive from the first address that
// delivers it, unpacks it into a fresh temporary folder, runs its "run.cmd"
// with a bounded time-out and keeps the script's output in its status.
//
// The download and the run are the shared ones of script_fetch.hpp (HTTPS
// verified, confined extraction, bounded run).
#pragma once
#include <mutex>
#include <string>

#include "server/jobs/script_fetch.hpp"
#include "server/jobs/server_job_ex.hpp"

namespace server {

class script_job : public server_job_ex<cloud::quill::script_job_create_detail> {
 public:
  // Bit of the state that marks a job whose details could not be retrieved
  // or whose script failed.
  static constexpr std::int32_t error_bit = static_cast<std::int32_t>(0x80000000u);

  script_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail);
  ~script_job() override;

  void execute() override;
  void remove() override;
  // Downloads the script archive (unless it is there), then stores the
  // configuration file.
  bool save() override;
  void get_job_detail(cloud::quill::job_detail& detail, const boost::posix_time::ptime& since) override;
  bool load_job_status(const std::wstring& path) override;
  bool save_job_status() override;
  // For this kind: fetches the script details from the console.
  void remove_snapshost_image() override;

  // The download; the result of storing the configuration.
  bool prepare();
  // Asks the console for the script details; false when they could not be
  // retrieved (a job the console no longer knows is removed).
  bool refresh_create_detail();

  using run_result = scripts::run_result;
  run_result run_script();

  std::string get_output() const;
  const std::wstring& get_script_archive() const { return script_archive; }

 private:
  std::wstring script_archive;
  // The script details: the run fetches them while a console's update
  // stores them.
  mutable std::mutex detail_lock;
  mutable std::mutex output_lock;
  std::string output;
};

}  // namespace server
