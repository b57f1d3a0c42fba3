// Hints about how large buffers are backed by memory.
#pragma once
#include <cstddef>

namespace platform {

// Asks the system to back a large buffer with large pages, so that its first
// filling costs a few page faults instead of one per 4 KiB page. Call it
// before the buffer is first touched. A hint only: nothing changes in what
// the buffer holds, and buffers under 2 MiB are left alone.
void prefer_large_pages(void* data, std::size_t size);

}  // namespace platform
