// The bounds of every reader: a peer or a stored text that announces more
// than a message can hold is refused before anything is allocated, and the
// message budget of a long-lived connection starts afresh with each message.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/TProcessor.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "idl/bounded_protocol.hpp"
#include "idl/t_serialize_transport.hpp"
#include "quill_types.h"

namespace {

using namespace cloud::quill;
using apache::thrift::TConfiguration;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

std::shared_ptr<TMemoryBuffer> buffer() {
  const uint32_t size = TMemoryBuffer::defaultSize;  // a copy: the library defines no storage for it
  return std::make_shared<TMemoryBuffer>(size, transport_configuration());
}

void expect_size_limit(const std::function<void()>& read) {
  try {
    read();
    FAIL() << "nothing refused";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT) << e.what();
  }
}

TEST(bounded_protocol, refuses_announced_sizes_past_the_limits) {
  // A 2 GiB string announced in a few bytes.
  {
    auto wire = buffer();
    TBinaryProtocol(wire).writeI32(0x7fffffff);
    bounded_binary_protocol bounded(wire);
    TProtocol& p = bounded;
    std::string s;
    expect_size_limit([&] { p.readString(s); });
    EXPECT_TRUE(s.empty());
  }
  // One byte past the limit.
  {
    auto wire = buffer();
    TBinaryProtocol(wire).writeI32(max_string_size + 1);
    bounded_binary_protocol bounded(wire);
    TProtocol& p = bounded;
    std::string s;
    expect_size_limit([&] { p.readBinary(s); });
  }
  // Ten million records announced by a list header.
  {
    auto wire = buffer();
    TBinaryProtocol(wire).writeListBegin(T_STRUCT, 10'000'000);
    bounded_binary_protocol bounded(wire);
    TProtocol& p = bounded;
    TType type;
    uint32_t size;
    expect_size_limit([&] { p.readListBegin(type, size); });
  }
}

TEST(bounded_protocol, element_budget_spans_the_containers_of_one_message) {
  auto wire = buffer();
  TBinaryProtocol writer(wire);
  const uint32_t half = static_cast<uint32_t>(max_message_elements / 2);
  // Message 1: two maps and a set that together pass the budget.
  writer.writeMessageBegin("m", T_CALL, 0);
  writer.writeMapBegin(T_STRING, T_I32, half);
  writer.writeListBegin(T_I32, half);
  writer.writeSetBegin(T_I32, 1);
  // Message 2: the same first container again, in a fresh budget.
  writer.writeMessageBegin("m", T_CALL, 0);
  writer.writeListBegin(T_I32, half);

  bounded_binary_protocol bounded(wire);
  TProtocol& p = bounded;
  std::string name;
  TMessageType type;
  int32_t seqid;
  TType k, v;
  uint32_t size;
  p.readMessageBegin(name, type, seqid);
  p.readMapBegin(k, v, size);
  p.readListBegin(k, size);
  EXPECT_EQ(size, half);
  expect_size_limit([&] { p.readSetBegin(k, size); });
  p.readMessageBegin(name, type, seqid);
  EXPECT_NO_THROW(p.readListBegin(k, size));
}

TEST(bounded_protocol, nested_lists_cannot_multiply_the_budget) {
  // An outer list of 3 lists, each announcing a third of the budget and a
  // bit: the third inner list is refused.
  auto wire = buffer();
  TBinaryProtocol writer(wire);
  const uint32_t third = static_cast<uint32_t>(max_message_elements / 3) + 1;
  writer.writeListBegin(apache::thrift::protocol::T_LIST, 3);
  for (int i = 0; i < 3; ++i) writer.writeListBegin(T_I32, third);
  bounded_binary_protocol bounded(wire);
  TProtocol& p = bounded;
  TType t;
  uint32_t size;
  p.readListBegin(t, size);
  p.readListBegin(t, size);
  p.readListBegin(t, size);
  expect_size_limit([&] { p.readListBegin(t, size); });
}

TEST(bounded_protocol, stored_text_with_a_huge_count_is_refused) {
  // A few dozen bytes of JSON announcing ten million checksum records.
  const std::string text = R"({"1":{"map":["str","lst",1,{"a":["rec",10000000,{}]}]}})";
  expect_size_limit([&] { deserialize_from_string<disks_checksums>(text); });
  // An honest text still reads.
  disks_checksums honest;
  honest.checksums["a"].resize(3);
  EXPECT_EQ(deserialize_from_string<disks_checksums>(serialize_to_string(honest)), honest);
}

TEST(bounded_transport, budget_starts_afresh_with_each_message) {
  // A connection that reads more messages than one budget holds in total.
  auto small = std::make_shared<TConfiguration>(4096, 4096, 64);
  auto fill = [] {
    auto wire = buffer();
    TBinaryProtocol writer(wire);
    for (int i = 0; i < 40; ++i) {
      writer.writeMessageBegin("m", T_CALL, i);
      writer.writeString(std::string(200, 'x'));
      writer.writeMessageEnd();
    }
    return wire;
  };
  auto read_all = [](apache::thrift::transport::TTransport& transport, TBinaryProtocol& p) {
    for (int i = 0; i < 40; ++i) {
      std::string name, body;
      TMessageType type;
      int32_t seqid;
      p.readMessageBegin(name, type, seqid);
      p.readString(body);
      p.readMessageEnd();
      transport.readEnd();
      ASSERT_EQ(seqid, i);
    }
  };
  {
    auto transport = std::make_shared<bounded_buffered_transport>(fill(), small);
    TBinaryProtocol p(transport);
    read_all(*transport, p);
  }
  // The library's own buffered transport stops after about 20 messages.
  {
    auto transport = std::make_shared<TBufferedTransport>(fill(), small);
    TBinaryProtocol p(transport);
    EXPECT_THROW(read_all(*transport, p), TTransportException);
  }
}

// A block buffer kept from one message to the next (the intake's) takes the
// next block in the same memory when that block is longer: a batch-sized
// block is reserved at the largest batch's size, not at its own, so that the
// batches of a pass, whose lengths differ by a block or their entries' heads,
// do not each fault in fresh pages. The bytes are each message's own.
TEST(bounded_protocol, a_kept_block_buffer_takes_a_slightly_longer_block_in_place) {
  const std::size_t first = 9u << 20;
  struct block_case {
    std::size_t size;
    char fill;
  } cases[] = {{first, 'a'}, {first + 4096 + 7, 'b'}, {first - 100, 'c'}, {(16u << 20) + 65536, 'd'}};
  auto wire = buffer();
  TBinaryProtocol writer(wire);
  for (const auto& c : cases) writer.writeBinary(std::string(c.size, c.fill));
  auto transport = std::make_shared<bounded_buffered_transport>(wire);
  bounded_binary_protocol protocol(transport);
  TProtocol& reader = protocol;  // as the generated readers call it
  std::string kept;
  const char* where = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    reader.readBinary(kept);
    ASSERT_EQ(kept.size(), c.size);
    EXPECT_EQ(kept.find_first_not_of(c.fill), std::string::npos);
    if (where) {
      EXPECT_EQ(kept.data(), where);
    }
    where = kept.data();
  }
}

// A string is read over what it held before (a kept buffer's earlier block):
// whatever the lengths, longer or shorter, growing in steps or reserved
// whole, it ends holding exactly the bytes that came, none of the old ones.
TEST(bounded_protocol, a_string_read_over_older_bytes_holds_exactly_the_new_ones) {
  const std::size_t k = 1024, m = 1u << 20;
  struct read_case {
    const char* what;
    std::size_t held;  // the string's length before (its bytes 'o')
    std::size_t size;  // the string that comes
  } cases[] = {
      {"stepwise, over a longer one", 900 * k, 300 * k},
      {"stepwise, over a shorter one", 100 * k, 700 * k},
      {"stepwise, over an empty one", 0, 500 * k},
      {"reserved whole, over a longer one", 12 * m, 9 * m + 5},
      {"reserved whole, over a shorter one", 2 * m, 9 * m},
      {"stepwise past a batch, over a longer one", 40 * m, 18 * m + 3},
      {"stepwise past a batch, over a shorter one", 18 * m, 19 * m},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sent(c.size, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
    auto wire = buffer();
    TBinaryProtocol writer(wire);
    writer.writeBinary(sent);
    auto transport = std::make_shared<bounded_buffered_transport>(wire);
    bounded_binary_protocol protocol(transport);
    TProtocol& reader = protocol;
    std::string kept(c.held, 'o');
    reader.readBinary(kept);
    ASSERT_EQ(kept.size(), sent.size());
    EXPECT_TRUE(kept == sent) << "first difference at " << std::mismatch(kept.begin(), kept.end(), sent.begin()).first -
                                                             kept.begin();
  }
}

TEST(bounded_transport, discard_drops_unsent_and_unread_bytes) {
  auto wire = buffer();
  wire->write(reinterpret_cast<const uint8_t*>("late reply"), 10);
  bounded_buffered_transport t(wire);
  uint8_t byte;
  t.read(&byte, 1);  // fills the read buffer with the rest
  t.write(reinterpret_cast<const uint8_t*>("half"), 4);
  t.discard();
  wire->resetBuffer();
  wire->write(reinterpret_cast<const uint8_t*>("new"), 3);
  uint8_t got[3];
  t.readAll(got, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "new");
  t.flush();
  EXPECT_EQ(wire->available_read(), 0u) << "the half-written bytes were never sent";
}

// A processor that reads a call: its header, one field and a string.
class reading_processor : public apache::thrift::TProcessor {
 public:
  explicit reading_processor(bool fail_after_read) : fail_after_read_(fail_after_read) {}
  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol>, void*) override {
    std::string name;
    TMessageType type;
    int32_t seqid = 0;
    in->readMessageBegin(name, type, seqid);
    TType field_type;
    int16_t id = 0;
    in->readFieldBegin(name, field_type, id);
    std::string value;
    in->readString(value);
    in->readMessageEnd();
    if (fail_after_read_) throw TProtocolException(TProtocolException::INVALID_DATA, "after the call was read");
    return true;
  }

 private:
  const bool fail_after_read_;
};

// A call refused while its message is read is answered, under its own name
// and sequence id, with PROTOCOL_ERROR and the reason; a protocol failure
// after the message was read gets no answer from the wrapper.
TEST(answering_processor, a_call_refused_while_read_is_answered_with_the_reason) {
  struct case_ {
    int32_t announced;
    bool fail_after_read;
    bool answered;
  };
  for (const auto& c : {case_{1 << 30, false, true}, case_{-1, false, true}, case_{3, true, false}}) {
    auto in_buffer = buffer();
    TBinaryProtocol writer(in_buffer);
    writer.writeMessageBegin("write", T_CALL, 7);
    writer.writeFieldBegin("buffer", T_STRING, 3);
    writer.writeI32(c.announced);
    if (c.announced > 0 && c.announced < 16) in_buffer->write(reinterpret_cast<const uint8_t*>("abc"), 3);
    auto out_buffer = buffer();
    answering_processor processor(std::make_shared<reading_processor>(c.fail_after_read));
    EXPECT_THROW(processor.process(std::make_shared<bounded_binary_protocol>(in_buffer),
                                   std::make_shared<TBinaryProtocol>(out_buffer), nullptr),
                 TProtocolException)
        << c.announced;
    if (!c.answered) {
      EXPECT_EQ(out_buffer->available_read(), 0u) << c.announced;
      continue;
    }
    TBinaryProtocol reader(out_buffer);
    std::string name;
    TMessageType type;
    int32_t seqid = 0;
    reader.readMessageBegin(name, type, seqid);
    EXPECT_EQ(name, "write");
    EXPECT_EQ(type, apache::thrift::protocol::T_EXCEPTION);
    EXPECT_EQ(seqid, 7);
    apache::thrift::TApplicationException answer;
    answer.read(&reader);
    EXPECT_EQ(answer.getType(), apache::thrift::TApplicationException::PROTOCOL_ERROR);
    EXPECT_NE(std::string(answer.what()).find("the call was refused: "), std::string::npos) << answer.what();
  }
}

}  // namespace
