/*
 * Sets up the intake's state, finds and ages out open images, tests image folders and clears
 * abandoned locks. Both constructors end in construct, which loads the saved instances and then
 * reconciles them. From then on the instance map is used under instances_lock, and a successful
 * lookup refreshes the time by which erase_timeout_instances later judges an image idle. Folder
 * checks use none of that state: has_image_folder passes local paths through within_repository
 * before get_image_folder probes them. At the end, terminate sets the flag that makes
 * get_instances return nothing and waits for running writes, while the destructor joins the
 * journal thread.
 */
#include "server/image_store/image_operation_service_handler.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "server/image_store/failure_log.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/wnet_connection.hpp"
#include "platform/host_path.hpp"

namespace server {

using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_INFO;
using tessel::TRACE_LOG_LEVEL_WARNING;
using tessel::windows::auto_lock;
namespace fs = std::filesystem;

namespace {

// The status of opening the Windows PE key (ERROR_FILE_NOT_FOUND outside it).
platform::DWORD winpe_key_status() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE")) return platform::ERROR_SUCCESS;
  platform::DWORD status = platform::GetLastError();
  // A failed open must not be reported as success, so a missing error code counts as "not found",
  // the value construct tests for.
  return status == platform::ERROR_SUCCESS ? platform::ERROR_FILE_NOT_FOUND : status;
}

}  // namespace

image_operation_service_handler::image_operation_service_handler()
    : db_op(connection_op::get_local_db_op()), image_op(connection_op::get_local_op()) {
  if (tessel::windows::get_environment_variable(L"DAVROOT").empty()) {
    std::error_code ec;
    auto where = fs::absolute(fs::current_path(ec), ec);
    tessel::trace_log(-1, L"DAVROOT is not set: images are stored in the current folder %s.", platform::wide_name(where).c_str());
  }
  construct();
}

image_operation_service_handler::image_operation_service_handler(std::shared_ptr<connection_op> db,
                                                                 std::shared_ptr<connection_op> image)
    : db_op(std::move(db)), image_op(std::move(image)) {
  construct();
}

image_operation_service_handler::~image_operation_service_handler() {
  {
    // The flag changes under the mutex so that a waiter that tests it under journals_m cannot miss
    // the notification.
    std::lock_guard l(journals_m);
    journals_end = true;
  }
  journals_cv.notify_all();
  // The thread is joined before any member is destroyed; joinable is false when no thread was ever
  // started, and join would then throw.
  if (journals_thread.joinable()) journals_thread.join();
}

void image_operation_service_handler::construct() {
  // Taken before anything else, and from the file clock, because break_stale_lock compares it with
  // the write times of locks: one made by this object must not look older than its start.
  started = fs::file_time_type::clock::now();
  platform::DWORD status = winpe_key_status();
  // Only a key that is truly absent turns buffering on. If the key exists, or opening it fails
  // with another error such as access denied, buffering stays off and use_image_op depends on
  // DAVROOT being "Z:".
  buffering = status == platform::ERROR_FILE_NOT_FOUND;
  use_image_op = status == platform::ERROR_FILE_NOT_FOUND ||
                 tessel::windows::get_environment_variable(L"DAVROOT") == L"Z:";
  tessel::plain_trace_scope trace(L"image_operation_service_handler::image_operation_service_handler");
  if (image_op) stop_link = image_op->stop_signal.connect([this] { return is_stopping(); });
  images_run_path = db_op->root() + L"/images.run";
  std::size_t listed = 0;
  instances = image_instance::load(images_run_path, db_op, &listed);
  tessel::windows::registry settings(tessel::windows::registry::read_only);
  if (settings.open(L"Software\\Orvane")) {
    tessel::windows::reg_value& v = settings[L"DisableImageXBuffer"];
    // The setting can only switch buffering off; a zero or absent value leaves the choice made
    // above.
    if (v.exists() && v.to_dword() != 0) buffering = false;
    tessel::windows::reg_value& delay = settings[L"IntakeWriteDelayMs"];
    if (delay.exists()) write_delay_ms = delay.to_dword();
  }
  reconcile_at_start(listed);
}

bool image_operation_service_handler::save_instances() {
  return image_instance::save(images_run_path, instances);
}

// Tries the map key first and scans all instances by id only when that misses. The caller shares
// ownership, so the instance outlives its removal from the map.
std::shared_ptr<image_instance> image_operation_service_handler::get_instances(const std::string& id) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::get_instances");
  auto_lock guard(instances_lock);
  if (stopping) return {};
  std::shared_ptr<image_instance> found;
  auto it = instances.find(id);
  if (it != instances.end()) {
    found = it->second;
  } else {
    for (const auto& [name, instance] : instances)
      if (instance->id == id) {
        found = instance;
        break;
      }
  }
  if (!found) return {};
  boost::posix_time::ptime now = store_now();
  // The gap is measured before updated_time is overwritten.
  boost::posix_time::time_duration elapsed = now - found->updated_time;
  found->updated_time = now;
  // Rewriting the list for every call would be costly, so a steady run of calls writes nothing: a
  // gap of 90 seconds does not save, 91 does. A negative gap means the clock was set back, and the
  // new time is saved at once.
  if ((!found->is_direct() && elapsed.total_seconds() > 90) || elapsed.is_negative()) save_instances();
  return found;
}

void image_operation_service_handler::erase_timeout_instances(bool save) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::erase_timeout_instances");
  auto_lock guard(instances_lock);
  boost::posix_time::ptime now = store_now();
  bool removed = false;
  for (auto it = instances.begin(); it != instances.end();) {
    // An image idle for exactly 3600 seconds stays and one idle for 3601 goes; direct-mode images
    // are not dropped by age.
    if (!it->second->is_direct() && (now - it->second->updated_time).total_seconds() > 3600) {
      it = instances.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed && save) save_instances();
  // Closed images are remembered as long as idle instances are kept.
  for (auto it = closed_images.begin(); it != closed_images.end();) {
    if ((now - it->second.time).total_seconds() > 3600) {
      // The record's file name is built from the map entry, so the file is removed before the
      // entry is erased.
      db_op->remove_file(tessel::to_wstring(it->second.base) + L"\\" + tessel::to_wstring(it->first) + L".closed");
      it = closed_images.erase(it);
    } else {
      ++it;
    }
  }
}

void image_operation_service_handler::erase_instances(std::vector<std::string> prefixes) {
  auto_lock guard(instances_lock);
  bool removed = false;
  for (const std::string& prefix : prefixes)
    for (auto it = instances.begin(); it != instances.end();) {
      // An empty prefix matches every name and so forgets all open images.
      if (it->first.compare(0, prefix.size(), prefix) == 0) {
        // Runs while the instance still exists, since the job id is derived from it, and with
        // instances_lock held, which comes before job_targets_lock in the lock order.
        if (it->second->is_direct()) release_job_target(direct_job_id(*it->second));
        it = instances.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  if (removed) save_instances();
}

bool image_operation_service_handler::get_image_folder(const cloud::quill::connection& connection) {
  using cloud::quill::folder_type;
  auto local_folder_exists = [](const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(fs::path(path), ec)) return true;
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Folder %s doesnot exist.", tessel::from_utf8(path));
    return false;
  };
  // Another server's intake on its TLS port, else (for an https:// address)
  // a WebDAV folder: the connection the jobs would use, made and dropped.
  auto remote_folder_answers = [](const cloud::quill::connection& c) {
    bool reached = false;
    try {
      reached = static_cast<bool>(connection_op::get(nullptr, c, 1));
    } catch (const std::exception& e) {
      tessel::trace_log(TRACE_LOG_LEVEL_INFO, L"%s", tessel::from_utf8(e.what()));
    }
    if (!reached)
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Image folder %s doesnot exist.",
                        tessel::from_utf8(c.detail.remote.path));
    return reached;
  };
  switch (connection.type) {
    case folder_type::LOCAL_FOLDER:
      return local_folder_exists(connection.detail.local.path);
    case folder_type::WEBDAV_EX:
      // This type needs both of its folders, and the cheap local test spares a remote connection
      // when it fails.
      if (!local_folder_exists(connection.detail.local.path)) return false;
      return !connection.detail.remote.path.empty() && remote_folder_answers(connection);
    case folder_type::WEBDAV:
      return remote_folder_answers(connection);
    case folder_type::SMB:
    case folder_type::NFS: {
      const auto& remote = connection.detail.remote;
      // Turns the host:/share form into a UNC path: "nas:/vol" becomes "nas\vol" here and
      // "\\nas\vol" after the next step. A path that already starts with a backslash gets no
      // prefix.
      std::wstring path = boost::replace_all_copy(tessel::from_utf8(remote.path), L":/", L"\\");
      if (path.empty() || path[0] != L'\\') path = L"\\\\" + path;
      std::wstring user = tessel::from_utf8(remote.username);
      // "bob" becomes "localhost\bob", while a name with an @ such as "bob@corp" is passed on as
      // it is.
      if (user.find(L'@') == std::wstring::npos) user = L"localhost\\" + user;
      try {
        return static_cast<bool>(tessel::windows::wnet_connection::connect(
            path, tessel::windows::protected_data(user), tessel::windows::protected_data(tessel::from_utf8(remote.password)),
            false, L""));
      } catch (const std::exception& e) {
        tessel::trace_log(TRACE_LOG_LEVEL_INFO, L"%s", tessel::from_utf8(e.what()));
        return false;
      }
    }
    default:
      return false;
  }
}

bool image_operation_service_handler::within_repository(const std::string& path) {
  if (!image_op) return false;
  std::error_code ec;
  const std::wstring root_text = image_op->root();
  const fs::path root = fs::weakly_canonical(root_text.empty() ? fs::current_path(ec) : platform::host_path(root_text), ec);
  if (ec) return false;
  // The folder need not exist yet: the existing part is resolved and the rest is only normalized,
  // so ".." cannot step out of the root unnoticed.
  const fs::path folder = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  auto r = root.begin();
  auto f = folder.begin();
  // Compares whole path elements, not text, so "/data/images2" is not inside "/data/images",
  // though the root itself is. A root ending in a separator may yield an empty last element, and
  // the loop stops there rather than demand it of the folder.
  for (; r != root.end() && !r->empty(); ++r, ++f)
    if (f == folder.end() || *r != *f) return false;
  return true;
}

bool image_operation_service_handler::has_image_folder(const std::set<cloud::quill::connection>& connections) {
  using cloud::quill::folder_type;
  // An image is created or opened only in a folder of the repository; one
  // outside it is answered as a missing one, so that a peer learns nothing
  // of the server's other folders.
  for (const auto& c : connections) {
    const bool local = c.type == folder_type::LOCAL_FOLDER || c.type == folder_type::WEBDAV_EX;
    if (local && !within_repository(c.detail.local.path)) {
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Folder %s is outside the image repository.",
                        tessel::from_utf8(c.detail.local.path));
      // One refused folder does not decide the answer; a later connection can still succeed. An
      // empty set gives false.
      continue;
    }
    if (get_image_folder(c)) return true;
  }
  return false;
}

void image_operation_service_handler::terminate() {
  auto_lock guard(instances_lock);
  // Set under instances_lock, so a lookup either finished before this or sees the flag and returns
  // nothing.
  stopping = true;
  // Every tag and close holds its instance's lock while it works; a block
  // takes its number under it, and a direct write counts itself under it,
  // and each is waited for until it ends.
  for (auto& [name, instance] : instances) {
    // Taking and releasing the lock waits out its present holder, so a block that was just taking
    // its number is already counted when the wait below begins. instances_lock is held throughout,
    // so a write in progress must be able to end without it.
    instance->lock.lock();
    instance->lock.unlock();
    std::unique_lock l(instance->queue.m);
    instance->queue.cv.wait(l, [&] { return instance->queue.in_flight == 0 && instance->queue.direct_writes == 0; });
  }
}

// Call only from within a catch block: the bare throw below needs a current exception and would
// otherwise end the process.
void image_operation_service_handler::log_lock_failure(const std::shared_ptr<tessel::windows::lock_able_ex>& lock) {
  std::wstring text = log_current_exception();
  bool lock_failed = false;
  try {
    throw;
  } catch (const tessel::windows::lock_able::exception&) {
    lock_failed = true;
  } catch (...) {
  }
  // Both the exception's type and its text must match, so this depends on the wording "time out."
  // staying as it is in the lock's message.
  if (lock_failed && text.find(L"time out.") != std::wstring::npos) break_stale_lock(lock);
}

void image_operation_service_handler::break_stale_lock(const std::shared_ptr<tessel::windows::lock_able_ex>& lock) {
  auto file_lock = std::dynamic_pointer_cast<tessel::windows::file_lock_ex>(lock);
  // A null lock, or one that is not a file lock, is left alone.
  if (!file_lock) return;
  // One server process serves a repository folder; a lock made before this
  // process started was left by one that has ended. A younger lock has a
  // live holder in this process and is waited for again next time.
  fs::path path(platform::wide_to_utf8(file_lock->get_lock_path()));
  std::error_code ec;
  // With a start at 12:00:00, a lock written at 11:59:57 is removed and one written at 11:59:58 is
  // kept. If the time cannot be read, for instance because the lock has just vanished, nothing is
  // removed.
  fs::file_time_type made = fs::last_write_time(path, ec);
  // File times are coarse; two seconds of margin keep a lock made just
  // after the start from looking older than it is.
  if (ec || made >= started - std::chrono::seconds(2)) return;
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Removing the abandoned lock %s.", file_lock->get_lock_path());
  // The error code keeps a failed removal from throwing; the lock then simply remains.
  fs::remove_all(path, ec);
}

}  // namespace server
