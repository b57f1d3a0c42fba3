/*
 * Serves the storage interface through the Virtual Disk Service over COM, on this machine or a
 * remote host. The constructor activates the loader, loads the service and waits until it is
 * ready; lists are then made by walking providers, packs and their disks or volumes, with set_auth
 * giving remote proxies the account. Disks and volumes take a snapshot of their service records in
 * refresh, at construction and again after state or flag changes, and free_records releases the
 * memory those records own. They hold their own copy of the storage object, and Win32 queries add
 * what the service does not report.
 */
#include "tessel/windows/storage/vds_storage.hpp"

#include <cstring>
#include <cwctype>
#include <map>

#include "platform/clock.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/utf.hpp"
#include "platform/wmi/repository.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/storage/device_queries.hpp"
#include "tessel/windows/storage/storage_factory.hpp"
#include "tessel/windows/wmi_detail.hpp"

namespace tessel::windows {

using platform::com_ptr;
using platform::E_FAIL;
using platform::FAILED;
using platform::GUID;
using platform::HRESULT;
using platform::IUnknown;
using platform::S_OK;
using platform::SUCCEEDED;
using wmi_detail::traced;

namespace {

// "{...}" around the lower-case text of a GUID; empty for GUID_NULL.
std::wstring braced_guid(const GUID& g) {
  if (platform::disks::is_zero_guid(g)) return {};
  return L"{" + platform::utf8_to_wide(platform::disks::guid_string(g)) + L"}";
}

// A pointer of another interface of the same object; empty when there is none.
template <class T>
com_ptr<T> query(IUnknown* object, const platform::IID& iid) {
  T* p = nullptr;
  if (!object || FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(&p)))) return {};
  // A successful QueryInterface hands over a reference the caller must release, so the pointer is
  // adopted and not counted a second time.
  return com_ptr<T>::adopt(p);
}

// The account of a remote service as COM takes it: the texts in UTF-16 and
// the identity that points into them.
struct account_identity {
  std::u16string user, domain, password;
  platform::COAUTHIDENTITY identity;
  account_identity(const std::wstring& u, const std::wstring& d, const std::wstring& p)
      : user(platform::wide_to_utf16(u)), domain(platform::wide_to_utf16(d)), password(platform::wide_to_utf16(p)) {
    // The lengths count UTF-16 units, which is why they come from the converted strings: a
    // character outside the basic plane counts as two.
    identity = {user.c_str(),     static_cast<platform::ULONG>(user.size()),
                domain.c_str(),   static_cast<platform::ULONG>(domain.size()),
                password.c_str(), static_cast<platform::ULONG>(password.size()),
                platform::SEC_WINNT_AUTH_IDENTITY_UNICODE};
  }
  // A copied identity would still point into the texts of the object it was copied from, so
  // copying is ruled out.
  account_identity(const account_identity&) = delete;
  account_identity& operator=(const account_identity&) = delete;
};

// Frees the texts and the array of a list the service handed out.
void free_text_array(vds::LPWSTR* texts, std::size_t count) {
  // On a null array nothing is freed, whatever the count says. Otherwise the texts go first, since
  // their pointers live in the array.
  if (!texts) return;
  for (std::size_t i = 0; i < count; ++i) vds::CoTaskMemFree(texts[i]);
  vds::CoTaskMemFree(texts);
}

}  // namespace

// ---- vds_storage ------------------------------------------------------------

vds_storage::vds_storage(const std::wstring& host_name, const std::wstring& domain_name, const std::wstring& user_name,
                         const std::wstring& password_text)
    : host(host_name), domain(domain_name), user(user_name), password(password_text) {
  plain_trace_scope scope(L"vds_storage::vds_storage");
  vds::register_vds_loader();
  com_ptr<vds::IVdsServiceLoader> loader;
  // Both branches end with a loader. The remote one needs CoCreateInstanceEx, which can take a
  // server name and an account; the local one activates the class directly.
  if (!host.empty()) {
    // The account travels with the activation; the principal of the host's
    // activation service is formed for any length of host name.
    principal = L"RPCSS/" + host;
    // auth points to the identity in account, and server points to auth, so these locals have to
    // live until the activation call returns.
    account_identity account(user, domain, password);
    platform::COAUTHINFO auth{platform::RPC_C_AUTHN_DEFAULT,         platform::RPC_C_AUTHZ_NONE,
                              principal.c_str(),                     platform::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                              platform::RPC_C_IMP_LEVEL_IMPERSONATE, &account.identity,
                              1 /* mutual authentication */};
    // Without a password the activation carries no account of its own.
    platform::COSERVERINFO server{0, host.c_str(), account.password.empty() ? nullptr : &auth, 0};
    platform::MULTI_QI asked{&vds::IID_IVdsServiceLoader, nullptr, 0};
    HRESULT hr = platform::CoCreateInstanceEx(vds::CLSID_VdsLoader, nullptr, platform::CLSCTX_REMOTE_SERVER, &server,
                                              1, &asked);
    if (FAILED(hr)) {
      // The low 16 bits of an HRESULT made from a Win32 error are that error: 0x80070005 gives 5,
      // access denied, which has a message text.
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The Virtual Disk Service of %s cannot be activated: %s", host,
                        get_error_message(static_cast<std::uint32_t>(hr) & 0xFFFF));
      throw_located_error(storage::exception, L"CoCreateInstanceEx failed.", hr);
    }
    // The activation returns its reference in pItf; adopting it releases it when this block ends
    // or throws.
    auto unknown = com_ptr<IUnknown>::adopt(asked.pItf);
    loader = query<vds::IVdsServiceLoader>(unknown.get(), vds::IID_IVdsServiceLoader);
    if (!loader) throw_located_error(storage::exception, L"pUnknown->QueryInterface failed.", platform::E_NOINTERFACE);
    // The account passed with the activation covers that call alone. Calls through the resulting
    // proxy need their own security settings.
    set_auth(loader.get());
  } else {
    HRESULT hr = platform::CoCreateInstance(vds::CLSID_VdsLoader, nullptr, platform::CLSCTX_LOCAL_SERVER,
                                            vds::IID_IVdsServiceLoader, reinterpret_cast<void**>(loader.put()));
    if (FAILED(hr)) throw_located_error(storage::exception, L"CoCreateInstanceEx failed.", hr);
    // From here on set_auth returns at once, for this object and for the copies that disks and
    // volumes hold.
    is_local = true;
  }
  // A null name asks the loader for the service on this machine.
  HRESULT hr = loader->LoadService(host.empty() ? nullptr : host.c_str(), _vds.put());
  if (FAILED(hr)) throw_located_error(storage::exception, L"LoadService failed.", hr);
  if (!host.empty()) set_auth(_vds.get());
  // The service can still be initializing when LoadService returns, so the wait comes before the
  // first query.
  _vds->WaitForServiceReady();
  win32 = std::make_shared<win32_storage>(host, domain_name, user_name, password_text);
}

// Puts the account and privacy-level encryption on one proxy. COM keeps these settings per
// interface proxy, so a pointer gained by QueryInterface needs its own call even when the object
// it came from already had one. Failure raises, so callers should already hold the pointer in a
// com_ptr.
void vds_storage::set_auth(IUnknown* proxy) {
  if (is_local) return;
  plain_trace_scope scope(L"vds_storage::set_auth");
  account_identity account(user, domain, password);
  HRESULT hr = platform::CoSetProxyBlanket(proxy, platform::RPC_C_AUTHN_DEFAULT, platform::RPC_C_AUTHZ_NONE,
                                           platform::COLE_DEFAULT_PRINCIPAL, platform::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                           platform::RPC_C_IMP_LEVEL_IMPERSONATE, &account.identity, 1 /* mutual */);
  if (FAILED(hr)) throw_located_error(storage::exception, L"CoSetProxyBlanket failed.", hr);
}

std::vector<std::shared_ptr<win32_volume>> vds_storage::get_win32_volumes() { return win32->get_volumes(); }

// Looks for added and removed disks, then has the service reread the disks' layout. Blocks for at
// least the two-second pause. Disk and volume objects handed out before keep their old snapshots.
void vds_storage::rescan() {
  plain_trace_scope scope(L"vds_storage::rescan");
  HRESULT hr = _vds->Reenumerate();
  if (FAILED(hr)) throw_located_error(storage::exception, L"_vds->Reenumerate failed.", hr);
  // Gives the search started by Reenumerate time to settle before the layout is refreshed.
  platform::current_clock().sleep_ms(2000);
  hr = _vds->Refresh();
  if (FAILED(hr)) throw_located_error(storage::exception, L"_vds->Refresh failed.", hr);
}

// Drains an enumerator one object at a time into owned pointers, each already carrying the
// account. A failing Next ends the list like a normal end does, so the caller gets what was
// collected so far.
std::vector<com_ptr<IUnknown>> vds_storage::enum_vds_objects(vds::IEnumVdsObject* enumerator) {
  std::vector<com_ptr<IUnknown>> out;
  while (true) {
    IUnknown* object = nullptr;
    platform::ULONG fetched = 0;
    HRESULT hr = enumerator->Next(1, &object, &fetched);
    // At the end of the list Next returns S_FALSE, which is a success code, so the fetched count
    // has to be tested too.
    if (FAILED(hr) || fetched == 0 || !object) break;
    // Adopted before set_auth, which may throw; the reference is then still released.
    auto held = com_ptr<IUnknown>::adopt(object);
    set_auth(held.get());
    out.push_back(held);
  }
  return out;
}

// Appends the provider's packs to the caller's list. When the packs cannot be listed the code is
// returned and nothing is added; an object that is not a pack raises.
HRESULT vds_storage::query_packs(vds::IVdsSwProvider* provider, std::vector<com_ptr<vds::IVdsPack>>& packs) {
  com_ptr<vds::IEnumVdsObject> e;
  HRESULT hr = provider->QueryPacks(e.put());
  if (FAILED(hr) || !e) return hr;
  set_auth(e.get());
  for (auto& o : enum_vds_objects(e.get())) {
    auto pack = query<vds::IVdsPack>(o.get(), vds::IID_IVdsPack);
    if (!pack) throw_located(storage::exception, L"QueryInterface(IVdsPack) E_UNEXPECTED.");
    set_auth(pack.get());
    packs.push_back(pack);
  }
  return hr;
}

// Calls each with the packs of the software providers, in enumeration order. The raw pointer is
// borrowed: the local vector owns it, so the callback must not keep it past its return without
// taking a reference.
template <class Each>
void vds_storage::walk_packs(const wchar_t*, Each each) {
  com_ptr<vds::IEnumVdsObject> e;
  HRESULT hr = _vds->QueryProviders(vds::VDS_QUERY_SOFTWARE_PROVIDERS, e.put());
  if (FAILED(hr) || !e) throw_located_error(storage::exception, L"QueryProviders failed.", hr);
  set_auth(e.get());
  for (auto& o : enum_vds_objects(e.get())) {
    auto provider = query<vds::IVdsSwProvider>(o.get(), vds::IID_IVdsSwProvider);
    if (!provider) throw_located(storage::exception, L"QueryInterface(IVdsSwProvider) E_UNEXPECTED.");
    set_auth(provider.get());
    std::vector<com_ptr<vds::IVdsPack>> packs;
    // The result is not tested: a provider that cannot list its packs contributes none, and the
    // walk goes on to the next.
    query_packs(provider.get(), packs);
    for (auto& pack : packs) each(pack.get());
  }
}

storage::volume_list vds_storage::get_volumes() {
  volume_list out;
  // One Win32_Volume query serves every volume of the walk.
  struct cache_scope {
    win32_storage& w;
    // Each vds_volume built during the walk asks for the Win32 volumes in its refresh. It does so
    // through its copy of this storage, which shares the same win32 object, so the switch set here
    // reaches it.
    explicit cache_scope(win32_storage& s) : w(s) { w.use_cache = true; }
    // Runs also when the walk throws, so the cached list does not outlive it.
    ~cache_scope() { w.clear_cache(); }
  } cache(*win32);
  walk_packs(L"get_volumes", [&](vds::IVdsPack* pack) {
    auto volumes = get_volumes_from_vds_pack(pack);
    out.insert(out.end(), volumes.begin(), volumes.end());
  });
  return out;
}

// Turns a pack's volumes into vds_volume objects. A pack without volumes gives an empty list,
// while a failing query raises and ends the whole walk.
storage::volume_list vds_storage::get_volumes_from_vds_pack(vds::IVdsPack* pack) {
  com_ptr<vds::IEnumVdsObject> e;
  HRESULT hr = pack->QueryVolumes(e.put());
  if (FAILED(hr) || !e) throw_located_error(storage::exception, L"QueryVolumes failed.", hr);
  set_auth(e.get());
  volume_list out;
  for (auto& o : enum_vds_objects(e.get())) {
    auto v = query<vds::IVdsVolume>(o.get(), vds::IID_IVdsVolume);
    if (!v) throw_located(storage::exception, L"QueryInterface(IVdsVolume) E_UNEXPECTED.");
    set_auth(v.get());
    // The constructor reads the volume's records, path and drive type at once, so building the
    // list already costs several service calls per volume.
    out.push_back(std::make_shared<vds_volume>(*this, v.get()));
  }
  return out;
}

// Shared by the pack and the unallocated lists. It gives the enumerator the account itself, so
// callers pass it on as they received it.
storage::disk_list vds_storage::disks_of(vds::IEnumVdsObject* e, const wchar_t*) {
  set_auth(e);
  disk_list out;
  for (auto& o : enum_vds_objects(e)) {
    auto d = query<vds::IVdsDisk>(o.get(), vds::IID_IVdsDisk);
    if (!d) throw_located(storage::exception, L"QueryInterface(IVdsDisk) E_UNEXPECTED.");
    set_auth(d.get());
    auto disk = std::make_shared<vds_disk>(*this, d.get());
    // Keeps a device type whose low three bits are all set: 7 (binary 111) passes, 2 (010) is
    // dropped. The type is known only after the constructor has read the record.
    if ((disk->device_type() & 7) == 7) out.push_back(disk);
  }
  return out;
}

storage::disk_list vds_storage::get_disks_from_vds_pack(vds::IVdsPack* pack) {
  com_ptr<vds::IEnumVdsObject> e;
  HRESULT hr = pack->QueryDisks(e.put());
  if (FAILED(hr) || !e) throw_located_error(storage::exception, L"QueryDisks failed.", hr);
  return disks_of(e.get(), L"get_disks_from_vds_pack");
}

// These disks belong to no pack, so the provider walk does not meet them and get_disks has to add
// them.
storage::disk_list vds_storage::get_unallocated_disks() {
  com_ptr<vds::IEnumVdsObject> e;
  HRESULT hr = _vds->QueryUnallocatedDisks(e.put());
  if (FAILED(hr) || !e) throw_located_error(storage::exception, L"QueryUnallocatedDisks failed.", hr);
  return disks_of(e.get(), L"get_unallocated_disks");
}

// The disks of the packs alone, without the Win32 drive and UI number that get_disks fills in.
storage::disk_list vds_storage::get_disks_from_enum_sw_provider() {
  disk_list out;
  walk_packs(L"get_disks_from_enum_sw_provider", [&](vds::IVdsPack* pack) {
    auto disks = get_disks_from_vds_pack(pack);
    out.insert(out.end(), disks.begin(), disks.end());
  });
  return out;
}

// Joins three sources by disk number: the service's disks, the Win32 drives and, on this machine,
// the UI numbers. Pack disks come first, then the unallocated ones.
storage::disk_list vds_storage::get_disks() {
  std::map<std::uint32_t, std::shared_ptr<win32_disk_drive>> drives;
  for (auto& d : win32->get_disk_drives()) drives[d->get_index()] = d;
  auto unallocated = get_unallocated_disks();
  disk_list out = get_disks_from_enum_sw_provider();
  out.insert(out.end(), unallocated.begin(), unallocated.end());
  // The UI numbers are this machine's device nodes: a remote host's disks
  // keep the unknown value.
  std::map<std::uint32_t, std::int32_t> ui_numbers;
  if (is_local) ui_numbers = get_disk_ui_numbers();
  for (auto& d : out) {
    // The cast cannot fail here, because both lists are filled by disks_of, which creates vds_disk
    // objects.
    auto disk = std::dynamic_pointer_cast<vds_disk>(d);
    auto ui = ui_numbers.find(disk->number());
    if (ui != ui_numbers.end()) disk->ui_number_value = static_cast<std::uint32_t>(ui->second);
    auto drive = drives.find(disk->number());
    // A disk Win32 does not list gets a null drive, so code that reads win32_drive has to test it.
    disk->win32_drive = drive == drives.end() ? nullptr : drive->second;
  }
  return out;
}

// Enumerates the disks anew on each call. Keep the returned disk when several of its properties
// are needed.
storage::disk_ptr vds_storage::get_disk(std::uint32_t disk_number) {
  for (auto& d : get_disks())
    if (d->number() == disk_number) return d;
  return {};
}

storage::volume_list vds_storage::get_volumes(std::uint32_t disk_number) {
  auto d = get_disk(disk_number);
  return d ? d->get_volumes() : volume_list{};
}

storage::partition_list vds_storage::get_partitions(std::uint32_t disk_number) {
  auto d = get_disk(disk_number);
  return d ? d->get_partitions() : partition_list{};
}

// Covers the disks in packs; unallocated disks are not asked. The partitions still carry the right
// disk number, since vds_disk reads that in its own refresh.
storage::partition_list vds_storage::get_partitions() {
  partition_list out;
  for (auto& d : get_disks_from_enum_sw_provider()) {
    auto p = d->get_partitions();
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// ---- vds_disk ---------------------------------------------------------------

vds_disk::vds_disk(const vds_storage& o, vds::IVdsDisk* disk) : vds(disk), owner(o) { refresh(); }

vds_disk::~vds_disk() { free_records(); }

// The service allocates the strings and arrays inside its records and leaves them to the caller.
// Everything is zeroed after freeing, so a second call, or a read that fails later, finds null
// pointers. The constructor gets here through refresh before any record was read, so lun_info has
// to start out zeroed.
void vds_disk::free_records() {
  // Generic because the two property records are different types that share these member names.
  auto free_prop = [](auto& p) {
    if (!p) return;
    vds::CoTaskMemFree(p->pwszDiskAddress);
    vds::CoTaskMemFree(p->pwszName);
    vds::CoTaskMemFree(p->pwszFriendlyName);
    vds::CoTaskMemFree(p->pwszAdaptorName);
    vds::CoTaskMemFree(p->pwszDevicePath);
    std::memset(static_cast<void*>(p.get()), 0, sizeof *p);
  };
  // This string exists only in the newer record. It must be freed before free_prop zeroes that
  // record and loses the pointer.
  if (prop2) vds::CoTaskMemFree(prop2->pwszLocationPath);
  free_prop(prop);
  free_prop(prop2);
  vds::CoTaskMemFree(lun_info.m_szVendorId);
  vds::CoTaskMemFree(lun_info.m_szProductId);
  vds::CoTaskMemFree(lun_info.m_szProductRevision);
  vds::CoTaskMemFree(lun_info.m_szSerialNumber);
  // Inner buffers are freed before the array that holds their pointers, and the counts are zeroed
  // only at the end because the loops read them.
  for (platform::ULONG i = 0; lun_info.m_rgInterconnects && i < lun_info.m_cInterconnects; ++i) {
    vds::CoTaskMemFree(lun_info.m_rgInterconnects[i].m_pbPort);
    vds::CoTaskMemFree(lun_info.m_rgInterconnects[i].m_pbAddress);
  }
  vds::CoTaskMemFree(lun_info.m_rgInterconnects);
  auto& ids = lun_info.m_deviceIdDescriptor;
  for (platform::ULONG i = 0; ids.m_rgIdentifiers && i < ids.m_cIdentifiers; ++i)
    vds::CoTaskMemFree(ids.m_rgIdentifiers[i].m_rgbIdentifier);
  vds::CoTaskMemFree(ids.m_rgIdentifiers);
  std::memset(static_cast<void*>(&lun_info), 0, sizeof lun_info);
}

// Replaces the snapshot. Texts and byte pointers taken earlier from rec() are invalid after this
// call, so methods copy what they return.
void vds_disk::refresh() {
  free_records();
  // Once found, the interface is kept for later calls such as QueryFreeExtents; while it is
  // absent, the next refresh asks again.
  if (!vds3) {
    vds3 = query<vds::IVdsDisk3>(vds.get(), vds::IID_IVdsDisk3);
    if (vds3) owner.set_auth(vds3.get());
  }
  if (vds3) {
    if (!prop2) prop2 = std::make_shared<vds::VDS_DISK_PROP2>();
    // Zeroed first, so a GetProperties2 that fails leaves size 0 and null names and not the values
    // of the last read.
    std::memset(static_cast<void*>(prop2.get()), 0, sizeof *prop2);
    vds3->GetProperties2(prop2.get());
  } else {
    if (!prop) prop = std::make_shared<vds::VDS_DISK_PROP>();
    std::memset(static_cast<void*>(prop.get()), 0, sizeof *prop);
    vds->GetProperties(prop.get());
  }
  std::wstring name = text(rec().pwszName);
  const std::wstring prefix = L"\\\\?\\PhysicalDrive";
  if (name.find(prefix) != std::wstring::npos && name.size() > prefix.size()) {
    try {
      // "\\?\PhysicalDrive12" has a prefix of 17 characters, so "12" is parsed and the disk number
      // is 12. A name of another form leaves number_value as it was.
      number_value = static_cast<std::uint32_t>(std::stoul(name.substr(prefix.size())));
    } catch (const std::exception&) {
      number_value = 0;  // as a C conversion of a text without digits gives
    }
  }
  vds->GetIdentificationData(&lun_info);
}

// Gives one view of whichever record was read, so the property methods need not know which
// interface the service offered. The numbers are copied, but the texts and union_bytes point into
// the record and last until the next refresh.
vds_disk::common vds_disk::rec() const {
  auto from = [](const auto& p) {
    return common{p.id, p.status, p.health, p.dwDeviceType, p.ullSize, p.ulBytesPerSector, p.ulSectorsPerTrack,
                  p.ulTracksPerCylinder, p.ulFlags, p.BusType, p.PartitionStyle,
                  reinterpret_cast<const std::uint8_t*>(&p.DiskGuid), p.pwszName, p.pwszFriendlyName,
                  p.pwszDevicePath};
  };
  if (prop2) return from(*prop2);
  if (prop) return from(*prop);
  // Static because the returned view points into it after the function has ended.
  static const vds::VDS_DISK_PROP empty{};
  return from(empty);
}

std::wstring vds_disk::narrow(const char* p) { return p ? platform::utf8_to_wide(p) : std::wstring(); }

// Uses the first identifier in the descriptor. No identifier, an empty buffer or a code set other
// than ASCII and binary gives an empty text.
std::wstring vds_disk::unique_id() {
  auto& ids = lun_info.m_deviceIdDescriptor;
  if (ids.m_cIdentifiers == 0 || !ids.m_rgIdentifiers) return {};
  const auto& id = ids.m_rgIdentifiers[0];
  if (!id.m_rgbIdentifier) return {};
  if (id.m_CodeSet == vds::VDS_StorageIdCodeSetAscii) {
    // The buffer need not end in a zero, so its stated length bounds the copy. The text is then
    // cut at the first zero, or kept whole when there is none.
    std::string s(reinterpret_cast<const char*>(id.m_rgbIdentifier), id.m_cbIdentifier);
    return platform::utf8_to_wide(s.substr(0, s.find('\0')));
  }
  if (id.m_CodeSet == vds::VDS_StorageIdCodeSetBinary) {
    std::wstring out;
    // Bytes are written without leading zeros: 60 0A 98 gives "60a98".
    for (platform::ULONG i = 0; i < id.m_cbIdentifier; ++i) out += wformat(L"%x", id.m_rgbIdentifier[i]);
    return out;
  }
  return {};
}

std::uint16_t vds_disk::unique_id_format() {
  auto& ids = lun_info.m_deviceIdDescriptor;
  return ids.m_cIdentifiers && ids.m_rgIdentifiers ? static_cast<std::uint16_t>(ids.m_rgIdentifiers[0].m_Type) : 0;
}

// The signature and GUID share the record's union; each is read only for
// the partition style that owns it.
std::uint32_t vds_disk::signature() {
  if (partition_style() != vds::VDS_PST_MBR) return 0;
  // union_bytes is a plain byte pointer, so the value is copied out and not read through a cast
  // pointer.
  std::uint32_t s;
  std::memcpy(&s, rec().union_bytes, 4);
  return s;
}

std::wstring vds_disk::guid() {
  if (partition_style() != vds::VDS_PST_GPT) return {};
  GUID g;
  std::memcpy(&g, rec().union_bytes, sizeof g);
  return braced_guid(g);
}

// Returns false when the free extents cannot be learned, which callers keep apart from true with
// an empty list, a full disk.
bool vds_disk::free_extents(std::vector<vds::VDS_DISK_FREE_EXTENT>& out) {
  if (!vds3) return false;
  vds::VDS_DISK_FREE_EXTENT* extents = nullptr;
  platform::LONG count = 0;
  if (FAILED(vds3->QueryFreeExtents(0, &extents, &count))) return false;
  // Copied so that the service's array can be freed at once. A negative count is taken as zero.
  if (extents) out.assign(extents, extents + std::max<platform::LONG>(count, 0));
  vds::CoTaskMemFree(extents);
  return true;
}

std::uint64_t vds_disk::allocated_size() {
  std::vector<vds::VDS_DISK_FREE_EXTENT> free;
  // Without the list the whole disk counts as allocated. Otherwise a disk of 100 GB with free
  // extents of 30 and 10 GB has 60 GB allocated.
  if (!free_extents(free)) return size();
  std::uint64_t total = 0;
  for (auto& e : free) total += e.ullSize;
  return size() - total;
}

std::uint64_t vds_disk::largest_free_extent() {
  std::vector<vds::VDS_DISK_FREE_EXTENT> free;
  std::uint64_t largest = 0;
  if (free_extents(free))
    for (auto& e : free) largest = std::max(largest, e.ullSize);
  return largest;
}

// Asks for the partition records just to count them. They hold no pointers of their own, so
// freeing the array is enough. Any failure gives 0.
std::uint32_t vds_disk::number_of_partitions() {
  auto advanced = query<vds::IVdsAdvancedDisk>(vds.get(), vds::IID_IVdsAdvancedDisk);
  if (!advanced) return 0;
  owner.set_auth(advanced.get());
  vds::VDS_PARTITION_PROP* parts = nullptr;
  platform::LONG count = 0;
  if (FAILED(advanced->QueryPartitions(&parts, &count))) return 0;
  vds::CoTaskMemFree(parts);
  return static_cast<std::uint32_t>(std::max<platform::LONG>(count, 0));
}

std::uint64_t vds_disk::cylinders() {
  // A disk that reports no geometry has no cylinders (rather than a
  // division by zero).
  std::uint64_t divisor = std::uint64_t{sectors_per_track()} * tracks_per_cylinder() * physical_sector_size();
  // A disk that is not online has no cylinders either. With 63 sectors, 255 tracks and 512 bytes
  // the divisor is 8,225,280, so a disk of 1 GiB (1,073,741,824 bytes) gives 130, rounded down.
  if (rec().status != vds::VDS_DS_ONLINE || size() == 0 || divisor == 0) return 0;
  return static_cast<std::uint32_t>(size() / divisor);
}

bool vds_disk::change_state(bool want_online) {
  auto o = query<vds::IVdsDiskOnline>(vds.get(), vds::IID_IVdsDiskOnline);
  if (!o) return false;
  owner.set_auth(o.get());
  HRESULT hr = want_online ? o->Online() : o->Offline();
  // Read again after success and failure alike, so is_offline reports what the disk is now. The
  // return value comes from the switch itself.
  refresh();
  return SUCCEEDED(hr);
}

// A disk already in the wanted state gives true without a call to the service; the read-only
// methods below work the same way.
bool vds_disk::online() { return !is_offline() || change_state(true); }
bool vds_disk::offline() { return is_offline() || change_state(false); }

bool vds_disk::change_read_only(bool set) {
  HRESULT hr = set ? vds->SetFlags(vds::VDS_DF_READ_ONLY) : vds->ClearFlags(vds::VDS_DF_READ_ONLY);
  refresh();
  return SUCCEEDED(hr);
}

bool vds_disk::clear_read_only_flag() { return !is_read_only() || change_read_only(false); }
bool vds_disk::set_read_only_flag() { return is_read_only() || change_read_only(true); }

bool vds_disk::initialize(std::uint16_t) {
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"This function is not implemented.");
  return false;
}

storage::partition_ptr vds_disk::create_partition(std::uint64_t, bool, std::uint64_t, std::uint32_t,
                                                  const std::wstring&, bool, std::uint16_t, const std::wstring&, bool,
                                                  bool) {
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"This function is not implemented.");
  return {};
}

// Lists the disk's extents, each stamped with this disk's number. The records hold no pointers, so
// a plain copy outlives the freed array. A failing query gives an empty list.
std::vector<std::shared_ptr<vds_extent>> vds_disk::query_extents() {
  std::vector<std::shared_ptr<vds_extent>> out;
  vds::VDS_DISK_EXTENT* extents = nullptr;
  platform::LONG count = 0;
  if (FAILED(vds->QueryExtents(&extents, &count))) return out;
  for (platform::LONG i = 0; extents && i < count; ++i) {
    auto e = std::make_shared<vds_extent>();
    e->extent = extents[i];
    e->disk_number = number_value;
    out.push_back(e);
  }
  vds::CoTaskMemFree(extents);
  return out;
}

// Matches volumes to the disk by id: a volume is on this disk when one of the disk's extents names
// it. This walks all volumes of the service on each call.
storage::volume_list vds_disk::get_volumes() {
  auto volumes = owner.get_volumes();
  auto extents = query_extents();
  storage::volume_list out;
  for (auto& v : volumes) {
    auto vv = std::dynamic_pointer_cast<vds_volume>(v);
    // The volume offers its id as text, while extents carry a binary GUID, so it is parsed back
    // for the comparison.
    GUID id = platform::disks::parse_guid(platform::wide_to_utf8(vv->vds_object_id()));
    for (auto& e : extents)
      if (e->extent.volumeId == id) out.push_back(v);
  }
  return out;
}

// Builds partitions from the service's records and attaches to each the volumes whose extents
// start inside it. Those volumes later answer for the drive letter, paths and flags. A disk
// without the advanced interface, or one whose query fails, has no partitions.
storage::partition_list vds_disk::get_partitions() {
  storage::partition_list out;
  auto advanced = query<vds::IVdsAdvancedDisk>(vds.get(), vds::IID_IVdsAdvancedDisk);
  if (!advanced) return out;
  owner.set_auth(advanced.get());
  vds::VDS_PARTITION_PROP* parts = nullptr;
  platform::LONG count = 0;
  if (FAILED(advanced->QueryPartitions(&parts, &count))) return out;
  std::vector<vds::VDS_PARTITION_PROP> records(parts, parts + std::max<platform::LONG>(count, 0));
  // Freed before owner.get_volumes, which can throw.
  vds::CoTaskMemFree(parts);
  auto volumes = owner.get_volumes();
  auto extents = query_extents();
  // Holds the volumes with an extent on this disk, under the text guid_string makes, the same form
  // the lookup below uses.
  std::map<std::wstring, storage::volume_ptr> by_id;
  for (auto& v : volumes) {
    auto vv = std::dynamic_pointer_cast<vds_volume>(v);
    std::wstring id = vv->vds_object_id();
    GUID g = platform::disks::parse_guid(platform::wide_to_utf8(id));
    for (auto& e : extents)
      if (e->extent.volumeId == g) by_id[id] = v;
  }
  for (auto& r : records) {
    auto p = std::make_shared<vds_partition>();
    p->disk_number_value = number_value;
    p->prop = r;
    for (auto& e : extents) {
      // The range is half open. For a partition at 1 MiB of 100 MiB, an extent at 1 MiB belongs to
      // it and one at 101 MiB to the next. Several extents may match, as in the data partition of
      // a dynamic disk.
      if (e->extent.ullOffset < r.ullOffset || e->extent.ullOffset >= r.ullOffset + r.ullSize) continue;
      auto it = by_id.find(platform::utf8_to_wide(platform::disks::guid_string(e->extent.volumeId)));
      // An extent whose volume was not found, such as free space, adds nothing.
      if (it != by_id.end()) p->volumes.push_back(it->second);
    }
    out.push_back(p);
  }
  return out;
}

// ---- vds_partition ----------------------------------------------------------

template <class Test>
bool vds_partition::any_volume(Test test) {
  // The flags below are read from the volumes: one volume with the flag is enough, and a partition
  // without volumes answers false.
  for (auto& v : volumes)
    if (test(*std::dynamic_pointer_cast<vds_volume>(v))) return true;
  return false;
}

// With several volumes, the first one in extent order decides, even when it has no letter.
std::wstring vds_partition::drive_letter() { return volumes.empty() ? std::wstring() : volumes.front()->drive_letter(); }

std::vector<std::wstring> vds_partition::access_paths() {
  std::vector<std::wstring> out;
  for (auto& v : volumes) {
    auto paths = v->access_paths();
    out.insert(out.end(), paths.begin(), paths.end());
  }
  return out;
}

// The union is read only for the partition style that owns it.
std::uint16_t vds_partition::mbr_type() { return prop.PartitionStyle == vds::VDS_PST_MBR ? prop.Mbr.partitionType : 0; }
std::wstring vds_partition::gpt_type() {
  return prop.PartitionStyle == vds::VDS_PST_GPT ? braced_guid(prop.Gpt.partitionType) : std::wstring();
}
std::wstring vds_partition::guid() {
  return prop.PartitionStyle == vds::VDS_PST_GPT ? braced_guid(prop.Gpt.partitionId) : std::wstring();
}
bool vds_partition::is_read_only() { return any_volume([](vds_volume& v) { return v.is_read_only(); }); }
bool vds_partition::is_offline() { return any_volume([](vds_volume& v) { return v.is_offline(); }); }
bool vds_partition::is_boot() { return any_volume([](vds_volume& v) { return v.is_boot_volume(); }); }
bool vds_partition::is_hidden() { return any_volume([](vds_volume& v) { return v.is_hidden(); }); }
bool vds_partition::is_shadow_copy() { return any_volume([](vds_volume& v) { return v.is_shadow_copy(); }); }
bool vds_partition::no_default_drive_letter() {
  return any_volume([](vds_volume& v) { return v.no_default_drive_letter(); });
}

// Applies the flags to the partition's volumes, as the service keeps them there. The active flag
// cannot be changed this way, so a request that differs from the present state fails before
// anything is touched. Without volumes the result is 0.
std::uint32_t vds_partition::set_attributes(bool read_only, bool no_default_letter, bool active, bool hidden) {
  if (active != is_active()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"set_attributes for vds_partition is not implemented.");
    return 1;
  }
  std::uint32_t result = 0;
  for (auto& v : volumes) {
    auto vv = std::dynamic_pointer_cast<vds_volume>(v);
    result = vv->set_flags(read_only, no_default_letter, hidden);
    // Read as signed, a failure code such as 0x80070005 is negative. The first failure ends the
    // loop, and volumes handled before it keep their new flags.
    if (static_cast<HRESULT>(result) < 0) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to set_attributes for volume(%s). error:(0x%08X)", vv->path(),
                        result);
      return result;
    }
  }
  return result;
}

// ---- vds_volume -------------------------------------------------------------

vds_volume::vds_volume(const vds_storage& o, vds::IVdsVolume* volume) : vds(volume), owner(o) { refresh(); }

vds_volume::~vds_volume() { free_records(); }

// Frees the strings the service allocated inside the two records. The constructor calls this
// through refresh before the first read, so both pointers must start out null.
void vds_volume::free_records() {
  vds::CoTaskMemFree(prop.pwszName);
  prop.pwszName = nullptr;
  vds::CoTaskMemFree(fs_prop.pwszLabel);
  std::memset(static_cast<void*>(&fs_prop), 0, sizeof fs_prop);
}

// Rereads the records, then finds the volume's path and, by matching that to a Win32 volume, its
// drive type. A volume that matches none keeps its former drive type.
void vds_volume::refresh() {
  free_records();
  std::memset(static_cast<void*>(&prop), 0, sizeof prop);
  vds->GetProperties(&prop);
  if (!vds_mf) {
    vds_mf = query<vds::IVdsVolumeMF>(vds.get(), vds::IID_IVdsVolumeMF);
    if (vds_mf) owner.set_auth(vds_mf.get());
  }
  if (vds_mf) vds_mf->GetFileSystemProperties(&fs_prop);
  // Set before access_paths is called below, because that method appends path_value to its list.
  // When it is empty there, the list holds nothing but paths from the service.
  path_value = get_guid_path();
  auto win32_volumes = owner.get_win32_volumes();
  if (!path_value.empty()) {
    for (auto& w : win32_volumes) {
      std::wstring device = w->get_device_id();
      // Compares as many characters as the device id has, ignoring case, so extra text at the end
      // of the path does no harm. The test for an empty id is needed because zero characters would
      // match any path.
      if (!device.empty() && iequals(path_value.substr(0, device.size()), device)) {
        drive_type_value = w->get_drive_type();
        break;
      }
    }
    return;
  }
  auto paths = access_paths();
  if (paths.empty()) return;
  const std::wstring& first = paths.front();
  for (auto& w : win32_volumes) {
    bool match = false;
    // A path of three characters is a drive root such as "C:\". Its first two characters are
    // compared with the Win32 letter, so "C:" matches with or without a backslash.
    if (first.size() == 3) {
      std::wstring letter = w->get_drive_letter();
      match = !letter.empty() && iequals(letter.substr(0, 2), first.substr(0, 2));
    } else {
      // A longer path is a folder the volume is mounted on, so it is looked up among the mount
      // points by full name.
      for (auto& m : w->get_mount_points())
        if (iequals(m->get_name(), first)) match = true;
    }
    if (match) {
      // The device id takes the place of the path the service could not give, and access_paths
      // includes it from now on.
      path_value = w->get_device_id();
      drive_type_value = w->get_drive_type();
      break;
    }
  }
}

std::wstring vds_volume::vds_object_id() { return platform::utf8_to_wide(platform::disks::guid_string(prop.id)); }

// Returns the first GUID path, or an empty text when the interface is absent or the query fails.
// Empty sends refresh to the match by mount point.
std::wstring vds_volume::get_guid_path() {
  auto mf3 = query<vds::IVdsVolumeMF3>(vds.get(), vds::IID_IVdsVolumeMF3);
  if (!mf3) return {};
  owner.set_auth(mf3.get());
  vds::LPWSTR* paths = nullptr;
  platform::ULONG count = 0;
  if (FAILED(mf3->QueryVolumeGuidPathnames(&paths, &count))) return {};
  // Copied into a string before the array is freed.
  std::wstring first = count && paths && paths[0] ? paths[0] : L"";
  free_text_array(paths, count);
  return first;
}

std::wstring vds_volume::file_system() {
  auto mf2 = query<vds::IVdsVolumeMF2>(vds.get(), vds::IID_IVdsVolumeMF2);
  // The service's own name is preferred. Without that interface, the type read by refresh is
  // translated; a record left zeroed ends as "UNKNOWN".
  if (mf2) {
    owner.set_auth(mf2.get());
    vds::LPWSTR name = nullptr;
    if (FAILED(mf2->GetFileSystemTypeName(&name))) return {};
    std::wstring out = name ? name : L"";
    vds::CoTaskMemFree(name);
    return out;
  }
  switch (fs_prop.type) {
    case vds::VDS_FST_RAW: return L"RAW";
    case vds::VDS_FST_FAT: return L"FAT";
    case vds::VDS_FST_FAT32: return L"FAT32";
    case vds::VDS_FST_NTFS: return L"NTFS";
    case vds::VDS_FST_CDFS: return L"CDFS";
    case vds::VDS_FST_UDF: return L"UDF";
    case vds::VDS_FST_EXFAT: return L"EXFAT";
    default: return L"UNKNOWN";
  }
}

std::wstring vds_volume::drive_letter() {
  // Takes the first path of drive-root length: "D:\" gives "D", without the colon.
  for (auto& p : access_paths())
    if (p.size() == 3) return p.substr(0, 1);
  return {};
}

// Paths reported by the service come first and the GUID path last. refresh relies on this when it
// takes the front entry.
std::vector<std::wstring> vds_volume::access_paths() {
  std::vector<std::wstring> out;
  if (vds_mf) {
    vds::LPWSTR* paths = nullptr;
    platform::LONG count = 0;
    if (SUCCEEDED(vds_mf->QueryAccessPaths(&paths, &count)))
      for (platform::LONG i = 0; paths && i < count; ++i) out.push_back(paths[i] ? paths[i] : L"");
    // The count is signed. Cast to size_t without the clamp, a negative value would become a huge
    // loop bound.
    free_text_array(paths, static_cast<std::size_t>(std::max<platform::LONG>(count, 0)));
  }
  if (!path_value.empty()) out.push_back(path_value);
  return out;
}

bool vds_volume::mount() {
  HRESULT hr = E_FAIL;
  trace_scope scope(L"vds_volume::mount", traced(hr));
  if (!vds_mf) return false;
  hr = vds_mf->Mount();
  // Any code but S_OK is reported as a failure, even other success codes.
  return hr == S_OK;
}

bool vds_volume::dismount(bool force, bool permanent) {
  HRESULT hr = E_FAIL;
  trace_scope scope(L"vds_volume::dismount", traced(hr));
  if (!vds_mf) return false;
  hr = vds_mf->Dismount(force, permanent);
  // This code says that the volume is dismounted, though not permanently, so it counts as success
  // despite being an error value.
  return hr == S_OK || hr == vds::VDS_E_VOLUME_TEMPORARILY_DISMOUNTED;
}

bool vds_volume::format(const std::wstring& file_system_name, const std::wstring& label, std::uint32_t unit, bool full,
                        bool force, bool compress, bool, bool, bool, bool) {
  HRESULT hr = E_FAIL;
  trace_scope scope(L"vds_volume::format", traced(hr));
  if (!vds_mf) return false;
  platform::DWORD type;
  // Names are matched without regard to case. An unknown one returns false before the volume is
  // touched.
  if (iequals(file_system_name, L"ExFAT"))
    type = vds::VDS_FST_EXFAT;
  else if (iequals(file_system_name, L"FAT"))
    type = vds::VDS_FST_FAT;
  else if (iequals(file_system_name, L"FAT32"))
    type = vds::VDS_FST_FAT32;
  else if (iequals(file_system_name, L"NTFS"))
    type = vds::VDS_FST_NTFS;
  else if (iequals(file_system_name, L"ReFS"))
    type = vds::VDS_FST_REFS;
  else
    return false;
  com_ptr<vds::IVdsAsync> async;
  // The service takes a quick-format flag, the opposite of full: full = true passes false.
  hr = vds_mf->Format(type, label.c_str(), unit, force, !full, compress, async.put());
  if (FAILED(hr)) return false;
  // The format is done when the operation says so, and it may still fail.
  if (!async) return false;
  HRESULT result = E_FAIL;
  vds::VDS_ASYNC_OUTPUT output{};
  hr = async->Wait(&result, &output);
  // Wait reports two things: hr tells whether the waiting worked, result whether the format did.
  // Both must succeed, so result replaces hr only after a good wait.
  if (SUCCEEDED(hr)) hr = result;
  return SUCCEEDED(hr);
}

// Changes just the flags that differ from the snapshot. If read-only is already set and only
// hidden is new, one SetFlags call is made. With nothing to change the result is S_OK.
std::uint32_t vds_volume::set_flags(bool read_only, bool no_default_letter, bool hidden) {
  HRESULT hr = S_OK;
  auto apply = [&](bool wanted, bool present, platform::ULONG flag) {
    if (wanted == present) return true;
    hr = wanted ? vds->SetFlags(flag, false) : vds->ClearFlags(flag);
    return !FAILED(hr);
  };
  // The chain stops at the first failure, so hr still holds that failure's code when it is
  // returned.
  bool ok = apply(read_only, is_read_only(), vds::VDS_VF_READONLY) &&
            apply(no_default_letter, no_default_drive_letter(), vds::VDS_VF_NO_DEFAULT_DRIVE_LETTER) &&
            apply(hidden, is_hidden(), vds::VDS_VF_HIDDEN);
  (void)ok;
  // Needed after a failure too, since earlier flags in the chain may already have changed.
  refresh();
  return static_cast<std::uint32_t>(hr);
}

// Maps each plex's position in the enumeration to its extents, with disk numbers and offsets
// within the plex. A plex without extents has no entry.
std::map<std::uint32_t, std::vector<volume_extent>> vds_volume::extents() {
  std::map<std::uint32_t, std::vector<volume_extent>> out;
  std::uint32_t t = type();
  // Other volume types give an empty map, without a query to the service.
  if (t != 1 && t != 2 && t != 4) return out;
  com_ptr<vds::IEnumVdsObject> e;
  if (FAILED(vds->QueryPlexes(e.put())) || !e) return out;
  auto plexes = owner.enum_vds_objects(e.get());
  // Fetched once for all plexes, because get_disks enumerates everything again on each call.
  auto disks = owner.get_disks();
  std::uint32_t index = 0;
  for (auto& p : plexes) {
    // Counted before the checks that may skip a plex, so the later ones keep their position as
    // key.
    std::uint32_t plex_index = index++;
    auto plex = query<vds::IVdsVolumePlex>(p.get(), vds::IID_IVdsVolumePlex);
    if (!plex) continue;
    vds::VDS_DISK_EXTENT* extents = nullptr;
    platform::LONG count = 0;
    if (FAILED(plex->QueryExtents(&extents, &count))) continue;
    std::uint64_t running = 0;
    for (platform::LONG i = 0; extents && i < count; ++i) {
      volume_extent r;
      for (auto& d : disks)
        if (std::dynamic_pointer_cast<vds_disk>(d)->vds_object_id() == extents[i].diskId) {
          r.disk_number = static_cast<std::int32_t>(d->number());
          break;
        }
      // The offset is the sum of the lengths before it: extents of 10 and 20 GB start at 0 and 10
      // GB. The sum starts at 0 again for the next plex.
      r.volume_offset = running;
      r.disk_offset = extents[i].ullOffset;
      r.length = extents[i].ullSize;
      out[plex_index].push_back(r);
      running += extents[i].ullSize;
    }
    vds::CoTaskMemFree(extents);
  }
  if (t == 4) {
    // Each plex of a mirror holds its extents in volume order on its own;
    // the check starts again for every plex.
    for (auto& [plex_index, records] : out)
      for (std::size_t i = 1; i < records.size(); ++i)
        if (records[i].volume_offset < records[i - 1].volume_offset + records[i - 1].length) {
          trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Dynamic mirror disk extents are not sequentially ordered.");
          return {};
        }
  }
  return out;
}

// Registers this back-end, leaving a builder already in place alone. Call it before storage::get
// has to choose VDS, which otherwise raises.
void install_vds_storage() {
  install_storage_builder(&storage_factory_parts::vds, [](const std::wstring& host, const std::wstring& domain,
                                                          const std::wstring& user, const std::wstring& password)
                                                           -> std::shared_ptr<storage> {
    return std::make_shared<vds_storage>(host, domain, user, password);
  });
}

}  // namespace tessel::windows
