/*
 * Serves HTTP/1.1 over TLS: serve() takes one accepted socket, does the handshake, then loops over
 * read_request(), the handler and write_all() until a read or write fails, the client asks to
 * close, or the listener is stopping. One tls_reader lasts for the whole connection, because bytes
 * read past one request belong to the next. A request that cannot be parsed ends the connection
 * without a response, while a std::exception from the handler becomes a 500. Connections share one
 * TLS context, which must outlive their threads.
 */
#include "peers/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velmor_test::peers {
namespace {

constexpr std::size_t max_header_bytes = 64 * 1024;
constexpr std::size_t max_body_bytes = 256u * 1024 * 1024;

// Buffered reading from one TLS connection.
class tls_reader {
 public:
  explicit tls_reader(SSL* ssl) : ssl_(ssl) {}
  // A line without its CRLF; false at the end of the stream.
  bool line(std::string& out, std::size_t limit = max_header_bytes) {
    out.clear();
    for (;;) {
      auto pos = buffer_.find("\r\n");
      if (pos != std::string::npos) {
        out = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 2);
        return true;
      }
      // The limit is tested only while no CRLF is buffered, so a line that never ends stops the
      // read instead of growing the buffer forever.
      if (buffer_.size() > limit || !fill()) return false;
    }
  }
  // Appends to out, so successive chunks collect in one body. On false, out is unchanged.
  bool bytes(std::string& out, std::size_t n) {
    while (buffer_.size() < n)
      if (!fill()) return false;
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
  }

 private:
  bool fill() {
    char chunk[16384];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    // An orderly close and an error both count as the end of the stream.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  SSL* ssl_;
  std::string buffer_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  // For " a b ", b is 1 and e is 3, so three characters are kept: "a b".
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool write_all(SSL* ssl, const std::string& data);

bool read_request(SSL* ssl, tls_reader& in, http_request& req) {
  std::string line;
  if (!in.line(line) || line.empty()) return false;
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = line.substr(0, sp1);
  // For "GET /x HTTP/1.1", sp1 is 3 and sp2 is 6, so the path is the two characters from 4. The
  // version is not examined.
  req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t header_bytes = 0;
  for (;;) {
    if (!in.line(line)) return false;
    header_bytes += line.size();
    // line() bounds one line; this bounds the sum of all header lines.
    if (header_bytes > max_header_bytes) return false;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    // Splitting at the first colon keeps "a:80" whole in "Host: a:80". A repeated name keeps its
    // last value.
    req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  // A client that waits for leave to send its body gets it at once.
  auto expect = req.headers.find("expect");
  if (expect != req.headers.end() && lower(expect->second) == "100-continue" &&
      !write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  auto te = req.headers.find("transfer-encoding");
  if (te != req.headers.end() && lower(te->second) == "chunked") {
    req.chunked = true;
    for (;;) {
      if (!in.line(line)) return false;
      std::size_t size = 0;
      try {
        // Parsing stops at the first character that is not hexadecimal, so "1a;x=1" gives 26 and
        // the chunk extension is ignored.
        size = std::stoul(line, nullptr, 16);
      } catch (...) {
        return false;
      }
      // Comparing with the room left avoids a sum that could overflow; the body never exceeds the
      // maximum, so the subtraction cannot wrap.
      if (size > max_body_bytes - req.body.size()) return false;
      if (size == 0) {
        do {  // trailers up to the empty line
          if (!in.line(line)) return false;
        } while (!line.empty());
        return true;
      }
      // The CRLF that closes a chunk reads as an empty line; anything else means the size and the
      // data disagree.
      if (!in.bytes(req.body, size) || !in.line(line) || !line.empty()) return false;
    }
  }
  auto cl = req.headers.find("content-length");
  if (cl != req.headers.end()) {
    std::size_t size = 0;
    try {
      size = std::stoul(cl->second);
    } catch (...) {
      return false;
    }
    if (size > max_body_bytes) return false;
    return in.bytes(req.body, size);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool write_all(SSL* ssl, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // SSL_write takes an int length, so data goes out in slices of at most 1 MiB.
    int n = SSL_write(ssl, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace {
SSL_CTX* load_context(const certificate_files& certificates) {
  // A client that goes away while the answer is written is that
  // connection's end, not the test's.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certificates.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certificates.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    throw std::runtime_error("test HTTPS server: cannot load the certificate");
  }
  return ctx;
}
}  // namespace

// listener_ is the last member declared, so the handler and context are ready before a connection
// can reach serve().
https_server::https_server(const certificate_files& certificates, handler h, int port)
    : handler_(std::move(h)), ctx_(load_context(certificates)), listener_([this](int fd) { serve(fd); }, port) {}

https_server::~https_server() {
  // The connection threads use ctx_, so they must have ended before it is freed.
  stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void https_server::stop() { listener_.stop(); }

void https_server::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    tls_reader in(ssl);
    for (;;) {
      http_request req;
      if (listener_.stopping() || !read_request(ssl, in, req)) break;
      http_response res;
      try {
        res = handler_(req);
      } catch (const std::exception& e) {
        res.status = 500;
        res.body = e.what();
      }
      // Counted before the response is written, so a client holding its answer finds it included
      // in requests().
      ++requests_;
      std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
                         "\r\nContent-Type: " + res.content_type +
                         "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n\r\n";
      if (!write_all(ssl, head + res.body)) break;
      auto c = req.headers.find("connection");
      if (c != req.headers.end() && lower(c->second) == "close") break;
    }
    SSL_shutdown(ssl);
  }
  // This does not close fd: SSL_set_fd leaves the socket with the caller.
  SSL_free(ssl);
}

}  // namespace velmor_test::peers
