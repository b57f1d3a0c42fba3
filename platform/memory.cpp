/*
 * Advises the kernel to back large buffers with huge pages, ignoring a refusal since the buffer
 * works either way.
 */
#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

void prefer_large_pages(void* data, std::size_t size) {
  constexpr std::size_t large = 2u << 20;
  if (!data || size < large) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(data), end = begin + size;
  // Rounds inwards, since madvise needs an aligned start and neighbouring memory should stay out:
  // with 4096-byte pages, 5000 to 20000 becomes 8192 to 16384.
  begin = (begin + page - 1) / page * page;
  end = end / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void reserve_in_large_pages(std::string& s, std::size_t size) {
  s.reserve(size);
  prefer_large_pages(s.data(), size);
}

}  // namespace platform
