#include "common/image_format/lz4_block_builder.hpp"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/memory.hpp"

namespace server {

namespace {
// A sequence's literal count past the token's 15: in bytes of 255 and the
// rest.
std::size_t count_bytes(std::size_t literals) { return literals < 15 ? 0 : (literals - 15) / 255 + 1; }
}  // namespace

namespace {
// The LZ4 state of a thread, made when it first compresses a step.
struct stream_free {
  void operator()(LZ4_stream_t* s) const { LZ4_freeStream(s); }
};
LZ4_stream_t* thread_stream() {
  thread_local std::unique_ptr<LZ4_stream_t, stream_free> stream(LZ4_createStream());
  if (!stream) throw std::bad_alloc();
  return stream.get();
}
// How far back a match reaches: the dictionary of a step.
constexpr std::size_t window = 64 * 1024;
}  // namespace

void lz4_block_builder::piece::make(const char* data, std::size_t from, std::size_t n) {
  if (n > step) throw std::logic_error("an LZ4 piece longer than a step");
  const int bound = LZ4_compressBound(static_cast<int>(step));
  if (!out_) out_.reset(new char[static_cast<std::size_t>(bound)]);
  LZ4_stream_t* stream = thread_stream();
  const std::size_t dictionary = std::min(from, window);
  // (a dictionary right before the step is taken as the step's own past)
  LZ4_loadDict(stream, data + from - dictionary, static_cast<int>(dictionary));
  const int r = LZ4_compress_fast_continue(stream, data + from, out_.get(), static_cast<int>(n), bound, 1);
  if (r <= 0) throw std::runtime_error("LZ4 could not compress a step");
  size_ = static_cast<std::size_t>(r);
}

lz4_block_builder::lz4_block_builder(std::size_t size) : size_(size) {
  if (size > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) throw std::length_error("a buffer too large for LZ4");
  // Each step's block, and its first sequence grown by the literals held
  // back (one count byte more at most), plus the last sequence.
  const std::size_t steps = size / step + 1;
  capacity_ = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size))) + 2 * steps + 16;
  out_.reset(new char[capacity_]);
  platform::prefer_large_pages(out_.get(), capacity_);
}

lz4_block_builder::~lz4_block_builder() = default;

std::size_t lz4_block_builder::size() const {
  if (finished_) return made_;
  return made_ + 1 + count_bytes(held_) + held_;
}

void lz4_block_builder::append(const char* bytes, std::size_t n) {
  if (n > capacity_ - made_) throw std::logic_error("an LZ4 block past its bound");
  std::memcpy(out_.get() + made_, bytes, n);
  made_ += n;
}

void lz4_block_builder::put_literals(std::size_t literals, unsigned match, const char* bytes) {
  if (1 + count_bytes(literals) + literals > capacity_ - made_) throw std::logic_error("an LZ4 block past its bound");
  char* o = out_.get() + made_;
  *o++ = static_cast<char>(((literals < 15 ? literals : 15) << 4) | match);
  if (literals >= 15) {
    std::size_t rest = literals - 15;
    for (; rest >= 255; rest -= 255) *o++ = static_cast<char>(255);
    *o++ = static_cast<char>(rest);
  }
  std::memcpy(o, bytes, literals);
  made_ = static_cast<std::size_t>(o - out_.get()) + literals;
}

void lz4_block_builder::take(const char* data, const piece& made, std::size_t n) {
  if (finished_ || n > size_ - taken_) throw std::logic_error("an LZ4 step past its buffer");
  const std::size_t from = taken_;
  const std::string_view step_block = made.bytes();
  const auto* s = reinterpret_cast<const unsigned char*>(step_block.data());
  const std::size_t end = step_block.size();
  // The step's block is a run of sequences (literals, then a match) ending
  // in one of literals alone. Its first sequence takes in the literals held
  // back before it; its last is held back in turn, for the next step or the
  // block's end. Everything between is kept as it is.
  std::size_t at = 0;
  bool first = true;
  std::size_t kept_from = 0;
  for (;;) {
    if (at >= end) throw std::logic_error("an LZ4 step that ends without its literals");
    const std::size_t sequence = at;
    const unsigned token = s[at++];
    std::size_t literals = token >> 4;
    if (literals == 15) {
      unsigned b = 0;
      do {
        if (at >= end) throw std::logic_error("an LZ4 step cut in a literal count");
        b = s[at++];
        literals += b;
      } while (b == 255);
    }
    at += literals;
    if (at >= end) {
      // The last sequence: its literals are the step's last bytes.
      if (!first) append(step_block.data() + kept_from, sequence - kept_from);
      held_ = first ? held_ + literals : literals;
      taken_ = from + n;
      return;
    }
    const std::size_t match = at;
    at += 2;
    if ((token & 15) == 15) {
      unsigned b = 0;
      do {
        if (at >= end) throw std::logic_error("an LZ4 step cut in a match length");
        b = s[at++];
      } while (b == 255);
    }
    if (first) {
      // The literals held back lie just before this step's own.
      put_literals(held_ + literals, token & 15, data + from - held_);
      append(step_block.data() + match, at - match);
      held_ = 0;
      first = false;
      kept_from = at;
    }
  }
}

void lz4_block_builder::add(const char* data, std::size_t have) {
  if (have > size_) have = size_;
  while (have - taken_ >= step) {
    scratch_.make(data, taken_, step);
    take(data, scratch_, step);
  }
}

void lz4_block_builder::compress_rest(const char* data) {
  add(data, size_);
  if (taken_ < size_) {
    const std::size_t n = size_ - taken_;
    scratch_.make(data, taken_, n);
    take(data, scratch_, n);
  }
}

void lz4_block_builder::finish(const char* data) {
  if (finished_) return;
  compress_rest(data);
  put_literals(held_, 0, data + size_ - held_);
  held_ = 0;
  finished_ = true;
}

}  // namespace server
