/*
 * Tells from a disk's partition list whether the disk is dynamic, using virtual calls that any
 * back-end answers, and cuts the GUID text out of a volume path.
 */
#include "tessel/windows/storage/storage.hpp"

#include "tessel/common/guid.hpp"

namespace tessel::windows {

namespace {

// The GPT partition types of a dynamic disk's metadata and data.
bool is_ldm_type(const std::wstring& text) {
  static const guid_ metadata = guid_from_string(L"5808c8aa-7e8f-42e0-85d2-e1e90434cfb3");
  static const guid_ data = guid_from_string(L"af9b60a0-1431-4f62-bc68-3311714a69ad");
  guid_ g;
  try {
    // Text that does not parse raises guid_::exception and counts as no match, so the scan in
    // is_dynamic goes on.
    g = text;
  } catch (const guid_::exception&) {
    return false;
  }
  return g == metadata || g == data;
}

}  // namespace

bool storage::disk::is_dynamic() {
  partition_list partitions = get_partitions();
  switch (partition_style()) {
    case 1:
      for (auto& p : partitions)
        if (p->mbr_type() == 0x42) return true;
      return false;
    case 2:
      for (auto& p : partitions)
        if (is_ldm_type(p->gpt_type())) return true;
      return false;
    default:
      return false;
  }
}

std::wstring volume_id_from_path(const std::wstring& path) {
  auto open = path.find(L'{');
  auto close = path.rfind(L'}');
  // The last test keeps "}{" from underflowing the length. In "\\?\Volume{ab}\" the braces sit at
  // 10 and 13, so 13 - 10 - 1 = 2 characters are taken.
  if (open == std::wstring::npos || close == std::wstring::npos || close < open) return {};
  return path.substr(open + 1, close - open - 1);
}

}  // namespace tessel::windows
