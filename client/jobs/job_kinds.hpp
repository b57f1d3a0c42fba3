// The client's jobs as the handler sees them: the replication job base, the
// check job base, and one table of job kinds that each kind fills when its
// code is linked in: makers by request type, and loaders by file extension
// for the jobs that come back from the jobs folder at service start.
#pragma once
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quill_types.h"
#include "tessel/common/job.hpp"

namespace client {

class client_service_handler;

// The jobs folder: "jobs" beside the running program, made (readable by
// its owner only) when it is not there.
std::filesystem::path jobs_folder();

// A replication job: created by the replication server, kept in the
// handler's job map, interrupted and resumed by it.
class client_job_base : public tessel::removeable_job {
 public:
  explicit client_job_base(std::wstring id) : removeable_job(std::move(id), L"") {}

  // Writes the configuration file; false when it could not be written.
  virtual bool save_config() = 0;
  // Marks the job canceled and interrupted and saves its status.
  virtual void cancel() = 0;
  // Clears both marks.
  virtual void clear_cancel() = 0;
  // The job's detail since its own last update, or since the given time.
  virtual void get_detail(cloud::quill::client_job_detail& out) = 0;
  virtual void get_detail(cloud::quill::client_job_detail& out, const boost::posix_time::ptime& since) = 0;
};

// The check job that runs beside a replication job whose request carries
// check items; the scheduler knows it under the job's key and ".kjob", and
// removes it (with its files) after a run that sets `removing`.
class check_job_base : public tessel::removeable_job {
 public:
  explicit check_job_base(std::wstring id) : removeable_job(std::move(id), L"") {}
  // Takes a newer request of the same replication job.
  virtual void update(const cloud::quill::create_client_job& request) = 0;
  virtual bool save_config() = 0;
};

// How a job loaded from the jobs folder is scheduled.
enum class job_placement {
  replication,   // entered in the job map, run once now
  once,          // run once now, unless its id is a key of the job map
  every_minute,  // every 60 seconds from now, without end
};

struct job_file_kind {
  std::string extension;  // compared exactly, ".src", ".mjob", ...
  job_placement placement;
  // Makes the job from its file; an empty pointer when the file yields none
  // (the loader logs why).
  std::function<std::shared_ptr<tessel::job>(client_service_handler&, const std::filesystem::path&)> load;
};

using job_maker = std::function<std::shared_ptr<client_job_base>(client_service_handler&, const std::wstring& key,
                                                                  const cloud::quill::create_client_job&)>;
using check_job_maker = std::function<std::shared_ptr<check_job_base>(
    client_service_handler&, const std::wstring& key, const cloud::quill::create_client_job&)>;

// The table. Kinds are added once, at start-up or by a test, before the
// handler uses it; later additions replace an entry of the same type or
// extension.
namespace job_kinds {

void add_type(int type, job_maker maker);
void add_check(int type, check_job_maker maker);
void add_file_kind(job_file_kind kind);
void clear();

// An empty pointer when no kind serves the type.
std::shared_ptr<client_job_base> make(int type, client_service_handler& handler, const std::wstring& key,
                                      const cloud::quill::create_client_job& request);
std::shared_ptr<check_job_base> make_check(int type, client_service_handler& handler, const std::wstring& key,
                                           const cloud::quill::create_client_job& request);
// Empty when no kind has the extension.
std::optional<job_file_kind> find_file_kind(const std::string& extension);

}  // namespace job_kinds

// The key of a job id: its GUID, lower case, without braces. Raises the
// GUID parser's exception for a text that is not a GUID.
std::wstring normalise_job_id(const std::string& job_id);

}  // namespace client
