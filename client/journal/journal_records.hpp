// The records the client exchanges with the journal device: the volume list
// request and its answer, the runtime record and the checkpoint answer.
// Their layouts are the driver's packed structures (journal_driver.hpp,
// sizes checked there at compile time); this file builds the requests in
// zeroed buffers and reads the answers only as far as both the count the
// driver gives and the bytes it returned reach.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/journal_driver/journal_driver.hpp"

namespace client::journal {

namespace driver = platform::journal_driver;

std::vector<std::uint8_t> make_zeroed_buffer(std::size_t n);
// Resizes to n zero bytes; false (and empty) for n = 0 or when the memory
// cannot be had.
bool resize_zeroed(std::vector<std::uint8_t>& buffer, std::size_t n);

// The journal size the enable request asks for: "mb" rounded up to a
// multiple of 20; 0 for 0 or less.
std::uint32_t journal_request_megabytes(std::int64_t mb);

// Volume list request: u32 count, 20-byte entries, 20 zero bytes after the
// last one (24 + 20n bytes). The GUIDs are GUID texts (bare or in braces);
// one that is no GUID raises tessel::guid_::exception.
std::vector<std::uint8_t> volume_list_request(const std::vector<std::string>& guids, std::uint32_t megabytes);
constexpr std::size_t volume_list_request_size(std::size_t n) { return 24 + 20 * n; }
// Its answer buffer: u32 count, 4 reserved, 40-byte entries (48 + 40n).
constexpr std::size_t volume_list_answer_size(std::size_t n) { return 48 + 40 * n; }

struct volume_answer {
  std::string guid;  // lower case, no braces
  std::int32_t status = 0;
  std::int64_t journal_id = 0;
  std::int32_t value = 0;  // enable: MB; disable: done flag; check: enabled flag (first byte)
};

// The entries of an answer; nullopt with `error` set when the count reaches
// past the bytes returned or the buffer.
std::optional<std::vector<volume_answer>> read_volume_list_answer(const std::vector<std::uint8_t>& buffer,
                                                                  std::size_t returned, std::string& error);

struct runtime_answer {
  driver::runtime_record record{};
  std::int64_t starting_vcn = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> extents;  // {next VCN, LCN}
};
// The runtime record and its extents; nullopt with `error` when the record
// or its extents reach past the returned bytes or the buffer.
std::optional<runtime_answer> read_runtime_answer(const std::vector<std::uint8_t>& buffer, std::size_t returned,
                                                  std::string& error);

// The checkpoint records; nullopt with `error` when the count reaches past
// the returned bytes or the buffer.
std::optional<std::vector<driver::journal_state>> read_checkpoint_answer(const std::vector<std::uint8_t>& buffer,
                                                                        std::size_t returned, std::string& error);

}  // namespace client::journal
