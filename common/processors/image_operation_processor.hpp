// The image intake's processor: the generated one, except that write and
// write2 read their block into a buffer kept from an earlier call (and hand
// its bytes to a handler that takes them as they arrive), and that read_file
// sends its reply from the file in pieces.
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

// A block's bytes as they arrive, taken by a handler that stores them
// meanwhile (arriving_block_receiver).
class arriving_block {
 public:
  virtual ~arriving_block() = default;
  // The block's first `have` bytes are at `bytes` (`have` only grows), a
  // place that holds the whole block and stays until the call has been
  // answered. Throws nothing: a receiver that cannot take them takes the
  // call as it comes.
  virtual void arrived(const char* bytes, std::size_t have) = 0;
};

// A handler that takes the block of a write or write2 while it arrives, not
// only once the call's message has been read whole.
class arriving_block_receiver {
 public:
  // The block (`size` bytes) of a write (write2 false) or a write2 to
  // image_id at start begins to arrive: the receiver of its bytes, or null
  // when the call is to be taken as it comes. Throws nothing.
  virtual std::unique_ptr<arriving_block> block_arriving(const std::string& image_id, int64_t start,
                                                         std::size_t size, bool write2) = 0;
  // The calls, with the receiver that took their block as it arrived.
  virtual int32_t write_arrived(std::unique_ptr<arriving_block> block, const std::string& image_id, int64_t start,
                                const std::string& buffer) = 0;
  virtual int32_t write2_arrived(std::unique_ptr<arriving_block> block, const std::string& image_id, int64_t start,
                                 const std::string& buffer, int32_t number_of_bytes_to_write, bool is_compressed) = 0;

 protected:
  ~arriving_block_receiver() = default;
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
