// Blocks the intake writes to their files while they arrive over its
// listener: the file is under way before the call has arrived whole, the
// block stored is the one a whole call stores (compressed when LZ4 makes it
// smaller, whatever form the file held while the bytes came), and a call
// that arrives short, or announces more than it holds, leaves nothing.
#include <gtest/gtest.h>

#include <lz4.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "common/image_format/lz4_block_builder.hpp"
#include "intake_fixture.hpp"
#include "loopback_intake.hpp"
#include "server/image_store/compression_pool.hpp"
#include "server/image_store/incoming_block.hpp"
#include "tessel/common/strings.hpp"

namespace server::test {
namespace {

namespace fs = std::filesystem;
namespace at = apache::thrift;
constexpr std::size_t MiB = std::size_t{1} << 20;

// Bytes of a shape: "n" noise, "z" zeros, "t" text, one letter per MiB
// (the last letter fills what is left).
std::string shaped(const std::string& shape, std::size_t size, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  const std::string text = "name=value; path=C:\\Windows\\System32\\drivers 0123456789\r\n";
  for (std::size_t i = 0; i < size; ++i) {
    const char kind = shape[std::min(i / MiB, shape.size() - 1)];
    if (kind == 'n') out[i] = static_cast<char>(rng());
    if (kind == 't') out[i] = text[(i * 7 + i / 977) % text.size()];
  }
  return out;
}

bool lz4_makes_it_smaller(const std::string& data) {
  std::string out(data.size(), '\0');
  return LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()), static_cast<int>(data.size())) >
         0;
}

// The bytes of a write or write2 call as a writer sends them.
std::string call_bytes(const std::string& id, std::int64_t start, const std::string& buffer, bool write2 = false,
                       std::int32_t number = 0, bool compressed = false) {
  auto memory = std::make_shared<at::transport::TMemoryBuffer>();
  at::protocol::TBinaryProtocol out(memory);
  out.writeMessageBegin(write2 ? "write2" : "write", at::protocol::T_CALL, 1);
  if (write2) {
    cloud::quill::image_operation_service_write2_pargs args;
    args.image_id = &id;
    args.start = &start;
    args.buffer = &buffer;
    args.number_of_bytes_to_write = &number;
    args.is_compressed = &compressed;
    args.write(&out);
  } else {
    cloud::quill::image_operation_service_write_pargs args;
    args.image_id = &id;
    args.start = &start;
    args.buffer = &buffer;
    args.write(&out);
  }
  out.writeMessageEnd();
  return memory->getBufferAsString();
}

// A writer that sends a call's bytes in parts and reads its answer.
struct peer {
  std::shared_ptr<at::transport::TSocket> socket;
  explicit peer(int port) : socket(std::make_shared<at::transport::TSocket>("127.0.0.1", port)) {
    socket->setRecvTimeout(30000);
    socket->open();
  }
  void send(std::string_view bytes) {
    socket->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
  }
  std::int32_t answer() {
    auto transport = std::make_shared<at::transport::TBufferedTransport>(socket);
    at::protocol::TBinaryProtocol in(transport);
    std::string name;
    at::protocol::TMessageType type;
    std::int32_t sequence = 0;
    in.readMessageBegin(name, type, sequence);
    if (type == at::protocol::T_EXCEPTION) {
      at::TApplicationException x;
      x.read(&in);
      throw x;
    }
    std::int32_t success = 0;
    cloud::quill::image_operation_service_write_presult result;  // write2's has the same fields
    result.success = &success;
    result.read(&in);
    in.readMessageEnd();
    return success;
  }
};

// The block files being written aside in the repository, and their sizes.
std::vector<std::uintmax_t> staged_files(const fs::path& repo) {
  std::vector<std::uintmax_t> sizes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo, ec))
    if (e.path().filename().string().find("-staged") != std::string::npos) sizes.push_back(e.file_size(ec));
  return sizes;
}

// The file (its inode) of a block file aside that holds more than its head
// within the time; 0 when none does.
ino_t staged_file_grows(const fs::path& repo) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repo, ec)) {
      struct stat st{};
      if (e.path().filename().string().find("-staged") != std::string::npos && ::stat(e.path().c_str(), &st) == 0 &&
          static_cast<std::size_t>(st.st_size) > image_block::head_size)
        return st.st_ino;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

ino_t inode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool no_staged_file_within(const fs::path& repo, std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  while (!staged_files(repo).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string block_name(const std::string& image, std::uint64_t n) {
  char s[32];
  std::snprintf(s, sizeof s, "-%08llu", static_cast<unsigned long long>(n));
  return image + s;
}

struct arrival_test : ::testing::Test, folders {
  std::shared_ptr<intake> h = make();
  std::string name = image_name(90);
  std::string id;
  std::unique_ptr<loopback_server> server;
  void SetUp() override {
    h->create(id, info(name));
    ASSERT_FALSE(id.empty());
    server = std::make_unique<loopback_server>(h);
  }
};

struct stored_case {
  const char* what;
  bool write2;
  std::string shape;
  std::size_t size;
  bool writer_compresses = false;  // write2 of the writer's LZ4 block of the bytes
};

// Each block, sent in two halves with a pause between: its file grows
// before the second half is sent, and the block stored is the whole call's.
TEST_F(arrival_test, a_block_is_written_while_it_arrives_and_stored_as_a_whole_call_stores_it) {
  const stored_case cases[] = {
      {"noise: the bytes as they are", false, "n", 16 * MiB},
      {"text: LZ4's block as it is made", false, "t", 16 * MiB},
      {"text, then noise: LZ4's block to the end", false, "ttttnnnnnnnnnnnn", 16 * MiB},
      // the bytes at first; LZ4's block replaces them at the end
      {"noise, then zeros", false, "nnnnnzzzzzzzzzzz", 16 * MiB + 4096},
      // LZ4's block at first (its first MiB gains a little, the rest
      // costs more), the bytes once LZ4 makes more than it takes
      {"a little less than noise, then noise", false, "z" + std::string(15, 'n'), 16 * MiB},
      {"a write2 of the bytes", true, "nt", 5 * MiB + 3},
      {"a write2 of the writer's LZ4 block", true, "tn", 9 * MiB, true},
  };
  std::uint64_t number = 0;
  for (const stored_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = shaped(c.shape, c.size);
    if (c.what == std::string("a little less than noise, then noise")) std::fill_n(data.begin(), MiB - 30000, 'x');
    std::string sent = data;
    if (c.writer_compresses) {
      sent.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
      sent.resize(static_cast<std::size_t>(LZ4_compress_default(data.data(), sent.data(), static_cast<int>(data.size()),
                                                                static_cast<int>(sent.size()))));
    }
    const std::int64_t start = static_cast<std::int64_t>(number * 64 * MiB);
    const std::string call =
        call_bytes(id, start, sent, c.write2, static_cast<std::int32_t>(data.size()), c.writer_compresses);
    peer p(server->port());
    p.send(std::string_view(call).substr(0, call.size() / 2));
    const ino_t arriving = staged_file_grows(repo.path());
    EXPECT_NE(arriving, 0u) << "nothing written before the call arrived whole";
    p.send(std::string_view(call).substr(call.size() / 2));
    ASSERT_EQ(p.answer(), static_cast<std::int32_t>(data.size()));
    // The block file is the one written while the block came, not another
    // written afterwards.
    EXPECT_EQ(inode_of(repo / block_name(name, number)), arriving);

    auto block = load_record<image_block>(repo / block_name(name, number));
    EXPECT_EQ(block.start, static_cast<std::uint64_t>(start));
    EXPECT_EQ(block.length, data.size());
    if (c.write2) {
      EXPECT_EQ(block.compressed, c.writer_compresses ? 1 : 0);
      EXPECT_TRUE(block.stored() == sent) << "a write2's bytes are stored as they came";
    } else {
      EXPECT_EQ(block.compressed, lz4_makes_it_smaller(data) ? 1 : 0);
    }
    EXPECT_TRUE(block.expand() == data) << "the block stands for other bytes";
    EXPECT_TRUE(no_staged_file_within(repo.path(), std::chrono::seconds(0)));
    EXPECT_EQ(counted_in_db(db.path(), name), ++number);
  }
}

// A call cut inside its block, or one whose block announces more bytes than
// the call holds, stores nothing and counts nothing; the file written aside
// goes, and the next block takes the number. A call that sends its block
// twice stores the second, as the call's arguments are read.
TEST_F(arrival_test, a_block_that_arrives_short_leaves_nothing_counted) {
  struct short_case {
    const char* what;
    std::string bytes;
  };
  const std::string data = shaped("tn", 16 * MiB);
  const std::string whole = call_bytes(id, 0, data);
  std::string longer = call_bytes(id, 0, shaped("tn", 4 * MiB));
  // The block's size, after the field's head: claimed 16 MiB, 4 MiB come.
  const std::size_t size_at = longer.find(std::string("\x0b\x00\x03", 3)) + 3;
  ASSERT_LT(size_at, 200u);
  const std::uint32_t claimed = 16 * MiB;
  for (int k = 0; k < 4; ++k) longer[size_at + k] = static_cast<char>(claimed >> (24 - 8 * k));
  // The same block sent twice in one call, the second time with other
  // bytes: the call's block is the second (as the generated reader takes
  // a field sent twice), so neither is taken as it arrived.
  const std::string first = shaped("n", 3 * MiB, 1), second = shaped("t", 3 * MiB, 2);
  // First's whole call but its field stop, then second's block field and
  // stop; sent in two parts, so that the first block is written aside
  // before the second comes.
  std::string twice = call_bytes(id, 0, first);
  twice.pop_back();
  const std::size_t second_at = twice.size();
  {
    const std::string one = call_bytes(id, 0, second);
    twice += one.substr(one.find(std::string("\x0b\x00\x03", 3)));
  }
  const short_case cases[] = {
      {"cut inside the block", whole.substr(0, 6 * MiB)},
      {"cut before the block's end by a byte", whole.substr(0, whole.size() - 3)},
      {"announcing more than the call holds", longer},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      peer p(server->port());
      p.send(c.bytes);
      if (c.bytes.size() > 4 * MiB) {
        EXPECT_NE(staged_file_grows(repo.path()), 0u);
      }
    }  // the connection ends
    EXPECT_TRUE(no_staged_file_within(repo.path(), std::chrono::seconds(10))) << "a file written aside was left";
    EXPECT_FALSE(fs::exists(repo / block_name(name, 0)));
    EXPECT_EQ(counted_in_db(db.path(), name), 0u);
  }
  peer p(server->port());
  p.send(whole);
  ASSERT_EQ(p.answer(), static_cast<std::int32_t>(data.size()));
  EXPECT_TRUE(load_record<image_block>(repo / block_name(name, 0)).expand() == data);
  EXPECT_EQ(counted_in_db(db.path(), name), 1u);
  peer q(server->port());
  q.send(std::string_view(twice).substr(0, second_at));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         (staged_files(repo.path()).empty() || staged_files(repo.path()).front() < first.size()))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  q.send(std::string_view(twice).substr(second_at));
  ASSERT_EQ(q.answer(), static_cast<std::int32_t>(second.size()));
  EXPECT_TRUE(load_record<image_block>(repo / block_name(name, 1)).expand() == second) << "the first of two blocks was kept";
}

// A block whose LZ4 block would be exactly as large as its bytes is stored
// as it is (compressed only when that is smaller). The block: zeros and
// then noise, as many zeros as make LZ4's block exactly as large.
TEST_F(arrival_test, a_block_that_lz4_makes_no_smaller_is_stored_as_it_is) {
  const std::size_t size = MiB + MiB / 2;
  std::string data;
  const auto lz4_size = [&](const std::string& d) {
    lz4_block_builder b(d.size());
    b.add(d.data(), d.size());
    b.compress_rest(d.data());
    return b.size();
  };
  for (unsigned seed = 1; seed < 20 && data.empty(); ++seed) {
    const std::string noise = shaped("n", size, seed);
    const auto with_zeros = [&](std::size_t zeros) { return std::string(zeros, '\0') + noise.substr(zeros); };
    // LZ4's block shrinks by about a byte a zero: the first count of zeros
    // that takes it to the size or below, and the counts around it.
    std::size_t low = 0, high = 64 * 1024;
    while (high - low > 1) {
      const std::size_t mid = (low + high) / 2;
      (lz4_size(with_zeros(mid)) > size ? low : high) = mid;
    }
    for (std::size_t zeros = high > 8 ? high - 8 : 0; zeros < high + 8 && data.empty(); ++zeros)
      if (lz4_size(with_zeros(zeros)) == size) data = with_zeros(zeros);
  }
  ASSERT_FALSE(data.empty()) << "no block of that size found";
  peer p(server->port());
  p.send(call_bytes(id, 0, data));
  ASSERT_EQ(p.answer(), static_cast<std::int32_t>(size));
  auto block = load_record<image_block>(repo / block_name(name, 0));
  EXPECT_EQ(block.compressed, 0);
  EXPECT_TRUE(block.stored() == data);
}

// Bytes that a listener would have moved between two steps, or that run
// past the block's size, are not taken as they come: the call then writes
// the block whole, and what was written aside goes.
TEST_F(arrival_test, bytes_that_move_or_run_past_the_block_are_not_taken_as_they_come) {
  auto instance = h->get_instances(id);
  ASSERT_TRUE(instance && instance->connection);
  const std::string data = shaped("t", 2 * MiB);
  const std::string moved = data;
  for (const bool move : {true, false}) {
    SCOPED_TRACE(move ? "moved" : "past the size");
    auto file = instance->connection->grow_block(tessel::to_wstring(name) + L"-staged");
    ASSERT_TRUE(file);
    auto b = std::make_unique<incoming_block>(instance, instance->connection, std::move(file), data.size(), true);
    b->arrived(data.data(), MiB);
    if (move)
      b->arrived(moved.data(), 2 * MiB);
    else
      b->arrived(data.data(), 2 * MiB + 1);
    image_block block;
    EXPECT_FALSE(b->finish_write(0, data, block));
    b.reset();
    EXPECT_TRUE(staged_files(repo.path()).empty());
  }
}

// A pool whose one thread a test holds until it lets it go.
struct held_pool {
  std::shared_ptr<compression_pool> pool = std::make_shared<compression_pool>(1);
  std::mutex m;
  std::condition_variable cv;
  bool held = true;
  held_pool() {
    pool->post([this] {
      std::unique_lock l(m);
      cv.wait_for(l, std::chrono::seconds(30), [&] { return !held; });
    });
  }
  void let_go() {
    {
      std::lock_guard l(m);
      held = false;
    }
    cv.notify_all();
  }
  ~held_pool() { let_go(); }
};

// A write's block whose steps the compression pool makes (several threads,
// or one held busy, so that the block's own thread makes them, or none) is
// the block a whole call stores, however its bytes arrive.
TEST_F(arrival_test, a_write_whose_steps_the_pool_makes_is_stored_as_a_whole_call_stores_it) {
  auto instance = h->get_instances(id);
  ASSERT_TRUE(instance && instance->connection);
  const std::string data = shaped("ttnzzttnntzzttn", 15 * MiB + 777);
  struct pool_case {
    const char* what;
    int threads;  // -1: a pool whose thread is held; 0: none
    std::size_t arrival;
  } cases[] = {{"four threads, a MiB and a bit at a time", 4, MiB + 4097},
               {"four threads, all at once", 4, 0},
               {"a pool held busy, in small pieces", -1, 333333},
               {"no pool", 0, 2 * MiB}};
  std::uint64_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    held_pool held;
    auto pool = c.threads < 0 ? held.pool : c.threads ? std::make_shared<compression_pool>(c.threads) : nullptr;
    auto file = instance->connection->grow_block(tessel::to_wstring(name) + L"-staged");
    ASSERT_TRUE(file);
    auto b = std::make_unique<incoming_block>(instance, instance->connection, std::move(file), data.size(), true, pool);
    for (std::size_t have = 0; have < data.size();) {
      have = c.arrival ? std::min(data.size(), have + c.arrival) : data.size();
      b->arrived(data.data(), have);
    }
    image_block block;
    auto staged = b->finish_write(7, data, block);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->commit_as(tessel::to_wstring(block_name(name, number))));
    const auto stored = load_record<image_block>(repo / block_name(name, number++));
    EXPECT_EQ(stored.start, 7u);
    EXPECT_EQ(stored.compressed, lz4_makes_it_smaller(data) ? 1 : 0);
    EXPECT_TRUE(stored.expand() == data) << "the block stands for other bytes";
  }
}

// A block dropped while some of its steps still wait for the pool's thread
// (its own thread makes the first steps, hands the next ones to the pool,
// and stops between two steps when the block is dropped): the pool's tasks,
// once the thread comes to them, leave its bytes alone (they are gone:
// touching them would end the test). Dropped at once, in rounds; and once
// after the block was finished.
TEST_F(arrival_test, a_dropped_block_leaves_its_bytes_to_none_of_the_pools_tasks) {
  auto instance = h->get_instances(id);
  ASSERT_TRUE(instance && instance->connection);
  const std::size_t size = 8 * MiB;
  const std::string data = shaped("t", size);
  for (int round = 0; round < 6; ++round) {
    const bool finished = round == 5;
    SCOPED_TRACE(finished ? "finished, then dropped" : "dropped as it arrived, round " + std::to_string(round));
    held_pool held;
    void* room = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(room, MAP_FAILED);
    char* bytes = static_cast<char*>(room);
    std::memcpy(bytes, data.data(), size);
    auto file = instance->connection->grow_block(tessel::to_wstring(name) + L"-staged");
    ASSERT_TRUE(file);
    auto b = std::make_unique<incoming_block>(instance, instance->connection, std::move(file), size, true, held.pool);
    b->arrived(bytes, finished ? size : size);
    if (!finished) {
      // As soon as its first step is written, the block's thread is at the
      // next, and the pool holds the ones after it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        const auto sizes = staged_files(repo.path());
        if (!sizes.empty() && sizes.front() > image_block::head_size) break;
      }
    }
    if (finished) {
      image_block block;
      EXPECT_TRUE(b->finish_write(0, std::string_view(bytes, size), block));
    }
    b.reset();
    ASSERT_EQ(::munmap(room, size), 0);
    held.let_go();
    held.pool.reset();  // its end waits for the tasks it was given
  }
  EXPECT_TRUE(no_staged_file_within(repo.path(), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace server::test
