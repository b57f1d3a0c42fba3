#include "platform/sync/event.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/clock.hpp"
#include "platform/errors.hpp"

namespace platform::sync {
namespace {

bool failed() {
  set_last_error_from_errno();
  return false;
}

}  // namespace

event_handle create_event(bool initially_set) {
  int fd = ::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) failed();
  return fd < 0 ? no_event : fd;
}

bool set_event(event_handle event) {
  std::uint64_t one = 1;
  if (::write(event, &one, sizeof one) == ssize_t(sizeof one)) return true;
  // EAGAIN: the counter is at its top, the event is set anyway.
  return errno == EAGAIN || failed();
}

bool reset_event(event_handle event) {
  std::uint64_t value = 0;
  if (::read(event, &value, sizeof value) == ssize_t(sizeof value)) return true;
  return errno == EAGAIN || failed();
}

event_handle duplicate_event(event_handle event) {
  int fd = ::fcntl(event, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    failed();
    return no_event;
  }
  return fd;
}

bool close_event(event_handle event) { return ::close(event) == 0 || failed(); }

DWORD wait_for_any(const std::vector<event_handle>& events, DWORD milliseconds) {
  if (events.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<pollfd> fds;
  for (auto e : events) fds.push_back({e, POLLIN, 0});
  auto& clock = current_clock();
  const std::uint64_t deadline = clock.tick_ms() + milliseconds;
  for (;;) {
    // Slices of real time, so the process clock (a test's fake one too)
    // decides when the wait ends.
    std::uint64_t now = clock.tick_ms();
    int slice = milliseconds == INFINITE ? 1000 : int(std::min<std::uint64_t>(deadline > now ? deadline - now : 0, 50));
    int n = ::poll(fds.data(), fds.size(), slice);
    if (n < 0 && errno != EINTR) {
      failed();
      return WAIT_FAILED;
    }
    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents & POLLNVAL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (fds[i].revents & POLLIN) return WAIT_OBJECT_0 + DWORD(i);
    }
    if (milliseconds != INFINITE && clock.tick_ms() >= deadline) return WAIT_TIMEOUT;
  }
}

}  // namespace platform::sync
