// The size bounds of every protocol the system reads from: what a peer (or a
// stored text) may make the reader hold.
//
// The generated code of the library allocates a string or a container as soon
// as its length is read, before the bytes arrive. Here nothing is allocated
// from an announced size: a string grows as its bytes arrive, a container as
// its elements are read (the generated readers are rewritten for that, see
// decoded_budget.hpp), and what is decoded is charged to the message's budget
// (max_message_memory) and to the listener's read memory pool when there is
// one. The announced sizes are still checked first:
// - a string or binary field holds at most one packed list of blocks at the
//   largest block size (127 MiB) with its headers, or a whole file, x-ray or
//   log bundle; max_string_size leaves a margin of twice that;
// - all the containers of one message together announce at most
//   max_message_elements elements (the checksum lists of several large disks
//   stay far below it).
//
// The transports' message budget (transport_configuration) counts the bytes
// of one message. The library's buffered transport never starts it afresh, so
// a long-lived connection would stop reading after the budget's worth of
// calls; bounded_buffered_transport resets it at the end of each message.
//
// Every listener and every client builds its protocol and buffered transport
// through this file (the factories below for listeners, make_bounded_protocol
// for clients), and every stored text is read through bounded_json_protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <thrift/TConfiguration.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "idl/decoded_budget.hpp"

namespace cloud::quill {

inline constexpr std::int32_t max_string_size = 256 * 1024 * 1024;
inline constexpr std::int64_t max_message_elements = 8 * 1024 * 1024;

// Counts the elements that the containers of one message announce, and
// refuses (TProtocolException SIZE_LIMIT) the first container that would take
// the count past the limit.
class element_budget {
 public:
  explicit element_budget(std::int64_t limit = max_message_elements) : limit_(limit) {}
  void charge(std::uint32_t elements);
  void reset() { used_ = 0; }

 private:
  std::int64_t limit_;
  std::int64_t used_ = 0;
};

// What a listener needs to answer a call it refuses while reading it: whether
// a message is being read, and its name and sequence id.
class message_reader {
 public:
  bool reading_message() const { return reading_; }
  const std::string& message_name() const { return name_; }
  int32_t message_seqid() const { return seqid_; }

 protected:
  ~message_reader() = default;
  bool reading_ = false;
  std::string name_;
  int32_t seqid_ = 0;
};

// A protocol of the library with the per-message budgets: both start afresh
// with each message header; the element budget is charged by every container
// header read, the decoded budget by what the readers decode (strings here,
// container elements in the generated readers). The decoded budget is given
// back when the message has been read.
template <class Protocol>
class bounded_protocol : public Protocol, public budgeted_protocol, public message_reader {
 public:
  template <class... Args>
  explicit bounded_protocol(std::int64_t element_limit, std::shared_ptr<read_memory_pool> pool, Args&&... args)
      : Protocol(std::forward<Args>(args)...), budget_(element_limit), decoded_(max_message_memory, std::move(pool)) {}

  message_budget& decoded_budget() override { return decoded_; }

  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& seqid) override {
    start_message();
    const uint32_t bytes = Protocol::readMessageBegin(name, type, seqid);
    began(name, seqid);
    return bytes;
  }
  uint32_t readMessageEnd_virt() override {
    const uint32_t bytes = Protocol::readMessageEnd();
    decoded_.end_of_message();
    reading_ = false;
    return bytes;
  }
  uint32_t readMapBegin_virt(apache::thrift::protocol::TType& key_type, apache::thrift::protocol::TType& value_type,
                             uint32_t& size) override {
    const uint32_t bytes = Protocol::readMapBegin(key_type, value_type, size);
    return charged(bytes, size);
  }
  uint32_t readListBegin_virt(apache::thrift::protocol::TType& element_type, uint32_t& size) override {
    const uint32_t bytes = Protocol::readListBegin(element_type, size);
    return charged(bytes, size);
  }
  uint32_t readSetBegin_virt(apache::thrift::protocol::TType& element_type, uint32_t& size) override {
    const uint32_t bytes = Protocol::readSetBegin(element_type, size);
    return charged(bytes, size);
  }
  uint32_t readString_virt(std::string& str) override {
    const uint32_t bytes = Protocol::readString(str);
    decoded_.charge(string_block(str.capacity()));
    return bytes;
  }
  uint32_t readBinary_virt(std::string& str) override {
    const uint32_t bytes = Protocol::readBinary(str);
    decoded_.charge(string_block(str.capacity()));
    return bytes;
  }

 protected:
  void start_message() {
    budget_.reset();
    decoded_.reset();
    reading_ = true;
    name_.clear();
    seqid_ = 0;
  }
  void began(const std::string& name, int32_t seqid) {
    name_ = name;
    seqid_ = seqid;
  }

  element_budget budget_;
  message_budget decoded_;

 private:
  uint32_t charged(uint32_t bytes, uint32_t elements) {
    budget_.charge(elements);
    return bytes;
  }
};

// The binary protocol with the wire settings of the system (strict write,
// lenient read), a string limit and the budgets. Strings (the message name
// too) are read in steps that grow with what has arrived: a peer announcing
// 256 MiB and sending 40 bytes makes the reader hold 64 KiB (one announcing
// a block's size reserves address space for it, but no more memory).
class bounded_binary_protocol : public bounded_protocol<apache::thrift::protocol::TBinaryProtocol> {
 public:
  // Longest method name (with a multiplexed service's prefix).
  static constexpr std::int32_t max_name_size = 1024;

  explicit bounded_binary_protocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                                   std::int32_t string_limit = max_string_size,
                                   std::int64_t element_limit = max_message_elements,
                                   std::shared_ptr<read_memory_pool> pool = nullptr)
      : bounded_protocol(element_limit, std::move(pool), std::move(transport), string_limit, 0, false, true),
        limit_(string_limit) {}

  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& seqid) override;
  uint32_t readString_virt(std::string& str) override { return read_streamed(str, limit_); }
  uint32_t readBinary_virt(std::string& str) override { return read_streamed(str, limit_); }

  // Tells, while it lives, of the bytes of the strings that the protocols
  // read on its thread as they arrive (through a decorator too, such as a
  // multiplexed service's), for a reader that puts them somewhere as they
  // come: as each string begins, with none of its bytes there (have 0), and
  // after each step of a string read in steps (one whose bytes had not all
  // arrived when it began), with the string, how many of its bytes are
  // there and its size. The steps are then at most arrival_step bytes. A
  // string's bytes may move between two calls when it grows past its
  // capacity.
  using arrival = std::function<void(const std::string& str, std::size_t have, std::size_t size)>;
  static constexpr size_t arrival_step = 1u << 20;
  class arrival_watch {
   public:
    explicit arrival_watch(arrival told);
    ~arrival_watch();
    arrival_watch(const arrival_watch&) = delete;
    arrival_watch& operator=(const arrival_watch&) = delete;

   private:
    arrival told_;
    const arrival* outer_;
  };

 private:
  uint32_t read_streamed(std::string& str, std::int32_t limit);
  uint32_t read_body(std::string& str, std::int32_t size, std::int32_t limit);
  // Strings of these sizes are reserved whole as they begin to arrive (the
  // largest is a batch of 16 MiB of blocks with their entries' heads);
  // smaller ones grow at little cost, and larger ones only as far as their
  // bytes have come. A reservation is address space, but on a system that
  // commits what it reserves it is memory: it stays bounded by a batch.
  static constexpr size_t whole_reserve_from = 1u << 20;
  static constexpr size_t whole_reserve_to = 17u << 20;
  // From this size on a string is taken for a batch of blocks, whose
  // successors in a pass differ in length by whole blocks.
  static constexpr size_t batch_reserve_from = 8u << 20;
  const std::int32_t limit_;
};

// The JSON protocol of stored texts, with the budgets. JSON strings grow only
// with the characters that are really there.
class bounded_json_protocol : public bounded_protocol<apache::thrift::protocol::TJSONProtocol> {
 public:
  explicit bounded_json_protocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                                 std::int64_t element_limit = max_message_elements)
      : bounded_protocol(element_limit, nullptr, std::move(transport)) {}
};

// The buffered transport of every connection: the library's, with the message
// budget started afresh at the end of each message. Reads go through a
// 64 KiB buffer; a read at least that large that finds the buffer empty (the
// body of an image block, a file) goes straight into the caller's memory
// instead of through the buffer in buffer-sized pieces.
class bounded_buffered_transport : public apache::thrift::transport::TBufferedTransport {
 public:
  static constexpr uint32_t read_buffer_size = 64 * 1024;

  explicit bounded_buffered_transport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                                      std::shared_ptr<apache::thrift::TConfiguration> config = nullptr);
  uint32_t readEnd() override;
  // Drops what is buffered in either direction (an unsent or half-sent
  // message, an unread or late reply) and closes the socket without sending
  // anything more. The next open starts a clean stream.
  void discard();

 protected:
  uint32_t readSlow(uint8_t* buf, uint32_t len) override;
};

// For listeners: the transport and protocol factories of a server.
class bounded_buffered_transport_factory : public apache::thrift::transport::TTransportFactory {
 public:
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
};

// With a pool, the messages being read on all connections of the factory's
// listener share its ceiling.
// With a wire bound, what a message decodes to is held to the bytes of it
// that its connection's socket has seen arrive (a socket that counts them:
// wire_meter, below the buffered or the HTTP transport), beside the
// allowance that the messages of all its connections share.
class bounded_binary_protocol_factory : public apache::thrift::protocol::TProtocolFactory {
 public:
  explicit bounded_binary_protocol_factory(std::shared_ptr<read_memory_pool> pool = nullptr, wire_bound wire = {})
      : pool_(std::move(pool)),
        wire_(wire),
        allowance_(wire.shared > 0 ? std::make_shared<shared_allowance>(wire.shared) : nullptr) {}
  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

 private:
  std::shared_ptr<read_memory_pool> pool_;
  const wire_bound wire_;
  // The allowance all the factory's connections share.
  const std::shared_ptr<shared_allowance> allowance_;
};

// A listener's processor around another: a call whose message could not be
// read within the bounds (a size past the limits, a budget spent, a malformed
// message) is answered with an exception (PROTOCOL_ERROR) that names the
// reason, and the connection then closes as before. The peer learns why it
// was dropped instead of finding the connection gone. What a call's message
// holds stays charged to its budget (and its listener's pool) until the
// call has been answered, when its arguments are gone.
// `refused`, when given, hears the call's name and the reason of each refusal.
class answering_processor : public apache::thrift::TProcessor {
 public:
  using refusal_listener = std::function<void(const std::string& call, const std::string& why)>;
  explicit answering_processor(std::shared_ptr<apache::thrift::TProcessor> inner, refusal_listener refused = nullptr)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<apache::thrift::protocol::TProtocol> out, void* context) override;

 private:
  std::shared_ptr<apache::thrift::TProcessor> inner_;
  refusal_listener refused_;
};

// For clients: the buffered transport over a socket, and the protocol over it.
std::shared_ptr<bounded_buffered_transport> make_bounded_transport(
    std::shared_ptr<apache::thrift::transport::TTransport> socket);
std::shared_ptr<apache::thrift::protocol::TProtocol> make_bounded_protocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport);

}  // namespace cloud::quill
