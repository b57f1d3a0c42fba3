/*
 * Sends one SNTP request over UDP and builds a blocking call from an asynchronous receive. The
 * calling thread resolves, sends and then waits on a condition variable, while a second thread
 * runs the io_context and checks each datagram with read_answer. An unacceptable datagram starts
 * another receive; a good one or a receive error ends the wait. The handlers use the caller's
 * locals by reference, so the runner thread is joined before get_time returns.
 */
#include "tessel/common/ntp_client.hpp"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace tessel {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::size_t packet_size = 48;

std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Checks an answer to the request and reads its transmit time; null when it
// does not count (the reason is returned instead).
const wchar_t* read_answer(const std::uint8_t* reply, std::size_t length, const std::uint8_t* request,
                           boost::posix_time::ptime& time) {
  // Comes first: the checks below read up to byte 47, and bytes past length were not written by
  // this receive.
  if (length < packet_size) return L"short answer";
  if ((reply[0] & 7) != 4) return L"not a server answer";
  if ((reply[0] >> 6) == 3) return L"server clock not synchronised";  // leap indicator 3: alarm
  if (reply[1] < 1 || reply[1] > 15) return L"stratum out of range";
  if (std::memcmp(reply + 24, request + 40, 8) != 0) return L"originate timestamp does not match the request";
  std::uint64_t seconds = get32(reply + 40);
  std::uint64_t fraction = get32(reply + 44);
  if (seconds == 0 && fraction == 0) return L"no transmit time";
  // Era 0 ends on 2036-02-07 06:28:16; seconds with the top bit clear are
  // taken as era 1 (RFC 4330, section 3).
  if (!(seconds & 0x80000000u)) seconds += 0x100000000ull;
  // The fraction counts units of 1/2^32 second: 0x80000000 * 1000 >> 32 gives 500 ms. It is below
  // 2^32, so the product fits in 64 bits; the shift rounds down.
  std::uint64_t ms = seconds * 1000 + (fraction * 1000 >> 32);
  time = boost::posix_time::ptime(boost::gregorian::date(1900, 1, 1)) +
         boost::posix_time::milliseconds(static_cast<std::int64_t>(ms));
  return nullptr;
}

}  // namespace

boost::posix_time::ptime ntp_client::get_time(std::string server) { return get_time(std::move(server), "ntp"); }

boost::posix_time::ptime ntp_client::get_time(std::string server, std::string service) {
  asio::io_context io;
  udp::resolver resolver(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(udp::v4(), server, service, udp::resolver::address_configured, ec);
  if (ec == asio::error::service_not_found && service == "ntp")  // no services table
    endpoints = resolver.resolve(udp::v4(), server, "123",
                                 udp::resolver::address_configured | udp::resolver::numeric_service, ec);
  if (ec) throw boost::system::system_error(ec);
  if (endpoints.empty()) throw boost::system::system_error(asio::error::host_not_found);

  udp::socket socket(io);
  socket.open(udp::v4());
  socket.connect(*endpoints.begin());

  std::array<std::uint8_t, packet_size> request{};
  request[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
  // read_answer compares these bytes with the originate timestamp; zero is redrawn, so an answer
  // that leaves that field zero cannot match.
  do {
    if (RAND_bytes(request.data() + 40, 8) != 1) throw boost::system::system_error(asio::error::no_memory);
  } while (get32(request.data() + 40) == 0 && get32(request.data() + 44) == 0);
  socket.send(asio::buffer(request));

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  boost::system::error_code result;
  boost::posix_time::ptime answer;
  std::array<std::uint8_t, 1024> reply;
  bool stopped = false;  // touched only on the I/O thread
  std::function<void()> receive = [&] {
    socket.async_receive(asio::buffer(reply), [&](boost::system::error_code e, std::size_t length) {
      if (!e) {
        if (const wchar_t* why = read_answer(reply.data(), length, request.data(), answer)) {
          trace_log(TRACE_LOG_LEVEL_WARNING, L"Ignored an answer of ntp server (%S): %s", server, why);
          // After a timeout the cancel may have found no receive pending, because this handler was
          // already queued. Starting another one then would leave run() with work and the join
          // waiting.
          if (!stopped) {
            receive();
            return;
          }
          e = asio::error::operation_aborted;
        }
      }
      {
        std::lock_guard g(m);
        done = true;
        result = e;
      }
      cv.notify_all();
    });
  };
  // Started before the thread, since run() returns at once when the context has no work.
  receive();

  platform::clock& clock = platform::current_clock();
  // Fixed once for the whole wait, so ignored datagrams do not extend it.
  const std::uint64_t deadline = clock.tick_ms() + timeout_ms;
  std::thread runner([&] { io.run(); });
  bool answered;
  {
    std::unique_lock lk(m);
    answered = clock.wait_until(lk, cv, deadline, [&] { return done; });
  }
  if (!answered)
    asio::post(io, [&] {
      // Runs on the I/O thread, so the flag and the socket are not touched alongside a running
      // handler.
      stopped = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  runner.join();
  {
    std::lock_guard g(m);
    // Evaluated again after the join: a valid answer handled between the timeout and the cancel
    // still counts, while a cancelled receive has set result and fails.
    answered = done && !result;
  }
  if (!answered)
    throw_located_error(ntp_client::exception,
                        wformat(L"Can't get date time information from ntp server (%s)", to_wstring(server)),
                        platform::ERROR_TIMEOUT);
  return answer;
}

bool get_ntp_time(std::string server, boost::posix_time::ptime& time) {
  try {
    time = ntp_client::get_time(std::move(server));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tessel
