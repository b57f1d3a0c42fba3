/*
 * Answers the Virtual Disk Service COM interfaces from the platform's own disk table and volume
 * list. A caller starts at the class registered by register_vds_loader and walks from loader to
 * service, provider and pack, then through enumerators to disks and volumes. Those last objects
 * keep just a disk number or a volume name and look the rest up when asked, so answers follow the
 * current disk state. Pending failures and per-disk reports, shared by the whole process under
 * failure_lock, can override answers. Strings and arrays handed out come from CoTaskMemAlloc and
 * belong to the caller.
 */
#include "platform/vds/vds.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/disks/disk_bytes.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_format.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "platform/wmi/repository.hpp"

namespace platform::vds {

namespace pd = platform::disks;

// Ids of our own for the interfaces; the loader's class id is the service's.
const CLSID CLSID_VdsLoader = {0x9C38ED61, 0xD565, 0x4728, {0xAE, 0xEE, 0xC8, 0x09, 0x52, 0xF0, 0xEC, 0xDE}};
// n goes into the first field and the last byte, so different numbers give different ids; it has
// to fit in a byte.
#define VDS_IID(name, n) const IID name = {0x7e1d0000 + n, 0x5a11, 0x4e0d, {0x9b, 0x5e, 0x76, 0x64, 0x73, 0x00, 0x00, n}};
VDS_IID(IID_IVdsServiceLoader, 1)
VDS_IID(IID_IVdsService, 2)
VDS_IID(IID_IEnumVdsObject, 3)
VDS_IID(IID_IVdsSwProvider, 4)
VDS_IID(IID_IVdsPack, 5)
VDS_IID(IID_IVdsDisk, 6)
VDS_IID(IID_IVdsDisk3, 7)
VDS_IID(IID_IVdsDiskOnline, 8)
VDS_IID(IID_IVdsAdvancedDisk, 9)
VDS_IID(IID_IVdsVolume, 10)
VDS_IID(IID_IVdsVolumeMF, 11)
VDS_IID(IID_IVdsVolumeMF2, 12)
VDS_IID(IID_IVdsVolumeMF3, 13)
VDS_IID(IID_IVdsVolumePlex, 14)
VDS_IID(IID_IVdsAsync, 15)
#undef VDS_IID

namespace {

// Blocks handed out by CoTaskMemAlloc and not yet freed. Atomic, because allocation and release
// take no lock.
std::atomic<std::size_t> live_blocks{0};

// Guards the maps behind failures() and disk_reports(). Neither accessor locks, so their callers
// do it first. The mutex is not recursive: code that holds it must not call injected or report_of.
std::mutex failure_lock;
std::map<std::wstring, HRESULT>& failures() {
  static std::map<std::wstring, HRESULT> m;
  return m;
}

// The injected failure of a method, once.
std::optional<HRESULT> injected(const wchar_t* method) {
  std::lock_guard g(failure_lock);
  auto it = failures().find(method);
  if (it == failures().end()) return std::nullopt;
  HRESULT hr = it->second;
  failures().erase(it);
  return hr;
}

std::map<DWORD, disk_report>& disk_reports() {
  static std::map<DWORD, disk_report> m;
  return m;
}

// Returns a copy, so the lock is released before the caller reads it. A disk without a report
// yields a default one, whose empty fields leave the real values in place.
disk_report report_of(DWORD number) {
  std::lock_guard g(failure_lock);
  auto it = disk_reports().find(number);
  return it == disk_reports().end() ? disk_report{} : it->second;
}

// Returns the pending failure from the enclosing method, if there is one. It stands ahead of the
// real work, so an injected failure has no effect on disks. The text is a key and not always the
// method's name: volumes use GetVolumeProperties and SetVolumeFlags where disks use GetProperties
// and SetFlags, which lets the two fail separately.
#define VDS_INJECTABLE(method)                      \
  if (auto hr_ = injected(method); hr_.has_value()) \
  return *hr_

// Copies the text with its terminator, so "AB" takes three wchar_t. The result needs no null
// check, since CoTaskMemAlloc throws when memory runs out.
LPWSTR dup_text(const std::wstring& text) {
  auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(p, text.c_str(), text.size() + 1);
  return p;
}

char* dup_narrow(const std::string& text) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

// Zero-filled array for the caller to free. A count of 0 still allocates one element, so an empty
// result has a valid pointer beside its count of 0. The memset suits plain structures only, as no
// constructor runs.
template <class T>
T* alloc_array(std::size_t count) {
  auto* p = static_cast<T*>(CoTaskMemAlloc(std::max<std::size_t>(count, 1) * sizeof(T)));
  std::memset(static_cast<void*>(p), 0, std::max<std::size_t>(count, 1) * sizeof(T));
  return p;
}

// ---- what the service sees of a disk -----------------------------------------

using disk_state = pd::disk_snapshot;

// Takes a new snapshot on each call. A missing disk and a CD-ROM both give nullopt, which the disk
// methods that read through here turn into E_FAIL.
std::optional<disk_state> read_disk(DWORD number) {
  auto d = pd::find_disk(number);
  if (!d || d->cdrom) return std::nullopt;
  return pd::snapshot_disk(*d);
}

// A disk without a partition table belongs to no pack.
bool unallocated(const disk_state& s) { return pd::partition_style_of(s) == 0; }

// Built from the interface path and not from the disk number. Properties, extents and free extents
// all take their id from here, so a caller can match an extent to its disk by comparing GUIDs.
GUID disk_id(const pd::disk_entry& d) { return pd::name_based_guid("vds-disk:" + wide_to_utf8(pd::disk_interface_path(d))); }

// Takes the text between the first '{' and the last '}': in "Volume{ab}" they stand at 6 and 9, so
// two characters from 7 are parsed. A name without such a pair gives the all-zero GUID.
GUID volume_id(const std::wstring& name) {
  auto open = name.find(L'{'), close = name.rfind(L'}');
  if (open == std::wstring::npos || close == std::wstring::npos || close < open) return GUID{};
  return pd::parse_guid(wide_to_utf8(name.substr(open + 1, close - open - 1)));
}

// Disk number of the system drive, or -1 when there is no drive letter or it resolves to no
// volume. On -1 *partition is left as it was, so callers preset it.
std::int64_t system_disk_number(std::int64_t* partition = nullptr) {
  std::wstring letter = pd::system_drive();
  if (letter.empty()) return -1;
  if (auto v = pd::resolve_volume(letter.substr(0, 1) + L":")) {
    if (partition) *partition = v->partition_number;
    return v->disk_number;
  }
  return -1;
}

// Finds the volume that starts at this byte offset of the disk. The result points into volumes, so
// that vector must outlive it and stay unchanged; null means no volume begins there.
const pd::volume_info* volume_at(const std::vector<pd::volume_info>& volumes, DWORD disk, std::uint64_t offset) {
  for (auto& v : volumes)
    if (!v.cdrom && v.disk_number == disk && v.offset == offset && v.partition_number != 0) return &v;
  return nullptr;
}

// ---- objects ---------------------------------------------------------------------

call_record<blanket>& blanket_list() {
  static call_record<blanket> all;
  return all;
}

// Every object a caller reaches through the service stands for a proxy of
// the service: a caller of another host sets its account on each one.
// Accepted and recorded.
struct proxy_security : IClientSecurity {
  HRESULT SetBlanket(IUnknown*, DWORD, DWORD, const wchar_t*, DWORD authn_level, DWORD imp_level,
                     const void* auth_info, DWORD capabilities) override {
    blanket b;
    // Fills the account_seen base part of the blanket from the identity; the levels and
    // capabilities are added after it. The proxy argument is not recorded, so an entry does not
    // tell which object it was set on.
    static_cast<account_seen&>(b) = account_of(static_cast<const COAUTHIDENTITY*>(auth_info));
    b.authn_level = authn_level;
    b.imp_level = imp_level;
    b.capabilities = capabilities;
    blanket_list().add(std::move(b));
    return S_OK;
  }
};

// Put at the head of a QueryInterface body, it uses that method's riid and out and returns on a
// match. The class must derive from proxy_security for the cast to compile.
#define VDS_SECURITY_QI                            \
  if (riid == IID_IClientSecurity) {               \
    AddRef();                                      \
    *out = static_cast<IClientSecurity*>(this);    \
    return S_OK;                                   \
  }

// Forward-only list over objects collected beforehand. items_ keeps a reference to each of them,
// so they live at least as long as the enumerator, and next_ remembers the position between calls.
class enumerator final : public com_object<IEnumVdsObject, proxy_security> {
 public:
  explicit enumerator(std::vector<com_ptr<IUnknown>> items) : items_(std::move(items)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    VDS_SECURITY_QI
    if (riid == IID_IUnknown || riid == IID_IEnumVdsObject) {
      AddRef();
      *out = static_cast<IEnumVdsObject*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Next(ULONG count, IUnknown** objects, ULONG* fetched) override {
    // An injected failure returns before next_ moves, so the following call still delivers the
    // same items.
    VDS_INJECTABLE(L"Next");
    ULONG n = 0;
    while (n < count && next_ < items_.size()) {
      // The caller receives a reference of its own and releases it independently of the one in
      // items_.
      objects[n] = items_[next_++].get();
      objects[n]->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    // S_FALSE marks a short batch, not an error. With three items and a count of 2, the first call
    // gives 2 and S_OK, the second 1 and S_FALSE, the third 0 and S_FALSE.
    return n == count ? S_OK : S_FALSE;
  }

 private:
  std::vector<com_ptr<IUnknown>> items_;
  std::size_t next_ = 0;
};

template <class T>
HRESULT make_enum(std::vector<com_ptr<IUnknown>> items, IEnumVdsObject** out) {
  *out = new enumerator(std::move(items));
  // No AddRef is made on the new enumerator: the reference it starts with passes to the caller,
  // who releases it. An empty list also gives a valid enumerator and S_OK.
  return S_OK;
}

// An operation that has already ended when the caller gets it. Wait returns at once and
// QueryStatus reports 100 percent. Their own return value is S_OK even for a failed operation,
// whose outcome is in *result.
class async_result final : public com_object<IVdsAsync, proxy_security> {
 public:
  explicit async_result(HRESULT result) : result_(result) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    VDS_SECURITY_QI
    if (riid == IID_IUnknown || riid == IID_IVdsAsync) {
      AddRef();
      *out = static_cast<IVdsAsync*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Cancel() override { return VDS_E_NOT_SUPPORTED; }
  HRESULT Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) override {
    if (result) *result = result_;
    if (output) output->type = 0;
    return S_OK;
  }
  HRESULT QueryStatus(HRESULT* result, ULONG* percent) override {
    if (result) *result = result_;
    if (percent) *percent = 100;
    return S_OK;
  }

 private:
  HRESULT result_;
};

// The single plex of a simple volume. It holds the volume's name and resolves it again for each
// query, so it does not depend on the volume object that made it.
class plex final : public com_object<IVdsVolumePlex> {
 public:
  explicit plex(std::wstring volume) : volume_(std::move(volume)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IVdsVolumePlex) {
      AddRef();
      *out = static_cast<IVdsVolumePlex*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) override {
    // Keyed apart from the disk's QueryExtents, so that either can be made to fail alone.
    VDS_INJECTABLE(L"QueryPlexExtents");
    auto v = pd::resolve_volume(volume_);
    auto d = v ? pd::find_disk(v->disk_number) : std::nullopt;
    // Both lookups must succeed before anything is allocated; a failed call leaves extents and
    // count unwritten and nothing to free.
    if (!v || !d) return E_FAIL;
    *extents = alloc_array<VDS_DISK_EXTENT>(1);
    (*extents)[0].diskId = disk_id(*d);
    (*extents)[0].type = VDS_DET_DATA;
    (*extents)[0].ullOffset = v->offset;
    (*extents)[0].ullSize = v->length;
    (*extents)[0].volumeId = volume_id(v->name);
    *count = 1;
    return S_OK;
  }

 private:
  std::wstring volume_;
};

// Lets file system names be compared without regard to case, so "exFAT" matches L"EXFAT".
std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return s;
}

// A volume known by its name alone. Methods that need its data resolve the name when called, so a
// volume removed in the meantime gives E_FAIL instead of old values. The MF interfaces are further
// views of this same object and share its reference count.
class volume final : public com_object<IVdsVolume, IVdsVolumeMF, IVdsVolumeMF2, IVdsVolumeMF3, proxy_security> {
 public:
  explicit volume(std::wstring name) : name_(std::move(name)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    VDS_SECURITY_QI
    if (riid == IID_IUnknown || riid == IID_IVdsVolume) {
      *out = static_cast<IVdsVolume*>(this);
    } else if (riid == IID_IVdsVolumeMF) {
      *out = static_cast<IVdsVolumeMF*>(this);
    } else if (riid == IID_IVdsVolumeMF2) {
      *out = static_cast<IVdsVolumeMF2*>(this);
    } else if (riid == IID_IVdsVolumeMF3) {
      *out = static_cast<IVdsVolumeMF3*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // One AddRef serves all the interfaces matched above; the refused case has returned before it.
    AddRef();
    return S_OK;
  }

  HRESULT GetProperties(VDS_VOLUME_PROP* prop) override {
    VDS_INJECTABLE(L"GetVolumeProperties");
    // Cleared before the lookup, so E_FAIL leaves a null pwszName and a caller that frees it
    // regardless does no harm.
    std::memset(static_cast<void*>(prop), 0, sizeof *prop);
    auto v = pd::resolve_volume(name_);
    if (!v) return E_FAIL;
    prop->id = volume_id(v->name);
    prop->type = VDS_VT_SIMPLE;
    prop->status = VDS_VS_ONLINE;
    prop->health = VDS_H_HEALTHY;
    prop->TransitionState = 1;
    prop->ullSize = v->length;
    prop->ulFlags = flags_of(*v);
    prop->pwszName = dup_text(v->name);
    return S_OK;
  }
  HRESULT QueryPlexes(IEnumVdsObject** plexes) override {
    VDS_INJECTABLE(L"QueryPlexes");
    return make_enum<plex>({com_ptr<IUnknown>::adopt(static_cast<IUnknown*>(new plex(name_)))}, plexes);
  }
  HRESULT SetFlags(ULONG flags, BOOL) override { return change_flags(flags, true); }
  HRESULT ClearFlags(ULONG flags) override { return change_flags(flags, false); }

  HRESULT GetFileSystemProperties(VDS_FILE_SYSTEM_PROP* prop) override {
    VDS_INJECTABLE(L"GetFileSystemProperties");
    std::memset(static_cast<void*>(prop), 0, sizeof *prop);
    auto v = pd::resolve_volume(name_);
    if (!v) return E_FAIL;
    pd::fs_facts f = pd::file_system_of(*v);
    // A volume without a known file system is still a success: type RAW, with the label null and
    // the sizes zero from the memset.
    if (!f.known) {
      prop->type = VDS_FST_RAW;
      return S_OK;
    }
    std::wstring n = upper(f.name);
    prop->type = n == L"NTFS" ? VDS_FST_NTFS : n == L"FAT32" ? VDS_FST_FAT32 : n == L"FAT" ? VDS_FST_FAT
               : n == L"EXFAT" ? VDS_FST_EXFAT : n == L"REFS" ? VDS_FST_REFS : VDS_FST_UNKNOWN;
    prop->volumeId = volume_id(v->name);
    prop->ulAllocationUnitSize = 512;
    // Sizes are given in units of 512 bytes, matching the line above: a total of 1048576 bytes
    // becomes 2048 units.
    prop->ullTotalAllocationUnits = f.total / 512;
    prop->ullAvailableAllocationUnits = f.free / 512;
    prop->pwszLabel = dup_text(f.label);
    return S_OK;
  }
  HRESULT Format(DWORD type, const wchar_t* label, DWORD unit, BOOL, BOOL quick, BOOL, IVdsAsync** async) override {
    *async = nullptr;
    // *async is already null here, so each early return leaves the caller no pointer to release.
    VDS_INJECTABLE(L"Format");
    const wchar_t* name = type == VDS_FST_NTFS ? L"NTFS" : type == VDS_FST_FAT32 ? L"FAT32" : type == VDS_FST_FAT ? L"FAT"
                        : type == VDS_FST_EXFAT ? L"exFAT" : type == VDS_FST_REFS ? L"ReFS" : nullptr;
    // The type is judged before the volume is looked up, so an unsupported one gives
    // VDS_E_NOT_SUPPORTED even when the volume is gone.
    if (!name) return VDS_E_NOT_SUPPORTED;
    auto v = pd::resolve_volume(name_);
    if (!v) return E_FAIL;
    // The work is done at once; the operation reports its result to Wait.
    std::wstring status;
    // quick is passed negated. A null label becomes an empty one.
    std::uint32_t r = pd::format_volume(*v, name, label ? label : L"", unit, !quick, status);
    HRESULT result = r == pd::format_ok ? S_OK : r == pd::format_not_supported ? VDS_E_NOT_SUPPORTED : E_FAIL;
    // FormatResult replaces only the reported outcome; the volume has been formatted by then. The
    // Format key, in contrast, stops the call before anything is done.
    if (auto late = injected(L"FormatResult")) result = *late;
    *async = new async_result(result);
    // A failed format also returns S_OK here. Callers must read the result through Wait or
    // QueryStatus to learn of it.
    return S_OK;
  }
  HRESULT QueryAccessPaths(LPWSTR** paths, LONG* count) override {
    VDS_INJECTABLE(L"QueryAccessPaths");
    auto v = pd::resolve_volume(name_);
    if (!v) return E_FAIL;
    *paths = alloc_array<LPWSTR>(v->access_paths.size());
    // Each path is a block of its own, so the caller frees the strings first and the array last.
    for (std::size_t i = 0; i < v->access_paths.size(); ++i) (*paths)[i] = dup_text(v->access_paths[i]);
    *count = static_cast<LONG>(v->access_paths.size());
    return S_OK;
  }
  // Mount and Dismount keep no mount state; each answers S_OK as long as the volume still
  // resolves.
  HRESULT Mount() override {
    VDS_INJECTABLE(L"Mount");
    return pd::resolve_volume(name_) ? S_OK : E_FAIL;
  }
  HRESULT Dismount(BOOL, BOOL) override {
    VDS_INJECTABLE(L"Dismount");
    return pd::resolve_volume(name_) ? S_OK : E_FAIL;
  }
  HRESULT GetFileSystemTypeName(LPWSTR* name) override {
    VDS_INJECTABLE(L"GetFileSystemTypeName");
    auto v = pd::resolve_volume(name_);
    if (!v) return E_FAIL;
    pd::fs_facts f = pd::file_system_of(*v);
    *name = dup_text(f.known ? f.name : L"RAW");
    return S_OK;
  }
  HRESULT QueryVolumeGuidPathnames(LPWSTR** paths, ULONG* count) override {
    // Answers from the stored name without resolving it, so the call gives one path whether or not
    // the volume still exists.
    VDS_INJECTABLE(L"QueryVolumeGuidPathnames");
    *paths = alloc_array<LPWSTR>(1);
    (*paths)[0] = dup_text(name_);
    *count = 1;
    return S_OK;
  }

 private:
  // The GPT attributes and the system drive give the volume's flags.
  static ULONG flags_of(const pd::volume_info& v) {
    ULONG flags = 0;
    // Preset to a number no partition has, since system_disk_number leaves it alone when it finds
    // no system drive.
    std::int64_t system_partition = -1;
    if (system_disk_number(&system_partition) == static_cast<std::int64_t>(v.disk_number) &&
        system_partition == static_cast<std::int64_t>(v.partition_number))
      flags |= VDS_VF_BOOT_VOLUME;
    auto s = read_disk(v.disk_number);
    // Without a readable table only the boot flag can be known, so what has been found so far is
    // returned.
    if (!s || !s->table_ok) return flags;
    for (auto& e : s->table.entries) {
      // The table entry is matched by its start offset; entries of zero length are unused slots
      // and are passed over.
      if (e.offset != v.offset || e.length == 0) continue;
      if (s->table.style == pd::table_style::gpt) {
        // Bits 60 to 63 are the attributes that basic data partitions carry in GPT; change_flags
        // writes 60, 62 and 63 through the same mapping.
        if (e.attributes & (1ull << 60)) flags |= VDS_VF_READONLY;
        if (e.attributes & (1ull << 61)) flags |= VDS_VF_SHADOW_COPY;
        if (e.attributes & (1ull << 62)) flags |= VDS_VF_HIDDEN;
        if (e.attributes & (1ull << 63)) flags |= VDS_VF_NO_DEFAULT_DRIVE_LETTER;
        if (e.type == pd::efi_system_partition_type) flags |= VDS_VF_SYSTEM_VOLUME;
      } else if (e.boot) {
        flags |= VDS_VF_ACTIVE | VDS_VF_SYSTEM_VOLUME;
      }
    }
    return flags;
  }

  // Volume flags live in the GPT entry's attributes.
  HRESULT change_flags(ULONG flags, bool set) {
    VDS_INJECTABLE(set ? L"SetVolumeFlags" : L"ClearVolumeFlags");
    auto v = pd::resolve_volume(name_);
    if (!v) return E_FAIL;
    auto s = read_disk(v->disk_number);
    // An MBR entry has no attribute bits to hold these flags, so a change is refused there and not
    // silently dropped.
    if (!s || !s->table_ok || s->table.style != pd::table_style::gpt) return VDS_E_NOT_SUPPORTED;
    if (s->entry.read_only) return E_ACCESSDENIED;
    // Translates the three flags that can be stored. Other flags add no bit and so have no effect
    // on the entry.
    std::uint64_t bits = ((flags & VDS_VF_READONLY) ? 1ull << 60 : 0) | ((flags & VDS_VF_HIDDEN) ? 1ull << 62 : 0) |
                         ((flags & VDS_VF_NO_DEFAULT_DRIVE_LETTER) ? 1ull << 63 : 0);
    // Other attribute bits are preserved. An entry with bit 60 that gains VDS_VF_HIDDEN holds bits
    // 60 and 62; clearing that flag leaves bit 60 alone.
    for (auto& e : s->table.entries)
      if (e.offset == v->offset && e.length != 0) e.attributes = set ? e.attributes | bits : e.attributes & ~bits;
    pd::sector_writes writes;
    std::string error;
    // The edit so far is in the snapshot only. All sectors are built in memory before the first
    // write, so a table that cannot be built leaves the disk as it was.
    if (!pd::build_table_sectors(s->table, s->size, s->entry.logical_sector_size, {}, writes, error)) return E_FAIL;
    return pd::write_table_sectors(s->entry, writes) ? S_OK : E_FAIL;
  }

  // The identity of the object; nothing else about the volume is cached.
  std::wstring name_;
};

// A disk known by its number. State is read again in each method, so two objects for one disk
// agree, and a change made through one shows in the other. The interfaces share one object and one
// reference count.
class disk final : public com_object<IVdsDisk, IVdsDisk3, IVdsDiskOnline, IVdsAdvancedDisk, proxy_security> {
 public:
  explicit disk(DWORD number) : number_(number) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    VDS_SECURITY_QI
    if (riid == IID_IUnknown || riid == IID_IVdsDisk) {
      *out = static_cast<IVdsDisk*>(this);
    } else if (riid == IID_IVdsDisk3) {
      *out = static_cast<IVdsDisk3*>(this);
    } else if (riid == IID_IVdsDiskOnline) {
      *out = static_cast<IVdsDiskOnline*>(this);
    } else if (riid == IID_IVdsAdvancedDisk) {
      *out = static_cast<IVdsAdvancedDisk*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  // A template because VDS_DISK_PROP and VDS_DISK_PROP2 are separate types with the same member
  // names; GetProperties and GetProperties2 both fill theirs here.
  template <class P>
  HRESULT fill(P* prop) {
    std::memset(static_cast<void*>(prop), 0, sizeof *prop);
    auto s = read_disk(number_);
    if (!s) return E_FAIL;
    const pd::disk_entry& d = s->entry;
    prop->id = disk_id(d);
    prop->status = d.offline ? VDS_DS_OFFLINE : VDS_DS_ONLINE;
    prop->health = VDS_H_HEALTHY;
    prop->dwDeviceType = report_of(number_).device_type.value_or(FILE_DEVICE_DISK);
    prop->ullSize = s->size;
    prop->ulBytesPerSector = d.logical_sector_size;
    prop->ulSectorsPerTrack = 63;
    prop->ulTracksPerCylinder = 255;
    prop->ulFlags = (d.read_only ? ULONG{VDS_DF_READ_ONLY | VDS_DF_CURRENT_READ_ONLY} : 0u) |
                    (d.clustered ? ULONG{VDS_DF_CLUSTERED} : 0u);
    if (system_disk_number() == static_cast<std::int64_t>(d.number))
      prop->ulFlags |= VDS_DF_SYSTEM_DISK | VDS_DF_BOOT_DISK | VDS_DF_BOOT_FROM_DISK;
    // Comes after the computed values, because a report wins over them. Its flags replace ulFlags
    // as a whole: read-only, clustered and system bits found above are lost unless the report has
    // them too.
    const disk_report report = report_of(number_);
    if (report.status) prop->status = static_cast<decltype(prop->status)>(*report.status);
    if (report.flags) prop->ulFlags = *report.flags;
    prop->BusType = d.bus_type;
    // On a disk without a partition table the style, GUID and signature keep the zeros of the
    // memset.
    if (!unallocated(*s)) {
      if (s->table.style == pd::table_style::gpt) {
        prop->PartitionStyle = VDS_PST_GPT;
        prop->DiskGuid = s->table.disk_id;
      } else {
        prop->PartitionStyle = VDS_PST_MBR;
        prop->dwSignature = s->table.signature;
      }
    }
    std::wstring vendor = utf8_to_wide(d.vendor), product = utf8_to_wide(d.product);
    prop->pwszName = dup_text(L"\\\\?\\PhysicalDrive" + std::to_wstring(d.number));
    // The vendor is joined with one space: "Acme" and "Disk" give "Acme Disk". An empty vendor
    // gives the product alone, with no leading space.
    prop->pwszFriendlyName = dup_text(vendor.empty() ? product : vendor + L" " + product);
    prop->pwszDevicePath = dup_text(pd::disk_interface_path(d));
    return S_OK;
  }

  HRESULT GetProperties(VDS_DISK_PROP* prop) override {
    VDS_INJECTABLE(L"GetProperties");
    return fill(prop);
  }
  HRESULT GetProperties2(VDS_DISK_PROP2* prop) override {
    VDS_INJECTABLE(L"GetProperties2");
    HRESULT hr = fill(prop);
    // Tests the status after fill, so a disk that is offline only by its report gets the reason as
    // well.
    if (SUCCEEDED(hr) && prop->status == VDS_DS_OFFLINE) prop->OfflineReason = 1;
    return hr;
  }
  HRESULT GetIdentificationData(VDS_LUN_INFORMATION* lun) override {
    VDS_INJECTABLE(L"GetIdentificationData");
    std::memset(static_cast<void*>(lun), 0, sizeof *lun);
    auto d = pd::find_disk(number_);
    if (!d) return E_FAIL;
    lun->m_BusType = d->bus_type;
    lun->m_szVendorId = dup_narrow(d->vendor);
    lun->m_szProductId = dup_narrow(d->product);
    lun->m_szProductRevision = dup_narrow(d->revision);
    lun->m_szSerialNumber = dup_narrow(d->serial);
    // A reported binary identifier takes precedence over the serial number. With neither,
    // m_cIdentifiers stays 0 and the pointer null.
    if (auto binary = report_of(number_).binary_identifier) {
      lun->m_deviceIdDescriptor.m_cIdentifiers = 1;
      lun->m_deviceIdDescriptor.m_rgIdentifiers = alloc_array<VDS_STORAGE_IDENTIFIER>(1);
      auto& id = lun->m_deviceIdDescriptor.m_rgIdentifiers[0];
      id.m_CodeSet = VDS_StorageIdCodeSetBinary;
      id.m_cbIdentifier = static_cast<ULONG>(binary->size());
      id.m_rgbIdentifier = alloc_array<BYTE>(binary->size());
      std::memcpy(id.m_rgbIdentifier, binary->data(), binary->size());
    } else if (!d->serial.empty()) {
      lun->m_deviceIdDescriptor.m_cIdentifiers = 1;
      lun->m_deviceIdDescriptor.m_rgIdentifiers = alloc_array<VDS_STORAGE_IDENTIFIER>(1);
      auto& id = lun->m_deviceIdDescriptor.m_rgIdentifiers[0];
      id.m_CodeSet = VDS_StorageIdCodeSetAscii;
      // The identifier is counted, not terminated: the serial "AB12" takes 4 bytes here, against 5
      // for the copy in m_szSerialNumber.
      id.m_cbIdentifier = static_cast<ULONG>(d->serial.size());
      id.m_rgbIdentifier = alloc_array<BYTE>(d->serial.size());
      std::memcpy(id.m_rgbIdentifier, d->serial.data(), d->serial.size());
    }
    return S_OK;
  }
  HRESULT QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) override {
    VDS_INJECTABLE(L"QueryExtents");
    auto s = read_disk(number_);
    if (!s) return E_FAIL;
    // Listed once ahead of the loop; volume_at returns pointers into this vector.
    auto volumes = pd::list_volumes();
    std::vector<VDS_DISK_EXTENT> out;
    // A table that cannot be read gives an empty list and S_OK, whereas QueryPartitions answers
    // E_FAIL for it.
    if (s->table_ok)
      for (auto& e : s->table.entries) {
        // Container entries are left out, since the partitions inside them have entries of their
        // own and their space would be counted twice.
        if (e.offset == 0 || e.length == 0 || e.container) continue;
        VDS_DISK_EXTENT x{};
        x.diskId = disk_id(s->entry);
        x.ullOffset = e.offset;
        x.ullSize = e.length;
        x.type = e.type == pd::efi_system_partition_type ? VDS_DET_ESP
                 : e.type == pd::microsoft_reserved_type ? VDS_DET_MSR : VDS_DET_DATA;
        // An extent with no volume on it keeps the zero volumeId from the initialisation of x.
        if (auto* v = volume_at(volumes, s->entry.number, e.offset)) x.volumeId = volume_id(v->name);
        out.push_back(x);
      }
    *extents = alloc_array<VDS_DISK_EXTENT>(out.size());
    std::copy(out.begin(), out.end(), *extents);
    *count = static_cast<LONG>(out.size());
    return S_OK;
  }
  HRESULT SetFlags(ULONG flags) override {
    VDS_INJECTABLE(L"SetFlags");
    return read_only(flags, true);
  }
  HRESULT ClearFlags(ULONG flags) override {
    VDS_INJECTABLE(L"ClearFlags");
    return read_only(flags, false);
  }
  HRESULT QueryFreeExtents(ULONG alignment, VDS_DISK_FREE_EXTENT** extents, LONG* count) override {
    VDS_INJECTABLE(L"QueryFreeExtents");
    auto s = read_disk(number_);
    if (!s) return E_FAIL;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    // Gaps are worked out from the table's used extents and the disk size. Without a readable
    // table the list stays empty and the call still succeeds.
    if (s->table_ok) gaps = pd::free_gaps(pd::used_extents(s->table, s->entry.logical_sector_size), s->size);
    std::vector<VDS_DISK_FREE_EXTENT> out;
    for (auto& [begin, length] : gaps) {
      if (alignment && length < alignment) continue;
      out.push_back({disk_id(s->entry), begin, length});
    }
    *extents = alloc_array<VDS_DISK_FREE_EXTENT>(out.size());
    std::copy(out.begin(), out.end(), *extents);
    *count = static_cast<LONG>(out.size());
    return S_OK;
  }
  HRESULT Online() override {
    VDS_INJECTABLE(L"Online");
    auto d = pd::find_disk(number_);
    // set_disk_attributes takes both the offline and the read-only state, so the current read-only
    // value is read first and passed back unchanged. A disk that cannot be found gives E_FAIL.
    return d && pd::set_disk_attributes(number_, false, d->read_only) ? S_OK : E_FAIL;
  }
  HRESULT Offline() override {
    VDS_INJECTABLE(L"Offline");
    auto d = pd::find_disk(number_);
    return d && pd::set_disk_attributes(number_, true, d->read_only) ? S_OK : E_FAIL;
  }
  HRESULT QueryPartitions(VDS_PARTITION_PROP** partitions, LONG* count) override {
    VDS_INJECTABLE(L"QueryPartitions");
    auto s = read_disk(number_);
    if (!s || !s->table_ok) return E_FAIL;
    std::vector<VDS_PARTITION_PROP> out;
    bool system = system_disk_number() == static_cast<std::int64_t>(number_);
    for (auto& e : s->table.entries) {
      // Containers stay in this list, unlike in QueryExtents; only empty slots are skipped.
      if (e.offset == 0 || e.length == 0) continue;
      VDS_PARTITION_PROP p;
      // Zeroes everything first, since each branch below fills only the part for its own partition
      // style.
      std::memset(static_cast<void*>(&p), 0, sizeof p);
      p.ulPartitionNumber = e.number;
      p.ullOffset = e.offset;
      p.ullSize = e.length;
      if (s->table.style == pd::table_style::gpt) {
        p.PartitionStyle = VDS_PST_GPT;
        p.Gpt.partitionType = e.type;
        p.Gpt.partitionId = e.id;
        p.Gpt.attributes = e.attributes;
        // At most 36 units are copied, the length of a GPT name. A shorter name is ended by the
        // zeros of the memset.
        std::copy_n(e.name.begin(), std::min<std::size_t>(e.name.size(), 36), p.Gpt.name);
        if (system && e.type == pd::efi_system_partition_type) p.ulFlags |= VDS_PTF_SYSTEM;
      } else {
        p.PartitionStyle = VDS_PST_MBR;
        p.Mbr.partitionType = e.mbr_type;
        p.Mbr.bootIndicator = e.boot ? 1 : 0;
        p.Mbr.recognizedPartition = pd::is_recognized_mbr_type(e.mbr_type) ? 1 : 0;
        p.Mbr.hiddenSectors = e.hidden_sectors;
        if (system && e.boot) p.ulFlags |= VDS_PTF_SYSTEM;
      }
      out.push_back(p);
    }
    *partitions = alloc_array<VDS_PARTITION_PROP>(out.size());
    std::copy(out.begin(), out.end(), *partitions);
    *count = static_cast<LONG>(out.size());
    return S_OK;
  }

 private:
  HRESULT read_only(ULONG flags, bool set) {
    // Only the read-only flag can be changed; a request without it succeeds and does nothing.
    if (!(flags & VDS_DF_READ_ONLY)) return S_OK;
    auto d = pd::find_disk(number_);
    // The mirror of Online and Offline: here the offline state is carried over and read-only is
    // changed.
    return d && pd::set_disk_attributes(number_, d->offline, set) ? S_OK : E_FAIL;
  }

  DWORD number_;
};

// The one pack that the provider offers, holding all volumes other than CD-ROMs and all disks with
// a partition table. It has no state, so each query lists afresh.
class pack final : public com_object<IVdsPack, proxy_security> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    VDS_SECURITY_QI
    if (riid == IID_IUnknown || riid == IID_IVdsPack) {
      AddRef();
      *out = static_cast<IVdsPack*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT QueryVolumes(IEnumVdsObject** volumes) override {
    VDS_INJECTABLE(L"QueryVolumes");
    std::vector<com_ptr<IUnknown>> items;
    for (auto& v : pd::list_volumes())
      if (!v.cdrom) items.push_back(com_ptr<IUnknown>::adopt(static_cast<IVdsVolume*>(new volume(v.name))));
    return make_enum<volume>(std::move(items), volumes);
  }
  HRESULT QueryDisks(IEnumVdsObject** disks) override {
    VDS_INJECTABLE(L"QueryDisks");
    std::vector<com_ptr<IUnknown>> items;
    for (auto& d : pd::list_disks()) {
      auto s = read_disk(d.number);
      // The counterpart of the test in QueryUnallocatedDisks: a readable disk satisfies one of the
      // two, so it is listed either here or there. The cast through IVdsDisk picks one path to
      // IUnknown, as the class has several interfaces.
      if (s && !unallocated(*s)) items.push_back(com_ptr<IUnknown>::adopt(static_cast<IVdsDisk*>(new disk(d.number))));
    }
    return make_enum<disk>(std::move(items), disks);
  }
};

// A step between service and pack without data of its own; each query creates a new pack, so two
// pack pointers may differ while listing the same disks.
class provider final : public com_object<IVdsSwProvider, proxy_security> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    VDS_SECURITY_QI
    if (riid == IID_IUnknown || riid == IID_IVdsSwProvider) {
      AddRef();
      *out = static_cast<IVdsSwProvider*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT QueryPacks(IEnumVdsObject** packs) override {
    VDS_INJECTABLE(L"QueryPacks");
    return make_enum<pack>({com_ptr<IUnknown>::adopt(static_cast<IVdsPack*>(new pack))}, packs);
  }
};

// Entry to the providers and to the disks that no pack holds. Disk state is read at each query, so
// WaitForServiceReady, Reenumerate and Refresh have nothing to bring up to date and just succeed.
class service final : public com_object<IVdsService, proxy_security> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    VDS_SECURITY_QI
    if (riid == IID_IUnknown || riid == IID_IVdsService) {
      AddRef();
      *out = static_cast<IVdsService*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT WaitForServiceReady() override {
    VDS_INJECTABLE(L"WaitForServiceReady");
    return S_OK;
  }
  HRESULT Reenumerate() override {
    VDS_INJECTABLE(L"Reenumerate");
    return S_OK;
  }
  HRESULT Refresh() override {
    VDS_INJECTABLE(L"Refresh");
    return S_OK;
  }
  HRESULT QueryProviders(DWORD mask, IEnumVdsObject** providers) override {
    *providers = nullptr;
    VDS_INJECTABLE(L"QueryProviders");
    std::vector<com_ptr<IUnknown>> items;
    // A mask without the software provider bit gives an empty enumerator and S_OK, not an error.
    if (mask & VDS_QUERY_SOFTWARE_PROVIDERS)
      items.push_back(com_ptr<IUnknown>::adopt(static_cast<IVdsSwProvider*>(new provider)));
    return make_enum<provider>(std::move(items), providers);
  }
  HRESULT QueryUnallocatedDisks(IEnumVdsObject** disks) override {
    *disks = nullptr;
    VDS_INJECTABLE(L"QueryUnallocatedDisks");
    std::vector<com_ptr<IUnknown>> items;
    for (auto& d : pd::list_disks()) {
      // A disk that vanished since it was listed, or a CD-ROM, gives no snapshot and is left out.
      auto s = read_disk(d.number);
      if (s && unallocated(*s)) items.push_back(com_ptr<IUnknown>::adopt(static_cast<IVdsDisk*>(new disk(d.number))));
    }
    return make_enum<disk>(std::move(items), disks);
  }
};

// The object behind the registered class. It checks the machine name and hands out a new service
// object for each successful call.
class loader final : public com_object<IVdsServiceLoader, proxy_security> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    VDS_SECURITY_QI
    if (riid == IID_IUnknown || riid == IID_IVdsServiceLoader) {
      AddRef();
      *out = static_cast<IVdsServiceLoader*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT LoadService(const wchar_t* machine, IVdsService** out) override {
    *out = nullptr;
    VDS_INJECTABLE(L"LoadService");
    // A null or empty name means this host. A name that is not local is answered as an unreachable
    // server, with *out already null.
    if (machine && *machine && !platform::wmi::repository::is_local_host(machine)) return RPC_S_SERVER_UNAVAILABLE_HR;
    *out = new service;
    return S_OK;
  }
};

#undef VDS_SECURITY_QI

}  // namespace

std::vector<blanket> blankets() { return blanket_list().all(); }

void clear_blankets() { blanket_list().clear(); }

void* CoTaskMemAlloc(std::size_t size) {
  // A request for 0 bytes takes one, so the result can be freed and counted like other blocks.
  void* p = std::malloc(std::max<std::size_t>(size, 1));
  if (!p) throw std::bad_alloc();
  // Counted only after the allocation succeeded, so the throw above does not disturb the balance.
  ++live_blocks;
  return p;
}

void CoTaskMemFree(void* p) {
  // Null is ignored before the counter is touched; otherwise the count would fall without a
  // matching allocation.
  if (!p) return;
  --live_blocks;
  std::free(p);
}

// Returns to its earlier value once a caller has freed all it was given. QueryAccessPaths on a
// volume with two paths adds 3: the array and two strings.
std::size_t outstanding_allocations() { return live_blocks.load(); }

void register_vds_loader() {
  // Each activation makes a new loader. l holds the first reference and drops it on return, so the
  // caller's comes from QueryInterface, and an unsupported riid leaves no loader behind.
  register_com_class(CLSID_VdsLoader, [](REFIID riid, void** out) -> HRESULT {
    com_ptr<IVdsServiceLoader> l = com_ptr<IVdsServiceLoader>::adopt(new loader);
    return l->QueryInterface(riid, out);
  });
}

// method must equal a key given to VDS_INJECTABLE, or FormatResult; an unmatched one waits until
// clear_vds_failures. One failure is held per key, and a second call before it is used replaces
// the first.
void inject_vds_failure(const std::wstring& method, HRESULT hr) {
  std::lock_guard g(failure_lock);
  failures()[method] = hr;
}

void clear_vds_failures() {
  std::lock_guard g(failure_lock);
  failures().clear();
}

// Replaces the disk's earlier report as a whole, so fields left empty in the new one fall back to
// real values. It stays in force over repeated queries until clear_disk_reports, unlike an
// injected failure.
void set_disk_report(DWORD disk_number, const disk_report& report) {
  std::lock_guard g(failure_lock);
  disk_reports()[disk_number] = report;
}

void clear_disk_reports() {
  std::lock_guard g(failure_lock);
  disk_reports().clear();
}

}  // namespace platform::vds
