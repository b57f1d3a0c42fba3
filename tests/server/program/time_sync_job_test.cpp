#include "server/program/time_sync_job.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "../../tessel/common/fake_time.hpp"
#include "../../tessel/common/log_capture.hpp"
#include "../../tessel/common/time_responder.hpp"
#include "loopback_port.hpp"
#include "platform/host/system_time.hpp"
#include "tessel/windows/registry.hpp"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// A time server on 127.0.0.1 that answers with the time, counting requests.
class time_server {
 public:
  explicit time_server(ptime time)
      : server_([this, time](const std::string& request) {
          ++requests_;
          auto seconds =
              static_cast<std::uint32_t>((time - ptime(boost::gregorian::date(1900, 1, 1))).total_seconds());
          return std::vector<std::string>{velmor_test::reply(request, {.seconds = seconds, .fraction = 0})};
        }) {}
  server::time_sync_job::time_server address() const { return {"127.0.0.1", server_.service()}; }
  int requests() const { return requests_; }

 private:
  std::atomic<int> requests_{0};
  velmor_test::responder server_;
};

// A UDP port on 127.0.0.1 with nobody behind it: requests are refused.
server::time_sync_job::time_server closed_port() {
  return {"127.0.0.1", std::to_string(velmor_test::unused_loopback_port(SOCK_DGRAM))};
}

void set_disable(std::optional<platform::DWORD> dword, const wchar_t* text = nullptr) {
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"DisableTimerSync"].remove();
  if (dword) key[L"DisableTimerSync"] = *dword;
  if (text) key[L"DisableTimerSync"] = std::wstring(text);
}

ptime now() { return tessel::universal_time_now(); }

TEST(time_sync_job, sets_the_clock_from_the_first_server_that_answers_at_most_hourly) {
  velmor_test::fake_time time("2024-04-10 09:00:00");
  velmor_test::log_capture log(2);
  set_disable(std::nullopt);
  platform::clear_clock_record();
  time_server first(time_from_string("2030-01-02 03:04:05")), second(time_from_string("2031-01-01 00:00:00"));
  server::time_sync_job job({closed_port(), first.address(), second.address()});

  job.execute();
  EXPECT_EQ(log.count(L"Cannot connect the time server(127.0.0.1)."), 1u);
  EXPECT_EQ(log.count(L"Time server(127.0.0.1). UTC time (2030-Jan-02 03:04:05)"), 1u);
  EXPECT_EQ(now(), time_from_string("2030-01-02 03:04:05"));
  EXPECT_EQ(first.requests(), 1);
  EXPECT_EQ(second.requests(), 0);
  EXPECT_TRUE(server::time_synced_by_ntp);
  EXPECT_EQ(platform::recorded_clock_settings().size(), 1u);

  // Thirty minutes later nothing is asked; after the clock went back before
  // the last setting, it is set again.
  time.advance(boost::posix_time::minutes(30));
  job.execute();
  EXPECT_EQ(first.requests(), 1);
  time.set("2029-12-31 00:00:00");
  job.execute();
  EXPECT_EQ(first.requests(), 2);
  time.advance(boost::posix_time::minutes(61));
  job.execute();
  EXPECT_EQ(first.requests(), 3);
}

TEST(time_sync_job, disable_timer_sync_counts_only_as_a_non_zero_dword) {
  velmor_test::fake_time time("2024-04-10 09:00:00");
  struct row {
    std::optional<platform::DWORD> dword;
    const wchar_t* text;
    int requests;
  } rows[] = {{1, nullptr, 0}, {0, nullptr, 1}, {std::nullopt, L"1", 1}, {std::nullopt, nullptr, 1}};
  for (const auto& r : rows) {
    set_disable(r.dword, r.text);
    time_server fresh(time_from_string("2031-05-06 07:08:09"));
    server::time_sync_job job({fresh.address()});
    job.execute();
    EXPECT_EQ(fresh.requests(), r.requests);
  }
  set_disable(std::nullopt);
}

}  // namespace
