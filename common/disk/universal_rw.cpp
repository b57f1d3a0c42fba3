#include "common/disk/universal_rw.hpp"

#include <atomic>
#include <cstring>

#include "tessel/windows/registry.hpp"

namespace disk {

namespace {
std::atomic<bool> client_read_rules{false};
}  // namespace

void use_client_read_rules(bool on) { client_read_rules = on; }

bool ignore_sector_read_error() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& value = key[L"IgnoreSectorReadError"];
  return value.exists() && value.is_dword() && value.to_dword() != 0;
}

bool universal_rw::read(std::uint64_t offset, std::uint32_t length, std::string& data) {
  data.resize(length);
  std::uint32_t got = 0;
  if (read(offset, length, data.data(), got)) {
    data.resize(got);
    return true;
  }
  if (client_read_rules || !ignore_sector_read_error()) return false;
  std::memset(data.data(), 0, data.size());
  const std::uint32_t sector = sector_size() ? sector_size() : 512;
  // Whole sectors first; a tail shorter than a sector goes through its own
  // buffer so nothing is written past the string.
  std::uint32_t pos = 0;
  for (; pos + sector <= length; pos += sector) {
    std::uint32_t n = 0;
    read(offset + pos, sector, data.data() + pos, n);
  }
  if (pos < length) {
    std::string tail(sector, '\0');
    std::uint32_t n = 0;
    if (read(offset + pos, sector, tail.data(), n)) std::memcpy(data.data() + pos, tail.data(), std::min(n, length - pos));
  }
  return true;
}

bool universal_rw::write(std::uint64_t offset, const std::string& data, std::uint32_t& bytes_written) {
  return write(offset, data.data(), static_cast<std::uint32_t>(data.size()), bytes_written);
}

bool read_exact(universal_rw& rw, std::uint64_t offset, std::uint32_t length, void* buffer) {
  std::uint32_t got = 0;
  return rw.read(offset, length, buffer, got) && got == length;
}

}  // namespace disk
