/*
 * Keeps a volume's chain of numbered bitmap files and turns it into changed areas. A lookup loads
 * the chain from the current file back to older ones, finds the oldest file whose span covers the
 * previous position, and joins its areas with those of every newer file. Images travel as
 * whole-file byte vectors, and an empty one means there is no usable file. That is also how
 * loading finds the end of the chain.
 */
#include "client/journal/umap_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "platform/durable_file.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/clock.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/mutex.hpp"
#include "platform/host_path.hpp"

namespace client::journal {

namespace {

constexpr char tag[4] = {'z', 'k', 'j', 'r'};

std::wstring wide(const std::filesystem::path& p) { return platform::wide_name(p); }

// Breaks the time down in the local zone, then encodes those fields as if they were UTC. The
// result is local wall-clock seconds: at UTC+2 it is 7200 more than the Unix time.
std::uint64_t local_seconds() {
  auto now = std::chrono::system_clock::to_time_t(platform::current_clock().utc_now());
  std::tm local{};
  if (!localtime_r(&now, &local)) throw std::runtime_error("could not convert calendar time to local time");
  return static_cast<std::uint64_t>(timegm(&local));
}

}  // namespace

// An image shorter than the header gives an all-zero header, so callers that must tell the two
// apart check the image first.
umap_header read_header(const umap_image& image) {
  umap_header h{};
  if (image.size() >= sizeof h) std::memcpy(&h, image.data(), sizeof h);
  return h;
}

void write_header(umap_image& image, const umap_header& header) {
  if (image.size() >= sizeof header) std::memcpy(image.data(), &header, sizeof header);
}

std::uint32_t umap_resolution(std::uint64_t volume_size) {
  // Bounding r + 19 below 64 keeps the shift defined. A volume of 2^35 bytes moves on to 17, while
  // one byte less stays at 16.
  std::uint32_t r = 16;
  while (r + 19 < 64 && (volume_size >> (r + 19)) != 0) ++r;
  return r;
}

umap_image new_umap(std::uint64_t volume_size, const std::vector<std::uint8_t>& runtime, std::uint64_t first_key,
                    std::uint64_t latest_key, std::uint64_t loop) {
  umap_image image(umap_file_size, 0);
  umap_header h{};
  // With a shorter runtime buffer the journal id and size stay 0, and get_umap_changed_areas
  // refuses a journal size of 0.
  if (runtime.size() >= platform::journal_driver::runtime_extents_at) {
    platform::journal_driver::runtime_record r;
    std::memcpy(&r, runtime.data(), sizeof r);
    h.journal_id = r.state.journal_id;
    h.journal_size = r.state.journal_size;
  }
  h.resolution = umap_resolution(volume_size);
  h.volume_size = volume_size;
  h.start_first_key = h.first_key = first_key;
  h.start_latest_key = h.latest_key = latest_key;
  h.start_loop = h.loop = loop;
  h.created_time = h.day_time = local_seconds();
  write_header(image, h);
  std::memcpy(image.data() + umap_file_size - 4, tag, 4);
  return image;
}

void mark_umap_area(std::uint8_t* bitmap, std::uint64_t start, std::uint64_t length, std::uint32_t resolution) {
  // A zero length would wrap in length - 1, and shifting by 64 or more is undefined.
  if (length == 0 || resolution >= 64) return;
  std::uint64_t first = start >> resolution;
  // Works from the last byte, not the end, so a range ending on a boundary does not mark the next
  // unit. Start 65535 with length 2 at resolution 16 marks bits 0 and 1.
  std::uint64_t last = (start + (length - 1)) >> resolution;
  // A range that wraps past 2^64 is taken to run to the highest address; the loop then stops at
  // the end of the bitmap, with the bits before it already set.
  if (start + (length - 1) < start) last = ~0ull >> resolution;
  for (std::uint64_t bit = first; bit <= last; ++bit) {
    if (bit >= umap_bits) {
      trace_log_located(1, L"The bit %I64u is out of scope. (Start: %I64u, Length: %I64u, Resolution: %d)", bit,
                        start, length, resolution);
      return;
    }
    bitmap[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  }
}

umap_image read_umap_file(const std::filesystem::path& path) {
  if (path.empty() || !std::filesystem::exists(path)) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    trace_log_located(2, L"umap file(%s) is not ready.", wide(path));
    return {};
  }
  umap_image image(umap_file_size, 0);
  std::size_t done = 0;
  while (done < image.size()) {
    ssize_t n = ::read(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      int e = errno;
      ::close(fd);
      trace_log_located(1, L"Unable to read umap file(%s).(%d : %S) ", wide(path), e,
                        std::generic_category().message(e));
      return {};
    }
    // A short file leaves the rest of the image zero, so the tag test below fails and the file is
    // rejected.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (std::memcmp(image.data() + umap_file_size - 4, tag, 4) != 0) {
    trace_log_located(2, L"umap file(%s) is corrupted.", wide(path));
    return {};
  }
  return image;
}

bool write_umap_file(const std::filesystem::path& path, const umap_image& image) {
  if (path.empty()) {
    trace_log_located(2, L"umap file(%s) is not ready.", wide(path));
    return false;
  }
  // A failure here throws instead of returning false.
  std::filesystem::create_directories(path.parent_path());
  if (image.size() != umap_file_size) return false;
  // Written aside and swapped in: a crash leaves the old file or the new.
  platform::durable_file file(path);
  if (!file.is_open()) {
    trace_log_located(2, L"umap file(%s) is not ready.", wide(path));
    return false;
  }
  if (!file.write(std::string_view(reinterpret_cast<const char*>(image.data()), image.size())) || !file.commit()) {
    int e = errno;
    trace_log_located(1, L"Cannot write umap file(%s).(%d : %S) ", wide(path), e, std::generic_category().message(e));
    return false;
  }
  return true;
}

std::filesystem::path umap_folder(const std::wstring& volume_root) {
  auto svi = platform::journal_driver::system_volume_information(volume_root);
  if (svi.empty()) {
    // A folder of this machine standing for a volume root; anything else
    // has no map files.
    std::error_code ec;
    if (volume_root.empty() || !std::filesystem::is_directory(platform::host_path(volume_root), ec)) return {};
    svi = platform::host_path(volume_root) / "System Volume Information";
  }
  return svi / "numaps";
}

std::filesystem::path umap_path(const std::wstring& volume_root, std::uint32_t number) {
  auto folder = umap_folder(volume_root);
  // An empty folder is passed on as it is; appending the number would make a relative path.
  return folder.empty() ? folder : folder / std::to_string(number);
}

void archive_umap_files(const std::filesystem::path& file0, std::uint32_t count) {
  if (file0.empty()) return;
  auto folder = file0.parent_path();
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Archive umap files (%s).", wide(folder));
  // Goes from the highest number down so that each target is free before its file moves. For count
  // 3, file 3 is removed, then 2 becomes 3, 1 becomes 2 and 0 becomes 1, leaving no file 0.
  for (std::uint32_t i = count; i-- > 0;) {
    auto from = folder / std::to_string(i), to = folder / std::to_string(i + 1);
    std::filesystem::remove(to);
    if (std::filesystem::exists(from)) std::filesystem::rename(from, to);
  }
}

void remove_umap_files(const std::filesystem::path& file0) {
  // Removes the whole folder, not just the file named.
  if (!file0.empty()) std::filesystem::remove_all(file0.parent_path());
}

std::vector<umap_image> load_umap_files(const std::wstring& volume_root) {
  tessel::windows::mutex lock(L"umap");
  lock.lock();
  std::vector<umap_image> chain;
  for (std::uint32_t i = 0;; ++i) {
    auto path = umap_path(volume_root, i);
    umap_image image = read_umap_file(path);
    if (image.empty()) break;
    if (i > 0) {
      umap_header h = read_header(image), newer = read_header(chain.back()), first = read_header(chain.front());
      // An older file must end where the next newer one starts. If file 0 starts at loop 5 with
      // first key 900, file 1 must end at loop 5 with first key 900. The journal id must equal
      // that of file 0.
      if (h.journal_id != first.journal_id || h.first_key != newer.start_first_key || h.loop != newer.start_loop) {
        std::filesystem::remove(path);
        break;
      }
    }
    chain.push_back(std::move(image));
  }
  lock.unlock();
  return chain;
}

changed_areas umap_to_changed_areas(const umap_image& image) {
  changed_areas areas;
  if (image.size() != umap_file_size) return areas;
  umap_header h = read_header(image);
  if (h.resolution < 16 || h.resolution > 44 || h.volume_size == 0) return areas;
  const std::uint64_t unit = 1ull << h.resolution;
  // Rounds the volume up to whole units: 100000 bytes at resolution 16 give 2 bits. The last area
  // may therefore reach past the volume's end.
  const std::uint64_t bits = std::min<std::uint64_t>(((h.volume_size - 1) >> h.resolution) + 1, umap_bits);
  const std::uint8_t* b = image.data() + umap_bitmap_at;
  auto set = [&](std::uint64_t i) { return (b[i / 8] >> (i % 8)) & 1; };
  for (std::uint64_t i = 0; i < bits;) {
    if (!set(i)) {
      ++i;
      continue;
    }
    // Neighbouring set bits become one area: bits 2 to 4 at resolution 16 give start 131072,
    // length 196608.
    std::uint64_t j = i;
    while (j < bits && set(j)) ++j;
    areas.emplace_back(static_cast<std::int64_t>(i * unit), static_cast<std::int64_t>((j - i) * unit));
    i = j;
  }
  return areas;
}

bool umap_covers(const umap_header& h, std::uint64_t m, std::uint64_t k, std::uint64_t loop_limit) {
  const std::uint64_t two32 = 1ull << 32;
  std::uint64_t span;
  if (h.loop >= h.start_loop) {
    if (m < h.start_loop || m > h.loop) return false;
    span = h.loop - h.start_loop;
  } else {
    // The loop number has wrapped at 2^32. With start 4294967294 and end 3, loops from the start
    // upward and 0 to 3 are inside, and the span is 5.
    bool in = (m >= h.start_loop && m <= two32) || (static_cast<std::int64_t>(m) >= 0 && m <= h.loop);
    if (!in) return false;
    span = h.loop - h.start_loop + two32;
  }
  // Once a file spans more loops than the limit, a loop inside the span is enough and the key is
  // not compared.
  if (span > loop_limit) return true;
  // The first keys show whether the key wrapped, while the latest keys bound the range, both ends
  // included. After a wrap, a key passes from the start's latest key upward or from 0 to the
  // end's.
  if (h.start_first_key <= h.first_key) return k >= h.start_latest_key && k <= h.latest_key;
  return (k >= h.start_latest_key && k <= two32) || (static_cast<std::int64_t>(k) >= 0 && k <= h.latest_key);
}

changed_areas get_umap_changed_areas(const std::wstring& volume_root,
                                     const cloud::quill::change_block_tracking_journal& previous,
                                     cloud::quill::change_block_tracking_journal& end) {
  auto chain = load_umap_files(volume_root);
  if (chain.empty()) {
    trace_log_located(2, L"Unable to load umap files.");
    return {};
  }
  umap_header newest = read_header(chain.front());
  if (static_cast<std::uint64_t>(previous.id) != newest.journal_id) {
    trace_log_located(2, L"Previous journal ID is different.");
    return {};
  }
  if (newest.journal_size == 0) {
    trace_log_located(2, L"Journal was out of scope.");
    return {};
  }
  // The zero test above also guards this division. A journal size of 2^20 gives a limit of 4096
  // loops.
  const std::uint64_t limit = (1ull << 32) / newest.journal_size;
  const auto m = static_cast<std::uint64_t>(previous.loop), k = static_cast<std::uint64_t>(previous.latest_key);
  changed_areas result;
  bool covered = false;
  // Runs from the oldest file to the newest. If file 2 of files 0 to 3 is the first to cover the
  // position, 3 is skipped and 2, 1 and 0 are added, the newer ones without a test because the
  // chain is continuous. Areas from different files may overlap and are not merged.
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (!covered && !umap_covers(read_header(chain[i]), m, k, limit)) continue;
    covered = true;
    auto areas = umap_to_changed_areas(chain[i]);
    result.insert(result.end(), areas.begin(), areas.end());
  }
  if (!covered) {
    trace_log_located(2, L"Journal was out of scope.");
    return {};
  }
  // The earlier returns leave `end` untouched. That tells a failed lookup from a covered position
  // with no changes, since both return no areas.
  end.__set_id(static_cast<std::int64_t>(newest.journal_id));
  end.__set_first_key(static_cast<std::int64_t>(newest.first_key));
  end.__set_latest_key(static_cast<std::int64_t>(newest.latest_key));
  end.__set_loop(static_cast<std::int64_t>(newest.loop));
  return result;
}

}  // namespace client::journal
