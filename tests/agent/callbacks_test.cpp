// The callback settings and the passes of the log upload on a clock that
// moves only with the requests and the waits.
#include "agent/normal_mode_agent_action.hpp"
#include "agent_fixture.hpp"
#include "stepping_clock.hpp"

namespace agent_test {
namespace {

struct post_log {
  std::vector<std::string> urls;
  std::vector<std::string> headers;
};

agent::post_function answering(std::map<std::string, std::vector<long>> answers, post_log& log, stepping_clock& clock,
                               std::uint64_t request_ms) {
  return [answers, &log, &clock, request_ms](const std::string& url, const std::vector<std::string>& headers,
                                               const std::string&) mutable {
    log.urls.push_back(url);
    log.headers = headers;
    clock.ms += request_ms;
    auto& list = answers[url];
    long status = list.empty() ? 500 : list.front();
    if (list.size() > 1) list.erase(list.begin());
    if (status < 0) return agent::post_result{7, 0};  // could not connect
    return agent::post_result{0, status};
  };
}

TEST_F(agent_folder_test, passes_end_at_the_first_success_or_after_the_time_out) {
  struct row {
    const char* name;
    std::uint32_t timeout;
    std::map<std::string, std::vector<long>> answers;
    std::uint64_t request_ms;
    bool success;
    std::vector<std::string> posted;
  };
  const std::string a = "http://127.0.0.1:1/a", b = "http://127.0.0.1:1/b";
  const std::vector<row> rows = {
      {"500 then 202 in one pass", 30, {{a, {500}}, {b, {202}}}, 10, true, {a, b}},
      {"200 at once", 30, {{a, {200}}}, 10, true, {a}},
      // Time-out 0: a second pass only because the first ended within its second.
      {"time-out 0", 0, {{a, {500}}}, 10, false, {a, a}},
      {"time-out 0, slow request", 0, {{a, {500}}}, 1500, false, {a}},
      // 201 is a failure, retried every 5 s until more than 30 s have passed.
      {"201 until the time-out", 30, {{a, {201}}}, 0, false, std::vector<std::string>(8, a)},
      {"unreachable", 30, {{a, {-1}}}, 0, false, std::vector<std::string>(8, a)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    stepping_clock clock;
    platform::scoped_clock use(clock);
    post_log log;
    std::vector<std::wstring> urls;
    for (const auto& [u, _] : r.answers) urls.push_back(tessel::from_utf8(u));
    const bool ok = agent::post_to_callbacks(urls, r.timeout, {"Content-Type: application/zip", "X-Compression: zip"},
                                             "body", answering(r.answers, log, clock, r.request_ms));
    EXPECT_EQ(ok, r.success);
    EXPECT_EQ(log.urls, r.posted);
    for (auto s : clock.sleeps) EXPECT_EQ(s, 5000u);
  }
  EXPECT_NE(log_text().find("sent notify url (http://127.0.0.1:1/b) and return code is 202 (Accepted)"),
            std::string::npos);
  EXPECT_NE(log_text().find("return code is 7 (Couldn't connect to server)"), std::string::npos) << log_text();
}

TEST_F(agent_folder_test, callback_values_are_read_as_stored_and_deleted_after_the_attempt) {
  using tessel::windows::registry;
  auto set_callbacks = [](bool multi, bool with_timeout, platform::DWORD t) {
    registry key(registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    if (multi) {
      key[L"CallBacks"].add_multi_string(L"http://127.0.0.1:1/x");
      key[L"CallBacks"].add_multi_string(L"http://127.0.0.1:1/y");
    } else
      key[L"CallBacks"].set_string(L"http://127.0.0.1:1/x");
    if (with_timeout) key[L"CallBackTimeOut"].set_dword(t);
  };
  std::vector<std::wstring> urls;
  std::uint32_t timeout = 77;
  agent::read_callbacks(urls, timeout);
  EXPECT_TRUE(urls.empty());
  EXPECT_EQ(timeout, 77u);

  set_callbacks(true, true, 0);
  agent::read_callbacks(urls, timeout);
  EXPECT_EQ(urls, (std::vector<std::wstring>{L"http://127.0.0.1:1/x", L"http://127.0.0.1:1/y"}));
  EXPECT_EQ(timeout, 0u);

  // A REG_SZ CallBacks counts as absent; the time-out is then not read.
  agent::delete_callbacks();
  set_callbacks(false, true, 9);
  urls.clear();
  timeout = 77;
  agent::read_callbacks(urls, timeout);
  EXPECT_TRUE(urls.empty());
  EXPECT_EQ(timeout, 77u);

  // No callback: nothing is exported or posted, the values are deleted.
  agent::delete_callbacks();
  {
    registry key(registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"CallBackTimeOut"].set_dword(5);
  }
  bool posted = false;
  agent::upload_logs_to_callbacks([&](const std::string&, const std::vector<std::string>&, const std::string&) {
    posted = true;
    return agent::post_result{0, 200};
  });
  EXPECT_FALSE(posted);
  EXPECT_FALSE(fs::exists(folder->path() / "logs" / "system.evtx"));
  EXPECT_FALSE(orvane_has(L"CallBackTimeOut"));
}

}  // namespace
}  // namespace agent_test
