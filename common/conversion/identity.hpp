// The identity value: a client identity XOR-ed with a per-call key and with
// identity_key, then written in base-32 with the library's alphabet. It
// travels in a recovery job's associated_id (second key: the job's replica
// id) and in the converted system's NewClient value (second key: its
// MachineGuid, else its computer name). This hides the identity from a
// casual look only: it is no protection, and a decoded identity is never
// written to a log.
#pragma once
#include <string>

#include "tessel/common/base32_codec.hpp"
#include "tessel/common/bytes.hpp"

namespace convert {

// The 51 bytes every program that writes or reads identity values holds.
// Values already written are read back only with the same key: never change it.
inline constexpr char identity_key[52] = "q7Rw2LfT9vXc4MzN1bHs8KpJ6dYg3EuA5nWo0ZiVeCtBhSx-rFm";
static_assert(sizeof(identity_key) == 52, "the identity key has 51 characters");
inline constexpr const char* identity_alphabet = tessel::base32_alphabet;

struct identity_scrambler {
  // buffer[i] ^= key[i mod key length]; nothing for an empty key.
  static void xor_with(tessel::bytes& buffer, const std::string& key);
  // The second key, then identity_key (each its own inverse).
  static void scramble(tessel::bytes& buffer, const std::string& second_key);
  static void unscramble(tessel::bytes& buffer, const std::string& second_key);
};

// At least 20 bytes (zero-padded), scrambled, in base-32. An empty second
// key gives an empty result (logged): no value is made without one.
std::string encode_new_client(std::string text, std::string second_key);
// The bytes the value stands for (zero bytes included); empty for an empty
// value or an empty second key (logged).
std::string unscramble_identity(std::string value, std::string second_key);

}  // namespace convert
