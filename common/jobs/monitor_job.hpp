// The monitoring job: samples the machine's figures (memory in use,
// processor use, disk space in use, disk and network throughput) every
// `interval` seconds on a sampler thread and hands them on in batches every
// `update_interval` seconds. The server's job stores its batches into the
// shared monitoring database; the client's kind (derived) uploads them.
//
// The job file "jobs/<id>.mjob" beside the program: a zip archive with one
// entry ".txt", an indented JSON object {"monitor_settings": <the settings
// as Thrift JSON text>} in which the VMware host, server, user and password
// are stored protected for this machine. A plain JSON file loads as well.
#pragma once
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/jobs/monitor_db.hpp"
#include "quill_types.h"
#include "tessel/common/job.hpp"

namespace common {

// One sampled figure.
struct monitor_counter {
  std::string display_name;
  std::string object;  // as shown: "Disk", "Network", "CPU", "Disk Usage", "Memory"
  std::string instance;
  std::string label;
  std::wstring path;  // empty in Windows PE or when it could not be made
  void* handle = nullptr;
  bool memory = false, free_space = false, rate = false;
};

// Whether an id can name a job file: one file-name component (not empty, no
// "\", "/", ":", control character, "." or "..").
bool is_job_file_name(const std::string& id);

class monitor_job : public tessel::removeable_job {
 public:
  // Raises invalid_operation (code 1) for an id that cannot name a job
  // file. Makes the jobs folder.
  monitor_job(const cloud::quill::monitor_settings& settings, std::shared_ptr<monitor_db> db,
              const std::string& extension = ".mjob");
  ~monitor_job() override;

  // The job of a job file; empty when the file holds none (logged).
  static std::shared_ptr<monitor_job> load(const std::filesystem::path& file, std::shared_ptr<monitor_db> db);
  // Reads the settings of a job file; false when it holds none.
  static bool read_settings(const std::filesystem::path& file, cloud::quill::monitor_settings& settings);

  void execute() override;
  void interrupt() override;
  void remove() override;
  // Writes the job file in one durable step; false (logged, the old file
  // kept) when it cannot be written.
  virtual bool save_config();
  // Hourly from `start` (0: now).
  virtual std::shared_ptr<tessel::trigger> get_trigger();

  const cloud::quill::monitor_settings& get_settings() const { return settings; }
  const std::filesystem::path& file() const { return file_path; }
  bool is_interrupted() const { return interrupted; }

  // The counters of a run (tests).
  std::vector<monitor_counter> build_counters(bool winpe);
  // Object, then instance (the object when none), then label.
  static monitor_samples regroup(const std::vector<monitor_counter>& counters,
                                 const std::map<unsigned, std::vector<cloud::quill::monitor_result>>& pending);

 protected:
  // Whether a batch can go anywhere; a run without it ends the job.
  virtual bool has_sink();
  // Hands one batch on.
  virtual void publish(const monitor_samples& batch);
  // Ends the run and, once it returns, the job and its file.
  void fail();

  cloud::quill::monitor_settings settings;

 private:
  void publish_loop();
  void pdh_sampler(void* query, std::uint64_t total_memory);
  void winpe_sampler(std::uint64_t total_memory);
  void wait_interval(std::int64_t seconds);

  std::mutex publish_lock, samples_lock;
  std::condition_variable wake_up;
  std::atomic<bool> interrupted{false};
  std::filesystem::path file_path;
  std::vector<monitor_counter> counters;
  std::map<unsigned, std::vector<cloud::quill::monitor_result>> pending;
  std::shared_ptr<monitor_db> database;
};

}  // namespace common
