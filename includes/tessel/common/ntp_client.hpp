// One blocking query of the current time from a time server (SNTP, RFC 4330,
// over UDP).
//
// The request carries a random transmit timestamp; an answer counts only
// when it comes from the server (the socket is connected to it), is at
// least 48 bytes long, is in server mode (4), has a stratum of 1 to 15, a
// non-zero transmit timestamp, and returns the request's transmit timestamp
// as its originate timestamp. Other datagrams are ignored while the wait
// goes on. Timestamps whose top bit is clear belong to the era that starts
// in 2036.
#pragma once
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <string>

#include "tessel/common/exception.hpp"

namespace tessel {

class ntp_client {
 public:
  struct exception : exception_base {};

  // How long an answer is waited for, in milliseconds of the system's clock.
  static constexpr unsigned timeout_ms = 10000;

  // The server's transmit time in UTC, to the millisecond. Raises
  // ntp_client::exception "Can't get date time information from ntp server
  // (%s)" (error number 1460) when no valid answer arrives in time or the
  // receive fails; a failure to resolve the name, to open the socket or to
  // send raises boost::system::system_error.
  static boost::posix_time::ptime get_time(std::string server);
  // The same on another service or port than "ntp" (123).
  static boost::posix_time::ptime get_time(std::string server, std::string service);
};

// get_time of the server: true with the time stored, or false on any failure
// with the time left unchanged.
bool get_ntp_time(std::string server, boost::posix_time::ptime& time);

}  // namespace tessel
