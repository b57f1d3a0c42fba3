// The server-wide calls of the server's handler: the console's lease, the
// repository's check and clean-up, the management check, and the
// customized id of a disk. They run on RPC worker threads and leave the
// job map alone.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <optional>

#include "common/connections/mgmt_op.hpp"
#include "common/disk/customized_id.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/clock.hpp"
#include "server/image_store/image_name.hpp"
#include "server/program/server_service_handler.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/common/trigger.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::from_utf8;
using tessel::trace_log;
using tessel::windows::registry;
using tessel::windows::storage;

namespace {

const wchar_t* const lease_mutex_name = L"PelgarLock";
const wchar_t* const lease_value = L"PelgarLock";

boost::posix_time::ptime now_in_seconds() {
  auto now = tessel::universal_time_now();
  return boost::posix_time::ptime(now.date(), boost::posix_time::seconds(now.time_of_day().total_seconds()));
}

// Holds the machine-wide mutex of the lease for one call.
class lease_guard {
 public:
  lease_guard() : mutex_(lease_mutex_name) { mutex_.lock(); }
  ~lease_guard() { mutex_.unlock(); }

 private:
  tessel::windows::mutex mutex_;
};

// A name of the image store's scheme, one component: nothing else is
// handed to a removal. An empty base names nothing to remove.
bool acceptable_image_name(const std::string& name, bool may_be_empty) {
  if (name.empty()) return may_be_empty;
  return is_safe_file_name(name);
}

bool scsi_numbers(const std::string& text, int (&n)[4]) {
  char rest = 0;
  return std::sscanf(text.c_str(), "%d:%d:%d:%d%c", &n[0], &n[1], &n[2], &n[3], &rest) == 4;
}

std::wstring drive_name(storage::disk& d) {
  return tessel::wformat(L"\\\\.\\PhysicalDrive%d", static_cast<int>(d.number()));
}

}  // namespace

bool server_service_handler::create_mutex(const std::string& session, const int16_t timeout) {
  lease_guard held;
  registry key(registry::create);
  if (!key.open(settings_key)) return false;
  trace_log(-1, L"create mutex from %S", session.c_str());
  boost::posix_time::seconds lease(timeout > 30 ? timeout : 30);
  auto now = now_in_seconds();
  if (key[lease_value].exists()) {
    auto until = boost::posix_time::time_from_string(tessel::to_utf8(std::wstring(key[lease_value])));
    if (until >= now) return false;
    trace_log(-1, L"Lock mutex timeout");
  } else {
    trace_log(-1, L"Lock mutex");
  }
  key[lease_value] = from_utf8(boost::posix_time::to_simple_string(now + lease));
  return true;
}

bool server_service_handler::release_mutex(const std::string& session) {
  lease_guard held;
  registry key(registry::create);
  if (!key.open(settings_key)) return true;
  trace_log(-1, L"release mutex from %S", session.c_str());
  if (key[lease_value].exists()) {
    trace_log(-1, L"Unlock mutex");
    key[lease_value].remove();
  }
  return true;
}

bool server_service_handler::remove_image_files(const std::set<quill::image_file_info>& images) {
  tessel::windows::auto_lock guard(image_files_lock);
  bool answer = false;
  for (const auto& image : images) {
    if (!acceptable_image_name(image.name, false) || !acceptable_image_name(image.base, true)) {
      trace_log(1, L"Refused to remove image '%S' (base '%S'): not an image name.", image.name.c_str(),
                image.base.c_str());
      return false;
    }
  }
  for (const auto& image : images) {
    auto op = repository();
    if (!op || !op->remove_image(from_utf8(image.name))) return false;
    auto db_op = connection_op::get_local_db_op();
    if (!db_op || !db_op->remove_image(from_utf8(image.name)) || !db_op->remove_image(from_utf8(image.base)))
      return false;
    answer = true;
  }
  return answer;
}

bool server_service_handler::add_network_throttling(const std::vector<std::string>& dests, const int32_t port,
                                                    const int32_t rate) {
  tessel::windows::auto_lock guard(jobs_lock);
  return throttling.add(dests, port, rate);
}

bool server_service_handler::remove_network_throttling(const std::vector<std::string>& dests, const int32_t port) {
  tessel::windows::auto_lock guard(jobs_lock);
  return throttling.remove(dests, port);
}

bool server_service_handler::erase_all_network_throttling() {
  tessel::windows::auto_lock guard(jobs_lock);
  return throttling.erase_all();
}

void server_service_handler::list_network_throttling(std::map<std::string, std::string>& _return) {
  tessel::windows::auto_lock guard(jobs_lock);
  _return = throttling.list();
}

bool server_service_handler::test_connection(const quill::connection& conn) { return get_image_folder(conn); }

bool server_service_handler::verify_management(const std::string& management, const int32_t port) {
  tessel::plain_trace_scope trace(L"server_service_handler::verify_management");
  auto op = std::make_unique<quill::mgmt_op>(std::vector<std::string>{management}, std::string(), port);
  bool opened = op->open();
  if (!opened && tessel::trace_log_enabled(1))
    trace_log(1, L"Cannot connect to management %S:%d", management.c_str(), port);
  return opened;
}

bool server_service_handler::set_customized_id(const std::string& disk_addr, const std::string& disk_id) {
  tessel::plain_trace_scope trace(L"server_service_handler::set_customized_id");
  tessel::windows::com_init com;
  auto disks = local_storage()->get_disks();
  trace_log(-1, L"disk addr : %S, disk id : %S ", disk_addr.c_str(), disk_id.c_str());
  storage::disk_ptr found;
  int n[4];
  if (scsi_numbers(disk_addr, n)) {
    for (auto& d : disks)
      if (d->scsi_port() == n[0] && static_cast<int>(d->scsi_bus()) == n[1] && d->scsi_target_id() == n[2] &&
          d->scsi_logical_unit() == n[3]) {
        found = d;
        break;
      }
  } else {
    std::optional<tessel::guid_> wanted;
    for (auto& d : disks) {
      auto rw = disk::direct_io_rw::open(drive_name(*d), true);
      std::string sector;
      if (!rw || !disk::read_customized_id_sector(*rw, d->size(), sector)) continue;
      if (!wanted) {
        wanted.emplace();
        *wanted = disk_addr;
      }
      if (disk::customized_id_of(sector) == *wanted) {
        found = d;
        break;
      }
    }
  }
  if (!found) {
    if (tessel::trace_log_enabled(1)) trace_log(1, L"Cannot find the disk : %S ", disk_addr.c_str());
    return false;
  }
  if (disk_id.size() != 36) return false;
  if (found->is_read_only() && !found->clear_read_only_flag())
    trace_log(1, L"Cannot clear the read only flag of disk (%S).", disk_addr.c_str());
  std::string address = tessel::format("%d:%d:%d:%d", static_cast<int>(found->scsi_port()),
                                       static_cast<int>(found->scsi_bus()), static_cast<int>(found->scsi_target_id()),
                                       static_cast<int>(found->scsi_logical_unit()));
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto rw = disk::direct_io_rw::open(drive_name(*found), false);
    std::string sector;
    if (rw && disk::read_customized_id_sector(*rw, found->size(), sector)) {
      tessel::guid_ id;
      id = disk_id;
      if (disk::write_customized_id_sector(*rw, found->size(), sector, id)) {
        trace_log(-1, L"Succeeded to set disk id : %S (%S)", disk_id.c_str(), address.c_str());
        return true;
      }
    }
    rw.reset();
    platform::current_clock().sleep_ms(customized_id_retry_ms);
  }
  trace_log(1, L"Failded to set disk id : %S (%S)", disk_id.c_str(), address.c_str());
  return false;
}

bool server_service_handler::is_disk_ready(const std::string& disk_addr) {
  tessel::plain_trace_scope trace(L"server_service_handler::is_disk_ready");
  tessel::windows::com_init com;
  disk::disk_uri_ex wanted(disk_addr);
  auto s = local_storage();
  for (auto& d : s->get_disks())
    if (disk::disk_uri_ex(*d) == wanted) return true;
  std::unique_lock rescanning(rescan_lock, std::try_to_lock);
  if (rescanning) s->rescan();
  return false;
}

}  // namespace server
