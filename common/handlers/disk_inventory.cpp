// The disk inventory of the host calls: enumerate_disks and the disks and
// volumes of the detailed host record, both read from the local storage
// back-end and built into records the same way.
#include <algorithm>
#include <cwctype>
#include <map>

#include "common/disk/disk_uri.hpp"
#include "common/handlers/common_service_handler.hpp"
#include "platform/registry/registry_api.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/storage/local_storage.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::to_utf8;
using tessel::windows::storage;

namespace {

std::string trimmed(const std::wstring& text) {
  static const wchar_t* const blanks = L" \t\f\v\n\r";
  auto first = text.find_first_not_of(blanks);
  if (first == std::wstring::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return to_utf8(text.substr(first, last - first + 1));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::set<std::string> utf8_set(const std::vector<std::wstring>& texts) {
  std::set<std::string> out;
  for (const auto& t : texts) out.insert(to_utf8(t));
  return out;
}

quill::partition_info make_partition_info(storage::partition& q) {
  quill::partition_info p;
  p.gpt_type = to_utf8(q.gpt_type());
  p.guid = to_utf8(q.guid());
  p.mbr_type = static_cast<std::int16_t>(q.mbr_type());
  p.offset = static_cast<std::int64_t>(q.offset());
  p.partition_number = static_cast<std::int32_t>(q.partition_number());
  p.size = static_cast<std::int64_t>(q.size());
  p.is_active = q.is_active();
  p.is_boot = q.is_boot();
  p.is_hidden = q.is_hidden();
  p.is_offline = q.is_offline();
  p.is_readonly = q.is_read_only();
  p.is_system = q.is_system();
  p.access_paths = utf8_set(q.access_paths());
  p.drive_letter = to_utf8(q.drive_letter());
  return p;
}

}  // namespace

bool common_service_handler::running_in_winpe() {
  platform::HKEY key = nullptr;
  long status = platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE,
                                        L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE", 0,
                                        platform::KEY_READ, &key);
  if (status == platform::ERROR_SUCCESS) platform::RegCloseKey(key);
  return status != platform::ERROR_FILE_NOT_FOUND;
}

bool common_service_handler::get_windows_partition(const storage::disk_ptr& d, bool in_winpe, std::uint64_t& size) {
  size = d->size();
  if (!in_winpe || !d->is_boot()) return false;
  std::wstring windows = tessel::windows::system_drive_letter();
  if (windows.empty()) return false;
  auto partitions = d->get_partitions();
  bool found = false;
  for (auto& p : partitions) {
    std::wstring letter = p->drive_letter();
    if (!letter.empty() && std::towupper(static_cast<wint_t>(letter[0])) == std::towupper(static_cast<wint_t>(windows[0]))) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  std::uint64_t first = UINT64_MAX;
  for (auto& p : partitions) first = std::min(first, p->offset());
  size = first;
  return true;
}

quill::disk_info common_service_handler::make_disk_info(storage::disk& d, bool in_winpe, bool with_address,
                                                        const storage::partition_list* partitions) {
  quill::disk_info info;
  info.uri = disk::disk_uri(d).to_string();
  info.name = to_utf8(d.friendly_name());
  std::uint64_t size = 0;
  // The shared pointer only lends the disk to the size rule.
  get_windows_partition(storage::disk_ptr(storage::disk_ptr(), &d), in_winpe, size);
  info.size = static_cast<std::int64_t>(size);
  info.type = quill::machine_type::PHYSICAL;
  auto& p = info.detail.p;
  p.serial_number = trimmed(d.serial_number());
  p.scsi_address = tessel::format("%d:%d:%d:%d", static_cast<int>(d.scsi_port()), static_cast<int>(d.scsi_bus()),
                                       static_cast<int>(d.scsi_target_id()), static_cast<int>(d.scsi_logical_unit()));
  p.boot_from_disk = d.boot_from_disk();
  p.type_of_bus = static_cast<quill::bus_type::type>(d.bus_type());
  p.is_boot = d.is_boot();
  p.is_clustered = d.is_clustered();
  p.is_offline = d.is_offline();
  p.is_system = d.is_system();
  p.style_of_partition = static_cast<quill::partition_style::type>(d.partition_style());
  std::wstring guid = d.guid();
  if (!guid.empty()) p.guid = lower(tessel::guid_from_string(guid).to_string());
  p.signature = static_cast<std::int32_t>(d.signature());
  if (partitions)
    for (auto& q : *partitions) p.partitions.insert(make_partition_info(*q));
  p.number = static_cast<std::int32_t>(d.number());
  p.unique_id = to_utf8(d.unique_id());
  p.__isset.unique_id = true;
  p.unique_id_format = static_cast<std::int16_t>(d.unique_id_format());
  p.__isset.unique_id_format = true;
  if (with_address) {
    if (p.unique_id_format == 3 && d.unique_id().size() == 16)
      p.address = "wwn-0x" + lower(p.unique_id);
    else if (p.unique_id_format == 0)
      p.address = tessel::format("pci-0000:00:%02x.0", static_cast<unsigned>(d.ui_number()));
    p.__isset.address = true;
  }
  info.detail.__isset.p = true;
  return info;
}

quill::volume_info common_service_handler::make_volume_info(storage::volume& v) {
  quill::volume_info out;
  out.access_paths = utf8_set(v.access_paths());
  out.drive_letter = to_utf8(v.drive_letter());
  out.type_of_drive = static_cast<quill::drive_type::type>(v.drive_type());
  out.file_system = to_utf8(v.file_system());
  out.file_system_label = to_utf8(v.file_system_label());
  out.object_id = to_utf8(v.id());
  out.path = to_utf8(v.path());
  out.size = static_cast<std::int64_t>(v.size());
  out.size_remaining = static_cast<std::int64_t>(v.size_remaining());
  return out;
}

std::shared_ptr<storage> common_service_handler::local_storage() {
  std::lock_guard g(storage_lock);
  if (!storage_) storage_ = storage_source ? storage_source() : storage::get_local();
  if (!storage_) throw_located(storage::exception, L"No local storage back-end");
  return storage_;
}

void common_service_handler::get_storage_info(quill::machine& out) {
  auto s = local_storage();
  if (as_client) s->rescan();
  bool winpe = running_in_winpe();
  auto disks = s->get_disks();
  std::map<std::uint32_t, storage::partition_list> partitions;
  storage::volume_list volumes;
  constexpr std::uint16_t usb = 7;
  if (winpe) {
    for (auto& d : disks) {
      if (d->bus_type() == usb) continue;
      auto more = s->get_partitions(d->number());
      auto& list = partitions[d->number()];
      list.insert(list.end(), more.begin(), more.end());
      auto v = s->get_volumes(d->number());
      volumes.insert(volumes.end(), v.begin(), v.end());
    }
  } else {
    for (auto& d : disks) partitions[d->number()] = s->get_partitions(d->number());
    volumes = s->get_volumes();
  }
  std::stable_sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) { return a->number() < b->number(); });
  std::vector<quill::disk_info> list;
  for (auto& d : disks) {
    if (winpe && d->bus_type() == usb) continue;
    list.push_back(make_disk_info(*d, winpe, !as_client, &partitions[d->number()]));
  }
  out.disks = std::move(list);
  std::set<quill::volume_info> records;
  for (auto& v : volumes) records.insert(make_volume_info(*v));
  out.detail.p.volumes = std::move(records);
}

void common_service_handler::enumerate_disks(std::set<quill::disk_info>& out, const bool only_new_disk) {
  tessel::windows::auto_lock guard(info_lock);
  tessel::windows::com_init com;
  auto s = local_storage();
  s->rescan();
  auto disks = s->get_disks();
  bool winpe = running_in_winpe();
  for (auto& d : disks) {
    if (only_new_disk && d->partition_style() != 0) continue;
    if (as_client && winpe && d->is_boot()) continue;
    out.insert(make_disk_info(*d, winpe, !as_client, nullptr));
  }
}

}  // namespace server
