#include "common/conversion/adapter_requests.hpp"

#include <cstring>

#include "tessel/common/trace_log.hpp"

namespace conversion {

namespace {

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

std::optional<std::string> make_adapter_overlay(const std::string& disk_head, std::uint64_t partition_offset) {
  if (partition_offset < adapter_head_size || disk_head.size() < adapter_head_size) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L"The EFI system partition at offset %I64u lies inside the disk's head; it is not presented.",
                      partition_offset);
    return std::nullopt;
  }
  std::string overlay(static_cast<std::size_t>(std::min(partition_offset, adapter_overlay_max)), '\0');
  std::memcpy(overlay.data(), disk_head.data(), adapter_head_size);
  return overlay;
}

void rewrite_protective_mbr(std::string& overlay, std::uint64_t partition_offset, std::uint64_t partition_size,
                            const unsigned char* signature_guid) {
  if (overlay.size() < 520) return;
  const auto* b = reinterpret_cast<const unsigned char*>(overlay.data());
  if (b[510] != 0x55 || b[511] != 0xAA || b[450] != 0xEE || overlay.compare(512, 8, "EFI PART") != 0) return;
  std::memcpy(overlay.data() + 440, signature_guid, 4);
  overlay[450] = 0x0B;
  put32(overlay, 454, static_cast<std::uint32_t>(partition_offset / 512));
  put32(overlay, 458, static_cast<std::uint32_t>(partition_size / 512));
  std::memset(overlay.data() + 512, 0, 8);
}

std::optional<std::uint32_t> adapter_disk_mib(std::uint64_t partition_end) {
  if (partition_end == 0 || partition_end > adapter_disk_limit) return std::nullopt;
  return static_cast<std::uint32_t>((((partition_end - 1) >> 20) & ~std::uint64_t{0x3FF}) + 1024);
}

std::string adapter_disk_name_field(const std::wstring& name) {
  std::string field(80, '\0');
  // Wide text is 32-bit here: UTF-16 units written explicitly.
  std::size_t unit = 0;
  for (wchar_t c : name) {
    const auto cp = static_cast<std::uint32_t>(c);
    if (cp >= 0x10000) {
      if (unit + 2 > 39) break;
      const std::uint32_t v = cp - 0x10000;
      const std::uint16_t hi = static_cast<std::uint16_t>(0xD800 + (v >> 10)), lo = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
      field[2 * unit] = static_cast<char>(hi), field[2 * unit + 1] = static_cast<char>(hi >> 8);
      ++unit;
      field[2 * unit] = static_cast<char>(lo), field[2 * unit + 1] = static_cast<char>(lo >> 8);
      ++unit;
    } else {
      if (unit + 1 > 39) break;
      field[2 * unit] = static_cast<char>(cp), field[2 * unit + 1] = static_cast<char>(cp >> 8);
      ++unit;
    }
  }
  return field;
}

std::string make_attach_request(const std::wstring& name, std::uint32_t size_mib, std::uint32_t disk_number,
                                const std::string& overlay) {
  std::string r(overlay.size() + 100, '\0');
  put32(r, 0, adapter_attach_code);
  const std::string n = adapter_disk_name_field(name);
  std::memcpy(r.data() + 4, n.data(), n.size());
  put32(r, 84, size_mib);
  put32(r, 88, disk_number);
  put32(r, 92, static_cast<std::uint32_t>(overlay.size()));
  std::memcpy(r.data() + 96, overlay.data(), overlay.size());
  return r;
}

std::string make_detach_request(const std::wstring& name, bool write_back) {
  std::string r(88, '\0');
  put32(r, 0, adapter_detach_code);
  const std::string n = adapter_disk_name_field(name);
  std::memcpy(r.data() + 4, n.data(), n.size());
  r[84] = write_back ? 1 : 0;
  return r;
}

}  // namespace conversion
