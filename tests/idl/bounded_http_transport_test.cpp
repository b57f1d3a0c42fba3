// RPC over HTTP on the server side: bodies are streamed to the protocol and
// bounded by the message budget whatever the peer announces; a head that
// cannot be read, or too large a body, is answered with an error and the
// connection closed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "base_service.h"
#include "idl/bounded_http_transport.hpp"
#include "idl/bounded_protocol.hpp"

namespace {

using namespace cloud::quill;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

// A connection whose peer wrote `in` and then closed; what the server
// writes is kept.
class scripted : public apache::thrift::transport::TVirtualTransport<scripted> {
 public:
  explicit scripted(std::string in) : in_(std::move(in)) {}
  bool isOpen() const override { return open_; }
  void close() override { open_ = false; }
  // Hands out at most 7 bytes at a time, so request heads, chunk size lines and calls all arrive
  // split over several reads. Once everything in in_ was taken, n is 0, which Thrift takes as the
  // end of the stream.
  uint32_t read(uint8_t* buf, uint32_t len) {
    // The peer sends in small pieces.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>({len, in_.size() - pos_, 7}));
    std::copy_n(in_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  void write(const uint8_t* buf, uint32_t len) { out.append(reinterpret_cast<const char*>(buf), len); }
  std::string out;
  // Public so that a test can see how much of the request the server took.
  size_t pos_ = 0;

 private:
  std::string in_;
  bool open_ = true;
};

// The bytes of one ping call in the binary protocol. Only the sending half of the client runs, so
// no reply is waited for; in strict form this is 17 bytes: 4 of version and type, 4 of name
// length, the name, 4 of sequence id and the stop byte of the empty arguments.
std::string ping_call() {
  auto buffer = std::make_shared<TMemoryBuffer>();
  base_serviceClient(std::make_shared<TBinaryProtocol>(buffer)).send_ping();
  return buffer->getBufferAsString();
}

// Each header passed in must bring its own CRLF; the one added after them is the blank line that
// ends the head.
std::string post(const std::string& headers, const std::string& body) {
  return "POST /image HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

// Reads one call's name from the transport through the protocol, as the
// processor does.
std::string read_call(bounded_http_server_transport& http, const std::shared_ptr<bounded_http_server_transport>& t) {
  bounded_binary_protocol p(t);
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t seqid;
  p.readMessageBegin(name, type, seqid);
  // The arguments have to be read to their stop byte, or the end of the message would be declared
  // with part of the call still unread.
  base_service_ping_args args;
  args.read(&p);
  p.readMessageEnd();
  // Ends the request on the transport itself, which the protocol's readMessageEnd does not do;
  // body bytes left after the call are dropped here, so that the next read starts at the next
  // request.
  http.readEnd();
  return name;
}

TEST(bounded_http_transport, streams_calls_by_length_and_by_chunks_on_one_connection) {
  const std::string call = ping_call();
  std::string chunked;
  // Cuts the call into chunks of 5 bytes, so its 17 bytes become 5, 5, 5 and 2, and fields of the
  // message straddle chunk borders. Each size line also carries an extension, and a trailer
  // follows the last chunk; the reader has to skip both.
  for (size_t at = 0; at < call.size(); at += 5) {
    const std::string piece = call.substr(at, 5);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + ";ext=1\r\n" + piece + "\r\n";
  }
  chunked += "0\r\nTrailer: x\r\n\r\n";
  auto peer = std::make_shared<scripted>(
      "OPTIONS /image HTTP/1.1\r\nHost: x\r\n\r\n" + post("Content-Length: " + std::to_string(call.size()) + "\r\n", call) +
      post("Transfer-Encoding: chunked\r\n", chunked) +
      // A body longer than its call: the rest is dropped with the call.
      post("Content-Length: " + std::to_string(call.size() + 3) + "\r\n", call + "xyz") +
      post("content-length: " + std::to_string(call.size()) + "\r\n", call));
  auto http = std::make_shared<bounded_http_server_transport>(peer, 1 << 20);
  // Five requests but four calls: OPTIONS carries none, so the first read has to get past it to
  // the POST behind it.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read_call(*http, http), "ping") << i;
    http->write(reinterpret_cast<const uint8_t*>("answer"), 6);
    http->flush();
  }
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(peer->out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << peer->out;
  EXPECT_NE(peer->out.find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_NE(peer->out.find("\r\n\r\nanswer"), std::string::npos);
  EXPECT_TRUE(peer->isOpen());
}

// A reply past a piece goes out in chunks as it is written, never whole;
// an HTTP/1.0 peer, which reads no chunks, gets it whole with its length.
TEST(bounded_http_transport, a_large_reply_goes_out_in_chunks_as_it_is_written) {
  const std::string call = ping_call();
  std::string reply;
  // Counting numbers rather than one repeated byte, so that a lost, doubled or swapped piece shows
  // when the bodies are compared.
  for (int i = 0; reply.size() < 3 * bounded_http_server_transport::reply_piece; ++i) reply += std::to_string(i) + ",";
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    auto peer = std::make_shared<scripted>(std::string("POST /image ") + version + "\r\nContent-Length: " +
                                           std::to_string(call.size()) + "\r\n\r\n" + call);
    auto http = std::make_shared<bounded_http_server_transport>(peer, 1 << 20);
    EXPECT_EQ(read_call(*http, http), "ping");
    const bool chunks = std::string(version) == "HTTP/1.1";
    for (size_t at = 0; at < reply.size(); at += 1000) {
      const std::string piece = reply.substr(at, 1000);
      http->write(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<uint32_t>(piece.size()));
      // What is written past a piece is on its way before the reply ends.
      if (chunks) {
        // At most one piece may still be held back. The left side also counts the head and the
        // chunk framing, so the bound is a little looser than the body alone would give.
        EXPECT_GE(peer->out.size() + bounded_http_server_transport::reply_piece, at + piece.size());
      }
    }
    http->flush();
    const std::string& out = peer->out;
    const auto head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = out.substr(0, head_end);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    std::string body;
    if (!chunks) {
      EXPECT_NE(head.find("Content-Length: " + std::to_string(reply.size())), std::string::npos) << head;
      body = out.substr(head_end + 4);
    } else {
      EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      // Undoes the chunking by hand; the loop ends at the chunk of size 0, or at a failed
      // assertion when a size line has no end.
      for (size_t at = head_end + 4;;) {
        const auto line_end = out.find("\r\n", at);
        ASSERT_NE(line_end, std::string::npos);
        const size_t size = std::stoul(out.substr(at, line_end - at), nullptr, 16);
        if (size == 0) {
          // Taking the rest of the output also shows that nothing follows the last chunk.
          EXPECT_EQ(out.substr(line_end), "\r\n\r\n");
          break;
        }
        EXPECT_LE(size, 2 * bounded_http_server_transport::reply_piece);
        body += out.substr(line_end + 2, size);
        EXPECT_EQ(out.substr(line_end + 2 + size, 2), "\r\n");
        // Steps over the size line's CRLF, the data and its CRLF: for "3", CRLF, "abc", CRLF
        // starting at 100, line_end is 101 and the next chunk starts at 108.
        at = line_end + 2 + size + 2;
      }
    }
    EXPECT_EQ(body, reply);
  }
}

TEST(bounded_http_transport, refuses_what_it_cannot_bound_and_closes) {
  struct refusal {
    const char* what;
    std::string request;
    const char* status;
  };
  const std::string call = ping_call();
  const std::string long_line(20000, 'a');
  // The limit is 1048576 bytes. A size that can be read but passes it gets 413; one that does not
  // fit in 64 bits gets 400, as 2^64 does in decimal or as 17 hex digits. The two chunks add up to
  // 0x80000 + 0x80001 = 1048577, one byte too many, though each alone would fit.
  const refusal cases[] = {
      {"4 GiB by length", post("Content-Length: 4294967295\r\n", "data"), "413"},
      {"2^64 by length", post("Content-Length: 18446744073709551616\r\n", "data"), "400"},
      {"one chunk of ffffffff", post("Transfer-Encoding: chunked\r\n", "ffffffff\r\ndata"), "413"},
      {"a chunk size of 17 digits", post("Transfer-Encoding: chunked\r\n", "10000000000000000\r\ndata"), "400"},
      {"chunks that add up past the limit",
       post("Transfer-Encoding: chunked\r\n", "80000\r\n" + std::string(0x80000, 'z') + "\r\n80001\r\n"), "413"},
      {"a header line of 20000 bytes", post("X-Long: " + long_line + "\r\n", call), "400"},
      {"a request line of 20000 bytes", "POST /" + long_line + " HTTP/1.1\r\n\r\n", "400"},
      {"endless headers", "POST / HTTP/1.1\r\n" + [] {
         std::string h;
         // Each line is only 8 bytes, so unlike the cases above no single line is too long, and no
         // blank line ever ends the head.
         for (int i = 0; i < 500; ++i) h += "X-A: b\r\n";
         return h;
       }(), "400"},
      {"a GET", "GET / HTTP/1.1\r\n\r\n", "405"},
      {"not HTTP", "\x80\x01garbage\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, since a refusal closes it.
    auto peer = std::make_shared<scripted>(c.request);
    auto http = std::make_shared<bounded_http_server_transport>(peer, 1 << 20);
    uint8_t byte;
    try {
      // Some body bytes may come before the refusal, as with the first of the two chunks; a read
      // that returns 0 leaves the loop and counts as a failure.
      while (http->read(&byte, 1) == 1) {
      }
      ADD_FAILURE() << c.what << ": nothing refused";
    } catch (const TTransportException& e) {
      EXPECT_EQ(e.getType(), TTransportException::CORRUPTED_DATA) << c.what << ": " << e.what();
    }
    EXPECT_EQ(peer->out.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << ": " << peer->out;
    EXPECT_NE(peer->out.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_FALSE(peer->isOpen()) << c.what;
    EXPECT_LT(peer->pos_, size_t{0x80000 + 200}) << c.what << ": read on past the refusal";
  }
}

TEST(bounded_http_transport, a_peer_that_stops_mid_body_ends_the_connection) {
  auto peer = std::make_shared<scripted>(post("Content-Length: 100\r\n", "abc"));
  bounded_http_server_transport http(peer, 1 << 20);
  uint8_t buf[100];
  // Only 3 of the 100 announced bytes come, so readAll cannot be satisfied and has to throw rather
  // than return a short body.
  EXPECT_THROW(http.readAll(buf, 100), TTransportException);
}

}  // namespace
