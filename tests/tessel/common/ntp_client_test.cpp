#include "tessel/common/ntp_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "time_responder.hpp"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

using velmor_test::reply;
using velmor_test::reply_shape;
using velmor_test::responder;

TEST(NtpClient, ReadsTheServersTransmitTime) {
  std::string seen;
  responder server([&](const std::string& request) {
    seen = request;
    return std::vector<std::string>{reply(request, {})};
  });
  ptime t = tessel::ntp_client::get_time("127.0.0.1", server.service());
  EXPECT_EQ(t, time_from_string("2024-01-01 00:00:00.500"));
  ASSERT_EQ(seen.size(), 48u);
  EXPECT_EQ(seen[0], '\x1B');
  EXPECT_NE(seen.substr(40, 8), std::string(8, '\0'));  // a transmit time to be echoed
}

TEST(NtpClient, TimesWithTheTopBitClearBelongToTheNextEra) {
  responder server([](const std::string& request) {
    reply_shape r;
    r.seconds = 16;
    r.fraction = 0;
    return std::vector<std::string>{reply(request, r)};
  });
  EXPECT_EQ(tessel::ntp_client::get_time("127.0.0.1", server.service()), time_from_string("2036-02-07 06:28:32"));
}

TEST(NtpClient, IgnoresAnswersThatDoNotCount) {
  struct {
    const char* what;
    reply_shape bad;
  } cases[] = {
      {"short", {.length = 47}},
      {"client mode", {.mode = 3}},
      {"broadcast mode", {.mode = 5}},
      {"kiss of death", {.stratum = 0}},
      {"unsynchronised", {.stratum = 16}},
      {"alarm leap indicator", {.leap = 3}},
      {"no transmit time", {.seconds = 0, .fraction = 0}},
      {"another request's answer", {.echo = false}},
  };
  for (const auto& c : cases) {
    responder server([&](const std::string& request) {
      reply_shape bad = c.bad;
      if (bad.seconds != 0) bad.seconds = 3000000000u;  // a time the good answer does not have
      reply_shape good;
      return std::vector<std::string>{reply(request, bad), reply(request, good)};
    });
    EXPECT_EQ(tessel::ntp_client::get_time("127.0.0.1", server.service()), time_from_string("2024-01-01 00:00:00.500"))
        << c.what;
  }
}

// Runs the query on a fake clock and lets the ten seconds pass once the
// query waits and the server has done its part.
bool query_times_out(responder& server) {
  platform::fake_clock clock;
  platform::scoped_clock installed(clock);
  auto result = std::async(std::launch::async, [&] {
    try {
      tessel::ntp_client::get_time("127.0.0.1", server.service());
      return std::wstring(L"answered");
    } catch (const tessel::ntp_client::exception& e) {
      auto* message = boost::get_error_info<tessel::throw_wmessage_>(e);
      auto* error = boost::get_error_info<tessel::throw_errorno_>(e);
      return (message ? *message : L"") + L" " + std::to_wstring(error ? *error : 0);
    }
  });
  EXPECT_TRUE(clock.wait_for_blocked(1));
  for (int i = 0; i < 1000 && server.answered() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock.advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  std::wstring outcome = result.get();
  EXPECT_EQ(outcome, L"Can't get date time information from ntp server (127.0.0.1) 1460");
  return outcome != L"answered";
}

TEST(NtpClient, SilenceEndsWithTheTimeOut) {
  responder server([](const std::string&) { return std::vector<std::string>{}; });
  EXPECT_TRUE(query_times_out(server));
}

TEST(NtpClient, ShortAnswerAloneIsNoAnswer) {
  responder server([](const std::string& request) { return std::vector<std::string>{reply(request, {.length = 40})}; });
  EXPECT_TRUE(query_times_out(server));
}

TEST(NtpClient, WrongOriginateTimestampIsNoAnswer) {
  responder server([](const std::string& request) { return std::vector<std::string>{reply(request, {.echo = false})}; });
  EXPECT_TRUE(query_times_out(server));
}

}  // namespace
