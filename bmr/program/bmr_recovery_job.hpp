// One recovery request of the conversion: find the disk that holds the
// replicated Windows system, fetch the post-script, turn a GPT system disk
// into MBR when asked, convert the system for its target platform, take the
// disk offline and run the pre-script package. Progress is a short history
// (at most 50 entries) and a log file of its own, both returned with the
// result.
//
// The body redirects the process's trace log to "recovery.log" and uses the
// files "pre-script" and "post-script" of the program folder, so bodies of
// different jobs run one at a time; each keeps the text of its own log once
// it has finished.
#pragma once
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bmr/program/recovery_converter.hpp"
#include "quill_types.h"
#include "tessel/common/job.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace bmr {

struct history_record {
  boost::posix_time::ptime time, time2, time3;
  std::int32_t code = 0;
  std::string description;
  std::string format;
  std::string text;
  std::vector<std::string> arguments;
  bool is_display = true;
  std::uint64_t uptime = 0;
};

// "2026-Dec-19 10:02:40" with ".uuuuuu" when the microseconds are not 0.
std::string simple_time_text(const boost::posix_time::ptime& t);

// The disk back-end the jobs list and take offline (this machine's unless a
// test sets another).
using storage_provider = std::function<std::shared_ptr<tessel::windows::storage>()>;

class bmr_recovery_job : public tessel::job {
 public:
  static constexpr std::size_t max_history = 50;
  static constexpr int max_offline_tries = 30;

  explicit bmr_recovery_job(const cloud::quill::recovery_job_create_detail& detail,
                            converter_factory converters = make_system_converter,
                            storage_provider storage = nullptr);
  ~bmr_recovery_job() override;

  void execute() override;
  cloud::quill::bmr_recovery_job_result make_recovery_job_result();
  // Whether its body has run to its end (success or failure).
  bool ended();
  void add_history(std::int32_t level, const std::string& message);
  convert::conversion_options make_conversion_options();

  // The files of the program folder that the bodies share.
  static std::filesystem::path pre_script_path();
  static std::filesystem::path post_script_path();

 private:
  bool run_body();
  bool gpt_to_mbr();
  void download_post_script();
  void run_pre_script();
  void set_state(cloud::quill::job_state::type state);

  std::mutex lock_;  // the result, the history and the log text
  cloud::quill::recovery_job_create_detail detail_;
  cloud::quill::bmr_recovery_job_result result_;
  std::vector<std::shared_ptr<history_record>> history_;
  bool running_ = false;   // under lock_: the body runs and its log is the file
  std::string final_log_;  // under lock_: the log's text once the body ended
  std::filesystem::path recovery_log_;  // under lock_
  tessel::windows::storage::disk_ptr recovery_disk_;
  converter_factory converters_;
  storage_provider storage_provider_;
  std::unique_ptr<recovery_converter> converter_;
  std::shared_ptr<tessel::windows::storage> storage_;
};

}  // namespace bmr
