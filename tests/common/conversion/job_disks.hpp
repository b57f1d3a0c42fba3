// The recovery job's side of the target disks, as the conversion tests
// give it: each job disk's physical drive number by name.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "common/conversion/disk_convert.hpp"

namespace conversion_test {

struct job_disks : conversion::conversion_disks {
  std::map<std::string, std::uint32_t> numbers;
  std::uint32_t get_target_disk_number(const std::string& name) const override {
    auto i = numbers.find(name);
    return i == numbers.end() ? no_disk : i->second;
  }
};

}  // namespace conversion_test
