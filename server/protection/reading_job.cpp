#include "server/protection/reading_job.hpp"

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/connections/image_operation_rw.hpp"
#include "management_service.h"
#include "server_service.h"
#include "server/image_store/image_name.hpp"
#include "server/image_store/image_operation_service_handler.hpp"
#include "server/jobs/job_files.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using tessel::windows::auto_lock;

reading_job::reading_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail,
                         const std::wstring& extension)
    : server_job_ex(owner, job_id, detail, extension) {}

void reading_job::set_image_store(cloud::quill::image_operation_serviceIf* intake, image_remover remover) {
  std::lock_guard g(member_lock);
  intake_ = intake;
  remover_ = std::move(remover);
  store_set_ = true;
}

cloud::quill::image_operation_serviceIf* reading_job::image_intake() {
  std::lock_guard g(member_lock);
  return store_set_ ? intake_ : dynamic_cast<cloud::quill::image_operation_serviceIf*>(owner);
}

reading_job::image_transport reading_job::image_transport_of(const cloud::quill::reading_job_create_detail& detail) {
  image_transport t;
  t.type = detail.transmit_type;
  if (t.type != cloud::quill::transport_type::HTTPS || !owner || !owner->is_pulling_mode()) return t;
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return t;
  auto& value = key[L"MgmtAddr"];
  if (!value.exists() || !value.is_string()) return t;
  std::vector<std::string> parts;
  const std::string text = tessel::to_utf8(std::wstring(value));
  boost::split(parts, text, boost::is_any_of(":"));
  if (parts.size() != 2) return t;
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(parts[1].c_str(), &end, 10);
  if (end != parts[1].c_str() && *end == '\0' && errno == 0 && port > 0 && port <= 65535)
    t.port = static_cast<std::int32_t>(port);
  return t;
}

std::shared_ptr<connection_op> reading_job::repository_op(const cloud::quill::connection& settings) {
  auto* handler = dynamic_cast<image_operation_service_handler*>(image_intake());
  if (settings.type == cloud::quill::folder_type::LOCAL_FOLDER && !handler)
    return connection_op::get_local_op(settings);
  return connection_op::get(handler, settings, 1);
}

bool reading_job::cancel_image(const std::string& base, const std::string& name) {
  auto* intake = image_intake();
  if (name.empty() || !intake) return true;
  auto conn = get_reading_detail().connections.conn;
  try {
    // The intake answers no writer for an image it does not hold.
    auto image = cloud::quill::image_operation_rw::open(intake, {conn}, base, name);
    return !image || image->close(true, false);
  } catch (const cloud::quill::invalid_operation& e) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) image %s not canceled: %s", get_id(),
                      tessel::from_utf8(name), tessel::from_utf8(e.why));
  } catch (const std::exception& e) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) image %s not canceled: %s", get_id(),
                      tessel::from_utf8(name), tessel::from_utf8(e.what()));
  }
  return false;
}

bool reading_job::image_gone(const std::string& base, const std::string& name) {
  auto* handler = dynamic_cast<image_operation_service_handler*>(image_intake());
  return handler && handler->image_gone(base, name);
}

bool reading_job::remove_snapshost_image(const std::string& base, const std::string& name) {
  tessel::plain_trace_scope scope(L"reading_job::remove_snapshost_image");
  image_remover remove;
  {
    std::lock_guard g(member_lock);
    if (store_set_) {
      remove = remover_;
    } else if (auto* calls = dynamic_cast<cloud::quill::server_serviceIf*>(owner)) {
      remove = [calls](const std::set<cloud::quill::image_file_info>& images) {
        return calls->remove_image_files(images);
      };
    }
  }
  // Without a server there is no image store that could hold the image.
  if (!remove || name.empty()) return true;
  cloud::quill::image_file_info info;
  info.name = name;
  info.base = base;
  info.connections = {get_reading_detail().connections.conn};
  return remove({info});
}

void reading_job::remove_disk_images(bool stored) {
  std::vector<std::string> prefixes;
  for (const auto& [id, identity] : get_reading_detail().disks) {
    if (!is_safe_file_name(id)) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) disk id '%s' is not an image name.", get_id(),
                        tessel::from_utf8(id));
      continue;
    }
    prefixes.push_back(id + "_");
    if (!stored) continue;
    if (auto local = connection_op::get_local_op()) local->remove_image(tessel::from_utf8(id));
    try {
      if (auto db = connection_op::get_local_db_op()) db->remove_image(tessel::from_utf8(id));
    } catch (const std::exception& e) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    }
  }
  if (auto* handler = dynamic_cast<image_operation_service_handler*>(image_intake()))
    handler->erase_instances(prefixes);
}

void reading_job::execute() {
  tessel::plain_trace_scope scope(L"reading_job::execute");
  if (canceled || removing) return;
  bool refreshed = refresh_create_detail();
  if (!initialized) initialized = refreshed;
  prepare();
  save_job_status();
  if (!refreshed) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to retrieve protection reading job details.");
    state = state | error_bit;
    save_job_status();
    return;
  }
  std::int32_t st = state;
  if (get_reading_detail().is_paused &&
      (st & (cloud::quill::job_state::job_state_finished | cloud::quill::job_state::job_state_sche_completed |
             cloud::quill::job_state::job_state_none))) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"(%s): Job was paused.", get_id());
    return;
  }
  try {
    // The server-wide gate: the first job to open it gives its size.
    tessel::semaphore gate(transmit_gate, transmit_gate_size());
    {
      std::lock_guard g(member_lock);
      latest_leave_time = boost::posix_time::ptime();
      latest_enter_time = tessel::universal_time_now();
    }
    start_status_updater();
    state = state & ~error_bit;
    bool taken = gate.try_lock();
    will_be_resumed = !taken;
    if (!taken) {
      // The job does not wait: the server's watchdog runs it again.
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Job (%s) will be resumed later due to resource limitation.",
                        tessel::from_utf8(server_job_id));
      record_message(tessel::TRACE_LOG_LEVEL_WARNING, "Waiting on available CPU resource to start protection process.");
    } else {
      // The unit goes back when the pass (or its skip) ends, thrown or not.
      std::unique_ptr<tessel::semaphore, void (*)(tessel::semaphore*)> unit(&gate,
                                                                             [](tessel::semaphore* g) { g->unlock(); });
      auto tree = get_reading_detail().connections;
      if (!test_connection(tree.conn)) {
        record_message(tessel::TRACE_LOG_LEVEL_WARNING, "Connection is not ready.");
      } else {
        std::map<std::wstring, std::wstring> wanted;
        collect_cascading_targets(tree, wanted);
        interrupt_scheduled_jobs(wanted);
        _execute();
      }
    }
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", tessel::from_utf8(server_job_id),
                      tessel::from_utf8(e.what()));
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", tessel::from_utf8(server_job_id),
                      L"Unknown exception");
  }
  {
    std::lock_guard g(member_lock);
    latest_leave_time = tessel::universal_time_now();
  }
  save_job_status();
  // The run's last report carries its last message: none is left for a
  // run that would start again from its first.
  hand_over_held_messages();
  update();
  stop_status_updater();
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) : exit", get_id());
}

bool reading_job::save() {
  cloud::quill::reading_job_create_detail copy = get_reading_detail();
  try {
    copy.vmware.username = tessel::windows::protect_text(copy.vmware.username);
    static_cast<std::string&>(copy.vmware.password) = tessel::windows::protect_text(copy.vmware.password);
    protect_connection(copy.data_source);
    protect_cascading_connections(copy.connections);
  } catch (const std::exception& e) {
    // A credential that cannot be protected is not stored in clear.
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
  return save_config(copy);
}

bool reading_job::prepare() {
  {
    std::lock_guard g(member_lock);
    for (auto& t : create_detail.triggers)
      if (t.type == cloud::quill::trigger_type::interval && t.start.empty())
        t.start = boost::posix_time::to_simple_string(created_time);
  }
  return save();
}

bool reading_job::load_config(const std::wstring& path) {
  cloud::quill::reading_job_create_detail detail;
  if (!server_job_ex::load_config(path, detail)) return false;
  try {
    detail.vmware.username = tessel::windows::unprotect_text(detail.vmware.username);
    static_cast<std::string&>(detail.vmware.password) = tessel::windows::unprotect_text(detail.vmware.password);
    unprotect_connection(detail.data_source);
    unprotect_cascading_connections(detail.connections);
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
  set_kind_detail(detail);
  return true;
}

bool reading_job::refresh_create_detail() {
  if (canceled) return false;
  cloud::quill::reading_job_create_detail answer;
  bool missing = false;
  bool ok = call_management("get_reading_job_create_detail", true, true,
                            [&](cloud::quill::management_serviceIf& c) {
                              try {
                                c.get_reading_job_create_detail(answer, machine_id, server_job_id);
                              } catch (const cloud::quill::job_not_found&) {
                                missing = true;
                              }
                              return true;
                            });
  if (missing) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Job %s was missing and will be removed later.", get_id());
    if (owner) owner->remove_job(server_job_id, get_create_detail().type);
    return false;
  }
  if (!ok) return false;
  if (answer.connections.conn.type == cloud::quill::folder_type::LOCAL_FOLDER) {
    const char* root = std::getenv("DAVROOT");
    answer.connections.conn.detail.local.path = root ? root : "";
  }
  set_kind_detail(answer);
  set_time_from_management(answer.timestamp);
  return true;
}

bool reading_job::has_no_cascading_target() {
  auto writer = owner ? owner->get_writing_job_ptr(server_job_id) : nullptr;
  if (!writer) return false;
  std::map<std::wstring, std::wstring> wanted;
  collect_cascading_targets(get_reading_detail().connections, wanted);
  if (!wanted.empty()) return false;
  // Only the writing job knows whether further servers follow this one.
  return writer->has_no_cascading_target();
}

bool reading_job::check_job_alive() {
  bool answered = false;
  bool alive = false;
  std::int32_t type = get_create_detail().type;
  call_management("is_job_alive", false, false, [&](cloud::quill::management_serviceIf& c) {
    alive = c.is_job_alive(machine_id, server_job_id, type);
    answered = true;
    return alive;
  });
  if (answered && !alive) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Reading job %s will be removed.", get_id());
    if (owner) owner->remove_job(server_job_id, static_cast<cloud::quill::job_type::type>(type));
  }
  return alive;
}

bool reading_job::is_snapshot_ready(const std::string& snapshot_id) {
  tessel::plain_trace_scope scope(L"reading_job::is_snapshot_ready");
  std::string session = get_reading_detail().is_hyper_job ? std::string() : machine_id;
  return call_management("check_snapshots", true, false, [&](cloud::quill::management_serviceIf& c) {
    return c.check_snapshots(session, snapshot_id);
  });
}

bool reading_job::is_wanted_branch(const cloud::quill::cascading& branch) {
  return branch.conn.type != cloud::quill::folder_type::LOCAL_FOLDER;
}

void reading_job::collect_cascading_targets(const cloud::quill::cascading& tree,
                                            std::map<std::wstring, std::wstring>& wanted) {
  for (const auto& [key, branch] : tree.branches) {
    if (!is_wanted_branch(branch)) continue;
    wanted[tessel::from_utf8(key)] = tessel::from_utf8(branch.machine_id);
    start_cascading_job(key, branch.machine_id);
  }
}

void reading_job::run_cascading_jobs(const cloud::quill::cascading& tree) {
  std::map<std::wstring, std::wstring> ignored;
  collect_cascading_targets(tree, ignored);
}

void reading_job::start_cascading_job(const std::string& key, const std::string& machine) {
  // A branch whose job the server cannot make (no such kind, an id that is
  // no GUID) is logged; the pass and the other branches go on.
  try {
    run_cascading_job(key, machine);
  } catch (const cloud::quill::invalid_operation& e) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) cascading job %s to %s not started: %s", get_id(),
                      tessel::from_utf8(key), tessel::from_utf8(machine), tessel::from_utf8(e.why));
  } catch (const std::exception& e) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) cascading job %s to %s not started: %s", get_id(),
                      tessel::from_utf8(key), tessel::from_utf8(machine), tessel::from_utf8(e.what()));
  }
}

bool reading_job::test_connection(const cloud::quill::connection& conn) {
  auto* calls = dynamic_cast<cloud::quill::server_serviceIf*>(owner);
  return !calls || calls->test_connection(conn);
}

std::int32_t reading_job::transmit_gate_size() {
  auto size = static_cast<std::int32_t>(concurrency);
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& v = key[L"ConcurrentReadingJobNumber"];
    if (v.exists() && v.is_dword() && v.to_dword() != 0) size = static_cast<std::int32_t>(v.to_dword());
  }
  return std::max<std::int32_t>(size, 1);
}

void reading_job::set_kind_detail(const cloud::quill::reading_job_create_detail& detail) {
  auto_lock l(status_lock);
  kind_detail = detail;
}

cloud::quill::reading_job_create_detail reading_job::get_reading_detail() {
  auto_lock l(status_lock);
  return kind_detail;
}

bool reading_job::is_source_ready() {
  auto_lock l(status_lock);
  return source_ready;
}

bool reading_job::is_waiting_checksum_result() {
  auto_lock l(status_lock);
  return waiting_checksum_result;
}

std::string reading_job::get_snapshot_id() {
  auto_lock l(status_lock);
  return snapshot_id;
}

}  // namespace server
