/*
 * Reads and writes a disk image exported over NBD, through one libnbd handle per object. open
 * checks the address, restricts what libnbd may connect to, connects, and records the export's
 * size, request limit and abilities, which later calls rely on. Reads go out one request at a
 * time, while a write is cut into data and zero commands that are sent first and then awaited. The
 * sector calls convert to bytes and use the same two paths.
 */
#include "common/disk/nbd_rw.hpp"

#include <libnbd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace disk {

namespace {

// qemu-nbd's announced largest request, and libnbd's own ceiling below 64 MiB.
constexpr std::uint32_t default_max_request = 32u << 20;
// Runs of whole zero units of this size go out as write-zeroes.
constexpr std::uint32_t zero_unit = 64u << 10;

// Compares the block with itself shifted by one byte: if the first byte is 0 and each byte equals
// its neighbour, all are 0. An empty block counts as zero.
bool all_zero(const char* p, std::uint32_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// libnbd keeps the error of the latest call on the calling thread, so this has to run before any
// other libnbd call, nbd_close included.
void error_line(const char* what, const std::string& uri) {
  const char* e = nbd_get_error();
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"nbd %s %s: %s (%d)", tessel::from_utf8(what),
                    tessel::from_utf8(uri), tessel::from_utf8(e ? e : ""), nbd_get_errno());
}

}  // namespace

bool nbd_rw::usable_uri(const std::string& uri, std::string& why) {
  const std::string scheme = "nbd://";
  if (uri.compare(0, scheme.size(), scheme) != 0) {
    why = "not an nbd:// address";
    return false;
  }
  if (uri.find_first_of("?#@\\ \t\r\n") != std::string::npos) {
    why = "an nbd address with a query, fragment, user or blank";
    return false;
  }
  const std::size_t start = scheme.size();
  const std::size_t slash = uri.find('/', start);
  const std::string authority = uri.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  const std::size_t colon = authority.rfind(':');
  if (authority.empty() || colon == std::string::npos || colon == 0 || authority[0] == '[') {
    why = "an nbd address without host and port";
    return false;
  }
  const std::string port = authority.substr(colon + 1);
  // At most five digits, so std::stol below can neither throw nor overflow.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    why = "an nbd address without a port number";
    return false;
  }
  const long p = std::stol(port);
  if (p < 1 || p > 65535) {
    why = "an nbd port outside 1 to 65535";
    return false;
  }
  if (authority.substr(0, colon).find(':') != std::string::npos) {
    why = "an nbd host with a colon";
    return false;
  }
  return true;
}

std::shared_ptr<nbd_rw> nbd_rw::open(const std::string& uri, bool writable) {
  std::string why;
  if (!usable_uri(uri, why)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"nbd open %s: %s", tessel::from_utf8(uri),
                      tessel::from_utf8(why));
    return nullptr;
  }
  nbd_handle* h = nbd_create();
  if (!h) {
    error_line("create", uri);
    return nullptr;
  }
  // The limits must be set before nbd_connect_uri, which applies them while it handles the
  // address: TCP only, no TLS, no local files named by the address.
  if (nbd_set_uri_allow_transports(h, LIBNBD_ALLOW_TRANSPORT_TCP) == -1 || nbd_set_uri_allow_local_file(h, false) == -1 ||
      nbd_set_uri_allow_tls(h, LIBNBD_TLS_DISABLE) == -1 || nbd_connect_uri(h, uri.c_str()) == -1) {
    error_line("connect", uri);
    nbd_close(h);
    return nullptr;
  }
  // From here rw owns the handle, so the early returns below close it through the destructor and
  // must not call nbd_close themselves.
  std::shared_ptr<nbd_rw> rw(new nbd_rw(h, uri, writable));
  const std::int64_t size = nbd_get_size(h);
  if (size < 0) {
    error_line("size", uri);
    return nullptr;
  }
  rw->size_ = static_cast<std::uint64_t>(size);
  // Zero (no limit announced) and -1 (an error) both select the 32 MiB default; a larger announced
  // limit is lowered to it.
  const std::int64_t max = nbd_get_block_size(h, LIBNBD_SIZE_MAXIMUM);
  rw->max_request_ = max > 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(max, default_max_request))
                             : default_max_request;
  // These calls answer -1 on error, so comparing with 1 treats an unknown ability as absent.
  rw->can_flush_ = nbd_can_flush(h) == 1;
  rw->can_zero_ = nbd_can_zero(h) == 1;
  if (writable && nbd_is_read_only(h) == 1) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"nbd open %s: the export only reads", tessel::from_utf8(uri));
    return nullptr;
  }
  return rw;
}

nbd_rw::nbd_rw(nbd_handle* h, std::string uri, bool writable) : h_(h), uri_(std::move(uri)), writable_(writable) {}

nbd_rw::~nbd_rw() {
  if (h_) nbd_close(h_);
}

std::wstring nbd_rw::path() const { return tessel::from_utf8(uri_); }

bool nbd_rw::read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) {
  bytes_read = 0;
  // An empty read exactly at the end succeeds; one past the end fails.
  if (offset > size_ || (offset == size_ && length > 0)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"nbd read %s: offset %llu past the end (%llu)",
                      tessel::from_utf8(uri_), static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(size_));
    return false;
  }
  // A read that crosses the end is short, as a file's.
  const std::uint64_t wanted = std::min<std::uint64_t>(length, size_ - offset);
  auto* out = static_cast<char*>(buffer);
  while (bytes_read < wanted) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted - bytes_read, max_request_));
    // On failure bytes_read keeps the total of the requests that had succeeded.
    if (nbd_pread(h_, out + bytes_read, n, offset + bytes_read, 0) == -1) {
      error_line("read", uri_);
      return false;
    }
    bytes_read += n;
  }
  return true;
}

bool nbd_rw::write(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& bytes_written) {
  bytes_written = 0;
  if (!writable_) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"nbd write %s: opened for reading only", tessel::from_utf8(uri_));
    return false;
  }
  // Unlike a read, a write that crosses the end is refused whole. The check subtracts instead of
  // adding, so a large offset cannot wrap round.
  if (offset > size_ || length > size_ - offset) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"nbd write %s: %u bytes at %llu pass the end (%llu)",
                      tessel::from_utf8(uri_), length, static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(size_));
    return false;
  }
  // One call's commands go out together and are awaited together: data
  // runs as writes, runs of whole zero units as write-zeroes where the
  // export offers them; each at most the export's largest request.
  const auto* in = static_cast<const char*>(buffer);
  struct command {
    std::int64_t cookie;
    std::uint32_t length;
  };
  std::vector<command> sent;
  bool ok = true;
  // Units are counted from the start of each run, and the last may be shorter. With zeroes on
  // offer, 64 KiB of data, 128 KiB of zeroes and 8 KiB of data become three commands: a write, a
  // write-zeroes and a write.
  for (std::uint32_t at = 0; at < length && ok;) {
    auto unit_at = [&](std::uint32_t from) {
      return std::min<std::uint32_t>({zero_unit, length - from});
    };
    const bool zero = can_zero_ && all_zero(in + at, unit_at(at));
    std::uint32_t end = at;
    while (end < length && end - at < max_request_) {
      const std::uint32_t n = std::min<std::uint32_t>(unit_at(end), max_request_ - (end - at));
      // The run ends where the kind of content changes. Without can_zero_ both sides are false, so
      // only the request limit or the end of the buffer cuts the data.
      if ((can_zero_ && all_zero(in + end, n)) != zero) break;
      end += n;
    }
    const std::int64_t cookie =
        zero ? nbd_aio_zero(h_, end - at, offset + at, NBD_NULL_COMPLETION, 0)
             : nbd_aio_pwrite(h_, in + at, end - at, offset + at, NBD_NULL_COMPLETION, 0);
    if (cookie == -1) {
      error_line("write", uri_);
      ok = false;
    } else {
      sent.push_back({cookie, end - at});
    }
    at = end;
  }
  bool waited = true;
  // Runs even after a failed send, because the commands already sent still read from the caller's
  // buffer.
  for (const auto& c : sent) {
    int done = 0;
    // The query answers 1 when done, 0 while in flight and -1 on failure; nbd_poll with -1 waits
    // without a timeout for the connection to make progress.
    while (waited && (done = nbd_aio_command_completed(h_, c.cookie)) == 0)
      if (nbd_poll(h_, -1) == -1) waited = false;
    if (done != 1) {
      // Only the first failure is logged, but the later commands are still collected.
      if (ok) error_line("write", uri_);
      ok = false;
      continue;
    }
    // Counts in sending order up to the first failure, and stays 0 if a send failed. On failure it
    // can therefore be less than what reached the export.
    if (ok) bytes_written += c.length;
  }
  return ok && bytes_written == length;
}

bool nbd_rw::read_sectors(std::uint64_t first, std::uint32_t count, void* buffer, std::uint32_t& sectors_read) {
  sectors_read = 0;
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sector_size();
  // The byte count has to fit the 32-bit length of read, and the start must not overflow 64 bits
  // when multiplied.
  if (bytes > 0xFFFFFFFFull || first > (~0ull) / sector_size()) return false;
  std::uint32_t done = 0;
  const bool ok = read(first * sector_size(), static_cast<std::uint32_t>(bytes), buffer, done);
  sectors_read = done / sector_size();
  // A short read at the end of the export is a failure here, though sectors_read still tells how
  // many whole sectors arrived.
  return ok && done == bytes;
}

bool nbd_rw::write_sectors(std::uint64_t first, const void* buffer, std::uint32_t count,
                           std::uint32_t& sectors_written) {
  sectors_written = 0;
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sector_size();
  if (bytes > 0xFFFFFFFFull || first > (~0ull) / sector_size()) return false;
  std::uint32_t done = 0;
  const bool ok = write(first * sector_size(), buffer, static_cast<std::uint32_t>(bytes), done);
  sectors_written = done / sector_size();
  // No length check is needed as in read_sectors, since write returns true only when everything
  // was written.
  return ok;
}

// Opens a second connection with its own handle, so it can fail and return null.
std::shared_ptr<universal_rw> nbd_rw::clone() { return open(uri_, writable_); }

bool nbd_rw::flush() {
  // With nothing to flush, or an export that does not offer flushing, this reports success without
  // a request.
  if (!writable_ || !can_flush_) return true;
  if (nbd_flush(h_, 0) == -1) {
    error_line("flush", uri_);
    return false;
  }
  return true;
}

}  // namespace disk
