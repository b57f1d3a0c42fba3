#include "common/processors/image_operation_processor.hpp"

#include <thrift/TApplicationException.h>
#include <thrift/TProcessor.h>

namespace cloud::quill {

using apache::thrift::protocol::TProtocol;

std::string buffer_pool::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void buffer_pool::give(std::string&& buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > largest_) return;
  std::lock_guard lock(mutex_);
  if (spare_.size() < count_) spare_.push_back(std::move(buffer));
}

bool image_operation_processor::dispatchCall(TProtocol* in, TProtocol* out, const std::string& name,
                                             int32_t sequence, void* context) {
  if (name != "write2") return image_operation_serviceProcessor::dispatchCall(in, out, name, sequence, context);
  write2(sequence, in, out, context);
  return true;
}

// The generated processing of write2, reading into a kept buffer.
void image_operation_processor::write2(int32_t sequence, TProtocol* in, TProtocol* out, void* context) {
  const char* const name = "image_operation_service.write2";
  void* ctx = eventHandler_ ? eventHandler_->getContext(name, context) : nullptr;
  apache::thrift::TProcessorContextFreer freer(eventHandler_.get(), ctx, name);
  if (eventHandler_) eventHandler_->preRead(ctx, name);

  image_operation_service_write2_args args;
  args.buffer = blocks_.take();
  struct give_back {
    buffer_pool& pool;
    std::string& buffer;
    ~give_back() { pool.give(std::move(buffer)); }
  } kept{blocks_, args.buffer};
  args.read(in);
  // A call without a block must not see the kept bytes.
  if (!args.__isset.buffer) args.buffer.clear();
  in->readMessageEnd();
  uint32_t bytes = in->getTransport()->readEnd();
  if (eventHandler_) eventHandler_->postRead(ctx, name, bytes);

  image_operation_service_write2_result result;
  try {
    result.success =
        iface_->write2(args.image_id, args.start, args.buffer, args.number_of_bytes_to_write, args.is_compressed);
    result.__isset.success = true;
  } catch (invalid_operation& ouch) {
    result.ouch = std::move(ouch);
    result.__isset.ouch = true;
  } catch (out_of_space& full) {
    result.out = std::move(full);
    result.__isset.out = true;
  } catch (const std::exception& e) {
    if (eventHandler_) eventHandler_->handlerError(ctx, name);
    apache::thrift::TApplicationException x(e.what());
    out->writeMessageBegin("write2", apache::thrift::protocol::T_EXCEPTION, sequence);
    x.write(out);
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    out->getTransport()->flush();
    return;
  }

  if (eventHandler_) eventHandler_->preWrite(ctx, name);
  out->writeMessageBegin("write2", apache::thrift::protocol::T_REPLY, sequence);
  result.write(out);
  out->writeMessageEnd();
  bytes = out->getTransport()->writeEnd();
  out->getTransport()->flush();
  if (eventHandler_) eventHandler_->postWrite(ctx, name, bytes);
}

}  // namespace cloud::quill
