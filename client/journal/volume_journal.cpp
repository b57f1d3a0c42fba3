/*
 * Finds out which clusters of a volume changed since an earlier journal position. open() connects
 * to the driver and fills journal_ids, which the per-volume questions consult before asking the
 * driver itself. get_volume_changed_bitmap reads the journal file inside a snapshot and, when the
 * earlier position is no longer in it, bridges the gap with map files and reads again from where
 * those end. Positions reached on the way collect in `journals`. An empty bitmap means that no
 * usable answer exists, which differs from a bitmap without marks.
 */
#include "client/journal/volume_journal.hpp"

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "client/journal/umap_file.hpp"
#include "platform/clock.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "tessel/common/trace_log.hpp"

namespace client::journal {

namespace disks = platform::disks;
using platform::DWORD;

namespace {

// Starts with a backslash because it is appended to device paths that have no trailing one.
const wchar_t* const journal_file = L"\\System Volume Information\\w10.journal";

// Both null and INVALID_HANDLE_VALUE count as closed, since the member starts as null while a
// failed open may give either.
bool valid(device_handle h) { return h != nullptr && h != disks::INVALID_HANDLE_VALUE; }

// GUID text is used as a map key, so its case has to be uniform. The cast to unsigned char is
// needed because tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Total bytes and cluster size of a volume device.
bool volume_geometry(const std::wstring& device, std::uint64_t& total, std::uint32_t& cluster) {
  DWORD error = 0;
  auto files = disks::volume_files::open(device, error);
  if (!files) return false;
  // For example 512 bytes per sector and 8 sectors per cluster give 4096. The total is counted in
  // whole clusters, and a cluster size of zero is reported as failure so that callers do not go on
  // to calculate with it.
  cluster = files->bytes_per_sector() * files->sectors_per_cluster();
  total = files->cluster_count() * cluster;
  return cluster != 0;
}

// Asks the driver about one volume. The 44-byte request holds the number 1 in its first four
// bytes, the GUID in the next sixteen and zeros after that. The 88-byte answer is returned even
// when the call failed, so callers must check `ok` before they read the result at byte 8.
std::vector<std::uint8_t> is_enable(device_handle& device, const std::string& guid_text, bool& ok) {
  platform::GUID g = disks::parse_guid(guid_text);
  std::vector<std::uint8_t> in(44, 0), out(88, 0);
  std::uint32_t one = 1;
  std::memcpy(in.data(), &one, 4);
  std::memcpy(in.data() + 4, &g, 16);
  DWORD size = static_cast<DWORD>(out.size());
  ok = journal_device_ioctl(device, driver::IOCTL_ZKJR_IS_ENABLE, in.data(), static_cast<DWORD>(in.size()),
                            out.data(), size);
  return out;
}

}  // namespace

// Reads up to `count` bytes at `position`. A short read is a success with `done` below `count`; on
// failure `done` is 0.
bool DirectJournalReader::read(std::uint64_t position, std::uint32_t count, std::uint8_t* buffer,
                               std::uint32_t& done) {
  done = 0;
  DWORD got = 0;
  if (!file_.read(position, buffer, count, &got)) {
    trace_log_located(1, L"(%s) error = %u, number_of_bytes_to_read = %lu, start = %llu", path_,
                      platform::GetLastError(), count, position);
    return false;
  }
  done = got;
  return true;
}

volume_journal::~volume_journal() {
  if (valid(journal_device)) disks::CloseHandle(journal_device);
}

// Waits between attempts but not after the last one: 3 tries sleep twice, 10 seconds in all, and
// the default 60 tries sleep for at most 295 seconds. If the device is already open the loop is
// skipped and the volumes are queried again. A volume whose runtime query fails does not make
// open() fail.
bool volume_journal::open(const std::vector<std::string>& volume_guids, int tries) {
  for (int i = 0; i < tries && !valid(journal_device); ++i) {
    journal_device = open_journal_device();
    if (!valid(journal_device) && i + 1 < tries) platform::current_clock().sleep_ms(5000);
  }
  if (!valid(journal_device)) {
    trace_log_located(2, L"CBJ driver is not ready.");
    // Turns INVALID_HANDLE_VALUE into null, the same closed state the object starts with.
    journal_device = nullptr;
    return false;
  }
  journal_mode = true;
  for (auto& guid : volume_guids) query_runtime(guid);
  return true;
}

// Records the journal id of one volume in journal_ids. A volume that gives no record, or whose
// record is not ready or not initialized, is logged and left out, so later questions about it go
// to the driver.
void volume_journal::query_runtime(const std::string& volume_guid) {
  platform::GUID g = disks::parse_guid(volume_guid);
  std::uint8_t in[20] = {};
  std::memcpy(in, &g, 16);
  DWORD capacity = 120;
  std::vector<std::uint8_t> out;
  bool ok = false;
  for (;;) {
    out.assign(capacity, 0);
    DWORD size = capacity;
    ok = journal_device_ioctl(journal_device, driver::IOCTL_ZKJR_RUNTIME, in, sizeof in, out.data(), size);
    // Retries only while the driver says the buffer is too small and there is room to grow. From
    // 120 bytes, a returned size of 1000 leads to 1120 next, while a returned size of 0 leads to
    // 240.
    if (ok || platform::GetLastError() != platform::ERROR_INSUFFICIENT_BUFFER || capacity >= runtime_limit) break;
    // Grown from the larger of what was given and what came back, bounded.
    capacity = std::min<DWORD>(std::max(capacity, size) + 120, runtime_limit);
  }
  driver::runtime_record r{};
  if (ok && out.size() >= sizeof r) std::memcpy(&r, out.data(), sizeof r);
  if (!ok || r.ready == 0 || r.initialized == 0) {
    trace_log_located(1, L"Cannot get runtime info : %S", volume_guid);
    return;
  }
  journal_ids[lower(volume_guid)] = r.state.journal_id;
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Journal id : %S, %I64u", volume_guid, r.state.journal_id);
}

// Accepts volume paths of the form \\?\Volume{GUID} and takes the text between the braces. Any
// other form, or a zero GUID, answers false. A volume already in journal_ids answers true without
// a device call.
bool volume_journal::is_volume_journal_enabled(const std::string& path) {
  if (path.rfind("\\\\?\\Volume{", 0) != 0) return false;
  auto open = path.find('{'), close = path.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return false;
  platform::GUID g = disks::parse_guid(path.substr(open + 1, close - open - 1));
  if (disks::is_zero_guid(g)) return false;
  std::string text = disks::guid_string(g);
  if (journal_ids.count(text)) return true;
  if (!journal_mode) return false;
  bool ok = false;
  auto out = is_enable(journal_device, text, ok);
  if (!ok) {
    trace_log_located(2, L"Unable to enable volume journal. (Error : 0x%08x).", platform::GetLastError());
    return false;
  }
  driver::volume_result r;
  std::memcpy(&r, out.data() + 8, sizeof r);
  // The flag is the low byte alone: 0x101 reads as enabled, 0x100 as not enabled.
  return (r.value & 0xFF) != 0;
}

// Returns the position the previous pass stored for the volume's journal, or a default position
// when the volume is not journaled, the query fails or no earlier pass is known. The id comes from
// journal_ids if open() found it there, otherwise from the driver.
position volume_journal::get_volume_journal(const std::string& volume_guid) {
  position none;
  if (!journal_mode) return none;
  std::string text = lower(volume_guid);
  auto known = journal_ids.find(text);
  if (known != journal_ids.end()) {
    auto p = previous_journals.find(static_cast<std::int64_t>(known->second));
    return p == previous_journals.end() ? none : p->second;
  }
  bool ok = false;
  auto out = is_enable(journal_device, text, ok);
  if (!ok) {
    trace_log_located(1, L"DeviceIoControl(ZKJR_IS_ENABLE) failed, Error(0x%08x).", platform::GetLastError());
    return none;
  }
  trace_log_located(4, L"Send command(ZKJR_IS_ENABLE), Volume id : %S", text);
  driver::volume_result r;
  std::memcpy(&r, out.data() + 8, sizeof r);
  // The device call can succeed while the driver reports a failure of its own, which arrives as a
  // negative status.
  if (r.status < 0) {
    trace_log_located(1, L"Error: 0x%08x", static_cast<std::uint32_t>(r.status));
    return none;
  }
  bool enabled = (r.value & 0xFF) != 0;
  trace_log_located(4, L"Journal Id : %I64u", r.journal_id);
  trace_log_located(4, L"Enable : %s", enabled ? L"true" : L"false");
  auto p = previous_journals.find(static_cast<std::int64_t>(r.journal_id));
  return enabled && p != previous_journals.end() ? p->second : none;
}

// Parses the journal from `previous` on while the marker sets bits in the bitmap. The bitmap is
// handed out only if `previous` was found in the same journal; otherwise the marks would not cover
// the whole span since then. `reached` and `found` tell the caller which of these cases an empty
// result stands for.
std::vector<std::uint8_t> volume_journal::read_journal_bitmap(disks::volume_file_reader& file,
                                                              const std::wstring& path, std::uint32_t cluster_size,
                                                              const position& previous,
                                                              const std::uint64_t& volume_size,
                                                              const std::uint64_t& base, position& reached,
                                                              bool& found) {
  found = false;
  auto bitmap = new_journal_bitmap(volume_size, cluster_size);
  if (bitmap.empty()) return {};
  DirectJournalReader reader(file, path);
  journal_area_marker marker(bitmap, cluster_size, volume_size, base);
  if (!parse_journal(reader, previous, nullptr, cluster_size, reached, found, false, &marker)) {
    trace_log_located(2, L"Failed to get journal bitmap.");
    return {};
  }
  // Stored even when `previous` was not found, so the next pass has a position to start from.
  journals[reached.id] = reached;
  if (found && reached.id == previous.id) return bitmap;
  return {};
}

std::vector<std::uint8_t> volume_journal::get_volume_changed_bitmap(std::uint64_t base,
                                                                    const std::string& snapshot_path,
                                                                    std::uint32_t cluster_size,
                                                                    const position& previous,
                                                                    const std::wstring& volume_root) {
  std::wstring device = platform::utf8_to_wide(snapshot_path);
  std::wstring path = device + journal_file;
  if (!journal_mode) return {};
  std::uint64_t volume_size = 0;
  std::uint32_t cluster = 0;
  if (!volume_geometry(device, volume_size, cluster)) return {};
  DWORD error = 0;
  auto file = disks::volume_file_reader::open(path, error);
  if (!file) {
    if (error != platform::ERROR_FILE_NOT_FOUND && error != platform::ERROR_PATH_NOT_FOUND)
      trace_log_located(2, L"Journal file(%s) is not ready.", path);
    return {};
  }
  position reached;
  bool found = false;
  auto result = read_journal_bitmap(*file, path, cluster_size, previous, volume_size, base, reached, found);
  // The map files can help only when there was a previous position, the journal is still the same
  // one and that position is merely gone from it. A different journal id ends here with an empty
  // result.
  if (result.empty() && previous.id != 0 && reached.id == previous.id && !found) {
    trace_log_located(2, L"Try to get changed area from umap files...");
    position end;
    // The map files of the volume the snapshot was taken of.
    auto areas = get_umap_changed_areas(volume_root.empty() ? device + L"\\" : volume_root, previous, end);
    if (areas.empty()) {
      trace_log_located(2, L"Cannot get changed area from umap files.");
      return {};
    }
    // The map files cover the changes from `previous` to `end`, and this second read covers those
    // from `end` on. It builds a new bitmap, so the map areas have to be marked afterwards.
    result = read_journal_bitmap(*file, path, cluster_size, end, volume_size, base, reached, found);
    if (result.empty()) {
      trace_log_located(2, L"Cannot get changed area from umap files.");
      return {};
    }
    for (auto& a : areas)
      mark_journal_area(result, cluster_size, volume_size, base, static_cast<std::uint64_t>(a.start),
                        static_cast<std::uint64_t>(a.length));
  }
  return result;
}

bool volume_journal::read_journal_file(const std::wstring& snapshot_device, position& reached) {
  std::uint64_t total = 0;
  std::uint32_t cluster = 0;
  if (!volume_geometry(snapshot_device, total, cluster)) {
    trace_log_located(1, L"GetDiskFreeSpace failed for %s", snapshot_device + L"\\");
    return false;
  }
  std::wstring path = snapshot_device + journal_file;
  DWORD error = 0;
  auto file = disks::volume_file_reader::open(path, error);
  if (!file) {
    // A volume the journal driver does not follow has no journal file: the
    // pass then goes by the volume's used clusters, nothing is wrong.
    if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND)
      trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Journal file does not exist: %s", path);
    else
      trace_log_located(2, L"Journal file(%s) is not ready. %d", path, error);
    return false;
  }
  DirectJournalReader reader(*file, path);
  bool found = false;
  // With a default start position and no marker, the parse yields `reached` and no bitmap.
  return parse_journal(reader, position{}, nullptr, cluster, reached, found, true, nullptr);
}

void mask_with_journal(std::vector<std::uint8_t>& volume_bitmap, const std::vector<std::uint8_t>& journal_bitmap) {
  // Skips the 16-byte header. Each byte holds eight clusters: 0xFF in the volume bitmap and 0x05
  // in the journal bitmap leave 0x05.
  for (std::size_t i = 16; i < volume_bitmap.size(); ++i)
    volume_bitmap[i] &= i < journal_bitmap.size() ? journal_bitmap[i] : 0;
}

}  // namespace client::journal
