// Memory that unbuffered disk handles take as it is: page-aligned, never
// filled on allocation, and kept from one use to the next so that a caller
// moving block after block pays for it once. A buffer of 2 MiB or more is
// aligned to, and backed by, large pages: an unbuffered transfer from it
// then reaches the device in a few long segments instead of one per 4 KiB
// page, which a virtual disk's queue takes in far fewer requests.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <utility>

#include "platform/memory.hpp"

namespace disk {

class aligned_buffer {
 public:
  static constexpr std::size_t alignment = 4096;
  static constexpr std::size_t large_alignment = 2u << 20;

  aligned_buffer() = default;
  ~aligned_buffer() { std::free(bytes_); }
  aligned_buffer(const aligned_buffer&) = delete;
  aligned_buffer& operator=(const aligned_buffer&) = delete;
  aligned_buffer(aligned_buffer&& o) noexcept
      : bytes_(std::exchange(o.bytes_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
  aligned_buffer& operator=(aligned_buffer&& o) noexcept {
    std::swap(bytes_, o.bytes_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }

  // At least n bytes at an aligned address; what they held is not kept
  // when the buffer has to grow. Null when the memory cannot be had.
  char* room(std::size_t n) {
    if (n <= capacity_ && bytes_) return bytes_;
    const std::size_t align = n >= large_alignment ? large_alignment : alignment;
    const std::size_t rounded = (n == 0 ? 1 : (n + align - 1) / align) * align;
    char* grown = static_cast<char*>(std::aligned_alloc(align, rounded));
    if (!grown) return nullptr;
    platform::prefer_large_pages(grown, rounded);
    std::free(bytes_);
    bytes_ = grown;
    capacity_ = rounded;
    return bytes_;
  }
  char* data() const { return bytes_; }
  std::size_t capacity() const { return capacity_; }

 private:
  char* bytes_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace disk
