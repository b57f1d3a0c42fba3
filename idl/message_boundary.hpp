// A socket that wants to know where the messages read from it end (to
// start a deadline at a message's first byte and end it with the message):
// the transports over it tell it at the end of each message.
#pragma once

#include <cstdint>

namespace cloud::quill {

class message_boundary {
 public:
  virtual void message_read() = 0;

 protected:
  ~message_boundary() = default;
};

// A socket that counts the bytes that have arrived of the message being read
// (from its first byte on; the count starts afresh when the message has been
// read), so that what a message decodes to can be held to what it carried.
class wire_meter {
 public:
  virtual std::int64_t message_bytes_arrived() const = 0;

 protected:
  ~wire_meter() = default;
};

// Tells the transport's socket, when it is such a socket.
template <class Transport>
void tell_message_read(Transport* socket) {
  if (auto* b = dynamic_cast<message_boundary*>(socket)) b->message_read();
}

}  // namespace cloud::quill
