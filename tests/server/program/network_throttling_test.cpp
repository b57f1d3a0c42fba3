// Bandwidth limits over the Traffic Control stand-in: the flows and filters
// the library holds after each call, the keys and rates listed, and the
// library that is missing, incomplete or refuses the registration.
#include "common/handlers/network_throttling.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "../../tessel/common/log_capture.hpp"
#include "platform/process_env.hpp"
#include "server/program/server_service_handler.hpp"
#include "test_support.hpp"

namespace {

namespace tc = platform::tc;
using server::network_throttling;

struct throttling_test : ::testing::Test {
  velmor_test::temp_dir root{"machine"};
  void SetUp() override { platform::set_machine_root(root.path()); }
  void TearDown() override { platform::set_machine_root({}); }
  void settings(const std::string& text) {
    std::filesystem::create_directories(root.path() / "traffic_control");
    velmor_test::write_file(root.path() / "traffic_control" / "settings", text);
  }
  // Flows of the library by interface: rate -> sorted "address:port" texts.
  static std::map<std::wstring, std::map<std::uint32_t, std::set<std::string>>> library_view() {
    std::map<std::wstring, std::map<std::uint32_t, std::set<std::string>>> out;
    for (const auto& f : tc::recorded().flows) {
      auto& filters = out[f.interface_name][f.sending.TokenRate];
      for (const auto& x : f.filters) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &x.dst_addr, text, sizeof text);
        filters.insert(std::string(text) + ":" + std::to_string(ntohs(x.dst_port)));
      }
    }
    return out;
  }
};

TEST_F(throttling_test, a_port_throttling_replaces_the_whole_address_one) {
  settings("interfaces=eth0,eth1\n");
  network_throttling t;
  t.start();
  ASSERT_EQ(t.interfaces().size(), 2u);
  EXPECT_EQ(tc::recorded().open_interfaces.size(), 2u);

  EXPECT_TRUE(t.add({"10.0.0.5"}, 0, 125000));
  EXPECT_EQ(t.list(), (std::map<std::string, std::string>{{"10.0.0.5", "976 Kbit/sec"}}));
  EXPECT_TRUE(t.add({"10.0.0.5"}, 445, 62500));
  EXPECT_EQ(t.list(), (std::map<std::string, std::string>{{"10.0.0.5:445", "488 Kbit/sec"}}));
  // The flow of 125000 went with its last filter, on both interfaces.
  auto view = library_view();
  ASSERT_EQ(view.size(), 2u);
  for (auto& [ifc, flows] : view) {
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows.begin()->first, 62500u);
    EXPECT_EQ(flows.begin()->second, std::set<std::string>{"10.0.0.5:445"});
  }
}

TEST_F(throttling_test, destinations_share_the_flow_of_their_rate) {
  settings("interfaces=eth0\n");
  network_throttling t;
  t.start();
  EXPECT_TRUE(t.add({"10.0.0.5", "10.0.0.6"}, 0, 1000));
  auto view = library_view();
  ASSERT_EQ(view[L"eth0"].size(), 1u);
  EXPECT_EQ(view[L"eth0"][1000u], (std::set<std::string>{"10.0.0.5:0", "10.0.0.6:0"}));
  // The filter pattern masks: address and port wildcards where not given.
  auto state = tc::recorded();
  for (const auto& x : state.flows[0].filters) {
    EXPECT_EQ(x.dst_mask, 0xFFFFFFFFu);
    EXPECT_EQ(x.dst_port_mask, 0u);
  }
  EXPECT_TRUE(t.remove({"10.0.0.5"}, 0));
  EXPECT_EQ(library_view()[L"eth0"].size(), 1u);
  EXPECT_TRUE(t.remove({"10.0.0.6"}, 0));
  EXPECT_TRUE(tc::recorded().flows.empty());
}

TEST_F(throttling_test, removing_an_address_takes_its_ports_but_not_a_longer_address) {
  settings("interfaces=eth0\n");
  network_throttling t;
  t.start();
  EXPECT_TRUE(t.add({"10.0.0.5"}, 445, 5000));
  EXPECT_TRUE(t.add({"10.0.0.5"}, 80, 5000));
  EXPECT_TRUE(t.add({"10.0.0.50"}, 0, 5000));
  EXPECT_TRUE(t.remove({"10.0.0.5"}, 0));
  EXPECT_EQ(t.list(), (std::map<std::string, std::string>{{"10.0.0.50", "39 Kbit/sec"}}));
  // A port removal is exact.
  EXPECT_TRUE(t.add({"10.0.0.5"}, 445, 5000));
  EXPECT_TRUE(t.remove({"10.0.0.5"}, 80));
  EXPECT_EQ(t.list().size(), 2u);
  EXPECT_TRUE(t.erase_all());
  EXPECT_TRUE(t.list().empty());
  EXPECT_TRUE(tc::recorded().flows.empty());
}

TEST_F(throttling_test, rates_keys_and_refused_destinations) {
  settings("interfaces=eth0\n");
  network_throttling t;
  t.start();
  velmor_test::log_capture log(4);
  // Best effort for -1; 100 bytes per second lists as 0 Kbit/sec.
  EXPECT_TRUE(t.add({"192.168.1.20"}, 20000, -1));
  EXPECT_TRUE(t.add({"192.168.1.21"}, 0, 100));
  auto listed = t.list();
  EXPECT_EQ(listed["192.168.1.20:20000"], "-1 Kbit/sec");
  EXPECT_EQ(listed["192.168.1.21"], "0 Kbit/sec");
  for (const auto& f : tc::recorded().flows) {
    EXPECT_EQ(f.sending.ServiceType, f.sending.TokenRate == 0xFFFFFFFF ? tc::SERVICETYPE_BESTEFFORT
                                                                       : tc::SERVICETYPE_GUARANTEED);
    EXPECT_EQ(f.sending.TokenBucketSize, f.sending.TokenRate);
    EXPECT_EQ(f.sending.PeakBandwidth, tc::QOS_NOT_SPECIFIED);
    EXPECT_EQ(f.receiving.TokenRate, f.sending.TokenRate);
  }
  // A name, an IPv6 address and an empty list: false.
  EXPECT_FALSE(t.add({"server.example"}, 0, 1000));
  EXPECT_EQ(log.count(L"Failed to resolve \"server.example\""), 1u);
  EXPECT_FALSE(t.add({"fe80::1"}, 0, 1000));
  EXPECT_EQ(log.count(L"Filter Creation Failed"), 1u);
  EXPECT_FALSE(t.add({}, 0, 1000));
  EXPECT_FALSE(t.remove({}, 0));
  EXPECT_EQ(t.list().size(), 2u);
}

TEST_F(throttling_test, a_name_among_the_destinations_stops_the_removal) {
  settings("interfaces=eth0\n");
  network_throttling t;
  t.start();
  EXPECT_TRUE(t.add({"10.0.0.5", "10.0.0.6"}, 0, 1000));
  // A name stops the removal at once; nothing after it is removed.
  EXPECT_FALSE(t.remove({"no.such.name", "10.0.0.5"}, 0));
  EXPECT_EQ(t.list().size(), 2u);
  EXPECT_TRUE(t.remove({"10.0.0.5", "10.0.0.6"}, 0));
  EXPECT_TRUE(t.list().empty());
}

TEST_F(throttling_test, without_a_usable_library_nothing_is_shaped) {
  struct row {
    const char* settings;
    const wchar_t* line;
  } rows[] = {
      {"library=absent\n", L"Can't load Traffic shared library / DLL : lasterror = 126"},
      {"missing=TcAddFilter\n", L"Error while dynamically loading : Failed to load TcAddFilter. Error = 127"},
      {"register=110\n", L"Please make sure you are running with admin credentials"},
      {"interfaces=\n", nullptr},
      {"interfaces=eth0\nopen_fails=eth0\n", L"TcOpenInterface Failed 2"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.settings);
    settings(r.settings);
    velmor_test::log_capture log(2);
    {
      network_throttling t;
      t.start();
      if (r.line) {
        EXPECT_EQ(log.count(r.line), 1u);
      }
      EXPECT_TRUE(t.interfaces().empty());
      EXPECT_FALSE(t.add({"10.0.0.5"}, 0, 1000));
      EXPECT_TRUE(t.remove({"10.0.0.5"}, 0));
      EXPECT_TRUE(t.erase_all());
      EXPECT_TRUE(t.list().empty());
    }
    EXPECT_EQ(tc::recorded().clients, 0);
  }
}

TEST_F(throttling_test, teardown_deletes_everything_and_deregisters) {
  settings("interfaces=eth0,eth1\n");
  {
    network_throttling t;
    t.start();
    EXPECT_TRUE(t.add({"10.0.0.5"}, 0, 1000));
    EXPECT_EQ(tc::recorded().clients, 1);
  }
  auto state = tc::recorded();
  EXPECT_EQ(state.clients, 0);
  EXPECT_TRUE(state.open_interfaces.empty());
  EXPECT_TRUE(state.flows.empty());
  // A handler built without its start flag has no interfaces.
  server::server_service_handler h(false);
  EXPECT_FALSE(h.add_network_throttling({"10.0.0.5"}, 0, 1000));
  EXPECT_TRUE(h.remove_network_throttling({"10.0.0.5"}, 0));
  std::map<std::string, std::string> listed;
  h.list_network_throttling(listed);
  EXPECT_TRUE(listed.empty());
}

}  // namespace
