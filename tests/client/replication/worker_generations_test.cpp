// The disk workers against a writer held in memory whose answers a test
// scripts: failed writes shrink the generations, a full server is polled
// until it has room, and cancellation ends the workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/image_format/record_io.hpp"
#include "platform/clock.hpp"
#include "replication_fixture.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/windows/registry.hpp"

namespace client::replication::test {
namespace {

// What every clone of one memory writer shares.
struct memory_image {
  std::mutex lock;
  std::string bytes;
  std::atomic<int> clones{0}, connects{0}, writes{0}, buffer_polls{0};
  std::atomic<int> fail_writes{0};       // the next writes answer false (-1: all)
  std::atomic<int> out_of_space{0};      // the next writes throw out_of_space
  std::atomic<int> buffer_full{0};       // is_buffer_free answers false so often
  std::atomic<int> largest_batch{0};
  std::atomic<int> write_ms{0};          // each write takes so long (on the clock in force)
  std::atomic<int> writing{0}, most_writing{0};
  // Where each entry's bytes lay in the call that carried them, by image
  // offset; and a call that waits (up to a few seconds) until a block it
  // does not carry was read, while `hold_until_read` says how many blocks
  // the disk has.
  std::map<std::uint64_t, const char*> sent_from;
  std::condition_variable read_seen;
  std::set<std::uint64_t> read, carried;
  std::size_t hold_until_read = 0;
  std::atomic<int> answered{0};  // calls answered so far
};

class memory_writer : public stub_image_writer {
 public:
  explicit memory_writer(std::shared_ptr<memory_image> image) : image_(std::move(image)) { image_id = "mem"; }
  bool write(std::int64_t start, const std::string& buffer, std::int32_t& result) override {
    return write2(start, buffer, static_cast<std::int32_t>(buffer.size()), false, result);
  }
  bool write2(std::int64_t, const std::string& buffer, std::int32_t size, bool compressed, std::int32_t& result) override {
    ++image_->writes;
    // Counted among the calls on their way until it answers.
    struct on_its_way {
      std::atomic<int>& writing;
      std::atomic<int>& answered;
      ~on_its_way() {
        --writing;
        ++answered;
      }
    } counted{image_->writing, image_->answered};
    image_->most_writing = std::max<int>(image_->most_writing, ++image_->writing);
    if (!compressed) {
      // The packed list: a count, then each entry's head (start, length,
      // byte count) before its bytes.
      std::unique_lock<std::mutex> g(image_->lock);
      std::uint32_t count = server::get_u32(buffer.data());
      for (std::size_t at = 4; count-- > 0;) {
        const std::uint64_t start = server::get_u64(buffer.data() + at);
        image_->sent_from[start] = buffer.data() + at + 16;
        image_->carried.insert(start);
        at += 16 + server::get_u32(buffer.data() + at + 12);
      }
      if (image_->hold_until_read)
        image_->read_seen.wait_for(g, std::chrono::seconds(3), [&] {
          return image_->read.size() >= image_->hold_until_read ||
                 std::any_of(image_->read.begin(), image_->read.end(),
                             [&](std::uint64_t at) { return !image_->carried.count(at); });
        });
    }
    if (image_->write_ms > 0) platform::current_clock().sleep_ms(static_cast<std::uint64_t>(image_->write_ms));
    if (image_->out_of_space > 0) {
      --image_->out_of_space;
      throw cloud::quill::out_of_space();
    }
    if (image_->fail_writes != 0) {
      if (image_->fail_writes > 0) --image_->fail_writes;
      return false;
    }
    std::string batch = compressed ? server::lz4_expand(buffer, static_cast<std::uint32_t>(size)) : buffer;
    image_->largest_batch = std::max<int>(image_->largest_batch, static_cast<int>(batch.size()));
    std::lock_guard<std::mutex> g(image_->lock);
    for (const auto& r : server::read_packed_block_list(batch)) image_->bytes.replace(r.start, r.data.size(), r.data);
    result = size;
    return true;
  }
  bool is_buffer_free() override {
    ++image_->buffer_polls;
    if (image_->buffer_full > 0) {
      --image_->buffer_full;
      return false;
    }
    return true;
  }
  std::shared_ptr<image_operation_rw> clone() override {
    ++image_->clones;
    return std::make_shared<memory_writer>(image_);
  }

 private:
  std::shared_ptr<memory_image> image_;
};

// The disk's reads, told to the memory image: where each block went, and
// whether a call of the workers was on its way meanwhile.
class telling_reader : public disk::universal_rw {
 public:
  struct read_at {
    char* into;
    int answered_before;  // calls answered when it was read
  };
  struct shared {
    std::mutex m;
    std::map<std::uint64_t, std::vector<read_at>> reads;
  };
  telling_reader(std::shared_ptr<disk::universal_rw> inner, std::shared_ptr<shared> s, std::shared_ptr<memory_image> image)
      : inner_(std::move(inner)), s_(std::move(s)), image_(std::move(image)) {}
  std::wstring path() const override { return inner_->path(); }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& got) override {
    {
      std::lock_guard g(s_->m);
      s_->reads[offset].push_back({static_cast<char*>(buffer), image_->answered});
    }
    const bool ok = inner_->read(offset, length, buffer, got);
    {
      std::lock_guard g(image_->lock);
      image_->read.insert(offset);
    }
    image_->read_seen.notify_all();
    return ok;
  }
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  bool read_sectors(std::uint64_t, std::uint32_t, void*, std::uint32_t&) override { return false; }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  std::shared_ptr<universal_rw> clone() override {
    return std::make_shared<telling_reader>(inner_->clone(), s_, image_);
  }

 private:
  std::shared_ptr<disk::universal_rw> inner_;
  std::shared_ptr<shared> s_;
  std::shared_ptr<memory_image> image_;
};

class memory_job : public file_disk_job {
 public:
  using file_disk_job::file_disk_job;
  std::shared_ptr<memory_image> image = std::make_shared<memory_image>();
  image_operation_rw_ptr connect_disk_image(std::uint32_t, client_job_progress&, bool& failed) override {
    ++image->connects;
    failed = false;
    return std::make_shared<memory_writer>(image);
  }
};

struct generations_test : ::testing::Test {
  program_folder program;
  owner me;
  platform::fake_clock clock;
  platform::scoped_clock use{clock};
  velmor_test::temp_dir disks{"disks"};
  std::atomic<bool> stop{false};
  std::thread ticker;
  std::vector<std::wstring> settings_made;
  // A value under the program's key for this test; TearDown removes it.
  void set_setting(const wchar_t* name, platform::DWORD value) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[name] = value;
    if (std::find(settings_made.begin(), settings_made.end(), name) == settings_made.end())
      settings_made.emplace_back(name);
  }
  // Moves the fake clock on whenever someone waits on it.
  void SetUp() override {
    // The fake clock runs fast: keep workers from being added back over
    // the one-minute wake-ups, so that generations are counted exactly.
    set_setting(L"ResumeThreadTime", 1000000);
    ticker = std::thread([this] {
      while (!stop) {
        if (clock.wait_for_blocked(1, std::chrono::milliseconds(20))) clock.advance(std::chrono::milliseconds(250));
      }
    });
  }
  void TearDown() override {
    stop = true;
    ticker.join();
    tessel::windows::registry key;
    if (key.open(L"Software\\Orvane"))
      for (const auto& name : settings_made) key[name].remove();
  }
  std::shared_ptr<memory_job> make(std::uint64_t size, int workers, const std::string& bytes) {
    velmor_test::write_file(disks / "d.img", bytes);
    auto job = std::make_shared<memory_job>(me, platform::utf8_to_wide(job_guid), request("/repo", workers, true));
    job->disks[0] = disks / "d.img";
    job->image->bytes.assign(size, '\0');
    return job;
  }
};

TEST_F(generations_test, failed_writes_shrink_the_generations_and_the_attempts_end) {
  const std::uint64_t size = 8 << 20;
  auto job = make(size, 4, mixed_bytes(size, 1));
  job->image->fail_writes = -1;
  client_job_progress p;
  p.size = size;
  auto blocks = whole_disk(size, 1 << 20);
  EXPECT_FALSE(job->replicate_disk(0, size, blocks, {}, p));
  // Generations of 4, 3, 2 and 1 workers take 3 + 2 + 1 clones, in each of
  // three attempts.
  EXPECT_EQ(job->image->clones, 18);
  EXPECT_EQ(job->image->connects, 3);
  EXPECT_EQ(p.offset, 0u);
  EXPECT_NE(job->state & job_state_error, 0u);
  bool upload_failed = false;
  for (const auto& m : job->messages) upload_failed |= m->desc == "Failed to upload data from disk 0.";
  EXPECT_TRUE(upload_failed);
}

TEST_F(generations_test, a_failed_generation_is_followed_by_a_smaller_one_that_finishes) {
  const std::uint64_t size = 8 << 20;
  const std::string bytes = mixed_bytes(size, 2);
  auto job = make(size, 4, bytes);
  job->image->fail_writes = 1;
  client_job_progress p;
  p.size = size;
  auto blocks = whole_disk(size, 1 << 20);
  ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, p));
  EXPECT_EQ(job->image->bytes, bytes);
  // The failed first generation may end before all of its workers started
  // (on a busy machine), so it takes up to 3 clones; the smaller one that
  // finishes takes its own.
  EXPECT_GE(job->image->clones, 1 + 2);
  EXPECT_LE(job->image->clones, 3 + 2);
  EXPECT_EQ(p.offset, size);
}

// After a failed generation, the next one gets a worker back every
// ResumeThreadTime wake-ups while blocks wait, up to the configured count;
// never while a throughput limit is set.
TEST_F(generations_test, a_worker_comes_back_after_a_failed_generation_unless_a_limit_is_set) {
  set_setting(L"ResumeThreadTime", 1);
  // The fake clock runs as fast as the machine lets it, so how far the
  // workers are at a wake-up is not fixed: blocks must still wait for many
  // wake-ups, however late the generation's loop gets to them. Sixteen
  // batches of an hour each, against one-minute wake-ups (two are needed).
  const std::uint64_t size = 16 << 20;
  const std::string bytes = mixed_bytes(size, 9);
  for (std::int32_t limit : {0, 1 << 30}) {
    auto job = make(size, 2, bytes);
    if (limit) job->create_client_job.__set_network_throughput_throttling(limit);
    job->image->fail_writes = 1;
    job->image->write_ms = 3600000;  // many one-minute wake-ups of the generation in each write
    client_job_progress p;
    p.size = size;
    auto blocks = whole_disk(size, 1 << 20);
    ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, p)) << limit;
    EXPECT_EQ(job->image->bytes, bytes) << limit;
    // Two workers fail (one clone), one finishes; a worker added back is a
    // clone more.
    EXPECT_EQ(job->image->clones, limit ? 1 : 2) << limit;
  }
}

// Blocks whose checksums are computed (checksum journal ranges, or a known
// checksum of a changed block): a batch that the server refused is sent
// again in full, never taken for unchanged by the MD5 its failed send
// computed; only a confirmed block keeps that MD5 as its checksum.
TEST_F(generations_test, blocks_of_a_refused_batch_are_sent_again_not_deduplicated) {
  const std::uint64_t size = 8 << 20;
  const std::string bytes = mixed_bytes(size, 6);
  for (const char* known : {"", "0123456789abcdef0123456789abcdef"}) {
    for (int refused : {1, 3}) {
      SCOPED_TRACE(std::string("known checksum '") + known + "', refused writes " + std::to_string(refused));
      auto job = make(size, 2, bytes);
      job->image->fail_writes = refused;
      client_job_progress p;
      p.size = size;
      p.backup = size;
      auto blocks = whole_disk(size, 1 << 20);
      for (auto& b : blocks) {
        b->checksum_required = true;
        if (*known) b->__set_checksum(known);
      }
      ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, p));
      EXPECT_TRUE(job->image->bytes == bytes) << "the replica differs from the disk";
      EXPECT_EQ(p.deduplication, 0u);
      EXPECT_EQ(p.progress, size);
      EXPECT_EQ(p.backup, size);
      // Every block is recorded once with the MD5 of its data.
      ASSERT_EQ(p.checksums.size(), blocks.size());
      for (const auto& b : p.checksums) {
        tessel::md5 digest;
        digest.update(bytes.data() + b->offset, static_cast<std::size_t>(b->length));
        digest.finalize();
        EXPECT_EQ(b->checksum, digest.hex_digest()) << "block at " << b->offset;
        EXPECT_FALSE(b->deduplicated);
      }
    }
  }
}

// Every batch after a worker's first is read, and summed, while the call
// before it is on its way: each call is held until the disk gave a block it
// does not carry (a few seconds at most), so a batch read only after the
// answer before it comes too late. In a first pass (no sum known, every sum
// to be kept) each batch is read straight into the room its call sends,
// without a copy; where the sums are known (every block changed), the
// blocks summed ahead are sent from the bytes kept, read once. The replica
// and the sums kept are the disk's.
TEST_F(generations_test, the_next_batch_is_read_while_the_last_is_on_its_way) {
  const std::uint64_t size = 8 << 20, block = 1 << 20;
  const std::string before = mixed_bytes(size, 11), bytes = mixed_bytes(size, 12);
  struct pass_case {
    const char* what;
    int workers;
    bool sums_known;
  } cases[] = {{"a first pass, one worker", 1, false},
               {"a first pass, three workers", 3, false},
               {"changed blocks of known sums, one worker", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmor_test::write_file(disks / "d.img", bytes);
    auto job = std::make_shared<memory_job>(me, platform::utf8_to_wide(job_guid), request("/repo", c.workers, false));
    job->disks[0] = disks / "d.img";
    job->image->bytes.assign(size, '\0');
    job->image->hold_until_read = size / block;
    auto reads = std::make_shared<telling_reader::shared>();
    auto image = job->image;
    job->make_reader = [reads, image](const fs::path& p) {
      return std::make_shared<telling_reader>(disk::direct_io_rw::open(p.wstring(), true), reads, image);
    };
    client_job_progress p;
    p.size = size;
    auto blocks = whole_disk(size, block);
    for (auto& b : blocks) {
      b->checksum_required = true;
      if (c.sums_known)
        b->__set_checksum(tessel::md5_hex(before.substr(static_cast<std::size_t>(b->offset), block)));
    }
    ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, p));
    EXPECT_TRUE(job->image->bytes == bytes) << "the replica differs from the disk";
    for (std::uint64_t at = 0; at < size; at += block) {
      ASSERT_EQ(reads->reads[at].size(), 1u) << "reads of the block at " << at;
      if (!c.sums_known) {
        EXPECT_EQ(reads->reads[at][0].into, job->image->sent_from[at]) << "the block at " << at << " was copied";
      }
      // (one worker: batch k is the block at k MiB, and its call the k+1st)
      if (c.workers == 1 && at > 0) {
        EXPECT_LT(reads->reads[at][0].answered_before, static_cast<int>(at / block))
            << "the block at " << at << " was read after the call before it was answered";
      }
    }
    ASSERT_EQ(p.checksums.size(), blocks.size());
    for (const auto& b : p.checksums)
      EXPECT_EQ(b->checksum, tessel::md5_hex(bytes.substr(static_cast<std::size_t>(b->offset), block))) << b->offset;
  }
}

TEST_F(generations_test, a_full_server_is_polled_until_it_has_room) {
  const std::uint64_t size = 4 << 20;
  const std::string bytes = mixed_bytes(size, 3);
  auto job = make(size, 1, bytes);
  job->image->out_of_space = 2;
  job->image->buffer_full = 3;
  client_job_progress p;
  p.size = size;
  auto blocks = whole_disk(size, 1 << 20);
  ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, p));
  EXPECT_EQ(job->image->bytes, bytes);
  EXPECT_GE(job->image->buffer_polls, 4);
  EXPECT_EQ(job->image->clones, 0);
}

// The console learns of the wait: one message when the pass starts waiting
// for space (however often the server still refuses), one when it goes on.
TEST_F(generations_test, waiting_for_room_is_told_once_when_it_starts_and_once_when_it_ends) {
  const std::uint64_t size = 4 << 20;
  const std::string bytes = mixed_bytes(size, 7);
  for (int workers : {1, 3}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    auto job = make(size, workers, bytes);
    job->image->out_of_space = 3;
    job->image->buffer_full = 4;
    client_job_progress p;
    p.size = size;
    auto blocks = whole_disk(size, 1 << 20);
    ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, p));
    EXPECT_EQ(job->image->bytes, bytes);
    std::vector<std::string> said;
    for (const auto& m : job->messages)
      if (m->desc.find("free space") != std::string::npos) said.push_back(std::to_string(m->code) + " " + m->desc);
    // Workers that meet the full server one after another may each wait;
    // every wait is told and every end of one.
    ASSERT_GE(said.size(), 2u);
    ASSERT_EQ(said.size() % 2, 0u) << ::testing::PrintToString(said);
    for (std::size_t i = 0; i < said.size(); i += 2) {
      EXPECT_EQ(said[i], "1 The repository on the server is short of free space; the pass waits for space.");
      EXPECT_EQ(said[i + 1], "0 The repository on the server has free space again; the pass goes on.");
    }
    if (workers == 1) {
      EXPECT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
    }
  }
}

TEST_F(generations_test, a_canceled_job_gives_up_waiting_for_room_and_tries_no_more) {
  const std::uint64_t size = 4 << 20;
  auto job = make(size, 2, mixed_bytes(size, 4));
  job->image->out_of_space = 1000000;
  job->image->buffer_full = 1000000;
  client_job_progress p;
  p.size = size;
  auto blocks = whole_disk(size, 1 << 20);
  std::thread canceler([&] {
    while (job->image->buffer_polls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    job->cancel();
  });
  EXPECT_FALSE(job->replicate_disk(0, size, blocks, {}, p));
  canceler.join();
  EXPECT_EQ(job->image->connects, 1);
  EXPECT_EQ(p.offset, 0u);
  EXPECT_EQ(job->messages.back()->desc, "Failed to upload data from disk 0 due to insufficient space.");
}

TEST_F(generations_test, sector_mode_leaves_bad_sectors_out_and_sends_the_rest) {
  set_setting(L"IgnoreSectorReadError", 1);
  const std::uint64_t size = 2 << 20;
  const std::string bytes = mixed_bytes(size, 5);
  auto job = make(size, 1, bytes);
  // The first sector of the disk and one sector of the second block fail.
  job->make_reader = [](const fs::path& path) -> std::shared_ptr<disk::universal_rw> {
    struct bad : disk::universal_rw {
      std::shared_ptr<disk::universal_rw> inner;
      std::wstring path() const override { return inner->path(); }
      using universal_rw::read;
      using universal_rw::write;
      bool read(std::uint64_t o, std::uint32_t l, void* b, std::uint32_t& got) override {
        auto hits = [&](std::uint64_t s) { return o < s + 512 && o + l > s; };
        if (hits(0) || hits((1 << 20) + 4096)) return false;
        return inner->read(o, l, b, got);
      }
      bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
      bool read_sectors(std::uint64_t, std::uint32_t, void*, std::uint32_t&) override { return false; }
      bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
      std::shared_ptr<universal_rw> clone() override {
        auto c = std::make_shared<bad>();
        c->inner = inner->clone();
        return c;
      }
    };
    auto r = std::make_shared<bad>();
    r->inner = disk::direct_io_rw::open(path.wstring(), true);
    return r;
  };
  client_job_progress p;
  p.size = size;
  auto blocks = whole_disk(size, 1 << 20);
  ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, p));
  std::string expected = bytes;
  std::fill(expected.begin(), expected.begin() + 512, '\0');
  std::fill(expected.begin() + (1 << 20) + 4096, expected.begin() + (1 << 20) + 4608, '\0');
  EXPECT_EQ(job->image->bytes, expected);
}

}  // namespace
}  // namespace client::replication::test
