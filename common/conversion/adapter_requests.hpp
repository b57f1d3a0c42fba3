// The requests the conversion sends the virtual storage adapter to present
// an EFI system partition as a disk of its own: a virtual disk that reads
// as the physical disk except for its first bytes (the overlay), where the
// GPT head is turned into an MBR whose first entry is the partition.
//
// Attach (little-endian, zero-filled, overlay length + 100 bytes):
//   0 code 0xFCDAB01C, 4 name (40 UTF-16LE units, NUL-terminated), 84 size in
//   MiB, 88 physical disk number, 92 overlay length, 96 overlay, then 4 zero.
// Detach (88 bytes): 0 code 0xFCDAB020, 4 name, 84 write-back flag.
// Overlay: 1 MiB, or the partition's offset when it starts below 1 MiB;
// zeros, then the disk's first 17,408 bytes. Sectors are 512 bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace conversion {

constexpr std::uint32_t adapter_attach_code = 0xFCDAB01Cu;
constexpr std::uint32_t adapter_detach_code = 0xFCDAB020u;
constexpr std::uint64_t adapter_overlay_max = 1ull << 20;
constexpr std::uint64_t adapter_disk_limit = 1ull << 41;  // 2 TiB
constexpr std::size_t adapter_head_size = 0x4400;

// The overlay for a partition at offset; none (logged) when the partition
// starts below the head the overlay must hold, so that neither the copy
// nor the MBR rewrite reaches past it.
std::optional<std::string> make_adapter_overlay(const std::string& disk_head, std::uint64_t partition_offset);
// When the overlay starts with a protective MBR and a GPT header: a new
// signature (the first four bytes of signature_guid), entry 1 typed 0x0B
// over the partition, the GPT header's signature wiped.
void rewrite_protective_mbr(std::string& overlay, std::uint64_t partition_offset, std::uint64_t partition_size,
                            const unsigned char* signature_guid);
// The size of the virtual disk in MiB: the partition's end raised to the
// next whole multiple of 1,024 MiB; none above 2 TiB.
std::optional<std::uint32_t> adapter_disk_mib(std::uint64_t partition_end);
// The adapter's name field: UTF-16LE, at most 39 units and a NUL, in 80 bytes.
std::string adapter_disk_name_field(const std::wstring& name);
std::string make_attach_request(const std::wstring& name, std::uint32_t size_mib, std::uint32_t disk_number,
                                const std::string& overlay);
std::string make_detach_request(const std::wstring& name, bool write_back);

}  // namespace conversion
