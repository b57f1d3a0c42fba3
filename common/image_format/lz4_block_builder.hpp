// One LZ4 block made of a buffer while the buffer's bytes arrive. The bytes
// of the block that can no longer change are there as soon as they are made,
// so that a writer can store them before the buffer is whole. The result is
// one block of LZ4's block format (it decodes as a block compressed whole
// does), a little larger than the block LZ4 makes of the whole buffer: a few
// bytes at each step, where a match cannot cross. Each step is compressed on
// its own (the 64 KiB before it its dictionary), so that the steps of a
// buffer can be compressed on several cores and taken in order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace server {

class lz4_block_builder {
 public:
  // The buffer is compressed in steps of this many bytes, each as soon as it
  // has arrived (the last one may be shorter).
  static constexpr std::size_t step = std::size_t{1} << 20;

  // What LZ4 makes of one step of a buffer on its own, the 64 KiB before the
  // step as its dictionary: the steps of a buffer can be made at once, on
  // threads of their own, and taken into the block in order.
  class piece {
   public:
    // Makes the step of `n` bytes (at most a step) at `from` of the buffer
    // at `data`. Throws when LZ4 cannot.
    void make(const char* data, std::size_t from, std::size_t n);
    std::string_view bytes() const { return {out_.get(), size_}; }

   private:
    std::unique_ptr<char[]> out_;
    std::size_t size_ = 0;
  };

  // For a buffer of `size` bytes (at most LZ4's largest input).
  explicit lz4_block_builder(std::size_t size);
  ~lz4_block_builder();
  lz4_block_builder(const lz4_block_builder&) = delete;
  lz4_block_builder& operator=(const lz4_block_builder&) = delete;

  // The buffer's first `have` bytes are at `data`, which is the same place
  // at every call: the whole steps among them not taken yet are made and
  // taken.
  void add(const char* data, std::size_t have);
  // The next step, of `n` bytes at taken(), as `made` was made of it, is
  // taken into the block.
  void take(const char* data, const piece& made, std::size_t n);
  // The buffer is whole at `data`: what is left is compressed. size() is
  // then the size of the whole block.
  void compress_rest(const char* data);
  // After compress_rest: the block's last bytes are made; made() is the
  // whole block.
  void finish(const char* data);

  // Bytes of the buffer compressed so far.
  std::size_t taken() const { return taken_; }
  // The block's bytes made so far: they stay as they are and where they
  // are (the whole block once finished).
  std::string_view made() const { return {out_.get(), made_}; }
  // The size of the block if the buffer ended after what was taken: what
  // was made, and the literals held back for the next step.
  std::size_t size() const;

 private:
  // Appends a sequence's token and literal count for `literals` literals
  // and the match code `match`, then the literals.
  void put_literals(std::size_t literals, unsigned match, const char* bytes);
  void append(const char* bytes, std::size_t n);

  std::size_t size_;
  std::size_t taken_ = 0;
  std::size_t made_ = 0;
  // Literals at the end of what was taken that the next step's first
  // sequence takes in (a block's last sequence holds literals only).
  std::size_t held_ = 0;
  std::unique_ptr<char[]> out_;
  std::size_t capacity_ = 0;
  piece scratch_;
  bool finished_ = false;
};

}  // namespace server
