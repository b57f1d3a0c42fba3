/*
 * Publishes the machine's disks, partitions, volumes and mount points as management classes in two
 * namespaces, and carries out the methods called on them. Providers hold no state: a query reads
 * the disks and volumes again and builds new instances. A method finds its target in a fresh
 * snapshot, checks it, edits a copy of the partition table, has the changed sectors built, writes
 * them, and reports through finish. Each registered handler is wrapped by injectable, which notes
 * the parameters passed and lets a test replace the result. Those notes and pending results are
 * the shared state, guarded by injection_lock.
 */
#include "platform/wmi/storage_classes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_bytes.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_format.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "platform/wmi/repository.hpp"

namespace platform::wmi {

namespace pd = platform::disks;

namespace {

const wchar_t* const storage_ns = L"root\\Microsoft\\Windows\\Storage";
// Default alignment of new partitions, used when a CreatePartition call gives no Alignment or
// gives 0.
constexpr std::uint64_t one_mib = 0x100000;

// GPT attribute bits of basic-data partitions.
constexpr std::uint64_t gpt_read_only = 1ull << 60;
constexpr std::uint64_t gpt_shadow_copy = 1ull << 61;
constexpr std::uint64_t gpt_hidden = 1ull << 62;
constexpr std::uint64_t gpt_no_drive_letter = 1ull << 63;

// ---- injections -------------------------------------------------------------

std::mutex injection_lock;
// Results waiting to be returned in place of a method's own work, keyed by injection_key. The map
// is built on first use and handed out by reference without locking, so a caller must hold
// injection_lock for as long as it uses the map or an iterator into it.
std::map<std::wstring, std::uint32_t>& injections() {
  static std::map<std::wstring, std::uint32_t> m;
  return m;
}

// Both names go through the same folding here, so setting a result, taking it and looking up
// recorded parameters agree on the key even if their callers spell the names differently in ways
// that fold_name evens out.
std::wstring injection_key(const std::wstring& cls, const std::wstring& method) {
  return pd::fold_name(cls) + L"." + pd::fold_name(method);
}

// Names of the parameters given in the latest call of each method, under the same keys and the
// same lock as injections().
std::map<std::wstring, std::vector<std::wstring>>& last_parameters() {
  static std::map<std::wstring, std::vector<std::wstring>> m;
  return m;
}

// Walks the properties declared by the class of the input object and keeps the names that carry a
// value. A parameter that is null or empty counts as not passed. A call without an input object
// still stores an empty list, which replaces the one from the call before.
void record_parameters(const std::wstring& cls, const std::wstring& method, const cim_object* in) {
  std::vector<std::wstring> names;
  if (in)
    for (auto& p : in->cls().properties) {
      const VARIANT* v = in->value(p.name);
      if (v && v->vt != VT_NULL && v->vt != VT_EMPTY) names.push_back(p.name);
    }
  // The lock is taken only once the names are collected, so reading the input object does not hold
  // up other threads. The mutex is not recursive: nothing called from here on may take it again.
  std::lock_guard g(injection_lock);
  last_parameters()[injection_key(cls, method)] = std::move(names);
}

// Looks up and removes a pending result in one locked step, so one injection affects one call, and
// two calls at the same time cannot both take it. The value is left untouched when nothing is
// pending.
bool take_injection(const std::wstring& cls, const std::wstring& method, std::uint32_t& value) {
  std::lock_guard g(injection_lock);
  auto it = injections().find(injection_key(cls, method));
  if (it == injections().end()) return false;
  value = it->second;
  injections().erase(it);
  return true;
}

// ---- the machine's disks as the classes show them -----------------------------

using disk_view = pd::disk_snapshot;

// Takes a new snapshot of each disk that is not a CD-ROM. The result is returned by value, and the
// table entries that listed_entries points to live inside it, so it has to outlive those pointers.
std::vector<disk_view> read_disks() {
  std::vector<disk_view> out;
  for (auto& d : pd::list_disks())
    if (!d.cdrom) out.push_back(pd::snapshot_disk(d));
  return out;
}

// Text form of a GUID in braces. Callers choose the case: the disk's Guid is published in upper
// case, while a partition's type and id keep the case that guid_string gives.
std::wstring braced(const GUID& g, bool upper_case) {
  std::wstring s = utf8_to_wide(pd::guid_string(g));
  if (upper_case)
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return L"{" + s + L"}";
}

// The number published as PartitionStyle. The code here pairs 1 with an MBR signature and 2 with a
// GPT disk id. A 0 can still go with a readable MBR table whose signature is 0, a case that
// disk_create_partition lets through.
std::uint16_t style_of(const disk_view& v) { return pd::partition_style_of(v); }

// The entries listed as partitions, as the storage classes list them: those
// with extents, the extended partition of an MBR disk among them, but not
// the links of its chain of extended boot records (the table holds the
// four primary slots first, then four slots for each boot record).
std::vector<const pd::table_entry*> listed_entries(const disk_view& v) {
  // The pointers refer to entries inside the caller's snapshot, so they go stale when that
  // snapshot is destroyed or its entry list is changed. An unreadable or raw table gives an empty
  // list.
  std::vector<const pd::table_entry*> out;
  if (!v.table_ok || v.table.style == pd::table_style::raw) return out;
  const bool mbr = v.table.style == pd::table_style::mbr;
  for (std::size_t i = 0; i < v.table.entries.size(); ++i) {
    const auto& e = v.table.entries[i];
    if (e.offset == 0 || e.length == 0 || (mbr && i >= 4 && e.container)) continue;
    out.push_back(&e);
  }
  return out;
}

// Identifies a partition by its disk's interface path and its byte offset, not by its number: one
// that starts at 1 MiB ends in PA:1048576. provide_partitions, provide_partition_links and the
// lookup of a created partition must all build the id here, or their objects no longer match.
std::wstring partition_object_id(const disk_view& v, const pd::table_entry& e) {
  return L"{1}\\" + pd::disk_interface_path(v.entry) + L"\\PA:" + std::to_wstring(e.offset);
}

// Finds the volume that starts exactly at this byte offset on the disk. Volumes with partition
// number 0 are passed over. The result points into the caller's vector and is null when no volume
// matches, which callers must allow for.
const pd::volume_info* volume_at(const std::vector<pd::volume_info>& volumes, DWORD disk, std::uint64_t offset) {
  for (auto& v : volumes)
    if (!v.cdrom && v.disk_number == disk && v.offset == offset && v.partition_number != 0) return &v;
  return nullptr;
}

wchar_t drive_letter_of(const std::vector<std::wstring>& access_paths) {
  for (auto& p : access_paths)
    if (p.size() == 3 && std::iswalpha(static_cast<wint_t>(p[0])) && p[1] == L':' && p[2] == L'\\')
      return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(p[0])));
  return 0;
}

// The system disk and partition: those of the system drive's volume.
std::pair<std::int64_t, std::int64_t> system_location(const std::vector<pd::volume_info>& volumes) {
  // Only the first character of the system drive is used to build the root path that is compared
  // with the volumes' access paths. If there is no system drive or no volume is mounted there, the
  // result is -1 for both numbers. Disk numbers are unsigned and widened to 64 bits before the
  // comparison, so no disk can match -1.
  std::wstring letter = pd::system_drive();
  if (letter.empty()) return {-1, -1};
  std::wstring root = letter.substr(0, 1) + L":\\";
  for (auto& v : volumes)
    for (auto& p : v.access_paths)
      if (pd::fold_name(p) == pd::fold_name(root)) return {v.disk_number, v.partition_number};
  return {-1, -1};
}

// ---- providers --------------------------------------------------------------

void provide_disks(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  // The volumes are listed once, ahead of the loop, so every disk is compared with the same system
  // location.
  auto volumes = pd::list_volumes();
  auto system = system_location(volumes);
  for (auto& v : read_disks()) {
    const pd::disk_entry& d = v.entry;
    auto o = ns.new_instance(L"MSFT_Disk");
    std::uint16_t style = style_of(v);
    std::uint64_t allocated = 0, largest_free = 0;
    // The space figures come from the extents in the table. Without a readable table both stay 0,
    // so such a disk also shows no free extent.
    if (v.table_ok) pd::account_space(pd::used_extents(v.table, d.logical_sector_size), v.size, allocated, largest_free);
    std::wstring vendor = utf8_to_wide(d.vendor), product = utf8_to_wide(d.product);
    bool is_system = system.first == static_cast<std::int64_t>(d.number);
    o->set(L"ObjectId", L"{1}\\" + pd::disk_interface_path(d))
        .set(L"UniqueId", d.serial.empty() ? d.instance_id : utf8_to_wide(d.serial))
        .set(L"UniqueIdFormat", 0u)
        .set(L"Path", pd::disk_interface_path(d))
        .set(L"Location", d.scsi ? L"Integrated : Adapter " + std::to_wstring(d.scsi->port) + L" : Port " +
                                       std::to_wstring(d.scsi->path_id) + L" : Target " +
                                       std::to_wstring(d.scsi->target_id) + L" : LUN " + std::to_wstring(d.scsi->lun)
                                 : std::wstring())
        .set(L"FriendlyName", vendor.empty() ? product : vendor + L" " + product)
        .set(L"Number", static_cast<unsigned>(d.number))
        .set(L"SerialNumber", utf8_to_wide(d.serial))
        .set(L"FirmwareVersion", utf8_to_wide(d.revision))
        .set(L"Manufacturer", vendor)
        .set(L"Model", product)
        .set(L"Size", v.size)
        .set(L"AllocatedSize", allocated)
        .set(L"LogicalSectorSize", static_cast<unsigned>(d.logical_sector_size))
        .set(L"PhysicalSectorSize", static_cast<unsigned>(d.physical_sector_size))
        .set(L"LargestFreeExtent", largest_free)
        .set(L"NumberOfPartitions", static_cast<unsigned>(listed_entries(v).size()))
        .set(L"HealthStatus", 0u)
        .set(L"BusType", static_cast<unsigned>(d.bus_type))
        .set(L"PartitionStyle", static_cast<unsigned>(style))
        .set(L"IsOffline", d.offline)
        .set(L"OfflineReason", d.offline ? 1u : 0u)
        .set(L"IsReadOnly", d.read_only)
        .set(L"IsSystem", is_system)
        .set(L"IsClustered", d.clustered)
        .set(L"IsBoot", is_system)
        .set(L"BootFromDisk", is_system)
        .set(L"ProvisioningType", 2u)
        .set(L"OperationalStatus", std::vector<std::uint32_t>{d.offline ? 0xD013u : 0xD010u});
    // Signature and Guid are set only for the style they belong to. On other disks the property is
    // left unset, so a reader can tell an absent identifier from a real value.
    if (style == 1) o->set(L"Signature", static_cast<unsigned>(v.table.signature));
    if (style == 2) o->set(L"Guid", braced(v.table.disk_id, true));
    out.push_back(o);
  }
}

// Builds one instance for each listed table entry and joins it to its volume by disk number and
// offset. An entry without a volume is still published, with no access paths and a drive letter of
// 0.
void provide_partitions(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  auto volumes = pd::list_volumes();
  auto system = system_location(volumes);
  for (auto& v : read_disks()) {
    bool system_disk = system.first == static_cast<std::int64_t>(v.entry.number);
    for (const pd::table_entry* e : listed_entries(v)) {
      auto o = ns.new_instance(L"MSFT_Partition");
      const pd::volume_info* vol = volume_at(volumes, v.entry.number, e->offset);
      std::vector<std::wstring> paths;
      if (vol) {
        paths = vol->access_paths;
        // The volume name is added after the mount paths, so AccessPaths has at least one element
        // whenever the partition has a volume. It does not disturb the search for a drive letter,
        // which accepts only three-character root paths.
        paths.push_back(vol->name);
      }
      bool gpt = v.table.style == pd::table_style::gpt;
      // GPT has no boot flag in the sense of the MBR, so on a GPT disk the EFI system partition is
      // taken as the active one. IsSystem then means the active partition of the system disk,
      // whereas IsBoot marks the partition that holds the system drive's volume; the two can be
      // different partitions.
      bool active = gpt ? e->type == pd::efi_system_partition_type : e->boot;
      o->set(L"ObjectId", partition_object_id(v, *e))
          .set(L"DiskId", pd::disk_interface_path(v.entry))
          .set(L"DiskNumber", static_cast<unsigned>(v.entry.number))
          .set(L"PartitionNumber", static_cast<unsigned>(e->number))
          .set(L"DriveLetter", static_cast<unsigned>(drive_letter_of(paths)))
          .set(L"AccessPaths", paths)
          .set(L"Offset", e->offset)
          .set(L"Size", e->length)
          .set(L"IsReadOnly", gpt && (e->attributes & gpt_read_only) != 0)
          .set(L"IsOffline", v.entry.offline)
          .set(L"IsSystem", system_disk && active)
          .set(L"IsBoot", system_disk && static_cast<std::int64_t>(e->number) == system.second)
          .set(L"IsActive", active)
          .set(L"IsHidden", gpt && (e->attributes & gpt_hidden) != 0)
          .set(L"IsShadowCopy", gpt && (e->attributes & gpt_shadow_copy) != 0)
          .set(L"NoDefaultDriveLetter", gpt && (e->attributes & gpt_no_drive_letter) != 0)
          .set(L"OperationalStatus", std::vector<std::uint32_t>{v.entry.offline ? 0xD013u : 0xD010u})
          .set(L"TransitionState", 1u);
      // The type and id properties follow the table style: GPT partitions get GptType and Guid,
      // MBR partitions get MbrType, and the properties of the other style stay unset.
      if (gpt) {
        o->set(L"GptType", braced(e->type, false)).set(L"Guid", braced(e->id, false));
      } else {
        o->set(L"MbrType", static_cast<unsigned>(e->mbr_type));
      }
      out.push_back(o);
    }
  }
}

// ObjectId must be the volume name, because provide_partition_links builds its volume references
// from that name and volume_format looks up the formatted volume by it.
void fill_msft_volume(cim_object& o, const pd::volume_info& vol) {
  pd::fs_facts f = pd::file_system_of(vol);
  o.set(L"ObjectId", vol.name)
      .set(L"Path", vol.name)
      .set(L"DriveLetter", static_cast<unsigned>(drive_letter_of(vol.access_paths)))
      .set(L"HealthStatus", 0u)
      .set(L"FileSystem", f.name)
      .set(L"FileSystemLabel", f.label)
      .set(L"Size", f.total)
      .set(L"SizeRemaining", f.free)
      .set(L"DriveType", static_cast<unsigned>(pd::GetDriveTypeW(vol.name)));
}

void provide_volumes(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (auto& vol : pd::list_volumes()) {
    auto o = ns.new_instance(L"MSFT_Volume");
    fill_msft_volume(*o, vol);
    out.push_back(o);
  }
}

// Publishes one link for each partition that has a volume. Partitions without one are skipped, so
// the links can be fewer than the partitions.
void provide_partition_links(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  auto volumes = pd::list_volumes();
  for (auto& v : read_disks()) {
    for (const pd::table_entry* e : listed_entries(v)) {
      const pd::volume_info* vol = volume_at(volumes, v.entry.number, e->offset);
      if (!vol) continue;
      // This instance and the volume below exist only to give a relative path for the reference.
      // ObjectId is the key of their base class, so it is the one property they need, and it must
      // be built just as in the providers of those classes.
      auto p = ns.new_instance(L"MSFT_Partition");
      p->set(L"ObjectId", partition_object_id(v, *e));
      auto m = ns.new_instance(L"MSFT_Volume");
      m->set(L"ObjectId", vol->name);
      auto link = ns.new_instance(L"MSFT_PartitionToVolume");
      link->set(L"Partition", p->relpath()).set(L"Volume", m->relpath());
      out.push_back(link);
    }
  }
}

// Describes the same disks as provide_disks, but with the fixed geometry of 255 heads and 63
// sectors per track from which the totals and the size are worked out.
void provide_disk_drives(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  std::wstring server = ns.owner().server();
  for (auto& v : read_disks()) {
    const pd::disk_entry& d = v.entry;
    auto o = ns.new_instance(L"Win32_DiskDrive");
    // A sector size of 0 is replaced by 512, since the division on the next line would otherwise
    // fail.
    std::uint64_t bps = d.logical_sector_size ? d.logical_sector_size : 512;
    // Whole cylinders only. A 10 GiB disk with 512-byte sectors has 10737418240 / 8225280 = 1305
    // cylinders, so Size is published as 10733990400. This is less than the Size in MSFT_Disk,
    // which is the snapshot's size unrounded, and the gap is always under one cylinder.
    std::uint64_t cylinders = v.size / (255 * 63 * bps);
    std::wstring id = L"\\\\.\\PHYSICALDRIVE" + std::to_wstring(d.number);
    std::wstring vendor = utf8_to_wide(d.vendor), product = utf8_to_wide(d.product);
    std::wstring model = (vendor.empty() ? product : vendor + L" " + product) + L" SCSI Disk Device";
    o->set(L"DeviceID", id)
        .set(L"Name", id)
        .set(L"Index", static_cast<unsigned>(d.number))
        .set(L"Caption", model)
        .set(L"Model", model)
        .set(L"Description", L"Disk drive")
        .set(L"Manufacturer", L"(Standard disk drives)")
        .set(L"InterfaceType", d.bus_type == 7 ? L"USB" : d.bus_type == 3 ? L"IDE" : L"SCSI")
        .set(L"MediaType", d.removable ? L"Removable Media" : L"Fixed hard disk media")
        .set(L"MediaLoaded", true)
        .set(L"PNPDeviceID", d.instance_id)
        .set(L"SerialNumber", utf8_to_wide(d.serial))
        .set(L"FirmwareRevision", utf8_to_wide(d.revision))
        .set(L"BytesPerSector", static_cast<unsigned>(bps))
        .set(L"SectorsPerTrack", 63u)
        .set(L"TracksPerCylinder", 255u)
        .set(L"TotalHeads", 255u)
        .set(L"TotalCylinders", cylinders)
        .set(L"TotalTracks", cylinders * 255)
        .set(L"TotalSectors", cylinders * 255 * 63)
        .set(L"Size", cylinders * 255 * 63 * bps)
        .set(L"Partitions", static_cast<unsigned>(listed_entries(v).size()))
        .set(L"Capabilities", std::vector<std::uint32_t>{3, 4})
        .set(L"CapabilityDescriptions", std::vector<std::wstring>{L"Random Access", L"Supports Writing"})
        .set(L"Status", L"OK")
        .set(L"ConfigManagerErrorCode", 0u)
        .set(L"ConfigManagerUserConfig", false)
        .set(L"CreationClassName", L"Win32_DiskDrive")
        .set(L"SystemCreationClassName", L"Win32_ComputerSystem")
        .set(L"SystemName", server);
    // The address properties stay unset on a disk without a SCSI address, where reading the
    // optional would be undefined.
    if (d.scsi) {
      o->set(L"SCSIBus", static_cast<unsigned>(d.scsi->path_id))
          .set(L"SCSILogicalUnit", static_cast<unsigned>(d.scsi->lun))
          .set(L"SCSIPort", static_cast<unsigned>(d.scsi->port))
          .set(L"SCSITargetId", static_cast<unsigned>(d.scsi->target_id));
    }
    if (style_of(v) == 1) o->set(L"Signature", static_cast<unsigned>(v.table.signature));
    out.push_back(o);
  }
}

// The letter is published here as text such as C:, and only when there is one, while
// fill_msft_volume publishes the bare character and uses 0 for none.
void fill_win32_volume(cim_object& o, const pd::volume_info& vol, const std::wstring& server) {
  pd::fs_facts f = pd::file_system_of(vol);
  wchar_t letter = drive_letter_of(vol.access_paths);
  // The first access path serves as the name, so a volume mounted more than once is named after
  // the path listed first. One that is not mounted falls back to its volume name.
  std::wstring name = vol.access_paths.empty() ? vol.name : vol.access_paths.front();
  bool ntfs = f.name == L"NTFS";
  o.set(L"DeviceID", vol.name)
      .set(L"Name", name)
      .set(L"Caption", name)
      .set(L"DriveType", static_cast<unsigned>(pd::GetDriveTypeW(vol.name)))
      .set(L"Automount", true)
      .set(L"Compressed", false)
      .set(L"DirtyBitSet", false)
      .set(L"IndexingEnabled", false)
      .set(L"QuotasEnabled", false)
      .set(L"QuotasIncomplete", false)
      .set(L"QuotasRebuilding", false)
      .set(L"SupportsDiskQuotas", ntfs)
      .set(L"SupportsFileBasedCompression", ntfs)
      .set(L"CreationClassName", L"Win32_Volume")
      .set(L"SystemCreationClassName", L"Win32_ComputerSystem")
      .set(L"SystemName", server);
  if (letter) o.set(L"DriveLetter", std::wstring(1, letter) + L":");
  // Without a known file system the label, capacity and the properties set with them stay unset,
  // so that zeros are not mistaken for a full or empty volume.
  if (f.known) {
    o.set(L"FileSystem", f.name)
        .set(L"Label", f.label)
        .set(L"Capacity", f.total)
        .set(L"FreeSpace", f.free)
        .set(L"BlockSize", std::uint64_t{4096})
        .set(L"SerialNumber", static_cast<unsigned>(f.serial))
        .set(L"MaximumFileNameLength", static_cast<unsigned>(f.max_component));
  }
}

void provide_win32_volumes(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (auto& vol : pd::list_volumes()) {
    auto o = ns.new_instance(L"Win32_Volume");
    fill_win32_volume(*o, vol, ns.owner().server());
    out.push_back(o);
  }
}

// Only the places where volumes are mounted appear as directories; the file system itself is not
// walked. A volume with two mount paths gives two instances.
void provide_directories(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (auto& vol : pd::list_volumes())
    for (auto& p : vol.access_paths) {
      auto o = ns.new_instance(L"Win32_Directory");
      o->set(L"Name", p).set(L"Caption", p).set(L"Drive", p.substr(0, 2)).set(L"FileType", L"File Folder");
      out.push_back(o);
    }
}

// Publishes one link for each pair of volume and mount path. The two temporary instances carry
// just their class keys, DeviceID and Name, with the same values that provide_win32_volumes and
// provide_directories use, so the references name instances which those providers return.
void provide_mount_points(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (auto& vol : pd::list_volumes())
    for (auto& p : vol.access_paths) {
      auto v = ns.new_instance(L"Win32_Volume");
      v->set(L"DeviceID", vol.name);
      auto d = ns.new_instance(L"Win32_Directory");
      d->set(L"Name", p);
      auto link = ns.new_instance(L"Win32_MountPoint");
      link->set(L"Volume", v->relpath()).set(L"Directory", d->relpath());
      out.push_back(link);
    }
}

// ---- methods ----------------------------------------------------------------

bool flag(const method_call& call, const wchar_t* name) {
  if (!call.in) return false;
  const VARIANT* v = call.in->value(name);
  if (!v || v->vt == VT_NULL || v->vt == VT_EMPTY) return false;
  if (v->vt == VT_BOOL) return v->boolVal != 0;
  auto n = call.in->number(name);
  return n && *n != 0;
}

// Gives no value both when the call has no input object and when the parameter has no number, so
// callers can supply their default with value_or in either case.
std::optional<std::int64_t> number_in(const method_call& call, const wchar_t* name) {
  if (!call.in) return std::nullopt;
  return call.in->number(name);
}

std::wstring text_in(const method_call& call, const wchar_t* name) {
  if (!call.in) return {};
  return call.in->text(name).value_or(L"");
}

// Ends a method call. The outcome travels in ReturnValue, and the HRESULT reports success even for
// a failed operation, since the call itself was carried out. ExtendedStatus is set only if the
// output class declares it: the Win32_Volume methods declare no outputs, so there the text is
// dropped.
HRESULT finish(method_call& call, std::uint32_t result, const std::wstring& status = {}) {
  call.out.set(L"ReturnValue", static_cast<unsigned>(result));
  if (call.out.cls().find_property(L"ExtendedStatus") >= 0 && !status.empty()) call.out.set(L"ExtendedStatus", status);
  return WBEM_S_NO_ERROR;
}

// Runs the method's own work unless a test injected its result.
method_handler injectable(const wchar_t* cls, const wchar_t* method, method_handler work) {
  // The handler keeps the two name pointers, not copies of the text, and runs long after
  // registration. Both must therefore point to storage that lasts as long as the handler; the
  // callers pass string literals.
  return [cls, method, work](method_call& call) -> HRESULT {
    // Parameters are recorded before the injection is looked at, so a test can inspect them even
    // when the real work is skipped.
    record_parameters(cls, method, call.in);
    std::uint32_t injected = 0;
    // An injected 0 counts too: the work is skipped and the call reports 0. The pending result is
    // used up here, so the next call of the method does its real work again.
    if (take_injection(cls, method, injected))
      return finish(call, injected, L"Injected failure of " + std::wstring(cls) + L"." + method);
    return work(call);
  };
}

// Takes only the disk number from the target instance and returns a copy of the matching fresh
// snapshot. Methods therefore act on the disk's present state and not on the property values the
// client received earlier. No target, no number and no such disk all give an empty result.
std::optional<disk_view> target_disk(const method_call& call) {
  if (!call.target) return std::nullopt;
  auto number = call.target->number(L"Number");
  if (!number) return std::nullopt;
  for (auto& v : read_disks())
    if (v.entry.number == static_cast<DWORD>(*number)) return v;
  return std::nullopt;
}

// Returns the first sector as it stands on the disk. Opening failure, a read error and a short
// read are all reported as an empty vector, so callers must test for that before they pass the
// data on to build_table_sectors.
std::vector<std::uint8_t> read_sector0(const pd::disk_entry& d) {
  std::vector<std::uint8_t> s(d.logical_sector_size ? d.logical_sector_size : 512, 0);
  DWORD error = 0;
  auto io = pd::backing_io::open(d.backing, d.format, false, error);
  std::size_t n = 0;
  if (!io || io->read(0, s.data(), s.size(), n) != ERROR_SUCCESS || n != s.size()) return {};
  return s;
}

GUID random_guid() {
  // The random device is shared by all calls, and the mutex keeps concurrent method calls from
  // drawing from it at the same time.
  static std::mutex m;
  static std::random_device rd;
  std::lock_guard g(m);
  GUID id;
  std::uint8_t b[16];
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  id.Data1 = pd::le32(b);
  id.Data2 = pd::le16(b + 4);
  id.Data3 = pd::le16(b + 6);
  std::memcpy(id.Data4, b + 8, 8);
  return id;
}

// The disk may be changed: online and writable.
std::uint32_t writable(const disk_view& v, std::wstring& status) {
  // The offline test comes first, so a disk that is both offline and read only is reported as
  // offline. Callers use the result directly as a condition and so rely on storage_success being
  // 0.
  if (v.entry.offline) {
    status = L"The disk is offline.";
    return storage_disk_offline;
  }
  if (v.entry.read_only) {
    status = L"The disk is read only.";
    return storage_disk_read_only;
  }
  return storage_success;
}

// Serves both Online and Offline. The read-only state from the snapshot is passed back unchanged,
// because the two attributes are written together and would otherwise be altered along with each
// other.
HRESULT disk_online(method_call& call, bool online) {
  auto v = target_disk(call);
  if (!v) return finish(call, storage_invalid_parameter, L"The disk was not found.");
  if (!pd::set_disk_attributes(v->entry.number, !online, v->entry.read_only))
    return finish(call, storage_failed, L"The disk table cannot be written.");
  return finish(call, storage_success);
}

HRESULT disk_set_attributes(method_call& call) {
  auto v = target_disk(call);
  if (!v) return finish(call, storage_invalid_parameter, L"The disk was not found.");
  // A call without IsReadOnly succeeds and changes nothing. This has to be checked here because
  // flag reads a missing value as false, which would make the disk writable.
  if (!call.in || !call.in->value(L"IsReadOnly") || call.in->value(L"IsReadOnly")->vt == VT_NULL)
    return finish(call, storage_success);
  if (!pd::set_disk_attributes(v->entry.number, v->entry.offline, flag(call, L"IsReadOnly")))
    return finish(call, storage_failed, L"The disk table cannot be written.");
  return finish(call, storage_success);
}

// Writes an empty partition table to a disk that has none. The sectors are built in full before
// any is written, so a table that cannot be built leaves the disk as it was.
HRESULT disk_initialize(method_call& call) {
  auto v = target_disk(call);
  if (!v) return finish(call, storage_invalid_parameter, L"The disk was not found.");
  std::wstring status;
  if (std::uint32_t r = writable(*v, status)) return finish(call, r, status);
  // The table is checked as well as the style number, so a disk with a readable GPT is refused
  // even if its style is reported as 0.
  if (style_of(*v) != 0 || (v->table_ok && v->table.style == pd::table_style::gpt))
    return finish(call, storage_already_initialized, L"The disk has already been initialized.");
  // Without a PartitionStyle the disk becomes GPT, which is style 2; style 1 gives an MBR and any
  // other number is refused.
  auto style = number_in(call, L"PartitionStyle").value_or(2);
  pd::partition_table t;
  if (style == 1) {
    t.style = pd::table_style::mbr;
    GUID g = random_guid();
    // The signature must not be 0, since disk_create_partition takes a 0 in an MBR as one still to
    // be assigned. A random 0 is therefore turned into 1.
    t.signature = g.Data1 ? g.Data1 : 1;
  } else if (style == 2) {
    t.style = pd::table_style::gpt;
    t.disk_id = random_guid();
  } else {
    return finish(call, storage_invalid_parameter, L"The partition style is not supported.");
  }
  pd::sector_writes writes;
  std::string error;
  if (!pd::build_table_sectors(t, v->size, v->entry.logical_sector_size, {}, writes, error))
    return finish(call, storage_failed, utf8_to_wide(error));
  if (!pd::write_table_sectors(v->entry, writes)) return finish(call, storage_failed, L"The disk cannot be written.");
  return finish(call, storage_success);
}

// The free extents of the usable area of a table, in disk order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> free_extents(const disk_view& v) {
  // On a GPT disk the space is bounded by the table's usable area. On an MBR disk it runs from the
  // second sector, which keeps sector 0 out of reach, to the end of the disk.
  std::uint32_t bps = v.entry.logical_sector_size;
  std::uint64_t begin = v.table.style == pd::table_style::gpt ? v.table.first_usable : bps;
  std::uint64_t end = v.table.style == pd::table_style::gpt ? v.table.first_usable + v.table.usable_length : v.size;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
  // Extended partitions are counted as used along with the logical ones inside them, so the room
  // inside an extended partition is not offered as free.
  for (auto& e : v.table.entries)
    if (e.offset != 0 && e.length != 0) used.emplace_back(e.offset, e.offset + e.length);
  std::sort(used.begin(), used.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // The cursor marks the end of the space covered so far. On a 100 MiB MBR disk with 512-byte
  // sectors and one partition from 1 MiB to 11 MiB, the gaps are 512 bytes to 1 MiB and 11 MiB to
  // 100 MiB.
  std::uint64_t cursor = begin;
  for (auto& [b, e] : used) {
    if (b > cursor) out.emplace_back(cursor, std::min(b, end));
    // The maximum keeps the cursor from moving back when extents are nested. With an extended
    // partition from 20 to 60 MiB and a logical one from 21 to 40 MiB, it stays at 60 MiB.
    cursor = std::max(cursor, e);
  }
  if (cursor < end) out.emplace_back(cursor, end);
  return out;
}

std::wstring free_drive_letter() {
  std::vector<bool> used(26, false);
  for (auto& vol : pd::list_volumes())
    if (wchar_t c = drive_letter_of(vol.access_paths)) used[static_cast<std::size_t>(c - L'A')] = true;
  // The system drive's letter is marked as used even if no listed volume carries it.
  std::wstring system = pd::system_drive();
  if (!system.empty() && std::iswalpha(static_cast<wint_t>(system[0])))
    used[static_cast<std::size_t>(std::towupper(static_cast<wint_t>(system[0])) - L'A')] = true;
  // The search starts at index 2, so A and B are never handed out. If C to Z are all taken the
  // result is empty, and the caller then assigns no letter.
  for (int c = 2; c < 26; ++c)
    if (!used[static_cast<std::size_t>(c)]) return std::wstring(1, static_cast<wchar_t>(L'A' + c));
  return {};
}

bool letter_in_use(wchar_t letter) {
  for (auto& vol : pd::list_volumes())
    if (drive_letter_of(vol.access_paths) == letter) return true;
  return false;
}

// Runs a provider and picks the instance with the given ObjectId, so that an object returned from
// a method has the same properties as one found by a query. The result is empty if the id is no
// longer listed.
com_ptr<cim_object> provided(cim_namespace& ns, const wchar_t* cls, const std::wstring& object_id,
                             const instance_provider& provider) {
  std::vector<com_ptr<cim_object>> all;
  provider(ns, all);
  for (auto& o : all)
    if (o->text(L"ObjectId").value_or(L"") == object_id) {
      // The providers here do not set a location themselves, so an instance taken straight from
      // one gets its server and namespace path at this point.
      o->set_location(ns.owner().server(), ns.path());
      return o;
    }
  (void)cls;
  return {};
}

// Adds a partition in three stages: find room, write the table, then give the new volume a letter
// and return the partition. Once the table is written a later problem no longer removes the
// partition.
HRESULT disk_create_partition(method_call& call) {
  auto v = target_disk(call);
  if (!v) return finish(call, storage_invalid_parameter, L"The disk was not found.");
  std::wstring status;
  if (std::uint32_t r = writable(*v, status)) return finish(call, r, status);
  std::uint16_t style = style_of(*v);
  // Style 0 normally means that the disk must be initialized first. The exception is a readable
  // MBR table with signature 0: it is accepted here, and the signature is filled in further down
  // when the table is written.
  if (style == 0 && !(v->table_ok && v->table.style == pd::table_style::mbr && v->table.signature == 0))
    return finish(call, storage_not_initialized, L"The disk has not been initialized.");
  if (!v->table_ok || v->table.style == pd::table_style::raw)
    return finish(call, storage_not_initialized, L"The disk has not been initialized.");
  const std::uint64_t bps = v->entry.logical_sector_size;
  std::uint64_t alignment = static_cast<std::uint64_t>(number_in(call, L"Alignment").value_or(0));
  if (alignment == 0) alignment = one_mib;
  if (alignment % bps) return finish(call, storage_invalid_parameter, L"The alignment is not a multiple of the sector size.");
  // When the maximum size is asked for, Size is neither checked nor used.
  bool maximum = flag(call, L"UseMaximumSize");
  std::uint64_t size = static_cast<std::uint64_t>(number_in(call, L"Size").value_or(0));
  std::uint64_t wanted_offset = static_cast<std::uint64_t>(number_in(call, L"Offset").value_or(0));
  if (!maximum && (size == 0 || size % bps)) return finish(call, storage_invalid_parameter, L"The size is not valid.");
  if (wanted_offset % bps) return finish(call, storage_invalid_parameter, L"The offset is not valid.");

  // Place the partition: in the free extent that holds the offset asked
  // for, else the first one it fits in (the largest for the maximum size).
  std::uint64_t offset = 0, length = 0;
  for (auto& [b, e] : free_extents(*v)) {
    // The start is the gap's beginning rounded up to the alignment, unless an offset was given,
    // which is used as it is. With 1 MiB alignment, a gap from 512 bytes to 1 MiB yields a start
    // of 1 MiB. That is its very end, so the gap is passed over.
    std::uint64_t start = wanted_offset ? wanted_offset : (b + alignment - 1) / alignment * alignment;
    // This also guards the subtraction below: the sizes are unsigned, so a start beyond the end
    // would wrap round to an enormous room.
    if (start < b || start >= e) continue;
    // The MBR keeps the last MiB free like the disk tools do; GPT ends at its usable area.
    std::uint64_t end = e;
    std::uint64_t room = end - start;
    if (maximum) {
      // Keeps the largest room seen so far, rounded down to whole sectors, and goes on through all
      // the gaps. With rooms of 5 MiB and 89 MiB the second wins; of two equal ones the first is
      // kept.
      if (room > length) offset = start, length = room / bps * bps;
    } else if (room >= size) {
      offset = start, length = size;
      break;
    }
  }
  // A length of 0 means that no gap was suitable. A given offset that lies inside an existing
  // partition ends here too, as no free extent contains it.
  if (length == 0) return finish(call, storage_not_enough_capacity, L"Not enough available capacity.");

  // The changes go into a copy, so the snapshot still describes the disk as it was read.
  pd::partition_table t = v->table;
  pd::table_entry e;
  e.offset = offset;
  e.length = length;
  std::vector<std::uint8_t> boot;
  if (t.style == pd::table_style::gpt) {
    std::wstring type = text_in(call, L"GptType");
    // Accepts the type with or without braces: 38 characters are the 36 of the GUID and its two
    // braces. An empty type means basic data, and text that yields a zero GUID is refused.
    if (type.size() == 38 && type.front() == L'{' && type.back() == L'}') type = type.substr(1, 36);
    e.type = type.empty() ? pd::basic_data_type : pd::parse_guid(wide_to_utf8(type));
    if (pd::is_zero_guid(e.type)) return finish(call, storage_invalid_parameter, L"The GPT type is not valid.");
    e.id = random_guid();
    if (flag(call, L"IsHidden")) e.attributes |= gpt_hidden;
    t.entries.push_back(e);
  } else {
    auto type = number_in(call, L"MbrType").value_or(0);
    e.mbr_type = static_cast<std::uint8_t>(type ? type : 7);
    e.boot = flag(call, L"IsActive");
    // The current first sector is handed to build_table_sectors with an MBR table. If it cannot be
    // read the method stops before anything is written.
    boot = read_sector0(v->entry);
    if (boot.empty()) return finish(call, storage_failed, L"The disk cannot be read.");
    auto slot = std::find_if(t.entries.begin(), t.entries.begin() + std::min<std::size_t>(4, t.entries.size()),
                             [](auto& x) { return x.length == 0; });
    // The first four entries are the primary slots. A shorter list is padded to four so that the
    // range searched below exists. The search has to come after this step, because resizing can
    // invalidate iterators into the list.
    if (t.entries.size() < 4) t.entries.resize(4);
    slot = std::find_if(t.entries.begin(), t.entries.begin() + 4, [](auto& x) { return x.length == 0; });
    if (slot == t.entries.begin() + 4)
      return finish(call, storage_not_enough_capacity, L"The MBR has no free primary partition slot.");
    // At most one partition may be active, so making the new one active clears the flag on all the
    // others first.
    if (e.boot)
      for (auto& x : t.entries) x.boot = false;
    *slot = e;
    // Completes the case accepted at the start, where the MBR had no signature yet. Again 0 is
    // avoided.
    if (t.signature == 0) {
      GUID g = random_guid();
      t.signature = g.Data1 ? g.Data1 : 1;
    }
  }
  pd::sector_writes writes;
  std::string error;
  if (!pd::build_table_sectors(t, v->size, v->entry.logical_sector_size, boot, writes, error))
    return finish(call, storage_failed, utf8_to_wide(error));
  if (!pd::write_table_sectors(v->entry, writes)) return finish(call, storage_failed, L"The disk cannot be written.");

  // The new partition's volume gets its drive letter.
  std::uint32_t result = storage_success;
  // The volumes are listed again after the write, since an earlier list could not hold the new
  // partition's volume. If none shows up at the offset, the letter step is skipped and the call
  // still succeeds.
  auto volumes = pd::list_volumes();
  if (const pd::volume_info* vol = volume_at(volumes, v->entry.number, offset)) {
    std::wstring letter;
    // AssignDriveLetter takes precedence: DriveLetter is looked at only when it is not set.
    if (!flag(call, L"AssignDriveLetter")) {
      auto c = number_in(call, L"DriveLetter").value_or(0);
      if (c > 0 && c < 0x10000 && std::iswalpha(static_cast<wint_t>(c)))
        letter = std::wstring(1, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))));
      if (!letter.empty() && letter_in_use(letter[0])) {
        // A letter already taken does not undo the partition. The call reports the conflict, no
        // mount point is added, and CreatedPartition is still filled in below.
        result = storage_access_path_in_use;
        status = L"The access path is already in use.";
        letter.clear();
      }
    } else {
      letter = free_drive_letter();
    }
    if (!letter.empty()) pd::add_mount_point(letter + L":\\", vol->name);
  }
  // The disks are read once more so that the returned object shows the new entry as the table now
  // lists it, with any letter assigned above.
  auto disk_now = read_disks();
  for (auto& d : disk_now) {
    if (d.entry.number != v->entry.number) continue;
    for (const pd::table_entry* x : listed_entries(d))
      if (x->offset == offset) {
        auto p = provided(call.ns, L"MSFT_Partition", partition_object_id(d, *x), provide_partitions);
        if (p) call.out.set(L"CreatedPartition", p);
      }
  }
  return finish(call, result, status);
}

// Finds the partition by the disk number and offset in the target instance, but edits the table as
// it is on the disk now. If the partition no longer starts at that offset, it is reported as not
// found.
HRESULT partition_set_attributes(method_call& call) {
  if (!call.target) return finish(call, storage_invalid_parameter, L"The partition was not found.");
  auto disk_number = call.target->number(L"DiskNumber");
  auto offset = call.target->number(L"Offset");
  for (auto& v : read_disks()) {
    if (!disk_number || v.entry.number != static_cast<DWORD>(*disk_number) || !offset) continue;
    std::wstring status;
    if (std::uint32_t r = writable(v, status)) return finish(call, r, status);
    pd::partition_table t = v.table;
    std::vector<std::uint8_t> boot;
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
      auto& e = t.entries[i];
      if (e.offset != static_cast<std::uint64_t>(*offset) || e.length == 0) continue;
      if (t.style == pd::table_style::gpt) {
        // Sets or clears one attribute bit and leaves the others alone. As flag reads a missing
        // parameter as false, a bit whose parameter is not in the call is cleared.
        auto set_bit = [&](std::uint64_t bit, bool on) { e.attributes = on ? e.attributes | bit : e.attributes & ~bit; };
        set_bit(gpt_read_only, flag(call, L"IsReadOnly"));
        set_bit(gpt_no_drive_letter, flag(call, L"NoDefaultDriveLetter"));
        set_bit(gpt_hidden, flag(call, L"IsHidden"));
      } else {
        // Entries from index 4 on come from extended boot records. The active flag is handled here
        // for the four primary slots only.
        if (i >= 4) return finish(call, storage_invalid_parameter, L"Only a primary partition can be active.");
        bool active = flag(call, L"IsActive");
        // The flag is cleared everywhere before it is set on this entry, so that two partitions
        // are never active together. Clearing it on this entry leaves the others unchanged.
        if (active)
          for (auto& x : t.entries) x.boot = false;
        e.boot = active;
        boot = read_sector0(v.entry);
        if (boot.empty()) return finish(call, storage_failed, L"The disk cannot be read.");
      }
      pd::sector_writes writes;
      std::string error;
      if (!pd::build_table_sectors(t, v.size, v.entry.logical_sector_size, boot, writes, error))
        return finish(call, storage_failed, utf8_to_wide(error));
      if (!pd::write_table_sectors(v.entry, writes)) return finish(call, storage_failed, L"The disk cannot be written.");
      return finish(call, storage_success);
    }
  }
  return finish(call, storage_invalid_parameter, L"The partition was not found.");
}

// Resolves the volume from the target's Path and refuses CD-ROM volumes. The result code and
// status text of format_volume are passed on to the caller as they come.
HRESULT volume_format(method_call& call) {
  if (!call.target) return finish(call, storage_invalid_parameter, L"The volume was not found.");
  auto vol = pd::resolve_volume(call.target->text(L"Path").value_or(L""));
  if (!vol || vol->cdrom) return finish(call, storage_invalid_parameter, L"The volume was not found.");
  std::wstring status;
  std::uint32_t result = pd::format_volume(*vol, text_in(call, L"FileSystem"), text_in(call, L"FileSystemLabel"),
                                           static_cast<std::uint32_t>(number_in(call, L"AllocationUnitSize").value_or(0)),
                                           flag(call, L"Full"), status);
  if (result == storage_success) {
    // The volume is looked up again after formatting, so FormattedVolume shows the new file
    // system, label and sizes. If it cannot be found the output stays unset and the call still
    // reports success.
    auto formatted = provided(call.ns, L"MSFT_Volume", vol->name, provide_volumes);
    if (formatted) call.out.set(L"FormattedVolume", formatted);
  }
  return finish(call, result, status);
}

HRESULT volume_mount(method_call& call, bool mount) {
  if (!call.target) return finish(call, storage_invalid_parameter);
  auto vol = pd::resolve_volume(call.target->text(L"DeviceID").value_or(L""));
  if (!vol) return finish(call, mount ? 2u : 2u);
  return finish(call, 0);
}

// Declares the schema that the providers and handlers above depend on. Names are matched as text,
// so a property or parameter renamed here must be renamed in the code that sets or reads it.
void define_storage_classes(cim_namespace& ns, bool providers) {
  define_job_class(ns);
  // The base class supplies the key ObjectId for disks, partitions and volumes. It is defined and
  // committed ahead of the classes that derive from it.
  ns.define_class(L"MSFT_StorageObject").key(L"ObjectId", CIM_STRING).commit();
  ns.define_class(L"MSFT_Disk", L"MSFT_StorageObject")
      .property(L"UniqueId", CIM_STRING)
      .property(L"UniqueIdFormat", CIM_UINT16)
      .property(L"Path", CIM_STRING)
      .property(L"Location", CIM_STRING)
      .property(L"FriendlyName", CIM_STRING)
      .property(L"Number", CIM_UINT32)
      .property(L"SerialNumber", CIM_STRING)
      .property(L"FirmwareVersion", CIM_STRING)
      .property(L"Manufacturer", CIM_STRING)
      .property(L"Model", CIM_STRING)
      .property(L"Size", CIM_UINT64)
      .property(L"AllocatedSize", CIM_UINT64)
      .property(L"LogicalSectorSize", CIM_UINT32)
      .property(L"PhysicalSectorSize", CIM_UINT32)
      .property(L"LargestFreeExtent", CIM_UINT64)
      .property(L"NumberOfPartitions", CIM_UINT32)
      .property(L"HealthStatus", CIM_UINT16)
      .property(L"BusType", CIM_UINT16)
      .property(L"PartitionStyle", CIM_UINT16)
      .property(L"Signature", CIM_UINT32)
      .property(L"Guid", CIM_STRING)
      .property(L"IsOffline", CIM_BOOLEAN)
      .property(L"OfflineReason", CIM_UINT16)
      .property(L"IsReadOnly", CIM_BOOLEAN)
      .property(L"IsSystem", CIM_BOOLEAN)
      .property(L"IsClustered", CIM_BOOLEAN)
      .property(L"IsBoot", CIM_BOOLEAN)
      .property(L"BootFromDisk", CIM_BOOLEAN)
      .property(L"ProvisioningType", CIM_UINT16)
      .property(L"OperationalStatus", CIM_UINT16 | CIM_FLAG_ARRAY)
      .method(L"Online", {}, {{L"ExtendedStatus", CIM_STRING}},
              injectable(L"MSFT_Disk", L"Online", [](method_call& c) { return disk_online(c, true); }))
      .method(L"Offline", {}, {{L"ExtendedStatus", CIM_STRING}},
              injectable(L"MSFT_Disk", L"Offline", [](method_call& c) { return disk_online(c, false); }))
      .method(L"SetAttributes", {{L"IsReadOnly", CIM_BOOLEAN}}, {{L"ExtendedStatus", CIM_STRING}},
              injectable(L"MSFT_Disk", L"SetAttributes", disk_set_attributes))
      .method(L"Initialize", {{L"PartitionStyle", CIM_UINT16}}, {{L"ExtendedStatus", CIM_STRING}},
              injectable(L"MSFT_Disk", L"Initialize", disk_initialize))
      .method(L"CreatePartition",
              {{L"Size", CIM_UINT64},
               {L"UseMaximumSize", CIM_BOOLEAN},
               {L"Offset", CIM_UINT64},
               {L"Alignment", CIM_UINT32},
               {L"DriveLetter", CIM_CHAR16},
               {L"AssignDriveLetter", CIM_BOOLEAN},
               {L"MbrType", CIM_UINT16},
               {L"GptType", CIM_STRING},
               {L"IsHidden", CIM_BOOLEAN},
               {L"IsActive", CIM_BOOLEAN}},
              {{L"CreatedPartition", CIM_OBJECT, L"MSFT_Partition"}, {L"ExtendedStatus", CIM_STRING}},
              injectable(L"MSFT_Disk", L"CreatePartition", disk_create_partition))
      .commit();
  ns.define_class(L"MSFT_Partition", L"MSFT_StorageObject")
      .property(L"DiskId", CIM_STRING)
      .property(L"DiskNumber", CIM_UINT32)
      .property(L"PartitionNumber", CIM_UINT32)
      .property(L"DriveLetter", CIM_CHAR16)
      .property(L"AccessPaths", CIM_STRING | CIM_FLAG_ARRAY)
      .property(L"Offset", CIM_UINT64)
      .property(L"Size", CIM_UINT64)
      .property(L"MbrType", CIM_UINT16)
      .property(L"GptType", CIM_STRING)
      .property(L"Guid", CIM_STRING)
      .property(L"IsReadOnly", CIM_BOOLEAN)
      .property(L"IsOffline", CIM_BOOLEAN)
      .property(L"IsSystem", CIM_BOOLEAN)
      .property(L"IsBoot", CIM_BOOLEAN)
      .property(L"IsActive", CIM_BOOLEAN)
      .property(L"IsHidden", CIM_BOOLEAN)
      .property(L"IsShadowCopy", CIM_BOOLEAN)
      .property(L"NoDefaultDriveLetter", CIM_BOOLEAN)
      .property(L"OperationalStatus", CIM_UINT16 | CIM_FLAG_ARRAY)
      .property(L"TransitionState", CIM_UINT16)
      .method(L"SetAttributes",
              {{L"IsReadOnly", CIM_BOOLEAN},
               {L"NoDefaultDriveLetter", CIM_BOOLEAN},
               {L"IsActive", CIM_BOOLEAN},
               {L"IsHidden", CIM_BOOLEAN}},
              {{L"ExtendedStatus", CIM_STRING}}, injectable(L"MSFT_Partition", L"SetAttributes", partition_set_attributes))
      .commit();
  ns.define_class(L"MSFT_Volume", L"MSFT_StorageObject")
      .property(L"Path", CIM_STRING)
      .property(L"DriveLetter", CIM_CHAR16)
      .property(L"HealthStatus", CIM_UINT16)
      .property(L"FileSystem", CIM_STRING)
      .property(L"FileSystemLabel", CIM_STRING)
      .property(L"Size", CIM_UINT64)
      .property(L"SizeRemaining", CIM_UINT64)
      .property(L"DriveType", CIM_UINT32)
      .method(L"Format",
              {{L"FileSystem", CIM_STRING},
               {L"FileSystemLabel", CIM_STRING},
               {L"AllocationUnitSize", CIM_UINT32},
               {L"Full", CIM_BOOLEAN},
               {L"Force", CIM_BOOLEAN},
               {L"Compress", CIM_BOOLEAN},
               {L"ShortFileNameSupport", CIM_BOOLEAN},
               {L"SetIntegrityStreams", CIM_BOOLEAN},
               {L"UseLargeFRS", CIM_BOOLEAN},
               {L"DisableHeatGathering", CIM_BOOLEAN}},
              {{L"FormattedVolume", CIM_OBJECT, L"MSFT_Volume"}, {L"ExtendedStatus", CIM_STRING}},
              injectable(L"MSFT_Volume", L"Format", volume_format))
      .commit();
  // Both ends form the key, so a link is identified by its pair of partition and volume.
  ns.define_class(L"MSFT_PartitionToVolume")
      .key(L"Partition", CIM_REFERENCE, L"MSFT_Partition")
      .key(L"Volume", CIM_REFERENCE, L"MSFT_Volume")
      .association()
      .commit();
  // This class carries a method but no key and no provider. The method has nothing to refresh
  // here, because the providers read disks and volumes anew each time, and so it simply reports
  // success.
  ns.define_class(L"MSFT_StorageSetting")
      .method(L"UpdateHostStorageCache", {}, {{L"ExtendedStatus", CIM_STRING}},
              injectable(L"MSFT_StorageSetting", L"UpdateHostStorageCache",
                         [](method_call& c) { return finish(c, storage_success); }))
      .commit();
  // Without providers the classes and their methods are still defined, but nothing here supplies
  // instances of them.
  if (providers) {
    ns.set_provider(L"MSFT_Disk", provide_disks);
    ns.set_provider(L"MSFT_Partition", provide_partitions);
    ns.set_provider(L"MSFT_Volume", provide_volumes);
    ns.set_provider(L"MSFT_PartitionToVolume", provide_partition_links);
  }
}

// Properties are declared in groups by type, so the class builders are kept in variables until
// commit. Several declared properties, CompressionMethod among them, are not set by the providers
// here and stay unset in their instances.
void define_cimv2_classes(cim_namespace& ns, bool providers) {
  auto drive = ns.define_class(L"Win32_DiskDrive");
  drive.key(L"DeviceID", CIM_STRING);
  for (const wchar_t* p : {L"Caption", L"CompressionMethod", L"CreationClassName", L"Description", L"ErrorDescription",
                           L"ErrorMethodology", L"FirmwareRevision", L"InterfaceType", L"Manufacturer", L"MediaType",
                           L"Model", L"Name", L"PNPDeviceID", L"SerialNumber", L"Status", L"SystemCreationClassName",
                           L"SystemName"})
    drive.property(p, CIM_STRING);
  for (const wchar_t* p : {L"Availability", L"SCSILogicalUnit", L"SCSIPort", L"SCSITargetId", L"StatusInfo"})
    drive.property(p, CIM_UINT16);
  for (const wchar_t* p : {L"BytesPerSector", L"ConfigManagerErrorCode", L"Index", L"LastErrorCode",
                           L"NumberOfMediaSupported", L"Partitions", L"SCSIBus", L"SectorsPerTrack", L"Signature",
                           L"TotalHeads", L"TracksPerCylinder"})
    drive.property(p, CIM_UINT32);
  for (const wchar_t* p : {L"DefaultBlockSize", L"MaxBlockSize", L"MaxMediaSize", L"MinBlockSize", L"Size",
                           L"TotalCylinders", L"TotalSectors", L"TotalTracks"})
    drive.property(p, CIM_UINT64);
  for (const wchar_t* p : {L"ConfigManagerUserConfig", L"ErrorCleared", L"MediaLoaded", L"NeedsCleaning",
                           L"PowerManagementSupported"})
    drive.property(p, CIM_BOOLEAN);
  drive.property(L"Capabilities", CIM_UINT16 | CIM_FLAG_ARRAY)
      .property(L"PowerManagementCapabilities", CIM_UINT16 | CIM_FLAG_ARRAY)
      .property(L"CapabilityDescriptions", CIM_STRING | CIM_FLAG_ARRAY)
      .commit();

  auto volume = ns.define_class(L"Win32_Volume");
  volume.key(L"DeviceID", CIM_STRING);
  for (const wchar_t* p : {L"Caption", L"CreationClassName", L"Description", L"DriveLetter", L"ErrorDescription",
                           L"ErrorMethodology", L"FileSystem", L"Label", L"Name", L"PNPDeviceID", L"Purpose", L"Status",
                           L"SystemCreationClassName", L"SystemName"})
    volume.property(p, CIM_STRING);
  for (const wchar_t* p : {L"Access", L"Availability", L"StatusInfo"}) volume.property(p, CIM_UINT16);
  for (const wchar_t* p : {L"ConfigManagerErrorCode", L"DriveType", L"LastErrorCode", L"MaximumFileNameLength",
                           L"SerialNumber"})
    volume.property(p, CIM_UINT32);
  for (const wchar_t* p : {L"BlockSize", L"Capacity", L"FreeSpace", L"NumberOfBlocks"}) volume.property(p, CIM_UINT64);
  for (const wchar_t* p : {L"Automount", L"Compressed", L"ConfigManagerUserConfig", L"DirtyBitSet", L"ErrorCleared",
                           L"IndexingEnabled", L"PowerManagementSupported", L"QuotasEnabled", L"QuotasIncomplete",
                           L"QuotasRebuilding", L"SupportsDiskQuotas", L"SupportsFileBasedCompression"})
    volume.property(p, CIM_BOOLEAN);
  // The two methods declare no output parameters, which is why finish checks for ExtendedStatus
  // before it sets one.
  volume.property(L"PowerManagementCapabilities", CIM_UINT16 | CIM_FLAG_ARRAY)
      .method(L"Mount", {}, {}, injectable(L"Win32_Volume", L"Mount", [](method_call& c) { return volume_mount(c, true); }))
      .method(L"Dismount", {{L"Force", CIM_BOOLEAN}, {L"Permanent", CIM_BOOLEAN}}, {},
              injectable(L"Win32_Volume", L"Dismount", [](method_call& c) { return volume_mount(c, false); }))
      .commit();

  auto directory = ns.define_class(L"Win32_Directory");
  directory.key(L"Name", CIM_STRING);
  for (const wchar_t* p : {L"Caption", L"CompressionMethod", L"CreationClassName", L"CSCreationClassName", L"CSName",
                           L"Description", L"Drive", L"EightDotThreeFileName", L"EncryptionMethod", L"Extension",
                           L"FileName", L"FileType", L"FSCreationClassName", L"FSName", L"Path", L"Status"})
    directory.property(p, CIM_STRING);
  for (const wchar_t* p : {L"Archive", L"Compressed", L"Encrypted", L"Hidden", L"Readable", L"System", L"Writeable"})
    directory.property(p, CIM_BOOLEAN);
  directory.property(L"AccessMask", CIM_UINT32)
      .property(L"FileSize", CIM_UINT64)
      .property(L"InUseCount", CIM_UINT64)
      .commit();
  ns.define_class(L"Win32_MountPoint")
      .key(L"Volume", CIM_REFERENCE, L"Win32_Volume")
      .key(L"Directory", CIM_REFERENCE, L"Win32_Directory")
      .association()
      .commit();
  if (providers) {
    ns.set_provider(L"Win32_DiskDrive", provide_disk_drives);
    ns.set_provider(L"Win32_Volume", provide_win32_volumes);
    ns.set_provider(L"Win32_Directory", provide_directories);
    ns.set_provider(L"Win32_MountPoint", provide_mount_points);
  }
}

}  // namespace

// The only entry point for registration: storage classes and Win32 classes go into separate
// namespaces of the same repository, with the same choice about providers.
void install_storage_classes(repository& repo, bool providers) {
  define_storage_classes(repo.ns(storage_ns), providers);
  define_cimv2_classes(repo.ns(L"root\\cimv2"), providers);
}

// Sets the result for the next call of the method. A second injection before that call replaces
// the first; they are not queued.
void inject_storage_method_result(const std::wstring& class_name, const std::wstring& method,
                                  std::uint32_t return_value) {
  std::lock_guard g(injection_lock);
  injections()[injection_key(class_name, method)] = return_value;
}

// Drops pending results and recorded parameters together under one lock, so that nothing carries
// over from one test into the next.
void clear_storage_method_injections() {
  std::lock_guard g(injection_lock);
  injections().clear();
  last_parameters().clear();
}

// Returns a copy made while the lock is held, so a later call cannot change it under the reader.
// An empty list can mean either that the method was not called since the last clear or that it was
// called without parameters.
std::vector<std::wstring> last_storage_method_parameters(const std::wstring& class_name, const std::wstring& method) {
  std::lock_guard g(injection_lock);
  auto it = last_parameters().find(injection_key(class_name, method));
  return it == last_parameters().end() ? std::vector<std::wstring>{} : it->second;
}

}  // namespace platform::wmi
