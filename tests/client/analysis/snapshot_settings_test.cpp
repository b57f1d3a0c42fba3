// Snapshot settings matched with the machine's snapshot sets.
#include <gtest/gtest.h>

#include "client/analysis/snapshot_settings.hpp"

namespace {

// Builds a snapshot record with just the fields used here. Settings leave the device out, as
// filling it in is the job of the function under test.
cloud::quill::snapshot snap(const std::string& set, const std::string& id, const std::string& device = "") {
  cloud::quill::snapshot s;
  s.snapshot_set_id = set;
  s.snapshot_id = id;
  s.snapshot_device_object = device;
  return s;
}

// Walks through the three ways to fail, each with its own message, and then a call that succeeds
// although one setting has no match.
TEST(retrieve_snapshot_infos, settings_take_the_devices_of_the_named_set) {
  std::vector<std::string> messages;
  client::message_sink sink = [&](tessel::TRACE_LOG_LEVEL level, client::record_format& m) {
    EXPECT_EQ(level, tessel::TRACE_LOG_LEVEL_ERROR);
    messages.push_back(m.str());
  };
  client::snapshot_sets machine{{"A", {snap("A", "1", "dev1"), snap("A", "2", "dev2")}}, {"B", {snap("B", "9", "dev9")}}};
  // The machine's sets are handed over as a callable, so a test can swap in a machine that has
  // none.
  auto query = [&] { return machine; };
  // The same list goes through all four calls, so the single entry found at the end also shows
  // that the failed ones left nothing in it.
  std::vector<cloud::quill::snapshot> missing;

  std::vector<cloud::quill::snapshot> none;
  EXPECT_FALSE(client::retrieve_snapshot_infos(query, none, sink, missing));
  std::vector<cloud::quill::snapshot> gone{snap("Z", "1")};
  EXPECT_FALSE(client::retrieve_snapshot_infos(query, gone, sink, missing));
  EXPECT_FALSE(client::retrieve_snapshot_infos([] { return client::snapshot_sets{}; }, gone, sink, missing));
  EXPECT_EQ(messages, (std::vector<std::string>{"No snapshot available.",
                                                "Failed to retrieve snapshot from snapshot settings Z.",
                                                "Failed to retrieve snapshot information."}));

  // Settings belong to the set the first one names, whatever their own.
  std::vector<cloud::quill::snapshot> settings{snap("A", "2"), snap("B", "1"), snap("A", "7")};
  // Set A is taken from the first setting. The second names set B but has id 1, so it receives
  // dev1 from A. Id 7 is not in A and ends up in the missing list without failing the call.
  ASSERT_TRUE(client::retrieve_snapshot_infos(query, settings, sink, missing));
  EXPECT_EQ(settings[0].snapshot_device_object, "dev2");
  EXPECT_EQ(settings[1].snapshot_device_object, "dev1");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].snapshot_id, "7");
}

}  // namespace
