#include "idl/bounded_protocol.hpp"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>

#include <algorithm>

#include "idl/bounded_http_transport.hpp"
#include "idl/message_boundary.hpp"
#include "idl/transport_configuration.hpp"
#include "platform/memory.hpp"

namespace cloud::quill {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransport;

void element_budget::charge(std::uint32_t elements) {
  if (static_cast<std::int64_t>(elements) > limit_ - used_)
    throw TProtocolException(TProtocolException::SIZE_LIMIT, "too many container elements in one message");
  used_ += elements;
}

uint32_t bounded_binary_protocol::readMessageBegin_virt(std::string& name,
                                                       apache::thrift::protocol::TMessageType& type, int32_t& seqid) {
  start_message();
  int32_t head = 0;
  uint32_t bytes = readI32(head);
  if (head < 0) {
    if ((head & VERSION_MASK) != VERSION_1)
      throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
    type = static_cast<apache::thrift::protocol::TMessageType>(head & 0x000000ff);
    bytes += read_streamed(name, max_name_size);
    bytes += readI32(seqid);
  } else {
    // The old form without a version: the name's size comes first.
    bytes += read_body(name, head, max_name_size);
    int8_t kind = 0;
    bytes += readByte(kind);
    type = static_cast<apache::thrift::protocol::TMessageType>(kind);
    bytes += readI32(seqid);
  }
  began(name, seqid);
  return bytes;
}

namespace {
// The watch of the strings read on this thread, when there is one.
thread_local const bounded_binary_protocol::arrival* watching = nullptr;
}  // namespace

bounded_binary_protocol::arrival_watch::arrival_watch(arrival told) : told_(std::move(told)), outer_(watching) {
  watching = &told_;
}

bounded_binary_protocol::arrival_watch::~arrival_watch() { watching = outer_; }

uint32_t bounded_binary_protocol::read_streamed(std::string& str, std::int32_t limit) {
  int32_t size = 0;
  const uint32_t bytes = readI32(size);
  return bytes + read_body(str, size, limit);
}

uint32_t bounded_binary_protocol::read_body(std::string& str, std::int32_t size, std::int32_t limit) {
  if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  if (limit > 0 && size > limit) throw TProtocolException(TProtocolException::SIZE_LIMIT);
  // A watching reader learns first that the string begins again: a field
  // sent twice is read twice into the same string.
  if (watching && size > 0) (*watching)(str, 0, static_cast<size_t>(size));
  if (size == 0) {
    str.clear();
    return 0;
  }
  // Bytes that have already arrived are taken at once.
  uint32_t available = static_cast<uint32_t>(size);
  if (const uint8_t* b = trans_->borrow(nullptr, &available)) {
    if (static_cast<size_t>(size) > str.capacity()) {
      const std::int64_t old_buffer = string_block(str.capacity());
      decoded_.charge(string_block(static_cast<size_t>(size)));
      std::string exact;
      exact.reserve(static_cast<size_t>(size));
      str.swap(exact);
      exact = std::string();
      decoded_.release(old_buffer);
    }
    str.assign(reinterpret_cast<const char*>(b), static_cast<size_t>(size));
    trans_->consume(static_cast<uint32_t>(size));
    return static_cast<uint32_t>(size);
  }
  // Else the string grows with what arrives, in steps that at most double
  // what has come. The bytes arrive over what the string held (a kept
  // buffer's earlier message): it is lengthened, and its new room cleared,
  // only where it is shorter than what has come, so that a block received
  // into a kept buffer costs no clearing of its bytes before they come; it
  // ends at the size that came.
  constexpr size_t first_step = 64 * 1024;
  const size_t total = static_cast<size_t>(size);
  const arrival* const told = watching;
  const size_t largest_step = told ? arrival_step : total;
  const auto next_step = [&](size_t have) {
    return std::min({total - have, std::max(first_step, have), largest_step});
  };
  size_t have = 0;
  if (total >= whole_reserve_from && total <= whole_reserve_to && total > str.capacity()) {
    // A large string up to a block's size is reserved whole at once: its
    // pages hold no memory until its bytes fill them, so it is charged as it
    // fills, and nothing that has come is moved or faulted in twice. One of
    // a batch's size is reserved at the largest batch's, so that a string
    // kept for the next message (an intake's block buffer) takes the next
    // batch of a pass, longer by a block or a few heads, in the pages this
    // one touched, not in new ones that the system clears first.
    const std::int64_t old_buffer = string_block(str.capacity());
    {
      std::string whole;
      whole.reserve(total >= batch_reserve_from ? whole_reserve_to : total);
      str.swap(whole);
    }
    decoded_.release(old_buffer);
    std::int64_t charged = 0;
    while (have < total) {
      const size_t step = next_step(have);
      const std::int64_t filled = string_block(have + step);
      decoded_.charge(filled - charged);
      charged = filled;
      // (large steps are backed by large pages before they are first touched)
      platform::prefer_large_pages(str.data() + have, step);
      if (str.size() < have + step) str.resize(have + step);
      trans_->readAll(reinterpret_cast<uint8_t*>(&str[have]), static_cast<uint32_t>(step));
      have += step;
      if (told) (*told)(str, have, total);
    }
    str.resize(total);
    return static_cast<uint32_t>(size);
  }
  // Others have their buffer made anew at each step, charged whole while
  // the old one is still there (what has arrived moves into it).
  while (have < total) {
    const size_t step = next_step(have);
    if (have + step > str.capacity()) {
      // (a fresh string takes the capacity asked for, no more)
      const size_t capacity = std::min(total, std::max(have + step, 2 * str.capacity()));
      const std::int64_t old_buffer = string_block(str.capacity());
      decoded_.charge(string_block(capacity));
      std::string larger;
      // (backed by large pages where it is large: its first filling then
      // costs a few faults, not one per page)
      platform::reserve_in_large_pages(larger, capacity);
      larger.assign(str.data(), have);
      str.swap(larger);
      larger = std::string();
      decoded_.release(old_buffer);
    }
    if (str.size() < have + step) str.resize(have + step);
    trans_->readAll(reinterpret_cast<uint8_t*>(&str[have]), static_cast<uint32_t>(step));
    have += step;
    if (told) (*told)(str, have, total);
  }
  str.resize(total);
  return static_cast<uint32_t>(size);
}

bounded_buffered_transport::bounded_buffered_transport(std::shared_ptr<TTransport> transport,
                                                       std::shared_ptr<apache::thrift::TConfiguration> config)
    : TBufferedTransport(std::move(transport), read_buffer_size, DEFAULT_BUFFER_SIZE,
                         config ? config : transport_configuration()) {}

uint32_t bounded_buffered_transport::readSlow(uint8_t* buf, uint32_t len) {
  if (rBase_ == rBound_ && len >= rBufSize_) return transport_->read(buf, len);
  return TBufferedTransport::readSlow(buf, len);
}

uint32_t bounded_buffered_transport::readEnd() {
  auto n = TBufferedTransport::readEnd();
  resetConsumedMessageSize();
  tell_message_read(transport_.get());
  return n;
}

void bounded_buffered_transport::discard() {
  initPointers();
  resetConsumedMessageSize();
  transport_->close();
}

std::shared_ptr<TTransport> bounded_buffered_transport_factory::getTransport(std::shared_ptr<TTransport> transport) {
  return std::make_shared<bounded_buffered_transport>(std::move(transport));
}

namespace {
// The socket below a connection's transport, when it counts what arrives.
std::shared_ptr<const wire_meter> meter_below(std::shared_ptr<TTransport> transport) {
  for (int depth = 0; transport && depth < 4; ++depth) {
    if (const auto* meter = dynamic_cast<const wire_meter*>(transport.get()))
      return std::shared_ptr<const wire_meter>(transport, meter);
    if (auto* buffered = dynamic_cast<apache::thrift::transport::TBufferedTransport*>(transport.get()))
      transport = buffered->getUnderlyingTransport();
    else if (auto* http = dynamic_cast<bounded_http_server_transport*>(transport.get()))
      transport = http->socket();
    else
      break;
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<apache::thrift::protocol::TProtocol> bounded_binary_protocol_factory::getProtocol(
    std::shared_ptr<TTransport> transport) {
  std::shared_ptr<const wire_meter> meter = wire_.per_byte > 0 ? meter_below(transport) : nullptr;
  auto protocol =
      std::make_shared<bounded_binary_protocol>(std::move(transport), max_string_size, max_message_elements, pool_);
  if (meter) protocol->decoded_budget().bound_by_wire(std::move(meter), wire_, allowance_);
  return protocol;
}

bool answering_processor::process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
                                  std::shared_ptr<apache::thrift::protocol::TProtocol> out, void* context) {
  message_budget* budget = decoded_budget_of(in.get());
  if (budget) budget->hold_past_message_end(true);
  // However the call ends, its arguments are gone by then.
  struct answered {
    message_budget* budget;
    ~answered() {
      if (budget) budget->reset();
    }
  } done{budget};
  try {
    return inner_->process(in, out, context);
  } catch (const TProtocolException& e) {
    if (budget) budget->reset();  // not held while the answer is sent
    const auto* reader = dynamic_cast<const message_reader*>(in.get());
    if (reader && reader->reading_message()) {
      if (refused_) refused_(reader->message_name(), e.what());
      try {
        apache::thrift::TApplicationException answer(apache::thrift::TApplicationException::PROTOCOL_ERROR,
                                                     std::string("the call was refused: ") + e.what());
        out->writeMessageBegin(reader->message_name(), apache::thrift::protocol::T_EXCEPTION,
                               reader->message_seqid());
        answer.write(out.get());
        out->writeMessageEnd();
        out->getTransport()->writeEnd();
        out->getTransport()->flush();
      } catch (const apache::thrift::TException&) {
        // The peer may be gone; the connection closes either way.
      }
    }
    throw;
  }
}

std::shared_ptr<bounded_buffered_transport> make_bounded_transport(std::shared_ptr<TTransport> socket) {
  return std::make_shared<bounded_buffered_transport>(std::move(socket));
}

std::shared_ptr<apache::thrift::protocol::TProtocol> make_bounded_protocol(std::shared_ptr<TTransport> transport) {
  return std::make_shared<bounded_binary_protocol>(std::move(transport));
}

}  // namespace cloud::quill
