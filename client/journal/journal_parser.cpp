#include "client/journal/journal_parser.hpp"

#include <algorithm>
#include <cstring>

#include "tessel/common/trace_log.hpp"

namespace client::journal {

namespace {

constexpr std::uint8_t tag[4] = {'z', 'k', 'j', 'r'};
constexpr std::size_t record_size = 16, trailer_size = 36;
// How much of the ring one read asks for (whole clusters, two at least).
constexpr std::uint64_t read_ahead = 256 * 1024;

template <class T>
T get(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint32_t u32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

void set_position(position& p, std::int64_t first_key, std::int64_t loop) {
  p.__set_first_key(first_key);
  p.__set_lowest_valid_key(first_key);
  p.__set_loop(loop);
}

}  // namespace

void journal_sink::add_records(const std::uint8_t* records, std::size_t count) {
  for (const std::uint8_t* r = records; count--; r += record_size)
    if (std::uint32_t length = get<std::uint32_t>(r + 12)) add(get<std::uint64_t>(r), length);
}

void changed_area_sink::add(std::uint64_t offset, std::uint32_t length) {
  if (length == 0) return;
  areas.emplace_back(static_cast<std::int64_t>(offset + base_), static_cast<std::int64_t>(length));
}

std::vector<std::uint8_t> new_journal_bitmap(std::uint64_t volume_size, std::uint32_t cluster_size) {
  if (cluster_size == 0) return {};
  std::uint64_t clusters = volume_size / cluster_size;
  std::uint64_t bytes = (clusters + 7) / 8 + 24;
  if (bytes > 0xFFFFFFFFull) {
    trace_log_located(1, L"Bitmap too large.");
    return {};
  }
  std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(bytes), 0);
  auto count = static_cast<std::int64_t>(clusters);
  std::memcpy(bitmap.data() + 8, &count, 8);
  return bitmap;
}

void mark_journal_area(std::vector<std::uint8_t>& bitmap, std::uint32_t cluster_size, const std::uint64_t& volume_size,
                       const std::uint64_t& base, std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || cluster_size == 0 || offset < base || offset > volume_size) return;
  std::uint64_t r = offset - base;
  if (r >= volume_size) return;
  if (length > volume_size - r) {
    trace_log_located(2, L"Journal : start: %I64u, length: %I64u - (end: %I64u > volume end : %I64u)", r, length,
                      r + length, volume_size);
    length = volume_size - r;
  }
  if (bitmap.size() < 16) return;
  std::uint64_t first, last;
  if ((cluster_size & (cluster_size - 1)) == 0) {  // the usual case: shifts, no division
    int shift = __builtin_ctz(cluster_size);
    first = r >> shift;
    last = (r + length - 1) >> shift;
  } else {
    first = r / cluster_size;
    last = (r + length - 1) / cluster_size;
  }
  // Only the whole clusters the header counts.
  std::int64_t count = 0;
  std::memcpy(&count, bitmap.data() + 8, 8);
  std::uint64_t bits = std::min<std::uint64_t>((bitmap.size() - 16) * 8, count < 0 ? 0 : static_cast<std::uint64_t>(count));
  if (first >= bits) return;
  last = std::min(last, bits - 1);
  std::uint8_t* b = bitmap.data() + 16;
  for (std::uint64_t i = first; i <= last;) {
    if (i % 8 == 0 && i + 8 <= last + 1) {
      std::uint64_t whole = (last + 1 - i) / 8;
      std::memset(b + i / 8, 0xFF, static_cast<std::size_t>(whole));
      i += whole * 8;
    } else {
      b[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      ++i;
    }
  }
}

journal_area_marker::journal_area_marker(std::vector<std::uint8_t>& bitmap, std::uint32_t cluster_size,
                                         std::uint64_t volume_size, std::uint64_t base)
    : bitmap_(bitmap), cluster_size_(cluster_size), volume_size_(volume_size), base_(base), clusters_(0) {
  if (cluster_size && (cluster_size & (cluster_size - 1)) == 0) shift_ = __builtin_ctz(cluster_size);
  if (bitmap.size() >= 16) {
    std::int64_t count = 0;
    std::memcpy(&count, bitmap.data() + 8, 8);
    clusters_ = std::min<std::uint64_t>((bitmap.size() - 16) * 8, count < 0 ? 0 : static_cast<std::uint64_t>(count));
  }
}

void journal_area_marker::add(std::uint64_t offset, std::uint32_t length) {
  // The common record: one cluster inside the volume.
  if (shift_ >= 0 && length != 0 && offset >= base_) {
    std::uint64_t r = offset - base_;
    if (r < volume_size_ && length <= volume_size_ - r) {
      std::uint64_t first = r >> shift_;
      if (first == (r + length - 1) >> shift_ && first < clusters_) {
        bitmap_[16 + first / 8] |= static_cast<std::uint8_t>(1u << (first % 8));
        return;
      }
    }
  }
  mark_journal_area(bitmap_, cluster_size_, volume_size_, base_, offset, length);
}

void journal_area_marker::add_records(const std::uint8_t* records, std::size_t count) {
  // Records of one cluster each, as most are, gather their bits per 64-bit
  // word of the bitmap in a tight loop (neighbouring records mostly change
  // the same word); any other record goes through add.
  const std::uint64_t held = bitmap_.size() > 16 ? bitmap_.size() - 16 : 0, whole_words = held / 8;
  std::uint8_t* const bits = clusters_ ? bitmap_.data() + 16 : nullptr;
  const std::uint64_t base = base_, volume_size = volume_size_, clusters = clusters_;
  const int shift = shift_;
  const std::uint64_t inside = shift >= 0 ? (std::uint64_t{1} << shift) - 1 : 0;
  // A record lies inside the bitmap and the volume when it ends by this
  // byte: the clusters the bitmap counts, cut at the volume's end.
  const std::uint64_t safe_end =
      shift >= 0 ? std::min(clusters > (volume_size >> shift) ? volume_size : clusters << shift, volume_size) : 0;
  std::uint64_t word = 0, mask = 0;
  auto flush = [bits, held, whole_words](std::uint64_t word, std::uint64_t mask) {
    std::uint8_t* p = bits + word * 8;
    if (word < whole_words) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      v |= mask;
      std::memcpy(p, &v, 8);
    } else {  // the bitmap's last bytes (bits are set below clusters only)
      for (std::uint64_t i = 0; word * 8 + i < held; ++i) p[i] |= static_cast<std::uint8_t>(mask >> (8 * i));
    }
  };
  std::size_t i = 0;
  while (i < count) {
    if (shift >= 0) {
      for (; i < count; ++i) {
        const std::uint8_t* r = records + i * record_size;
        const auto length = get<std::uint32_t>(r + 12);
        if (length == 0) continue;
        // Below the base, the position wraps far past the end.
        const std::uint64_t at = get<std::uint64_t>(r) - base;
        // Inside the bitmap and the volume, and within one cluster: the
        // offset inside the cluster plus the length fits.
        if (at >= safe_end || length > safe_end - at || (at & inside) + length > inside + 1) break;
        const std::uint64_t first = at >> shift;
        if (first / 64 != word) {
          if (mask) flush(word, mask);
          word = first / 64;
          mask = 0;
        }
        mask |= std::uint64_t{1} << (first % 64);
      }
    }
    if (i < count) {
      const std::uint8_t* r = records + i * record_size;
      add(get<std::uint64_t>(r), get<std::uint32_t>(r + 12));
      ++i;
    }
  }
  if (mask) flush(word, mask);
}

bool parse_journal(IJournalReader& reader, const position& previous, const position* target,
                   std::uint32_t cluster_size, position& journal, bool& found, bool repeat, journal_sink* sink) {
  found = false;
  const std::uint64_t c = cluster_size;
  // 1. Header.
  if (c < 48 || c > max_cluster_size) {
    trace_log_located(1, L"Invalid ZKJR metadata.");
    return false;
  }
  std::vector<std::uint8_t> head(c);
  std::uint32_t done = 0;
  if ( !reader.read(0, cluster_size, head.data(), done) || done < 48 ||
      std::memcmp(head.data() + 40, tag, 4) != 0) {
    trace_log_located(1, L"Invalid ZKJR metadata.");
    return false;
  }
  const std::uint32_t K0 = get<std::uint32_t>(head.data()), L = get<std::uint32_t>(head.data() + 4),
                      H = get<std::uint32_t>(head.data() + 16);
  const std::uint64_t E = get<std::uint32_t>(head.data() + 32);
  // The ring needs the two-cluster window.
  if (E < 2 * c) {
    trace_log_located(1, L"Invalid ZKJR metadata.");
    return false;
  }
  const std::uint32_t n = static_cast<std::uint32_t>((E - c) / record_size);
  set_position(journal, K0, L);

  auto slot = [&](std::uint32_t k) -> std::uint64_t { return static_cast<std::uint32_t>(k - K0); };
  auto block = [&](std::uint64_t s) { return c + (record_size * s) / c * c; };
  const bool previous_empty = previous.id == 0;
  const bool target_set = target && target->id != 0;
  const bool previous_same = !previous_empty && u32(previous.first_key) == K0 && u32(previous.loop) == L;
  const bool previous_behind = !previous_empty && static_cast<std::uint32_t>(u32(previous.loop) + 1) == L;
  const bool incremental = previous_same || previous_behind;

  // 2. Start.
  std::uint64_t start = c, jump = c;
  if (previous_same) {
    start = block(slot(u32(previous.latest_key)));
  } else if (previous_behind) {
    jump = block(slot(u32(previous.latest_key) + n));
  } else {
    std::uint32_t k = H;
    if (target_set && u32(target->first_key) == K0 && u32(target->loop) == L)
      k = u32(target->latest_key);
    else if (target_set && static_cast<std::uint32_t>(u32(target->loop) + 1) == L)
      k = u32(target->latest_key) + n;
    start = block(slot(k));
  }
  start = std::min(start, E - 2 * c);
  jump = std::min(jump, E - 2 * c);

  // The reference generation: the target's, or the file's own.
  const std::uint32_t ref_first = target_set ? u32(target->first_key) : K0;
  const std::uint32_t ref_loop = target_set ? u32(target->loop) : L;
  const bool ref_is_previous =
      !previous_empty && ref_first == u32(previous.first_key) && ref_loop == u32(previous.loop);
  const bool target_reachable =
      target_set && ((u32(target->first_key) == K0 && u32(target->loop) == L) ||
                     static_cast<std::uint32_t>(u32(target->loop) + 1) == L);

  // The window holds at least two clusters; it is filled many clusters at a
  // time (whole clusters, up to read_ahead bytes), so the ring is read in a
  // few large requests rather than one per cluster. Reads start at two
  // clusters and double, so that a short walk reads little past its end.
  std::vector<std::uint8_t> window(static_cast<std::size_t>(std::max<std::uint64_t>(2 * c, (read_ahead + c - 1) / c * c)));
  std::uint64_t ahead = 2 * c;
  std::uint64_t length = 0, at = 0, read_position = start;
  // The file positions of the window's first byte and of the last fresh
  // start (the walk's start or a jump).
  std::uint64_t window_start = start, origin = start;
  bool end = false, w = false;
  std::uint32_t expected = 0;
  const std::uint32_t previous_latest = u32(previous.latest_key);
  const std::uint32_t target_latest = target_set ? u32(target->latest_key) : 0;
  const bool look_for_target = target_set && target_reachable;
  auto send = [&](std::uint64_t offset, std::uint32_t bytes) {
    if (sink) sink->add(offset, bytes);
  };

  // 3. Reading.
  auto initial = [&]() -> bool {
    std::uint32_t got = 0;
    origin = window_start = read_position;
    ahead = 2 * c;
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(ahead, E - read_position));
    if (!reader.read(read_position, want, window.data(), got)) {
      trace_log_located(1, L"Journal read error (initial 2\u00D7cluster).");
      return false;
    }
    if (got < 2 * c) {
      trace_log_located(1, L"Initial 2\u00D7cluster read incomplete.");
      return false;
    }
    length = got;
    at = 0;
    read_position += got;
    end = read_position >= E;
    return true;
  };
  if (!initial()) return false;

  bool stop = false;
  while (!stop) {
    std::uint64_t remaining = length - at;
    if (remaining < record_size || (remaining < trailer_size && !end)) {
      if (!end && read_position < E) {
        // The unread tail (less than a trailer) moves to the front and
        // whole clusters follow it.
        std::memmove(window.data(), window.data() + at, static_cast<std::size_t>(remaining));
        window_start += at;
        length = remaining;
        at = 0;
        std::uint32_t want = static_cast<std::uint32_t>(
                          std::min({(window.size() - length) / c * c, ahead, E - read_position})),
                      got = 0;
        ahead = std::min<std::uint64_t>(2 * ahead, window.size());
        if (!reader.read(read_position, want, window.data() + length, got)) {
          trace_log_located(1, L"Journal read error.");
          return false;
        }
        if (got == 0) end = true;
        length += got;
        read_position += got;
        if (read_position >= E) end = true;
      } else {
        end = true;
      }
      remaining = length - at;
    }
    // 5. End of file. Records are read down to the last whole slot; a
    // trailer needs its 36 bytes.
    if (end && remaining < record_size) {
      if (remaining > 0) trace_log_located(4, L"Truncated journal block at EOF (tail %u bytes).", static_cast<std::uint32_t>(remaining));
      if (incremental && previous_behind && found && expected != K0) {
        trace_log_located(2, L"Invalid journal data (wrap-around mismatch).");
        found = false;
      }
      break;
    }
    if (remaining < record_size) break;

    // 4. Records. First a run of plain ones: records that change nothing in
    // the walk's state (no trailer, not the previous or the target's latest
    // key, the next expected key once found, not the terminating empty
    // record) are only sent and counted, in one step.
    if (remaining >= trailer_size) {
      const std::uint64_t run = at;
      const bool found_now = found;
      const std::uint8_t* const data = window.data();
      std::uint32_t lowest = u32(journal.lowest_valid_key), next = expected;
      const std::uint32_t tag_word = get<std::uint32_t>(tag);
      // The target's key, or a key tested already when there is no target.
      const std::uint32_t watched = look_for_target ? target_latest : previous_latest;
      const std::uint64_t last = length - trailer_size;
      if (found_now) {
        // Keys run on one by one: the run ends before the first key that
        // would change the walk's state (the first key of the file, the
        // previous or the target's latest, a possible empty record's 0).
        std::uint32_t room = static_cast<std::uint32_t>(K0 - next);
        for (const std::uint32_t k : {previous_latest, watched, w ? 0u : previous_latest})
          room = std::min(room, static_cast<std::uint32_t>(k - next));
        for (const std::uint64_t end = at + std::uint64_t{room} * record_size; at <= last && at < end;) {
          const std::uint8_t* r = data + at;
          const auto key = get<std::uint32_t>(r + 8);
          if (key != next || get<std::uint32_t>(r + 32) == tag_word) break;
          if (get<std::uint32_t>(r + 12) != 0 && key < lowest) lowest = key;
          ++next;
          at += record_size;
        }
      } else {
        for (; at <= last;) {
          const std::uint8_t* r = data + at;
          const auto key = get<std::uint32_t>(r + 8);
          const auto bytes = get<std::uint32_t>(r + 12);
          if (get<std::uint32_t>(r + 32) == tag_word || key == previous_latest || key == watched) break;
          if (w && key == 0 && bytes == 0 && get<std::uint64_t>(r) == 0) break;
          if (bytes != 0 && key < lowest) lowest = key;
          at += record_size;
        }
      }
      expected = next;
      if (at != run) {
        if (lowest != u32(journal.lowest_valid_key)) journal.__set_lowest_valid_key(lowest);
        if (sink && !previous_empty && (ref_is_previous ? found : found == w))
          sink->add_records(window.data() + run, static_cast<std::size_t>((at - run) / record_size));
        continue;
      }
    }
    const std::uint8_t* r = window.data() + at;
    const auto offset = get<std::uint64_t>(r);
    const auto key = get<std::uint32_t>(r + 8);
    const auto bytes = get<std::uint32_t>(r + 12);
    const bool is_trailer = remaining >= trailer_size && std::memcmp(r + 32, tag, 4) == 0;
    at += record_size;

    if (bytes != 0 && !previous_empty) {
      if (ref_is_previous ? found : found == w) send(offset, bytes);
    }
    if (bytes != 0 && key < u32(journal.lowest_valid_key)) journal.__set_lowest_valid_key(key);

    if (incremental && key == previous_latest && !found) {
      found = true;
      expected = key + 1;
      if (!repeat) send(offset, bytes);
    } else if (found && key != previous_latest) {
      if (expected == K0) break;
      if (key != expected) {
        trace_log_located(2, L"Invalid key sequence: expected %u got %u.", expected, key);
        found = false;
        break;
      }
      ++expected;
    }

    auto jump_or_go_on = [&]() -> bool {
      // The walk jumps when a reader of one cluster at a time with two in
      // view would not yet have read up to the jump: the window then ends
      // at the first cluster boundary, two clusters or more past the last
      // fresh start, that leaves a whole trailer's bytes after the record
      // just taken. Reading further ahead changes nothing in the walk.
      const std::uint64_t taken = window_start + at - record_size;
      std::uint64_t reached = origin + 2 * c;
      if (taken + trailer_size > reached) reached += (taken + trailer_size - reached + c - 1) / c * c;
      if (std::min(reached, E) < jump) {
        read_position = jump;
        if (!initial()) return false;
        end = read_position >= E;
      }
      return true;
    };
    bool target_record = false;
    if (!target_set && is_trailer) {
      if (w) break;
      w = true;
      journal.__set_latest_key(get<std::uint32_t>(r + 8));
      journal.__set_id(static_cast<std::int64_t>(get<std::uint64_t>(r + 16)));
      if (u32(journal.first_key) == u32(previous.first_key) || !incremental) break;
      if (!jump_or_go_on()) return false;
      continue;
    }
    if (look_for_target && key == target_latest) {
      target_record = true;
      send(offset, bytes);
      if (w) break;
      w = true;
      journal.__set_latest_key(key);
      if (!incremental || u32(journal.first_key) == u32(previous.first_key)) break;
      if (!jump_or_go_on()) return false;
      continue;
    }
    if (w && !is_trailer && !target_record && offset == 0 && key == 0 && bytes == 0) break;
  }

  // 6. Result.
  if (target_set) {
    if (previous_empty) {
      trace_log_located(2, L"Previous journal was empty in target-journal mode.");
      return false;
    }
    if (previous.id != target->id) {
      trace_log_located(2, L"Journal id was changed.");
      return false;
    }
    if (!found) {
      trace_log_located(2, L"Journal was out of scope.");
      return false;
    }
    if (!w) {
      trace_log_located(2, L"Target latest key was not found in journal.");
      return false;
    }
    return true;
  }
  if (!w) {
    trace_log_located(2, L"Journal tag was not found.");
    return false;
  }
  if (!repeat) {
    if (previous_empty)
      trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Previous journal was empty.");
    else if (previous.id == journal.id && !found)
      trace_log_located(2, L"Journal was out of scope.");
    else if (previous.id != journal.id)
      trace_log_located(2, L"Journal id was changed.");
  }
  return true;
}

}  // namespace client::journal
