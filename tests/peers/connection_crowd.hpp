// A crowd of peers on one port of 127.0.0.1, spread over source addresses:
// each peer connects and then sends nothing, the start of a TLS ClientHello
// it never finishes, the start of a call (of the binary protocol) it never
// finishes, a whole ClientHello after which it stalls (the program signs
// its answer, the peer never goes on; one told to connect again does so
// once the answer has come, a flood of signatures), a chunked HTTP upload that announces
// 200 MiB and then trickles a byte of chunk every two seconds, the same
// upload by length whose first 64 KiB come at once before it trickles, or a whole
// TLS handshake with a key pair the program trusts after which it stays
// silent. Or it makes a whole ping call and stays silent once answered (an
// idle connection that proved itself), or pings every 0.4 s and so is never
// idle for a second, on a port without login or after a handshake with the
// key pair. A peer the program closes connects again while the crowd lasts
// (when told to), as an attacker that keeps its slots would. One thread of
// the test drives them all.
#pragma once

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velmor_test {

// The longest a keyed ping may wait beside a crowd. A listener the crowd
// starves keeps it waiting for tens of seconds; a served one answers in
// 0.2-0.5 s here, well over a second on a machine loaded by a whole test
// run, and the time itself is not what the test measures.
constexpr double crowded_ping_bound = 5.0;

// The seconds a peer printed after `label` ("slowest ping 0.31"); -1 when
// it printed none.
inline double printed_seconds(const std::string& output, const std::string& label = "slowest ping") {
  std::smatch m;
  return std::regex_search(output, m, std::regex(label + " ([0-9.]+)")) ? std::stod(m[1]) : -1;
}

class connection_crowd {
 public:
  // (spaced_chunked_trickle: chunked_trickle whose head names its chunks
  // with a space before the colon, which the server reads as chunks too)
  enum class kind { silent, unfinished_hello, unfinished_call, stalled_hello, chunked_trickle, spaced_chunked_trickle,
                    length_trickle, short_length_trickle, keyed_idle, answered_idle, pinging, keyed_pinging };
  // The key pair of keyed_idle (PEM files).
  struct key_pair {
    std::string certificate, key;
  };
  connection_crowd(int port, std::vector<std::string> sources, int per_source, kind what, bool reconnect,
                   key_pair keys = {});
  ~connection_crowd();
  // Ends the crowd and closes its connections.
  void stop();
  // Connections made so far, and those the program closed.
  long connects() const { return connects_; }
  long cut() const { return cut_; }
  // Peers connected at this moment.
  long open() const { return open_; }
  // keyed_idle and keyed_pinging: the peers whose handshake was done, and
  // the shortest and the longest time in seconds from a peer's handshake to
  // the program's cut of it (-1: none cut).
  long shaken() const { return shaken_; }
  // stalled_hello: the answers the program signed; answered_idle, pinging
  // and keyed_pinging: the pings it answered.
  long answered() const { return answered_; }
  double first_cut_after() const;
  double last_cut_after() const;

 private:
  void run();
  const int port_;
  const std::vector<std::string> sources_;
  const int per_source_;
  const kind what_;
  const bool reconnect_;
  const key_pair keys_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> connects_{0}, cut_{0}, open_{0}, shaken_{0}, answered_{0};
  // Milliseconds from handshake to cut, over the peers cut after theirs.
  std::atomic<long long> shortest_cut_ms_{-1}, longest_cut_ms_{-1};
  std::thread thread_;
};

// "127.0.0.2" .. "127.0.0.(n+1)".
std::vector<std::string> loopback_sources(int n);
// n addresses in each of the /24s 127.0.2.* .. 127.0.(networks+1).*, none in
// the /24 of 127.0.0.1, where the pings come from.
std::vector<std::string> network_sources(int networks, int n);

}  // namespace velmor_test
