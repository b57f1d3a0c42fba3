// Virtual disk files that are damaged, hostile or sparse. Each damaged file
// is made from a valid file this project wrote, then opened in a child
// process that reports the open's answers, its time and its peak memory;
// the file's bytes must not change.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "disk_images.hpp"
#include "platform/errors.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"
#include "test_support.hpp"

namespace vd = platform::vdisk;
using platform::DWORD;
using velmor_test::quoted;
using velmor_test::sh;

namespace {

// An open's time bound: the faults it guards against took minutes; a
// sanitizer's build runs each open several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double slow_build = 10;
#else
// Every time limit below is multiplied by this, so an ordinary build gets 1 second for a damaged
// file and 2 for a large table, and a sanitizer's build gets 10 and 20.
constexpr double slow_build = 1;
#endif

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;

// The table is filled on the first call. Entry 1 tells whether that has happened, because it is
// nonzero once built; entry 0 stays 0 even in a finished table and could not serve.
std::uint32_t crc32c(const std::uint8_t* p, std::size_t n) {
  static std::uint32_t table[256] = {};
  if (table[1] == 0)
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // One bit leaves at the low end per step and the reflected CRC-32C polynomial is folded in
      // when that bit was 1. Eight steps give the effect of one whole byte.
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[i] = c;
    }
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Overwrites bytes in place and does not grow the string, so s must already reach at + bytes. VHDX
// fields are stored this way: 0xFFF00000 in 4 bytes becomes 00 00 F0 FF.
void put_le(std::string& s, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint64_t get_le(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  // The cast to an unsigned byte matters: where char is signed, a byte of 0x80 or more would
  // otherwise extend its sign and set all the higher bits of v.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  return v;
}
// The VHD counterpart of put_le, highest byte first: sector 1 in 4 bytes becomes 00 00 00 01.
// Using the wrong one of the pair yields a different number, not an error.
void put_be(std::string& s, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}
std::uint64_t get_be(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// The result has n bytes whatever the file holds; a range that runs past the end keeps zeros in
// its tail, so a short file does not show as an error here.
std::string read_range(const std::filesystem::path& p, std::uint64_t at, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  return s;
}
void write_range(const std::filesystem::path& p, std::uint64_t at, const std::string& bytes) {
  // Opening with in and out together keeps the existing contents, where out alone would empty the
  // file. The file must exist already. Writing past the end makes it longer, and the stream's
  // destructor flushes before the caller reads again.
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The checksum covers the whole string with its own field, bytes 4 to 7, taken as zero, so the
// field is cleared before the sum. Pass exactly the checksummed structure: 4096 bytes for a
// header, the full entry for a log entry.
void seal_crc(std::string& s) {
  put_le(s, 4, 0, 4);
  put_le(s, 4, crc32c(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), 4);
}

// Both VHDX headers changed by fn and sealed again.
void vhdx_headers(const std::filesystem::path& p, const std::function<void(std::string&)>& fn) {
  // Both copies get the same change. If only one were altered, a reader could fall back on the
  // other and not meet the damage at all.
  for (std::uint64_t at : {64 * KiB, 128 * KiB}) {
    std::string h = read_range(p, at, 4096);
    fn(h);
    seal_crc(h);
    write_range(p, at, h);
  }
}

// The files this project writes: log at 1 MiB, metadata at 2 MiB, block
// table at 3 MiB, data after.
struct vhdx_layout {
  std::uint64_t log = 0, log_length = 0, bat = 0;
};
// Reads the first header and the first region entry only. That entry starts at byte 16 of the
// region table and its file offset follows a 16-byte id, which gives byte 32. Callers rely on the
// first region being the block table.
vhdx_layout layout_of(const std::filesystem::path& p) {
  vhdx_layout l;
  std::string h = read_range(p, 64 * KiB, 4096);
  l.log_length = get_le(h, 68, 4);
  l.log = get_le(h, 72, 8);
  std::string r = read_range(p, 192 * KiB, 64);
  l.bat = get_le(r, 32, 8);
  return l;
}
// The index is a slot of the table, not strictly a block number: VHDX puts sector bitmap slots in
// between, but only after 4096 or more blocks of 1 MiB. The files here have 64 blocks, so slot 8
// is block 8.
std::uint64_t bat_entry(const std::filesystem::path& p, std::uint64_t index) {
  return get_le(read_range(p, layout_of(p).bat + 8 * index, 8), 0, 8);
}
// An entry joins a file offset in whole MiB with a state in its low three bits, so 3 MiB | 6 means
// a fully present block at 3 MiB. The table has no checksum, hence nothing is sealed afterwards.
void set_bat_entry(const std::filesystem::path& p, std::uint64_t index, std::uint64_t entry) {
  std::string e(8, '\0');
  put_le(e, 0, entry, 8);
  write_range(p, layout_of(p).bat + 8 * index, e);
}

// A log entry with the given descriptors; "desc" descriptors carry a sector
// of the byte fill.
struct descriptor {
  bool zero;
  // A "desc" descriptor stands for exactly one 4096-byte sector, so it needs no length and the
  // callers pass 0.
  std::uint64_t target, length;  // length: zero descriptors only
  char fill = 0;
};
// Builds a whole entry: header, descriptors, then one data sector for each "desc" descriptor. A
// nonzero claimed_length goes into the length field in place of the true size, for entries that
// announce more than they hold.
std::string log_entry(const std::string& log_id, std::uint64_t sequence, std::uint64_t flushed, std::uint64_t last,
                      const std::vector<descriptor>& ds, std::uint32_t claimed_length = 0) {
  std::size_t data = 0;
  for (auto& d : ds) data += d.zero ? 0 : 1;
  // The 64-byte header and the 32-byte descriptors share these sectors, rounded up. With 0 to 126
  // descriptors the result is 1, since 64 + 32 * 126 is exactly 4096; the 127th makes it 2.
  std::size_t descriptor_sectors = (64 + 32 * ds.size() + 4095) / 4096;
  std::string e((descriptor_sectors + data) * 4096, '\0');
  std::memcpy(e.data(), "loge", 4);
  put_le(e, 8, claimed_length ? claimed_length : e.size(), 4);
  // A tail of 0 says the sequence begins at the log's first byte, so an entry written there is
  // complete without any earlier one.
  put_le(e, 12, 0, 4);
  put_le(e, 16, sequence, 8);
  put_le(e, 24, ds.size(), 4);
  // A reader takes an entry as current only if this id equals the one in the file header. The
  // cases therefore copy the same id into byte 48 of both headers.
  std::memcpy(e.data() + 32, log_id.data(), 16);
  put_le(e, 48, flushed, 8);
  put_le(e, 56, last, 8);
  std::size_t k = 0;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    std::size_t at = 64 + 32 * i;
    std::memcpy(e.data() + at, ds[i].zero ? "zero" : "desc", 4);
    if (ds[i].zero) {
      put_le(e, at + 8, ds[i].length, 8);
    } else {
      std::string sector(4096, ds[i].fill);
      // The sector's last 4 and first 8 bytes travel in the descriptor, because the data sector
      // uses those places for its signature and sequence number. Replay has to join the three
      // pieces to get the 4096 bytes back.
      std::memcpy(e.data() + at + 4, sector.data() + 4092, 4);
      std::memcpy(e.data() + at + 8, sector.data(), 8);
      // k counts only "desc" descriptors, as zero descriptors have no data sector. In a list of
      // zero, desc, the second descriptor therefore takes the first data sector.
      std::size_t s = (descriptor_sectors + k++) * 4096;
      std::memcpy(e.data() + s, "data", 4);
      // The high half of the sequence number goes near the start of the sector and the low half
      // into its last 4 bytes, so a sector written only in part can be told from a whole one.
      put_le(e, s + 4, sequence >> 32, 4);
      std::memcpy(e.data() + s + 8, sector.data() + 8, 4084);
      put_le(e, s + 4092, sequence & 0xFFFFFFFF, 4);
    }
    put_le(e, at + 16, ds[i].target, 8);
    put_le(e, at + 24, sequence, 8);
  }
  // A checksum has to cover the full claimed length, and e holds only a part of that, so an entry
  // with a claimed length keeps 0 in its checksum field.
  if (!claimed_length) seal_crc(e);
  return e;
}
// Must be 16 bytes, the size copied into headers and entries. A header whose log id is not zero
// announces a log to replay; without this step the entries the cases write would be ignored as
// leftovers.
const std::string some_log_id = "0123456789abcdef";

// Recomputes the header's checksum from what is in the file, so changes must be written before the
// call. The sum adds up all bytes but the checksum's own, 36 to 39, and is stored inverted.
void vhd_fix_dynamic_header(const std::filesystem::path& p) {
  std::string h = read_range(p, 512, 1024);
  std::uint32_t sum = 0;
  for (int i = 0; i < 1024; ++i)
    if (i < 36 || i >= 40) sum += static_cast<std::uint8_t>(h[i]);
  put_be(h, 36, ~sum, 4);
  write_range(p, 512, h);
}
// The dynamic header sits at byte 512, after the copy of the footer, and holds the table's
// position as a byte offset, while the table's entries count 512-byte sectors.
std::uint64_t vhd_table(const std::filesystem::path& p) { return get_be(read_range(p, 512 + 16, 8), 0, 8); }
std::uint32_t vhd_entry(const std::filesystem::path& p, std::uint64_t block) {
  return static_cast<std::uint32_t>(get_be(read_range(p, vhd_table(p) + 4 * block, 4), 0, 4));
}
// Takes a sector number, so a byte position has to be divided by 512 first. No checksum covers the
// table, and the header can stay as it is.
void set_vhd_entry(const std::filesystem::path& p, std::uint64_t block, std::uint32_t sector) {
  std::string e(4, '\0');
  put_be(e, 0, sector, 4);
  write_range(p, vhd_table(p) + 4 * block, e);
}

std::string sha256(const std::filesystem::path& p) {
  std::string out;
  sh("sha256sum " + quoted(p) + " | cut -c1-64", &out);
  return out;
}

std::uint64_t allocated_bytes(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // st_blocks counts units of 512 bytes whatever the file system's block size. Holes are left out,
  // which file_size would include.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// What an open in a fresh process answered.
struct outcome {
  // The child sends this struct through a pipe as raw bytes, so it must stay free of strings,
  // pointers and other members that mean nothing in another process.
  DWORD read_only = 0, writable = 0;
  // Only telling when read_only is 0: the read is skipped after a failed open, and the field then
  // keeps its 0.
  DWORD read = 0;  // reading the first MiB of the disk through the read-only handle
  double seconds = 0;
  long peak_growth_kib = 0;
};

// The peak in ru_maxrss does not fall again, so inside the test process one large case would hide
// the growth of later ones. A child per case also turns a crash into a failed expectation and lets
// the remaining cases run. With try_writable false, writable stays 0.
outcome open_in_child(const std::filesystem::path& path, bool try_writable) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto t0 = std::chrono::steady_clock::now();
    outcome o;
    {
      // This block ends before the writable open, so the read-only handle is closed by then and
      // the two opens do not meet.
      std::shared_ptr<vd::disk_file> f;
      o.read_only = vd::disk_file::open(path, false, f);
      if (!o.read_only) {
        // This 1 MiB buffer is part of the measured peak, and the read is part of the measured
        // time.
        std::string buf(MiB, '\0');
        std::size_t done = 0;
        o.read = f->read(0, buf.data(), buf.size(), done);
      }
    }
    if (try_writable) {
      std::shared_ptr<vd::disk_file> f;
      o.writable = vd::disk_file::open(path, true, f);
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::getrusage(RUSAGE_SELF, &after);
    o.peak_growth_kib = after.ru_maxrss - before.ru_maxrss;
    // The child leaves through _exit, which skips exit handlers and does not flush the stdio
    // buffers copied by the fork; a normal exit could print the parent's pending output a second
    // time.
    if (::write(fds[1], &o, sizeof o) != sizeof o) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  outcome o;
  // These values stand if the child dies before answering. 0xFFFFFFFF is neither success nor one
  // of the codes refused() takes, so no verdict can pass by accident.
  o.read_only = o.writable = 0xFFFFFFFF;
  // The parent has closed its own write end by now. Otherwise a child that died without writing
  // would leave this read waiting for good instead of returning 0.
  EXPECT_EQ(::read(fds[0], &o, sizeof o), static_cast<ssize_t>(sizeof o)) << "the child died";
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return o;
}

// Only these two codes count. An open that fails for another reason, such as a sharing violation,
// does not pass as a refusal of the damage.
bool refused(DWORD e) { return e == vd::ERROR_FILE_CORRUPT || e == platform::ERROR_BAD_FORMAT; }

// A valid file of this project, of 1 MiB blocks, its first blocks written
// with seeded noise.
void make_written(const std::filesystem::path& p, std::uint64_t size, std::uint64_t written, std::uint32_t seed) {
  vd::create_parameters c;
  c.size = size;
  // Blocks of 1 MiB make the numbers in the cases easy to follow: block n of the disk starts at n
  // MiB.
  c.block_size = 1 * MiB;
  ASSERT_EQ(vd::create(p, c), 0u);
  std::shared_ptr<vd::disk_file> f;
  // The handle closes when the function returns, so the callers damage a file that is not open
  // here. A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(vd::disk_file::open(p, true, f), 0u);
  std::string data = velmor_test::noise(written, seed);
  ASSERT_EQ(f->write(0, data.data(), data.size()), 0u);
  ASSERT_EQ(f->flush(), 0u);
}
// 64 blocks, of which 0 to 3 are present. The cases that plant an entry in slot 8 thus use a block
// that had none. Tests that compare contents repeat the seed 7.
void make_vhdx(const std::filesystem::path& p) { make_written(p, 64 * MiB, 4 * MiB, 7); }
// 16 blocks with 0 to 2 present, so entry 7 is free for the cases and entry 1 points at real data.
// The seed 9 is repeated where contents are compared.
void make_vhd(const std::filesystem::path& p) { make_written(p, 16 * MiB, 3 * MiB, 9); }

// Leaves a log entry that a writer stopped before putting in place.
void pending_log(const std::filesystem::path& p) {
  std::shared_ptr<vd::disk_file> f;
  ASSERT_EQ(vd::disk_file::open(p, true, f), 0u);
  std::string data(64 * KiB, 'P');
  // Armed after the open and before the write, so that the stop falls on the entry for this block.
  // Disk offset 20 MiB lies past the four blocks written, which forces a change of the table and
  // with it a log write.
  vd::test_stop_after_next_log_write();
  // The new block's entry is logged by the flush.
  ASSERT_EQ(f->write(20 * MiB, data.data(), data.size()), 0u);
  EXPECT_EQ(f->flush(), static_cast<DWORD>(platform::ERROR_OPERATION_ABORTED));
}

// n bytes of the disk from `at`, through a fresh open.
std::string read_disk(const std::filesystem::path& p, bool writable, std::uint64_t at, std::size_t n) {
  std::shared_ptr<vd::disk_file> f;
  EXPECT_EQ(vd::disk_file::open(p, writable, f), 0u);
  // A failed open has been reported above; the empty string then fails the caller's comparison
  // without a null handle being used.
  if (!f) return std::string();
  std::string got(n, '\0');
  std::size_t done = 0;
  EXPECT_EQ(f->read(at, got.data(), got.size(), done), 0u);
  return got;
}

}  // namespace

// Every case: refused, or opened read-only only (with a read answering
// plainly); the file unchanged; the open quick and small.
TEST(HostileVirtualDisks, DamagedFilesAreRefusedOrReadOnlyAndStayUnchanged) {
  // REFUSED expects both opens to fail. READ_ONLY expects the read-only open and its read to work
  // and the writable open to be refused. READ_ONLY_REPLAYED leaves the writable open out, because
  // putting the log in place would rightly change the file.
  enum verdict { REFUSED, READ_ONLY, READ_ONLY_REPLAYED };
  struct damage {
    const char* name;
    bool vhdx;
    verdict expect;
    std::function<void(const std::filesystem::path&)> apply;
  };
  // Each case gets a newly made file and changes one aspect of it. Headers are sealed again after
  // a change, so a refusal comes from the field named and not from a wrong header checksum.
  const std::vector<damage> cases = {
      // The log.
      {"log of 4 GiB - 1 MiB in a small file, one entry claiming ~4 GiB", true, REFUSED,
       [](auto& p) {
         vhdx_headers(p, [](std::string& h) {
           // The header fields the cases touch are the log id at byte 48 (16 bytes), the log
           // length at 68 (4 bytes) and the log offset at 72 (8 bytes).
           std::memcpy(h.data() + 48, some_log_id.data(), 16);
           put_le(h, 68, 0xFFF00000u, 4);
         });
         write_range(p, MiB, log_entry(some_log_id, 1, 0, 0, {}, 0xFFE00000u));
       }},
      {"64 entry heads in a 16 MiB log, each claiming the rest of it", true, REFUSED,
       [](auto& p) {
         // A log has to start on a whole MiB, so the file's size is rounded up: 7.5 MiB would give
         // 8 MiB. The log then goes past everything the file already holds.
         std::uint64_t at = (std::filesystem::file_size(p) + MiB - 1) / MiB * MiB;
         std::filesystem::resize_file(p, at + 16 * MiB);
         vhdx_headers(p, [&](std::string& h) {
           std::memcpy(h.data() + 48, some_log_id.data(), 16);
           put_le(h, 68, 16 * MiB, 4);
           put_le(h, 72, at, 8);
         });
         // Entry 0 claims 16777216 bytes and entry 63 still claims 16519168. Reading each claim in
         // full would add up to about 1 GiB, which the limits on time and memory are there to
         // catch.
         for (std::uint64_t i = 0; i < 64; ++i)
           write_range(p, at + 4096 * i,
                       log_entry(some_log_id, 100 + i, 0, 0, {}, static_cast<std::uint32_t>(16 * MiB - 4096 * i)));
       }},
      {"log with a zero descriptor of 2 GiB", true, REFUSED,
       [](auto& p) {
         vhdx_headers(p, [](std::string& h) { std::memcpy(h.data() + 48, some_log_id.data(), 16); });
         auto size = std::filesystem::file_size(p);
         // The entry is sealed and carries the header's id, and its file sizes match the file.
         // Only the range is wrong: 2 GiB of zeros from 4 MiB on, in a file of a few MiB.
         write_range(p, MiB, log_entry(some_log_id, 1, size, size, {{true, 4 * MiB, 2048 * MiB}}));
       }},
      {"log entry whose last file offset is 15 TiB", true, REFUSED,
       [](auto& p) {
         vhdx_headers(p, [](std::string& h) { std::memcpy(h.data() + 48, some_log_id.data(), 16); });
         auto size = std::filesystem::file_size(p);
         // Replaying this entry would first extend the file to 15 TiB. The size comparison after
         // the open shows whether that happened.
         write_range(p, MiB, log_entry(some_log_id, 1, size, 15ull << 40, {{false, 3 * MiB, 0, 'x'}}));
       }},
      {"log entry writing over the region table", true, REFUSED,
       [](auto& p) {
         vhdx_headers(p, [](std::string& h) { std::memcpy(h.data() + 48, some_log_id.data(), 16); });
         auto size = std::filesystem::file_size(p);
         write_range(p, MiB, log_entry(some_log_id, 1, size, size, {{false, 192 * KiB, 0, 'x'}}));
       }},
      {"log entry writing into its own log", true, REFUSED,
       [](auto& p) {
         vhdx_headers(p, [](std::string& h) { std::memcpy(h.data() + 48, some_log_id.data(), 16); });
         auto size = std::filesystem::file_size(p);
         write_range(p, MiB, log_entry(some_log_id, 1, size, size, {{false, MiB + 64 * KiB, 0, 'x'}}));
       }},
      {"zero descriptor over the block table", true, REFUSED,
       [](auto& p) {
         vhdx_headers(p, [](std::string& h) { std::memcpy(h.data() + 48, some_log_id.data(), 16); });
         auto size = std::filesystem::file_size(p);
         // The 1 MiB from 3 MiB on is where the block table lies, so replay would mark every block
         // absent and the disk would read as zeros.
         write_range(p, MiB, log_entry(some_log_id, 1, size, size, {{true, 3 * MiB, MiB}}));
       }},
      {"log entry promising more file than there is", true, REFUSED,
       [](auto& p) {
         vhdx_headers(p, [](std::string& h) { std::memcpy(h.data() + 48, some_log_id.data(), 16); });
         auto size = std::filesystem::file_size(p);
         // The first of the two sizes says how long the file already was when the entry was
         // logged. A file 64 MiB shorter than that has lost data, so the log cannot make it whole.
         write_range(p, MiB, log_entry(some_log_id, 1, size + 64 * MiB, size + 64 * MiB, {{false, 3 * MiB, 0, 'x'}}));
       }},
      {"pending log of a stopped writer", true, READ_ONLY_REPLAYED, [](auto& p) { pending_log(p); }},
      // The log's place, with no log pending.
      {"log offset at the block table", true, REFUSED,
       [](auto& p) { vhdx_headers(p, [](std::string& h) { put_le(h, 72, 3 * MiB, 8); }); }},
      {"log offset 0", true, REFUSED, [](auto& p) { vhdx_headers(p, [](std::string& h) { put_le(h, 72, 0, 8); }); }},
      {"log offset at data block 0", true, REFUSED,
       [](auto& p) { vhdx_headers(p, [&](std::string& h) { put_le(h, 72, bat_entry(p, 0) & ~0xFFFFFull, 8); }); }},
      {"log offset at 1 TiB", true, REFUSED,
       [](auto& p) { vhdx_headers(p, [](std::string& h) { put_le(h, 72, 1ull << 40, 8); }); }},
      {"log of length 0", true, REFUSED, [](auto& p) { vhdx_headers(p, [](std::string& h) { put_le(h, 68, 0, 4); }); }},
      // The block table.
      {"block entry into the block table", true, REFUSED, [](auto& p) { set_bat_entry(p, 8, 3 * MiB | 6); }},
      {"block entry into the metadata", true, REFUSED, [](auto& p) { set_bat_entry(p, 8, 2 * MiB | 6); }},
      {"block entry into the log", true, REFUSED, [](auto& p) { set_bat_entry(p, 8, 1 * MiB | 6); }},
      {"block entry into the headers", true, REFUSED, [](auto& p) { set_bat_entry(p, 8, 0 | 6); }},
      {"two block entries sharing one block", true, REFUSED,
       [](auto& p) { set_bat_entry(p, 8, bat_entry(p, 1)); }},
      {"block entry past the file's end", true, READ_ONLY,
       [](auto& p) { set_bat_entry(p, 8, (std::filesystem::file_size(p) + 64 * MiB) | 6); }},
      {"vhdx cut in the middle of its last block", true, READ_ONLY,
       [](auto& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - MiB / 2); }},
      // VHD.
      {"vhd block entry at the dynamic header", false, REFUSED, [](auto& p) { set_vhd_entry(p, 7, 1); }},
      {"vhd block entry at the block table", false, REFUSED,
       [](auto& p) { set_vhd_entry(p, 7, static_cast<std::uint32_t>(vhd_table(p) / 512)); }},
      {"vhd block entry at the footer", false, REFUSED,
       [](auto& p) { set_vhd_entry(p, 7, static_cast<std::uint32_t>(std::filesystem::file_size(p) / 512 - 1)); }},
      {"vhd two block entries sharing one block", false, REFUSED,
       [](auto& p) { set_vhd_entry(p, 7, vhd_entry(p, 1)); }},
      {"vhd two block entries overlapping by a sector", false, REFUSED,
       [](auto& p) { set_vhd_entry(p, 7, vhd_entry(p, 1) + 1); }},
      {"vhd block entry past the file's end", false, READ_ONLY,
       [](auto& p) { set_vhd_entry(p, 7, static_cast<std::uint32_t>(std::filesystem::file_size(p) / 512 + 100000)); }},
      {"vhd cut in the middle of its last block", false, READ_ONLY,
       [](auto& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - MiB / 2); }},
      {"vhd table of more entries than the file holds", false, REFUSED,
       [](auto& p) {
         std::string h = read_range(p, 512, 1024);
         // At 4 bytes an entry, this count announces a table of nearly 8 GiB.
         put_be(h, 28, 0x7FFFFFFF, 4);
         write_range(p, 512, h);
         vhd_fix_dynamic_header(p);
         std::string f = read_range(p, 0, 512);
         // The disk size is raised to 1 TiB as well, which takes 1048576 blocks of 1 MiB, so the
         // announced disk really would need a table far larger than the file.
         put_be(f, 48, 1ull << 40, 8);
         // The footer's checksum follows the same rule as the dynamic header's, with its own field
         // at bytes 64 to 67 left out.
         std::uint32_t sum = 0;
         for (int i = 0; i < 512; ++i)
           if (i < 64 || i >= 68) sum += static_cast<std::uint8_t>(f[i]);
         put_be(f, 64, ~sum, 4);
         // The footer is stored at the start and in the last 512 bytes. Both get the change, so it
         // does not matter which copy the open reads.
         write_range(p, 0, f);
         write_range(p, std::filesystem::file_size(p) - 512, f);
       }},
  };
  velmor_test::temp_dir dir("vhostile");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / (c.vhdx ? "d.vhdx" : "d.vhd");
    std::filesystem::remove(path);
    if (c.vhdx)
      make_vhdx(path);
    else
      make_vhd(path);
    c.apply(path);
    // Taken after the damage, so the later comparison asks whether the open changed the damaged
    // file.
    const std::string before = sha256(path);
    const auto size_before = std::filesystem::file_size(path);
    outcome o = open_in_child(path, c.expect != READ_ONLY_REPLAYED);
    // (A file grown to terabytes is not worth hashing.)
    EXPECT_EQ(std::filesystem::file_size(path), size_before) << "the file changed its size";
    if (std::filesystem::file_size(path) == size_before) {
      EXPECT_EQ(sha256(path), before) << "the file changed";
    }
    // The time covers both opens and the 1 MiB read together, and the memory limit of 48 MiB
    // includes the read buffer.
    EXPECT_LT(o.seconds, 1.0 * slow_build);
    EXPECT_LT(o.peak_growth_kib, 48 * 1024) << "peak memory grew by " << o.peak_growth_kib << " KiB";
    switch (c.expect) {
      case REFUSED:
        EXPECT_TRUE(refused(o.read_only)) << o.read_only;
        EXPECT_TRUE(refused(o.writable)) << o.writable;
        break;
      case READ_ONLY:
        EXPECT_EQ(o.read_only, 0u);
        EXPECT_EQ(o.read, 0u);
        EXPECT_TRUE(refused(o.writable)) << o.writable;
        break;
      case READ_ONLY_REPLAYED:
        EXPECT_EQ(o.read_only, 0u);
        EXPECT_EQ(o.read, 0u);
        break;
    }
  }
}

// A pending log: a read-only open reads what the log holds without writing;
// a writable open puts it in place, after which qemu-img checks the file.
TEST(HostileVirtualDisks, ReadOnlyOpenReplaysInMemoryOnly) {
  velmor_test::temp_dir dir("vreplay");
  auto path = dir / "r.vhdx";
  make_vhdx(path);
  pending_log(path);
  const std::string before = sha256(path);
  std::string expected(64 * KiB, 'P');
  // The argument decides what happens to the log: false reads through it, true puts it into the
  // file. The call with true has to come last, since it uses the log up.
  auto read_back = [&](bool writable) { return read_disk(path, writable, 20 * MiB, expected.size()); };
  EXPECT_TRUE(read_back(false) == expected);
  vd::file_info info;
  ASSERT_EQ(vd::get_info(path, info), 0u);
  // Covers both the read-only open and get_info above; neither may write.
  EXPECT_EQ(sha256(path), before);
  std::string out;
  // qemu-img will not open a VHDX read-only while its log is pending, so its failure here proves
  // that the log is still in the file.
  EXPECT_NE(sh("qemu-img info -f vhdx " + quoted(path), &out), 0) << "the log is still pending: " << out;
  EXPECT_TRUE(read_back(true) == expected);
  EXPECT_NE(sha256(path), before);
  EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
}

// A log left over a block's data sectors (a log may name any sector of the
// file, not only the table's): a read-only open reads the logged sector and
// the logged zeros, the rest of the block as it was, and leaves the file
// as it is; a writable open puts the log in place and reads the same.
TEST(HostileVirtualDisks, LogOverBlockDataIsReadThroughAReadOnlyOpen) {
  velmor_test::temp_dir dir("vdatalog");
  auto path = dir / "d.vhdx";
  make_vhdx(path);  // blocks 0-3 written with noise of seed 7
  // The mask drops the low 20 bits, which hold the state, and leaves the block's place in the
  // file: 0x500006 becomes 0x500000.
  const std::uint64_t block1 = bat_entry(path, 1) & ~0xFFFFFull, block2 = bat_entry(path, 2) & ~0xFFFFFull;
  // State 6 marks a fully present block. In another state the offset need not point at data, and
  // the log entry below would hit something else.
  ASSERT_EQ(bat_entry(path, 1) & 7, 6u);
  ASSERT_EQ(bat_entry(path, 2) & 7, 6u);
  vhdx_headers(path, [](std::string& h) { std::memcpy(h.data() + 48, some_log_id.data(), 16); });
  const auto size = std::filesystem::file_size(path);
  write_range(path, MiB,
              log_entry(some_log_id, 1, size, size, {{false, block1 + 8 * KiB, 0, 'N'}, {true, block2 + 64 * KiB, 16 * KiB}}));
  std::string expected = velmor_test::noise(4 * MiB, 7);
  // The log names places in the file and this string is the disk, so the bases differ: block1 + 8
  // KiB in the file is 1 MiB + 8 KiB on the disk, and block2 corresponds to 2 MiB.
  expected.replace(MiB + 8 * KiB, 4 * KiB, std::string(4 * KiB, 'N'));
  expected.replace(2 * MiB + 64 * KiB, 16 * KiB, std::string(16 * KiB, '\0'));
  const std::string before = sha256(path);
  auto read_back = [&](bool writable) { return read_disk(path, writable, 0, expected.size()); };
  EXPECT_TRUE(read_back(false) == expected) << "a read-only open missed the logged data";
  EXPECT_EQ(sha256(path), before);
  EXPECT_TRUE(read_back(true) == expected) << "the log put in place changed what the file reads";
  EXPECT_NE(sha256(path), before);
  std::string out;
  EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
}

// A dynamic VHD whose footer at the end is lost opens through its copy at
// the start; a new block then goes past the last block, not over its last
// sector, and the footer is written back at the end.
TEST(HostileVirtualDisks, VhdWithoutItsEndFooterTakesNewBlocksAfterTheLast) {
  velmor_test::temp_dir dir("vfooter");
  auto path = dir / "f.vhd";
  make_vhd(path);
  std::string expected(16 * MiB, '\0');
  expected.replace(0, 3 * MiB, velmor_test::noise(3 * MiB, 9));
  // The file now ends with the last sector of block 2. Code that takes the final 512 bytes for a
  // footer would put the next block there and destroy that sector.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 512);
  {
    std::shared_ptr<vd::disk_file> f;
    ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
    std::string data = velmor_test::noise(64 * KiB, 3);
    // Block 9 is absent, so this write has to find room for a new block, which is the step being
    // tested.
    ASSERT_EQ(f->write(9 * MiB, data.data(), data.size()), 0u);
    expected.replace(9 * MiB, data.size(), data);
    ASSERT_EQ(f->flush(), 0u);
  }
  std::shared_ptr<vd::disk_file> f;
  ASSERT_EQ(vd::disk_file::open(path, false, f), 0u);
  std::string got(expected.size(), '\0');
  std::size_t done = 0;
  ASSERT_EQ(f->read(0, got.data(), got.size(), done), 0u);
  EXPECT_TRUE(got == expected) << "data of the earlier blocks was overwritten";
  f.reset();
  // Checked in the file itself, because the reopen above could also have succeeded through the
  // copy at the start.
  std::string footer = read_range(path, std::filesystem::file_size(path) - 512, 512);
  EXPECT_EQ(footer.substr(0, 8), "conectix");
  auto raw = dir / "f.raw";
  velmor_test::write_file(raw, expected);
  std::string out;
  // Without its strict mode, compare accepts images of different sizes if the extra part holds
  // zeros.
  EXPECT_EQ(sh("qemu-img compare -q -f raw -F vpc " + quoted(raw) + " " + quoted(path), &out), 0) << out;
}

// Only blocks written take space, and zeros take none; qemu-img checks the
// files and compares them equal to the raw bytes.
TEST(HostileVirtualDisks, FilesHoldOnlyTheBlocksWrittenAndPassQemu) {
  velmor_test::temp_dir dir("vsparse");
  // One 4 KiB write per GiB of a 100 GiB disk, ours and qemu-io's into qemu's.
  {
    auto ours = dir / "ours.vhdx", theirs = dir / "theirs.vhdx";
    vd::create_parameters c;
    c.size = 100ull << 30;
    ASSERT_EQ(vd::create(ours, c), 0u);
    std::string out;
    ASSERT_EQ(sh("qemu-img create -q -f vhdx -o subformat=dynamic " + quoted(theirs) + " 100G", &out), 0) << out;
    std::string script;
    std::shared_ptr<vd::disk_file> f;
    ASSERT_EQ(vd::disk_file::open(ours, true, f), 0u);
    std::string data(4096, 'S');
    for (std::uint64_t g = 0; g < 100; ++g) {
      ASSERT_EQ(f->write(g << 30, data.data(), data.size()), 0u);
      // 0x53 is the letter S, so qemu-io writes the same bytes at the same offsets as the loop
      // does and the two disks can be compared.
      script += " -c 'write -P 0x53 " + std::to_string(g << 30) + " 4k'";
    }
    ASSERT_EQ(f->flush(), 0u);
    f.reset();
    ASSERT_EQ(sh("qemu-io -f vhdx" + script + " " + quoted(theirs) + " >/dev/null", &out), 0) << out;
    // Allowed to take at most 5 percent more space than qemu's file after the same hundred writes.
    EXPECT_LE(allocated_bytes(ours), allocated_bytes(theirs) * 105 / 100)
        << allocated_bytes(ours) << " against qemu's " << allocated_bytes(theirs);
    EXPECT_LT(std::filesystem::file_size(ours), 8ull << 30) << "space given to blocks not written";
    EXPECT_EQ(sh("qemu-img check " + quoted(ours), &out), 0) << out;
    EXPECT_EQ(sh("qemu-img compare -q " + quoted(ours) + " " + quoted(theirs), &out), 0) << out;
  }
  // Mixed data with whole zero blocks, in every format; zero blocks stay absent.
  for (std::string ext : {".vhdx", ".vhd"}) {
    SCOPED_TRACE(ext);
    auto path = dir / ("mixed" + ext);
    vd::create_parameters c;
    c.size = 32 * MiB;
    c.block_size = 2 * MiB;
    ASSERT_EQ(vd::create(path, c), 0u);
    const auto empty_size = std::filesystem::file_size(path);
    std::string expected(c.size, '\0');
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
      std::string zeros(4 * MiB, '\0');
      ASSERT_EQ(f->write(0, zeros.data(), zeros.size()), 0u);
      EXPECT_EQ(std::filesystem::file_size(path), empty_size) << "zeros took a block";
      std::string mixed = velmor_test::noise(6 * MiB, 5);
      // The data starts at disk offset 8 MiB, so these zeros cover 9 to 11 MiB: the second half of
      // block 4 and the first half of block 5. Neither block is all zeros, so both must be
      // present.
      std::memset(mixed.data() + MiB, 0, 2 * MiB);
      std::memset(mixed.data() + 5 * MiB, 0, 64 * KiB);
      ASSERT_EQ(f->write(8 * MiB, mixed.data(), mixed.size()), 0u);
      expected.replace(8 * MiB, mixed.size(), mixed);
      // Zeros over data already written.
      ASSERT_EQ(f->write(8 * MiB, zeros.data(), 256 * KiB), 0u);
      expected.replace(8 * MiB, 256 * KiB, std::string(256 * KiB, '\0'));
      ASSERT_EQ(f->flush(), 0u);
    }
    // Blocks 4 to 6 are present and would take 6 MiB if written in full. With the 2 MiB of zeros
    // left as holes about 4 MiB remain, so the limit of 5 MiB tells the two apart.
    EXPECT_LT(allocated_bytes(path), 5 * MiB) << "zeros were written out";
    auto raw = dir / "mixed.raw";
    velmor_test::write_file(raw, expected);
    std::string out;
    const std::string format = ext == ".vhdx" ? "vhdx" : "vpc";
    // Only the VHDX file is checked, as qemu-img has no check for the vpc format; the comparison
    // below covers both.
    if (ext == ".vhdx") {
      EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
    }
    EXPECT_EQ(sh("qemu-img compare -q -f raw -F " + format + " " + quoted(raw) + " " + quoted(path), &out), 0) << out;
  }
}

// Memory follows the file, not the table it announces: a VHDX of 60 TiB in
// 1 MiB blocks (a table of ~480 MiB) and a VHD of 4 GiB in 512-byte blocks
// (a table of 32 MiB) open small and quick, and take writes.
TEST(HostileVirtualDisks, LargeAnnouncedTablesCostLittleMemory) {
  velmor_test::temp_dir dir("vtable");
  struct big {
    const char* name;
    std::uint64_t size;
    DWORD block;
    long most_kib;
  };
  // 60 TiB in 1 MiB blocks is 62914560 entries of 8 bytes, and 4 GiB in 512-byte blocks is 8388608
  // entries of 4 bytes. The limit of 24 MiB is below both tables, so loading either one whole
  // fails the test.
  for (auto b : {big{"t.vhdx", 60ull << 40, static_cast<DWORD>(MiB), 24 * 1024},
                 big{"t.vhd", 4ull << 30, 512, 24 * 1024}}) {
    SCOPED_TRACE(b.name);
    auto path = dir / b.name;
    vd::create_parameters c;
    c.size = b.size;
    c.block_size = b.block;
    ASSERT_EQ(vd::create(path, c), 0u);
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
      std::string data(4096, 'B');
      // The two writes use the very end and the middle of the table. In the VHD each one spans
      // eight blocks of 512 bytes.
      ASSERT_EQ(f->write(b.size - 4096, data.data(), data.size()), 0u);
      ASSERT_EQ(f->write(b.size / 2, data.data(), data.size()), 0u);
    }
    outcome o = open_in_child(path, true);
    EXPECT_EQ(o.read_only, 0u);
    EXPECT_EQ(o.writable, 0u);
    EXPECT_LT(o.peak_growth_kib, b.most_kib) << "peak memory grew by " << o.peak_growth_kib << " KiB";
    EXPECT_LT(o.seconds, 2.0 * slow_build);
    std::filesystem::remove(path);
  }
}

// A differencing file is opened only over the parent it was made over, found
// inside the folders allowed; merge never writes into another disk.
TEST(HostileVirtualDisks, DifferencingFilesCheckTheirParent) {
  for (std::string ext : {".vhdx", ".vhd"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vparent");
    auto base = dir / ("base" + ext), delta = dir / ("delta" + ext), other = dir / ("other" + ext);
    vd::create_parameters c;
    c.size = 16 * MiB;
    c.block_size = 2 * MiB;
    ASSERT_EQ(vd::create(base, c), 0u);
    ASSERT_EQ(vd::create(other, c), 0u);
    auto write = [](const std::filesystem::path& p, std::uint64_t at, char fill) {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(p, true, f), 0u);
      std::string data(64 * KiB, fill);
      ASSERT_EQ(f->write(at, data.data(), data.size()), 0u);
      ASSERT_EQ(f->flush(), 0u);
    };
    write(base, 0, 'b');
    write(other, 0, 'o');
    vd::create_parameters d;
    // Only the parent is given; size and block size are left at their defaults.
    d.parent = base;
    ASSERT_EQ(vd::create(delta, d), 0u);
    write(delta, 4 * MiB, 'd');
    std::shared_ptr<vd::disk_file> f;
    ASSERT_EQ(vd::disk_file::open(delta, false, f), 0u);
    f.reset();
    // An unrelated disk of the same size put at the parent's path.
    std::filesystem::rename(base, dir / ("kept" + ext));
    // The copy has the same format and size as the parent and differs in identity and contents, so
    // a check of path and size alone would accept it.
    std::filesystem::copy_file(other, base);
    const std::string before = sha256(base);
    const DWORD id_mismatch = vd::ERROR_VHD_CHILD_PARENT_ID_MISMATCH;
    EXPECT_EQ(vd::disk_file::open(delta, false, f), id_mismatch);
    EXPECT_EQ(vd::merge_into_parent(delta), id_mismatch);
    EXPECT_EQ(sha256(base), before) << "merge wrote into another disk";
    std::filesystem::remove(base);
    // A rename leaves contents and modification time as they were, so the child must open again.
    // This shows that the refusals came from the replaced disk and not from a change to the child.
    std::filesystem::rename(dir / ("kept" + ext), base);
    ASSERT_EQ(vd::disk_file::open(delta, false, f), 0u);
    f.reset();
    // The parent written after the child was made.
    write(base, 8 * MiB, 'w');
    const std::string written = sha256(base);
    DWORD e = vd::disk_file::open(delta, false, f);
    // The formats tie a child to its parent differently: VHDX by an id that changes when the data
    // does, VHD by an id and a time stamp. Either code is therefore accepted.
    EXPECT_TRUE(e == vd::ERROR_VHD_CHILD_PARENT_ID_MISMATCH || e == vd::ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH) << e;
    EXPECT_NE(vd::merge_into_parent(delta), 0u);
    EXPECT_EQ(sha256(base), written);
  }
  // A parent outside the child's folder is followed only once allowed.
  for (std::string ext : {".vhdx", ".vhd"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vfolders");
    std::filesystem::create_directories(dir / "parents");
    std::filesystem::create_directories(dir / "children");
    auto base = dir / "parents" / ("base" + ext), delta = dir / "children" / ("delta" + ext);
    vd::create_parameters c;
    c.size = 16 * MiB;
    ASSERT_EQ(vd::create(base, c), 0u);
    vd::create_parameters d;
    d.parent = base;
    // A relative path through a link out of the folder is no way round it.
    auto linked = dir / "children" / ("linked" + ext);
    std::filesystem::create_symlink(base, dir / "children" / ("link" + ext));
    vd::create_parameters l;
    // The link lies in the child's own folder but its target does not, so a check of the path as
    // written would let it pass.
    l.parent = dir / "children" / ("link" + ext);
    // The children are made by a process that allows the parents' folder;
    // this one does not (yet).
    const pid_t maker = ::fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {
      // The fork has its own copy of memory, so allowing the folder here does not carry over to
      // the test process, which must still be denied below.
      vd::allow_parent_folder(dir / "parents");
      ::_exit(vd::create(delta, d) == 0 && vd::create(linked, l) == 0 ? 0 : 1);
    }
    int status = 0;
    // Waits until both children exist. The exit status is 0 only if both were created, so a failed
    // creation is not mistaken for a denied open.
    ASSERT_EQ(::waitpid(maker, &status, 0), maker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::shared_ptr<vd::disk_file> f;
    EXPECT_EQ(vd::disk_file::open(delta, false, f), static_cast<DWORD>(vd::ERROR_VHD_PARENT_VHD_ACCESS_DENIED));
    EXPECT_EQ(vd::merge_into_parent(delta), static_cast<DWORD>(vd::ERROR_VHD_PARENT_VHD_ACCESS_DENIED));
    EXPECT_EQ(vd::disk_file::open(linked, false, f), static_cast<DWORD>(vd::ERROR_VHD_PARENT_VHD_ACCESS_DENIED));
    // Lasts for the rest of this process's run over the folder, so the denials had to be checked
    // before this call.
    vd::allow_parent_folder(dir / "parents");
    EXPECT_EQ(vd::disk_file::open(delta, false, f), 0u);
  }
}
