/*
 * Turns image headers, journals and blocks into byte records and back, and packs several disk
 * ranges into one list. Each save and load runs inside guarded, so whatever throws below it ends
 * as false and a log line; the load functions then rewind the stream and compare the tag. The
 * block functions outside save and load, the list functions and the LZ4 decoders let record_error
 * reach their caller instead. Block data goes through stored(), which hides whether the bytes are
 * owned, borrowed from a caller or held in packed_.
 */
#include "common/image_format/image_records.hpp"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include "common/image_format/record_io.hpp"
#include "platform/memory.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace {

// Runs one save or load: every exception becomes false and an error line;
// a load leaves the stream at offset 0.
template <class F>
bool guarded(const wchar_t* source, F&& body) {
  // The body must do all its stream work in here: save_parts, check and the reader report trouble
  // by throwing, and this is where that becomes a return value.
  try {
    return body();
  } catch (...) {
    log_record_failure(source, std::current_exception());
    return false;
  }
}

// clear comes first because seekg does nothing on a stream whose fail bit is set, which a read
// past the end leaves behind. The loads call this after failures too, so the caller can read the
// same stream again.
void rewind(std::istream& in) {
  in.clear();
  in.seekg(0, std::ios::beg);
}

// LZ4 cannot make more than about 255 bytes out of one stored byte.
constexpr std::uint64_t max_lz4_ratio = 256;

}  // namespace

// Rethrows the captured exception to tell its type: a std::exception is logged with its text,
// anything else with a fixed line.
void log_record_failure(const wchar_t* source, const std::exception_ptr& error) {
  (void)source;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"std::exception: %s", tessel::from_utf8(e.what()));
  } catch (...) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown Exceptioin");
  }
}

// ---- image_file ----

bool image_file::save(std::ostream& out) {
  return guarded(L"imagex", [&] {
    record_writer w(out);
    // The order of this list is the stored order and must stay the same as in load. attributes has
    // to come before the fields below, since its markers decide whether the second-version fields
    // follow.
    for (const std::wstring* t : {&base, &name, &parent, &source, &replica_id, &attributes}) w.wide_text(*t);
    w.u64(size);
    w.u8(closed);
    w.u8(is_canceled);
    w.u8(reserved);
    w.u8(cdr);
    if (is_second_version()) {
      w.u32(buffer_size);
      w.u8(is_checkpoint);
      w.u32(magic);
    }
    return true;
  });
}

bool image_file::load(std::istream& in) {
  bool ok = guarded(L"imagex", [&] {
    record_reader r(in);
    // The fields are overwritten as they are read, so a load that fails midway leaves a mix of new
    // and earlier values. After this loop attributes is the stored one, and is_second_version
    // answers for the record rather than for the object as it was.
    for (std::wstring* t : {&base, &name, &parent, &source, &replica_id, &attributes}) *t = r.wide_text();
    size = r.u64();
    closed = r.u8();
    is_canceled = r.u8();
    reserved = r.u8();
    cdr = r.u8();
    if (is_second_version()) {
      buffer_size = r.u32();
      is_checkpoint = r.u8();
      // The tag may be absent from the end of the record. magic then keeps the value it had before
      // the load, which in a newly made object is the expected tag, so the comparison below still
      // succeeds.
      if (r.remaining() >= 4) magic = r.u32();
    } else {
      buffer_size = 0;
    }
    return true;
  });
  rewind(in);
  return ok && magic == image_file_tag;
}

std::wstring image_file::get_block_name(std::uint64_t number) const {
  // Eight digits is a minimum width: block 42 of "disk" becomes "disk-00000042", while 123456789
  // keeps its nine digits.
  return tessel::wformat(L"%s-%08llu", name, static_cast<unsigned long long>(number));
}

// Without a brace find gives npos and substr returns the whole text. For
// ".v1.cdp{.non_cache_mode}" the markers are ".v1.cdp", so words inside a comment cannot switch a
// mode on.
std::wstring image_file::markers() const { return attributes.substr(0, attributes.find(L'{')); }

bool image_file::is_second_version() const { return markers().find(L".v1") != std::wstring::npos; }

bool image_file::is_non_cache_mode() const { return markers().find(L".non_cache_mode") != std::wstring::npos; }

// Non-cache mode implies direct mode, but ".cdp" alone does not make is_non_cache_mode true.
bool image_file::is_direct_mode() const {
  return markers().find(L".cdp") != std::wstring::npos || is_non_cache_mode();
}

std::wstring image_file::get_comment() const {
  std::size_t at = attributes.find(L'{');
  return at == std::wstring::npos ? std::wstring() : attributes.substr(at);
}

// ---- image_journal ----

bool image_journal::save(std::ostream& out) {
  return guarded(L"imagex", [&] {
    record_writer w(out);
    w.wide_text(name);
    w.u64(block_count);
    w.u8(closed);
    // The count is stored in bytes, so eight times the number of tags must fit 32 bits: 536870911
    // tags are the most accepted.
    if (tags.size() > std::numeric_limits<std::uint32_t>::max() / 8) throw record_error("too many tags");
    w.u32(static_cast<std::uint32_t>(tags.size() * 8));
    for (std::uint64_t t : tags) w.u64(t);
    w.u32(magic);
    return true;
  });
}

bool image_journal::load(std::istream& in) {
  bool ok = guarded(L"imagex", [&] {
    record_reader r(in);
    name = r.wide_text();
    block_count = r.u64();
    closed = r.u8();
    // Optional fields can be missing only from the end: the first four bytes after closed are
    // taken as the byte count, even when the list is empty. When they are missing, tags keeps its
    // earlier content.
    if (r.remaining() >= 4) {
      std::uint32_t n = r.u32();
      // Three tags announce 24 bytes; a count of 20 would cut the third in half and is refused.
      // Both tests come before reserve, so the memory asked for is bounded by what the stream
      // really holds.
      if (n % 8 != 0) throw record_error("a tag list of " + std::to_string(n) + " bytes");
      if (n > r.remaining()) throw record_error("a tag list longer than the journal");
      // Collected apart and moved in at the end, so a read that fails partway leaves the previous
      // tags whole.
      std::vector<std::uint64_t> read;
      read.reserve(n / 8);
      for (std::uint32_t i = 0; i < n / 8; ++i) read.push_back(r.u64());
      tags = std::move(read);
    }
    if (r.remaining() >= 4) magic = r.u32();
    return true;
  });
  rewind(in);
  return ok && magic == image_journal_tag;
}

// ---- image_block ----

std::string image_block::head(std::uint32_t stored_size) const {
  std::string h;
  put_u64(h, start);
  put_u32(h, length);
  h.push_back(static_cast<char>(compressed));
  put_u32(h, stored_size);
  return h;
}

std::string image_block::tail() const {
  std::string t;
  put_u32(t, magic);
  return t;
}

// The data piece is a view of stored(), not a copy, so the block and any buffer it refers to must
// stay alive and unchanged until the pieces are written. Unlike save, this throws when the size
// does not fit its 32-bit field.
image_block::parts image_block::save_parts() const {
  parts p;
  p.data = stored();
  if (p.data.size() > std::numeric_limits<std::uint32_t>::max()) throw record_error("data beyond 4 GiB");
  p.head = head(static_cast<std::uint32_t>(p.data.size()));
  p.tail = tail();
  return p;
}

bool image_block::save(std::ostream& out) {
  return guarded(L"imagex", [&] {
    record_writer w(out);
    parts p = save_parts();
    w.raw(p.head.data(), p.head.size());
    w.raw(p.data.data(), p.data.size());
    w.raw(p.tail.data(), p.tail.size());
    return true;
  });
}

bool image_block::load(std::istream& in) { return load(in, false); }

bool image_block::load(std::istream& in, bool empty_payload_allowed) {
  bool ok = guarded(L"imagex", [&] {
    record_reader r(in);
    start = r.u64();
    length = r.u32();
    compressed = r.u8();
    std::uint32_t n = r.u32();
    // Forgets the buffer left by refer, from_data or an earlier load. Otherwise stored() would go
    // on returning the old bytes, and check would measure those instead of what was just read.
    referring_ = false;
    packed_.reset();
    if (payload_room) {
      // The announced size is compared with what is left before payload_room is called, so a false
      // size never leads to a request for that much memory.
      if (n > r.remaining()) throw record_error("a block whose data runs past the record");
      char* room = payload_room(n);
      if (!room) throw record_error("no memory for a block of " + std::to_string(n) + " bytes");
      r.bytes(n, room);
      // The owned data is emptied because the block now refers to the room; the room's owner has
      // to keep it alive as long as the block's bytes are used.
      data.clear();
      refer(std::string_view(room, n));
    } else {
      r.bytes(n, data);
    }
    if (r.remaining() >= 4) magic = r.u32();
    // check would refuse an uncompressed block of length 4096 without data, since 0 is not 4096.
    // The flag lets that case through; with any stored byte, or with the compression flag set, the
    // full check still applies.
    if (!(empty_payload_allowed && n == 0 && !compressed)) check();
    return true;
  });
  rewind(in);
  return ok && magic == image_block_tag;
}

void image_block::check() const {
  std::size_t n = stored().size();
  if (compressed > 1) throw record_error("a block with the compression flag " + std::to_string(compressed));
  if (length > max_block_length) throw record_error("a block of " + std::to_string(length) + " bytes");
  if (!compressed && n != length)
    throw record_error("a stored block of " + std::to_string(n) + " bytes that stands for " +
                       std::to_string(length));
  // The ratio test refuses impossible lengths before anyone allocates for them: 3906 stored bytes
  // can stand for at most 999936, so a length of 1000000 fails, while 3907 bytes allow 1000192 and
  // pass. Whether the data really decodes to length is found out only by expanding it.
  if (compressed && (n == 0 || length > n * max_lz4_ratio))
    throw record_error("a compressed block of " + std::to_string(n) + " bytes that stands for " +
                       std::to_string(length));
}

// Who owns the bytes depends on the outcome. A compressed block holds its own buffer through
// packed_, and copies of the block share it; an uncompressed one points into the caller's data,
// which must then outlive the block.
std::shared_ptr<image_block> image_block::from_data(std::uint64_t start, std::string_view data) {
  auto b = std::make_shared<image_block>();
  b->start = start;
  b->length = static_cast<std::uint32_t>(data.size());
  // Compressed into a buffer the block keeps and refers to: its pages are
  // touched only as far as the result goes, and nothing is copied after.
  std::size_t n = 0;
  if (!data.empty()) {
    b->packed_.reset(new char[data.size()]);
    platform::prefer_large_pages(b->packed_.get(), data.size());
    n = lz4_compress_into(data, b->packed_.get(), data.size());
  }
  // A result of 0 means LZ4 gave nothing that fits. A result as large as the input is turned down
  // too, as it would cost decoding and save no space; in both cases compressed stays 0.
  if (n != 0 && n < data.size()) {
    b->refer(std::string_view(b->packed_.get(), n));
    b->compressed = 1;
  } else {
    b->packed_.reset();
    b->refer(data);
  }
  return b;
}

std::string image_block::expand() const {
  check();
  if (compressed) return lz4_expand(stored(), length);
  return std::string(stored());
}

void image_block::expand_into(char* out) const {
  check();
  if (compressed) return lz4_expand_into(stored(), length, out);
  const std::string_view s = stored();
  // When the bytes were loaded straight into out, source and target are the same address; memcpy
  // does not allow overlapping ranges, so that copy is skipped.
  if (s.data() != out && !s.empty()) std::memcpy(out, s.data(), s.size());
}

// ---- packed lists and LZ4 ----

std::vector<block_range> read_packed_block_list(std::string_view bytes) {
  std::vector<block_range> out;
  for (const block_range_view& v : read_packed_block_views(bytes)) {
    block_range e;
    e.start = v.start;
    e.length = v.length;
    e.data.assign(v.data);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<block_range_view> read_packed_block_views(std::string_view bytes) {
  std::vector<block_range_view> out;
  std::size_t at = 0;
  auto need = [&](std::size_t n, const char* what) {
    // at never passes the end, because each advance is preceded by a call to this. The subtraction
    // therefore cannot wrap, whereas at + n could on a narrow size type.
    if (n > bytes.size() - at) throw record_error(std::string("a packed list that ends inside ") + what);
  };
  need(4, "its count");
  std::uint32_t count = get_u32(bytes.data());
  at = 4;
  // Each entry takes at least 16 bytes: never believe a count that cannot fit.
  if (count > (bytes.size() - at) / 16)
    throw record_error("a packed list that announces " + std::to_string(count) + " entries in " +
                       std::to_string(bytes.size()) + " bytes");
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    need(16, "an entry");
    block_range_view e;
    e.start = get_u64(bytes.data() + at);
    e.length = get_u32(bytes.data() + at + 8);
    std::uint32_t size = get_u32(bytes.data() + at + 12);
    at += 16;
    need(size, "an entry's data");
    if (size != e.length)
      throw record_error("a packed entry of " + std::to_string(size) + " bytes that stands for " +
                         std::to_string(e.length));
    e.data = bytes.substr(at, size);
    at += size;
    out.push_back(e);
  }
  // The entries must use up the bytes exactly: one entry of 512 bytes makes a list of 4 + 16 + 512
  // = 532 bytes, and a longer input is refused.
  if (at != bytes.size())
    throw record_error("a packed list followed by " + std::to_string(bytes.size() - at) + " stray bytes");
  return out;
}

void serialize_batch(const std::vector<block_range>& records, std::string& out) {
  out.clear();
  std::size_t total = 4;
  for (const block_range& r : records) total += 16 + r.data.size();
  // Sized exactly up front, so add never has to grow the buffer here and out ends as the list with
  // no spare bytes behind it.
  out.resize(total);
  packed_list_builder list(out);
  for (const block_range& r : records) {
    if (!r.data.empty())
      std::memcpy(list.add(r.start, r.length, static_cast<std::uint32_t>(r.data.size())), r.data.data(), r.data.size());
    else
      list.add(r.start, r.length, 0);
  }
}

namespace {
constexpr std::size_t entry_head = 16;

void store_u32(char* at, std::uint32_t v) {
  // Shifting writes the lowest byte first whatever the byte order of the machine: 0x01020304 is
  // stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
void store_u64(char* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
}  // namespace

packed_list_builder::packed_list_builder(std::string& out) : out_(out) {
  // Makes room for the count that opens the list. A larger buffer keeps its size and old bytes, so
  // users of the list must go by size(), not by the string's length.
  if (out_.size() < used_) out_.resize(used_);
  set_count();
}

void packed_list_builder::set_count() { store_u32(out_.data(), count_); }

char* packed_list_builder::add(std::uint64_t start, std::uint32_t length, std::uint32_t size) {
  const std::size_t needed = used_ + entry_head + size;
  // Growing by at least half keeps the number of reallocations low over many entries. A
  // reallocation moves the whole list, which is why a pointer from an earlier add no longer holds.
  if (out_.size() < needed) out_.resize(std::max(needed, out_.size() + out_.size() / 2));
  char* head = out_.data() + used_;
  store_u64(head, start);
  store_u32(head + 8, length);
  store_u32(head + 12, size);
  last_ = used_;
  used_ = needed;
  ++count_;
  set_count();
  return head + entry_head;
}

void packed_list_builder::shorten_last(std::uint32_t size) {
  // The count takes the first four bytes, so no entry can begin at 0 and 0 can mean that there is
  // none to change.
  if (last_ == 0) return;
  char* head = out_.data() + last_;
  store_u32(head + 8, size);
  store_u32(head + 12, size);
  // The next entry starts right after the shortened data and overwrites the rest; the buffer
  // itself does not shrink.
  used_ = last_ + entry_head + size;
}

void packed_list_builder::drop_last() {
  if (last_ == 0) return;
  used_ = last_;
  // Only one entry can be taken back: where the one before it begins is not remembered, so a
  // second call in a row does nothing.
  last_ = 0;
  --count_;
  set_count();
}

std::string write_packed_block_list(const std::vector<block_range>& ranges) {
  std::string out;
  serialize_batch(ranges, out);
  return out;
}

std::string lz4_expand(std::string_view compressed, std::uint32_t length) {
  // These limits are tested here as well as in lz4_expand_into, so that a false length is refused
  // before the string is allocated. The other function repeats them because expand_into reaches it
  // directly.
  if (compressed.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) || length > max_block_length)
    throw record_error("a compressed block too large to decode");
  if (static_cast<std::uint64_t>(length) > compressed.size() * max_lz4_ratio)
    throw record_error("a compressed block that cannot stand for " + std::to_string(length) + " bytes");
  std::string out(length, '\0');
  lz4_expand_into(compressed, length, out.data());
  return out;
}

void lz4_expand_into(std::string_view compressed, std::uint32_t length, char* out) {
  if (compressed.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) || length > max_block_length)
    throw record_error("a compressed block too large to decode");
  if (static_cast<std::uint64_t>(length) > compressed.size() * max_lz4_ratio)
    throw record_error("a compressed block that cannot stand for " + std::to_string(length) + " bytes");
  int n = LZ4_decompress_safe(compressed.data(), out, static_cast<int>(compressed.size()), static_cast<int>(length));
  // Decoding cleanly to fewer bytes also counts as failure, since the end of out would then hold
  // bytes that are not the block's content.
  if (n < 0 || static_cast<std::uint32_t>(n) != length)
    throw record_error("a compressed block that does not decode to its " + std::to_string(length) + " bytes");
}

std::size_t lz4_compress_into(std::string_view data, char* out, std::size_t capacity) {
  if (data.empty() || data.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return 0;
  // LZ4 takes sizes as int. Lowering the capacity only narrows the room offered, so a result that
  // fits is still complete.
  if (capacity > static_cast<std::size_t>(std::numeric_limits<int>::max())) capacity = std::numeric_limits<int>::max();
  const int n = LZ4_compress_default(data.data(), out, static_cast<int>(data.size()), static_cast<int>(capacity));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string lz4_compress(std::string_view data, std::size_t capacity) {
  if (data.empty() || data.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return {};
  if (capacity > static_cast<std::size_t>(std::numeric_limits<int>::max())) capacity = std::numeric_limits<int>::max();
  // Uninitialised scratch: the compressor writes it, only the result is copied.
  // Both it and the result are backed by large pages where they are large.
  std::unique_ptr<char[]> scratch(new char[capacity]);
  platform::prefer_large_pages(scratch.get(), capacity);
  const std::size_t n = lz4_compress_into(data, scratch.get(), capacity);
  if (n == 0) return {};
  std::string packed;
  // Reserved before assign, so that the copy lands in the memory prepared for it instead of in an
  // allocation made by assign.
  platform::reserve_in_large_pages(packed, n);
  packed.assign(scratch.get(), n);
  return packed;
}

}  // namespace server
