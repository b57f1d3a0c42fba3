// Hints about how large buffers are backed by memory.
#pragma once
#include <cstddef>
#include <string>

namespace platform {

// Asks the system to back a large buffer with large pages, so that its first
// filling costs a few page faults instead of one per 4 KiB page. Call it
// before the buffer is first touched. A hint only: nothing changes in what
// the buffer holds, and buffers under 2 MiB are left alone.
void prefer_large_pages(void* data, std::size_t size);

// Reserves room for `size` bytes in a string, its storage backed by large
// pages where it is large; a hint that pays while the string is empty.
void reserve_in_large_pages(std::string& s, std::size_t size);

}  // namespace platform
