// Ports on 127.0.0.1 for the peers the tests start.
#pragma once

namespace velmor_test::peers {

// A port that nothing listens on right now (the system picks it).
int free_port();
// Something accepts TCP connections on the port.
bool accepts(int port);

}  // namespace velmor_test::peers
