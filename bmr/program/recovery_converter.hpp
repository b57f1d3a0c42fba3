// What the recovery job asks of the conversion of a recovered system: find
// the system on a disk, turn that disk from GPT to MBR, convert it, and three
// facts of the converted image. One object per job.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/conversion/conversion_options.hpp"

namespace bmr {

class recovery_converter {
 public:
  virtual ~recovery_converter() = default;
  // True when the disk holds a Windows system; the disk is then the one the
  // following calls work on.
  virtual bool find_system(std::uint32_t disk_number) = 0;
  virtual bool convert_gpt_to_mbr() = 0;
  virtual bool convert(const convert::conversion_options& options) = 0;
  virtual std::wstring os_name() = 0;
  // "x86", "ia64" or "amd64".
  virtual std::wstring architecture() = 0;
  virtual std::wstring host_name() = 0;
  virtual bool update_pending() = 0;
};

using converter_factory = std::function<std::unique_ptr<recovery_converter>()>;

// The conversion of this tree over a conversion record.
std::unique_ptr<recovery_converter> make_system_converter();

}  // namespace bmr
