#include "bmr/dialogs/network_environment.hpp"

#include <cstdio>
#include <exception>

#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"

namespace bmr {

std::vector<adapter_entry> connected_adapters(network_environment& env) {
  std::vector<adapter_entry> out;
  try {
    for (auto& a : env.adapters())
      if (a.physical_adapter && a.net_enabled && a.config && a.config->ip_enabled) out.push_back(std::move(a));
  } catch (const std::exception& e) {
    tessel::trace_log(1, L"Listing the network adapters failed: %S", e.what());
    out.clear();
  }
  return out;
}

bool parse_dotted(const std::wstring& text, std::uint32_t& packed) {
  int v[4];
  if (std::swscanf(text.c_str(), L"%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
  packed = 0;
  for (int x : v) packed = (packed << 8) | static_cast<std::uint8_t>(x);
  return true;
}

std::wstring dotted(std::uint32_t packed) {
  return tessel::wformat(L"%d.%d.%d.%d", static_cast<int>(packed >> 24), static_cast<int>((packed >> 16) & 0xFF),
                         static_cast<int>((packed >> 8) & 0xFF), static_cast<int>(packed & 0xFF));
}

}  // namespace bmr
