#include "tessel/windows/storage/msft_storage.hpp"

#include <cwctype>

#include "platform/wmi/repository.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/storage/device_queries.hpp"
#include "tessel/windows/storage/storage_factory.hpp"
#include "tessel/windows/wmi_detail.hpp"

namespace tessel::windows {

using platform::FAILED;
using platform::S_OK;
using platform::SUCCEEDED;
using wmi_detail::traced;

namespace {

constexpr std::uint32_t job_access_path_in_use = 42002;

// The "ExtendedStatus" text of a method's out-parameters; empty when it has none.
std::wstring extended_status(wmi_object& out) {
  if (!out.get()) return {};
  try {
    return static_cast<std::wstring>(out[L"ExtendedStatus"]);
  } catch (const exception_base&) {
    return {};
  }
}

// Each companion volume, in its order, as an msft_volume over the first
// instance with the same "Path" (exact comparison), else as itself.
storage::volume_list paired_volumes(std::vector<wmi_object>& instances, const storage::volume_list& companions) {
  storage::volume_list out;
  for (auto& companion : companions) {
    storage::volume_ptr made;
    for (auto& v : instances) {
      if (static_cast<std::wstring>(v[L"Path"]) == companion->path()) {
        made = std::make_shared<msft_volume>(v, companion);
        break;
      }
    }
    out.push_back(made ? made : companion);
  }
  return out;
}

}  // namespace

// ---- msft_instance ----------------------------------------------------------

template <class T>
T msft_instance::read(const wchar_t* name) {
  try {
    return static_cast<T>(object[name]);
  } catch (const wmi_exception&) {
    return T{};  // the property is absent
  }
}

std::wstring msft_instance::read_drive_letter() {
  std::uint32_t letter = read<std::uint32_t>(L"DriveLetter");
  return letter ? std::wstring(1, static_cast<wchar_t>(letter)) : std::wstring();
}

std::uint16_t msft_instance::read_first(const wchar_t* name) {
  auto values = read<std::vector<std::uint16_t>>(name);
  return values.empty() ? 0 : values.front();
}

// ---- msft_storage -----------------------------------------------------------

msft_storage::msft_storage(const std::wstring& host, const std::wstring& domain, const std::wstring& user,
                           const std::wstring& password)
    : host_(host) {
  HRESULT hr = S_OK;
  trace_scope scope(L"msft_storage::msft_storage", traced(hr));
  wmi_services root;
  if (host.empty())
    root.connect(L"", L".", L"", L"", L"");
  else
    root.connect(L"", host, domain, user, password);
  hr = root.open_namespace(L"Microsoft\\Windows\\Storage", services);
  if (FAILED(hr)) throw_located_error(wmi_exception, L"open_namespace(Microsoft\\Windows\\Storage) failed.", hr);
  try {
    storage_factory_parts parts = get_storage_factory_parts();
    if (!parts.vds) throw_located(storage::exception, L"The VDS back-end is not available.");
    vds_companion = parts.vds(host, domain, user, password);
    if (!vds_companion) throw_located(storage::exception, L"The VDS back-end is not available.");
  } catch (...) {
    vds_companion.reset();
    cimv2_companion = std::make_shared<win32_storage>(root);
  }
}

void msft_storage::rescan() {
  HRESULT hr = S_OK;
  trace_scope scope(L"msft_storage::rescan", traced(hr));
  wmi_object out;
  std::uint32_t return_value = 0;
  std::wstring text;
  hr = services.exec_method(L"MSFT_StorageSetting", L"UpdateHostStorageCache", wmi_object(), out, return_value, text);
}

storage::disk_list msft_storage::get_disks() {
  auto instances = services.query_wmi_objects(L"MSFT_Disk");
  disk_list out;
  if (vds_companion) {
    for (auto& companion : vds_companion->get_disks()) {
      bool found = false;
      for (auto& o : instances) {
        wmi_object copy = o;
        if (static_cast<std::uint32_t>(copy[L"Number"]) != companion->number()) continue;
        out.push_back(std::make_shared<msft_disk>(*this, o, companion));
        found = true;
        break;
      }
      if (!found) out.push_back(companion);
    }
    return out;
  }
  // The UI numbers are this machine's device nodes: a remote host's disks
  // keep the unknown value.
  std::map<std::uint32_t, std::int32_t> ui_numbers;
  if (platform::wmi::repository::is_local_host(host_)) ui_numbers = get_disk_ui_numbers();
  auto drives = cimv2_companion->get_disk_drives();
  for (auto& o : instances) {
    wmi_object copy = o;
    std::uint32_t number = copy[L"Number"];
    std::shared_ptr<win32_disk_drive> drive;
    for (auto& d : drives)
      if (d->get_index() == number) {
        drive = d;
        break;
      }
    auto disk = std::make_shared<msft_disk>(*this, o, drive);
    if (drive) {
      auto it = ui_numbers.find(drive->get_index());
      if (it != ui_numbers.end()) disk->ui_number_value = static_cast<std::uint32_t>(it->second);
    }
    out.push_back(disk);
  }
  return out;
}

storage::disk_ptr msft_storage::get_disk(std::uint32_t disk_number) {
  auto found = services.exec_query(wformat(L"Select * From MSFT_Disk Where Number=%d", disk_number));
  if (vds_companion) {
    auto companion = vds_companion->get_disk(disk_number);
    if (!found.empty()) return std::make_shared<msft_disk>(*this, found.front(), companion);
    return companion;
  }
  auto drive = cimv2_companion->get_disk_drive(static_cast<std::int32_t>(disk_number));
  if (found.empty()) return {};
  return std::make_shared<msft_disk>(*this, found.front(), drive);
}

storage::volume_list msft_storage::get_volumes(std::uint32_t disk_number) {
  auto partitions = services.exec_query(wformat(L"Select * From MSFT_Partition Where DiskNumber=%d", disk_number));
  volume_list out;
  if (vds_companion) {
    std::vector<wmi_object> volumes;
    for (auto& p : partitions)
      for (auto& v : p.get_relateds(L"MSFT_Volume", L"MSFT_PartitionToVolume")) volumes.push_back(v);
    return paired_volumes(volumes, vds_companion->get_volumes(disk_number));
  }
  for (auto& p : partitions)
    for (auto& v : p.get_relateds(L"MSFT_Volume", L"MSFT_PartitionToVolume")) {
      wmi_object copy = v;
      out.push_back(std::make_shared<msft_volume>(v, cimv2_companion->get_volume(copy[L"Path"])));
    }
  return out;
}

storage::volume_list msft_storage::get_volumes() {
  auto volumes = services.query_wmi_objects(L"MSFT_Volume");
  volume_list out;
  if (vds_companion) {
    return paired_volumes(volumes, vds_companion->get_volumes());
  }
  for (auto& v : volumes) {
    wmi_object copy = v;
    out.push_back(std::make_shared<msft_volume>(v, cimv2_companion->get_volume(copy[L"Path"])));
  }
  return out;
}

storage::partition_list msft_storage::get_partitions(std::uint32_t disk_number) {
  partition_list out;
  for (auto& p : services.exec_query(wformat(L"Select * From MSFT_Partition Where DiskNumber=%d", disk_number)))
    out.push_back(std::make_shared<msft_partition>(p));
  return out;
}

storage::partition_list msft_storage::get_partitions() {
  partition_list out;
  for (auto& p : services.query_wmi_objects(L"MSFT_Partition")) out.push_back(std::make_shared<msft_partition>(p));
  return out;
}

// ---- msft_disk --------------------------------------------------------------

msft_disk::msft_disk(const msft_storage& owner, const wmi_object& object, storage::disk_ptr vds_companion)
    : msft_instance(object), vds_companion(std::move(vds_companion)), owner(owner) {}

msft_disk::msft_disk(const msft_storage& owner, const wmi_object& object,
                     std::shared_ptr<win32_disk_drive> cimv2_companion)
    : msft_instance(object), cimv2_companion(std::move(cimv2_companion)), owner(owner) {}

std::uint32_t msft_disk::ui_number() { return vds_companion ? vds_companion->ui_number() : ui_number_value; }

std::uint32_t msft_disk::sectors_per_track() {
  if (vds_companion) return vds_companion->sectors_per_track();
  return cimv2_companion ? cimv2_companion->get_sectors_per_track() : 0;
}
std::uint32_t msft_disk::tracks_per_cylinder() {
  if (vds_companion) return vds_companion->tracks_per_cylinder();
  return cimv2_companion ? cimv2_companion->get_tracks_per_cylinder() : 0;
}
std::uint64_t msft_disk::cylinders() { return vds_companion ? vds_companion->cylinders() : 0; }
std::uint32_t msft_disk::scsi_bus() {
  if (vds_companion) return vds_companion->scsi_bus();
  return cimv2_companion ? cimv2_companion->get_scsi_bus() : 0xFFFFFFFF;
}
std::uint16_t msft_disk::scsi_logical_unit() {
  if (vds_companion) return vds_companion->scsi_logical_unit();
  return cimv2_companion ? cimv2_companion->get_scsi_logical_unit() : 0xFFFF;
}
std::uint16_t msft_disk::scsi_port() {
  if (vds_companion) return vds_companion->scsi_port();
  return cimv2_companion ? cimv2_companion->get_scsi_port() : 0xFFFF;
}
std::uint16_t msft_disk::scsi_target_id() {
  if (vds_companion) return vds_companion->scsi_target_id();
  return cimv2_companion ? cimv2_companion->get_scsi_target_id() : 0xFFFF;
}

storage::volume_list msft_disk::get_volumes() { return owner.get_volumes(number()); }
storage::partition_list msft_disk::get_partitions() { return owner.get_partitions(number()); }

bool msft_disk::change(const wchar_t* name, const wchar_t* method, bool raising_form,
                       const std::function<void(wmi_object&)>& put) {
  HRESULT hr = S_OK;
  trace_scope scope(name, traced(hr));
  wmi_object in;
  if (raising_form) in = object.get_input_parameters(method);
  if (put) put(in);
  wmi_object out;
  std::uint32_t return_value = 0;
  std::wstring text;
  hr = object.exec_method(method, in, out, return_value, text);
  if (FAILED(hr) || return_value != 0) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Error (%d) - %s (0x%08X)", return_value, extended_status(out),
                      static_cast<std::uint32_t>(hr));
    return false;
  }
  // Take over the state of the disk as it is now; a failed re-read keeps
  // the old state and does not turn the success into a failure.
  try {
    auto fresh = std::dynamic_pointer_cast<msft_disk>(owner.get_disk(number()));
    if (fresh) {
      object = fresh->object;
      vds_companion = fresh->vds_companion;
      cimv2_companion = fresh->cimv2_companion;
      owner = fresh->owner;
      ui_number_value = fresh->ui_number_value;
    }
  } catch (const exception_base& e) {
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"%s", get_diagnostic_message(&e));
  }
  return true;
}

bool msft_disk::online() {
  if (!is_offline()) return true;
  return change(L"msft_disk::online", L"Online", false, nullptr);
}

bool msft_disk::offline() {
  if (is_offline()) return true;
  return change(L"msft_disk::offline", L"Offline", false, nullptr);
}

bool msft_disk::clear_read_only_flag() {
  if (!is_read_only()) return true;
  return change(L"msft_disk::clear_read_only_flag", L"SetAttributes", true,
                [](wmi_object& in) { in.set_parameter(L"IsReadOnly", false); });
}

bool msft_disk::set_read_only_flag() {
  if (is_read_only()) return true;
  return change(L"msft_disk::set_read_only_flag", L"SetAttributes", true,
                [](wmi_object& in) { in.set_parameter(L"IsReadOnly", true); });
}

bool msft_disk::initialize(std::uint16_t partition_style) {
  return change(L"msft_disk::initialize", L"Initialize", true,
                [&](wmi_object& in) { in.set_parameter(L"PartitionStyle", partition_style); });
}

storage::partition_ptr msft_disk::create_partition(std::uint64_t size, bool use_maximum_size, std::uint64_t offset,
                                                   std::uint32_t alignment, const std::wstring& drive_letter,
                                                   bool assign_drive_letter, std::uint16_t mbr_type,
                                                   const std::wstring& gpt_type, bool is_hidden, bool is_active) {
  HRESULT hr = S_OK;
  trace_scope scope(L"msft_disk::create_partition", traced(hr));
  wmi_object in = object.get_input_parameters(L"CreatePartition");
  if (use_maximum_size)
    in.set_parameter(L"UseMaximumSize", true);
  else
    in.set_parameter(L"Size", size);
  if (offset != 0) in.set_parameter(L"Offset", offset);
  if (alignment != 0) in.set_parameter(L"Alignment", alignment);
  if (!assign_drive_letter && !drive_letter.empty())
    in.set_parameter(L"DriveLetter", static_cast<char16_t>(drive_letter[0]));
  else
    in.set_parameter(L"AssignDriveLetter", true);
  std::uint16_t style = partition_style();
  if (style == 1) {
    in.set_parameter(L"MbrType", mbr_type);
    in.set_parameter(L"IsActive", is_active);
  } else if (style == 2) {
    in.set_parameter(L"GptType", gpt_type.empty() ? std::wstring(L"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}") : gpt_type);
  }
  in.set_parameter(L"IsHidden", is_hidden);
  wmi_object out;
  std::uint32_t return_value = 0;
  std::wstring text;
  hr = object.exec_method(L"CreatePartition", in, out, return_value, text);
  if (FAILED(hr)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Error (%d) - %s (0x%08X)", return_value, extended_status(out),
                      static_cast<std::uint32_t>(hr));
    return {};
  }
  if (return_value == job_access_path_in_use) {
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Warning (%d) : The requested access path is already in use.",
                      return_value);
  } else if (return_value != 0) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Error (%d) - %s", return_value, extended_status(out));
    return {};
  }
  wmi_object created(nullptr, object.services());
  try {
    if (FAILED(out.get_parameter(L"CreatedPartition", created)) || !created.get()) return {};
  } catch (const exception_base&) {
    return {};
  }
  return std::make_shared<msft_partition>(created);
}

// ---- msft_partition ---------------------------------------------------------

std::uint32_t msft_partition::set_attributes(bool is_read_only, bool no_default_drive_letter, bool is_active,
                                             bool is_hidden) {
  wmi_object in;
  HRESULT hr = object.get_input_parameters(L"SetAttributes", in);
  if (FAILED(hr)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"_obj.get_input_parameters(SetAttributes) error : (0x%08X)",
                      static_cast<std::uint32_t>(hr));
    return 1;
  }
  in[L"IsReadOnly"].set_value(is_read_only);
  in[L"NoDefaultDriveLetter"].set_value(no_default_drive_letter);
  in[L"IsActive"].set_value(is_active);
  in[L"IsHidden"].set_value(is_hidden);
  wmi_object out;
  std::uint32_t return_value = 0;
  std::wstring text;
  hr = object.exec_method(L"SetAttributes", in, out, return_value, text);
  if (FAILED(hr) || return_value != 0)
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Error (%d) - %s (0x%08X)", return_value, extended_status(out),
                      static_cast<std::uint32_t>(hr));
  if (FAILED(hr) && return_value == 0) return 1;
  return return_value;
}

// ---- msft_volume ------------------------------------------------------------

std::vector<std::wstring> msft_volume::access_paths() {
  std::vector<std::wstring> out;
  for (auto& p : object.get_relateds(L"MSFT_Partition", L"MSFT_PartitionToVolume")) {
    std::vector<std::wstring> paths = p[L"AccessPaths"];
    out.insert(out.end(), paths.begin(), paths.end());
  }
  return out;
}

bool msft_volume::mount() {
  if (vds_companion) return vds_companion->mount();
  return cimv2_companion ? cimv2_companion->mount() : false;
}

bool msft_volume::dismount(bool force, bool permanent) {
  if (vds_companion) return vds_companion->dismount(force, permanent);
  return cimv2_companion ? cimv2_companion->dismount(force, permanent) : false;
}

std::map<std::uint32_t, std::vector<volume_extent>> msft_volume::extents() {
  return vds_companion ? vds_companion->extents() : std::map<std::uint32_t, std::vector<volume_extent>>{};
}

bool msft_volume::format(const std::wstring& file_system, const std::wstring& file_system_label,
                         std::uint32_t allocation_unit_size, bool full, bool force, bool compress,
                         bool short_file_name_support, bool set_integrity_streams, bool use_large_frs,
                         bool disable_heat_gathering) {
  HRESULT hr = S_OK;
  trace_scope scope(L"msft_volume::format", traced(hr));
  wmi_object in = object.get_input_parameters(L"Format");
  in.set_parameter(L"FileSystem", file_system);
  in.set_parameter(L"FileSystemLabel", file_system_label);
  in.set_parameter(L"AllocationUnitSize", allocation_unit_size);
  in.set_parameter(L"Full", full);
  in.set_parameter(L"Force", force);
  if (iequals(file_system, L"ReFS")) {
    in.set_parameter(L"SetIntegrityStreams", set_integrity_streams);
  } else {
    in.set_parameter(L"Compress", compress);
    in.set_parameter(L"ShortFileNameSupport", short_file_name_support);
    in.set_parameter(L"UseLargeFRS", use_large_frs);
  }
  in.set_parameter(L"DisableHeatGathering", disable_heat_gathering);
  wmi_object out;
  std::uint32_t return_value = 0;
  std::wstring text;
  hr = object.exec_method(L"Format", in, out, return_value, text);
  if (FAILED(hr) || return_value != 0) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Error (%s) - %s (0x%08X)",
                      get_storage_error_text(static_cast<std::int32_t>(return_value)), extended_status(out),
                      static_cast<std::uint32_t>(hr));
    return false;
  }
  try {
    wmi_object formatted(nullptr, object.services());
    if (SUCCEEDED(out.get_parameter(L"FormattedVolume", formatted)) && formatted.get()) object = formatted;
  } catch (const exception_base&) {
  }
  return true;
}

void install_msft_storage() {
  install_storage_builder(&storage_factory_parts::msft, [](const std::wstring& host, const std::wstring& domain, const std::wstring& user,
                    const std::wstring& password) -> std::shared_ptr<storage> {
      return std::make_shared<msft_storage>(host, domain, user, password);
    });
}

}  // namespace tessel::windows
