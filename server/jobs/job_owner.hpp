// What a server job asks of the handler that created or loaded it: this
// machine's id, the management connection shared by the jobs of a group,
// and the handler's own job calls, made in-process.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quill_types.h"
#include "server/jobs/management_link.hpp"

namespace tessel {
class job;
}

namespace server {

class server_job;

class job_owner {
 public:
  virtual ~job_owner() = default;

  // This server machine's id.
  virtual std::string get_machine_id() = 0;
  // The management connection of the group named by key, made from the
  // detail's addresses (and the host last used, when not empty) unless the
  // handler already keeps one for the key.
  virtual std::shared_ptr<management_link> get_management_link(const std::string& key, const std::string& host,
                                                               const cloud::quill::create_job_detail& detail) = 0;

  // The handler's job calls (its RPC methods, called in-process); they
  // raise cloud::quill::invalid_operation as over the wire.
  virtual bool update_job(const std::string& job_id, const cloud::quill::create_job_detail& detail) = 0;
  virtual bool is_running_job(const std::string& job_id, cloud::quill::job_type::type type) = 0;
  virtual bool resume_job(const std::string& job_id, cloud::quill::job_type::type type) = 0;
  virtual void create_job(const std::string& job_id, const cloud::quill::create_job_detail& detail) = 0;
  virtual bool remove_job(const std::string& job_id, cloud::quill::job_type::type type) = 0;

  // Brings the scheduler's copy of the job's triggers up to date.
  virtual void update_scheduled_triggers(server_job& job) = 0;
  // The scheduled jobs whose group is the text, without regard to case.
  virtual std::vector<std::shared_ptr<tessel::job>> get_scheduled_jobs(const std::wstring& group) = 0;
  // Whether the time synchronisation has set the clock from a time server
  // since the process started.
  virtual bool clock_set_by_time_sync() = 0;
  // The writing job that has the id; empty when there is none.
  virtual std::shared_ptr<server_job> get_writing_job_ptr(const std::string& /*job_id*/) { return nullptr; }
  // The server-wide lease under which jobs attach and detach platform
  // volumes: true when the session took it (for timeout seconds, at least
  // 30); release answers true also when the session held nothing. An owner
  // without such a lease grants every ask.
  virtual bool create_mutex(const std::string& /*session*/, const std::int16_t /*timeout*/) { return true; }
  virtual bool release_mutex(const std::string& /*session*/) { return true; }
  // Whether the console's calls reach this server through the exchange
  // relay (pulling mode).
  virtual bool is_pulling_mode() { return false; }
};

}  // namespace server
