// The script job (job type 10): runs once a script that the management
// console provides for this server. It asks the console for the script's
// addresses, downloads the script archive from the first address that
// delivers it, unpacks it into a fresh temporary folder, runs its "run.cmd"
// with a bounded time-out and keeps the script's output in its status.
//
// Downloads go over HTTPS with the server's certificate and host name
// verified; plain HTTP is refused unless the registry value
// "AllowPlainScriptDownload" (DWORD, under Software\Orvane of the local
// machine) is 1. "ScriptCAFile" (text) names an extra file of trusted
// certificates; "ScriptTimeout" (DWORD, seconds, default 3600) bounds the
// run of "run.cmd". An archive entry that would leave the extraction folder
// refuses the whole archive. Here "run.cmd" is run by /bin/sh.
#pragma once
#include <mutex>
#include <string>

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

  enum class run_result { not_run, succeeded, failed };
  run_result run_script();

  std::string get_output() const;
  const std::wstring& get_script_archive() const { return script_archive; }

 private:
  // HTTP status of the download (0 when none came); the file holds the body.
  long download(const std::string& address, const std::wstring& target);

  std::wstring script_archive;
  mutable std::mutex output_lock;
  std::string output;
};

}  // namespace server
