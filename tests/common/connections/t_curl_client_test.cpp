// The HTTPS transport against loopback peers: the test console (our own
// listener) and a stock Thrift HTTP server behind TLS.
#include "common/connections/t_curl_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <chrono>
#include <set>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/THttpServer.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>

#include "management_service.h"
#include "peers/test_console.hpp"
#include "platform/clock.hpp"
#include "tessel/windows/registry.hpp"
#include "connection_test_support.hpp"
#include "test_support.hpp"

using namespace apache::thrift;
using namespace apache::thrift::transport;
using namespace apache::thrift::protocol;
using namespace velmor_test::peers;

namespace {

// Each test gets fresh certificates in its own temporary directory, declared first because the
// certificates are written into it. The CA file is a static setting of TCurlClient that outlives
// single transports, so TearDown has to set it again for whatever runs next.
struct curl_fixture : ::testing::Test {
  velmor_test::temp_dir dir{"curl"};
  certificate_files certs = make_test_certificates(dir.path() / "pki");
  void SetUp() override { TCurlClient::set_ca_file(certs.ca.string()); }
  void TearDown() override { TCurlClient::set_ca_file(""); }

  // Builds the usual Thrift stack: the binary protocol writes into a buffer, and the flush at the
  // end of a message passes the bytes to the curl transport and flushes it, which sends the POST.
  // Opening the outer transport opens the inner one. Returning the client alone is enough, as it
  // keeps the protocol and transports alive through shared pointers.
  static std::shared_ptr<cloud::quill::management_serviceClient> client_over(std::shared_ptr<TCurlClient> curl) {
    auto outer = std::make_shared<TBufferedTransport>(curl);
    auto client = std::make_shared<cloud::quill::management_serviceClient>(std::make_shared<TBinaryProtocol>(outer));
    outer->open();
    return client;
  }
};

// The start value is 64 bits wide, so the sum is formed in that width and not in int.
std::uint64_t total(const std::vector<std::uint64_t>& v) { return std::accumulate(v.begin(), v.end(), std::uint64_t{0}); }

// The value lives in the registry and not in the fixture, so a test that changes it must set it
// back to 0 itself. A failed ASSERT leaves only this function; the calling test carries on.
void set_concurrency(platform::DWORD n) {
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"TCurlClientConcurrency"] = n;
}

TEST_F(curl_fixture, call_travels_as_one_chunked_post_with_the_headers) {
  test_console console(certs);
  // Port 0 means that the port in the address is used; the case with the port member shows the
  // other choice.
  auto curl = std::make_shared<TCurlClient>("https://" + console.host() + "/mgmt/", 0, 30);
  auto client = client_over(curl);
  cloud::quill::service_info info;
  client->get_service_info(info);
  EXPECT_EQ(info.id, "test-console");
  client->get_service_info(info);  // a second exchange on the same handle

  auto reqs = console.requests();
  // Must be an ASSERT, since the next line reads the first element.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/mgmt/");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.headers.at("content-type"), "application/x-thrift");
  EXPECT_EQ(r.headers.at("accept"), "application/x-thrift");
  EXPECT_EQ(r.headers.at("user-agent"), "C++/TCurlClient");
  // A chunked body announces no total length in advance, so this header has to be absent.
  EXPECT_EQ(r.headers.count("content-length"), 0u);
}

TEST_F(curl_fixture, flush_with_nothing_written_sends_nothing) {
  test_console console(certs);
  TCurlClient curl("https://" + console.host() + "/mgmt/", 0, 30);
  curl.open();
  // An empty buffer makes flush() return without a request. This is why other tests write a single
  // byte before flushing when they only want a request to go out.
  curl.flush();
  EXPECT_EQ(console.requests().size(), 0u);
}

TEST_F(curl_fixture, port_member_overrides_the_address) {
  test_console console(certs);
  // The address names a port where nothing listens; the port member wins.
  auto curl = std::make_shared<TCurlClient>("https://127.0.0.1:1/mgmt/", console.port(), 30);
  auto client = client_over(curl);
  cloud::quill::service_info info;
  client->get_service_info(info);
  EXPECT_EQ(info.id, "test-console");
}

// A call that must end in a plain transport error with this text, never
// in the busy answer.
void expect_plain_failure(cloud::quill::management_serviceClient& client, const std::string& text) {
  cloud::quill::service_info info;
  try {
    // The texts are compared whole, so a delay appended to the message would fail here as well.
    client.get_service_info(info);
    FAIL() << "no exception";
  } catch (const TTransportRetryAfterException&) {
    FAIL() << "no busy answer was to come";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::UNKNOWN);
    EXPECT_STREQ(e.what(), text.c_str());
  }
}

TEST_F(curl_fixture, status_answers_become_the_exceptions_with_exact_texts) {
  test_console console(certs);
  std::string url = "https://" + console.host() + "/mgmt/";
  auto curl = std::make_shared<TCurlClient>(url, 0, 30);
  auto client = client_over(curl);
  cloud::quill::service_info info;

  // The status applies to one request only, so each expected failure is armed separately and the
  // call at the end is answered normally.
  console.answer_status(500);
  expect_plain_failure(*client, "flush to " + url + " failed: 500");

  // The delay is drawn anew for each busy answer, so one round would say little about its range of
  // 1 to 5.
  for (int i = 0; i < 20; ++i) {
    console.answer_status(429);
    try {
      client->get_service_info(info);
      FAIL() << "no exception";
    } catch (const TTransportRetryAfterException& e) {
      EXPECT_EQ(e.getType(), TTransportException::INTERNAL_ERROR);
      EXPECT_GE(e.delay(), 1);
      EXPECT_LE(e.delay(), 5);
      // The delay appears in the text as well as in the member. With a delay of 3, for example,
      // the message ends in "failed: 429 (delay 3)".
      EXPECT_EQ(std::string(e.what()), "flush to " + url + " failed: 429 (delay " + std::to_string(e.delay()) + ")");
      // Exceptions may be copied on their way to a handler, so a copy has to keep both the delay
      // and the text.
      TTransportRetryAfterException copy = e;
      EXPECT_EQ(copy.delay(), e.delay());
      EXPECT_STREQ(copy.what(), e.what());
    }
  }
  // The handle is still usable after the failures.
  client->get_service_info(info);
  EXPECT_EQ(info.id, "test-console");
}

TEST_F(curl_fixture, concurrent_busy_answers_do_not_share_one_delay) {
  test_console console(certs);
  std::string url = "https://" + console.host() + "/mgmt/";
  constexpr int threads = 8;
  // Arms one busy answer for each worker. A worker that got a normal reply would show up in
  // other_outcomes.
  console.answer_status(429, threads);
  // Guards both containers below while the workers run. After the joins they are read without it.
  std::mutex m;
  // A set keeps each delay once, so more than one element means that the draws differed. Even and
  // independent draws would all agree by chance in one of 5^7 = 78125 runs.
  std::set<int> delays;
  std::vector<std::string> other_outcomes;  // anything but a busy answer, for the failure message
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&] {
      // Nothing may leave the thread: an escaping exception would end the
      // whole test program.
      try {
        auto client = client_over(std::make_shared<TCurlClient>(url, 0, 30));
        cloud::quill::service_info info;
        client->get_service_info(info);
        std::lock_guard g(m);
        other_outcomes.push_back("answered");
      } catch (const TTransportRetryAfterException& e) {
        std::lock_guard g(m);
        delays.insert(e.delay());
      } catch (const std::exception& e) {
        std::lock_guard g(m);
        other_outcomes.push_back(e.what());
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_TRUE(other_outcomes.empty()) << ::testing::PrintToString(other_outcomes);
  // Eight draws from 1..5 that all agree would mean a shared seed.
  EXPECT_GT(delays.size(), 1u);
}

TEST_F(curl_fixture, unverified_certificate_is_a_transport_error) {
  test_console console(certs);
  // Replaces the CA file that SetUp installed, before the transport is made.
  TCurlClient::set_ca_file("");  // the system store does not know the test CA
  std::string url = "https://" + console.host() + "/mgmt/";
  auto client = client_over(std::make_shared<TCurlClient>(url, 0, 30));
  cloud::quill::service_info info;
  try {
    client->get_service_info(info);
    FAIL() << "an unverified peer answered";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::UNKNOWN);
    // rfind from position 0 tests for a prefix. Only the start is compared, because the rest is
    // the reason for the failed transfer, whose wording is not fixed here. A transfer that breaks
    // reads "error: ", while a refused status reads "failed: ".
    EXPECT_EQ(std::string(e.what()).rfind("flush to " + url + " error: ", 0), 0u) << e.what();
  }
  // The failure comes during the handshake, so no request, and none of its content, reaches the
  // console.
  EXPECT_EQ(console.requests().size(), 0u);
}

TEST_F(curl_fixture, stock_thrift_http_server_behind_tls_answers) {
  auto handler = std::make_shared<console_handler>();
  auto factory = std::make_shared<TSSLSocketFactory>();
  factory->server(true);
  // The server asks the client for no certificate; only the client checks its peer.
  factory->authenticate(false);
  factory->loadCertificate(certs.cert.c_str());
  factory->loadPrivateKey(certs.key.c_str());
  // Port 0 lets the system choose a free port. The number is known only once serve() is listening,
  // hence the polling below.
  auto socket = std::make_shared<TSSLServerSocket>("127.0.0.1", 0, factory);
  server::TThreadedServer server(std::make_shared<cloud::quill::management_serviceProcessor>(handler), socket,
                                 std::make_shared<THttpServerTransportFactory>(),
                                 std::make_shared<TBinaryProtocolFactory>());
  std::thread serving([&] { server.serve(); });
  int port = 0;
  // Waits for at most 500 × 10 ms, about 5 seconds, and ends as soon as a port is reported.
  for (int i = 0; i < 500 && (port = socket->getPort()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(port, 0);
  {
    // The block ends the client and its connection before the server is stopped, so the serving
    // thread has no open client left to wait for when it is joined.
    auto client = client_over(std::make_shared<TCurlClient>("https://127.0.0.1:" + std::to_string(port) + "/mgmt/", 0, 30));
    cloud::quill::reading_job_detail state;
    state.id = "job-1";
    client->update_reading_job_state("s-1", state);
    cloud::quill::service_info info;
    client->get_service_info(info);
    EXPECT_EQ(info.id, "test-console");
  }
  server.stop();
  serving.join();
  // The one update sent above must have reached the handler, which shows that arguments arrive
  // intact through the stock server and not only that replies come back.
  EXPECT_EQ(handler->with_state([](auto& s) { return s.reading_states.size(); }), 1u);
}

// How many requests a test server holds at once, at most.
struct overlap_count {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // Raises the maximum without a lock. If another thread changes it first, the failed exchange
  // reloads seen and the loop decides again: a thread with now = 1 that finds 2 already stored
  // stops, so the maximum never falls.
  void enter() {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inside; }
};

TEST_F(curl_fixture, concurrency_one_serialises_requests_to_one_address) {
  // Must come before the transports are made, as each one already reports the limit right after
  // construction.
  set_concurrency(1);
  overlap_count overlap;
  https_server server(certs, [&](const http_request&) {
    overlap.enter();
    // Holds the request long enough that a second one let through at the same time would be
    // counted as an overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    overlap.leave();
    return http_response{};
  });
  std::string url = "https://" + server.host() + "/mgmt/";
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i)
    workers.emplace_back([&] {
      TCurlClient curl(url, 0, 30);
      EXPECT_EQ(curl.get_concurrency(), 1);
      curl.open();
      uint8_t byte = 1;
      // One byte is enough to make flush() send a request.
      curl.write(&byte, 1);
      curl.flush();
    });
  for (auto& t : workers) t.join();
  // Both requests must have arrived; otherwise a maximum of 1 would prove nothing about the gate.
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_EQ(overlap.most.load(), 1);
  // Puts the stored value back for later tests. With 0 the transport falls back to its default of
  // 10.
  set_concurrency(0);
  EXPECT_EQ(TCurlClient(url, 0, 30).get_concurrency(), 10);
}

// The client program's transport: no gate (two requests to one address
// overlap whatever the registry says), 429 is a plain failure, and a failed
// transfer reads "failed: " too.
TEST_F(curl_fixture, the_client_program_has_no_gate_and_no_busy_answer) {
  connection_test::client_program_form form;
  // The strictest limit is set on purpose: if this form obeyed it, the two requests could not
  // overlap.
  set_concurrency(1);
  overlap_count overlap;
  https_server server(certs, [&](const http_request&) {
    // The first request stays inside until the second one joins it, or for at most 100 × 20 ms,
    // about 2 seconds. A wrongly gated transport thus fails the check instead of hanging the test.
    overlap.enter();
    // Long enough for the second request to arrive while the first is held.
    for (int i = 0; i < 100 && overlap.most.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    overlap.leave();
    return http_response{};
  });
  const std::string url = "https://" + server.host() + "/mgmt/";
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i)
    workers.emplace_back([&] {
      TCurlClient curl(url, 0, 30);
      curl.open();
      uint8_t byte = 1;
      curl.write(&byte, 1);
      curl.flush();
    });
  for (auto& t : workers) t.join();
  set_concurrency(0);
  EXPECT_EQ(overlap.most.load(), 2);

  test_console console(certs);
  const std::string busy_url = "https://" + console.host() + "/mgmt/";
  auto client = client_over(std::make_shared<TCurlClient>(busy_url, 0, 30));
  cloud::quill::service_info info;
  console.answer_status(429);
  // The text ends with the status: this form draws no delay and so appends none.
  expect_plain_failure(*client, "flush to " + busy_url + " failed: 429");

  const std::string refused_url = "https://127.0.0.1:1/mgmt/";
  auto refused = client_over(std::make_shared<TCurlClient>(refused_url, 0, 30));
  try {
    refused->get_service_info(info);
    FAIL() << "no exception";
  } catch (const TTransportException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("flush to " + refused_url + " failed: ", 0), 0u) << e.what();
  }
}

// A reply body longer than the bound ends the transfer as an error before
// more of it is kept; one within it is read whole.
TEST_F(curl_fixture, a_reply_past_the_bound_is_a_transport_error) {
  // The body of 2 MiB lies between the two limits tried below, 1 MiB and 4 MiB, so the same reply
  // is refused once and accepted once.
  const std::string body(2 << 20, 'r');
  https_server server(certs, [&](const http_request&) {
    http_response a;
    a.body = body;
    return a;
  });
  std::string url = "https://" + server.host() + "/mgmt/";
  EXPECT_EQ(TCurlClient(url, 0, 30).get_url(), url);
  for (std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{4} << 20}) {
    TCurlClient curl(url, 0, 30);
    // Has to be set before the flush, since the whole exchange, the reply included, takes place
    // there.
    curl.set_reply_limit(limit);
    curl.open();
    uint8_t byte = 1;
    curl.write(&byte, 1);
    if (limit < body.size()) {
      // Refused on the length the reply announces, with the reason.
      try {
        curl.flush();
        ADD_FAILURE() << "no exception past " << limit;
      } catch (const TTransportException& e) {
        EXPECT_NE(std::string(e.what()).find("refused: the reply is longer than " + std::to_string(limit) +
                                             " bytes, what one message may hold"),
                  std::string::npos)
            << e.what();
      }
      continue;
    }
    curl.flush();
    // One byte more than the body, so the final read still has room and its 0 means the end of the
    // reply, not a full buffer. Surplus data would show up as a count that is too high.
    std::string got(body.size() + 1, '\0');
    uint32_t n = 0, r = 0;
    while ((r = curl.read(reinterpret_cast<uint8_t*>(got.data()) + n, static_cast<uint32_t>(got.size() - n))) > 0) n += r;
    EXPECT_EQ(n, body.size());
  }
}

TEST_F(curl_fixture, send_limit_paces_the_upload) {
  // Written by the server's thread and read by the test, hence atomic.
  std::atomic<std::size_t> received{0};
  https_server server(certs, [&](const http_request& r) {
    received = r.body.size();
    return http_response{};
  });
  std::string url = "https://" + server.host() + "/mgmt/";
  const std::string body(1 << 20, 'x');
  struct row {
    std::uint32_t limit;
    // Bounds for the sum of all pauses. At 1000 bytes/ms, 1048576 bytes need about 1048 ms, which
    // lies within 1000 to 1050; at 100 bytes/ms they need about 10485 ms, within 10000 to 10500.
    std::uint64_t least_ms, most_ms;
  };
  // 1 MiB at 100 bytes/ms must take about 10.5 s of (fake) time; without a
  // limit it takes none.
  for (row r : {row{100, 10000, 10500}, row{1000, 1000, 1050}, row{0, 0, 0}}) {
    // A new clock per row keeps the pauses of one limit out of the next sum. It only records the
    // pauses, so the test does not really wait ten seconds.
    connection_test::instant_clock clock;
    platform::scoped_clock installed(clock);
    TCurlClient curl(url, 0, 30);
    curl.set_send_limit(r.limit);
    curl.open();
    curl.write(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
    curl.flush();
    // Pacing may delay the upload but must not shorten it: the whole body arrives at every limit.
    EXPECT_EQ(received.load(), body.size());
    EXPECT_GE(total(clock.sleeps()), r.least_ms) << r.limit;
    EXPECT_LE(total(clock.sleeps()), r.most_ms) << r.limit;
  }
}

}  // namespace
