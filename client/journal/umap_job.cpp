/*
 * Folds what was written to the local volumes since the previous run into a map file per volume.
 * execute() takes its locks, lists the volumes, opens the journal device and reads one checkpoint
 * for all of them. Per volume it then loads or starts an image, asks continuous_data_replication
 * for the bitmap from the header's position on, marks the changed areas in the image and writes it
 * back. Bits and position belong together: both change in memory first and reach the disk in one
 * write_umap_file call.
 */
#include "client/journal/umap_job.hpp"

#include <chrono>
#include <cstring>
#include <map>

#include "client/analysis/cluster_bitmap.hpp"
#include "client/journal/continuous_data_replication.hpp"
#include "client/journal/umap_file.hpp"
#include "platform/clock.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/utf.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace client::journal {

namespace disks = platform::disks;

namespace {

constexpr std::uint64_t max_area = 0x2000000;

// Whole days by integer division: 86399 gives 0 and 86400 gives 1. The division knows no time
// zone, so the seconds passed in must already be local wall-clock seconds.
std::uint64_t local_day(std::uint64_t seconds) { return seconds / 86400; }

// Day number of the local date. localtime_r breaks the time into local fields and timegm reads
// those fields back as if they were UTC, so the number changes at local midnight: 23:30 UTC in a
// zone two hours ahead already counts as the next day.
std::uint64_t today() {
  auto now = std::chrono::system_clock::to_time_t(platform::current_clock().utc_now());
  std::tm local{};
  if (!localtime_r(&now, &local)) throw std::runtime_error("could not convert calendar time to local time");
  return local_day(static_cast<std::uint64_t>(timegm(&local)));
}

// Scope lock on a named mutex. The destructor unlocks only what lock() reported as taken, so a
// mutex this object does not own is not released.
class held {
 public:
  explicit held(const wchar_t* name) : mutex_(name) { locked_ = mutex_.lock(); }
  ~held() {
    if (locked_) mutex_.unlock();
  }

 private:
  tessel::windows::mutex mutex_;
  bool locked_ = false;
};

}  // namespace

umap_job::umap_job() : tessel::job(L"umap_job", L"") {}

void umap_job::archive_umap_files(const std::filesystem::path& file0) {
  client::journal::archive_umap_files(file0, UMapNumber);
}

void umap_job::execute() {
  if (!journal_usable()) return;
  held cbj(L"cbj");
  // Declared after cbj and therefore released before it.
  held umap(L"umap");

  std::map<std::wstring, std::wstring> volumes;  // id -> path
  if (auto local = tessel::windows::storage::get_local())
    for (auto& v : local->get_volumes()) {
      auto fs = v->file_system();
      // A volume listed more than once keeps its first path, so its map file is updated once per
      // run.
      if ((fs == L"NTFS" || fs == L"ReFS" || fs == L"CSVFS") && !volumes.count(v->id())) volumes[v->id()] = v->path();
    }
  if (volumes.empty()) return;

  tessel::windows::registry key;
  if (key.open(L"Software\\Orvane")) {
    // Reset before the value is read, so deleting the registry value takes effect at the next run.
    // A value at or below the minimum is ignored.
    UMapNumber = umap_minimum_files;
    auto& value = key[L"UMapNumber"];
    if (value.exists() && value.is_dword() && value.to_dword() > umap_minimum_files) UMapNumber = value.to_dword();
  }

  device_handle device = open_journal_device();
  if (device == disks::INVALID_HANDLE_VALUE || device == nullptr) {
    trace_log_located(2, L"CBJ driver is not ready.");
    return;
  }
  auto checkpoint = read_journal_checkpoint(device);
  for (auto& [id, path] : volumes) {
    std::wstring root = path;
    if (root.empty() || root.back() != L'\\') root += L'\\';
    std::uint64_t total = 0;
    if (!disks::GetDiskFreeSpaceExW(root, nullptr, &total, nullptr)) continue;
    platform::GUID guid = disks::parse_guid(platform::wide_to_utf8(tessel::windows::volume_id_from_path(path)));
    auto runtime = get_journal_runtime(device, reinterpret_cast<const std::uint8_t*>(&guid));
    if (runtime.size() < driver::runtime_extents_at) continue;
    driver::runtime_record record;
    std::memcpy(&record, runtime.data(), sizeof record);

    auto file0 = umap_path(root, 0);
    umap_image image;
    if (std::filesystem::exists(file0)) {
      image = read_umap_file(file0);
      auto h = read_header(image);
      // An existing map is continued only for the same journal and the same volume size; otherwise
      // its bits describe another layout, and the files are removed and begun anew.
      if (!image.empty() && h.journal_id == record.state.journal_id && h.volume_size == total) {
        if (local_day(h.day_time) != today()) {
          archive_umap_files(file0);
          image = new_umap(total, runtime, h.first_key, h.latest_key, h.loop);
        }
      } else {
        remove_umap_files(file0);
        image.clear();
      }
    }
    // With no map to continue, both keys start at the journal's first key.
    if (image.empty())
      image = new_umap(total, runtime, record.state.first_key, record.state.first_key, record.state.loop);
    auto h = read_header(image);

    position from;
    from.__set_id(static_cast<std::int64_t>(h.journal_id));
    from.__set_first_key(static_cast<std::int64_t>(h.first_key));
    from.__set_latest_key(static_cast<std::int64_t>(h.latest_key));
    from.__set_lowest_valid_key(0);
    from.__set_loop(static_cast<std::int64_t>(h.loop));
    bool repeat = false;
    continuous_data_replication cdr(&repeat, true);
    auto bitmap = cdr.get_volume_journal_bitmap(device, platform::wide_to_utf8(root), from, checkpoint);
    // The reply begins with two 64-bit numbers, the first cluster and the cluster count, and the
    // bits follow at byte 16. Without that header the map cannot be brought up to date, so its
    // files go and the next run starts a new one.
    if (bitmap.size() < 16) {
      remove_umap_files(file0);
      continue;
    }
    std::int64_t first = 0, count = 0;
    std::memcpy(&first, bitmap.data(), 8);
    std::memcpy(&count, bitmap.data() + 8, 8);
    changed_areas areas;
    std::uint64_t sum = 0;
    bitmap_to_changed_areas(areas, record.file_area_offset, bitmap.data() + 16, static_cast<std::uint64_t>(first),
                            static_cast<std::uint64_t>(count), record.cluster_size, record.cluster_size, max_area, sum);
    for (auto& a : areas)
      mark_umap_area(image.data() + umap_bitmap_at, static_cast<std::uint64_t>(a.start),
                     static_cast<std::uint64_t>(a.length), h.resolution);
    auto& end = checkpoint[static_cast<std::int64_t>(h.journal_id)];
    h.first_key = static_cast<std::uint64_t>(end.first_key);
    h.latest_key = static_cast<std::uint64_t>(end.latest_key);
    h.loop = static_cast<std::uint64_t>(end.loop);
    write_header(image, h);
    write_umap_file(file0, image);
  }
  disks::CloseHandle(device);
}

}  // namespace client::journal
