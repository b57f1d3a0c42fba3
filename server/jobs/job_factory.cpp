#include "server/jobs/job_factory.hpp"

#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>

#include "idl/t_serialize_transport.hpp"
#include "server/jobs/job_config.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace server {

// The kinds of this library (defined beside each kind).
void register_script_job_kind();

namespace {

struct kind {
  std::wstring extension;
  server_job_factory::maker make;
  server_job_factory::dumper dump;
};

std::mutex table_lock;

std::map<std::int32_t, kind>& table() {
  static std::map<std::int32_t, kind> kinds;
  return kinds;
}

void ensure_builtin_kinds() {
  static std::once_flag once;
  std::call_once(once, [] { register_script_job_kind(); });
}

bool find_kind(std::int32_t type, kind& k) {
  ensure_builtin_kinds();
  std::lock_guard g(table_lock);
  auto it = table().find(type);
  if (it == table().end()) return false;
  k = it->second;
  return true;
}

}  // namespace

void server_job_factory::register_kind(std::int32_t type, std::wstring extension, maker make, dumper dump) {
  std::lock_guard g(table_lock);
  table()[type] = kind{std::move(extension), std::move(make), std::move(dump)};
}

bool server_job_factory::is_registered(std::int32_t type) {
  kind k;
  return find_kind(type, k);
}

std::wstring server_job_factory::extension_of(std::int32_t type) {
  kind k;
  return find_kind(type, k) ? k.extension : std::wstring();
}

std::shared_ptr<server_job> server_job_factory::make(std::int32_t type, job_owner* owner, const std::string& job_id,
                                                     const cloud::quill::create_job_detail& detail) {
  kind k;
  if (!find_kind(type, k) || !k.make) return nullptr;
  return k.make(owner, job_id, detail);
}

void server_job_factory::dump(std::int32_t type, const std::wstring& config_path) {
  kind k;
  if (find_kind(type, k) && k.dump) k.dump(config_path);
}

std::string server_job_factory::normalise_id(const std::string& job_id) {
  tessel::guid_ g;
  g = job_id;
  return g.to_string();
}

std::shared_ptr<server_job> server_job::create(job_owner* owner, const std::string& job_id,
                                               const cloud::quill::create_job_detail& detail) {
  tessel::plain_trace_scope scope(L"server_job::create");
  if (!server_job_factory::is_registered(detail.type)) return nullptr;
  auto job = server_job_factory::make(detail.type, owner, server_job_factory::normalise_id(job_id), detail);
  if (!job) return nullptr;
  {
    std::lock_guard g(job->member_lock);
    job->created_time = job->latest_update_time = tessel::universal_time_now();
  }
  // Jobs of one group share one connection; the key is the group, or the
  // job's own (normalised) id, as the pool knows it everywhere.
  if (owner) job->set_management_link(owner->get_management_link(job->get_group(), std::string(), detail));
  return job;
}

std::shared_ptr<server_job> server_job::load(job_owner* owner, const std::wstring& config_path,
                                             const std::wstring& status_path) {
  tessel::plain_trace_scope scope(L"server_job::load");
  cloud::quill::create_job_detail detail;
  std::string job_id;
  get_create_job_detail(config_path, detail, job_id);
  if (job_id.empty() || !server_job_factory::is_registered(detail.type)) return nullptr;
  auto job = server_job_factory::make(detail.type, owner, server_job_factory::normalise_id(job_id), detail);
  if (!job) return nullptr;
  job->load_config(config_path);
  job->load_job_status(status_path);
  std::string host;
  {
    std::lock_guard g(job->member_lock);
    host = job->mgmt_addr;
  }
  if (owner) job->set_management_link(owner->get_management_link(job->get_group(), host, detail));
  return job;
}

bool server_job::get_create_job_detail(const std::wstring& config_path, cloud::quill::create_job_detail& detail,
                                       std::string& job_id) {
  tessel::plain_trace_scope scope(L"server_job::get_create_job_detail");
  auto r = job_config::read(config_path);
  if (!r) return false;
  // A file without a create detail names no kind.
  detail.type = static_cast<cloud::quill::job_type::type>(0);
  job_id = r->document.get<std::string>("job_id", "");
  if (job_id.empty()) job_id = platform::host_path(config_path).stem().string();
  std::string text = r->document.get<std::string>("create_job_detail", "");
  if (text.empty()) return true;
  try {
    detail = deserialize_from_string<cloud::quill::create_job_detail>(text);
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
    detail = cloud::quill::create_job_detail();
    return false;
  }
  return true;
}

void server_job::dump_job_detail(const std::wstring& config_path) {
  cloud::quill::create_job_detail detail;
  std::string job_id;
  get_create_job_detail(config_path, detail, job_id);
  std::cout << "Job ID : " << job_id << "\n" << serialize_to_debug_string(detail) << "\n\n";
  if (!job_id.empty()) server_job_factory::dump(detail.type, config_path);
}

}  // namespace server
