// The network block device reader-writer against qemu-nbd on loopback:
// addresses it refuses, transfers cut at the export's largest request,
// clones on connections of their own, bounds, a server that dies mid-write,
// and qemu's own client reading back what was written.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/disk/nbd_rw.hpp"
#include "peers/nbd_server.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::peers::nbd_server;
constexpr std::uint64_t MiB = 1 << 20;

void make_sparse(const fs::path& p, std::uint64_t size) {
  velmor_test::write_file(p, "");
  fs::resize_file(p, size);
}

std::string pattern(std::uint64_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed | 1;
  for (std::uint64_t i = 0; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    for (int b = 0; b < 4 && i + b < size; ++b) s[i + b] = static_cast<char>(x >> (8 * b));
  }
  // Runs of text and of zeros, as disks hold.
  for (std::uint64_t i = 0; i + 4096 < size; i += 3 * 65536) s.replace(i, 4096, std::string(4096, 'z'));
  for (std::uint64_t i = 65536; i + 8192 < size; i += 5 * 65536) s.replace(i, 8192, std::string(8192, '\0'));
  return s;
}

TEST(nbd_rw, refuses_every_address_but_nbd_over_tcp_with_a_port) {
  struct row {
    const char* uri;
    bool usable;
  };
  const row rows[] = {
      {"nbd://127.0.0.1:10809/disk", true},
      {"nbd://127.0.0.1:1/", true},
      {"nbd://node1:65535/vol1", true},
      {"nbd+unix:///disk?socket=/tmp/s", false},
      {"nbds://127.0.0.1:10809/disk", false},
      {"file:///etc/passwd", false},
      {"nbd://127.0.0.1:10809/disk?tls-psk-file=/etc/shadow", false},
      {"nbd://user@127.0.0.1:10809/disk", false},
      {"nbd://127.0.0.1/disk", false},
      {"nbd://127.0.0.1:0/disk", false},
      {"nbd://127.0.0.1:65536/disk", false},
      {"nbd://127.0.0.1:port/disk", false},
      {"nbd://:10809/disk", false},
      {"nbd://[::1]:10809/disk", false},
      {"", false},
  };
  for (const auto& r : rows) {
    std::string why;
    EXPECT_EQ(disk::nbd_rw::usable_uri(r.uri, why), r.usable) << r.uri;
    if (!r.usable) {
      EXPECT_FALSE(why.empty()) << r.uri;
      EXPECT_FALSE(disk::nbd_rw::open(r.uri, false)) << r.uri;
    }
  }
  // Nothing listens there.
  EXPECT_FALSE(disk::nbd_rw::open("nbd://127.0.0.1:" + std::to_string(velmor_test::peers::free_port()) + "/d", false));
}

TEST(nbd_rw, clones_write_in_parallel_and_qemu_reads_back_the_same_bytes) {
  velmor_test::temp_dir dir{"nbdrw"};
  const std::uint64_t size = 96 * MiB;
  make_sparse(dir / "disk.img", size);
  nbd_server server(dir / "disk.img", dir / "nbd.log");
  ASSERT_TRUE(server.up());
  auto first = disk::nbd_rw::open(server.uri(), true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), size);
  EXPECT_EQ(first->max_request(), 32 * MiB);
  const std::string uri = server.uri();
  EXPECT_EQ(first->path(), std::wstring(uri.begin(), uri.end()));

  // Four clones, each writing a quarter in 40 MiB and smaller calls (cut at
  // the 32 MiB the server announces).
  std::string image = pattern(size, 7);
  std::vector<std::future<bool>> workers;
  for (int w = 0; w < 4; ++w) {
    auto rw = first->clone();
    ASSERT_TRUE(rw);
    workers.push_back(std::async(std::launch::async, [rw, w, &image, size] {
      const std::uint64_t quarter = size / 4;
      for (std::uint64_t at = w * quarter; at < (w + 1) * quarter;) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(at == w * quarter ? 20 * MiB : 4 * MiB,
                                                                                  (w + 1) * quarter - at));
        std::uint32_t done = 0;
        if (!rw->write(at, image.data() + at, n, done) || done != n) return false;
        at += n;
      }
      return rw->flush();
    }));
  }
  for (auto& w : workers) EXPECT_TRUE(w.get());
  // A write over the 32 MiB limit in one call.
  std::uint32_t done = 0;
  ASSERT_TRUE(first->write(8 * MiB, image.data() + 8 * MiB, 40 * MiB, done));
  EXPECT_EQ(done, 40 * MiB);
  ASSERT_TRUE(first->flush());
  std::string back;
  ASSERT_TRUE(first->read(0, 48 * MiB, back));
  EXPECT_EQ(back, image.substr(0, 48 * MiB));
  EXPECT_EQ(velmor_test::read_file(dir / "disk.img"), image);
  // Whole zero units over written data (sent as write-zeroes) read back as zeros.
  std::string holes = image.substr(3 * MiB, 2 * MiB);
  std::fill(holes.begin() + 65536, holes.begin() + 5 * 65536, '\0');
  std::fill(holes.end() - 3 * 65536, holes.end(), '\0');
  ASSERT_TRUE(first->write(3 * MiB, holes, done));
  EXPECT_EQ(done, 2 * MiB);
  ASSERT_TRUE(first->flush());
  image.replace(3 * MiB, 2 * MiB, holes);
  EXPECT_EQ(velmor_test::read_file(dir / "disk.img"), image);

  // Bounds: a write past the end fails and writes nothing; a read at the end
  // fails; a read over it is short.
  done = 7;
  EXPECT_FALSE(first->write(size - 512, image.data(), 1024, done));
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(first->write(~0ull - 100, image.data(), 512, done));
  std::uint32_t got = 0;
  std::string buffer(1024, '\0');
  EXPECT_FALSE(first->read(size, 512, buffer.data(), got));
  ASSERT_TRUE(first->read(size - 512, 1024, buffer.data(), got));
  EXPECT_EQ(got, 512u);
  std::uint32_t sectors = 0;
  ASSERT_TRUE(first->read_sectors(size / 512 - 1, 1, buffer.data(), sectors));
  EXPECT_EQ(sectors, 1u);
  EXPECT_FALSE(first->read_sectors(size / 512 - 1, 2, buffer.data(), sectors));

  // Read-only: every write is refused, and the bytes stay.
  auto reader = disk::nbd_rw::open(server.uri(), false);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->write(0, std::string(512, 'x'), done));
  EXPECT_FALSE(reader->write_sectors(0, buffer.data(), 1, sectors));
  auto reader_clone = reader->clone();
  ASSERT_TRUE(reader_clone);
  EXPECT_FALSE(reader_clone->write(0, std::string(512, 'x'), done));
  EXPECT_TRUE(reader->flush());
  first.reset();
  reader.reset();
  reader_clone.reset();

  // qemu's own client agrees, over a fresh connection.
  server.stop();
  const fs::path copy = dir / "copy.img";
  velmor_test::write_file(copy, image);
  nbd_server again(dir / "disk.img", dir / "nbd2.log", "disk", true);
  ASSERT_TRUE(again.up());
  EXPECT_EQ(std::system(("qemu-img compare -q -f raw -F raw " + copy.string() + " '" + again.uri() + "'").c_str()), 0);
  // A writer over an export that only reads is not opened.
  EXPECT_FALSE(disk::nbd_rw::open(again.uri(), true));
}

TEST(nbd_rw, a_server_that_dies_mid_write_fails_the_write) {
  velmor_test::temp_dir dir{"nbddie"};
  make_sparse(dir / "disk.img", 256 * MiB);
  nbd_server server(dir / "disk.img", dir / "nbd.log");
  ASSERT_TRUE(server.up());
  auto rw = disk::nbd_rw::open(server.uri(), true);
  ASSERT_TRUE(rw);
  const std::string data = pattern(8 * MiB, 3);
  std::atomic<int> written{0};
  auto writer = std::async(std::launch::async, [&] {
    for (std::uint64_t at = 0; at < 256 * MiB; at += data.size()) {
      std::uint32_t done = 0;
      if (!rw->write(at, data, done)) return false;
      ++written;
    }
    return true;
  });
  while (written < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.kill();
  EXPECT_FALSE(writer.get());
  std::uint32_t done = 1;
  EXPECT_FALSE(rw->write(0, data, done));
  EXPECT_EQ(done, 0u);
  std::string back(4096, '\0');
  std::uint32_t got = 1;
  EXPECT_FALSE(rw->read(0, 4096, back.data(), got));
  EXPECT_EQ(got, 0u);
}

// Where the threads meet: four clones write while the first reads, and one
// clone is released mid-way; each connection is its own.
TEST(nbd_rw, clones_write_while_the_first_reads_and_one_is_released) {
  velmor_test::temp_dir dir{"nbdmt"};
  const std::uint64_t size = 32 * MiB;
  make_sparse(dir / "disk.img", size);
  nbd_server server(dir / "disk.img", dir / "nbd.log");
  ASSERT_TRUE(server.up());
  auto first = disk::nbd_rw::open(server.uri(), true);
  ASSERT_TRUE(first);
  const std::string image = pattern(size, 11);
  std::vector<std::shared_ptr<disk::universal_rw>> clones;
  for (int i = 0; i < 4; ++i) clones.push_back(first->clone());
  for (auto& c : clones) ASSERT_TRUE(c);
  std::atomic<bool> stop{false};
  auto reader = std::async(std::launch::async, [&] {
    int reads = 0;
    std::string b;
    while (!stop) {
      if (!first->read((reads * 65536) % size, 65536, b)) return -1;
      ++reads;
    }
    return reads;
  });
  std::vector<std::future<bool>> writers;
  for (int w = 0; w < 4; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      auto rw = clones[w];
      const std::uint64_t part = size / 4;
      for (std::uint64_t at = w * part; at < (w + 1) * part; at += 256 * 1024) {
        std::uint32_t done = 0;
        if (!rw->write(at, image.data() + at, 256 * 1024, done)) return false;
        if (w == 3 && at == 3 * part + MiB) {
          // This writer lets its clone go and goes on with a new one.
          rw.reset();
          clones[3].reset();
          rw = first->clone();
          if (!rw) return false;
        }
      }
      return rw->flush();
    }));
  }
  for (auto& w : writers) EXPECT_TRUE(w.get());
  stop = true;
  EXPECT_GT(reader.get(), 0);
  clones.clear();
  ASSERT_TRUE(first->flush());
  first.reset();
  EXPECT_EQ(velmor_test::read_file(dir / "disk.img"), image);
}

}  // namespace
