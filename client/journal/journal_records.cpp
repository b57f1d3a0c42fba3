/*
 * Builds the volume list request and decodes the driver's answers by copying packed structures to
 * and from byte buffers. Each answer reader limits itself to the smaller of the returned size and
 * the buffer size, then compares the driver's count with the entries that fit in the rest, and
 * only then copies entries. A count too large therefore gives nullopt and an error text, not a
 * shortened list.
 */
#include "client/journal/journal_records.hpp"

#include <cstring>
#include <new>

#include "tessel/common/guid.hpp"

namespace client::journal {

namespace {

// Copies the value out with memcpy, as the offset need not be aligned for T. There is no bounds
// check: the caller must have shown that offset + sizeof(T) lies in the buffer.
template <typename T>
T at(const std::vector<std::uint8_t>& b, std::size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// The bytes an answer may be read in: what the driver returned, never more
// than the buffer holds.
std::size_t readable(const std::vector<std::uint8_t>& buffer, std::size_t returned) {
  return returned < buffer.size() ? returned : buffer.size();
}

}  // namespace

std::vector<std::uint8_t> make_zeroed_buffer(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

bool resize_zeroed(std::vector<std::uint8_t>& buffer, std::size_t n) {
  buffer.clear();
  if (n == 0) return false;
  try {
    buffer.assign(n, 0);
  } catch (const std::bad_alloc&) {
    buffer.clear();
    buffer.shrink_to_fit();
    return false;
  } catch (const std::length_error&) {
    // Raised when n exceeds the vector's maximum size; the buffer is still empty from the clear
    // above.
    return false;
  }
  return true;
}

std::uint32_t journal_request_megabytes(std::int64_t mb) {
  if (mb <= 0) return 0;
  // Widened to 64 bits so that adding 19 cannot wrap: 1 gives 20, 20 stays 20, 21 gives 40. The
  // cap 0xFFFFFFF0 is itself the largest multiple of 20 that fits 32 bits.
  std::uint64_t rounded = (static_cast<std::uint64_t>(mb) + 19) / 20 * 20;
  return rounded > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<std::uint32_t>(rounded);
}

std::vector<std::uint8_t> volume_list_request(const std::vector<std::string>& guids, std::uint32_t megabytes) {
  auto buffer = make_zeroed_buffer(volume_list_request_size(guids.size()));
  const std::uint32_t n = static_cast<std::uint32_t>(guids.size());
  std::memcpy(buffer.data(), &n, 4);
  for (std::size_t i = 0; i < guids.size(); ++i) {
    tessel::guid_ g;
    g = guids[i];
    driver::volume_entry e{};
    std::memcpy(e.guid, g.data(), 16);
    e.megabytes = megabytes;
    // Entries follow the 4-byte count directly. Two GUIDs make 64 bytes, with entries at 4 and 24
    // and zeros from 44 on.
    std::memcpy(buffer.data() + 4 + sizeof e * i, &e, sizeof e);
  }
  return buffer;
}

std::optional<std::vector<volume_answer>> read_volume_list_answer(const std::vector<std::uint8_t>& buffer,
                                                                  std::size_t returned, std::string& error) {
  const std::size_t have = readable(buffer, returned);
  if (have < 4) {
    error = "the answer holds no count";
    return std::nullopt;
  }
  const std::uint32_t count = at<std::uint32_t>(buffer, 0);
  // A zero count needs only its own 4 bytes. Otherwise have < 8 is tested first, because have - 8
  // would wrap; dividing keeps a huge count from overflowing a product. With 40-byte entries, 88
  // bytes hold (88 - 8) / 40 = 2.
  if (count && (have < 8 || count > (have - 8) / sizeof(driver::volume_result))) {
    error = "the answer counts " + std::to_string(count) + " entries in " + std::to_string(have) + " bytes";
    return std::nullopt;
  }
  std::vector<volume_answer> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto r = at<driver::volume_result>(buffer, 8 + sizeof(driver::volume_result) * i);
    volume_answer a;
    a.guid = tessel::guid_(r.guid).to_string();
    a.status = r.status;
    a.journal_id = static_cast<std::int64_t>(r.journal_id);
    a.value = static_cast<std::int32_t>(r.value);
    entries.push_back(std::move(a));
  }
  return entries;
}

std::optional<runtime_answer> read_runtime_answer(const std::vector<std::uint8_t>& buffer, std::size_t returned,
                                                  std::string& error) {
  const std::size_t have = readable(buffer, returned);
  // The 16 bytes after the record hold the extent count and the starting VCN, and are required
  // even when there are no extents.
  if (have < driver::runtime_extents_at + 16) {
    error = "the runtime record is " + std::to_string(have) + " bytes long";
    return std::nullopt;
  }
  runtime_answer a;
  std::memcpy(&a.record, buffer.data(), sizeof a.record);
  const std::uint32_t count = at<std::uint32_t>(buffer, driver::runtime_extents_at);
  a.starting_vcn = at<std::int64_t>(buffer, driver::runtime_extents_at + 8);
  const std::size_t room = (have - driver::runtime_extents_at - 16) / 16;
  if (count > room) {
    error = "the runtime record counts " + std::to_string(count) + " extents in " + std::to_string(have) + " bytes";
    return std::nullopt;
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t o = driver::runtime_extents_at + 16 + 16 * std::size_t(k);
    a.extents.emplace_back(at<std::int64_t>(buffer, o), at<std::int64_t>(buffer, o + 8));
  }
  return a;
}

std::optional<std::vector<driver::journal_state>> read_checkpoint_answer(const std::vector<std::uint8_t>& buffer,
                                                                        std::size_t returned, std::string& error) {
  const std::size_t have = readable(buffer, returned);
  if (have < 4) {
    error = "the checkpoint answer holds no count";
    return std::nullopt;
  }
  const std::uint32_t count = at<std::uint32_t>(buffer, 0);
  // Records start right after the count, at 4, with no reserved bytes as in the volume list
  // answer. A zero count gives an empty vector, not nullopt.
  if (count > (have - 4) / sizeof(driver::journal_state)) {
    error = "the checkpoint answer counts " + std::to_string(count) + " records in " + std::to_string(have) + " bytes";
    return std::nullopt;
  }
  std::vector<driver::journal_state> states(count);
  for (std::uint32_t i = 0; i < count; ++i) states[i] = at<driver::journal_state>(buffer, 4 + sizeof(driver::journal_state) * i);
  return states;
}

}  // namespace client::journal
