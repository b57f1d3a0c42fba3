// The kinds of server jobs, by job type. Each kind registers how it is made
// and the extension of its job key; server_job::create and server_job::load
// make jobs through this table. A type without a registered kind makes no
// job.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quill_types.h"
#include "server/jobs/server_job.hpp"

namespace server {

class server_job_factory {
 public:
  // Makes a job of the kind from its normalised id and create detail.
  using maker = std::function<std::shared_ptr<server_job>(job_owner* owner, const std::string& job_id,
                                                          const cloud::quill::create_job_detail& detail)>;
  // Prints the kind's creation record stored in a configuration file.
  using dumper = std::function<void(const std::wstring& config_path)>;

  // Registers, or replaces, the kind made for the type.
  static void register_kind(std::int32_t type, std::wstring extension, maker make, dumper dump = nullptr);
  static bool is_registered(std::int32_t type);
  // The job key extension of the type's kind (".prt", ".scr", ...); empty
  // when no kind is registered.
  static std::wstring extension_of(std::int32_t type);
  // A job of the type's kind; empty when none is registered.
  static std::shared_ptr<server_job> make(std::int32_t type, job_owner* owner, const std::string& job_id,
                                          const cloud::quill::create_job_detail& detail);
  static void dump(std::int32_t type, const std::wstring& config_path);

  // The job id in its normalised form: the GUID in lower case without
  // braces. Raises tessel::guid_::exception when it is not a GUID.
  static std::string normalise_id(const std::string& job_id);
};

}  // namespace server
