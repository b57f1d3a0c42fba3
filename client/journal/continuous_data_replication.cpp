#include "client/journal/continuous_data_replication.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/analysis/client_disks_op.hpp"
#include "client/analysis/analysis_helpers.hpp"
#include "client/analysis/dynamic_volume.hpp"
#include "client/journal/enable_journals.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/windows/mutex.hpp"

namespace client::journal {

namespace disks = platform::disks;
using tessel::windows::storage;
using client::detail::ldm_data_type;
using client::detail::ldm_metadata_type;
using client::detail::msr_type;
using client::detail::same_guid_type;

namespace {

std::atomic<bool> usable{false};

constexpr std::uint32_t max_block = 0x400000;
// The pieces a partition without a volume is compared in, as the first
// pass reads it.
constexpr std::uint64_t compare_block = 0x100000;
constexpr std::uint64_t mib = 0x100000;
// The sum given to a listed block the replica holds no sum of: no sum of
// any bytes equals it, so a worker sends the block and sums what it sent.
const std::string unsent = "unsent";

std::string md5_of(const char* data, std::size_t size) {
  tessel::md5 digest;
  digest.update(data, static_cast<std::uint32_t>(size));
  digest.finalize();
  return digest.hex_digest();
}

// The areas of a disk's partition table: its first sector (an MBR disk's
// table), on a GPT disk the protective MBR, the header and the entry array
// up to the first usable sector, and the backup entry array and header from
// the end of the usable area to the end of the disk (the last 33 sectors
// when the table does not read; at most 1 MiB).
std::vector<std::pair<std::uint64_t, std::uint64_t>> table_areas(disk::universal_rw& reader, std::uint64_t size,
                                                                 std::uint32_t sector, bool gpt_style) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (size == 0) return out;
  if (sector == 0) sector = 512;
  disks::partition_table t;
  std::string error;
  auto read = [&](std::uint64_t at, void* buffer, std::size_t bytes) {
    std::uint32_t got = 0;
    return bytes <= 0xFFFFFFFFu && reader.read(at, static_cast<std::uint32_t>(bytes), buffer, got) && got == bytes;
  };
  const bool parsed = disks::read_partition_table(read, size, sector, t, error);
  const bool gpt = parsed ? t.style == disks::table_style::gpt : gpt_style;
  std::uint64_t head = sector;
  if (gpt) head = parsed ? std::max<std::uint64_t>(t.first_usable, 2ull * sector) : 34ull * sector;
  head = std::min({head, size, mib});
  out.emplace_back(0, head);
  if (!gpt) {
    // Every extended boot record of each extended partition's chain, as
    // the MBR names the partition now.
    std::vector<std::uint8_t> first(std::max<std::uint32_t>(sector, 512));
    if (read(0, first.data(), first.size()) && disks::has_boot_signature(first.data()))
      for (int i = 0; i < 4; ++i) {
        const auto slot = disks::slot_at(first.data(), i);
        if ((slot.type != 0x05 && slot.type != 0x0F) || slot.empty()) continue;
        const std::uint64_t from = std::uint64_t{slot.start} * sector,
                            to = std::min(size, from + std::uint64_t{slot.count} * sector);
        for (std::uint64_t at : extended_boot_records(reader, from, to, sector))
          if (at >= head && at + sector <= size) out.emplace_back(at, sector);
      }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  if (gpt) {
    const std::uint64_t least = std::min<std::uint64_t>(size, 33ull * sector);
    std::uint64_t from = size - least;
    if (parsed && t.first_usable + t.usable_length < from) from = t.first_usable + t.usable_length;
    from = std::max(from, size - std::min(size, mib));
    from = std::max(from, head);
    if (from < size) out.emplace_back(from, size - from);
  }
  return out;
}

// A partition without a volume that the first pass reads from the disk:
// not an extended container, a dynamic disk's data or the reserved one.
bool read_from_disk(storage::disk& d, storage::partition& p) {
  const auto style = d.partition_style();
  if (style == 1) {
    const auto type = p.mbr_type();
    return type != 0x05 && type != 0x0F && type != 0x42;
  }
  if (style == 2)
    return !same_guid_type(p.gpt_type(), msr_type) && !same_guid_type(p.gpt_type(), ldm_data_type) &&
           !same_guid_type(p.gpt_type(), ldm_metadata_type);
  return false;
}

// The partitions that no journal follows, per disk key, as this process
// last saw them (any job's look): one not among them is new. Never
// destroyed: a job's thread may still look while the process ends.
std::mutex& seen_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<std::string, std::set<std::string>>& seen_partitions() {
  static auto* seen = new std::map<std::string, std::set<std::string>>;
  return *seen;
}

std::string partition_identity(storage::partition& p) {
  return std::to_string(p.offset()) + ":" + std::to_string(p.size()) + ":" + platform::wide_to_utf8(p.guid()) + ":" +
         platform::wide_to_utf8(p.gpt_type()) + ":" + std::to_string(p.mbr_type());
}

// The volumes of a disk key that were last read from the disk because no
// reader knows their file system, as this process saw them: the job is
// told once when a volume comes to be read so. Never destroyed, as above.
std::set<std::string>& read_from_disk_volumes() {
  static auto* told = new std::set<std::string>;
  return *told;
}

// A partition compared from the disk whose compare found the replica
// holding all of it: its change marks then (its first bytes, where a file
// system keeps its own marks of writes, and the used-block map), the
// replica's sums it was compared with, when it began and what it took.
// Until the marks or the sums differ it is taken as unchanged, and read
// again only once the re-compare period has passed: at most a twentieth
// of the time goes to reading what the system cannot tell changed. Never
// destroyed, as above.
struct compare_record {
  std::string marks, held;
  std::chrono::steady_clock::time_point at;
  double seconds = 0;
};
std::map<std::string, compare_record>& compare_records() {
  static auto* records = new std::map<std::string, compare_record>;
  return *records;
}
std::chrono::steady_clock::duration recompare_period(double seconds) {
  const auto took = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(19 * seconds));
  return std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(30), took);
}
// The bytes of a partition's head read as its change marks.
constexpr std::uint64_t marks_bytes = 64 * 1024;

// What could not be read, with the calls in a row it failed in.
std::map<std::string, int>& read_failures() {
  static auto* failures = new std::map<std::string, int>;
  return *failures;
}
constexpr int failures_that_end_the_job = 3;

// Whether a reader knows the file system of the partition's volume (its
// journal lives in it and its used clusters come from it). A volume the
// storage does not list is taken as known: its journal decides.
bool file_system_known(const std::wstring& path, const storage::volume_list& volumes) {
  for (const auto& v : volumes) {
    if (!v) continue;
    bool mine = client::detail::access_key(v->path()) == client::detail::access_key(path);
    for (const auto& a : v->access_paths()) mine = mine || client::detail::access_key(a) == client::detail::access_key(path);
    if (!mine) continue;
    const std::wstring fs = client::detail::lower(v->file_system());
    return fs == L"ntfs" || fs == L"refs" || fs == L"csvfs" || fs == L"fat" || fs == L"fat32" || fs == L"exfat";
  }
  return true;
}

struct scope {
  explicit scope(const wchar_t* name) : name_(name) { trace_log_located(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s", name_); }
  ~scope() { trace_log_located(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s - Exit.", name_); }
  const wchar_t* name_;
};

bool valid(device_handle h) { return h != nullptr && h != disks::INVALID_HANDLE_VALUE; }

// The GUID between the braces of a volume path; false when there is none.
bool volume_guid(const std::wstring& path, platform::GUID& guid) {
  auto open = path.find(L'{'), close = path.rfind(L'}');
  if (open == std::wstring::npos || close == std::wstring::npos || close <= open + 1) return false;
  guid = disks::parse_guid(platform::wide_to_utf8(path.substr(open + 1, close - open - 1)));
  return !disks::is_zero_guid(guid);
}

std::wstring device_path(const std::vector<std::wstring>& access_paths) {
  for (auto& p : access_paths)
    if (p.rfind(L"\\\\?\\", 0) == 0) return p;
  return {};
}

// A volume sent whole: `read` gets the disk analysis of a first pass (no
// journal, nothing excluded) and fills its result with the volume's used
// clusters; false when it gives nothing or fails.
template <class Read>
bool read_whole_volume(const std::wstring& path, Read read) {
  try {
    progress_map none;
    cloud::quill::get_disks_changed_areas_parameters plain;
    client_disks_op op(none, plain, nullptr, max_block, "");
    if (read(op)) return true;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The volume %s cannot be read whole.", path);
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The volume %s cannot be read whole: %S", path,
                      std::string(e.what()));
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The volume %s cannot be read whole.", path);
  }
  return false;
}

}  // namespace

void set_journal_usable(bool value) { usable = value; }
bool journal_usable() { return usable; }

continuous_data_replication::continuous_data_replication(bool* repeat, bool no_umap_fallback)
    : repeat_(repeat), no_umap_fallback_(no_umap_fallback) {}

block_map continuous_data_replication::get_changeds(disk_map disks_map, const journal_map& previous,
                                                    journal_map current) {
  scope trace(L"continuous_data_replication::get_changeds");
  tessel::windows::mutex cbj(L"cbj");
  struct held {
    tessel::windows::mutex& m;
    bool locked;
    ~held() {
      if (locked) m.unlock();
    }
  } lock{cbj, cbj.lock()};
  take_sent_sums();
  blocks_.clear();
  processed_volumes_.clear();
  compared_.clear();
  journals_ = current.empty() ? get_journal_checkpoint() : std::move(current);
  for (auto& [identity, disk] : disks_map)
    if (disk) _get_changed_blocks_tracks(identity, *disk, disks_map, previous);
  return std::move(blocks_);
}

void continuous_data_replication::forget_compares() {
  std::lock_guard<std::mutex> g(seen_lock());
  compare_records().clear();
}

void continuous_data_replication::hold_replica_sums(const std::string& key,
                                                    const std::vector<cloud::quill::data_checksum>& sums) {
  auto& held = replica_sums_[key];
  held.clear();
  for (const auto& s : sums)
    if (s.length > 0 && s.start >= 0 && !s.checksum.empty()) held[s.start] = {s.length, s.checksum};
}

std::vector<cloud::quill::data_checksum> continuous_data_replication::replica_sums(const std::string& key) {
  take_sent_sums();
  std::vector<cloud::quill::data_checksum> out;
  auto held = replica_sums_.find(key);
  auto compared = compared_.find(key);
  if (held == replica_sums_.end() || compared == compared_.end()) return out;
  for (const auto& [at, sum] : held->second) {
    if (!compared->second.count(at) || sum.length > 0x7FFFFFFF) continue;
    cloud::quill::data_checksum c;
    c.start = at;
    c.length = static_cast<std::int32_t>(sum.length);
    c.checksum = sum.sum;
    out.push_back(std::move(c));
  }
  return out;
}

void continuous_data_replication::forget_covered(const std::string& key, const replication_blocks& blocks) {
  auto held = replica_sums_.find(key);
  if (held == replica_sums_.end() || held->second.empty()) return;
  std::set<const replication_block*> listed;
  for (const auto& l : listed_)
    if (l.key == key) listed.insert(l.block.get());
  for (const auto& k : kept_under_)
    if (k.key == key) listed.insert(k.block.get());
  auto& sums = held->second;
  for (const auto& b : blocks) {
    if (listed.count(b.get()) || b->length <= 0) continue;
    // (A piece is at most 1 MiB long: one that covers the block starts
    // less than that before it.)
    for (auto it = sums.lower_bound(b->offset - static_cast<std::int64_t>(mib));
         it != sums.end() && it->first < b->offset + b->length;) {
      if (it->first + it->second.length > b->offset)
        it = sums.erase(it);
      else
        ++it;
    }
  }
}

void continuous_data_replication::failed(const std::string& what, const std::string& reason) {
  quiescent_ = false;
  ++inconsistencies_;
  int times = 0;
  {
    std::lock_guard<std::mutex> g(seen_lock());
    times = ++read_failures()[what];
    if (times >= failures_that_end_the_job) read_failures().erase(what);
  }
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S (%d in a row)", reason, times);
  if (times >= failures_that_end_the_job) throw std::runtime_error(reason);
}

void continuous_data_replication::read_again(const std::string& what) {
  std::lock_guard<std::mutex> g(seen_lock());
  read_failures().erase(what);
}

void continuous_data_replication::take_sent_sums() {
  for (const auto& l : listed_) {
    const auto& sum = l.block->checksum;
    if (sum.empty() || sum == l.given || sum == unsent) continue;
    replica_sums_[l.key][l.block->offset] = {l.block->length, sum};
  }
  listed_.clear();
  // A block at the image's start that sent other bytes than the pieces
  // under it held when it was listed (or was not sent at all) leaves their
  // sums unknown.
  for (const auto& k : kept_under_) {
    if (k.block->checksum == k.expected) continue;
    auto& sums = replica_sums_[k.key];
    for (const auto& [at, was] : k.pieces) {
      auto it = sums.find(at);
      if (it != sums.end() && it->second.length == was.length && it->second.sum == was.sum) sums.erase(it);
    }
  }
  kept_under_.clear();
}

void continuous_data_replication::keep_sums_under(const std::string& key, disk::universal_rw* reader,
                                                  const replication_block_ptr& block) {
  auto held = replica_sums_.find(key);
  // (The block is read at its own place in the key's image.)
  if (!reader || held == replica_sums_.end() || block->start != block->offset || block->length <= 0) return;
  auto& sums = held->second;
  const std::int64_t from = block->offset, to = block->offset + block->length;
  std::vector<std::pair<std::int64_t, replica_sum>> under;
  std::int64_t low = from, high = to;
  for (auto it = sums.lower_bound(from - static_cast<std::int64_t>(mib)); it != sums.end() && it->first < to; ++it)
    if (it->first + it->second.length > from) {
      under.push_back(*it);
      low = std::min(low, it->first);
      high = std::max(high, it->first + it->second.length);
    }
  if (under.empty() || low < 0 || high - low > static_cast<std::int64_t>(2 * mib)) return;
  // The pieces and the block read at once: a piece whose bytes the disk no
  // longer holds loses its sum now.
  std::string bytes(static_cast<std::size_t>(high - low), '\0');
  std::uint32_t got = 0;
  if (!reader->read(static_cast<std::uint64_t>(low), static_cast<std::uint32_t>(bytes.size()), bytes.data(), got) ||
      got != bytes.size())
    return;
  kept_under k{key, block, md5_of(bytes.data() + (from - low), static_cast<std::size_t>(block->length)), {}};
  for (const auto& piece : under) {
    if (md5_of(bytes.data() + (piece.first - low), static_cast<std::size_t>(piece.second.length)) == piece.second.sum)
      k.pieces.push_back(piece);
    else
      sums.erase(piece.first);
  }
  block->__set_checksum(unsent);
  kept_under_.push_back(std::move(k));
}

namespace {

// The sums of the pieces (empty for one that does not read), read and
// summed by a few threads of their own when there are many: a compare
// costs about one read of the pieces, not their read and their sums one
// after the other.
std::vector<std::string> piece_sums(disk::universal_rw& reader, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pieces) {
  std::vector<std::string> out(pieces.size());
  auto sum_of = [&](disk::universal_rw& rw, std::size_t i, std::string& buffer) {
    const auto [at, length] = pieces[i];
    if (length == 0 || length > 0x7FFFFFFFu) return;
    buffer.resize(static_cast<std::size_t>(length));
    std::uint32_t got = 0;
    if (rw.read(at, static_cast<std::uint32_t>(length), buffer.data(), got) && got == length)
      out[i] = md5_of(buffer.data(), got);
  };
  const unsigned helpers = pieces.size() < 16 ? 0 : std::min(3u, std::max(1u, std::thread::hardware_concurrency() / 2));
  std::vector<std::shared_ptr<disk::universal_rw>> readers;
  for (unsigned i = 0; i < helpers; ++i)
    if (auto r = reader.clone()) readers.push_back(std::move(r));
  std::atomic<std::size_t> next{0};
  auto work = [&](disk::universal_rw& rw) {
    std::string buffer;
    for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) sum_of(rw, i, buffer);
  };
  std::vector<std::thread> threads;
  for (auto& r : readers) threads.emplace_back([&work, r] { work(*r); });
  work(reader);
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace

void continuous_data_replication::compare_from_disk(const std::string& key, disk::universal_rw& reader,
                                                    const byte_pieces& pieces, std::int64_t shift,
                                                    replication_blocks& out, std::string* sums) {
  auto& held = replica_sums_[key];
  auto& compared = compared_[key];
  const auto read = piece_sums(reader, pieces);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& [at, length] = pieces[i];
    if (length == 0 || length > 0x7FFFFFFFu) continue;
    const std::string& sum = read[i];
    if (sums) *sums += sum + ";";
    const std::int64_t image_at = static_cast<std::int64_t>(at) + shift;
    compared.insert(image_at);
    auto it = held.find(image_at);
    const bool known = it != held.end() && it->second.length == static_cast<std::int64_t>(length);
    // (One that does not read is listed: its send reports it.)
    if (known && !sum.empty() && it->second.sum == sum) continue;
    auto b = std::make_shared<replication_block>(static_cast<std::int64_t>(at), static_cast<std::int64_t>(length),
                                                 static_cast<std::int64_t>(at));
    const std::string given = known ? it->second.sum : unsent;
    b->__set_checksum(given);
    listed_.push_back({key, b, given});
    out.push_back(b);
  }
}

bool continuous_data_replication::unchanged_since_last_compare(const std::string& record, const std::string& key,
                                                               const byte_pieces& pieces, std::int64_t shift,
                                                               const std::string& marks) {
  const std::string held = held_digest(key, pieces, shift);
  std::lock_guard<std::mutex> g(seen_lock());
  auto it = compare_records().find(record);
  if (it == compare_records().end() || it->second.marks != marks || it->second.held != held) return false;
  const auto since = std::chrono::steady_clock::now() - it->second.at;
  if (since >= recompare_period(it->second.seconds)) return false;
  auto& compared = compared_[key];
  for (const auto& [at, length] : pieces) compared.insert(static_cast<std::int64_t>(at) + shift);
  return true;
}

void continuous_data_replication::remember_compare(const std::string& record, const std::string& key,
                                                   const byte_pieces& pieces, std::int64_t shift,
                                                   const std::string& marks, bool clean,
                                                   std::chrono::steady_clock::time_point began) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string held = clean ? held_digest(key, pieces, shift) : std::string();
  std::lock_guard<std::mutex> g(seen_lock());
  if (clean)
    compare_records()[record] = {marks, held, began, seconds};
  else
    compare_records().erase(record);
}

std::string continuous_data_replication::held_digest(const std::string& key, const byte_pieces& pieces,
                                                     std::int64_t shift) {
  auto& held = replica_sums_[key];
  tessel::md5 digest;
  for (const auto& [at, length] : pieces) {
    auto it = held.find(static_cast<std::int64_t>(at) + shift);
    const std::string entry = std::to_string(at) + ":" + std::to_string(length) + "=" +
                              (it == held.end() ? std::string("-") : it->second.sum) + ";";
    digest.update(entry.data(), static_cast<std::uint32_t>(entry.size()));
  }
  digest.finalize();
  return digest.hex_digest();
}

storage::disk& continuous_data_replication::listed_disk(const std::string& key, storage::disk& given,
                                                        bool table_changed) {
  if (table_changed) {
    relisted_.erase(key);
    try {
      const disk::disk_uri wanted(key);
      if (auto s = storage::get_local())
        for (const auto& d : s->get_disks())
          if (d && disk::disk_uri(*d) == wanted) {
            relisted_[key] = d;
            break;
          }
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The disk %S cannot be listed again: %S", key,
                        std::string(e.what()));
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The disk %S cannot be listed again.", key);
    }
  }
  auto it = relisted_.find(key);
  return it != relisted_.end() ? *it->second : given;
}

bool continuous_data_replication::inconsistent(const std::wstring& path, std::int64_t id) {
  quiescent_ = false;
  ++inconsistencies_;
  const std::string name = platform::wide_to_utf8(path);
  message_(tessel::TRACE_LOG_LEVEL_ERROR,
           common::record_format("Volume %1% appears corrupted or contains inconsistent data.") % name);
  // The driver's current position of the journal was read before any of
  // the volume is: sent whole from now on, the volume needs nothing the
  // journal lost, and its journal leads on from that position.
  if (id != 0 && journals_.count(id)) {
    message_(tessel::TRACE_LOG_LEVEL_ERROR,
             common::record_format("Volume %1% is sent again in full: its journal no longer tells what changed.") %
                 name);
    return true;
  }
  drop(id);
  return false;
}

void continuous_data_replication::drop(std::int64_t id) {
  if (id != 0)
    journals_.erase(id);
  else
    journals_.clear();  // which journal it was is unknown: no position is trusted
}

std::int64_t continuous_data_replication::journal_id_of(device_handle& device, const std::wstring& path,
                                                        bool* answered) {
  if (answered) *answered = false;
  platform::GUID guid;
  if (!valid(device) || !volume_guid(path, guid)) return 0;
  std::uint8_t in[24] = {};
  std::uint32_t one = 1;
  std::memcpy(in, &one, 4);
  std::memcpy(in + 4, &guid, 16);
  std::uint8_t out[48] = {};
  platform::DWORD size = sizeof out;
  if (!journal_device_ioctl(device, driver::IOCTL_ZKJR_IS_ENABLE, in, sizeof in, out, size)) return 0;
  driver::volume_result r;
  std::memcpy(&r, out + 8, sizeof r);
  if (r.status < 0) return 0;
  if (answered) *answered = true;
  return r.value ? static_cast<std::int64_t>(r.journal_id) : 0;
}

std::int64_t continuous_data_replication::start_journal(device_handle& device, const std::wstring& path) {
  platform::GUID guid;
  if (!volume_guid(path, guid)) return 0;
  auto open = path.find(L'{'), close = path.rfind(L'}');
  enable_journals({platform::wide_to_utf8(path.substr(open + 1, close - open - 1))});
  const std::int64_t id = journal_id_of(device, path);
  if (id == 0) return 0;
  // Its changes from here on are in the journal; the volume is read after.
  auto now = get_journal_checkpoint();
  auto it = now.find(id);
  if (it == now.end()) return 0;
  journals_[id] = it->second;
  return id;
}

track_ptr continuous_data_replication::track_of(device_handle& device, const std::wstring& path,
                                                const journal_map& previous) {
  auto cached = tracks_.find(path);
  if (cached != tracks_.end()) {
    auto id = static_cast<std::int64_t>(cached->second->journal_id);
    if (previous.count(id) && journals_.count(id)) return cached->second;
  }
  platform::GUID guid;
  if (!volume_guid(path, guid)) return nullptr;
  auto runtime = get_journal_runtime(device, reinterpret_cast<const std::uint8_t*>(&guid));
  auto track = runtime.empty() ? nullptr : changed_blocks_track::from_runtime(runtime, path, no_umap_fallback_);
  if (!track) {
    tracks_.erase(path);
    return nullptr;
  }
  tracks_[path] = track;
  return track;
}

changed_areas continuous_data_replication::_get_journal_changed_blocks(device_handle& device, const std::wstring& path,
                                                                       const journal_map& previous, std::int64_t& resync,
                                                                       bool* unfollowed) {
  resync = 0;
  if (unfollowed) *unfollowed = false;
  auto open = path.find(L'{');
  if (open == std::wstring::npos || path.find(L'}', open) == std::wstring::npos) return {};
  auto track = track_of(device, path, previous);
  if (!track) {
    // No runtime record: its changes cannot be read.
    bool answered = false;
    std::int64_t known = journal_id_of(device, path, &answered);
    if (answered && known == 0) {
      // The driver keeps no journal of it: a volume that appeared, or was
      // made again under a new identity, since the journals were started.
      // Its journal starts now and the volume is read in full once.
      known = no_journal_.count(path) ? 0 : start_journal(device, path);
      if (known == 0) {
        no_journal_.insert(path);
        if (unfollowed) *unfollowed = true;
        return {};
      }
      ++inconsistencies_;
      message_(tessel::TRACE_LOG_LEVEL_WARNING,
               common::record_format("Volume %1% is new: it is sent in full.") % platform::wide_to_utf8(path));
      resync = known;
      return {};
    }
    if (inconsistent(path, known)) resync = known;
    return {};
  }
  auto id = static_cast<std::int64_t>(track->journal_id);
  auto p = previous.find(id);
  auto c = journals_.find(id);
  if (p == previous.end() || c == journals_.end()) {
    if (inconsistent(path, id)) resync = id;
    return {};
  }
  try {
    return track->get_changed_areas(p->second, c->second, repeat_ && *repeat_);
  } catch (const std::exception&) {
    if (inconsistent(path, id)) resync = id;
    return {};
  }
}

void continuous_data_replication::_get_changed_blocks_tracks(const std::string& identity, storage::disk& disk,
                                                             const disk_map& disks_map, const journal_map& previous) {
  if (!journal_usable()) return;
  disk::disk_uri uri(identity);
  // The blocks go under the caller's own text of the identity: the same
  // disk may be named in more than one form.
  const std::string& key = identity;
  auto& list = blocks_[key];
  // Blocks at the same place in the key's image as on the disk.
  replication_blocks head_blocks;
  device_handle device = open_journal_device();
  if (!valid(device)) {
    trace_log_located(1, L"Failed to CreateFileW(%s), Error(0x%08x).", driver::device_name, platform::GetLastError());
    // The disk's volumes cannot be read: nothing of this pass may be
    // taken as the next start.
    inconsistent(platform::utf8_to_wide(key), 0);
    return;
  }
  struct closing {
    device_handle h;
    ~closing() { disks::CloseHandle(h); }
  } close_device{device};
  // The disk as the table areas and the pieces compared from it are read.
  std::shared_ptr<disk::universal_rw> disk_reader;
  if (disk.is_dynamic()) {
    for (auto& volume : disk.get_volumes()) {
      std::wstring id = volume->path();
      if (processed_volumes_.count(id)) continue;
      std::wstring path = device_path(volume->access_paths());
      if (path.empty()) continue;
      std::int64_t resync = 0;
      auto areas = _get_journal_changed_blocks(device, path, previous, resync);
      processed_volumes_[id] = true;
      const std::string what = "volume " + platform::wide_to_utf8(path);
      if (resync) {
        // The volume whole, placed on its member disks.
        block_map whole;
        if (read_whole_volume(path, [&](client_disks_op& op) {
              op.get_replication_blocks(whole, disks_map, *volume, platform::wide_to_utf8(path), {}, {}, {});
              return !whole.empty();
            })) {
          read_again(what);
          for (auto& [k, v] : whole) blocks_[k].insert(blocks_[k].end(), v.begin(), v.end());
        } else {
          drop(resync);  // the next call tries again
          failed(what, "Volume " + platform::wide_to_utf8(path) +
                           " cannot be read, neither through its journal nor whole.");
        }
        continue;
      }
      if (areas.empty()) continue;
      try {
        for (auto& [k, v] : dynamic_volume_blocks(disks_map, *volume, areas, max_block, ""))
          blocks_[k].insert(blocks_[k].end(), v.begin(), v.end());
      } catch (const std::exception&) {
        inconsistent(path, 0);
      }
    }
  } else {
    const std::uint64_t window_end = uri.start + uri.length;
    // Where a disk offset inside the key's range lies in the key's image.
    const std::int64_t shift = uri.start == 0 ? 0 : static_cast<std::int64_t>(mib) - static_cast<std::int64_t>(uri.start);
    auto reader = disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive" + std::to_wstring(disk.number()), true);
    disk_reader = reader;
    const std::string disk_what = "disk " + key;
    if (reader)
      read_again(disk_what);
    else
      // Neither the disk's layout nor any piece compared from it is known.
      failed(disk_what, "Disk " + std::to_string(disk.number()) + " cannot be read.");
    // The disk's table: the areas inside the key's range (the backup when
    // the key reaches the disk's end) in place; for a key that starts
    // part-way into the disk also the primary area, which its image holds
    // at its start, before the 1 MiB its range is placed at (at least what
    // its first pass put there).
    bool table_changed = false;
    if (reader) {
      const bool gpt = disk.partition_style() == 2;
      byte_pieces inside, head;
      for (const auto& a : table_areas(*reader, disk.size(), disk.logical_sector_size(), gpt)) {
        if (a.first >= uri.start && (uri.length == 0 || a.first + a.second <= window_end))
          inside.push_back(a);
        else if (uri.start != 0 && a.first == 0)
          head.emplace_back(0, std::min<std::uint64_t>({std::max<std::uint64_t>(a.second, gpt ? 0x4800 : 0x1000),
                                                        disk.size(), mib}));
      }
      std::string sums;
      compare_from_disk(key, *reader, inside, shift, list, &sums);
      compare_from_disk(key, *reader, head, 0, head_blocks, &sums);
      auto seen = tables_.find(key);
      table_changed = seen != tables_.end() && seen->second != sums;
      tables_[key] = sums;
    }
    storage::disk& now = listed_disk(key, disk, table_changed);
    bool first_look = true;
    std::set<std::string> seen, present;
    {
      std::lock_guard<std::mutex> g(seen_lock());
      auto it = seen_partitions().find(key);
      if (it != seen_partitions().end()) {
        first_look = false;
        seen = it->second;
      }
    }
    progress_map none;
    cloud::quill::get_disks_changed_areas_parameters plain;
    client_disks_op op(none, plain, nullptr, compare_block, "");
    const auto volumes = now.get_volumes();
    for (auto& partition : now.get_partitions()) {
      std::uint64_t offset = partition->offset(), end = offset + partition->size();
      bool inside = window_end == 0 || ((uri.start == 0 || end > uri.start) && offset < window_end && end <= window_end);
      if (!inside) continue;
      std::wstring path = device_path(partition->access_paths());
      const std::string volume_key = key + "|" + platform::wide_to_utf8(path);
      std::int64_t resync = 0;
      // A volume whose file system no reader knows holds no journal that
      // tells its changes and gives no used clusters: it is read from the
      // disk, as is one that cannot be read whole when its journal fails.
      bool unreadable = !path.empty() && !file_system_known(path, volumes);
      bool unfollowed = path.empty() || unreadable;
      changed_areas areas;
      if (!unfollowed) areas = _get_journal_changed_blocks(device, path, previous, resync, &unfollowed);
      replication_blocks whole;
      if (!unfollowed && resync) {
        if (read_whole_volume(path, [&](client_disks_op& op) {
              op.get_replication_blocks(whole, *partition, platform::wide_to_utf8(path), 0, {}, {}, {});
              return !whole.empty();
            }))
          // Read from the disk at their disk position, as every other block
          // of the disk is.
          for (auto& b : whole) {
            b->start = b->offset;
            b->source_path.reset();
          }
        else
          unfollowed = unreadable = true;
      }
      if (!path.empty()) {
        std::lock_guard<std::mutex> g(seen_lock());
        if (!unreadable) read_from_disk_volumes().erase(volume_key);
      }
      if (unfollowed) {
        // No journal follows it: its pieces are compared with the replica's.
        if (!reader || (path.empty() && !read_from_disk(now, *partition))) continue;
        const std::string identity = partition_identity(*partition);
        present.insert(identity);
        bool told = false;
        if (unreadable) {
          std::lock_guard<std::mutex> g(seen_lock());
          told = !read_from_disk_volumes().insert(volume_key).second;
        }
        if (unreadable && !told) {
          message_(tessel::TRACE_LOG_LEVEL_WARNING,
                   common::record_format("Volume %1% cannot be read through its journal or its file system: it is "
                                         "read from the disk, by checksums.") %
                       platform::wide_to_utf8(path));
        } else if (!unreadable && !seen.count(identity) && !first_look) {
          ++inconsistencies_;
          if (path.empty())
            message_(tessel::TRACE_LOG_LEVEL_WARNING,
                     common::record_format("Partition %1% of disk %2% is new: it is sent in full.") %
                         partition->partition_number() % now.number());
          else
            message_(tessel::TRACE_LOG_LEVEL_WARNING,
                     common::record_format("Volume %1% is new: it is sent in full.") % platform::wide_to_utf8(path));
        }
        byte_pieces pieces;
        try {
          // What the replica holds of a volume that comes to be read so is
          // known only of what its journal sent: the first look compares
          // all of it, the bytes its file system leaves free too.
          if (unreadable && !told)
            pieces.emplace_back(offset, partition->size());
          else
            for (const auto& b : op.unmounted_partition_blocks(reader, now, *partition, 0))
              pieces.emplace_back(static_cast<std::uint64_t>(b->offset), static_cast<std::uint64_t>(b->length));
        } catch (const std::exception& e) {
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Partition %u cannot be read: %S",
                            partition->partition_number(), std::string(e.what()));
          pieces.assign(1, {offset, partition->size()});
        }
        // Pieces as long as a partition read whole are compared in shorter ones.
        byte_pieces cut;
        for (const auto& [at, length] : pieces)
          for (std::uint64_t a = at; a < at + length; a += compare_block)
            cut.emplace_back(a, std::min(compare_block, at + length - a));
        // The change marks: the partition's head and its used-block map.
        std::string marks;
        {
          std::string head(static_cast<std::size_t>(std::min(marks_bytes, partition->size())), '\0');
          std::uint32_t got = 0;
          if (reader->read(offset, static_cast<std::uint32_t>(head.size()), head.data(), got)) head.resize(got);
          marks = md5_of(head.data(), head.size());
          for (const auto& [at, length] : cut) marks += ";" + std::to_string(at) + ":" + std::to_string(length);
        }
        const std::string record = key + "|" + identity;
        if (!(unreadable && !told) && unchanged_since_last_compare(record, key, cut, shift, marks)) continue;
        const auto began = std::chrono::steady_clock::now();
        const std::size_t listed_before = list.size();
        compare_from_disk(key, *reader, cut, shift, list);
        remember_compare(record, key, cut, shift, marks, list.size() == listed_before, began);
        continue;
      }
      if (resync) {
        list.insert(list.end(), whole.begin(), whole.end());
        continue;
      }
      // Areas are volume offsets; blocks are read from the disk and placed
      // in its image at the same disk position.
      for (auto& a : areas) {
        auto at = static_cast<std::int64_t>(offset) + a.start;
        list.push_back(std::make_shared<replication_block>(at, a.length, at));
      }
    }
    std::lock_guard<std::mutex> g(seen_lock());
    seen_partitions()[key] = present;
  }
  auto& mine = blocks_[key];
  bool repeat = repeat_ && *repeat_;
  if (uri.start == 0) {
    if (mine.empty() && !repeat) {
      mine.push_back(std::make_shared<replication_block>(0, 4096, 0));
      keep_sums_under(key, disk_reader.get(), mine.back());
    }
  } else if (mine.empty() && head_blocks.empty() && !repeat) {
    mine.push_back(std::make_shared<replication_block>(0, uri.partition_style == 2 ? 0x4800 : 4096, 0));
  } else {
    for (auto& b : mine) b->__set_offset(b->offset - static_cast<std::int64_t>(uri.start) + 0x100000);
    mine.insert(mine.end(), head_blocks.begin(), head_blocks.end());
  }
  forget_covered(key, mine);
}

std::vector<std::uint8_t> continuous_data_replication::_get_journal_bitmap(device_handle& device,
                                                                           const std::wstring& path,
                                                                           const journal_map& previous) {
  auto open = path.find(L'{');
  if (open == std::wstring::npos || path.find(L'}', open) == std::wstring::npos) return {};
  auto track = track_of(device, path, previous);
  if (!track) return {};
  auto id = static_cast<std::int64_t>(track->journal_id);
  auto p = previous.find(id);
  auto c = journals_.find(id);
  if (p == previous.end() || c == journals_.end()) return {};
  return track->get_bitmap(p->second, c->second, repeat_ && *repeat_);
}

std::vector<std::uint8_t> continuous_data_replication::get_volume_journal_bitmap(device_handle device,
                                                                                 const std::string& volume_path,
                                                                                 const position& previous,
                                                                                 const journal_map& current) {
  scope trace(L"continuous_data_replication::get_volume_journal_bitmap");
  journal_map one{{previous.id, previous}};
  journals_ = current;
  if (!journals_.count(previous.id)) return {};
  return _get_journal_bitmap(device, platform::utf8_to_wide(volume_path), one);
}

}  // namespace client::journal
