/*
 * Keeps changed-block journals in the NTFS volumes of disk images and answers device requests
 * about them. The public functions take a lock shared by all processes, load the state from a text
 * file, work on it and save it if they changed it, so nothing is cached between calls. An enable
 * request makes the journal file, learns its cluster runs and keeps a full copy of the volume.
 * Recording then compares the volume with that copy, appends the differences to a ring of 16-byte
 * records and brings the copy up to date. The copy, the ring position and the saved state depend
 * on each other, so the order in which they are written matters.
 */
#include "platform/journal_driver/journal_driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "platform/disks/disk_table.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/journal_driver/journal_file.hpp"
#include "platform/process_env.hpp"
#include "platform/sync/named_mutex.hpp"

namespace platform::journal_driver {

namespace {

constexpr char tag[4] = {'z', 'k', 'j', 'r'};
constexpr std::uint64_t default_split = 0x10000000;
// The trailer takes 48 bytes, three ring slots of 16. An append must leave this many slots free at
// its end or wrap to slot 0.
constexpr std::uint32_t trailer_slots = 3;
constexpr std::int32_t status_failed = static_cast<std::int32_t>(0xC0000001);

// Ring position and placement of one volume's journal. The key at the write slot follows from the
// rest: next_key - first_key == write_slot, modulo 2^32. Code that moves the write slot must move
// next_key with it, and a wrap must reset first_key.
struct volume_state {
  std::string guid;
  std::uint64_t id = 0;
  std::uint32_t cluster_size = 0, bytes_per_sector = 512;
  // next_key is the key of the trailer's own slot, which is write_slot. The first record of the
  // next append therefore gets next_key + 1. slots counts the whole ring, without the header
  // cluster.
  std::uint32_t first_key = 0, loop = 0, next_key = 0, write_slot = 0, slots = 0;
  std::uint64_t journal_bytes = 0;
  std::uint32_t megabytes = 0;
  bool failing = false;
  // In file order, so the position of a run in the file is the sum of the cluster counts before
  // it.
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // {lcn, clusters}
};

struct driver_state {
  bool installed = false;
  // next_id holds the last id given out and is raised before use, so the first journal gets
  // 0x1001.
  std::uint64_t generation = 1, next_id = 0x1000;
  settings config;
  DWORD fail_error = 0;
  int fail_count = 0;
  bool runtime_fails = false;
  int crash_stage = 0;
  std::map<std::string, volume_state> volumes;
};

// The stage at which the request being served ends its process (0: none).
thread_local int crash_stage_of_request = 0;

// SIGKILL runs no destructors and flushes no streams, so what is on disk at this point is what the
// next process finds. The calls pass stages 1 to 4, so the resting value 0 matches none of them.
void crash_point(int stage) {
  if (crash_stage_of_request == stage) ::kill(::getpid(), SIGKILL);
}

std::filesystem::path folder() { return machine_root() / "journal_driver"; }
std::filesystem::path state_path() { return folder() / "state"; }
std::filesystem::path copy_path(const std::string& guid) { return folder() / (guid + ".copy"); }

// The driver's lock, across processes.
class driver_lock {
 public:
  driver_lock() : mutex_(sync::named_mutex::open(L"velmor.journal_driver")) {
    if (mutex_) mutex_->wait(INFINITE);
  }
  ~driver_lock() {
    if (mutex_) mutex_->release();
  }

 private:
  std::unique_ptr<sync::named_mutex> mutex_;
};

// Reads what save() writes, one line per driver or volume, with fields separated by blanks. The
// order of the fields is the format, so the two functions must change together. A missing state
// file gives the defaults: not installed, generation 1, no volumes.
driver_state load() {
  driver_state s;
  std::ifstream in(state_path());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "driver") {
      f >> s.installed >> s.generation >> s.next_id >> s.config.journal_bytes >> s.config.split_length >>
          s.config.first_key >> s.config.fragments >> s.fail_error >> s.fail_count >> s.runtime_fails;
      // A driver line that ends before this last field still loads, with no crash stage set.
      if (!(f >> s.crash_stage)) s.crash_stage = 0;
    } else if (kind == "volume") {
      volume_state v;
      std::size_t runs = 0;
      f >> v.guid >> v.id >> v.cluster_size >> v.bytes_per_sector >> v.first_key >> v.loop >> v.next_key >>
          v.write_slot >> v.slots >> v.journal_bytes >> v.megabytes >> v.failing >> runs;
      // The count comes from the file, so the loop also stops when the stream fails and at 2^20
      // runs.
      for (std::size_t i = 0; f && i < runs && i < (1u << 20); ++i) {
        std::int64_t lcn = 0, count = 0;
        f >> lcn >> count;
        v.runs.emplace_back(lcn, count);
      }
      // A volume line cut short leaves the stream failed and is dropped whole, rather than kept
      // with half its runs.
      if (f && !v.guid.empty()) s.volumes[v.guid] = v;
    }
  }
  return s;
}

void save(const driver_state& s) {
  std::ostringstream out;
  out << "driver " << s.installed << ' ' << s.generation << ' ' << s.next_id << ' ' << s.config.journal_bytes << ' '
      << s.config.split_length << ' ' << s.config.first_key << ' ' << s.config.fragments << ' ' << s.fail_error << ' '
      << s.fail_count << ' ' << s.runtime_fails << ' ' << s.crash_stage << '\n';
  for (auto& [guid, v] : s.volumes) {
    out << "volume " << v.guid << ' ' << v.id << ' ' << v.cluster_size << ' ' << v.bytes_per_sector << ' '
        << v.first_key << ' ' << v.loop << ' ' << v.next_key << ' ' << v.write_slot << ' ' << v.slots << ' '
        << v.journal_bytes << ' ' << v.megabytes << ' ' << v.failing << ' ' << v.runs.size();
    for (auto& [lcn, count] : v.runs) out << ' ' << lcn << ' ' << count;
    out << '\n';
  }
  std::filesystem::create_directories(folder());
  // The text is built in memory first and then handed over as one replacement of the file's
  // contents.
  replace_file_contents(state_path(), out.str());
}

template <class T>
void put(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

std::string guid_text(const std::uint8_t* raw) {
  GUID g;
  std::memcpy(&g, raw, sizeof g);
  return disks::guid_string(g);
}

std::wstring volume_device(const std::string& guid) {
  return L"\\\\?\\Volume{" + std::wstring(guid.begin(), guid.end()) + L"}";
}

// An open volume slice of the disk image.
struct volume_io {
  disks::volume_info info;
  int fd = -1;
  ~volume_io() {
    if (fd >= 0) ::close(fd);
  }
  bool open(const std::string& guid) {
    auto v = disks::resolve_volume(volume_device(guid));
    if (!v) return false;
    info = *v;
    fd = ::open(info.backing.c_str(), O_RDWR | O_CLOEXEC);
    return fd >= 0;
  }
  // Clears the buffer first, so bytes past the volume's end, or past the end of a short backing
  // file, read as zeros and still count as success. For example, 4096 bytes asked for 1024 bytes
  // before the end give 1024 real bytes and 3072 zeros.
  bool read(std::uint64_t at, void* out, std::size_t size) {
    std::memset(out, 0, size);
    if (at >= info.length) return true;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, info.length - at));
    return ::pread(fd, out, size, static_cast<off_t>(info.offset + at)) >= 0;
  }
  // A partial write counts as a failure.
  bool write(std::uint64_t at, const void* data, std::size_t size) {
    return ::pwrite(fd, data, size, static_cast<off_t>(info.offset + at)) == static_cast<ssize_t>(size);
  }
};

// The volume's byte offset of a journal file position.
std::uint64_t file_to_volume(const volume_state& v, std::uint64_t position) {
  std::uint64_t cluster = position / v.cluster_size, skip = 0;
  for (auto& [lcn, count] : v.runs) {
    if (cluster < skip + static_cast<std::uint64_t>(count))
      return (static_cast<std::uint64_t>(lcn) + cluster - skip) * v.cluster_size + position % v.cluster_size;
    skip += static_cast<std::uint64_t>(count);
  }
  return ~0ull;
}

// Fills a whole cluster, so writing it also clears the rest of the header cluster. The end at byte
// 32 is a file position: 4 clusters of 4096 bytes hold 768 slots, and 4096 + 16 * 768 = 16384.
std::string header_bytes(const volume_state& v) {
  std::string h(v.cluster_size, '\0');
  put<std::uint32_t>(h, 0, v.first_key);
  put<std::uint32_t>(h, 4, v.loop);
  put<std::uint64_t>(h, 8, v.id);
  put<std::uint32_t>(h, 16, v.next_key);
  put<std::uint32_t>(h, 20, v.cluster_size);
  put<std::uint32_t>(h, 32, v.cluster_size + 16 * v.slots);
  std::memcpy(h.data() + 40, tag, 4);
  return h;
}

// The trailer and the two slots after it.
std::string trailer_bytes(const volume_state& v) {
  std::string t(48, '\0');
  put<std::uint32_t>(t, 8, v.next_key);
  put<std::uint64_t>(t, 16, v.id);
  // The two slots it covers carry a key half the key space away, which no
  // reader looks for.
  put<std::uint32_t>(t, 24, v.next_key ^ 0x80000000u);
  std::memcpy(t.data() + 32, tag, 4);
  put<std::uint32_t>(t, 40, v.next_key ^ 0x80000000u);
  return t;
}

// Copies the volume into its kept copy: whole, or the listed byte ranges.
bool refresh_copy(volume_io& io, const std::string& guid,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>* ranges) {
  int fd = ::open(copy_path(guid).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> buffer(1 << 20);
  auto copy = [&](std::uint64_t at, std::uint64_t length) {
    while (length > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
      if (!io.read(at, buffer.data(), n)) return false;
      bool zero = std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n),
                              [](char c) { return c == 0; });
      // In a whole copy the file has just been emptied and extended, so a zero block can stay a
      // hole and saves disk space. With ranges the zeros must be written, because old bytes may
      // lie there.
      if (!zero || ranges)
        if (::pwrite(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return false;
      at += n;
      length -= n;
    }
    return true;
  };
  bool ok = true;
  if (!ranges) {
    // Cutting to 0 first drops the old contents. Extending afterwards gives the full length in
    // zeros, which the skipped blocks rely on.
    ok = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(io.info.length)) == 0 &&
         copy(0, io.info.length);
  } else {
    for (auto& [at, length] : *ranges) ok = ok && copy(at, length);
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok;
}

struct record {
  std::uint64_t offset;
  std::uint32_t length;
};

// Slots that appending `count` records and the trailer writes, from the
// volume's state (which it advances).
std::set<std::uint32_t> place(volume_state& v, std::size_t count, std::vector<std::uint32_t>* slots_of_records,
                              std::vector<std::uint32_t>* padding) {
  std::set<std::uint32_t> touched;
  // The trailer's slot stays as the zero-length record of the latest key,
  // which readers hold as read: the append begins after it.
  ++v.write_slot;
  ++v.next_key;
  // Keys run on through a wrap. Setting first_key to the next key keeps slot = key - first_key
  // true for the new loop.
  auto wrap = [&] {
    v.write_slot = 0;
    v.loop += 1;
    v.first_key = v.next_key;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (v.write_slot >= v.slots) wrap();
    touched.insert(v.write_slot);
    if (slots_of_records) slots_of_records->push_back(v.write_slot);
    ++v.write_slot;
    ++v.next_key;
  }
  // The trailer may not straddle the ring's end. The padding uses up keys as records do, so the
  // loop has no gap in its keys.
  if (v.write_slot + trailer_slots > v.slots) {
    for (; v.write_slot < v.slots; ++v.write_slot, ++v.next_key) {
      touched.insert(v.write_slot);
      if (padding) padding->push_back(v.write_slot);
    }
    wrap();
  }
  for (std::uint32_t s = 0; s < trailer_slots; ++s) touched.insert(v.write_slot + s);
  return touched;
}

// Byte runs of the volume that hold the file clusters of these slots and
// the header.
std::vector<std::pair<std::uint64_t, std::uint64_t>> journal_runs(const volume_state& v,
                                                                  const std::set<std::uint32_t>& slots) {
  std::set<std::uint64_t> clusters{0};
  for (auto s : slots) clusters.insert((v.cluster_size + 16ull * s) / v.cluster_size);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (auto fc : clusters) {
    std::uint64_t at = file_to_volume(v, fc * v.cluster_size);
    if (!runs.empty() && runs.back().first + runs.back().second == at)
      runs.back().second += v.cluster_size;
    else
      runs.emplace_back(at, v.cluster_size);
  }
  return runs;
}

// Pass a copy of the volume's state, not the entry in s: place() advances it before anything is
// written, and on a failed write the caller drops it so that the old position stays in force.
bool record_volume(driver_state& s, volume_state& v) {
  volume_io io;
  if (!io.open(v.guid)) return false;
  std::uint64_t c = v.cluster_size;
  // The journal file is no longer where the driver keeps it (the volume
  // was formatted again under it): the driver writes nothing into clusters
  // that are not its file's any more, and keeps its state as it was.
  {
    std::string header(static_cast<std::size_t>(c), '\0');
    std::uint64_t id = 0;
    const std::uint64_t at = file_to_volume(v, 0);
    if (at == ~0ull || !io.read(at, header.data(), header.size())) return false;
    std::memcpy(&id, header.data() + 8, 8);
    if (std::memcmp(header.data() + 40, tag, 4) != 0 || id != v.id) return true;
  }
  std::uint64_t split = s.config.split_length ? s.config.split_length : default_split;
  // Rounds down to whole clusters, with one cluster as the least. With 4096-byte clusters 10000
  // becomes 8192 and 1000 becomes 4096. The next line caps it so that a record's length fits in 32
  // bits.
  split = std::max<std::uint64_t>(c, split / c * c);
  split = std::min<std::uint64_t>(split, 0xFFFFFFFFull / c * c);

  // Changed cluster runs against the kept copy.
  int copy = ::open(copy_path(v.guid).c_str(), O_RDONLY | O_CLOEXEC);
  if (copy < 0) return false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> changed;
  std::vector<char> now(1 << 20), before(1 << 20);
  for (std::uint64_t at = 0; at < io.info.length; at += now.size()) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(now.size(), io.info.length - at));
    // A short read of the copy leaves zeros here, so parts the copy does not hold compare as zero.
    std::memset(before.data(), 0, n);
    if (!io.read(at, now.data(), n) || ::pread(copy, before.data(), n, static_cast<off_t>(at)) < 0) {
      ::close(copy);
      return false;
    }
    for (std::size_t i = 0; i < n; i += c) {
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(c, n - i));
      if (std::memcmp(now.data() + i, before.data() + i, len) == 0) continue;
      // The list outlives the 1 MiB blocks, so a change that crosses a block's edge stays one run.
      if (!changed.empty() && changed.back().first + changed.back().second == at + i)
        changed.back().second += len;
      else
        changed.emplace_back(at + i, len);
    }
  }
  ::close(copy);

  std::vector<record> records;
  for (auto [at, length] : changed)
    for (std::uint64_t o = 0; o < length; o += split)
      records.push_back({at + o, static_cast<std::uint32_t>(std::min(split, length - o))});
  std::size_t data_records = records.size();

  // The append rewrites journal clusters, which are journaled with it.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> own;
  // The records for the journal's own clusters take slots too, which may touch further clusters,
  // so the set is sought by repetition until it stays the same. Say one data record, write slot
  // 10, 4096-byte clusters, an unbroken file and the default split. Round one touches slots 11 to
  // 14 and gives one chunk, header plus first ring cluster. Round two adds its record, touches 11
  // to 15 and gives the same chunk, so the loop ends.
  for (int round = 0; round < 64; ++round) {
    // place() moves the position, so each round starts again from the unchanged state.
    volume_state trial = v;
    auto runs = journal_runs(trial, place(trial, data_records + own.size() * 1, nullptr, nullptr));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
    for (auto [at, length] : runs)
      for (std::uint64_t o = 0; o < length; o += split) chunks.emplace_back(at + o, std::min(split, length - o));
    if (chunks == own) break;
    own = chunks;
  }
  for (auto [at, length] : own) records.push_back({at, static_cast<std::uint32_t>(length)});

  std::vector<std::uint32_t> record_slots, padding;
  std::uint32_t key = v.next_key + 1;  // the trailer's key is left behind
  // The real run: it moves v to its final position. header_bytes() and trailer_bytes() further
  // down depend on that, while key was taken before it.
  place(v, records.size(), &record_slots, &padding);

  // Read the touched ring clusters, fill them, write them back.
  std::map<std::uint64_t, std::string> clusters;  // file cluster -> bytes
  // Reads a cluster at its first use and returns the same bytes afterwards, so older records in it
  // survive and several slots can be filled before one write. The pointers stay valid while others
  // are added, because std::map does not move its elements.
  auto slot_bytes = [&](std::uint32_t slot) -> char* {
    std::uint64_t position = c + 16ull * slot;
    auto& bytes = clusters[position / c];
    if (bytes.empty()) {
      bytes.assign(c, '\0');
      io.read(file_to_volume(v, position / c * c), bytes.data(), c);
    }
    return bytes.data() + position % c;
  };
  // Keys: records first, then padding, each slot in order of writing.
  std::map<std::uint32_t, std::uint32_t> slot_key;
  for (std::size_t i = 0; i < records.size(); ++i) {
    char* p = slot_bytes(record_slots[i]);
    // Matches the keys place() counted: with next_key 5 before the append, records get 6, 7 and so
    // on, also across a wrap.
    std::uint32_t k = key + static_cast<std::uint32_t>(i);
    std::memcpy(p, &records[i].offset, 8);
    std::memcpy(p + 8, &k, 4);
    std::memcpy(p + 12, &records[i].length, 4);
  }
  std::uint32_t pad_key = key + static_cast<std::uint32_t>(records.size());
  for (auto slot : padding) {
    char* p = slot_bytes(slot);
    std::memset(p, 0, 16);
    std::memcpy(p + 8, &pad_key, 4);
    ++pad_key;
  }
  std::string trailer = trailer_bytes(v);
  for (std::uint32_t s2 = 0; s2 < trailer_slots && v.write_slot + s2 < v.slots; ++s2)
    std::memcpy(slot_bytes(v.write_slot + s2), trailer.data() + 16 * s2, 16);
  bool ok = true;
  // A failed write stops the ones after it, so the header keeps its old latest key when a ring
  // cluster could not be written.
  for (auto& [fc, bytes] : clusters) ok = ok && io.write(file_to_volume(v, fc * c), bytes.data(), c);
  std::string header = header_bytes(v);
  ok = ok && io.write(file_to_volume(v, 0), header.data(), header.size());
  ::fsync(io.fd);
  if (!ok) return false;

  // The state goes first: a crash before the copy is refreshed makes the
  // next run journal the same changes again, never lose them.
  s.volumes[v.guid] = v;
  save(s);
  // The append has itself changed these clusters. Without them in the copy, the next run would
  // find them different and journal them once more.
  for (auto& r : own) changed.push_back(r);
  return refresh_copy(io, v.guid, &changed);
}

// Makes a journal for the volume: the file, its extents, the kept copy.
bool make_journal(driver_state& s, volume_state& v, std::uint32_t megabytes) {
  DWORD error = 0;
  auto files = disks::volume_files::open(volume_device(v.guid), error);
  if (!files || files->file_system() != L"NTFS") return false;
  v.cluster_size = files->bytes_per_sector() * files->sectors_per_cluster();
  v.bytes_per_sector = files->bytes_per_sector();
  // A configured size wins over the megabytes asked, and those over the default. The result is
  // whole clusters, at least 4. One megabyte with 4096-byte clusters gives (1048576 - 4096) / 16 =
  // 65280 slots.
  std::uint64_t bytes = s.config.journal_bytes ? s.config.journal_bytes
                        : megabytes            ? std::uint64_t(megabytes) << 20
                                               : default_journal_bytes;
  bytes = std::max<std::uint64_t>(bytes / v.cluster_size * v.cluster_size, 4ull * v.cluster_size);
  v.journal_bytes = bytes;
  v.megabytes = static_cast<std::uint32_t>(bytes >> 20);
  v.slots = static_cast<std::uint32_t>((bytes - v.cluster_size) / 16);
  v.id = ++s.next_id;
  v.first_key = v.next_key = s.config.first_key;
  v.loop = 0;
  v.write_slot = 0;
  volume_io io;
  if (!io.open(v.guid)) return false;
  disks::volume_slice slice{io.info.backing, io.info.offset, io.info.length, io.info.format};
  disks::volume_file f;
  if (files->find(L"\\System Volume Information\\w10.journal", f) != ERROR_SUCCESS) {
    // The view of the volume is let go before the file is made and opened anew afterwards, so that
    // the lookup is done on the changed volume.
    files.reset();
    if (!create_journal_file(slice, bytes, v.cluster_size, s.config.fragments, header_bytes(v))) return false;
    crash_point(1);
    files = disks::volume_files::open(volume_device(v.guid), error);
    if (!files || files->find(L"\\System Volume Information\\w10.journal", f) != ERROR_SUCCESS) return false;
  }
  // The extents as the volume's retrieval pointers give them.
  std::vector<char> out(16 + 16 * 4096);
  DWORD returned = 0;
  if (files->get_retrieval_pointers(f.id, 0, out.data(), static_cast<DWORD>(out.size()), &returned) != ERROR_SUCCESS)
    return false;
  std::uint32_t count = 0;
  std::int64_t vcn = 0;
  std::memcpy(&count, out.data(), 4);
  std::memcpy(&vcn, out.data() + 8, 8);
  v.runs.clear();
  std::uint64_t clusters = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int64_t next = 0, lcn = 0;
    std::memcpy(&next, out.data() + 16 + 16 * i, 8);
    std::memcpy(&lcn, out.data() + 24 + 16 * i, 8);
    // A negative LCN marks a hole with no clusters behind it, which could not be written in place.
    if (lcn < 0) return false;
    // Each extent gives the VCN where the next one starts, so the length is a difference. Next
    // VCNs 2 and 5 with LCNs 100 and 500 become {100, 2} and {500, 3}.
    v.runs.emplace_back(lcn, next - vcn);
    clusters += static_cast<std::uint64_t>(next - vcn);
    vcn = next;
  }
  if (clusters * v.cluster_size < bytes) {
    // An existing file from an earlier journal: use what it holds.
    bytes = clusters * v.cluster_size;
    if (bytes < 4ull * v.cluster_size) return false;
    v.journal_bytes = bytes;
    v.slots = static_cast<std::uint32_t>((bytes - v.cluster_size) / 16);
  }
  // A fresh ring: header, empty slots, the trailer at slot 0.
  std::string zero(v.cluster_size, '\0');
  // Clears the records of an earlier journal in a reused file, so none of them can be taken for
  // records of the new id.
  for (std::uint64_t fc = 1; fc < bytes / v.cluster_size; ++fc)
    if (!io.write(file_to_volume(v, fc * v.cluster_size), zero.data(), zero.size())) return false;
  std::string trailer = trailer_bytes(v);
  std::string first(v.cluster_size, '\0');
  std::memcpy(first.data(), trailer.data(), std::min<std::size_t>(48, v.cluster_size));
  std::string header = header_bytes(v);
  if (!io.write(file_to_volume(v, v.cluster_size), first.data(), first.size()) ||
      !io.write(file_to_volume(v, 0), header.data(), header.size()))
    return false;
  ::fsync(io.fd);
  crash_point(2);
  // Taken after the ring is written, so the copy includes the new journal and the first recording
  // does not see its making as a change.
  return refresh_copy(io, v.guid, nullptr);
}

void fill_state(const volume_state& v, journal_state& j) {
  std::memset(&j, 0, sizeof j);
  j.first_key = v.first_key;
  j.loop = v.loop;
  // File position of the trailer's slot: write slot 7 with 4096-byte clusters gives 4096 + 112 =
  // 4208. That slot reads as a record of length 0, hence latest_length.
  j.latest_start = v.cluster_size + 16ull * v.write_slot;
  j.latest_key = v.next_key;
  j.latest_length = 0;
  j.journal_id = v.id;
  j.journal_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(v.journal_bytes, 0xFFFFFFFFull));
}

// Answers entry by entry. A volume that fails gets a negative status in its own result while the
// request as a whole succeeds. The caller must save s when changed is set, and only then delete
// the copies of the volumes in removed.
DWORD volume_list(driver_state& s, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned, bool& changed, std::vector<std::string>& removed) {
  if (!in || in_size < 4) return ERROR_INVALID_PARAMETER;
  std::uint32_t n = 0;
  std::memcpy(&n, in, 4);
  // Divides instead of multiplying, so a huge count cannot overflow the check. An input of 24
  // bytes allows one entry.
  if (n > (in_size - 4) / sizeof(volume_entry)) return ERROR_INVALID_PARAMETER;
  std::size_t need = 8 + sizeof(volume_result) * static_cast<std::size_t>(n);
  if (!out || out_size < need) {
    if (returned) *returned = out_size;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // The entries are read after this, so the input and output buffers must not overlap.
  std::memset(out, 0, need);
  auto* o = static_cast<std::uint8_t*>(out);
  std::memcpy(o, &n, 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    volume_entry e;
    std::memcpy(&e, static_cast<const std::uint8_t*>(in) + 4 + sizeof e * i, sizeof e);
    volume_result r{};
    std::memcpy(r.guid, e.guid, 16);
    std::string guid = guid_text(e.guid);
    auto it = s.volumes.find(guid);
    if (it != s.volumes.end() && it->second.failing) {
      r.status = status_failed;
    } else if (code == IOCTL_ZKJR_IS_ENABLE) {
      r.value = it != s.volumes.end();
      r.journal_id = r.value ? it->second.id : 0;
    } else if (code == IOCTL_ZKJR_ENABLE) {
      // A volume that has a journal keeps it and reports its id, so asking again, or naming a
      // volume twice in one request, makes no second journal.
      if (it == s.volumes.end()) {
        volume_state v;
        v.guid = guid;
        if (make_journal(s, v, e.megabytes)) {
          it = s.volumes.emplace(guid, v).first;
          changed = true;
        }
      }
      if (it == s.volumes.end()) {
        r.status = status_failed;
      } else {
        r.journal_id = it->second.id;
        r.value = it->second.megabytes;
      }
    } else {
      // Disabling a volume without a journal is no error: the result has value 1 and journal id 0.
      if (it != s.volumes.end()) {
        // The kept copy goes once the state without the journal is saved:
        // a journal in the state always has its copy.
        r.journal_id = it->second.id;
        s.volumes.erase(it);
        removed.push_back(guid);
        changed = true;
      }
      r.value = 1;
    }
    std::memcpy(o + 8 + sizeof r * i, &r, sizeof r);
  }
  if (returned) *returned = static_cast<DWORD>(need);
  return ERROR_SUCCESS;
}

DWORD runtime(driver_state& s, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  if (!in || in_size < 16) return ERROR_INVALID_PARAMETER;
  if (s.runtime_fails) return ERROR_NOT_READY;
  auto it = s.volumes.find(guid_text(static_cast<const std::uint8_t*>(in)));
  if (it == s.volumes.end()) return ERROR_FILE_NOT_FOUND;
  const volume_state& v = it->second;
  // Two runs need 88 + 16 + 32 = 136 bytes. The starting VCN, at byte 96, stays 0 from the
  // clearing below.
  std::size_t need = runtime_extents_at + 16 + 16 * v.runs.size();
  if (!out || out_size < need) {
    if (returned) *returned = out_size;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  runtime_record r{};
  r.ready = r.check = r.initialized = 1;
  r.cluster_size = v.cluster_size;
  r.bytes_per_sector = v.bytes_per_sector;
  r.view_size = v.cluster_size;
  r.view_offset = 0;
  r.file_area_offset = 0;
  fill_state(v, r.state);
  auto* o = static_cast<std::uint8_t*>(out);
  std::memset(o, 0, need);
  std::memcpy(o, &r, sizeof r);
  std::uint32_t count = static_cast<std::uint32_t>(v.runs.size());
  std::memcpy(o + runtime_extents_at, &count, 4);
  std::int64_t vcn = 0;
  for (std::size_t i = 0; i < v.runs.size(); ++i) {
    // Turns lengths back into running ends: {100, 2} and {500, 3} give next VCNs 2 and 5.
    vcn += v.runs[i].second;
    std::memcpy(o + runtime_extents_at + 16 + 16 * i, &vcn, 8);
    std::memcpy(o + runtime_extents_at + 24 + 16 * i, &v.runs[i].first, 8);
  }
  if (returned) *returned = static_cast<DWORD>(need);
  return ERROR_SUCCESS;
}

DWORD checkpoint(driver_state& s, void* out, DWORD out_size, DWORD* returned) {
  std::size_t need = 4 + sizeof(journal_state) * s.volumes.size();
  if (!out || out_size < need) {
    if (returned) *returned = out_size;
    return ERROR_NO_SYSTEM_RESOURCES;
  }
  auto* o = static_cast<std::uint8_t*>(out);
  std::uint32_t count = static_cast<std::uint32_t>(s.volumes.size());
  std::memcpy(o, &count, 4);
  std::size_t at = 4;
  // The states come in the map's order, by guid text. They carry no guid, so a reader tells them
  // apart by journal id.
  for (auto& [guid, v] : s.volumes) {
    journal_state j;
    fill_state(v, j);
    std::memcpy(o + at, &j, sizeof j);
    at += sizeof j;
  }
  if (returned) *returned = static_cast<DWORD>(need);
  return ERROR_SUCCESS;
}

// Loads the state, changes it and saves it, under the driver's lock.
template <class F>
void change_state(F change) {
  driver_lock lock;
  driver_state s = load();
  change(s);
  save(s);
}

}  // namespace

DWORD control(std::uint64_t handle_generation, DWORD code, const void* in, DWORD in_size, void* out,
              DWORD out_size, DWORD* returned) {
  if (returned) *returned = 0;
  driver_lock lock;
  driver_state s = load();
  if (!s.installed || handle_generation != s.generation) return ERROR_INVALID_HANDLE;
  // Counted down and saved before the code is looked at, so the failures are shared by all
  // processes and an unknown code uses one up too. A request on a stale handle does not.
  if (s.fail_count > 0) {
    --s.fail_count;
    save(s);
    return s.fail_error;
  }
  bool changed = false;
  std::vector<std::string> removed;
  DWORD error = ERROR_SUCCESS;
  crash_stage_of_request = 0;
  if (s.crash_stage != 0 && (code == IOCTL_ZKJR_ENABLE || code == IOCTL_ZKJR_DISABLE)) {
    crash_stage_of_request = s.crash_stage;
    // Cleared on disk before the work starts, as nothing can be saved after the kill. Otherwise
    // the next process to enable or disable would be killed as well.
    s.crash_stage = 0;
    save(s);
  }
  switch (code) {
    case IOCTL_ZKJR_ENABLE:
    case IOCTL_ZKJR_DISABLE:
    case IOCTL_ZKJR_IS_ENABLE:
      error = volume_list(s, code, in, in_size, out, out_size, returned, changed, removed);
      break;
    case IOCTL_ZKJR_RUNTIME:
      error = runtime(s, in, in_size, out, out_size, returned);
      break;
    case IOCTL_ZKJR_CHECKPOINT:
      error = checkpoint(s, out, out_size, returned);
      break;
    case IOCTL_ZKJR_OPTIMIZE_JOURNAL:
      if (!in || in_size < 4) return ERROR_INVALID_PARAMETER;
      if (out && out_size >= 4) {
        std::memset(out, 0, 4);
        if (returned) *returned = 4;
      }
      break;
    default:
      error = ERROR_INVALID_FUNCTION;
  }
  // Reached whether or not the request changed anything, so an armed stage 3 or 4 also ends one
  // that had no effect.
  crash_point(3);
  if (changed) save(s);
  crash_point(4);
  // A kill before this leaves a copy without a journal, which does no harm: a later enable empties
  // and refills the file of that name.
  for (const auto& guid : removed) std::filesystem::remove(copy_path(guid));
  crash_stage_of_request = 0;
  return error;
}

bool installed() {
  driver_lock lock;
  return load().installed;
}

void install() {
  change_state([](driver_state& s) { s.installed = true; });
}

// Keeps the volumes, settings and generation, so install() brings the same journals back.
void uninstall() {
  change_state([](driver_state& s) { s.installed = false; });
}

void restart() {
  change_state([](driver_state& s) { ++s.generation; });
}

// Answers 0 while not installed. Real generations start at 1, so 0 stands apart from them.
std::uint64_t generation() {
  driver_lock lock;
  driver_state s = load();
  return s.installed ? s.generation : 0;
}

// The split length counts from the next recording. The other settings are read when a journal is
// made or recreated, so existing rings stay as they are.
void configure(const settings& config) {
  change_state([&](driver_state& s) { s.config = config; });
}

settings current_settings() {
  driver_lock lock;
  return load().config;
}

void fail_requests(DWORD error, int count) {
  change_state([&](driver_state& s) {
    s.fail_error = error;
    s.fail_count = count;
  });
}

void fail_runtime(bool on) {
  change_state([&](driver_state& s) { s.runtime_fails = on; });
}

void crash_next_change(int stage) {
  change_state([&](driver_state& s) { s.crash_stage = stage; });
}

void fail_volume_status(const std::string& guid, bool on) {
  driver_lock lock;
  driver_state s = load();
  auto it = s.volumes.find(guid);
  if (it == s.volumes.end()) return;
  it->second.failing = on;
  save(s);
}

bool record(const std::string& guid) {
  driver_lock lock;
  driver_state s = load();
  auto it = s.volumes.find(guid);
  if (it == s.volumes.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Works on a copy, so a failure before the append is saved leaves the volume's entry as it was.
  volume_state v = it->second;
  if (!record_volume(s, v)) {
    SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  it->second = v;
  save(s);
  return true;
}

void record_backing(const std::string& backing) {
  std::error_code ec;
  // Tested before taking the lock, so a caller on a machine without a state file does not touch
  // the mutex.
  if (!std::filesystem::exists(state_path(), ec)) return;  // no driver on this machine
  driver_lock lock;
  driver_state s = load();
  bool changed = false;
  for (auto& [guid, v] : s.volumes) {
    auto info = disks::resolve_volume(volume_device(guid));
    // The paths are compared as text, so the caller must spell the path as the volume lookup does.
    if (!info || info->backing.string() != backing) continue;
    volume_state copy = v;
    // A volume that fails is passed over and the others on the same image are still recorded.
    if (record_volume(s, copy)) {
      v = copy;
      changed = true;
    }
  }
  if (changed) save(s);
}

// Runs make_journal() over the existing entry: new id, loop 0, empty ring, and a fresh copy of the
// volume. Changes not yet recorded are taken into that copy and will not appear in the new
// journal.
bool recreate(const std::string& guid) {
  driver_lock lock;
  driver_state s = load();
  auto it = s.volumes.find(guid);
  if (it == s.volumes.end()) return false;
  volume_state v = it->second;
  if (!make_journal(s, v, v.megabytes)) return false;
  it->second = v;
  save(s);
  return true;
}

// Returns copies of the values, so the result stays usable after the lock is released but shows
// only that moment.
std::optional<journal_info> journal(const std::string& guid) {
  driver_lock lock;
  driver_state s = load();
  auto it = s.volumes.find(guid);
  if (it == s.volumes.end()) return std::nullopt;
  const volume_state& v = it->second;
  journal_info j;
  j.guid = v.guid;
  j.id = v.id;
  j.cluster_size = v.cluster_size;
  j.first_key = v.first_key;
  j.loop = v.loop;
  j.latest_key = v.next_key;
  j.slots = v.slots;
  j.write_slot = v.write_slot;
  j.journal_bytes = v.journal_bytes;
  j.runs = v.runs;
  return j;
}

}  // namespace platform::journal_driver

namespace platform::journal_driver {

// Works from the resolved name, so different names of one volume lead to the same folder. The guid
// is put in lower case to give one spelling on a file system that tells cases apart. It builds the
// path without creating the folder.
std::filesystem::path system_volume_information(const std::wstring& volume_root) {
  auto v = disks::resolve_volume(volume_root);
  if (!v) return {};
  std::wstring name = v->name;  // "\\?\Volume{GUID}\"
  auto open = name.find(L'{'), close = name.find(L'}');
  if (open == std::wstring::npos || close == std::wstring::npos || close < open) return {};
  std::string guid;
  for (wchar_t ch : name.substr(open + 1, close - open - 1)) guid.push_back(static_cast<char>(std::towlower(ch)));
  return machine_root() / "volume_files" / guid / "System Volume Information";
}

}  // namespace platform::journal_driver
