#include "platform/vss/snapshot_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/durable_file.hpp"
#include "platform/hex.hpp"
#include "platform/process_env.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"
#include "platform/vss/volume_clone.hpp"

namespace platform::vss {

namespace fs = std::filesystem;

namespace {

const wchar_t* const device_prefix = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
const std::string zero_guid = "00000000-0000-0000-0000-000000000000";

fs::path store() { return machine_root() / "vss"; }

// The store's lock (every process of the machine).
class store_lock : public state_lock {
 public:
  store_lock() : state_lock(store() / "lock") {}
};

std::string new_guid() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = hex_string(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

fs::path image_of(const std::string& snapshot_id) { return store() / (snapshot_id + ".img"); }

// A copy that was not flushed when it was taken names the boot it was
// taken in, in <snapshot id>.boot (flushed before the index names the
// snapshot): after the machine went down its bytes may be torn, and the
// snapshot is gone, as a shadow copy lost with its machine.
fs::path boot_mark_of(const std::string& snapshot_id) { return store() / (snapshot_id + ".boot"); }

const std::string& this_boot() {
  static const std::string boot = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  return boot;
}

bool lost_with_its_boot(const std::string& snapshot_id) {
  std::ifstream in(boot_mark_of(snapshot_id));
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  return line != this_boot();
}

void remove_copy(const std::string& snapshot_id) {
  std::error_code ec;
  fs::remove(image_of(snapshot_id), ec);
  fs::remove(boot_mark_of(snapshot_id), ec);
}

// One record a line: set, snapshot, count, number of the device object,
// creation time, volume (UTF-8, last, may hold anything but a line break).
struct record {
  snapshot_properties p;
  std::uint64_t number = 0;
};

// The records of the index; those whose copies were lost with an earlier
// boot go to `lost` when it is given, else are left out.
std::vector<record> read_index(std::vector<record>* lost = nullptr) {
  std::vector<record> out;
  std::ifstream in(store() / "index");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    record r;
    std::string volume;
    if (!(fields >> r.p.snapshot_set_id >> r.p.snapshot_id >> r.p.snapshots_count >> r.number >> r.p.creation_time))
      continue;
    std::getline(fields >> std::ws, volume);
    if (r.p.snapshot_id.size() != 36 || r.p.snapshot_set_id.size() != 36 || volume.empty()) continue;
    r.p.original_volume_name = utf8_to_wide(volume);
    r.p.device_object = device_prefix + std::to_wstring(r.number);
    if (lost_with_its_boot(r.p.snapshot_id)) {
      if (lost) lost->push_back(std::move(r));
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool write_index(const std::vector<record>& records) {
  std::string text;
  for (const auto& r : records)
    text += r.p.snapshot_set_id + " " + r.p.snapshot_id + " " + std::to_string(r.p.snapshots_count) + " " +
            std::to_string(r.number) + " " + std::to_string(r.p.creation_time) + " " +
            wide_to_utf8(r.p.original_volume_name) + "\n";
  replace_options o;
  o.permissions = 0600;
  durable_file f(store() / "index", o);
  return f.write(text) && f.commit();
}

// The canonical name of a volume the disk stand-in knows: its GUID path
// with the final backslash; empty when it is not a volume.
std::wstring fold(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring canonical_volume(const std::wstring& name) {
  std::wstring root = name;
  if (root.empty() || root.back() != L'\\') root += L'\\';
  const std::wstring wanted = fold(root);
  std::wstring volume;
  auto find = disks::FindFirstVolumeW(volume, 261);
  if (!find) return {};
  std::wstring found;
  do {
    if (fold(volume) == wanted) {
      found = volume;
      break;
    }
    // Its drive letters and mount folders name it too.
    std::u16string paths;
    DWORD returned = 0;
    if (disks::GetVolumePathNamesForVolumeNameW(volume, paths, 4096, &returned)) {
      std::size_t start = 0;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] != u'\0') continue;
        if (i > start && fold(utf16_to_wide(paths.substr(start, i - start))) == wanted) found = volume;
        start = i + 1;
      }
    }
  } while (found.empty() && disks::FindNextVolumeW(find, volume, 261));
  disks::FindVolumeClose(find);
  return found;
}

// The byte range of a volume in its disk's backing image.
std::optional<volume_range> range_of(const std::wstring& volume) {
  auto v = disks::resolve_volume(volume);
  if (!v || v->backing.empty()) return std::nullopt;
  return volume_range{v->backing, v->offset, v->length};
}

std::int64_t filetime_now() {
  using namespace std::chrono;
  const std::int64_t unix_to_1601 = 116444736000000000LL;
  auto since_epoch = duration_cast<microseconds>(current_clock().utc_now().time_since_epoch()).count();
  return unix_to_1601 + since_epoch * 10;
}

}  // namespace

snapshot_set::snapshot_set() : set_id_(new_guid()) {}

HRESULT snapshot_set::add(const std::wstring& volume_name, std::string& snapshot_id) {
  std::wstring volume = canonical_volume(volume_name);
  if (volume.empty()) return VSS_E_OBJECT_NOT_FOUND;
  for (const auto& m : members_)
    if (m.volume == volume) return VSS_E_OBJECT_ALREADY_EXISTS;
  std::wstring file_system;
  if (!disks::GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, nullptr, &file_system, 261) ||
      (file_system != L"NTFS" && file_system != L"ReFS"))
    return VSS_E_VOLUME_NOT_SUPPORTED;
  // A volume mounted through FUSE cannot be frozen for its snapshot.
  auto range = range_of(volume);
  if (!range) return VSS_E_OBJECT_NOT_FOUND;
  if (find_volume_mount(*range).fuse()) return VSS_E_VOLUME_NOT_SUPPORTED;
  members_.push_back({volume, new_guid()});
  snapshot_id = members_.back().snapshot_id;
  return S_OK;
}

HRESULT snapshot_set::take(std::vector<snapshot_properties>& out) {
  out.clear();
  store_lock lock;
  std::vector<record> lost;
  auto records = read_index(&lost);
  std::uint64_t number = 0;
  for (const auto& r : records) number = std::max(number, r.number);
  for (const auto& r : lost) number = std::max(number, r.number);
  std::vector<record> added;
  std::vector<volume_range> ranges;
  for (const auto& m : members_) {
    auto range = range_of(m.volume);
    if (!range) return VSS_E_OBJECT_NOT_FOUND;
    ranges.push_back(*range);
  }
  std::error_code made;
  fs::create_directories(store(), made);
  // Every volume of the set is held still while the copies are made, so
  // the set is of one moment.
  volume_freeze freeze(ranges);
  if (!freeze.ok()) return freeze.refused() ? VSS_E_VOLUME_NOT_SUPPORTED : VSS_E_UNEXPECTED_PROVIDER_ERROR;
  const std::int64_t now = filetime_now();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const auto& m = members_[i];
    // The copy is written to the page cache and reaches the disk when the
    // kernel writes it back (or never, when the snapshot is deleted first):
    // a take costs the reading of the volume, not its writing.
    const copy_method method = copy_volume_range(ranges[i], image_of(m.snapshot_id), copy_flush::later);
    bool whole = method != copy_method::none;
    if (whole && method == copy_method::sparse) {
      replace_options o;
      o.permissions = 0600;
      durable_file mark(boot_mark_of(m.snapshot_id), o);
      whole = mark.write(this_boot() + "\n") && mark.commit();
    }
    if (!whole) {
      for (const auto& a : added) remove_copy(a.p.snapshot_id);
      remove_copy(m.snapshot_id);
      return VSS_E_UNEXPECTED_PROVIDER_ERROR;
    }
    record r;
    r.number = ++number;
    r.p.snapshot_id = m.snapshot_id;
    r.p.snapshot_set_id = set_id_;
    r.p.snapshots_count = static_cast<std::int32_t>(members_.size());
    r.p.original_volume_name = m.volume;
    r.p.device_object = device_prefix + std::to_wstring(r.number);
    r.p.creation_time = now;
    added.push_back(r);
  }
  records.insert(records.end(), added.begin(), added.end());
  if (!write_index(records)) {
    for (const auto& a : added) remove_copy(a.p.snapshot_id);
    return VSS_E_UNEXPECTED_PROVIDER_ERROR;
  }
  // The index no longer names the snapshots lost with an earlier boot.
  for (const auto& r : lost) remove_copy(r.p.snapshot_id);
  for (const auto& a : added) out.push_back(a.p);
  return S_OK;
}

HRESULT query(std::vector<snapshot_properties>& out) {
  out.clear();
  store_lock lock;
  for (const auto& r : read_index()) out.push_back(r.p);
  return S_OK;
}

HRESULT delete_set(const std::string& set_id, std::int32_t& deleted, std::string& non_deleted) {
  deleted = 0;
  non_deleted = zero_guid;
  store_lock lock;
  std::vector<record> lost;
  auto records = read_index(&lost);
  std::vector<record> kept;
  std::vector<std::string> removed;
  for (auto& r : records) {
    if (r.p.snapshot_set_id == set_id)
      removed.push_back(r.p.snapshot_id);
    else
      kept.push_back(r);
  }
  if (removed.empty()) return VSS_E_OBJECT_NOT_FOUND;
  // The index drops the set first: a copy left behind is only space.
  if (!write_index(kept)) {
    non_deleted = removed.front();
    return VSS_E_UNEXPECTED_PROVIDER_ERROR;
  }
  for (const auto& id : removed) {
    remove_copy(id);
    ++deleted;
  }
  for (const auto& r : lost) remove_copy(r.p.snapshot_id);
  return S_OK;
}

HRESULT find_snapshot(const std::string& snapshot_id, snapshot_properties& out) {
  store_lock lock;
  for (const auto& r : read_index())
    if (r.p.snapshot_id == snapshot_id) {
      out = r.p;
      return S_OK;
    }
  return VSS_E_OBJECT_NOT_FOUND;
}

fs::path snapshot_image(const std::wstring& device_object) {
  std::wstring prefix = device_prefix;
  if (device_object.rfind(prefix, 0) != 0) return {};
  store_lock lock;
  for (const auto& r : read_index())
    if (r.p.device_object == device_object) return image_of(r.p.snapshot_id);
  return {};
}

}  // namespace platform::vss
