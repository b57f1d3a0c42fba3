// A handle on the virtual storage adapter through which its control
// requests go: opened for reading and writing, unshared, existing only, in
// overlapped mode; each request is sent and completed at once.
#pragma once
#include <cstdint>
#include <string>

#include "platform/disks/device_io.hpp"

namespace conversion {

constexpr std::uint32_t adapter_probe_code = 0xFCFFF000u;

class adapter_control {
 public:
  explicit adapter_control(const std::wstring& path);
  ~adapter_control();
  adapter_control(const adapter_control&) = delete;
  adapter_control& operator=(const adapter_control&) = delete;

  bool ok() const;
  // The request as input only.
  bool send(const std::string& request) const;
  // The probe code as input and output: whether the adapter answers.
  bool probe() const;

 private:
  platform::disks::HANDLE handle_;
};

}  // namespace conversion
