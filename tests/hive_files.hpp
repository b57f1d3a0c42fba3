// Hive files for the tests: made from the empty-hive template and filled by
// hivexregedit (registry text under a prefix), read back by hivexregedit,
// hivexget and reglookup, so that every hive a test checks passed through
// tools that know the format.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk_images.hpp"
#include "platform/registry/hive_template.hpp"
#include "test_support.hpp"

namespace velmor_test {

// A new hive file holding the registry text (keys written relative to the
// root, as "[\Select]"); the text may be empty.
inline void make_hive(const std::filesystem::path& file, const std::string& text = {}) {
  ASSERT_TRUE(platform::hive_template::write(file));
  if (text.empty()) return;
  std::filesystem::path reg = file.string() + ".reg";
  write_file(reg, "Windows Registry Editor Version 5.00\n\n" + text);
  std::string out;
  ASSERT_EQ(sh("hivexregedit --merge " + quoted(file) + " " + quoted(reg), &out), 0) << out;
  std::filesystem::remove(reg);
}

// The whole hive as registry text (hivexregedit --export of the root).
inline std::string export_hive(const std::filesystem::path& file) {
  std::string out;
  EXPECT_EQ(sh("hivexregedit --export " + quoted(file) + " '\\'", &out), 0) << out;
  return out;
}

// One value as hivexget prints it; empty when the tool fails.
inline std::string hivexget(const std::filesystem::path& file, const std::string& key, const std::string& value) {
  std::string out;
  if (sh("hivexget " + quoted(file) + " '" + key + "' '" + value + "'", &out) != 0) return {};
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace velmor_test
