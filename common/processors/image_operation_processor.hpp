// The image intake's processor: the generated one, except that write2 reads
// its block into a buffer kept from an earlier call.
//
// A block is a string of up to a few dozen MiB, made afresh for each call:
// the memory comes straight from the system and every page of it faults in
// and is cleared before the block is received into it, which costs a loopback
// peer as much as receiving the block. Buffers of finished calls are kept
// (a few, up to a size) and the next block of the same size is received into
// one without either cost.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image_operation_service.h"

namespace cloud::quill {

// Buffers kept for reuse: at most `count`, each of at most `largest` bytes.
class buffer_pool {
 public:
  buffer_pool(std::size_t count, std::size_t largest) : count_(count), largest_(largest) {}
  // A kept buffer (its old size and bytes included), or an empty string.
  std::string take();
  void give(std::string&& buffer);

 private:
  std::mutex mutex_;
  std::vector<std::string> spare_;
  std::size_t count_, largest_;
};

class image_operation_processor : public image_operation_serviceProcessor {
 public:
  explicit image_operation_processor(std::shared_ptr<image_operation_serviceIf> handler)
      : image_operation_serviceProcessor(std::move(handler)) {}

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                    const std::string& name, int32_t sequence, void* context) override;

 private:
  void write2(int32_t sequence, apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
              void* context);

  buffer_pool blocks_{4, 64u << 20};
};

}  // namespace cloud::quill
