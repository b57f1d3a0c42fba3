// The scans that decide when a connection of a port without login has proved
// itself, fed what hostile peers send. Each HTTP row, and every prefix of it,
// is also read by the worker the connection is handed to: the scan calls a
// request whole exactly when the worker would not wait for more bytes (it
// has the whole request, or refuses it at once). A scan that calls a
// request whole too early hands a thread to a peer that then trickles; one
// that waits where the worker would not holds a real call until its
// deadline.
#include "common/services/first_call_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "base_service.h"
#include "idl/bounded_http_transport.hpp"
#include "idl/bounded_protocol.hpp"
#include "idl/decoded_budget.hpp"

namespace {

using namespace cloud::quill;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

constexpr std::size_t room = 64 * 1024;

std::string ping_call() {
  auto buffer = std::make_shared<TMemoryBuffer>();
  base_serviceClient(std::make_shared<TBinaryProtocol>(buffer)).send_ping();
  return buffer->getBufferAsString();
}

// A peer that sent `in` and then stopped; what the worker answers is kept.
class sent : public apache::thrift::transport::TVirtualTransport<sent> {
 public:
  explicit sent(std::string in) : in_(std::move(in)) {}
  bool isOpen() const override { return true; }
  uint32_t read(uint8_t* buf, uint32_t len) {
    const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(len, in_.size() - at_));
    std::copy_n(in_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  void write(const uint8_t*, uint32_t len) { answered += len; }
  std::size_t answered = 0;

 private:
  std::string in_;
  std::size_t at_ = 0;
};

// Whether the worker, given these bytes and no more, is done with the first
// request without waiting: it read the body to its end, answered a question,
// or refused the request.
bool worker_needs_no_more(const std::string& bytes) {
  auto peer = std::make_shared<sent>(bytes);
  bounded_http_server_transport http(peer, max_message_memory);
  try {
    std::uint8_t buf[4096];
    while (http.read(buf, sizeof buf) > 0) {
    }
    return true;
  } catch (const TTransportException& e) {
    if (e.getType() == TTransportException::END_OF_FILE) return peer->answered > 0;
    return true;
  }
}

std::string post(const std::string& headers, const std::string& body) {
  return "POST /image HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n";
}

TEST(first_call_scan, http_requests_are_whole_exactly_when_the_worker_waits_for_nothing_more) {
  const std::string call = ping_call();
  const std::string length = "Content-Length: " + std::to_string(call.size()) + "\r\n";
  struct row {
    const char* what;
    std::string bytes;
    bool whole;
  };
  const row rows[] = {
      {"a call by length", post(length, call), true},
      {"a call in chunks, with a trailer", post("Transfer-Encoding: chunked\r\n", chunked(call, 5) + "X-T: 1\r\n\r\n"),
       true},
      {"a call in chunks, lines ended by line feeds alone",
       "POST / HTTP/1.1\nTransfer-Encoding: chunked\n\n5\nabcde\n0\n\n", true},
      {"a question before a post", "OPTIONS /image HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"a method that is refused", "GET /image HTTP/1.1\r\n\r\n", true},
      {"no request line", "hello there\r\n\r\n", true},
      {"a header line without a name", post("no colon here\r\n", ""), true},
      {"a head without a length has no body", post("", ""), true},
      // Lengths: signs, spaces, overflow.
      {"a length with a sign", post("Content-Length: +5\r\n", ""), true},
      {"a negative length", post("Content-Length: -5\r\n", ""), true},
      {"a length of two numbers", post("Content-Length: 5 5\r\n", ""), true},
      {"a length of 20 digits", post("Content-Length: 18446744073709551616\r\n", ""), true},
      {"a length past what a request may be", post("Content-Length: 1073741825\r\n", ""), true},
      {"an empty length", post("Content-Length:\r\n", ""), true},
      {"a length within the bound, its body not sent", post("Content-Length: 1073741824\r\n", "abc"), false},
      {"a length after a tab", post("Content-Length:\t200000\r\n", "abc"), false},
      {"a length with spaces around its name", post(" Content-Length  : 200000 \r\n", "abc"), false},
      {"the last of two lengths holds", post("Content-Length: 0\r\nContent-Length: 200000\r\n", "abc"), false},
      {"the last of two lengths holds, the first larger", post("Content-Length: 200000\r\nContent-Length: 3\r\n", "abc"),
       true},
      {"blank lines before the request line", "\r\n\r\n" + post("Content-Length: 200000\r\n", "abc"), false},
      {"a head ended by line feeds alone", "POST / HTTP/1.1\nContent-Length: 200000\n\n\r\n\r\nabc", false},
      {"an encoding that is not chunks leaves the length",
       post("Transfer-Encoding: identity\r\nContent-Length: 200000\r\n", "Z\r\n"), false},
      {"chunks hold over a length", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "abc"), false},
      {"chunks named with spaces", post("Transfer-Encoding : Chunked\r\n", "5\r\nab"), false},
      // Chunk sizes: truncated, unended, huge, overflowing.
      {"a chunk size without its line end", post("Transfer-Encoding: chunked\r\n", "ffff"), false},
      {"a chunk size cut in its line end", post("Transfer-Encoding: chunked\r\n", "f\r"), false},
      {"a chunk larger than what has come", post("Transfer-Encoding: chunked\r\n", "ffff\r\nabc"), false},
      {"a chunk size after spaces", post("Transfer-Encoding: chunked\r\n", "  ffff\r\nabc"), false},
      {"a chunk size with an extension", post("Transfer-Encoding: chunked\r\n", "3;x=y\r\nabc\r\n0\r\n\r\n"), true},
      {"a chunk size with spaces after it", post("Transfer-Encoding: chunked\r\n", "3 \t\r\nab"), false},
      {"a chunk of 9, not all come", post("Transfer-Encoding: chunked\r\n", "9\r\nabcd"), false},
      {"a chunk of ffffffff", post("Transfer-Encoding: chunked\r\n", "ffffffff\r\n"), true},
      {"a chunk size of 9 digits", post("Transfer-Encoding: chunked\r\n", "100000000\r\n"), true},
      {"a chunk size of 20 digits", post("Transfer-Encoding: chunked\r\n", "ffffffffffffffffffff\r\n"), true},
      {"a chunk size that is not a number", post("Transfer-Encoding: chunked\r\n", "xyz\r\n"), true},
      {"an empty chunk size", post("Transfer-Encoding: chunked\r\n", "\r\n"), true},
      {"chunk data longer than its size", post("Transfer-Encoding: chunked\r\n", "3\r\nabcd\r\n"), true},
      {"chunks that together pass what a request may be",
       post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n3fffffff\r\n"), true},
      {"the last chunk without the trailers' end", post("Transfer-Encoding: chunked\r\n", "0\r\nX-T: 1\r\n"), false},
      // The worker's bounds on lines.
      {"a line past the worker's bound, unended", "POST /" + std::string(9000, 'a'), true},
      {"a line past the worker's bound, ended", "POST /" + std::string(9000, 'a') + " HTTP/1.1\r\n", true},
      {"a line just within the bound, unended", "POST /" + std::string(8000, 'a'), false},
      {"a size line past the bound", post("Transfer-Encoding: chunked\r\n", std::string(9000, '0')), true},
      {"too many header lines", post([] {
         std::string h;
         for (int i = 0; i < 101; ++i) h += "X-" + std::to_string(i) + ": 1\r\n";
         return h;
       }(),
                                     ""),
       true},
      {"too many blank lines first", std::string(202, '\n'), true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(http_request_whole(r.bytes), r.whole) << r.what;
    EXPECT_EQ(worker_needs_no_more(r.bytes), r.whole) << r.what << " (the worker)";
    // The bytes as they come, a byte at a time, to a scan that goes on
    // where it stopped, and to a fresh one.
    http_request_scanner resumed;
    for (std::size_t n = 0; n <= r.bytes.size(); ++n) {
      const std::string prefix = r.bytes.substr(0, n);
      const bool worker = worker_needs_no_more(prefix);
      if (resumed.whole(prefix) != worker || http_request_whole(prefix) != worker) {
        ADD_FAILURE() << r.what << ": its first " << n << " bytes are " << (worker ? "" : "not ")
                      << "whole to the worker";
        break;
      }
    }
  }
}

// Bytes of the binary protocol.
struct wire {
  std::string bytes;
  wire& i8(int v) {
    bytes += static_cast<char>(v);
    return *this;
  }
  wire& i16(int v) { return i8(v >> 8).i8(v); }
  wire& i32(std::int64_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return i8(u >> 24).i8(u >> 16).i8(u >> 8).i8(u);
  }
  wire& str(const std::string& s) {
    i32(static_cast<std::int64_t>(s.size()));
    bytes += s;
    return *this;
  }
  wire& call(const std::string& name) { return i32(0x80010001ll).str(name).i32(7); }
  wire& field(int type, int id) { return i8(type).i16(id); }
};

// What the worker's protocol makes of the bytes, and no more: the call read
// whole, more awaited, or refused.
call_scan worker_reads(const std::string& bytes) {
  auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                                                static_cast<uint32_t>(bytes.size()));
  bounded_binary_protocol p(buffer);
  try {
    std::string name;
    apache::thrift::protocol::TMessageType type;
    std::int32_t seqid;
    p.readMessageBegin(name, type, seqid);
    p.skip(apache::thrift::protocol::T_STRUCT);
    return call_scan::whole;
  } catch (const TTransportException& e) {
    return e.getType() == TTransportException::END_OF_FILE ? call_scan::more : call_scan::malformed;
  } catch (const apache::thrift::TException&) {
    return call_scan::malformed;
  }
}

TEST(first_call_scan, binary_calls_that_announce_more_than_was_sent_prove_nothing) {
  using t = TType;
  auto nested = [](int depth) {
    wire w;
    w.call("ping");
    for (int i = 0; i < depth; ++i) w.field(t::T_STRUCT, 1);
    for (int i = 0; i <= depth; ++i) w.i8(0);
    return w.bytes;
  };
  struct row {
    const char* what;
    std::string bytes;
    call_scan scan;
  };
  const row rows[] = {
      {"a ping", ping_call(), call_scan::whole},
      {"a call of the old framing", wire().str("ping").i8(1).i32(7).i8(0).bytes, call_scan::whole},
      {"a call of the old framing without a name", wire().i32(0).i8(1).i32(7).i8(0).bytes, call_scan::whole},
      {"another version", wire().i32(0x80020001ll).str("ping").i32(7).i8(0).bytes, call_scan::malformed},
      {"another version, its first 4 bytes alone", wire().i32(0x80020001ll).bytes, call_scan::malformed},
      {"a name of a negative length", wire().i32(0x80010001ll).i32(-1).bytes, call_scan::malformed},
      {"a name past the string bound", wire().i32(0x80010001ll).i32(max_string_size + 1ll).bytes,
       call_scan::malformed},
      {"a name larger than the first bytes", wire().i32(0x80010001ll).i32(1 << 20).bytes, call_scan::beyond},
      {"an old name larger than the first bytes", wire().i32(0x7fffffff).bytes, call_scan::beyond},
      {"a string announced, 3 bytes sent", wire().call("w").field(t::T_STRING, 1).i32(1000).bytes + "abc",
       call_scan::more},
      {"a string of 100 MiB announced", wire().call("w").field(t::T_STRING, 1).i32(100 << 20).bytes + "abc",
       call_scan::beyond},
      {"a string past the bound", wire().call("w").field(t::T_STRING, 1).i32(max_string_size + 1ll).bytes,
       call_scan::malformed},
      {"a list of 1000 numbers, 2 sent", wire().call("w").field(t::T_LIST, 1).i8(t::T_I32).i32(1000).i32(1).i32(2).bytes,
       call_scan::more},
      {"a list of 100,000 numbers", wire().call("w").field(t::T_LIST, 1).i8(t::T_I32).i32(100000).bytes,
       call_scan::beyond},
      {"a list of 100,000 numbers, 2 sent", wire().call("w").field(t::T_LIST, 1).i8(t::T_I32).i32(100000).i32(1).i32(2).bytes,
       call_scan::beyond},
      {"a map of 100,000 entries, 1 sent",
       wire().call("w").field(t::T_MAP, 1).i8(t::T_I32).i8(t::T_I32).i32(100000).i32(1).i32(2).bytes, call_scan::beyond},
      {"a list past the element bound", wire().call("w").field(t::T_LIST, 1).i8(t::T_I32).i32(max_message_elements + 1).bytes,
       call_scan::malformed},
      {"a list of a negative count", wire().call("w").field(t::T_LIST, 1).i8(t::T_I32).i32(-1).bytes,
       call_scan::malformed},
      {"a list of an unknown type", wire().call("w").field(t::T_LIST, 1).i8(99).i32(1).bytes, call_scan::malformed},
      {"an empty list of an unknown type", wire().call("w").field(t::T_LIST, 1).i8(99).i32(0).i8(0).bytes,
       call_scan::whole},
      {"4,000 empty records", wire().call("w").field(t::T_LIST, 1).i8(t::T_STRUCT).i32(4000).bytes +
                                   std::string(4000, '\0') + std::string(1, '\0'),
       call_scan::whole},
      {"80,000 records, past the first bytes", wire().call("w").field(t::T_LIST, 1).i8(t::T_STRUCT).i32(80000).bytes,
       call_scan::beyond},
      {"a map of 10,000 entries, none sent",
       wire().call("w").field(t::T_MAP, 1).i8(t::T_I64).i8(t::T_STRING).i32(10000).bytes, call_scan::beyond},
      {"a map of 2 entries, then a number",
       wire().call("w").field(t::T_MAP, 1).i8(t::T_I32).i8(t::T_STRING).i32(2).i32(1).str("a").i32(2).str("b")
           .field(t::T_I32, 2).i32(5).i8(0).bytes,
       call_scan::whole},
      {"a map of 100 entries, one sent",
       wire().call("w").field(t::T_MAP, 1).i8(t::T_I32).i8(t::T_I32).i32(100).i32(1).i32(2).bytes, call_scan::more},
      {"a map of an unknown key type", wire().call("w").field(t::T_MAP, 1).i8(1).i8(t::T_I32).i32(1).bytes,
       call_scan::malformed},
      {"a field of an unknown type", wire().call("w").field(99, 1).bytes, call_scan::malformed},
      {"records within each other, 60 deep", nested(60), call_scan::whole},
      {"records within each other, 100 deep", nested(100), call_scan::malformed},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(scan_binary_call(r.bytes, room), r.scan) << r.what;
    // The worker's protocol waits for nothing more where the scan finds a
    // whole call, and does not read whole what the scan waits on (it may
    // refuse sooner: its bounds are tighter). (The bounds the scan calls
    // malformed are the worker's readers', which refuse them at once.)
    const call_scan worker = worker_reads(r.bytes);
    if (r.scan == call_scan::whole) {
      EXPECT_NE(worker, call_scan::more) << r.what << " (the worker)";
    } else if (r.scan != call_scan::malformed) {
      EXPECT_NE(worker, call_scan::whole) << r.what << " (the worker)";
    }
    // The bytes as they come, a byte at a time, to a scan that goes on
    // where it stopped: it waits until the last, and then says what a fresh
    // scan says.
    binary_call_scanner resumed(room);
    for (std::size_t n = 0; n < r.bytes.size(); ++n) {
      const call_scan got = resumed.scan(r.bytes.substr(0, n));
      if (got == r.scan && r.scan != call_scan::more) break;
      if (got != call_scan::more && got != call_scan::beyond) {
        ADD_FAILURE() << r.what << ": " << static_cast<int>(got) << " after its first " << n << " bytes";
        break;
      }
    }
    EXPECT_EQ(resumed.scan(r.bytes), r.scan) << r.what << " (resumed)";
  }
}

// Random bytes after a valid beginning, each prefix scanned: the scans read
// only what they were given (the address sanitizer's build watches), and
// what they call whole the worker does not wait on.
TEST(first_call_scan, random_tails_are_scanned_within_their_bytes) {
  std::mt19937 random(20261231);
  const std::string starts[] = {ping_call().substr(0, 12), post("Transfer-Encoding: chunked\r\n", ""),
                                post("Content-Length: 40\r\n", ""), "POST / HTTP/1.1\n"};
  const char alphabet[] = "0123456789abcdefABCDEF \t;:\r\n\r\nxZ\x80\x01\x0c\x0f\x0b\xff";
  for (int round = 0; round < 400; ++round) {
    std::string bytes = starts[round % 4];
    const int tail = static_cast<int>(random() % 200);
    for (int i = 0; i < tail; ++i)
      bytes += round % 2 ? alphabet[random() % (sizeof alphabet - 1)] : static_cast<char>(random() % 256);
    // Every prefix to fresh scans; the bytes in pieces of random sizes to
    // scans that go on where they stopped, which end as the fresh ones.
    binary_call_scanner binary(room);
    http_request_scanner http;
    for (std::size_t n = 0; n <= bytes.size(); n += 1 + random() % 9) {
      // An exact copy of the prefix: the sanitizer sees a read past it.
      const std::string prefix(bytes.data(), n);
      ASSERT_EQ(binary.scan(prefix), scan_binary_call(prefix, room)) << "round " << round << ", " << n << " bytes";
      const bool whole = http.whole(prefix);
      ASSERT_EQ(whole, worker_needs_no_more(prefix)) << "round " << round << ", " << n << " bytes (resumed)";
    }
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      const std::string prefix(bytes.data(), n);
      scan_binary_call(prefix, room);
      ASSERT_EQ(http_request_whole(prefix), worker_needs_no_more(prefix)) << "round " << round << ", " << n << " bytes";
    }
    EXPECT_EQ(binary.scan(bytes), scan_binary_call(bytes, room)) << "round " << round;
  }
}

}  // namespace
