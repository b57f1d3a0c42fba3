// The idle and message time-outs a listener holds a peer with the key to,
// checked with the server's own peer ("server_client.py") past its handshake.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "peers/connection_crowd.hpp"

namespace velmor_test {

// The registry's IdleTimeout and MessageTimeout (seconds) the check expects.
constexpr unsigned keyed_idle_timeout = 4, keyed_message_timeout = 2;

// run(scenario) runs the peer for 12 s in that scenario and gives its
// result (exit_code, output). Silent, the peer is cut at the idle time-out;
// with a call that never ends (a byte every half second keeps it from
// idling), at the message time-out.
template <class Run>
void expect_cut_at_the_idle_and_message_time_outs(Run run) {
  struct row {
    const char* scenario;
    double from, to;
  } rows[] = {{"silent", 3.5, 7}, {"truncated", 1.5, 3.5}};
  for (const auto& r : rows) {
    const auto peer = run(std::string(r.scenario));
    EXPECT_EQ(peer.exit_code, 0) << peer.output;
    const double cut = printed_seconds(peer.output, "cut after");
    EXPECT_GE(cut, r.from) << r.scenario << "\n" << peer.output;
    EXPECT_LE(cut, r.to) << r.scenario << "\n" << peer.output;
  }
}

}  // namespace velmor_test
