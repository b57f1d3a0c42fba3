// The log upload to a real HTTP peer on 127.0.0.1: the event logs
// exported, the logs folder packed as a zip that unzip accepts, the first
// URL answering 500 and the second 202 both posted in one pass.
#include <cstdio>

#include "agent/normal_mode_agent_action.hpp"
#include "agent_fixture.hpp"
#include "platform/process_env.hpp"
#include "python_peer.hpp"

namespace agent_test {
namespace {

TEST_F(agent_folder_test, the_logs_reach_the_second_callback_as_a_zip) {
  // The stand-in event-log tools in the system folder and on the path.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (std::string(TOOLS_DIR) + ":" + old_path).c_str(), 1);
  velmor_test::temp_dir received("received");
  velmor_test::python_peer peer({"python3", UPLOAD_PEER, received.path().string(), "/a=500", "/b=202"});
  ASSERT_GT(peer.port, 0);
  const std::wstring base = L"http://127.0.0.1:" + std::to_wstring(peer.port);
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"CallBacks"].add_multi_string(base + L"/a");
    key[L"CallBacks"].add_multi_string(base + L"/b");
    key[L"CallBackTimeOut"].set_dword(30);
  }
  fs::create_directories(folder->path() / "logs");
  tessel::trace_log(-1, L"before the upload");
  agent::create_logs_folder();
  ASSERT_TRUE(fs::exists(folder->path() / "logs" / "agent"));
  velmor_test::write_file(folder->path() / "logs" / "system.evtx", "stale");
  agent::upload_logs_to_callbacks();
  ::setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(fs::exists(received / "2.body"));
  EXPECT_FALSE(fs::exists(received / "3.body"));
  const std::string first = velmor_test::read_file(received / "1.headers");
  const std::string second = velmor_test::read_file(received / "2.headers");
  EXPECT_EQ(first.rfind("/a\n", 0), 0u) << first;
  EXPECT_EQ(second.rfind("/b\n", 0), 0u) << second;
  EXPECT_NE(second.find("Content-Type: application/zip"), std::string::npos) << second;
  EXPECT_NE(second.find("X-Compression: zip"), std::string::npos) << second;
  const std::string zip = (received / "2.body").string();
  EXPECT_EQ(std::system(("unzip -tq '" + zip + "' >/dev/null").c_str()), 0);
  std::string listing;
  FILE* p = ::popen(("unzip -l '" + zip + "'").c_str(), "r");
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
  if (p) ::pclose(p);
  for (const char* entry : {"logs/agent", "logs/system.evtx", "logs/application.evtx", "logs/system.txt",
                            "logs/application.txt"})
    EXPECT_NE(listing.find(entry), std::string::npos) << entry << "\n" << listing;
  // The stale export was replaced by a fresh one.
  EXPECT_NE(velmor_test::read_file(folder->path() / "logs" / "system.evtx"), "stale");
  EXPECT_FALSE(orvane_has(L"CallBacks"));
  EXPECT_FALSE(orvane_has(L"CallBackTimeOut"));
  EXPECT_NE(log_text().find("and return code is 500 (Internal Server Error)"), std::string::npos);
}

}  // namespace
}  // namespace agent_test
