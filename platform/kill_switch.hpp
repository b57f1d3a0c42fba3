// A test switch that ends a run just before a chosen write to chosen files,
// as a machine whose program is killed would find them. Set in the
// environment of the run's first process (its tools inherit it):
//   VELMOR_KILL_WRITES_TO      the files watched: absolute paths separated by
//                              ':'; a file named like one of them with a
//                              further "." part (a temporary made for it)
//                              counts as that file
//   VELMOR_KILL_WRITE_COUNTER  the file that counts the writes of every
//                              process of the run: one line of
//                              kill_switch_record bytes per write
//   VELMOR_KILL_BEFORE_WRITE   N: the write that would be the Nth is not
//                              made; the process about to make it and the
//                              run's first process are killed (SIGKILL).
//                              0 or missing: the writes are only counted.
// Counted are the writes made through write_fully (file_system.hpp) and the
// volume journals' writes for a watched disk (told with before_write_of).
// Without VELMOR_KILL_WRITES_TO the switch does nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace platform::kill_switch {

// Bytes of one line of the counter: "<kind> <n> <pid> <program> <offset>
// <length> <file>", padded with spaces, kind 'w' for a write made and 'k'
// for the write the kill stopped.
constexpr std::size_t record_bytes = 160;

bool on();
// Before a write of length bytes at offset through the descriptor.
void before_write(int fd, std::uint64_t offset, std::size_t length);
// Before a write made for the file (a disk's journal).
void before_write_of(const std::filesystem::path& file, std::uint64_t offset, std::size_t length);

}  // namespace platform::kill_switch
