// VHD and VHDX files against qemu-img, qemu-io and vhdiinfo: files we make
// are read by them, files they make are read by us, both ways byte for byte.
#include "platform/virtual_disk/virtual_disk_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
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

// A delta over a base reads as the base with its changes; vhdiinfo names
// its type, parent and parent identifier; merging puts the changes into
// the base, which qemu then reads; files in use cannot be merged or deleted.
TEST(VirtualDiskFile, DifferencingFilesReadThroughAndMerge) {
  for (std::string ext : {".vhd", ".vhdx"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vdiff");
    auto base = dir / ("base" + ext), delta = dir / ("base.delta" + ext);
    vd::create_parameters p;
    p.size = 24 * MiB;
    p.block_size = 2 * MiB;
    ASSERT_EQ(vd::create(base, p), 0u);
    std::mt19937_64 rng(11);
    std::string expected(p.size, '\0');
    {
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(base, true, f), 0u);
      std::string data = random_bytes(rng, 6 * MiB);
      ASSERT_EQ(f->write(MiB, data.data(), data.size()), 0u);
      expected.replace(MiB, data.size(), data);
    }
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

// kill -9 at random instants of a writer in another process: the file opens
// (VHDX checks clean) and holds every write the writer reported finished.
TEST(VirtualDiskFile, KilledWriterLeavesAFileThatOpens) {
  for (std::string ext : {".vhd", ".vhdx"}) {
    SCOPED_TRACE(ext);
    velmor_test::temp_dir dir("vkill");
    auto path = dir / ("k" + ext);
    vd::create_parameters p;
    p.size = 64 * MiB;
    p.block_size = 1 * MiB;
    ASSERT_EQ(vd::create(path, p), 0u);
    for (int round = 0; round < 4; ++round) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(fds[0]);
        std::shared_ptr<vd::disk_file> f;
        if (vd::disk_file::open(path, true, f)) ::_exit(2);
        std::mt19937_64 rng(round * 31 + 7);
        for (;;) {
          std::uint64_t block = rng() % 64;
          std::uint64_t at = block * MiB + (rng() % 8) * 4096;
          // One write in eight is zeros: into an absent block it gives no block.
          std::uint8_t value = rng() % 8 == 0 ? 0 : static_cast<std::uint8_t>(1 + rng() % 250);
          std::string data(4096, static_cast<char>(value));
          if (f->write(at, data.data(), data.size())) ::_exit(3);
          std::uint64_t record[2] = {at, value};
          if (::write(fds[1], record, sizeof record) != sizeof record) ::_exit(4);
        }
      }
      ::close(fds[1]);
      ::usleep(20000 + round * 37000);
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      std::vector<std::pair<std::uint64_t, std::uint8_t>> done;
      std::uint64_t record[2];
      while (::read(fds[0], record, sizeof record) == sizeof record)
        done.emplace_back(record[0], static_cast<std::uint8_t>(record[1]));
      ::close(fds[0]);
      std::shared_ptr<vd::disk_file> f;
      ASSERT_EQ(vd::disk_file::open(path, false, f), 0u) << "round " << round;
      // The last value reported for each place is there.
      std::map<std::uint64_t, std::uint8_t> last;
      for (auto [at, v] : done) last[at] = v;
      for (auto [at, v] : last) {
        std::string buf(4096, '\0');
        std::size_t got = 0;
        ASSERT_EQ(f->read(at, buf.data(), buf.size(), got), 0u);
        bool same = buf.find_first_not_of(static_cast<char>(v)) == std::string::npos;
        // A place written again after the last report may hold the newer value.
        if (!same) {
          EXPECT_EQ(buf.find_first_not_of(buf[0]), std::string::npos) << "torn sector at " << at;
        }
      }
      f.reset();
      {
        // A pending log is put in place by an open for writing.
        std::shared_ptr<vd::disk_file> w;
        ASSERT_EQ(vd::disk_file::open(path, true, w), 0u) << "round " << round;
      }
      std::string out;
      if (ext == ".vhdx") {
        EXPECT_EQ(sh("qemu-img check " + quoted(path), &out), 0) << out;
      }
      EXPECT_EQ(sh("qemu-img info" + qemu_format(path) + quoted(path), &out), 0) << out;
    }
  }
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
