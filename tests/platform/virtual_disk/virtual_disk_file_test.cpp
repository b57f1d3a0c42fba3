// VHD and VHDX files against qemu-img, qemu-io and vhdiinfo: files we make
// are read by them, files they make are read by us, both ways byte for byte.
#include "platform/virtual_disk/virtual_disk_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "disk_images.hpp"
#include "platform/errors.hpp"
#include "test_support.hpp"

namespace vd = platform::vdisk;
using velmor_test::quoted;
using velmor_test::sh;
using platform::DWORD;

namespace {

constexpr unsigned long long MiB = 1ull << 20;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The disk as qemu-img sees it, as raw bytes.
// The format named, not probed: qemu takes a fixed VHD (no signature at its
// start) for a raw file otherwise.
std::string qemu_format(const std::filesystem::path& file) {
  return file.extension() == ".vhdx" ? " -f vhdx " : " -f vpc ";
}

std::string qemu_raw(const std::filesystem::path& file) {
  std::filesystem::path raw = file.string() + ".raw";
  std::string out;
  EXPECT_EQ(sh("qemu-img convert" + qemu_format(file) + "-O raw " + quoted(file) + " " + quoted(raw), &out), 0) << out;
  std::string bytes = read_all(raw);
  std::filesystem::remove(raw);
  return bytes;
}

std::string qemu_info(const std::filesystem::path& file) {
  std::string out;
  EXPECT_EQ(sh("qemu-img info" + qemu_format(file) + "--output=json " + quoted(file), &out), 0) << out;
  return out;
}

// The disk as we see it.
std::string our_raw(const std::filesystem::path& file) {
  std::shared_ptr<vd::disk_file> f;
  EXPECT_EQ(vd::disk_file::open(file, false, f), 0u);
  if (!f) return {};
  std::string bytes(f->info().virtual_size, '\0');
  std::size_t done = 0;
  EXPECT_EQ(f->read(0, bytes.data(), bytes.size(), done), 0u);
  EXPECT_EQ(done, bytes.size());
  return bytes;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct kind {
  const char* name;
  const char* extension;
  vd::create_parameters parameters;
  bool qemu_reads;  // qemu 7.2 reads VHDX files of 512-byte logical sectors only
};

std::vector<kind> kinds() {
  auto make = [](std::uint64_t size, DWORD block, DWORD logical, DWORD physical, bool fixed) {
    vd::create_parameters p;
    p.size = size;
    p.block_size = block;
    p.logical_sector_size = logical;
    p.physical_sector_size = physical;
    p.fixed = fixed;
    return p;
  };
  return {
      {"vhd_dynamic", ".vhd", make(72 * MiB + 512 * 3, 0, 512, 512, false), true},
      {"vhd_dynamic_small_blocks", ".vhd", make(9 * MiB, 512 * 1024, 512, 512, false), true},
      {"vhd_fixed", ".vhd", make(20 * MiB, 0, 512, 512, true), true},
      {"vhdx_dynamic", ".vhdx", make(100 * MiB, 0, 512, 512, false), true},
      {"vhdx_dynamic_4k", ".vhdx", make(96 * MiB, 1 * MiB, 4096, 4096, false), false},
      {"vhdx_dynamic_512e", ".vhdx", make(64 * MiB + 4096, 2 * MiB, 512, 4096, false), true},
      {"vhdx_fixed", ".vhdx", make(40 * MiB, 8 * MiB, 512, 512, true), true},
  };
}

// Parameters of a dynamic file of `blocks` blocks of 1 MiB.
vd::create_parameters mib_blocks(std::uint64_t blocks) {
  vd::create_parameters p;
  p.size = blocks * MiB;
  p.block_size = MiB;
  return p;
}

}  // namespace

// Files we create: qemu-img names their format and size, and checks a VHDX;
// what threads wrote through separate handles converts to the same bytes.
TEST(VirtualDiskFile, FilesWeWriteReadBackEqualThroughQemu) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    velmor_test::temp_dir dir("vd");
    auto path = dir / (std::string("disk") + k.extension);
    ASSERT_EQ(vd::create(path, k.parameters), 0u);
    EXPECT_EQ(vd::create(path, k.parameters), static_cast<DWORD>(platform::ERROR_FILE_EXISTS));
    bool vhdx = std::string(k.extension) == ".vhdx";
    if (k.qemu_reads) {
      std::string info = qemu_info(path);
      EXPECT_NE(info.find(vhdx ? "\"format\": \"vhdx\"" : "\"format\": \"vpc\""), std::string::npos) << info;
      EXPECT_NE(info.find("\"virtual-size\": " + std::to_string(k.parameters.size)), std::string::npos) << info;
    }
    if (vhdx && k.qemu_reads) {
      std::string out;
      EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
      if (!k.parameters.fixed) {
        EXPECT_EQ(std::filesystem::file_size(path), 4 * MiB);
      }
    }
    vd::file_info fi;
    ASSERT_EQ(vd::get_info(path, fi), 0u);
    EXPECT_EQ(fi.virtual_size, k.parameters.size);
    EXPECT_EQ(fi.logical_sector_size, k.parameters.logical_sector_size);
    EXPECT_EQ(fi.subtype, k.parameters.fixed ? vd::SUBTYPE_FIXED : vd::SUBTYPE_DYNAMIC);

    // Writes at random places from four threads, each on its own handle;
    // writes of one thread do not overlap another's (each owns a stripe).
    std::string expected(k.parameters.size, '\0');
    const int threads = 4;
    std::uint64_t stripe = k.parameters.size / threads / 4096 * 4096;
    std::vector<std::thread> workers;
    std::vector<DWORD> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::shared_ptr<vd::disk_file> f;
        if (DWORD e = vd::disk_file::open(path, true, f)) {
          failures[t] = e;
          return;
        }
        std::mt19937_64 rng(t * 7919 + 1);
        for (int i = 0; i < 40; ++i) {
          std::uint32_t s = k.parameters.logical_sector_size;
          std::uint64_t length = (1 + rng() % (600 * 1024 / s)) * s;
          if (length > stripe) length = stripe;
          std::uint64_t offset = t * stripe + (rng() % ((stripe - length) / s + 1)) * s;
          std::string data = random_bytes(rng, length);
          if (DWORD e = f->write(offset, data.data(), data.size())) {
            failures[t] = e;
            return;
          }
          // Only this thread's bytes: a replace would also write the
          // string's length, which every thread shares.
          std::memcpy(expected.data() + offset, data.data(), length);
        }
        failures[t] = f->flush();
      });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0u) << "thread " << t;
    // The last sector of the disk, and an unaligned write that straddles two sectors.
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
      std::string tail(512, 'T'), odd(700, 'O');
      ASSERT_EQ(f->write(k.parameters.size - 512, tail.data(), tail.size()), 0u);
      expected.replace(k.parameters.size - 512, 512, tail);
      ASSERT_EQ(f->write(12345, odd.data(), odd.size()), 0u);
      expected.replace(12345, odd.size(), odd);
      EXPECT_EQ(f->write(k.parameters.size - 256, tail.data(), 512),
                static_cast<DWORD>(vd::ERROR_SECTOR_NOT_FOUND));
      std::shared_ptr<vd::disk_file> ro;
      ASSERT_EQ(vd::disk_file::open(path, false, ro), 0u);
      EXPECT_EQ(ro->write(0, tail.data(), 512), static_cast<DWORD>(platform::ERROR_ACCESS_DENIED));
      // A read past the end stops there.
      std::string buf(4096, 'x');
      std::size_t done = 99;
      ASSERT_EQ(f->read(k.parameters.size - 1024, buf.data(), buf.size(), done), 0u);
      EXPECT_EQ(done, 1024u);
      ASSERT_EQ(f->flush(), 0u);
    }
    if (k.qemu_reads) {
      EXPECT_TRUE(qemu_raw(path) == expected) << "qemu reads other bytes";
    }
    EXPECT_TRUE(our_raw(path) == expected) << "we read other bytes";
    if (vhdx && k.qemu_reads) {
      std::string out;
      EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
    }
  }
}

// Files qemu-img creates and qemu-io writes read back equal through us, and
// what we write into them qemu reads.
TEST(VirtualDiskFile, FilesQemuWritesReadBackEqual) {
  struct qemu_kind {
    const char* format;
    const char* options;
    const char* extension;
  };
  for (auto q : {qemu_kind{"vpc", "subformat=dynamic,force_size=on", ".vhd"},
                 qemu_kind{"vpc", "subformat=fixed,force_size=on", ".vhd"},
                 qemu_kind{"vhdx", "subformat=dynamic", ".vhdx"},
                 qemu_kind{"vhdx", "subformat=dynamic,block_size=1M,log_size=1M", ".vhdx"},
                 qemu_kind{"vhdx", "subformat=fixed", ".vhdx"}}) {
    SCOPED_TRACE(std::string(q.format) + " " + q.options);
    velmor_test::temp_dir dir("vq");
    auto path = dir / (std::string("q") + q.extension);
    std::string out;
    ASSERT_EQ(sh("qemu-img create -q -f " + std::string(q.format) + " -o " + q.options + " " + quoted(path) + " 48M",
                 &out),
              0)
        << out;
    ASSERT_EQ(sh("qemu-io -f " + std::string(q.format) + " -c 'write -P 0x5a 0 64k' -c 'write -P 0xa5 3M 1536k' "
                 "-c 'write -P 0x11 47M 1M' -c 'write -z 3200k 4k' " + quoted(path), &out),
              0)
        << out;
    std::string theirs = qemu_raw(path);
    ASSERT_EQ(theirs.size(), 48 * MiB);
    EXPECT_TRUE(our_raw(path) == theirs);
    vd::file_info fi;
    ASSERT_EQ(vd::get_info(path, fi), 0u);
    EXPECT_EQ(fi.subtype, std::string(q.options).find("fixed") != std::string::npos ? vd::SUBTYPE_FIXED
                                                                                  : vd::SUBTYPE_DYNAMIC);
    // And the other way: our writes into their file.
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
      std::mt19937_64 rng(5);
      for (std::uint64_t at : {0ull, 5 * MiB + 4096, 40 * MiB - 8192}) {
        std::string data = random_bytes(rng, 3 * 65536);
        ASSERT_EQ(f->write(at, data.data(), data.size()), 0u);
        theirs.replace(at, data.size(), data);
      }
      ASSERT_EQ(f->flush(), 0u);
    }
    EXPECT_TRUE(qemu_raw(path) == theirs);
    if (std::string(q.format) == "vhdx") {
      EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
    }
  }
}

namespace {

// A file of 24 MiB in 2 MiB blocks holding length random bytes at offset;
// expected is the disk it holds.
void make_base(const std::filesystem::path& base, vd::create_parameters& p, std::mt19937_64& rng,
               std::uint64_t offset, std::size_t length, std::string& expected) {
  p.size = 24 * MiB;
  p.block_size = 2 * MiB;
  ASSERT_EQ(vd::create(base, p), 0u);
  expected.assign(p.size, '\0');
  std::shared_ptr<vd::disk_file> f;
  ASSERT_EQ(vd::disk_file::open(base, true, f), 0u);
  std::string data = random_bytes(rng, length);
  ASSERT_EQ(f->write(offset, data.data(), data.size()), 0u);
  expected.replace(offset, data.size(), data);
}

}  // namespace

// Zeros written over data leave holes in the file inside blocks that stay
// present, and a fixed file's unwritten space is a hole from its creation:
// every read of such a block gives zeros there and its data around them,
// whatever the caller's buffer held, also in a child over a parent whose
// data lies below those zeros.
TEST(VirtualDiskFile, HolesInsidePresentBlocksReadAsZeros) {
  struct hole_kind {
    const char* name;
    const char* extension;
    DWORD block_size;
    bool fixed;
    bool child;
  };
  const hole_kind cases[] = {
      {"vhdx_dynamic", ".vhdx", MiB, false, false},   {"vhd_dynamic", ".vhd", 512 * 1024, false, false},
      {"vhdx_fixed", ".vhdx", MiB, true, false},      {"vhd_fixed", ".vhd", 0, true, false},
      {"vhdx_child", ".vhdx", MiB, false, true},      {"vhd_child", ".vhd", 512 * 1024, false, true},
  };
  constexpr std::uint64_t KiB = 1024;
  const std::uint64_t size = 4 * MiB;
  auto allocated = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
  };
  // Zeros over the data: inside a block between data, a whole block (two
  // VHD blocks), a block's start before its data, the data's end.
  const std::pair<std::uint64_t, std::uint64_t> zeroed[] = {
      {64 * KiB, 128 * KiB}, {MiB, MiB}, {2 * MiB, 8 * KiB}, {3 * MiB - 4 * KiB, 4 * KiB}};
  // Reads: the whole disk; across a hole; inside one; from a hole into
  // data at an odd offset; from data over a hole into space never written.
  const std::pair<std::uint64_t, std::uint64_t> reads[] = {{0, size},
                                                           {60 * KiB, 200 * KiB},
                                                           {100 * KiB, 50 * KiB},
                                                           {2 * MiB - 4 * KiB + 512, 64 * KiB + 7},
                                                           {3 * MiB - 8 * KiB, MiB}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    velmor_test::temp_dir dir("vholes");
    std::mt19937_64 rng(29);
    auto path = dir / (std::string("disk") + k.extension);
    std::string expected(size, '\0');
    if (k.child) {
      auto base = dir / (std::string("base") + k.extension);
      vd::create_parameters b;
      b.size = size;
      b.block_size = k.block_size;
      ASSERT_EQ(vd::create(base, b), 0u);
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(base, true, f), 0u);
      expected = random_bytes(rng, size);
      ASSERT_EQ(f->write(0, expected.data(), expected.size()), 0u);
      ASSERT_EQ(f->flush(), 0u);
      f.reset();
      vd::create_parameters c;
      c.parent = base;
      ASSERT_EQ(vd::create(path, c), 0u);
    } else {
      vd::create_parameters p;
      p.size = size;
      p.block_size = k.block_size;
      p.fixed = k.fixed;
      ASSERT_EQ(vd::create(path, p), 0u);
    }
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
      const std::string data = random_bytes(rng, 3 * MiB);
      ASSERT_EQ(f->write(0, data.data(), data.size()), 0u);
      expected.replace(0, data.size(), data);
      ASSERT_EQ(f->flush(), 0u);
      const auto before = allocated(path);
      for (auto [at, n] : zeroed) {
        const std::string zeros(n, '\0');
        ASSERT_EQ(f->write(at, zeros.data(), zeros.size()), 0u);
        expected.replace(at, n, zeros);
      }
      ASSERT_EQ(f->flush(), 0u);
      // The zeros are holes of the file, not written zeros.
      if (!k.fixed) {
        EXPECT_LE(allocated(path) + MiB, before);
      }
    }
    if (!k.child) {
      EXPECT_TRUE(qemu_raw(path) == expected) << "qemu reads other bytes";
    }
    for (bool writable : {false, true}) {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, writable, f), 0u);
      for (auto [at, n] : reads) {
        SCOPED_TRACE(std::to_string(at) + "+" + std::to_string(n) + (writable ? " writable" : ""));
        std::string got(n, '\xAA');
        std::size_t done = 0;
        ASSERT_EQ(f->read(at, got.data(), got.size(), done), 0u);
        ASSERT_EQ(done, std::min<std::uint64_t>(n, size - at));
        got.resize(done);
        EXPECT_TRUE(got == expected.substr(at, done));
      }
    }
  }
}

// A handle open for reading only, read in ranges that follow each other,
// reads the ranges after them ahead of the caller: what another handle
// writes meanwhile (over data, zeros over data, new blocks) is what the
// later reads give; a forked process that drops its copy of such a handle
// ends, and closing the handle while it reads ahead ends too.
TEST(VirtualDiskFile, ReadsAheadOfAReadOnlyHandleSeeEveryLaterWrite) {
  for (std::string ext : {".vhdx", ".vhd"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vahead");
    auto path = dir / ("disk" + ext);
    std::mt19937_64 rng(41);
    ASSERT_EQ(vd::create(path, mib_blocks(16)), 0u);
    // The reader first: a writable handle opened later has a state of its
    // own, as a writer in another process would.
    std::shared_ptr<vd::disk_file> w, r;
    ASSERT_EQ(vd::disk_file::open(path, false, r), 0u);
    ASSERT_EQ(vd::disk_file::open(path, true, w), 0u);
    std::string expected(16 * MiB, '\0');
    std::string first = random_bytes(rng, 8 * MiB);
    ASSERT_EQ(w->write(0, first.data(), first.size()), 0u);
    expected.replace(0, first.size(), first);
    ASSERT_EQ(w->flush(), 0u);
    auto read_mib = [&](std::uint64_t i) {
      std::string got(MiB, '\xAA');
      std::size_t done = 0;
      EXPECT_EQ(r->read(i * MiB, got.data(), got.size(), done), 0u);
      EXPECT_EQ(done, MiB);
      EXPECT_TRUE(got == expected.substr(i * MiB, MiB)) << "MiB " << i;
    };
    for (std::uint64_t i = 0; i < 4; ++i) read_mib(i);
    // Over what was read ahead: new data, zeros, and blocks that were
    // not there.
    std::string second = random_bytes(rng, 12 * MiB);
    std::memset(second.data() + MiB, 0, MiB);
    ASSERT_EQ(w->write(4 * MiB, second.data(), second.size()), 0u);
    expected.replace(4 * MiB, second.size(), second);
    ASSERT_EQ(w->flush(), 0u);
    for (std::uint64_t i = 4; i < 10; ++i) read_mib(i);

    // Time for the thread to read its ranges and wait for more: the state
    // a fork copies most often.
    ::usleep(300 * 1000);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      r.reset();
      w.reset();
      ::_exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 600 && ended == 0; ++i) {
      ended = ::waitpid(child, &status, WNOHANG);
      if (ended == 0) ::usleep(50 * 1000);
    }
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_EQ(ended, child) << "the forked process did not end once it dropped the handle";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (std::uint64_t i = 10; i < 12; ++i) read_mib(i);
    r.reset();  // while it reads MiB 12 and 13 ahead
    w.reset();
    EXPECT_TRUE(our_raw(path) == expected);
  }
}

// Two reads of 8 MiB that follow each other, on a file out of the page
// cache: the two ranges after them are read before they are asked for,
// further than the kernel's own read-ahead (at most 8 MiB past the reads)
// reaches. The file's last MiBs hold the disk's last ones.
TEST(VirtualDiskFile, TheRangesAfterSequentialReadsAreReadBeforeTheyAreAskedFor) {
  for (std::string ext : {".vhdx", ".vhd"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vahead2");
    auto path = dir / ("disk" + ext);
    std::mt19937_64 rng(43);
    ASSERT_EQ(vd::create(path, mib_blocks(32)), 0u);
    {
      std::shared_ptr<vd::disk_file> w;
      ASSERT_EQ(vd::disk_file::open(path, true, w), 0u);
      const std::string data = random_bytes(rng, 32 * MiB);
      ASSERT_EQ(w->write(0, data.data(), data.size()), 0u);
      ASSERT_EQ(w->flush(), 0u);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint64_t size = std::filesystem::file_size(path);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    // Pages of the file's [size - 6 MiB, size - 1 MiB): the disk's MiB 26 to 31.
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t from = (size - 6 * MiB) / page * page, to = (size - MiB) / page * page;
    auto resident = [&] {
      std::vector<unsigned char> in((to - from) / page);
      if (::mincore(static_cast<char*>(map) + from, to - from, in.data()) != 0) return std::size_t{0};
      return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
    };
    EXPECT_EQ(resident(), 0u);
    std::shared_ptr<vd::disk_file> r;
    ASSERT_EQ(vd::disk_file::open(path, false, r), 0u);
    std::string got(8 * MiB, '\0');
    std::size_t done = 0;
    ASSERT_EQ(r->read(0, got.data(), got.size(), done), 0u);
    ASSERT_EQ(r->read(8 * MiB, got.data(), got.size(), done), 0u);
    const std::size_t want = (to - from) / page * 9 / 10;
    for (int i = 0; i < 400 && resident() < want; ++i) ::usleep(50 * 1000);
    EXPECT_GE(resident(), want) << "the disk's MiB 26 to 31 were not read ahead";
    ::munmap(map, size);
    ::close(fd);
  }
}

// A read-only handle read from start to end, over a file whose present
// blocks hold a long hole (zeros written over data): the data reads back,
// and the hole is not read, neither by the caller's reads nor by the
// reading ahead: most of its pages never enter the page cache (the
// kernel's own read-ahead may reach past the data before it, up to its
// read-ahead size).
TEST(VirtualDiskFile, HolesOfAFileReadInOrderAreNotReadFromIt) {
  for (std::string ext : {".vhdx", ".vhd"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vholes2");
    auto path = dir / ("disk" + ext);
    std::mt19937_64 rng(47);
    vd::create_parameters p;
    p.size = 64 * MiB;
    ASSERT_EQ(vd::create(path, p), 0u);
    std::string expected = random_bytes(rng, 64 * MiB);
    std::memset(expected.data() + 4 * MiB, 0, 56 * MiB);
    {
      std::shared_ptr<vd::disk_file> w;
      ASSERT_EQ(vd::disk_file::open(path, true, w), 0u);
      const std::string data = random_bytes(rng, 64 * MiB);
      ASSERT_EQ(w->write(0, data.data(), data.size()), 0u);
      ASSERT_EQ(w->flush(), 0u);
      ASSERT_EQ(w->write(0, expected.data(), expected.size()), 0u);
      ASSERT_EQ(w->flush(), 0u);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint64_t size = std::filesystem::file_size(path);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    {
      std::shared_ptr<vd::disk_file> r;
      ASSERT_EQ(vd::disk_file::open(path, false, r), 0u);
      std::string got(MiB, '\xAA');
      for (std::uint64_t i = 0; i < 64; ++i) {
        std::size_t done = 0;
        ASSERT_EQ(r->read(i * MiB, got.data(), got.size(), done), 0u);
        ASSERT_EQ(done, MiB);
        ASSERT_TRUE(got == expected.substr(i * MiB, MiB)) << "MiB " << i;
      }
    }  // the reading ahead has ended
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in((size + page - 1) / page);
    ASSERT_EQ(::mincore(map, size, in.data()), 0);
    std::size_t holes = 0, cached = 0;
    for (std::uint64_t at = 0; at + page <= size; at += page) {
      const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
      if (data >= 0 && static_cast<std::uint64_t>(data) < at + page) continue;
      ++holes;
      cached += in[at / page] & 1;
    }
    EXPECT_GE(holes, 50 * MiB / page) << "the zeros are not a hole of the file";
    EXPECT_LE(cached, holes / 2) << "the hole was read";
    ::munmap(map, size);
    ::close(fd);
  }
}

// A delta over a base reads as the base with its changes; vhdiinfo names
// its type, parent and parent identifier; merging puts the changes into
// the base, which qemu then reads; files in use cannot be merged or deleted.
TEST(VirtualDiskFile, DifferencingFilesReadThroughAndMerge) {
  for (std::string ext : {".vhd", ".vhdx"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vdiff");
    auto base = dir / ("base" + ext), delta = dir / ("base.delta" + ext);
    vd::create_parameters p;
    std::mt19937_64 rng(11);
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(make_base(base, p, rng, MiB, 6 * MiB, expected));
    vd::create_parameters d;
    d.parent = base;
    ASSERT_EQ(vd::create(delta, d), 0u);
    vd::file_info di, bi;
    ASSERT_EQ(vd::get_info(delta, di), 0u);
    ASSERT_EQ(vd::get_info(base, bi), 0u);
    EXPECT_EQ(di.subtype, vd::SUBTYPE_DIFFERENCING);
    EXPECT_EQ(di.virtual_size, p.size);
    ASSERT_FALSE(di.parent_paths.empty());
    EXPECT_EQ(std::filesystem::path(di.parent_paths.front()), base);
    if (ext == ".vhd") {
      EXPECT_TRUE(di.parent_identifier == bi.identifier);
    }
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(delta, true, f), 0u);
      for (std::uint64_t at : {0ull, 2 * MiB - 512, 4 * MiB + 1536, 20 * MiB}) {
        std::string data = random_bytes(rng, 5000 / 512 * 512);
        ASSERT_EQ(f->write(at, data.data(), data.size()), 0u);
        expected.replace(at, data.size(), data);
      }
      // While open: merge and delete are refused.
      EXPECT_EQ(vd::merge_into_parent(delta), static_cast<DWORD>(platform::ERROR_SHARING_VIOLATION));
      EXPECT_EQ(vd::remove_file(delta), static_cast<DWORD>(platform::ERROR_SHARING_VIOLATION));
      EXPECT_EQ(vd::remove_file(base), static_cast<DWORD>(platform::ERROR_SHARING_VIOLATION));
    }
    EXPECT_TRUE(our_raw(delta) == expected);
    std::string out;
    EXPECT_EQ(sh("vhdiinfo " + quoted(delta), &out), 0) << out;
    EXPECT_NE(out.find("Differential"), std::string::npos) << out;
    EXPECT_NE(out.find("base" + ext), std::string::npos) << out;
    ASSERT_EQ(vd::merge_into_parent(delta), 0u);
    EXPECT_TRUE(qemu_raw(base) == expected);
    EXPECT_TRUE(our_raw(base) == expected);
    if (ext == ".vhdx") {
      EXPECT_EQ(sh("qemu-img check " + quoted(base), &out), 0) << out;
    }
    EXPECT_EQ(vd::merge_into_parent(base), static_cast<DWORD>(platform::ERROR_INVALID_PARAMETER));
    EXPECT_EQ(vd::remove_file(delta), 0u);
    EXPECT_FALSE(std::filesystem::exists(delta));
  }
}

// A merge killed right after its first write into the parent (which changes
// the parent's write identifier or time stamp): the child still opens and
// reads as before, a second merge ends it, and removing the child leaves
// only the parent.
TEST(VirtualDiskFile, AMergeKilledPartWayIsEndedByTheNextMerge) {
  for (std::string ext : {".vhd", ".vhdx"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vmergekill");
    auto base = dir / ("base" + ext), delta = dir / ("base.delta" + ext);
    vd::create_parameters p;
    std::mt19937_64 rng(5);
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(make_base(base, p, rng, 0, 12 * MiB, expected));
    const std::string base_before = our_raw(base);
    vd::create_parameters d;
    d.parent = base;
    ASSERT_EQ(vd::create(delta, d), 0u);
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(delta, true, f), 0u);
      for (std::uint64_t at : {512ull, 6 * MiB + 4096, 14 * MiB, 22 * MiB - 8192}) {
        std::string data = random_bytes(rng, 3 * MiB);
        data.resize(std::min<std::uint64_t>(data.size(), p.size - at));
        ASSERT_EQ(f->write(at, data.data(), data.size()), 0u);
        expected.replace(at, data.size(), data);
      }
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      vd::test_kill_merge_after_first_write();
      vd::merge_into_parent(delta);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the merge was not cut short";
    EXPECT_FALSE(our_raw(base) == base_before) << "nothing reached the parent";
    vd::file_info info;
    ASSERT_EQ(vd::get_info(delta, info), 0u) << "the child no longer opens over its half-merged parent";
    EXPECT_TRUE(our_raw(delta) == expected);
    ASSERT_EQ(vd::merge_into_parent(delta), 0u);
    EXPECT_TRUE(our_raw(base) == expected);
    EXPECT_TRUE(qemu_raw(base) == expected);
    ASSERT_EQ(vd::remove_file(delta), 0u);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"base" + ext});
    // A note left behind by a child deleted by other means does not let a
    // new child at its place open over a parent written since.
    velmor_test::write_file(delta.string() + ".merging", std::filesystem::canonical(base).string() + "\n");
    ASSERT_EQ(vd::create(delta, d), 0u);
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(base, true, f), 0u);
      ASSERT_EQ(f->write(0, expected.data(), 4096), 0u);
    }
    EXPECT_NE(vd::get_info(delta, info), 0u) << "a stale note spoke for a new child";
  }
}

// Once a merge is done, the child no longer speaks for its parent: after
// the parent is written again the child is refused, merging it again is
// refused, and the parent keeps its new data, page for page.
TEST(VirtualDiskFile, AMergedChildIsRefusedOnceItsParentChanges) {
  for (std::string ext : {".vhd", ".vhdx"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vmerged");
    auto base = dir / ("base" + ext), delta = dir / ("base.delta" + ext);
    vd::create_parameters p;
    std::mt19937_64 rng(17);
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(make_base(base, p, rng, 0, 4 * MiB, expected));
    vd::create_parameters d;
    d.parent = base;
    ASSERT_EQ(vd::create(delta, d), 0u);
    constexpr std::uint64_t page = 4096, pages = 256;
    {
      // The child changes every one of 256 pages spread over the disk.
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(delta, true, f), 0u);
      for (std::uint64_t k = 0; k < pages; ++k) {
        const std::string data = random_bytes(rng, page);
        ASSERT_EQ(f->write(k * (p.size / pages), data.data(), page), 0u);
      }
    }
    ASSERT_EQ(vd::merge_into_parent(delta), 0u);
    EXPECT_FALSE(std::filesystem::exists(delta.string() + ".merging")) << "the merge left its note";
    {
      // The parent takes newer data at the same pages.
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(base, true, f), 0u);
      for (std::uint64_t k = 0; k < pages; ++k) {
        const std::string data = random_bytes(rng, page);
        ASSERT_EQ(f->write(k * (p.size / pages), data.data(), page), 0u);
      }
      ASSERT_EQ(f->flush(), 0u);
    }
    const std::string newer = our_raw(base);
    for (bool writable : {false, true}) {
      std::shared_ptr<vd::disk_file> f;
      const DWORD e = vd::disk_file::open(delta, writable, f);
      EXPECT_TRUE(e == vd::ERROR_VHD_CHILD_PARENT_ID_MISMATCH || e == vd::ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH)
          << "the merged child opened over its changed parent: " << e;
    }
    EXPECT_NE(vd::merge_into_parent(delta), 0u) << "merged again over newer parent data";
    std::string now = our_raw(base);
    std::size_t lost = 0;
    for (std::uint64_t k = 0; k < pages; ++k) {
      const std::uint64_t at = k * (p.size / pages);
      if (now.compare(at, page, newer, at, page) != 0) ++lost;
    }
    EXPECT_EQ(lost, 0u) << "pages of the parent's newer data lost";
    EXPECT_TRUE(qemu_raw(base) == newer);
  }
}

// What open would refuse, create refuses with the same code and makes no
// file: a parent in a folder parents are not opened from, and a chain deeper
// than open follows. Every child created opens.
TEST(VirtualDiskFile, CreateRefusesChildrenThatOpenWouldRefuse) {
  for (std::string ext : {".vhd", ".vhdx"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vrefuse");
    std::filesystem::create_directories(dir / "parents");
    std::filesystem::create_directories(dir / "children");
    const auto base = dir / "parents" / ("base" + ext), child = dir / "children" / ("c" + ext);
    vd::create_parameters p;
    p.size = 4 * MiB;
    p.block_size = MiB;
    ASSERT_EQ(vd::create(base, p), 0u);
    vd::create_parameters d;
    d.parent = base;
    EXPECT_EQ(vd::create(child, d), vd::ERROR_VHD_PARENT_VHD_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(child)) << "made a child that open refuses";
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir / "children")) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();

    // A chain in one folder, each child over the one before, until create
    // refuses: every file made opens, and the refusal is open's own code.
    std::filesystem::path parent = base;
    DWORD refused = 0;
    int made = 0;
    for (int i = 0; i < 40 && !refused; ++i) {
      const auto next = dir / "parents" / ("c" + std::to_string(i) + ext);
      vd::create_parameters c;
      c.parent = parent;
      refused = vd::create(next, c);
      if (refused) {
        EXPECT_FALSE(std::filesystem::exists(next));
        break;
      }
      ++made;
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(next, false, f), 0u) << "child " << i << " was made but does not open";
      parent = next;
    }
    EXPECT_EQ(refused, static_cast<DWORD>(vd::ERROR_FILE_CORRUPT)) << "after " << made;
  }
}

// A writer stopped right after its log entry became durable: the next open
// replays it, as does qemu-img check -r all on a copy, and both read the same.
TEST(VirtualDiskFile, VhdxLogLeftByAStoppedWriterIsReplayedOnOpen) {
  velmor_test::temp_dir dir("vlog");
  auto path = dir / "log.vhdx";
  vd::create_parameters p;
  p.size = 32 * MiB;
  p.block_size = 1 * MiB;
  ASSERT_EQ(vd::create(path, p), 0u);
  std::string data(64 * 1024, 'L');
  {
    std::shared_ptr<vd::disk_file> f;
    ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
    // One block the usual way: the last, so that no space given with it
    // covers the block written next.
    ASSERT_EQ(f->write(31 * MiB, data.data(), data.size()), 0u);
    ASSERT_EQ(f->flush(), 0u);
    vd::test_stop_after_next_log_write();
    // New blocks' entries are logged by the flush.
    ASSERT_EQ(f->write(9 * MiB, data.data(), data.size()), 0u);
    EXPECT_EQ(f->flush(), static_cast<DWORD>(platform::ERROR_OPERATION_ABORTED));
  }
  std::string out;
  // Read-only qemu refuses a file whose log needs replaying: the entry is there.
  EXPECT_NE(sh("qemu-img info -f vhdx " + quoted(path), &out), 0) << out;
  auto copy = dir / "copy.vhdx";
  std::filesystem::copy_file(path, copy);
  EXPECT_EQ(sh("qemu-img check -r all " + quoted(copy), &out), 0) << out;
  std::string expected(p.size, '\0');
  expected.replace(31 * MiB, data.size(), data);
  expected.replace(9 * MiB, data.size(), data);
  EXPECT_TRUE(our_raw(path) == expected);
  EXPECT_TRUE(qemu_raw(copy) == expected);
  // Reading left the log pending; an open for writing puts it in place.
  EXPECT_NE(sh("qemu-img info -f vhdx " + quoted(path), &out), 0) << out;
  {
    std::shared_ptr<vd::disk_file> f;
    ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
  }
  EXPECT_TRUE(our_raw(path) == expected);
  EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
}

// kill -9 at random instants of a writer in another process that writes
// 4 KiB places and whole blocks (some of them zeros, into absent and
// present blocks alike) and flushes now and then: the file opens (VHDX
// checks clean) and each place holds, untorn, either what it held at the
// writer's last finished flush or a value written after it; an open for
// writing then puts any pending log in place and reads the same.
TEST(VirtualDiskFile, KilledWriterLeavesAFileThatOpens) {
  constexpr std::uint64_t blocks = 64, places_per_block = 8, place = 4096;
  for (std::string ext : {".vhd", ".vhdx"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vkill");
    auto path = dir / ("k" + ext);
    vd::create_parameters p;
    p.size = blocks * MiB;
    p.block_size = 1 * MiB;
    ASSERT_EQ(vd::create(path, p), 0u);
    // The value of each place (every byte of it alike), as read.
    auto read_places = [&](std::map<std::uint64_t, int>& values) {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, false, f), 0u);
      std::string buf(place, '\0');
      for (std::uint64_t b = 0; b < blocks; ++b)
        for (std::uint64_t k = 0; k < places_per_block; ++k) {
          const std::uint64_t at = b * MiB + k * place;
          std::size_t got = 0;
          ASSERT_EQ(f->read(at, buf.data(), buf.size(), got), 0u);
          values[at] = buf.find_first_not_of(buf[0]) == std::string::npos ? static_cast<std::uint8_t>(buf[0]) : -1;
        }
    };
    std::map<std::uint64_t, int> before;
    read_places(before);
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(fds[0]);
        std::shared_ptr<vd::disk_file> f;
        if (vd::disk_file::open(path, true, f)) ::_exit(2);
        std::mt19937_64 rng(round * 31 + 7);
        // Records: place, value, and 1 for "about to be written", 2 for
        // "every write before this one was flushed".
        auto report = [&](std::uint64_t at, std::uint64_t value, std::uint64_t kind) {
          std::uint64_t record[3] = {at, value, kind};
          if (::write(fds[1], record, sizeof record) != sizeof record) ::_exit(4);
        };
        for (;;) {
          const std::uint64_t block = rng() % blocks;
          // One write in eight is zeros: into an absent block it gives no block.
          const std::uint8_t value = rng() % 8 == 0 ? 0 : static_cast<std::uint8_t>(1 + rng() % 250);
          const bool whole = rng() % 6 == 0;
          const std::uint64_t at = block * MiB + (whole ? 0 : (rng() % places_per_block) * place);
          for (std::uint64_t k = 0; k < (whole ? places_per_block : 1); ++k) report(at + k * place, value, 1);
          std::string data(whole ? MiB : place, static_cast<char>(value));
          if (f->write(at, data.data(), data.size())) ::_exit(3);
          if (rng() % 16 == 0) {
            if (f->flush()) ::_exit(5);
            report(0, 0, 2);
          }
        }
      }
      ::close(fds[1]);
      // Killed at some instant after its first flush.
      std::vector<std::array<std::uint64_t, 3>> records;
      std::array<std::uint64_t, 3> record;
      while (::read(fds[0], record.data(), sizeof record) == sizeof record) {
        records.push_back(record);
        if (record[2] == 2) break;
      }
      ::usleep(1000 + round * 9000);
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed: " << WEXITSTATUS(status);
      while (::read(fds[0], record.data(), sizeof record) == sizeof record) records.push_back(record);
      ::close(fds[0]);
      // What each place may hold: its value at the last flush, or any value
      // written after it.
      std::size_t last_flush = 0;
      for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i][2] == 2) last_flush = i + 1;
      std::map<std::uint64_t, std::set<int>> allowed;
      std::map<std::uint64_t, int> flushed = before;
      for (std::size_t i = 0; i < last_flush; ++i)
        if (records[i][2] == 1) flushed[records[i][0]] = static_cast<int>(records[i][1]);
      for (auto [at, v] : flushed) allowed[at].insert(v);
      for (std::size_t i = last_flush; i < records.size(); ++i)
        if (records[i][2] == 1) allowed[records[i][0]].insert(static_cast<int>(records[i][1]));
      std::map<std::uint64_t, int> after;
      read_places(after);
      for (auto [at, v] : after) {
        EXPECT_NE(v, -1) << "torn place at " << at;
        EXPECT_TRUE(allowed[at].count(v)) << "place " << at << " holds " << v << ", flushed " << flushed[at];
      }
      EXPECT_GT(last_flush, 0u);
      {
        // A pending log is put in place by an open for writing.
        std::shared_ptr<vd::disk_file> w;
        ASSERT_EQ(vd::disk_file::open(path, true, w), 0u);
      }
      std::map<std::uint64_t, int> replayed;
      read_places(replayed);
      EXPECT_TRUE(replayed == after) << "the open for writing changed what the file reads";
      std::string out;
      if (ext == ".vhdx") {
        EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
      }
      EXPECT_EQ(sh("qemu-img info" + qemu_format(path) + quoted(path), &out), 0) << out;
      before = after;
    }
  }
}

// kill -9 of a writer that never flushes, ten times over: the space it had
// given its new blocks is taken back by the next open for writing, so that
// the file stays the size an unkilled writer of the same blocks leaves
// (plus one block at most); qemu-img checks it clean, and every page reads,
// untorn, what it held before the round or what the round wrote.
TEST(VirtualDiskFile, SpaceOfKilledWritersIsTakenBackAtTheNextOpen) {
  constexpr std::uint64_t blocks = 48, page = 4096;
  for (std::string ext : {".vhd", ".vhdx"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vleak");
    auto path = dir / ("l" + ext);
    const auto p = mib_blocks(blocks);
    ASSERT_EQ(vd::create(path, p), 0u);
    // The first page of each block: its value (all bytes alike), -1 torn.
    auto read_pages = [&](std::vector<int>& values) {
      values.assign(blocks, 0);
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, false, f), 0u);
      std::string buf(page, '\0');
      for (std::uint64_t b = 0; b < blocks; ++b) {
        std::size_t got = 0;
        ASSERT_EQ(f->read(b * MiB, buf.data(), page, got), 0u);
        values[b] = buf.find_first_not_of(buf[0]) == std::string::npos ? static_cast<std::uint8_t>(buf[0]) : -1;
      }
    };
    std::vector<int> before;
    read_pages(before);
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const int value = 1 + round;
      velmor_test::ready_pipe ready;
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Writes the first page of every block, in an order of its own:
        // the first third closed (its blocks kept), the rest left waiting.
        std::vector<std::uint64_t> order(blocks);
        for (std::uint64_t b = 0; b < blocks; ++b) order[b] = b;
        std::shuffle(order.begin(), order.end(), std::mt19937_64(round));
        const std::string data(page, static_cast<char>(value));
        std::shared_ptr<vd::disk_file> f;
        if (vd::disk_file::open(path, true, f)) ::_exit(2);
        for (std::uint64_t i = 0; i < blocks; ++i) {
          if (i == blocks / 3) {
            f.reset();
            if (vd::disk_file::open(path, true, f)) ::_exit(2);
          }
          if (f->write(order[i] * MiB, data.data(), page)) ::_exit(3);
        }
        ready.signal();
        for (;;) ::pause();
      }
      ASSERT_TRUE(ready.wait());
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed: " << WEXITSTATUS(status);
      {
        std::shared_ptr<vd::disk_file> w;
        ASSERT_EQ(vd::disk_file::open(path, true, w), 0u);
        EXPECT_EQ(w->info().physical_size, std::filesystem::file_size(path));
      }
      std::vector<int> after;
      read_pages(after);
      for (std::uint64_t b = 0; b < blocks; ++b)
        EXPECT_TRUE(after[b] == before[b] || after[b] == value) << "block " << b << " reads " << after[b];
      // An unkilled writer of the same pages, from an empty file: the file
      // is at most its size plus one block.
      const auto unkilled = dir / ("u" + ext);
      std::filesystem::remove(unkilled);
      ASSERT_EQ(vd::create(unkilled, p), 0u);
      {
        std::shared_ptr<vd::disk_file> u;
        ASSERT_EQ(vd::disk_file::open(unkilled, true, u), 0u);
        for (std::uint64_t b = 0; b < blocks; ++b) {
          if (after[b] == 0) continue;
          const std::string data(page, static_cast<char>(after[b]));
          ASSERT_EQ(u->write(b * MiB, data.data(), page), 0u);
        }
      }
      EXPECT_LE(std::filesystem::file_size(path), std::filesystem::file_size(unkilled) + MiB + page)
          << "an unkilled writer's file: " << std::filesystem::file_size(unkilled);
      std::string out;
      if (ext == ".vhdx") {
        EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
      }
      EXPECT_EQ(sh("qemu-img info" + qemu_format(path) + quoted(path), &out), 0) << out;
      before = after;
    }
  }
}

// A writer in another process whose new blocks' entries still wait keeps
// their space: an open for writing meanwhile gives back nothing, and once
// the writer closes, every page it wrote reads back.
TEST(VirtualDiskFile, AnOpenBesideALiveWriterKeepsItsWaitingBlocks) {
  constexpr std::uint64_t blocks = 12, page = 4096;
  for (std::string ext : {".vhd", ".vhdx"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vlive");
    auto path = dir / ("l" + ext);
    ASSERT_EQ(vd::create(path, mib_blocks(blocks)), 0u);
    {
      // A third of the blocks in place, left by a writer that closed.
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
      const std::string data(page, 'a');
      for (std::uint64_t b = 0; b < blocks; b += 3) ASSERT_EQ(f->write(b * MiB, data.data(), page), 0u);
    }
    velmor_test::ready_pipe written, go_on;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::shared_ptr<vd::disk_file> f;
      if (vd::disk_file::open(path, true, f)) ::_exit(2);
      const std::string data(page, 'b');
      for (std::uint64_t b = 1; b < blocks; b += 3)
        if (f->write(b * MiB, data.data(), page)) ::_exit(3);
      written.signal();
      go_on.wait();
      f.reset();
      ::_exit(0);
    }
    ASSERT_TRUE(written.wait());
    const auto size_then = std::filesystem::file_size(path);
    {
      std::shared_ptr<vd::disk_file> w;
      EXPECT_EQ(vd::disk_file::open(path, true, w), 0u);
    }
    EXPECT_EQ(std::filesystem::file_size(path), size_then) << "the waiting blocks' space was given back";
    go_on.signal();
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::shared_ptr<vd::disk_file> f;
    ASSERT_EQ(vd::disk_file::open(path, false, f), 0u);
    std::string buf(page, '\0');
    for (std::uint64_t b = 0; b < blocks; ++b) {
      std::size_t got = 0;
      ASSERT_EQ(f->read(b * MiB, buf.data(), page, got), 0u);
      const char want = b % 3 == 0 ? 'a' : b % 3 == 1 ? 'b' : '\0';
      EXPECT_EQ(buf, std::string(page, want)) << "block " << b;
    }
    std::string out;
    if (ext == ".vhdx") {
      EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
    }
  }
}

// An open for writing that writes nothing costs no writes: a file left by
// a writer that closed cleanly (a VHDX keeps its log id) stays as it is, to
// the byte, through an open for writing and its close.
TEST(VirtualDiskFile, AnOpenForWritingWithoutWritesLeavesTheFileAsItIs) {
  for (std::string ext : {".vhdx", ".vhd"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vidle");
    auto path = dir / ("idle" + ext);
    vd::create_parameters p;
    p.size = 8 * MiB;
    p.block_size = MiB;
    ASSERT_EQ(vd::create(path, p), 0u);
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
      const std::string data(4096, 'i');
      ASSERT_EQ(f->write(3 * MiB, data.data(), data.size()), 0u);
    }
    const std::string before = read_all(path);
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
    }
    EXPECT_TRUE(read_all(path) == before) << "an idle open for writing changed the file";
  }
}

// Two processes writing into one new block (VHDX and VHD): while the first
// holds the block's entry for its next flush, the second waits instead of
// giving the block space of its own, and both writes are kept.
TEST(VirtualDiskFile, WritersInTwoProcessesShareANewBlock) {
  for (std::string ext : {".vhdx", ".vhd"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vtwo");
    auto path = dir / ("two" + ext);
    vd::create_parameters p;
    p.size = 16 * MiB;
    p.block_size = 1 * MiB;
    ASSERT_EQ(vd::create(path, p), 0u);
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char c = 0;
      if (::read(go[0], &c, 1) != 1) ::_exit(2);
      std::shared_ptr<vd::disk_file> f;
      if (vd::disk_file::open(path, true, f)) ::_exit(3);
      std::string b(4096, 'B'), c5(4096, 'C');
      if (f->write(3 * MiB + 4096, b.data(), b.size()) || f->write(5 * MiB, c5.data(), c5.size()) || f->flush())
        ::_exit(4);
      if (::write(done[1], "d", 1) != 1) ::_exit(5);
      ::_exit(0);
    }
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
      std::string a(4096, 'A');
      ASSERT_EQ(f->write(3 * MiB, a.data(), a.size()), 0u);
      ASSERT_EQ(::write(go[1], "g", 1), 1);
      ::usleep(300000);
      pollfd waiting{done[0], POLLIN, 0};
      EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the other writer did not wait for this one's entry";
      ASSERT_EQ(f->flush(), 0u);
    }
    char c = 0;
    EXPECT_EQ(::read(done[0], &c, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
    std::string expected(p.size, '\0');
    expected.replace(3 * MiB, 4096, std::string(4096, 'A'));
    expected.replace(3 * MiB + 4096, 4096, std::string(4096, 'B'));
    expected.replace(5 * MiB, 4096, std::string(4096, 'C'));
    EXPECT_TRUE(our_raw(path) == expected);
    EXPECT_TRUE(qemu_raw(path) == expected);
    std::string out;
    if (ext == ".vhdx") {
      EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
    }
  }
}

// Threads giving a VHDX new blocks while another flushes over and over
// (each flush puts the entries waiting then in place) and another reads:
// every write lands, reads see no torn place, and the file checks clean.
TEST(VirtualDiskFile, VhdxNewBlocksWhileFlushing) {
  velmor_test::temp_dir dir("vflush");
  auto path = dir / "f.vhdx";
  vd::create_parameters p;
  p.size = 64 * MiB;
  p.block_size = 1 * MiB;
  ASSERT_EQ(vd::create(path, p), 0u);
  std::string expected(p.size, '\0');
  std::atomic<int> writing{4};
  std::atomic<bool> torn{false};
  std::vector<DWORD> failures(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::shared_ptr<vd::disk_file> f;
      failures[t] = vd::disk_file::open(path, true, f);
      std::mt19937_64 rng(t + 11);
      for (int i = 0; i < 120 && !failures[t]; ++i) {
        // Thread t owns blocks t, t + 4, ...
        const std::uint64_t at = ((rng() % 16) * 4 + t) * MiB + (rng() % 256) * 4096;
        std::string data(4096, static_cast<char>(1 + rng() % 250));
        if ((failures[t] = f->write(at, data.data(), data.size()))) break;
        std::memcpy(expected.data() + at, data.data(), data.size());
      }
      --writing;
    });
  threads.emplace_back([&] {
    std::shared_ptr<vd::disk_file> f;
    if ((failures[4] = vd::disk_file::open(path, true, f))) return;
    while (writing > 0)
      if ((failures[4] = f->flush())) return;
  });
  threads.emplace_back([&] {
    std::shared_ptr<vd::disk_file> f;
    if ((failures[5] = vd::disk_file::open(path, false, f))) return;
    std::mt19937_64 rng(99);
    std::string buf(4096, '\0');
    while (writing > 0) {
      std::size_t got = 0;
      if ((failures[5] = f->read((rng() % 16384) * 4096, buf.data(), buf.size(), got))) return;
      if (buf.find_first_not_of(buf[0]) != std::string::npos) torn = true;
    }
  });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], 0u) << "thread " << i;
  EXPECT_FALSE(torn);
  EXPECT_TRUE(our_raw(path) == expected);
  EXPECT_TRUE(qemu_raw(path) == expected);
  std::string out;
  EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
}

// New blocks of a VHDX closed without a flush: their entries are put in
// place at the close, for the next open and for another program. (Blocks
// 3 to 5 follow each other in the file too: one read of the disk reads
// them together, and the others apart.)
TEST(VirtualDiskFile, VhdxClosedWithoutFlushKeepsItsNewBlocks) {
  velmor_test::temp_dir dir("vclose");
  auto path = dir / "c.vhdx";
  vd::create_parameters p;
  p.size = 8 * MiB;
  p.block_size = 1 * MiB;
  ASSERT_EQ(vd::create(path, p), 0u);
  std::string expected(p.size, '\0');
  {
    std::shared_ptr<vd::disk_file> f;
    ASSERT_EQ(vd::disk_file::open(path, true, f), 0u);
    for (std::uint64_t b : {6, 1, 3, 4, 5}) {
      std::string data(64 * 1024, static_cast<char>('a' + b));
      ASSERT_EQ(f->write(b * MiB + 8192, data.data(), data.size()), 0u);
      expected.replace(b * MiB + 8192, data.size(), data);
    }
  }
  EXPECT_TRUE(qemu_raw(path) == expected);
  EXPECT_TRUE(our_raw(path) == expected);
  std::string out;
  EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
}

// Damaged and lying files give clear errors, never a crash or a huge
// allocation.
TEST(VirtualDiskFile, DamagedFilesAreRefused) {
  velmor_test::temp_dir dir("vbad");
  auto write = [](const std::filesystem::path& p, std::uint64_t at, const std::string& bytes) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  vd::create_parameters p;
  p.size = 16 * MiB;
  struct damage {
    const char* name;
    const char* ext;
    std::function<void(const std::filesystem::path&)> apply;
  };
  std::vector<damage> cases = {
      {"not a disk", ".vhd", [&](auto& f) { std::filesystem::resize_file(f, 0); velmor_test::write_file(f, std::string(4096, 'z')); }},
      {"vhd both footers broken", ".vhd",
       [&](auto& f) {
         write(f, 100, "xx");
         write(f, std::filesystem::file_size(f) - 500, "yy");
       }},
      {"vhd table beyond the file", ".vhd",
       [&](auto& f) {
         // The dynamic header's table offset, with its checksum fixed up, points far away.
         std::string h = velmor_test::read_file(f).substr(512, 1024);
         for (int i = 0; i < 8; ++i) h[16 + i] = static_cast<char>(i < 3 ? 0 : 0x7f);
         std::uint32_t sum = 0;
         for (int i = 0; i < 1024; ++i)
           if (i < 36 || i >= 40) sum += static_cast<std::uint8_t>(h[i]);
         sum = ~sum;
         for (int i = 0; i < 4; ++i) h[36 + i] = static_cast<char>(sum >> (24 - 8 * i));
         write(f, 512, h);
       }},
      {"vhdx both headers broken", ".vhdx",
       [&](auto& f) {
         write(f, 64 * 1024 + 8, "x");
         write(f, 128 * 1024 + 8, "x");
       }},
      {"vhdx region tables broken", ".vhdx",
       [&](auto& f) {
         write(f, 192 * 1024 + 20, "x");
         write(f, 256 * 1024 + 20, "x");
       }},
      {"vhdx cut short", ".vhdx", [&](auto& f) { std::filesystem::resize_file(f, 2 * MiB + 4096); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / (std::string("bad") + c.ext);
    std::filesystem::remove(path);
    ASSERT_EQ(vd::create(path, p), 0u);
    c.apply(path);
    std::shared_ptr<vd::disk_file> f;
    DWORD e = vd::disk_file::open(path, false, f);
    EXPECT_TRUE(e == platform::ERROR_BAD_FORMAT || e == vd::ERROR_FILE_CORRUPT) << e;
    vd::file_info info;
    EXPECT_NE(vd::get_info(path, info), 0u);
  }
  std::shared_ptr<vd::disk_file> f;
  EXPECT_EQ(vd::disk_file::open(dir / "missing.vhdx", false, f), static_cast<DWORD>(platform::ERROR_FILE_NOT_FOUND));
  // A delta whose parent is gone does not open.
  auto base = dir / "b.vhdx", delta = dir / "d.vhdx";
  ASSERT_EQ(vd::create(base, p), 0u);
  vd::create_parameters d;
  d.parent = base;
  ASSERT_EQ(vd::create(delta, d), 0u);
  std::filesystem::rename(base, dir / "elsewhere.vhdx");
  EXPECT_EQ(vd::disk_file::open(delta, false, f), static_cast<DWORD>(platform::ERROR_PATH_NOT_FOUND));
}
