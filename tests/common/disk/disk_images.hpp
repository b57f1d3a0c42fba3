// Small sparse disk images made with the Debian tools for the readers'
// tests, and the tools' own view of them as the truth to compare with.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/disk/extent.hpp"
#include "common/disk/universal_rw.hpp"

namespace disk_test {

// Runs a shell command; its standard output, or a test failure when it exits non-zero.
std::string run(const std::string& command);
// Runs a shell command; its exit status and its output (both streams).
std::pair<int, std::string> run_status(const std::string& command);
// Whether a program is on the PATH.
bool have(const std::string& program);
// A sparse file of that size.
void make_sparse(const std::filesystem::path& file, std::uint64_t size);
// Opens an image read-only through the disk reader.
disk::universal_rw_ptr open_image(const std::filesystem::path& file, bool read_only = true);

// Whether every byte range of `truth` (relative to `base`) lies inside `used`.
// The first uncovered byte is written to `where`.
bool covers(const disk::extent_list& used, const disk::extent_list& truth, std::uint64_t* where = nullptr);
// The copy of an image with every byte outside the ranges zeroed (sparse).
void zero_complement(const std::filesystem::path& from, const std::filesystem::path& to,
                     const disk::extent_list& keep);

// A physical volume written by hand (64 KiB): label in sector 1 naming one
// data area and a metadata area of 8 KiB at 4 KiB, whose text starts
// `before_end` bytes before the area's end and wraps round to just after the
// area's 512-byte header.
std::string hand_made_pv(const std::string& text, std::uint64_t before_end);

// Used blocks of an ext volume by dumpe2fs's free lists, as byte ranges at `offset`.
disk::extent_list ext_used_by_dumpe2fs(const std::filesystem::path& image, std::uint64_t offset);

}  // namespace disk_test
