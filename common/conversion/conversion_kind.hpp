// The target kind of a Windows conversion and its name in log lines.
#pragma once
#include <cstdint>
#include <string>

namespace convert {

enum class conversion_kind : std::int32_t {
  any_to_any = 0,
  openstack = 1,
  xen = 2,
  aws = 3,
  vmware = 4,
  hyperv = 5,
  qemu = 6,
  aliyun = 7,
};

// "any_to_any", "openstack", ..., "aliyun"; "unknown" for another value.
std::wstring conversion_kind_name(conversion_kind kind);

}  // namespace convert
