// Manual-reset Windows events over eventfd, so that an event's handle can
// cross a socket to another process (as the adapter host takes the request
// event of a served unit). The handle is the eventfd's descriptor: a set
// makes its counter non-zero, a reset reads it back to zero, and a wait
// polls it without consuming, so a set event stays set for every waiter.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/types.hpp"

namespace platform::sync {

using event_handle = int;
constexpr event_handle no_event = -1;

// CreateEventW(manual reset, initial state, no name); no_event with the last
// error on failure.
event_handle create_event(bool initially_set = false);
bool set_event(event_handle event);
bool reset_event(event_handle event);
// DuplicateHandle within the process; no_event with the last error.
event_handle duplicate_event(event_handle event);
bool close_event(event_handle event);

// WaitForMultipleObjects(wait for any): WAIT_OBJECT_0 + the index of the
// first set event, WAIT_TIMEOUT, or WAIT_FAILED with the last error. The
// time-out counts on the process clock (INFINITE waits for ever).
DWORD wait_for_any(const std::vector<event_handle>& events, DWORD milliseconds);

}  // namespace platform::sync
