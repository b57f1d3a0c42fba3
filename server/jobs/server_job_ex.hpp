// A server job with its kind's own creation record T (an interface
// definition record), which it stores in its configuration file with the
// job id and the create detail.
#pragma once
#include <boost/core/demangle.hpp>
#include <iostream>
#include <typeinfo>

#include <thrift/TBase.h>

#include "idl/t_serialize_transport.hpp"
#include "server/jobs/job_config.hpp"
#include "server/jobs/server_job.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

template <class T>
class server_job_ex : public server_job {
 public:
  // Stores the record as it stands; kinds with credentials store a
  // protected copy through save_config instead.
  bool save() override { return save_config(kind_detail); }

  // Writes the configuration file with this record; true when the file
  // holds it (also when nothing changed since the last write).
  virtual bool save_config(const T& detail) {
    try {
      std::string text = job_config::document(server_job_id, serialize_to_string(get_create_detail()),
                                              serialize_to_string(detail));
      return job_config::save(config_path, text, config_digest);
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
      return false;
    }
  }

  bool load_config(const std::wstring& path) override { return load_config(path, kind_detail); }

  // Reads the record stored in the file into detail; false (detail
  // unchanged) when the file, its document or the record cannot be read.
  bool load_config(const std::wstring& path, T& detail) {
    static const std::wstring scope_name =
        L"server_job_ex<class " + tessel::from_utf8(boost::core::demangle(typeid(T).name())) + L">::load_config";
    tessel::plain_trace_scope scope(scope_name.c_str());
    return read_record(path, detail);
  }

  // The record stored in a configuration file, read as load_config reads it.
  static bool read_record(const std::wstring& path, T& detail) {
    auto r = job_config::read(path);
    if (!r) return false;
    std::string text = r->document.template get<std::string>("job_detail", "");
    if (text.empty()) return false;
    try {
      detail = deserialize_from_string<T>(text);
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
      return false;
    }
    if (r->from_backup)
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Load from backup file %s", path + L".backup");
    return true;
  }

  // Prints the record of a configuration file in Thrift's debug text.
  static void dump(const std::wstring& path) {
    T detail;
    if (read_record(path, detail)) std::cout << serialize_to_debug_string(detail) << "\n\n";
  }

  const T& get_kind_detail() const { return kind_detail; }

 protected:
  server_job_ex(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail,
                const std::wstring& extension)
      : server_job(owner, job_id, detail, extension) {}

  T kind_detail;
  // MD5 of the last configuration text written by this object.
  std::string config_digest;
};

}  // namespace server
