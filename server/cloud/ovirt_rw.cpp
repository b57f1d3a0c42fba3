/*
 * Reads and writes one oVirt disk through HTTP range requests against an image transfer that the
 * engine opens. A transfer_session asks the engine for a transfer, polls until the transfer has a
 * URL, and then extends the ticket from a background thread while data moves. The plain modes go
 * straight to that URL. The cached upload mode starts with a download transfer for reads, collects
 * writes in a local_cache file and changes to an upload transfer when it is flushed. ovirt_rw is a
 * thin handle on a shared session, and releasing the last handle ends the transfer and deletes the
 * cache file.
 */
#include "server/cloud/ovirt_rw.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/webdav/http_client.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "server/cloud/cloud_op.hpp"
#include "server/cloud/ovirt_request.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server::clouds {

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t piece_limit = 0x800000;  // no GET or PUT carries more
// With 64 KiB blocks a full run is 128 * 65536 = 8388608 bytes, exactly piece_limit, so
// upload_with sends a run as one PUT.
constexpr std::uint32_t run_blocks = 128;         // 8 MiB runs in the flush

// Phases after which a transfer holds nothing any more.
const std::set<std::string> ended_phases{"finished",       "finished_success", "finished_failure",
                                         "cancelled",      "failed",           "cancelled_system",
                                         "cancelled_user", "finished_cleanup"};

// What cleanup_existing_transfers skips: the ended phases, and a transfer already on its way to a
// successful end, which needs no second finalize.
bool left_alone(const std::string& phase) { return phase == "finalizing_success" || ended_phases.count(phase); }

std::wstring w(const std::string& s) { return tessel::from_utf8(s); }
std::wstring curl_text(CURLcode code) { return w(curl_easy_strerror(code)); }

// Takes the scheme in any letter case. The transfer URL carries the ticket, so get_session_url
// refuses one that would send it unencrypted. tolower is given an unsigned char because negative
// values are undefined for it.
bool starts_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string head = url.substr(0, 8);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "https://";
}

// The value of the last "Content-Range" header of the answer's headers.
std::string content_range(const std::string& headers) {
  std::string found;
  std::size_t at = 0;
  while (at < headers.size()) {
    std::size_t end = headers.find('\n', at);
    // A last line without a newline still counts; at then lies past the end and the loop stops.
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(at, end - at);
    at = end + 1;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-range") continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    found = value;
  }
  return found;
}

// "bytes a-b/..." -> (a, b); false when it is not of that form.
bool parse_range(const std::string& value, std::uint64_t& first, std::uint64_t& last) {
  if (value.rfind("bytes ", 0) != 0) return false;
  const std::string r = value.substr(6);
  auto dash = r.find('-');
  auto slash = r.find('/');
  // The last test demands at least one character between dash and slash. In "0-4095/8192" the dash
  // is at 1 and the slash at 6, so a becomes "0" and b "4095". The total after the slash is not
  // looked at.
  if (dash == std::string::npos || slash == std::string::npos || dash == 0 || slash < dash + 2) return false;
  // At most 19 digits: the largest such number, 10^19 - 1, still fits 64 bits, so stoull below
  // cannot throw for range.
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string a = r.substr(0, dash), b = r.substr(dash + 1, slash - dash - 1);
  if (!digits(a) || !digits(b)) return false;
  first = std::stoull(a);
  last = std::stoull(b);
  return last >= first;
}

}  // namespace

// Makes a transfer URL fit for the log by replacing its last path segment, which is the ticket:
// "/images/abc?x" becomes "/images/<ticket>?x". A URL with no slash after its host part has no
// such segment and comes back unchanged.
std::string masked_transfer_url(const std::string& url) {
  std::size_t end = url.find_first_of("?#");
  if (end == std::string::npos) end = url.size();
  std::size_t slash = url.rfind('/', end == 0 ? 0 : end - 1);
  std::size_t authority = url.find("://");
  if (slash == std::string::npos || (authority != std::string::npos && slash < authority + 3)) return url;
  return url.substr(0, slash + 1) + "<ticket>" + url.substr(end);
}

// ---------------------------------------------------------------- local_cache

std::uint64_t local_cache::chunk_size_for(std::uint64_t size) {
  // Larger disks get larger chunks, which keeps the number of map entries down. The limits are
  // inclusive: 128 GiB still has 1 MiB chunks, at most 131072 of them, while a 3 TiB disk gets 8
  // MiB chunks, at most 393216. An unknown size of 0 takes the smallest chunk.
  if (size <= 0x2000000000ULL) return 0x100000;
  if (size <= 0x8000000000ULL) return 0x200000;
  if (size <= 0x20000000000ULL) return 0x400000;
  if (size <= 0x40000000000ULL) return 0x800000;
  if (size <= 0xa0000000000ULL) return 0x1000000;
  return 0x2000000;
}

// Starts an empty cache at the path, discarding what an earlier one left there. The chunk size is
// fixed here from the size given and does not follow a later correction of the disk size; offsets
// stay valid because they are split by chunk_size_ alone.
bool local_cache::open(const std::string& path, std::uint64_t disk_size) {
  chunk_size_ = chunk_size_for(disk_size);
  blocks_per_chunk_ = static_cast<std::uint32_t>(chunk_size_ / block);
  file_.close();
  next_free_ = 0;
  chunks_.clear();
  std::error_code ec;
  const fs::path p(path);
  // symlink_status looks at the entry itself, so a link at this path is refused instead of
  // followed. Just a regular file is removed, and the new file must be created afresh, readable
  // and writable by its owner only.
  const auto status = fs::symlink_status(p, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_regular_file(status) || platform::remove_file(p) != 0) return false;
  }
  if (platform::create_new_file(p, 0600) != 0) return false;
  file_ = platform::raw_handle::open(path, false, false, false);
  return file_.valid();
}

// Appends room for one chunk to the cache file and registers it under its disk chunk index. Chunks
// lie in the file in order of first use: if disk chunk 7 is written first and then chunk 2, they
// get file offsets 0 and chunk_size_.
local_cache::chunk* local_cache::add_chunk(std::uint64_t index) {
  chunk c;
  c.file_offset = next_free_;
  c.bitmap.assign((blocks_per_chunk_ + 7) / 8, 0);
  // One zero at the chunk's last byte stretches the file over the whole chunk, so a later read
  // inside it does not meet the end of the file. The chunk is registered after this succeeds, so a
  // failure leaves no entry behind.
  const char zero = 0;
  platform::DWORD done = 0;
  if (!file_.write_at(next_free_ + chunk_size_ - 1, &zero, 1, &done) || done != 1) return nullptr;
  next_free_ += chunk_size_;
  return &chunks_.emplace(index, std::move(c)).first->second;
}

// Stores the bytes chunk by chunk, adding chunks on first use. A failure part way leaves the
// earlier pieces stored and marked. Marking works in whole blocks, so a caller that covers a block
// partly must have filled the rest of it before; cached_write does so through read_modify_write.
bool local_cache::write(std::uint64_t offset, const void* data, std::uint32_t length) {
  const char* p = static_cast<const char*>(data);
  std::uint64_t left = length;
  while (left > 0) {
    const std::uint64_t index = offset / chunk_size_;
    const std::uint64_t within = offset % chunk_size_;
    const std::uint64_t n = std::min(left, chunk_size_ - within);
    auto it = chunks_.find(index);
    chunk* c = it == chunks_.end() ? add_chunk(index) : &it->second;
    if (!c) return false;
    platform::DWORD done = 0;
    if (!file_.write_at(c->file_offset + within, p, static_cast<platform::DWORD>(n), &done) || done != n) return false;
    // Marks the touched blocks after their bytes are in the file, so a failed write does not mark
    // them. With 64 KiB blocks, within = 65536 and n = 70000 run from block 1 to 135535 / 65536 =
    // 2, which sets bits 1 and 2 of the first bitmap byte.
    for (std::uint64_t b = within / block; b <= (within + n - 1) / block; ++b)
      c->bitmap[b / 8] = static_cast<std::uint8_t>(c->bitmap[b / 8] | (1u << (b % 8)));
    offset += n;
    p += n;
    left -= n;
  }
  return true;
}

// Fails when a chunk is absent but does not consult the bitmap: an unmarked block inside a known
// chunk would read as filler. Callers therefore ask contains or block_set first.
bool local_cache::read(std::uint64_t offset, void* buffer, std::uint32_t length) const {
  char* p = static_cast<char*>(buffer);
  std::uint64_t left = length;
  while (left > 0) {
    const std::uint64_t within = offset % chunk_size_;
    const std::uint64_t n = std::min(left, chunk_size_ - within);
    auto it = chunks_.find(offset / chunk_size_);
    if (it == chunks_.end()) return false;
    platform::DWORD done = 0;
    if (!file_.read_at(it->second.file_offset + within, p, static_cast<platform::DWORD>(n), &done) || done < n) return false;
    offset += n;
    p += n;
    left -= n;
  }
  return true;
}

// Tells whether the block holding this byte is in the cache. The answer holds for that whole
// block, so cached_read asks once per block.
bool local_cache::contains(std::uint64_t offset) const {
  auto it = chunks_.find(offset / chunk_size_);
  if (it == chunks_.end()) return false;
  const std::uint64_t b = (offset % chunk_size_) / block;
  return (it->second.bitmap[b / 8] >> (b % 8)) & 1u;
}

// Sorted, so that flush_cache uploads in ascending disk order whatever order the writes came in.
std::vector<std::uint64_t> local_cache::chunk_indexes() const {
  std::vector<std::uint64_t> out;
  out.reserve(chunks_.size());
  for (const auto& [k, c] : chunks_) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// The bitmap test by chunk index and block number, for the flush. The range check on b comes
// before the bitmap is indexed.
bool local_cache::block_set(std::uint64_t index, std::uint32_t b) const {
  auto it = chunks_.find(index);
  return it != chunks_.end() && b < blocks_per_chunk_ && ((it->second.bitmap[b / 8] >> (b % 8)) & 1u);
}

// ----------------------------------------------------------- transfer_session

transfer_session::transfer_session(std::string host, std::int32_t port, const std::string& token,
                                   std::string disk_id, std::string backup_id, transfer_mode mode)
    : host_(std::move(host)),
      disk_id_(std::move(disk_id)),
      backup_id_(std::move(backup_id)),
      port_(port),
      mode_(mode),
      upload_direction_(mode == transfer_mode::upload) {
  // Nothing reaches the engine here; open_transfer does that. A cached upload begins in the
  // download direction, because its first transfer serves reads of blocks that are not in the
  // cache yet.
  token_ = token;
}

// Runs when the last handle on the session is gone, so no other caller competes for the cache and
// io_ is not taken. The extension thread is joined first because it uses this object's members.
transfer_session::~transfer_session() {
  stop_extend_thread();
  if (mode_ == transfer_mode::cached_upload && session_active_ && unflushed_ && !flush_cache())
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L"Release of disk %s: the local cache did not reach the disk in full", w(disk_id_));
  // The flush keeps the upload ticket alive until here.
  stop_extend_thread();
  // Finalizing comes after the flush, since the flush may have replaced the download transfer by
  // an upload one. get_transfer_id gives whichever is current.
  if (session_active_) finalize_transfer(get_transfer_id());
  if (cache_.is_open()) cache_.close();
  // cache_path_ is set only once the cache opened, so a file that local_cache refused to replace
  // is not deleted here.
  if (!cache_path_.empty()) platform::remove_file(fs::path(cache_path_));
}

std::string transfer_session::engine_url(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(port_) + path;
}

std::string transfer_session::bearer() const { return "Authorization: Bearer " + static_cast<std::string>(token_); }

std::string transfer_session::get_transfer_id() const {
  // The id and the URL are read by the extension thread and by data calls while a new transfer may
  // be stored, so they are handed out as copies taken under this lock.
  std::lock_guard<std::mutex> g(transfer_id_mutex_);
  return transfer_id_;
}

void transfer_session::set_transfer_id(const std::string& id) {
  std::lock_guard<std::mutex> g(transfer_id_mutex_);
  transfer_id_ = id;
}

std::string transfer_session::transfer_url() const {
  std::lock_guard<std::mutex> g(transfer_id_mutex_);
  return transfer_url_;
}

// Learns the disk's format and size once; a failure leaves disk_info_known false and the next call
// asks again. The provisioned size overrides the caller's, as disk_full_size is the total sent in
// Content-Range and the bound for cached writes and the flush.
bool transfer_session::query_disk_info() {
  if (disk_info_known) return true;
  std::string segment;
  if (!rest::encode_segment(disk_id_, segment)) return false;
  const std::string url = engine_url("/ovirt-engine/api/disks/" + segment);
  auto a = ovirt_http::send(ovirt_http::verb::get, url, {"Accept: application/json", bearer()});
  if (a.code != CURLE_OK || a.status != 200) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING,
                      L"query_disk_info: Failed for disk %s | CURL: %s, HTTP: %ld | URL: %s | Response: %s",
                      w(disk_id_), curl_text(a.code), static_cast<int>(a.status), w(url), w(a.body));
    return false;
  }
  try {
    pt::ptree t = rest::parse(a.body);
    format = rest::text(t, "format") == "cow" ? "cow" : "raw";
    const std::uint64_t p = rest::number(t, "provisioned_size");
    if (p != 0 && disk_full_size == 0) {
      disk_full_size = p;
      trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"query_disk_info: disk_full_size set from provisioned_size: %llu",
                        static_cast<unsigned long long>(p));
    } else if (p != 0 && p != disk_full_size) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING,
                        L"query_disk_info: disk_full_size mismatch \u2014 caller passed %llu, provisioned_size is %llu. "
                        L"Using provisioned_size to match imageio ticket.",
                        static_cast<unsigned long long>(disk_full_size), static_cast<unsigned long long>(p));
      // Example: the caller passed 10737418240 and the engine reports 10738466816. The engine's
      // figure is kept, and later requests name it as the total.
      disk_full_size = p;
    } else if (p == 0) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING,
                        L"query_disk_info: provisioned_size not returned for disk %s, keeping caller-supplied "
                        L"disk_full_size=%llu",
                        w(disk_id_), static_cast<unsigned long long>(disk_full_size));
    }
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"query_disk_info: Parse error for disk %s: %s", w(disk_id_),
                      w(e.what()));
    return false;
  }
  disk_info_known = true;
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"query_disk_info: disk %s | format=%s, size=%llu", w(disk_id_),
                    w(format), static_cast<unsigned long long>(disk_full_size));
  return true;
}

// Asks the engine for a transfer in the current direction and returns its id, or an empty string
// on failure. The transfer is not usable yet: get_session_url has to wait for its URL. A failed
// disk query does not stop an upload, which then goes on with the size the caller gave.
std::string transfer_session::start_transfer_session() {
  // A transfer still open on this disk is ended before a new one is requested, for instance one
  // whose finalize_transfer gave up waiting. This also means that a second session on the same
  // disk ends the first one's transfer; sharing a session goes through ovirt_rw::clone.
  cleanup_existing_transfers();
  if (upload_direction_) {
    if (query_disk_info())
      trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Transfer session (upload): format=raw (disk format=%s) for disk %s",
                        w(format), w(disk_id_));
    else
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Transfer session (upload): format=raw, disk query failed for %s",
                        w(disk_id_));
  } else {
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Transfer session (download): format=raw for disk %s", w(disk_id_));
  }
  pt::ptree request;
  request.put("disk.id", disk_id_);
  // Set for a download opened from a backup, which ties the transfer to the disk as of that
  // backup. The upload modes pass an empty id and leave the field out.
  if (!backup_id_.empty()) request.put("backup.id", backup_id_);
  request.put("direction", upload_direction_ ? "upload" : "download");
  // Raw is requested even for a cow disk, so offsets in range requests count bytes of the disk's
  // content and not of a qcow2 file.
  request.put("format", "raw");
  const std::string body = rest::to_json(request);
  const std::string url = engine_url("/ovirt-engine/api/imagetransfers");
  auto a = ovirt_http::send(ovirt_http::verb::post, url,
                            {"Accept: application/json", "Content-Type: application/json", bearer()}, body);
  if (a.code != CURLE_OK || a.status != 201) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L"start_transfer_session: POST failed for disk %s | CURL: %s, HTTP: %ld | URL: %s | Request: %s | "
                      L"Response: %s",
                      w(disk_id_), curl_text(a.code), static_cast<int>(a.status), w(url), w(body), w(a.body));
    return {};
  }
  try {
    pt::ptree t = rest::parse(a.body);
    std::string id = rest::text(t, "id");
    if (id.empty())
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"start_transfer_session: Response missing 'id' for disk %s | Body: %s",
                        w(disk_id_), w(a.body));
    return id;
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L"start_transfer_session: Parse error for disk %s | Error: %s | Body: %s", w(disk_id_), w(e.what()),
                      w(a.body));
    return {};
  }
}

// Best effort: when the list cannot be fetched or parsed, the start goes on, and a real conflict
// then shows in the answer to the POST. Each transfer finalized here may hold the caller for about
// half a minute.
void transfer_session::cleanup_existing_transfers() {
  const std::string url = engine_url("/ovirt-engine/api/imagetransfers");
  auto a = ovirt_http::send(ovirt_http::verb::get, url, {"Accept: application/json", bearer()});
  if (a.code != CURLE_OK || a.status != 200) return;
  try {
    pt::ptree t = rest::parse(a.body);
    auto list = t.get_child_optional("image_transfer");
    if (!list) return;
    // property_tree keeps a JSON array as children with empty keys, so k is of no use and the
    // transfer is the value.
    for (const auto& [k, transfer] : *list) {
      const std::string id = rest::text(transfer, "id");
      const std::string phase = rest::text(transfer, "phase");
      if (!id.empty() && rest::text(transfer, "image.id") == disk_id_ && !left_alone(phase)) finalize_transfer(id);
    }
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"cleanup_existing_transfers: parse error: %s", w(e.what()));
  }
}

// Ends a transfer and waits for the engine to confirm it. The answer to the POST is not examined,
// because the phase polled afterwards tells the outcome. The wait is bounded to 15 rounds of 2
// seconds, about 30 seconds plus the requests; a transport or parse error ends it sooner.
void transfer_session::finalize_transfer(const std::string& id) {
  std::string segment;
  if (!rest::encode_segment(id, segment)) return;
  const std::string url = engine_url("/ovirt-engine/api/imagetransfers/" + segment);
  ovirt_http::send(ovirt_http::verb::post, url + "/finalize",
                   {"Accept: application/json", "Content-Type: application/json", bearer()}, "{}");
  std::string phase;
  for (int attempt = 1; attempt <= 15; ++attempt) {
    platform::current_clock().sleep_ms(2000);
    auto a = ovirt_http::send(ovirt_http::verb::get, url,
                              {"Accept: application/json", "Content-Type: application/json", bearer()});
    if (a.code != CURLE_OK) break;
    // A transfer the engine no longer knows counts as ended.
    if (a.status == 404) return;
    try {
      phase = rest::text(rest::parse(a.body), "phase");
    } catch (const std::exception&) {
      break;
    }
    if (ended_phases.count(phase)) return;
  }
  // Left in the engine: say so, the next transfer of the disk ends it.
  trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"finalize_transfer: transfer %s of disk %s did not end (phase: %s)",
                    w(id), w(disk_id_), w(phase));
}

// Polls until the engine reports "transferring", then stores the transfer URL for the data calls.
// A failed request or an unreadable answer uses up one of the 30 rounds and is tried again, so the
// wait is about a minute plus the requests. Needs the id set by set_transfer_id.
bool transfer_session::get_session_url() {
  const std::string id = get_transfer_id();
  std::string segment;
  if (!rest::encode_segment(id, segment)) return false;
  const std::string url = engine_url("/ovirt-engine/api/imagetransfers/" + segment);
  std::string last_phase;
  for (int n = 1; n <= 30; ++n) {
    auto a = ovirt_http::send(ovirt_http::verb::get, url, {"Accept: application/json", bearer()});
    if (a.code != CURLE_OK || a.status != 200) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING,
                        L"get_session_url: Poll %d/30 failed for transfer %s | CURL: %s, HTTP: %ld | Response: %s", n, w(id),
                        curl_text(a.code), static_cast<int>(a.status), w(a.body));
    } else {
      try {
        pt::ptree t = rest::parse(a.body);
        last_phase = t.get<std::string>("phase", "(unknown)");
        if (last_phase == "transferring") {
          // Throws when the field is missing, which the handler below treats as one more failed
          // poll.
          const std::string transfer = t.get<std::string>("transfer_url");
          // Gives up at once, as polling again would not change the scheme.
          if (!starts_https(transfer)) {
            trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                              L"get_session_url: transfer %s names a transfer URL that is not https: %s", w(id),
                              w(masked_transfer_url(transfer)));
            return false;
          }
          std::lock_guard<std::mutex> g(transfer_id_mutex_);
          transfer_url_ = transfer;
          return true;
        }
        trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"get_session_url: Poll %d/30 - transfer %s phase: %s", n, w(id),
                          w(last_phase));
      } catch (const std::exception& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING,
                          L"get_session_url: Poll %d/30 parse error for transfer %s | Error: %s | Body: %s", n, w(id),
                          w(e.what()), w(a.body));
      }
    }
    platform::current_clock().sleep_ms(2000);
  }
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                    L"get_session_url: Timed out waiting for transfer %s to reach 'transferring' state. Last known phase: "
                    L"%s | Disk: %s",
                    w(id), w(last_phase), w(disk_id_));
  return false;
}

// Fills extents with (start, length) pairs in bytes: areas holding data with the zero context,
// changed areas with the dirty one. If 0+65536 is reported as not zero and 65536+131072 as zero,
// the zero context yields just (0, 65536). The list may be partly filled when false is returned,
// so it counts only on true.
bool transfer_session::query_extents(extent_list& extents, bool zero_context) {
  extents.clear();
  const std::string base = transfer_url();
  if (base.empty()) return false;
  // The ticket in the URL authorises; no engine credential goes there.
  auto a = ovirt_http::send(ovirt_http::verb::get, base + (zero_context ? "/extents?context=zero" : "/extents?context=dirty"),
                            {"Accept: application/json"});
  if (a.code != CURLE_OK || a.status != 200) return false;
  try {
    pt::ptree t = rest::parse(a.body);
    for (const auto& [k, e] : t) {
      // Array elements have empty keys in property_tree; a named key means the answer is an
      // object, such as an error report, and must not be taken for a list without extents.
      if (!k.empty()) throw std::runtime_error("the extents answer is not an array");
      const auto start = e.get<std::uint64_t>("start");
      const auto length = e.get<std::uint64_t>("length");
      // property_tree holds JSON booleans as text, hence the comparison with "true". An extent
      // lacking the "zero" flag counts as data, so it is read rather than skipped.
      const bool flag = e.get<std::string>(zero_context ? "zero" : "dirty", "") == "true";
      if (zero_context ? !flag : flag) extents.emplace_back(start, length);
    }
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"CBT Extents Parsing Error: %s", w(e.what()));
    return false;
  }
  return true;
}

// Fills the buffer from the disk in ranges of at most 8 MiB. True means the full length arrived;
// on false, bytes_read tells how much of the buffer was filled before the failure. It keeps no
// position in the session, so several threads may read at once, each with its own client.
bool transfer_session::download_segment(std::uint64_t offset, std::uint32_t length, void* buffer,
                                        std::uint32_t& bytes_read) {
  bytes_read = 0;
  if (length == 0) return true;
  const std::string url = transfer_url();
  if (url.empty()) return false;
  auto client = take_client();
  // Returns the client to the pool on every way out, the early returns in the loop included.
  struct back {
    transfer_session& s;
    std::unique_ptr<common::http_client>& c;
    ~back() { s.give_back(std::move(c)); }
  } returned{*this, client};
  common::http_client& http = *client;
  char* out = static_cast<char*>(buffer);
  std::uint64_t current = offset;
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const std::uint64_t piece = std::min(remaining, piece_limit);
    // Both ends of an HTTP range are inclusive, hence the - 1. 20 MiB from offset 0 become
    // 0-8388607, 8388608-16777215 and 16777216-20971519.
    const std::vector<std::string> headers{"Range: bytes=" + std::to_string(current) + "-" +
                                           std::to_string(current + piece - 1)};
    long status = 0;
    std::string body, response_headers;
    const CURLcode code = http.get_with_headers(url, headers, status, body, response_headers, 0);
    if (code != CURLE_OK || (status != 200 && status != 206)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                        L"Download Segment Failed: URL: %s - Response: %s (CURL: %s, HTTP: %d) | LBA: %llu, Chunk: %u, "
                        L"Total: %u",
                        w(masked_transfer_url(url)), w(body), curl_text(code), static_cast<int>(status),
                        static_cast<unsigned long long>(current), static_cast<std::uint32_t>(piece), length);
      return false;
    }
    std::uint64_t usable = body.size();
    if (status == 200) {
      // The whole disk from its first byte: only what a request at 0 asked.
      if (current != 0) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                          L"Download Segment Error: the whole disk (200) answered the range at LBA %llu",
                          static_cast<unsigned long long>(current));
        return false;
      }
    } else {
      std::uint64_t first = 0, last = 0;
      const std::string range = content_range(response_headers);
      // The answer must begin exactly where the request did; otherwise bytes of another place on
      // the disk would land in the buffer unnoticed.
      if (!parse_range(range, first, last) || first != current) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                          L"Download Segment Error: Content-Range \"%s\" does not answer the range at LBA %llu", w(range),
                          static_cast<unsigned long long>(current));
        return false;
      }
      // Bytes beyond the range the server declared are ignored. If it declares less than was
      // asked, the loop requests the rest from where this answer ended.
      usable = std::min(usable, last - first + 1);
    }
    // Without this stop an empty answer would move nothing forward and the loop would repeat the
    // same request forever.
    if (usable == 0) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Download Segment Error: 0 bytes received at LBA %llu",
                        static_cast<unsigned long long>(current));
      return false;
    }
    // Caps the copy at what the buffer still has room for, since a 200 answer may be longer than
    // the request.
    const std::uint64_t n = std::min(usable, remaining);
    std::memcpy(out, body.data(), n);
    out += n;
    current += n;
    remaining -= n;
    bytes_read += static_cast<std::uint32_t>(n);
  }
  return true;
}

// The uncached write path: borrows a pooled client for the one call, so parallel writers do not
// share a connection.
bool transfer_session::direct_upload_write(std::uint64_t offset, const void* data, std::uint32_t length,
                                           std::uint32_t& bytes_written) {
  auto http = take_client();
  const bool ok = upload_with(*http, offset, data, length, bytes_written);
  give_back(std::move(http));
  return ok;
}

// Sends the data as PUTs of at most 8 MiB over the client given, which lets the flush keep one
// client for its many runs. bytes_written counts the pieces the server accepted, so after a
// failure it tells how far the write got.
bool transfer_session::upload_with(common::http_client& http, std::uint64_t offset, const void* data,
                                   std::uint32_t length, std::uint32_t& bytes_written) {
  bytes_written = 0;
  if (length == 0) return true;
  const std::string url = transfer_url();
  if (url.empty()) return false;
  const char* in = static_cast<const char*>(data);
  std::uint64_t current = offset;
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const std::uint64_t piece = std::min(remaining, piece_limit);
    // 4096 bytes at offset 8388608 of a 1 GiB disk give "bytes 8388608-8392703/1073741824". The
    // total is the disk's size, not the length of this write.
    std::string range = "Content-Range: bytes " + std::to_string(current) + "-" + std::to_string(current + piece - 1) + "/";
    if (disk_full_size != 0) {
      range += std::to_string(disk_full_size);
    } else {
      range += "*";
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING,
                        L"direct_upload_write: disk_full_size is 0, using open-ended Content-Range at LBA %llu",
                        static_cast<unsigned long long>(current));
    }
    // "Expect:" keeps libcurl from waiting for a 100 answer before each body.
    const std::vector<std::string> headers{"Content-Type: application/octet-stream", range, "Expect:"};
    long status = 0;
    std::string body, response_headers;
    const CURLcode code = http.put(url, {}, {}, {}, headers, in, piece, status, body, response_headers, 0);
    if (code != CURLE_OK || (status != 200 && status != 201 && status != 204)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                        L"Upload Segment Failed: URL: %s - Response: %s (CURL: %s, HTTP: %d) | LBA: %llu, Chunk: %u, "
                        L"Total: %u",
                        w(masked_transfer_url(url)), w(body), curl_text(code), static_cast<int>(status),
                        static_cast<unsigned long long>(current), static_cast<std::uint32_t>(piece), length);
      return false;
    }
    in += piece;
    current += piece;
    remaining -= piece;
    bytes_written += static_cast<std::uint32_t>(piece);
  }
  return true;
}

// Hands out an idle client or builds a new one, so a client serves one caller at a time. The lock
// covers the pool alone; building happens outside it. Reusing a client lets it keep its connection
// to the transfer host.
std::unique_ptr<common::http_client> transfer_session::take_client() {
  {
    std::lock_guard<std::mutex> g(clients_mutex_);
    if (!clients_.empty()) {
      auto c = std::move(clients_.back());
      clients_.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<common::http_client>(true);
  c->set_web_only(true);
  c->set_follow_redirects(false);
  return c;
}

void transfer_session::give_back(std::unique_ptr<common::http_client> client) {
  std::lock_guard<std::mutex> g(clients_mutex_);
  // Keeps at most 8 idle clients. A surplus one is destroyed with the parameter, so a burst of
  // parallel reads does not leave its connections open.
  if (clients_.size() < 8) clients_.push_back(std::move(client));
}

// Call once the transfer has its URL. session_active_ records that there is a transfer to finalize
// later.
void transfer_session::start_extend_thread() {
  // Assigning to a joinable std::thread terminates the program, so an old thread is joined first.
  // It must have been told to stop already, or this join would not return.
  if (extend_thread_.joinable()) extend_thread_.join();
  session_active_ = true;
  stop_.exchange(false);
  extend_thread_ = std::thread([this] { extend_ticket(); });
}

void transfer_session::stop_extend_thread() {
  {
    // The flag changes under the mutex of the wait, so the thread cannot check it, miss the
    // notification and then sleep its full 30 seconds. Calling this without a running thread is
    // harmless, which the destructor relies on.
    std::lock_guard<std::mutex> g(stop_mutex_);
    stop_.exchange(true);
  }
  stop_changed_.notify_all();
  if (extend_thread_.joinable()) extend_thread_.join();
}

// Body of the background thread: asks for an extension every 30 seconds until stopped. The wait
// comes first, as a new ticket needs no extension yet. An extension that fails is not reported;
// the next round tries again.
void transfer_session::extend_ticket() {
  // Built once for the life of the thread. send takes the headers by value, so its wiping of the
  // credential line does not spoil this copy.
  const std::vector<std::string> headers{bearer(), "Content-Type: application/json"};
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(stop_mutex_);
      if (platform::current_clock().wait_for(lk, stop_changed_, 30000, [this] { return stop_.load(); })) return;
    }
    std::string segment;
    if (!rest::encode_segment(get_transfer_id(), segment)) continue;
    ovirt_http::send(ovirt_http::verb::post, engine_url("/ovirt-engine/api/imagetransfers/" + segment + "/extend"),
                     headers, "{}");
  }
}

bool transfer_session::open_cache(const std::string& path, std::uint64_t disk_size) {
  if (!cache_.open(path, disk_size)) return false;
  cache_path_ = path;
  return true;
}

// The order matters: the poll needs the stored id, and the extension thread starts only when the
// transfer is running. After a failure session_active_ stays false.
bool transfer_session::open_transfer() {
  const std::string id = start_transfer_session();
  set_transfer_id(id);
  if (id.empty() || !get_session_url()) return false;
  start_extend_thread();
  return true;
}

// Serves a read from the cache where blocks were written and from the transfer elsewhere. io_ is
// held throughout, downloads included, so a write or a flush cannot change the cache or swap the
// transfer between two runs. The cache must be open, since its chunk size divides the offset.
bool transfer_session::cached_read(std::uint64_t offset, std::uint32_t length, void* buffer,
                                   std::uint32_t& bytes_read) {
  std::lock_guard<std::mutex> g(io_);
  bytes_read = 0;
  char* p = static_cast<char*>(buffer);
  std::uint64_t current = offset;
  std::uint64_t left = length;
  const std::uint64_t cs = cache_.chunk_size();
  while (left > 0) {
    const bool cached = cache_.contains(current);
    const std::uint64_t chunk_end = (current / cs + 1) * cs;
    std::uint64_t run = 0;
    std::uint64_t pos = current;
    // Extends the run block by block while the blocks agree on being cached and stay within one
    // chunk. With 64 KiB blocks 0 and 1 cached, a read of 200000 bytes at 0 takes 131072 from the
    // cache, then downloads the other 68928 in one run.
    do {
      const std::uint64_t step =
          std::min({left - run, local_cache::block - pos % local_cache::block, chunk_end - pos});
      run += step;
      pos += step;
    } while (run < left && pos < chunk_end && cache_.contains(pos) == cached);
    std::uint32_t n = 0;
    if (cached) {
      if (!cache_.read(current, p, static_cast<std::uint32_t>(run))) return false;
      n = static_cast<std::uint32_t>(run);
    } else if (!download_segment(current, static_cast<std::uint32_t>(run), p, n)) {
      return false;
    }
    bytes_read += n;
    current += run;
    p += run;
    left -= run;
  }
  return bytes_read == length;
}

// Loads the block around the offset from the disk into the cache, so that a write covering part of
// it does not lose the rest. A block already cached is newer than the disk and is left alone.
bool transfer_session::read_modify_write(std::uint64_t offset) {
  const std::uint64_t base = offset - offset % local_cache::block;
  if (cache_.contains(base)) return true;
  std::string buffer(local_cache::block, '\0');
  std::uint64_t wanted = local_cache::block;
  // The disk may end inside the block. For a disk of 1000000 bytes the block at 983040 has 16960
  // real bytes; only those are requested and the rest of the buffer stays zero. The flush cuts the
  // same tail off again.
  if (disk_full_size != 0) wanted = disk_full_size > base ? std::min(wanted, disk_full_size - base) : 0;
  std::uint32_t n = 0;
  if (!download_segment(base, static_cast<std::uint32_t>(wanted), buffer.data(), n) || n != wanted) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"RMW read failed at base offset %llu, the write fails",
                      static_cast<unsigned long long>(base));
    return false;
  }
  return cache_.write(base, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
}

// Puts a write into the local cache; the disk sees it at the next flush. bytes_written is either
// the full length or 0. A range past the known end of the disk is refused before anything is
// stored, with the comparison arranged so that the sum of offset and length is not needed.
bool transfer_session::cached_write(std::uint64_t offset, const void* data, std::uint32_t length,
                                    std::uint32_t& bytes_written) {
  std::lock_guard<std::mutex> g(io_);
  bytes_written = 0;
  if (length == 0) return true;
  if (disk_full_size != 0 && (offset >= disk_full_size || disk_full_size - offset < length)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cached write at LBA %llu, Len %u ends past the disk's %llu bytes",
                      static_cast<unsigned long long>(offset), length, static_cast<unsigned long long>(disk_full_size));
    return false;
  }
  if (!cache_.is_open()) return false;
  // Partly covered blocks at either end are loaded before the new bytes are stored. The other way
  // round, the write would mark them as cached and their remaining bytes would never be fetched. A
  // write at 70000 of 100000 bytes loads the blocks at 65536 and 131072. If both ends fall in one
  // block, the second call finds it cached.
  if (offset % local_cache::block != 0 && !read_modify_write(offset)) return false;
  if ((offset + length) % local_cache::block != 0 && !read_modify_write(offset + length - 1)) return false;
  // Set before the write, because even a write that fails half way may have changed blocks in the
  // cache that then differ from the disk.
  unflushed_ = true;
  if (!cache_.write(offset, data, length)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cached write failed: local cache at LBA %llu, Len %u",
                      static_cast<unsigned long long>(offset), length);
    return false;
  }
  bytes_written = length;
  return true;
}

// Modes without a cache have nothing pending and succeed at once. unflushed_ is cleared only after
// a complete success, so a failed flush can be repeated. The lock keeps writes out meanwhile; one
// slipping in would be forgotten when the flag is cleared.
bool transfer_session::flush() {
  if (mode_ != transfer_mode::cached_upload) return true;
  std::lock_guard<std::mutex> g(io_);
  if (!unflushed_) return true;
  if (!flush_cache()) return false;
  unflushed_ = false;
  return true;
}

// Uploads the marked blocks through a fresh upload transfer. It takes no lock: flush holds io_,
// and the destructor has the object to itself. The bitmaps are not cleared, as the cache goes on
// answering reads, so a later flush sends the marked blocks again.
bool transfer_session::flush_cache() {
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Starting Final Cache Flush for Disk: %s", w(disk_id_));
  // The transfer in use, a download or the upload of an earlier flush, is ended before the new one
  // is requested. Clearing session_active_ keeps the destructor from finalizing it a second time
  // if the new transfer does not start.
  if (session_active_) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Stopping download extend thread and releasing ticket: %s",
                      w(get_transfer_id()));
    stop_extend_thread();
    finalize_transfer(get_transfer_id());
    session_active_ = false;
  }
  // start_transfer_session reads this to request an upload and to query the disk, which may
  // correct disk_full_size before the loop below uses it.
  upload_direction_ = true;
  const std::string id = start_transfer_session();
  set_transfer_id(id);
  if (id.empty() || !get_session_url()) {
    upload_direction_ = false;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Flush Failed: Could not initiate Upload Session for Disk %s",
                      w(disk_id_));
    return false;
  }
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Upload session established. New Ticket ID: %s", w(id));
  start_extend_thread();
  std::uint32_t errors = 0;
  std::uint64_t synced = 0;
  const std::uint64_t cs = cache_.chunk_size();
  const std::uint32_t per_chunk = cache_.blocks_per_chunk();
  std::string buffer;
  // One client for the whole flush: its runs share the connection.
  common::http_client http(true);
  http.set_web_only(true);
  http.set_follow_redirects(false);
  for (const std::uint64_t k : cache_.chunk_indexes()) {
    std::uint32_t b = 0;
    while (b < per_chunk) {
      if (!cache_.block_set(k, b)) {
        ++b;
        continue;
      }
      // Gathers neighbouring marked blocks into one upload and leaves unmarked ones out, since
      // their content on the disk is still current. Blocks 2, 3, 4 and 9 give a run of 196608
      // bytes and one of 65536.
      const std::uint32_t first = b;
      while (b < per_chunk && b - first < run_blocks && cache_.block_set(k, b)) ++b;
      // Chunk 3 of 1 MiB with a run starting at block 2 gives 3145728 + 131072 = 3276800. first is
      // widened before the multiplication so that it is done in 64 bits.
      const std::uint64_t at = k * cs + std::uint64_t(first) * local_cache::block;
      std::uint64_t count = std::uint64_t(b - first) * local_cache::block;
      // A disk whose size is not known (0) is not cut: the run goes whole.
      if (disk_full_size != 0) {
        if (at >= disk_full_size) {
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                            L"Flush Error: cached data at LBA %llu lies past the disk's %llu bytes",
                            static_cast<unsigned long long>(at), static_cast<unsigned long long>(disk_full_size));
          ++errors;
          continue;
        }
        // Drops the zero padding of a last block that the disk fills only partly, so the PUT does
        // not run past the total it names.
        if (disk_full_size - at < count) count = disk_full_size - at;
      }
      buffer.resize(count);
      if (!cache_.read(at, buffer.data(), static_cast<std::uint32_t>(count))) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Flush Error: Failed to read local cache at LBA %llu, Len %u",
                          static_cast<unsigned long long>(at), static_cast<std::uint32_t>(count));
        ++errors;
        continue;
      }
      std::uint32_t written = 0;
      if (!upload_with(http, at, buffer.data(), static_cast<std::uint32_t>(count), written) || written != count) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Flush Error: Upload failed. LBA %llu, Target %u, Written %u",
                          static_cast<unsigned long long>(at), static_cast<std::uint32_t>(count), written);
        // A failed run is counted and the others still go out; b is already past the run, so the
        // loop moves on. One error is enough for the flush to report failure.
        ++errors;
        continue;
      }
      synced += written;
    }
  }
  // The flag matters only when a transfer is requested, so resetting it leaves the open upload
  // transfer as it is.
  upload_direction_ = false;
  if (errors > 0)
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cache Flush completed WITH %u error(s). Total Synced: %llu bytes",
                      errors, static_cast<unsigned long long>(synced));
  else
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Cache Flush completed cleanly. Total Synced: %llu bytes",
                      static_cast<unsigned long long>(synced));
  // The upload transfer stays in use, its ticket kept alive, until the
  // release finalizes it; later writes may come.
  return errors == 0;
}

// ------------------------------------------------------------------- ovirt_rw

std::shared_ptr<ovirt_rw> ovirt_rw::open_download(const std::string& host, std::int32_t port, const std::string& token,
                                                  const std::string& disk_id, const std::string& backup_id) {
  // With a backup id, reads show the disk as of that backup. The factories return null when the
  // transfer does not start, and the session is then destroyed along with its pool.
  auto s = std::make_shared<transfer_session>(host, port, token, disk_id, backup_id, transfer_mode::download);
  if (!s->open_transfer()) return nullptr;
  return std::make_shared<ovirt_rw>(std::move(s));
}

std::shared_ptr<ovirt_rw> ovirt_rw::open_upload(const std::string& host, std::int32_t port, const std::string& token,
                                                const std::string& disk_id, std::uint64_t disk_full_size) {
  auto s = std::make_shared<transfer_session>(host, port, token, disk_id, std::string(), transfer_mode::upload);
  // Has to be set before open_transfer, which compares it with the engine's size and may replace
  // it.
  s->disk_full_size = disk_full_size;
  if (!s->open_transfer()) return nullptr;
  return std::make_shared<ovirt_rw>(std::move(s));
}

std::shared_ptr<ovirt_rw> ovirt_rw::open_cached_upload(const std::string& host, std::int32_t port,
                                                       const std::string& token, const std::string& disk_id,
                                                       const std::string& cache_path, std::uint64_t disk_full_size) {
  auto s = std::make_shared<transfer_session>(host, port, token, disk_id, std::string(), transfer_mode::cached_upload);
  s->disk_full_size = disk_full_size;
  // The cache opens first, so a path that cannot be used costs no transfer on the engine. If the
  // transfer then fails, the session's destructor removes the new cache file.
  if (!s->open_cache(cache_path, disk_full_size) || !s->open_transfer()) return nullptr;
  return std::make_shared<ovirt_rw>(std::move(s));
}

std::wstring ovirt_rw::path() const { return tessel::from_utf8(session_->disk_id()); }

bool ovirt_rw::read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) {
  // A cached session must look into the cache first, or a read would return the disk's old bytes
  // for blocks written but not yet flushed.
  if (session_->mode() == transfer_mode::cached_upload) return session_->cached_read(offset, length, buffer, bytes_read);
  return session_->download_segment(offset, length, buffer, bytes_read);
}

bool ovirt_rw::write(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& bytes_written) {
  if (session_->mode() == transfer_mode::cached_upload)
    return session_->cached_write(offset, buffer, length, bytes_written);
  return session_->direct_upload_write(offset, buffer, length, bytes_written);
}

// Converts sectors to bytes and back; with 512-byte sectors, sector 2048 starts at byte 1048576.
// sectors_read is set only on success, so a caller must not use it after false.
bool ovirt_rw::read_sectors(std::uint64_t first, std::uint32_t count, void* buffer, std::uint32_t& sectors_read) {
  std::uint32_t n = 0;
  if (!read(first * sector_size(), count * sector_size(), buffer, n)) return false;
  sectors_read = n / sector_size();
  return true;
}

bool ovirt_rw::write_sectors(std::uint64_t first, const void* buffer, std::uint32_t count,
                             std::uint32_t& sectors_written) {
  std::uint32_t n = 0;
  if (!write(first * sector_size(), buffer, count * sector_size(), n)) return false;
  sectors_written = n / sector_size();
  return true;
}

// The copy shares the session, and with it the transfer, the cache and the client pool. The
// transfer ends when the last of the handles is released, not with the first.
std::shared_ptr<disk::universal_rw> ovirt_rw::clone() { return std::make_shared<ovirt_rw>(session_); }

bool ovirt_rw::flush() { return session_->flush(); }

}  // namespace server::clouds
