// This machine as the dialogs see it, asked from a thread of its own as the
// GUI thread asks: the connected adapters of the adapter model with their
// configuration, one without a readable configuration left out, and a
// recorded network entry in the settings object.
#include "bmr/program/dialog_machine.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/adapter_model.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

#ifdef HAVE_BMR_DIALOGS
namespace {
namespace pn = platform::net;

pn::model_adapter model(const std::string& index, const std::string& name, bool physical) {
  pn::model_adapter a;
  a.set("Index", index);
  a.set("NetConnectionID", name);
  a.set("Description", "NIC " + name);
  a.set("MACAddress", "00:15:5D:00:00:0" + index);
  a.set("PhysicalAdapter", physical ? "TRUE" : "FALSE");
  a.set("NetEnabled", "TRUE");
  a.set("IPEnabled", "TRUE");
  a.set_list("IPAddress", {"10.0.0." + index});
  a.set("SettingID", "{00000000-0000-0000-0000-00000000000" + index + "}");
  return a;
}
}  // namespace

TEST(dialog_machine, the_gui_thread_lists_the_connected_adapters_of_the_model) {
  velmor_test::temp_dir root("dialog-machine");
  platform::set_machine_root(root.path());
  ASSERT_TRUE(pn::save_adapter_model({model("1", "LAN", true), model("2", "Virtual", false), model("3", "WAN", true)}));
  bmr::winpe_settings settings;
  bmr::system_network network(settings);
  std::vector<bmr::adapter_entry> listed;
  std::shared_ptr<bmr::adapter_config_entry> again;
  std::thread gui([&] {
    listed = bmr::connected_adapters(network);
    if (!listed.empty()) again = network.read_config(listed[0]);
  });
  gui.join();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].net_connection_id, L"LAN");
  EXPECT_EQ(listed[1].description, L"NIC WAN");
  ASSERT_TRUE(listed[1].config);
  EXPECT_EQ(listed[1].config->ip_address, std::vector<std::wstring>{L"10.0.0.3"});
  EXPECT_EQ(listed[1].config->setting_id, L"{00000000-0000-0000-0000-000000000003}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ip_address, std::vector<std::wstring>{L"10.0.0.1"});
  network.record({L"00:15:5D:00:00:01", {L"10.0.0.9"}, {L"255.0.0.0"}, {}, {}});
  settings.lock();
  auto entry = settings.network_table[L"00:15:5D:00:00:01"];
  settings.unlock();
  EXPECT_EQ(entry.addresses, std::vector<std::wstring>{L"10.0.0.9"});
  platform::set_machine_root({});
}
#endif
