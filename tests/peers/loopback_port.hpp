// Ports on 127.0.0.1 (or another loopback address) for the peers the tests
// start.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

namespace velmor_test::peers {

// A port that nothing listens on right now (the system picks it).
int free_port(const std::string& address = "127.0.0.1");
// Something accepts TCP connections on the port.
bool accepts(int port, const std::string& address = "127.0.0.1");
// Waits for the child started to be a server: looks every 50 ms, at most
// polls times, whether it serves (true) or has ended (false, the child
// reaped and pid set to -1); false also when the looks run out.
bool wait_until_serving(pid_t& pid, int polls, const std::function<bool()>& serving);

}  // namespace velmor_test::peers
