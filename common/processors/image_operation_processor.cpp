#include "common/processors/image_operation_processor.hpp"

#include <algorithm>
#include <system_error>
#include <type_traits>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransportException.h>

#include "idl/bounded_protocol.hpp"

namespace cloud::quill {

using apache::thrift::protocol::TProtocol;

namespace {
// The reply of a call whose handler returned (a value or a declared
// exception); the bytes written.
template <class Result>
uint32_t answer_result(TProtocol* out, const char* method, int32_t sequence, const Result& result) {
  out->writeMessageBegin(method, apache::thrift::protocol::T_REPLY, sequence);
  result.write(out);
  out->writeMessageEnd();
  const uint32_t bytes = out->getTransport()->writeEnd();
  out->getTransport()->flush();
  return bytes;
}

void answer_exception(TProtocol* out, const char* method, int32_t sequence, const std::string& what) {
  apache::thrift::TApplicationException x(what);
  out->writeMessageBegin(method, apache::thrift::protocol::T_EXCEPTION, sequence);
  x.write(out);
  out->writeMessageEnd();
  out->getTransport()->writeEnd();
  out->getTransport()->flush();
}
}  // namespace

buffer_pool::~buffer_pool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (expiring_.joinable()) expiring_.join();
}

std::string buffer_pool::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back().buffer);
  spare_.pop_back();
  return buffer;
}

void buffer_pool::give(std::string&& buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > largest_) return;
  std::lock_guard lock(mutex_);
  if (spare_.size() >= count_) return;
  if (!expiring_.joinable()) {
    try {
      expiring_ = std::thread([this] { expire(); });
    } catch (const std::system_error&) {
      return;  // (no thread to free it later: not kept)
    }
  }
  spare_.push_back({std::move(buffer), clock::now()});
  changed_.notify_all();
}

std::size_t buffer_pool::spare() const {
  std::lock_guard lock(mutex_);
  return spare_.size();
}

void buffer_pool::expire() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    if (spare_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // The oldest buffer goes when its time is up (freed outside the lock).
    const auto due = spare_.front().given + idle_;
    if (clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    std::string old = std::move(spare_.front().buffer);
    spare_.erase(spare_.begin());
    lock.unlock();
    old = std::string();
    lock.lock();
  }
}

bool image_operation_processor::dispatchCall(TProtocol* in, TProtocol* out, const std::string& name,
                                             int32_t sequence, void* context) {
  if (name == "write2") {
    write2(sequence, in, out, context);
    return true;
  }
  if (name == "write") {
    write(sequence, in, out, context);
    return true;
  }
  if (name == "read_file") {
    read_file(sequence, in, out, context);
    return true;
  }
  return image_operation_serviceProcessor::dispatchCall(in, out, name, sequence, context);
}

// The generated processing of read_file, with the reply sent from the open
// file when the handler can give one: the binary protocol's string is its
// length and then its bytes, written here a piece at a time.
void image_operation_processor::read_file(int32_t sequence, TProtocol* in, TProtocol* out, void* context) {
  const char* const name = "image_operation_service.read_file";
  void* ctx = eventHandler_ ? eventHandler_->getContext(name, context) : nullptr;
  apache::thrift::TProcessorContextFreer freer(eventHandler_.get(), ctx, name);
  if (eventHandler_) eventHandler_->preRead(ctx, name);
  image_operation_service_read_file_args args;
  args.read(in);
  in->readMessageEnd();
  uint32_t bytes = in->getTransport()->readEnd();
  if (eventHandler_) eventHandler_->postRead(ctx, name, bytes);

  auto* source = dynamic_cast<file_reply_source*>(iface_.get());
  std::ifstream file;
  bool opened = false;
  try {
    opened = source && dynamic_cast<apache::thrift::protocol::TBinaryProtocol*>(out) &&
             source->open_reply_file(args.name, file);
  } catch (const std::exception&) {
    opened = false;
  }
  if (opened) {
    file.exceptions(std::ios::goodbit);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size < 0 || !file) {
      opened = false;
    } else if (size > max_string_size) {
      if (eventHandler_) eventHandler_->handlerError(ctx, name);
      answer_exception(out, "read_file", sequence,
                       "read_file: the file " + args.name + " holds " + std::to_string(size) +
                           " bytes, more than one reply may carry (" + std::to_string(max_string_size) + ")");
      return;
    } else {
      if (eventHandler_) eventHandler_->preWrite(ctx, name);
      out->writeMessageBegin("read_file", apache::thrift::protocol::T_REPLY, sequence);
      out->writeStructBegin("image_operation_service_read_file_result");
      out->writeFieldBegin("success", apache::thrift::protocol::T_STRING, 0);
      out->writeI32(static_cast<int32_t>(size));
      std::vector<char> piece(static_cast<size_t>(std::min<std::streamoff>(size, reply_piece)));
      for (std::streamoff left = size; left > 0;) {
        const auto n = static_cast<std::streamsize>(std::min<std::streamoff>(left, static_cast<std::streamoff>(piece.size())));
        file.read(piece.data(), n);
        // A file cut short under the reply: the length is sent already, so
        // the connection ends and the peer sees the reply cut.
        if (file.gcount() != n)
          throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::END_OF_FILE,
                                                               "read_file: the file " + args.name + " ended early");
        out->getTransport()->write(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<uint32_t>(n));
        left -= n;
      }
      out->writeFieldEnd();
      out->writeFieldStop();
      out->writeStructEnd();
      out->writeMessageEnd();
      bytes = out->getTransport()->writeEnd();
      out->getTransport()->flush();
      if (eventHandler_) eventHandler_->postWrite(ctx, name, bytes);
      return;
    }
  }

  image_operation_service_read_file_result result;
  try {
    iface_->read_file(result.success, args.name);
    result.__isset.success = true;
  } catch (invalid_operation& ouch) {
    result.ouch = std::move(ouch);
    result.__isset.ouch = true;
  } catch (const std::exception& e) {
    if (eventHandler_) eventHandler_->handlerError(ctx, name);
    answer_exception(out, "read_file", sequence, e.what());
    return;
  }
  if (eventHandler_) eventHandler_->preWrite(ctx, name);
  bytes = answer_result(out, "read_file", sequence, result);
  if (eventHandler_) eventHandler_->postWrite(ctx, name, bytes);
}

namespace {
// The generated processing of a block write (write, write2), reading the
// block into a buffer kept from an earlier call: a block of many MiB then
// goes into pages already touched, not into a new string that is zeroed
// first and given back to the system after the call.
// A handler that takes blocks as they arrive is handed the block's bytes
// while the message is read, once the image and the start have come before
// it (as every writer sends them) and where the buffer holds the whole block
// from the start.
template <class Args, class Result, class Call>
void process_block_write(buffer_pool& pool, apache::thrift::TProcessorEventHandler* handler,
                         arriving_block_receiver* receiver, const char* name, const char* method, int32_t sequence,
                         TProtocol* in, TProtocol* out, void* context, Call&& call) {
  void* ctx = handler ? handler->getContext(name, context) : nullptr;
  apache::thrift::TProcessorContextFreer freer(handler, ctx, name);
  if (handler) handler->preRead(ctx, name);

  Args args;
  args.buffer = pool.take();
  struct give_back {
    buffer_pool& pool;
    std::string& buffer;
    ~give_back() { pool.give(std::move(buffer)); }
  } kept{pool, args.buffer};
  std::unique_ptr<arriving_block> arriving;
  if (receiver) {
    bool asked = false;
    bounded_binary_protocol::arrival_watch watch([&](const std::string& str, std::size_t have, std::size_t size) {
      if (&str != &args.buffer) return;
      if (have == 0) {
        // The block begins again (its field sent twice, the last one
        // counts): what was taken of it as it came goes, and the block is
        // taken whole.
        if (asked) arriving.reset();
        return;
      }
      if (!asked) {
        asked = true;
        // (a block whose buffer would grow, and move, is taken whole)
        if (args.__isset.image_id && args.__isset.start && str.capacity() >= size)
          arriving = receiver->block_arriving(args.image_id, args.start, size,
                                              std::is_same_v<Args, image_operation_service_write2_args>);
      }
      if (arriving) arriving->arrived(str.data(), have);
    });
    args.read(in);
  } else {
    args.read(in);
  }
  // A call without a block must not see the kept bytes.
  if (!args.__isset.buffer) args.buffer.clear();
  in->readMessageEnd();
  uint32_t bytes = in->getTransport()->readEnd();
  if (handler) handler->postRead(ctx, name, bytes);

  Result result;
  try {
    result.success = call(args, std::move(arriving));
    result.__isset.success = true;
  } catch (invalid_operation& ouch) {
    result.ouch = std::move(ouch);
    result.__isset.ouch = true;
  } catch (out_of_space& full) {
    result.out = std::move(full);
    result.__isset.out = true;
  } catch (const std::exception& e) {
    if (handler) handler->handlerError(ctx, name);
    answer_exception(out, method, sequence, e.what());
    return;
  }

  if (handler) handler->preWrite(ctx, name);
  bytes = answer_result(out, method, sequence, result);
  if (handler) handler->postWrite(ctx, name, bytes);
}
}  // namespace

void image_operation_processor::write(int32_t sequence, TProtocol* in, TProtocol* out, void* context) {
  auto* receiver = dynamic_cast<arriving_block_receiver*>(iface_.get());
  process_block_write<image_operation_service_write_args, image_operation_service_write_result>(
      blocks_, eventHandler_.get(), receiver, "image_operation_service.write", "write", sequence, in, out, context,
      [&](const image_operation_service_write_args& args, std::unique_ptr<arriving_block> arriving) {
        if (arriving) return receiver->write_arrived(std::move(arriving), args.image_id, args.start, args.buffer);
        return iface_->write(args.image_id, args.start, args.buffer);
      });
}

void image_operation_processor::write2(int32_t sequence, TProtocol* in, TProtocol* out, void* context) {
  auto* receiver = dynamic_cast<arriving_block_receiver*>(iface_.get());
  process_block_write<image_operation_service_write2_args, image_operation_service_write2_result>(
      blocks_, eventHandler_.get(), receiver, "image_operation_service.write2", "write2", sequence, in, out, context,
      [&](const image_operation_service_write2_args& args, std::unique_ptr<arriving_block> arriving) {
        if (arriving)
          return receiver->write2_arrived(std::move(arriving), args.image_id, args.start, args.buffer,
                                          args.number_of_bytes_to_write, args.is_compressed);
        return iface_->write2(args.image_id, args.start, args.buffer, args.number_of_bytes_to_write,
                              args.is_compressed);
      });
}

}  // namespace cloud::quill
