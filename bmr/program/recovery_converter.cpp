#include "bmr/program/recovery_converter.hpp"

#include "common/conversion/context_conversion.hpp"
#include "common/conversion/conversion_context.hpp"

namespace bmr {

namespace {

class system_converter final : public recovery_converter {
 public:
  bool find_system(std::uint32_t disk_number) override { return context_.find_system(disk_number); }
  bool convert_gpt_to_mbr() override { return context_.convert_gpt_to_mbr(); }
  bool convert(const convert::conversion_options& options) override {
    return convert::convert_system(context_, options);
  }
  std::wstring os_name() override { return context_.get_os().name; }
  std::wstring architecture() override { return context_.get_os().get_architecture(); }
  std::wstring host_name() override { return context_.get_computer_name(); }
  bool update_pending() override { return context_.get_update_pending(); }

 private:
  conversion::conversion_context context_;
};

}  // namespace

std::unique_ptr<recovery_converter> make_system_converter() { return std::make_unique<system_converter>(); }

}  // namespace bmr
