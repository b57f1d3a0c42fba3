// A block of a write or write2 put in its block file while its bytes arrive,
// so that the file system writes it meanwhile and the flush at the end waits
// for little. The file holds the block's stored form: for a write, the LZ4
// block of the bytes while it is the smaller so far, else the bytes as they
// are (and the other form at the end when the whole block decides
// otherwise); for a write2, the bytes as they come. The bytes are written on
// a thread of the block's own, so that the connection goes on receiving
// meanwhile; a write's steps are compressed by the intake's compression pool
// as they arrive, several at once (a few ahead of the step being written),
// and by the block's thread when the pool has not come to them. Nothing of
// it counts before the call numbers and counts it as any block; dropped, it
// leaves nothing.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/image_format/image_records.hpp"
#include "common/image_format/lz4_block_builder.hpp"
#include "common/processors/image_operation_processor.hpp"
#include "server/image_store/compression_pool.hpp"
#include "server/image_store/image_instance.hpp"
#include "server/image_store/repository/connection_op.hpp"

namespace server {

class incoming_block : public cloud::quill::arriving_block {
 public:
  // For an image's block of `size` bytes, in `file` of its repository;
  // `compress`: a write's block, which the intake compresses (its steps on
  // `pool`, when there is one).
  incoming_block(std::shared_ptr<image_instance> instance, std::shared_ptr<connection_op> connection,
                 std::unique_ptr<growing_block> file, std::size_t size, bool compress,
                 std::shared_ptr<compression_pool> pool = nullptr);
  ~incoming_block() override;

  void arrived(const char* bytes, std::size_t have) override;

  // Whether the block was taken for this image and repository.
  bool taken_for(const std::shared_ptr<image_instance>& instance,
                 const std::shared_ptr<connection_op>& connection) const {
    return instance == instance_ && connection == connection_;
  }
  // A write's block is whole (`data`): its file, in the stored form LZ4
  // decides, finished and flushed; `block` takes its fields. Empty when it
  // could not be written as it came (the block is then written whole).
  std::unique_ptr<staged_block> finish_write(std::uint64_t start, std::string_view data, image_block& block);
  // A write2's block is whole (`data`, the bytes of `block`, whose fields
  // are set): its file, finished and flushed, or empty as above.
  std::unique_ptr<staged_block> finish_write2(std::string_view data, const image_block& block);

 private:
  // The bytes up to `have` taken: compressed, and what is new of the form
  // being written written (false when a write failed).
  bool take(const char* data, std::size_t have);
  // The whole steps of a write's block up to `have` taken in order, each
  // made on the pool or here, and what each made written.
  bool take_steps(const char* data, std::size_t have);
  // No step is made any more, and none is being made (the bytes may go).
  void stop_steps();
  // Writes the stored bytes not yet written, of the form being written.
  bool write_new(const char* bytes, std::size_t have);
  bool finish(std::string_view stored, const image_block& block);
  void work();
  // Every byte that arrived taken, and the thread ended; false when
  // something failed.
  bool drained(std::string_view data);

  std::shared_ptr<image_instance> instance_;
  std::shared_ptr<connection_op> connection_;
  std::unique_ptr<growing_block> file_;
  const std::size_t size_;
  std::unique_ptr<lz4_block_builder> lz4_;  // a write's block
  // A write's steps being made, shared with the pool's tasks.
  struct steps;
  std::shared_ptr<steps> steps_;
  std::shared_ptr<compression_pool> pool_;

  // Between the connection's thread and the block's own.
  std::mutex m_;
  std::condition_variable cv_;
  const char* data_ = nullptr;  // where the bytes arrive
  std::size_t have_ = 0;        // how many arrived
  bool ended_ = false;          // no more arrive (whole, or dropped)
  bool failed_ = false;
  std::thread worker_;
  bool started_ = false;  // worker_ was tried
  std::atomic<bool> dropped_{false};  // the block's thread stops between two steps

  // The block's own thread's, and the caller's once it ended.
  std::size_t taken_ = 0;    // bytes taken
  bool raw_ = true;          // the file holds the bytes as they are
  std::size_t written_ = 0;  // bytes of that form in the file
};

}  // namespace server
