// The command line's network throttling commands, sent to the running
// service: list, add for destinations, remove for destinations.
#pragma once
#include <boost/program_options/variables_map.hpp>
#include <cstdint>
#include <ostream>

namespace client {

// A rate in MiB per second as bytes per second; 0 when the result is not
// within 1 to 2^31 - 1 (zero, negative, not a number or too large).
std::int32_t throttling_rate(float mib_per_second);

int throttling_command(const boost::program_options::variables_map& vm, std::ostream& out);

}  // namespace client
