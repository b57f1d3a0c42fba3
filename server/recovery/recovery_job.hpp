// The recovery job (job type 5, the console's "provision job"): turns the
// disks a writing job has written into a machine that starts. A run fetches
// the console's orders, downloads the provisioning scripts, presents the
// target disks through a disk recovery, converts the recovered system (or
// skips that), completes the disks, runs the pre-script and, in Windows PE,
// flags the recovery environment ready and restarts it.
//
// Scripts are downloaded and run as the script job's are (script_fetch.hpp:
// HTTPS verified unless AllowPlainScriptDownload, confined extraction,
// ScriptTimeout). Every failure after a successful open cleans the disk
// recovery up.
#pragma once
#include <boost/signals2/signal.hpp>
#include <mutex>
#include <string>

#include "server/jobs/server_job_ex.hpp"
#include "server/recovery/disk_recovery.hpp"

namespace server {

class recovery_job : public server_job_ex<cloud::quill::recovery_job_create_detail>, public disk_recovery_owner {
 public:
  static constexpr std::int32_t error_bit = static_cast<std::int32_t>(0x80000000u);
  // Rounds of the recovery environment's restart, and the pause after each.
  static constexpr int restart_rounds = 10;
  static constexpr std::uint32_t restart_pause_ms = 10000;

  recovery_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail);
  ~recovery_job() override;

  void execute() override;
  void interrupt() override;
  void remove() override;
  // Downloads the scripts, then stores the configuration.
  bool save() override { return download_scripts(); }
  void get_job_detail(cloud::quill::job_detail& detail, const boost::posix_time::ptime& since) override;
  bool load_config(const std::wstring& path) override;
  bool load_job_status(const std::wstring& path) override;
  bool save_job_status() override;
  // For this kind: fetches the create detail from the console.
  void remove_snapshost_image() override { refresh_create_detail(); }

  bool download_scripts();
  void run_script();
  bool refresh_create_detail();
  void upload_xray();

  // What the conversion found.
  struct system_facts {
    std::string boot, platform, arch, name;
    bool windows_update = false;
  };
  void set_system_facts(const system_facts& facts);
  system_facts get_system_facts() const;

  // The conversion found the machine starting in legacy BIOS mode.
  void set_gpt_to_mbr();

  const std::wstring& get_pre_script_file() const { return pre_script_file; }
  const std::wstring& get_post_script_file() const { return post_script_file; }
  const std::wstring& get_journal_file() const { return journal_file; }

  // disk_recovery_owner
  std::wstring get_id() const override { return tessel::job::get_id(); }
  bool is_interrupted() const override { return interrupted; }
  void record_message(std::int32_t level, const message_format& message) override {
    server_job::record_message(level, message);
  }
  std::shared_ptr<clouds::cloud_op> get_cloud(const std::string& cloud_uuid) override;

 private:
  void clear_davroot_folder();
  bool skip_conversion(const cloud::quill::recovery_job_create_detail& d, std::shared_ptr<disk_recovery> recovery);
  void set_recovery_image_ready();
  void restart_environment();
  // The error mark, saved.
  void fail();

  std::wstring journal_file, pre_script_file, post_script_file;
  boost::signals2::signal<void()> interrupt_signal;
  mutable std::mutex facts_lock;
  std::wstring vm;
  system_facts facts;
  std::int32_t port = 0;
};

void register_recovery_kind();

}  // namespace server
