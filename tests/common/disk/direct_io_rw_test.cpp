// The file and device reader-writer: split reads, divided writes, sector
// arithmetic, the zero-filled fallback the registry setting allows, and the
// aligned copies and transfer buffers of unbuffered handles.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <thread>
#include <chrono>

#include "common/disk/aligned_buffer.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "platform/power_cut.hpp"
#include "platform/raw_io.hpp"
#include "test_support.hpp"
#include "tessel/windows/registry.hpp"

namespace {

// A reader-writer whose single transfers are recorded and can be made to fail.
class recording_rw : public disk::direct_io_rw {
 public:
  recording_rw(const platform::raw_handle& h, const std::wstring& path) : direct_io_rw(h, path) {}

  bool read_once(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& got) override {
    reads.emplace_back(offset, length);
    if (offset + length > fail_reads_from) {
      got = 0;
      return false;
    }
    const std::uint32_t want = short_reads ? std::min(length, short_reads) : length;
    return direct_io_rw::read_once(offset, want, buffer, got);
  }
  bool write_once(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& done) override {
    writes.emplace_back(offset, length);
    if (fail_whole_writes && writes.size() == 1) {
      done = 0;
      return false;
    }
    return direct_io_rw::write_once(offset, buffer, length, done);
  }

  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads, writes;
  std::uint64_t fail_reads_from = ~0ull;
  std::uint32_t short_reads = 0;
  bool fail_whole_writes = false;
};

struct fixture {
  velmor_test::temp_dir dir{"dio"};
  std::filesystem::path file = dir / "disk.img";
  platform::raw_handle handle;
  fixture(std::uint64_t size = 0x2000000 + 0x10000) {
    disk_test::make_sparse(file, size);
    handle = platform::raw_handle::open(file.string(), false, false, false);
  }
  std::shared_ptr<recording_rw> rw() { return std::make_shared<recording_rw>(handle, file.wstring()); }
};

TEST(direct_io_rw, reads_are_split_at_32_mib_and_continue_after_short_pieces) {
  fixture f;
  auto rw = f.rw();
  std::vector<char> buf(0x2000001);
  std::uint32_t got = 0;
  ASSERT_TRUE(rw->read(0, 0x2000000, buf.data(), got));
  EXPECT_EQ(rw->reads.size(), 1u);
  rw->reads.clear();
  ASSERT_TRUE(rw->read(0, 0x2000001, buf.data(), got));
  EXPECT_EQ(got, 0x2000001u);
  ASSERT_EQ(rw->reads.size(), 2u);
  EXPECT_EQ(rw->reads[1], std::make_pair(std::uint64_t{0x2000000}, std::uint32_t{1}));

  // Pieces that come back short are continued right after their last byte.
  rw->reads.clear();
  rw->short_reads = 0x1800000;
  ASSERT_TRUE(rw->read(0, 0x2000001, buf.data(), got));
  EXPECT_EQ(got, 0x2000001u);
  ASSERT_EQ(rw->reads.size(), 2u);
  EXPECT_EQ(rw->reads[1].first, 0x1800000u);
  EXPECT_EQ(rw->reads[1].second, 0x800001u);
}

// Closing a writer makes its bytes durable; closing a reader flushes
// nothing, so another writer's unflushed bytes are still lost in a power cut.
TEST(direct_io_rw, closing_a_writer_flushes_and_closing_a_reader_does_not) {
  velmor_test::temp_dir dir{"dio"};
  const auto path = dir.path() / "disk.img";
  std::ofstream(path, std::ios::binary) << std::string(65536, 'a');
  auto first_bytes = [&] {
    std::string head(4, '\0');
    std::ifstream(path, std::ios::binary).read(head.data(), 4);
    return head;
  };
  const std::string written(4096, 'b');
  platform::power_cut::arm();
  {
    auto writer = disk::direct_io_rw::open(path.wstring(), false);
    ASSERT_TRUE(writer);
    std::uint32_t done = 0;
    ASSERT_TRUE(writer->write(0, written, done));
  }
  platform::power_cut::cut();
  EXPECT_EQ(first_bytes(), "bbbb");
  platform::power_cut::disarm();

  platform::power_cut::arm();
  auto other = platform::raw_handle::open(path.string(), false, false, false);
  ASSERT_TRUE(other.valid());
  platform::DWORD done = 0;
  ASSERT_TRUE(other.write_at(0, std::string(4096, 'c').data(), 4096, &done));
  {
    auto reader = disk::direct_io_rw::open(path.wstring(), true);
    ASSERT_TRUE(reader);
    std::string seen;
    ASSERT_TRUE(reader->read(0, 4096, seen));
    EXPECT_EQ(seen.substr(0, 4), "cccc");
  }
  platform::power_cut::cut();
  EXPECT_EQ(first_bytes(), "bbbb");
  platform::power_cut::disarm();
}

TEST(direct_io_rw, failed_writes_are_retried_once_in_power_of_two_runs) {
  struct row {
    std::uint32_t length;
    std::vector<std::uint32_t> retried;  // lengths of the retry pieces, none when not retried
  };
  const row rows[] = {{512, {}}, {8 * 512, {}}, {100, {}}, {6 * 512, {4 * 512, 2 * 512}},
                      {7 * 512, {4 * 512, 2 * 512, 512}}};
  fixture f(1 << 20);
  for (const auto& r : rows) {
    auto rw = f.rw();
    rw->fail_whole_writes = true;
    std::string data(r.length, 'x');
    std::uint32_t done = 0;
    EXPECT_EQ(rw->write(4096, data.data(), r.length, done), !r.retried.empty()) << r.length;
    ASSERT_EQ(rw->writes.size(), 1 + r.retried.size()) << r.length;
    std::uint64_t at = 4096;
    for (std::size_t i = 0; i < r.retried.size(); ++i) {
      EXPECT_EQ(rw->writes[i + 1], std::make_pair(at, r.retried[i]));
      at += r.retried[i];
    }
    if (!r.retried.empty()) {
      EXPECT_EQ(done, at - 4096);
    }
  }
}

TEST(direct_io_rw, sectors_opening_and_the_zero_fill_fallback) {
  fixture f(1 << 20);
  {
    std::string pattern(1536, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7);
    velmor_test::write_file(f.file, std::string(5120, '\0') + pattern + std::string(4096, '\0'));
  }
  auto rw = f.rw();
  EXPECT_EQ(rw->sector_size(), 512u);
  std::vector<char> buf(1536);
  std::uint32_t sectors = 0;
  ASSERT_TRUE(rw->read_sectors(10, 3, buf.data(), sectors));
  EXPECT_EQ(sectors, 3u);
  EXPECT_EQ(rw->reads.back(), std::make_pair(std::uint64_t{5120}, std::uint32_t{1536}));
  EXPECT_EQ(static_cast<unsigned char>(buf[1]), 7u);

  // A missing target is never made by a read-only open, even with create.
  EXPECT_FALSE(disk::direct_io_rw::open((f.dir / "missing").wstring(), true, true));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "missing"));
  EXPECT_TRUE(disk::direct_io_rw::open((f.dir / "made").wstring(), false, true, true));
  EXPECT_TRUE(std::filesystem::exists(f.dir / "made"));
  auto copy = disk::direct_io_rw::open(f.file.wstring(), true)->clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->path(), f.file.wstring());

  // A failing read is zero-filled sector by sector only when the setting is a
  // non-zero DWORD.
  rw->fail_reads_from = 5120 + 512;
  std::string data;
  using tessel::windows::registry;
  registry key(registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  for (int setting : {-1, 0, 2, 1}) {
    if (setting == -1) key[L"IgnoreSectorReadError"].remove();
    else if (setting == 2) key[L"IgnoreSectorReadError"] = std::wstring(L"1");
    else key[L"IgnoreSectorReadError"] = static_cast<platform::DWORD>(setting);
    const bool ok = rw->read(5120, 1536, data);
    EXPECT_EQ(ok, setting == 1) << setting;
  }
  ASSERT_EQ(data.size(), 1536u);
  EXPECT_EQ(static_cast<unsigned char>(data[1]), 7u);    // the readable first sector
  EXPECT_EQ(data.substr(512), std::string(1024, '\0'));  // the failing ones zero
  // The client program's byte-string read does not zero-fill.
  disk::use_client_read_rules(true);
  EXPECT_FALSE(rw->read(5120, 1536, data));
  disk::use_client_read_rules(false);
  EXPECT_TRUE(rw->read(5120, 1536, data));
}

// A writable handle is unbuffered: a caller's buffer off the page boundary
// goes through an aligned copy, a small one and, from 2 MiB, one on large
// pages. What reaches the file and what comes back are the caller's bytes.
TEST(direct_io_rw, unaligned_buffers_cross_an_unbuffered_handle_whole) {
  velmor_test::temp_dir dir("dio_unaligned");
  const auto file = dir / "disk.img";
  disk_test::make_sparse(file, 8 << 20);
  auto rw = disk::direct_io_rw::open(file.wstring(), false);
  ASSERT_TRUE(rw);
  struct transfer {
    std::uint64_t offset;
    std::uint32_t length;
  } cases[] = {{4096, 4096}, {1 << 20, (3 << 20) + 4096}};
  std::string expected(8 << 20, '\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<char> out(c.length + 1), in(c.length + 1, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 131 + c.length / 4096);
    std::uint32_t done = 0;
    ASSERT_TRUE(rw->write(c.offset, out.data() + 1, c.length, done));
    EXPECT_EQ(done, c.length);
    expected.replace(c.offset, c.length, out.data() + 1, c.length);
    ASSERT_TRUE(rw->read(c.offset, c.length, in.data() + 1, done));
    EXPECT_EQ(done, c.length);
    EXPECT_EQ(std::memcmp(in.data() + 1, out.data() + 1, c.length), 0);
  }
  rw.reset();
  EXPECT_TRUE(velmor_test::read_file(file) == expected);
}

// A file of patterned bytes (each pattern shifted by `shift`), put on the
// disk and left out of the page cache; its bytes, or none when it was not
// made.
std::string write_patterned_file(const std::filesystem::path& file, std::uint64_t size, int shift) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> shift);
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {};
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return bytes;
}

// The pages of a file's range that the page cache holds.
std::size_t cached_pages(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ~std::size_t{0};
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  ::close(fd);
  if (map == MAP_FAILED) return ~std::size_t{0};
  std::vector<unsigned char> in((length + 4095) / 4096);
  std::size_t n = ~std::size_t{0};
  if (::mincore(map, length, in.data()) == 0) {
    n = 0;
    for (unsigned char c : in) n += c & 1;
  }
  ::munmap(map, length);
  return n;
}

// A read-only handle reads what the file holds whatever the offset, length,
// buffer or end; its long reads at a page boundary leave nothing in the page
// cache (a pass reads each byte once), shorter or unaligned ones go through
// it. A write made through the cache just before is read back.
TEST(direct_io_rw, long_aligned_reads_of_a_reader_pass_the_page_cache_and_read_what_the_file_holds) {
  velmor_test::temp_dir dir("dio_reader");
  const auto file = dir / "disk.img";
  const std::uint64_t size = (9 << 20) + 100;  // an end off the page boundary
  std::string bytes = write_patterned_file(file, size, 13);
  ASSERT_EQ(bytes.size(), size);
  const int probe = ::open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  const bool direct = probe >= 0;
  if (probe >= 0) ::close(probe);
  auto rw = disk::direct_io_rw::open(file.wstring(), true);
  ASSERT_TRUE(rw);
  struct read_case {
    const char* what;
    std::uint64_t offset;
    std::uint32_t length;
    std::size_t buffer_shift;
    bool past_the_cache;
  } cases[] = {
      {"long, aligned, into an aligned buffer", 0, 4 << 20, 0, true},
      {"long, aligned, into a buffer off the page, of a length off the page", 4 << 20, (2 << 20) + 1000, 1, true},
      {"long, over the end", 8 << 20, 2 << 20, 0, true},
      {"long, at an offset off the page", (6 << 20) + 512, 1 << 20, 0, false},
      {"short, aligned", 7 << 20, 64 << 10, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    disk::aligned_buffer room;
    ASSERT_TRUE(room.room(c.length + 4096));
    char* into = room.data() + c.buffer_shift;
    std::memset(into, 0x5a, c.length);
    std::uint32_t got = 0;
    ASSERT_TRUE(rw->read(c.offset, c.length, into, got));
    const std::uint64_t expected = std::min<std::uint64_t>(c.length, size - c.offset);
    ASSERT_EQ(got, expected);
    EXPECT_EQ(std::memcmp(into, bytes.data() + c.offset, got), 0);
    const std::uint64_t span = std::min<std::uint64_t>(c.length, size - c.offset) / 4096 * 4096;
    const std::size_t cached = cached_pages(file, c.offset / 4096 * 4096, span);
    if (!direct) continue;  // no direct I/O here (tmpfs): everything is cached
    if (c.past_the_cache) EXPECT_EQ(cached, 0u);
    else EXPECT_GT(cached, 0u);
  }
  // Bytes written through the cache and not flushed yet are what a reader
  // past the cache reads.
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string changed(1 << 20, '\x7e');
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 1 << 20), static_cast<ssize_t>(changed.size()));
    ::close(fd);
    bytes.replace(1 << 20, changed.size(), changed);
  }
  std::string back(4 << 20, '\0');
  std::uint32_t got = 0;
  ASSERT_TRUE(rw->read(0, 4 << 20, back.data(), got));
  ASSERT_EQ(got, 4u << 20);
  EXPECT_TRUE(back == bytes.substr(0, 4 << 20));
}

// Reads announced to a read-only handle are taken into the page cache when
// the read would go through it (short, or off the page boundary), and left
// alone when it would pass the cache (long and page-aligned): the long range
// announced first, and empty announcements from the start of the file, leave
// it out of the cache while the others come in.
TEST(direct_io_rw, announced_reads_are_taken_in_only_where_the_read_goes_through_the_cache) {
  velmor_test::temp_dir dir("dio_announce");
  const auto file = dir / "disk.img";
  const std::uint64_t size = 9 << 20;
  const std::string bytes = write_patterned_file(file, size, 11);
  ASSERT_EQ(bytes.size(), size);
  const int probe = ::open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "no direct I/O here (tmpfs): everything is cached";
  ::close(probe);
  if (cached_pages(file, 0, size) != 0) GTEST_SKIP() << "the file system keeps the file's pages cached";
  auto rw = disk::direct_io_rw::open(file.wstring(), true);
  ASSERT_TRUE(rw);
  struct announced {
    const char* what;
    std::uint64_t offset;
    std::uint32_t length;
    bool taken_in;
  } cases[] = {
      {"long, aligned", 0, 4 << 20, false},
      {"long, at an offset off the page", (5 << 20) + 512, 1 << 20, true},
      {"short, aligned", 8 << 20, 64 << 10, true},
  };
  for (const auto& c : cases) rw->will_read(c.offset, c.length);
  // Nothing announced is nothing taken in, not the rest of the file.
  {
    auto raw = platform::raw_handle::open(file.string(), true, false, false);
    ASSERT_TRUE(raw.valid());
    raw.will_read(0, 0);
    rw->will_read(0, 0);
  }
  // The system reads them in on its own time: wait for those taken in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const auto& c : cases) {
    if (!c.taken_in) continue;
    SCOPED_TRACE(c.what);
    const std::uint64_t from = c.offset / 4096 * 4096;
    const std::uint64_t pages = (c.offset + c.length - from + 4095) / 4096;
    while (cached_pages(file, from, pages * 4096) < pages && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cached_pages(file, from, pages * 4096), pages);
  }
  for (const auto& c : cases) {
    if (c.taken_in) continue;
    EXPECT_EQ(cached_pages(file, c.offset, c.length), 0u) << c.what;
  }
  // An announcement reads nothing into a caller's buffer, and a read after
  // it reads what the file holds.
  std::string back;
  ASSERT_TRUE(rw->read(8 << 20, 64 << 10, back));
  EXPECT_TRUE(back == bytes.substr(8 << 20, 64 << 10));
}

// Whether the mapping that holds an address may be backed by large pages
// ("THPeligible" of /proc/self/smaps).
bool eligible_for_large_pages(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') inside = begin <= at && at < end;
    else if (inside && line.rfind("THPeligible:", 0) == 0) return line.find('1') != std::string::npos;
  }
  return false;
}

TEST(aligned_buffer, buffers_from_2_mib_lie_on_large_page_boundaries_and_ask_for_large_pages) {
  disk::aligned_buffer small, large;
  ASSERT_TRUE(small.room(1 << 20));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.data()) % disk::aligned_buffer::alignment, 0u);
  EXPECT_EQ(small.capacity(), std::size_t{1} << 20);
  ASSERT_TRUE(large.room((3 << 20) + 1));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data()) % (2u << 20), 0u);
  EXPECT_EQ(large.capacity(), std::size_t{4} << 20);
  // A room it already has keeps the same memory.
  EXPECT_EQ(large.room(4 << 20), large.data());
  const std::string mode = velmor_test::read_file("/sys/kernel/mm/transparent_hugepage/enabled");
  if (mode.find("[never]") != std::string::npos) GTEST_SKIP() << "this kernel gives no large pages";
  EXPECT_TRUE(eligible_for_large_pages(large.data() + (3 << 20)));
}

TEST(direct_io_rw, disks_of_the_table_and_devices_outside_it) {
  velmor_test::temp_dir dir("dtable");
  auto image = dir / "disk0.img";
  velmor_test::write_file(image, std::string(8192, 'a') + std::string(8192, 'b'));
  platform::disks::disk_entry entry;
  entry.number = 7;
  entry.backing = image;
  entry.logical_sector_size = 4096;
  ASSERT_TRUE(platform::disks::save_disk(entry));
  auto rw = disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive7", true);
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->sector_size(), 4096u);
  EXPECT_EQ(rw->path(), L"\\\\.\\PhysicalDrive7");
  std::string data;
  ASSERT_TRUE(rw->read(8190, 4, data));
  EXPECT_EQ(data, "aabb");
  std::uint32_t sectors = 0;
  std::string two(8192, '\0');
  ASSERT_TRUE(rw->read_sectors(1, 2, two.data(), sectors));
  EXPECT_EQ(sectors, 2u);
  EXPECT_FALSE(disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive8", true));

  // A block device that backs no disk of the table is never opened for writing.
  auto [rc, loop] = disk_test::run_status("losetup -f --show '" + image.string() + "'");
  if (rc != 0) GTEST_SKIP() << "no loop devices";
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  const std::wstring device(loop.begin(), loop.end());
  EXPECT_FALSE(disk::direct_io_rw::open(device, false));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(disk::direct_io_rw::open(device, true));
  entry.backing = loop;
  ASSERT_TRUE(platform::disks::save_disk(entry));
  EXPECT_TRUE(disk::direct_io_rw::open(device, false));
  platform::disks::remove_disk(7);
  disk_test::run_status("losetup -d " + loop);
}

}  // namespace
