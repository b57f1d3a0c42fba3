// The VMware calls of the server: the connection is refused for every host,
// the others answer empty or false without reaching any host, and each
// traces its entry and exit as every handler method does.
#include <gtest/gtest.h>

#include "platform/process_env.hpp"
#include "server/program/server_service_handler.hpp"
#include "../../tessel/common/log_capture.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;

TEST(vmware_operation_handler, answers_without_a_host_and_traces_entry_and_exit) {
  velmor_test::temp_dir dir("program");
  platform::set_program_folder(dir.path());
  {
    server::server_service_handler handler(false);
    velmor_test::log_capture log(6);
    quill::virtual_connection connection;
    try {
      handler.get_virtual_connection(connection, "esx.example", "root", "secret");
      ADD_FAILURE() << "no invalid_operation";
    } catch (const quill::invalid_operation& e) {
      EXPECT_EQ(e.code, 1);
      EXPECT_EQ(e.why, "Cannot connect to the host \"esx.example\".");
      EXPECT_EQ(e.format, "Cannot connect to the host \"%1%\".");
      EXPECT_EQ(e.arguments, std::vector<std::string>{"esx.example"});
    }
    std::map<std::string, std::string> hosts{{"left", "over"}};
    handler.get_host_list(hosts, "esx.example", "root", "secret");
    EXPECT_EQ(hosts.size(), 1u) << "the answer is left as the caller made it";
    EXPECT_FALSE(handler.power_off_virtual_machine("esx.example", "root", "secret", "vm-1"));
    EXPECT_FALSE(handler.remove_virtual_machine_snapshot("esx.example", "root", "secret", "vm-1", "s-1"));
    for (const wchar_t* name : {L"get_host_list", L"power_off_virtual_machine", L"remove_virtual_machine_snapshot"}) {
      const std::wstring qualified = std::wstring(L"vmware_operation_handler::") + name;
      EXPECT_EQ(log.count(qualified + L" - Entered."), 1u) << tessel::to_utf8(qualified);
      EXPECT_EQ(log.count(qualified + L" - Exit."), 1u) << tessel::to_utf8(qualified);
    }
  }
  platform::set_program_folder({});
}

}  // namespace
