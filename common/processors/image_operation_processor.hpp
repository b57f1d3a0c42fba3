// The image intake's processor: the generated one, except that write2 reads
// its block into a buffer kept from an earlier call, and that read_file sends
// its reply from the file in pieces.
//
// A block is a string of up to a few dozen MiB, made afresh for each call:
// the memory comes straight from the system and every page of it faults in
// and is cleared before the block is received into it, which costs a loopback
// peer as much as receiving the block. Buffers of finished calls are kept
// (a few, up to a size) and the next block of the same size is received into
// one without either cost; a buffer that no block has taken for a while is
// given back to the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_operation_service.h"

namespace cloud::quill {

// Buffers kept for reuse: at most `count`, each of at most `largest` bytes,
// each for `idle` after it was given back (a thread of the pool frees it
// then, while the pool has buffers to keep).
class buffer_pool {
 public:
  buffer_pool(std::size_t count, std::size_t largest, std::chrono::milliseconds idle = std::chrono::seconds(20))
      : count_(count), largest_(largest), idle_(idle) {}
  ~buffer_pool();
  buffer_pool(const buffer_pool&) = delete;
  buffer_pool& operator=(const buffer_pool&) = delete;
  // A kept buffer (its old size and bytes included), or an empty string.
  std::string take();
  void give(std::string&& buffer);
  // Buffers kept now.
  std::size_t spare() const;

 private:
  using clock = std::chrono::steady_clock;
  struct kept {
    std::string buffer;
    clock::time_point given;
  };
  void expire();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<kept> spare_;  // the latest given last
  std::size_t count_, largest_;
  const std::chrono::milliseconds idle_;
  std::thread expiring_;
  bool ending_ = false;
};

// A handler that can open the file of a read_file for its reply. The reply
// is then sent from the open file a piece at a time (a file of hundreds of
// MiB costs its connection one piece, however slowly the peer takes it),
// instead of being read whole into memory first. A file larger than a
// string a peer may read (max_string_size) is refused with an application
// exception that says so.
class file_reply_source {
 public:
  // The named file opened at its start; false leaves the call to the
  // handler's read_file (a repository that cannot hand out an open file, or
  // a file that cannot be read).
  virtual bool open_reply_file(const std::string& name, std::ifstream& in) = 0;

 protected:
  ~file_reply_source() = default;
};

class image_operation_processor : public image_operation_serviceProcessor {
 public:
  // The piece of a file that a read_file reply sends at a time.
  static constexpr std::streamoff reply_piece = 256 * 1024;

  explicit image_operation_processor(std::shared_ptr<image_operation_serviceIf> handler)
      : image_operation_serviceProcessor(std::move(handler)) {}

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                    const std::string& name, int32_t sequence, void* context) override;

 private:
  void write(int32_t sequence, apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
             void* context);
  void write2(int32_t sequence, apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
              void* context);
  void read_file(int32_t sequence, apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                 void* context);

  buffer_pool blocks_{4, 64u << 20};
};

}  // namespace cloud::quill
