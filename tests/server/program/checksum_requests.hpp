// What the process tests' checksum target (share_target.py) printed:
// the form of each request they answered, in order.
#pragma once
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace velmor_test {

// "plain" or "packed" for each "answered <name> <form>" line of the output.
inline std::vector<std::string> answered_request_forms(const std::filesystem::path& output) {
  std::vector<std::string> forms;
  std::istringstream in(read_file(output));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string said, name, form;
    if (words >> said >> name >> form && said == "answered") forms.push_back(form);
  }
  return forms;
}

}  // namespace velmor_test
