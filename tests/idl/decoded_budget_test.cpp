// What a message being read makes its reader hold: a peer that announces a
// list of millions of records or a string of 256 MiB and sends a few bytes
// costs the reader what it sent, not what it announced; what is decoded is
// charged to the message's budget and to the listener's memory pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "idl/bounded_protocol.hpp"
#include "idl/transport_configuration.hpp"
#include "image_operation_service.h"
#include "program_process.hpp"
#include "quill_types.h"

namespace {

using namespace cloud::quill;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

std::shared_ptr<TMemoryBuffer> buffer() {
  const uint32_t size = TMemoryBuffer::defaultSize;
  return std::make_shared<TMemoryBuffer>(size, transport_configuration());
}

// The peak resident memory of this process, started afresh.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long peak_kib() { return velmor_test::process_status(::getpid(), "VmHWM"); }

// A list of job_history records announced by its header, `present` of them
// really there.
std::shared_ptr<TMemoryBuffer> histories(uint32_t announced, int present) {
  auto wire = buffer();
  TBinaryProtocol writer(wire);
  writer.writeStructBegin("client_job_detail");
  writer.writeFieldBegin("histories", T_LIST, 9);
  writer.writeListBegin(T_STRUCT, announced);
  for (int i = 0; i < present; ++i) {
    job_history h;
    h.description = "record " + std::to_string(i);
    h.write(&writer);
  }
  if (static_cast<uint32_t>(present) == announced) {
    writer.writeListEnd();
    writer.writeFieldEnd();
    writer.writeFieldStop();
    writer.writeStructEnd();
  }
  return wire;
}

TEST(decoded_budget, announced_counts_and_sizes_cost_nothing_until_their_bytes_arrive) {
  // 8,000,000 records (1.4 GB if reserved from the header) with 3 there.
  reset_peak();
  const long before = peak_kib();
  {
    bounded_binary_protocol p(histories(8'000'000, 3));
    client_job_detail detail;
    EXPECT_THROW(detail.read(&p), TTransportException);
  }
  // A write whose buffer announces 256 MiB, 40 bytes sent.
  {
    auto wire = buffer();
    TBinaryProtocol writer(wire);
    writer.writeFieldBegin("buffer", T_STRING, 3);
    writer.writeI32(256 << 20);
    writer.getTransport()->write(reinterpret_cast<const uint8_t*>("0123456789012345678901234567890123456789"), 40);
    bounded_binary_protocol p(wire);
    image_operation_service_write_args args;
    EXPECT_THROW(args.read(&p), TTransportException);
  }
  EXPECT_LT(peak_kib() - before, 32 * 1024) << "KiB held for a few dozen bytes";
  // What is really there still reads whole.
  bounded_binary_protocol p(histories(5, 5));
  client_job_detail detail;
  detail.read(&p);
  ASSERT_EQ(detail.histories.size(), 5u);
  EXPECT_EQ(detail.histories[4].description, "record 4");
}

TEST(decoded_budget, a_string_grows_with_its_bytes_and_reads_whole_from_a_stream) {
  // Through the buffered transport (no borrowing of the whole string).
  const std::string big(3 * 1024 * 1024 + 17, 'q');
  auto wire = buffer();
  TBinaryProtocol(wire).writeString(big);
  auto transport = std::make_shared<bounded_buffered_transport>(wire);
  bounded_binary_protocol bounded(transport);
  apache::thrift::protocol::TProtocol& p = bounded;  // as the generated readers see it
  std::string got;
  p.readString(got);
  EXPECT_EQ(got, big);
  // Charged as the allocator holds it: the buffer by its capacity, no more
  // than the last step's doubling past the bytes.
  EXPECT_EQ(bounded.decoded_budget().used(), string_block(got.capacity()));
  EXPECT_GE(bounded.decoded_budget().used(), static_cast<std::int64_t>(big.size()));
  EXPECT_LT(got.capacity(), big.size() + big.size() / 16);
}

// While a list or a string grows, its old storage and the new one exist at
// once: a message may grow only as far as both fit in its budget.
TEST(decoded_budget, growth_is_charged_with_the_old_storage_and_the_new_at_once) {
  constexpr std::int64_t limit = 1 << 20;
  message_budget budget(limit);
  std::vector<job_history> list;
  EXPECT_THROW(for (;;) grow_decoded(&budget, list), TProtocolException);
  const auto storage = [](size_t capacity) { return heap_block(static_cast<std::int64_t>(capacity * sizeof(job_history))); };
  // The last growth that was let through had both storages within the limit.
  EXPECT_LE(storage(list.capacity() / 2) + storage(list.capacity()), limit);
  EXPECT_EQ(budget.used(), storage(list.capacity()));
  // A string of 700 KiB read through a stream: its last step held a 512 KiB
  // buffer and its whole size at once.
  auto wire = buffer();
  TBinaryProtocol(wire).writeString(std::string(700 * 1024, 's'));
  bounded_binary_protocol p(std::make_shared<bounded_buffered_transport>(wire));
  message_budget& decoded = p.decoded_budget();
  decoded.charge(max_message_memory - 1100 * 1024);  // room for 1100 KiB, less than both
  std::string got;
  EXPECT_THROW(static_cast<apache::thrift::protocol::TProtocol&>(p).readString(got), TProtocolException);
}

// A string of a block's size is read into one buffer, charged as its bytes
// fill it: it fits in a budget with room for itself alone, and one that is
// announced but never sent holds only what came.
TEST(decoded_budget, a_block_sized_string_is_held_once_and_charged_as_it_fills) {
  const std::string block((16 << 20) + 1, 'b');
  auto wire = buffer();
  TBinaryProtocol(wire).writeString(block);
  bounded_binary_protocol p(std::make_shared<bounded_buffered_transport>(wire));
  message_budget& decoded = p.decoded_budget();
  const std::int64_t room = string_block(block.size()) + (256 << 10);
  decoded.charge(max_message_memory - room);
  std::string got;
  ASSERT_NO_THROW(static_cast<apache::thrift::protocol::TProtocol&>(p).readString(got));
  EXPECT_EQ(got, block);
  EXPECT_EQ(decoded.used(), max_message_memory - room + string_block(block.size()));

  // A block's 16 MiB announced, 1 MiB sent, then the stream ends.
  auto short_wire = buffer();
  TBinaryProtocol(short_wire).writeI32(16 << 20);
  const std::string sent(1 << 20, 's');
  short_wire->write(reinterpret_cast<const uint8_t*>(sent.data()), static_cast<uint32_t>(sent.size()));
  bounded_binary_protocol q(std::make_shared<bounded_buffered_transport>(short_wire));
  std::string partial;
  reset_peak();
  const long before = peak_kib();
  EXPECT_THROW(static_cast<apache::thrift::protocol::TProtocol&>(q).readString(partial), TTransportException);
  // (a step of 2 MiB at most, and a sanitizer's shadow of it, not 16 MiB)
  EXPECT_LT(peak_kib() - before, 16 * 1024) << "KiB held for 1 MiB sent";
  EXPECT_LE(q.decoded_budget().used(), string_block(2 << 20));
}

// The pool: a message holding room that would wait while every other holder
// waits too is refused at once (none would give room back); a short message
// is never held up by a full pool; on a listener a call's message stays
// charged until the call is answered.
TEST(decoded_budget, the_pool_refuses_holders_that_would_all_wait_and_lets_short_calls_through) {
  auto pool = std::make_shared<read_memory_pool>(4 << 20, std::chrono::seconds(20));
  message_budget first(max_message_memory, pool), second(max_message_memory, pool);
  first.charge(2 << 20);
  second.charge(2 << 20);
  // (each message's first small_message bytes are its own)
  EXPECT_EQ(pool->held(), (4 << 20) - 2 * message_budget::small_message);
  // The first waits for room the second could give back...
  std::thread waiter([&] { EXPECT_NO_THROW(first.charge(1 << 20)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // ...and the second, wanting more too, would wait for the first: it is
  // refused at once, and gives its room back, which lets the first go on.
  const auto start = std::chrono::steady_clock::now();
  bool refused = false;
  try {
    second.charge(1 << 20);
  } catch (const TProtocolException&) {
    refused = true;
    second.reset();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  waiter.join();
  ASSERT_TRUE(refused);
  // A ping's worth is its connection's own, even with the pool full.
  message_budget filler(max_message_memory, pool);
  while (pool->held() + (1 << 20) <= pool->ceiling()) filler.charge(1 << 20);
  message_budget ping(max_message_memory, pool);
  const auto ping_start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(ping.charge(message_budget::small_message));
  EXPECT_LT(std::chrono::steady_clock::now() - ping_start, std::chrono::seconds(1));
}


TEST(decoded_budget, the_pool_ceiling_spans_connections_and_is_given_back_at_message_end) {
  // (a 5 MiB string holds its 5 MiB, in one buffer)
  auto pool = std::make_shared<read_memory_pool>(8 << 20, std::chrono::milliseconds(200));
  auto message = [](size_t bytes) {
    auto wire = buffer();
    TBinaryProtocol writer(wire);
    writer.writeMessageBegin("write", T_CALL, 0);
    writer.writeString(std::string(bytes, 'x'));
    writer.writeMessageEnd();
    return std::make_shared<bounded_buffered_transport>(wire);
  };
  auto read = [](apache::thrift::protocol::TProtocol& p, bool end) {
    std::string name, body;
    TMessageType type;
    int32_t seqid;
    p.readMessageBegin(name, type, seqid);
    p.readString(body);
    if (end) p.readMessageEnd();
  };
  // Two connections: the first holds 5 MiB while its message is being read,
  // so the second cannot grow to 5 MiB too and is refused after waiting.
  bounded_binary_protocol first(message(5 << 20), max_string_size, max_message_elements, pool);
  bounded_binary_protocol second(message(5 << 20), max_string_size, max_message_elements, pool);
  read(first, false);
  EXPECT_GE(pool->held(), (5 << 20) - message_budget::small_message);
  try {
    read(second, true);
    FAIL() << "the ceiling was passed";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
  }
  // A message that waits gets the room when the other one ends.
  auto shared = std::make_shared<read_memory_pool>(8 << 20, std::chrono::seconds(10));
  bounded_binary_protocol holder(message(5 << 20), max_string_size, max_message_elements, shared);
  bounded_binary_protocol waiter(message(5 << 20), max_string_size, max_message_elements, shared);
  read(holder, false);
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    static_cast<apache::thrift::protocol::TProtocol&>(holder).readMessageEnd();
  });
  EXPECT_NO_THROW(read(waiter, true));
  ender.join();
  EXPECT_EQ(shared->held(), 0);
  // A connection that goes away gives back what its message held.
  {
    bounded_binary_protocol gone(message(5 << 20), max_string_size, max_message_elements, shared);
    read(gone, false);
    EXPECT_GE(shared->held(), (5 << 20) - message_budget::small_message);
  }
  EXPECT_EQ(shared->held(), 0);
}

TEST(decoded_budget, elements_are_charged_by_their_decoded_size) {
  // One message may hold max_message_memory; records of a few bytes on the
  // wire cost their decoded size.
  message_budget budget(1 << 20);
  std::vector<job_history> list;
  size_t n = 0;
  try {
    for (;; ++n) grow_decoded(&budget, list);
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
  }
  EXPECT_LE(n * sizeof(job_history), size_t{1} << 20);
  EXPECT_GT(n * sizeof(job_history), size_t{1} << 18);
  std::set<std::string> set;
  std::map<std::string, job_history> map;
  message_budget small(1000);
  EXPECT_THROW(for (int i = 0; i < 100; ++i) grow_decoded(&small, set), TProtocolException);
  EXPECT_THROW(for (int i = 0; i < 100; ++i) grow_decoded(&small, map), TProtocolException);
}

// A meter that says how many bytes of the message have arrived.
struct fixed_meter : wire_meter {
  std::int64_t arrived = 0;
  std::int64_t message_bytes_arrived() const override { return arrived; }
};

TEST(decoded_budget, with_a_wire_bound_a_message_holds_a_few_times_what_arrived) {
  const wire_bound bound{8, 1 << 20};
  struct row {
    std::int64_t arrived, held;
    bool refused;
  } rows[] = {
      {0, 1 << 20, false},                  // the allowance, with nothing there yet
      {0, (1 << 20) + 1, true},             // past it
      {1 << 20, 9 << 20, false},            // 8 times what came, and the allowance
      {1 << 20, (9 << 20) + 1, true},       // past them
      {4 << 20, 8 << 20, false},            // a buffer twice its bytes while it grows
  };
  for (const auto& r : rows) {
    auto meter = std::make_shared<fixed_meter>();
    meter->arrived = r.arrived;
    message_budget budget;
    budget.bound_by_wire(meter, bound);
    if (r.refused) {
      try {
        budget.charge(r.held);
        ADD_FAILURE() << r.arrived << " " << r.held << " was not refused";
      } catch (const TProtocolException& e) {
        EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
        EXPECT_NE(std::string(e.what()).find("more than 8 times as much"), std::string::npos) << e.what();
      }
      EXPECT_EQ(budget.used(), 0);
    } else {
      EXPECT_NO_THROW(budget.charge(r.held)) << r.arrived << " " << r.held;
    }
  }
  // Records of one byte each, each a record's size decoded: refused once
  // they pass the bound, far below what the list alone would be allowed.
  auto meter = std::make_shared<fixed_meter>();
  message_budget budget;
  budget.bound_by_wire(meter, bound);
  std::vector<job_history> list;
  EXPECT_THROW(
      for (int i = 0; i < 1'000'000; ++i) {
        ++meter->arrived;
        grow_decoded(&budget, list);
      },
      TProtocolException);
  EXPECT_LT(list.size(), 100'000u);
  EXPECT_LE(budget.used(), 8 * meter->arrived + (1 << 20));
}

// What the messages of several connections hold beyond the multiple of
// their bytes comes from one allowance they share: each may hold up to the
// allowance alone, but together no more than the shared one, and what a
// message held goes back to it when its bytes come to earn it and when the
// message is done with.
TEST(decoded_budget, the_allowance_beyond_the_bytes_is_one_for_all_the_messages) {
  const wire_bound bound{8, 1 << 20, 3 << 20};
  auto shared = std::make_shared<shared_allowance>(bound.shared);
  std::vector<std::shared_ptr<fixed_meter>> meters;
  std::vector<std::unique_ptr<message_budget>> budgets;
  for (int i = 0; i < 4; ++i) {
    meters.push_back(std::make_shared<fixed_meter>());
    budgets.push_back(std::make_unique<message_budget>());
    budgets.back()->bound_by_wire(meters.back(), bound, shared);
  }
  // Three messages hold the allowance each with nothing there: the fourth
  // finds none left, though it is within its own.
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(budgets[i]->charge(1 << 20)) << i;
  EXPECT_EQ(shared->left(), 0);
  try {
    budgets[3]->charge(64 << 10);
    ADD_FAILURE() << "the fourth message took an allowance that was not left";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
    EXPECT_NE(std::string(e.what()).find("hold all the allowance"), std::string::npos) << e.what();
  }
  // What its own bytes earn it, it may hold all the same.
  meters[3]->arrived = 16 << 10;
  EXPECT_NO_THROW(budgets[3]->charge(128 << 10));
  EXPECT_EQ(shared->left(), 0);
  // Bytes that come to earn what the first message holds give its share
  // back at its next charge; a message done with gives back the rest.
  meters[0]->arrived = (128 << 10) + 2;
  budgets[0]->charge(16);
  EXPECT_EQ(shared->left(), 1 << 20);
  budgets[1]->reset();
  EXPECT_EQ(shared->left(), 2 << 20);
  EXPECT_NO_THROW(budgets[3]->charge(1 << 20));
  for (auto& b : budgets) b->reset();
  EXPECT_EQ(shared->left(), bound.shared);
}

TEST(decoded_budget, a_message_name_is_bounded) {
  auto wire = buffer();
  TBinaryProtocol writer(wire);
  writer.writeI32(static_cast<int32_t>(0x80010000u | T_CALL));
  writer.writeI32(200 << 20);  // a "name" of 200 MiB
  bounded_binary_protocol bounded(wire);
  apache::thrift::protocol::TProtocol& p = bounded;
  std::string name;
  TMessageType type;
  int32_t seqid;
  try {
    p.readMessageBegin(name, type, seqid);
    FAIL() << "a 200 MiB name was accepted";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
  }
  // The old form without a version reads as before.
  auto old = buffer();
  TBinaryProtocol old_writer(old);
  old_writer.writeString(std::string("ping"));
  old_writer.writeByte(T_CALL);
  old_writer.writeI32(7);
  bounded_binary_protocol old_reader(old);
  apache::thrift::protocol::TProtocol& q = old_reader;
  q.readMessageBegin(name, type, seqid);
  EXPECT_EQ(name, "ping");
  EXPECT_EQ(type, T_CALL);
  EXPECT_EQ(seqid, 7);
}

}  // namespace
