#include "common/conversion/conversion_kind.hpp"

namespace convert {

std::wstring conversion_kind_name(conversion_kind kind) {
  switch (kind) {
    case conversion_kind::any_to_any: return L"any_to_any";
    case conversion_kind::openstack: return L"openstack";
    case conversion_kind::xen: return L"xen";
    case conversion_kind::aws: return L"aws";
    case conversion_kind::vmware: return L"vmware";
    case conversion_kind::hyperv: return L"hyperv";
    case conversion_kind::qemu: return L"qemu";
    case conversion_kind::aliyun: return L"aliyun";
  }
  return L"unknown";
}

}  // namespace convert
