// The one configuration that every Thrift transport of the system is built
// with. The library's own default caps a message at 100 MB, which the largest
// messages of the system exceed: image blocks, x-ray bundles, whole files of
// the image intake and relayed messages that wrap any of them. Their sizes are
// bounded only by the 32-bit length fields of the binary protocol, so the cap
// is the largest value those fields can carry.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include <thrift/TConfiguration.h>

namespace cloud::quill {

// Largest message, in bytes, that a transport reads before it gives up with
// "MaxMessageSize reached".
inline constexpr int max_message_size = std::numeric_limits<std::int32_t>::max();
// Largest frame of a framed transport; framing is not used by the system, but
// a frame must be able to hold the largest message.
inline constexpr int max_frame_size = max_message_size;
// Nesting depth of structures that a protocol accepts (the library's default).
inline constexpr int max_recursion_depth = 64;

// A fresh configuration object with the limits above, for a transport, a
// transport chain or a server that builds transports. Each call gives a new
// object, so no caller can change the limits of another.
std::shared_ptr<apache::thrift::TConfiguration> transport_configuration();

}  // namespace cloud::quill
