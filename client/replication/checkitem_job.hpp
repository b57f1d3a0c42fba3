// The check job beside a replication job whose request carries check
// items: every minute it checks that each listed file still has the MD5 it
// had and that each listed service runs, reports the first problem (or
// none) to the replication server with update_checkitems_result, and takes
// the server's answer as the items to watch from then on. An empty answer,
// or a server that no longer knows the job, ends it with its files.
//
// Files in the jobs folder: "<id>.kjob" (configuration, as a replication
// job's), "<id>.kjob.status" (zip archive of the status JSON), with ".tmp"
// and ".backup" beside it while and after it is replaced.
#pragma once
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/jobs/job_kinds.hpp"
#include "client/replication/client_job.hpp"
#include "quill_types.h"
#include "tessel/windows/critical_section.hpp"

namespace client::replication {

// Item type -> item -> check_exception code.
using check_result = std::map<std::int8_t, std::map<std::string, std::int8_t>>;

class checkitem_job : public ::client::check_job_base {
 public:
  checkitem_job(job_owner& owner, const std::wstring& id, const cloud::quill::create_client_job& request);

  // One check run: the first server that opens gets the result; its answer
  // is kept (or ends the job).
  void execute() override;
  void interrupt() override { interrupted = true; }
  // Deletes the job's files (unless a run holds the job; that run's end
  // removes it).
  void remove() override;
  bool save_config() override;
  // Takes a newer request of the replication job and saves it.
  void update(const cloud::quill::create_client_job& request) override;
  void save_status();
  bool load_status(const std::wstring& path);

  // Files first, then services; the first problem ends the check. `changed`
  // tells whether `checksums` changed.
  check_result check_items(bool& changed);
  // 32 lower-case hexadecimal digits; empty when the file cannot be read.
  static std::string md5_of_file(const std::string& path);

  // The port of the servers; 0 (the default): their TLS port. Tests point
  // it at their peer.
  static std::int32_t server_port;

  std::wstring config_path;
  std::wstring status_path;
  std::string job_id;
  boost::posix_time::ptime created_time;
  boost::posix_time::ptime latest_update_time;
  cloud::quill::create_client_job create_client_job;
  std::map<std::string, std::string> checksums;
  job_owner* owner;
  std::atomic<bool> interrupted{false};
  tessel::windows::critical_section job_data_lock;
};

// A new check job of a type 1 request, or empty.
std::shared_ptr<checkitem_job> create_checkitem_job(job_owner& owner, const std::string& job_id,
                                                    const cloud::quill::create_client_job& request);
// The check job of the files, or empty (another machine's job is deleted).
std::shared_ptr<checkitem_job> load_checkitem_job(job_owner& owner, const std::wstring& config_path,
                                                  const std::wstring& status_path);

// Enters the check job (type 1, files ".kjob", every minute) in the
// client's job table.
void register_checkitem_job_kind(std::function<job_owner&(::client::client_service_handler&)> owner_of);

}  // namespace client::replication
