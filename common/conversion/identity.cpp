#include "common/conversion/identity.hpp"

#include "tessel/common/trace_log.hpp"

namespace convert {

void identity_scrambler::xor_with(tessel::bytes& buffer, const std::string& key) {
  if (key.empty()) return;
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] ^= static_cast<unsigned char>(key[i % key.size()]);
}

void identity_scrambler::scramble(tessel::bytes& buffer, const std::string& second_key) {
  xor_with(buffer, second_key);
  xor_with(buffer, identity_key);
}

void identity_scrambler::unscramble(tessel::bytes& buffer, const std::string& second_key) {
  xor_with(buffer, identity_key);
  xor_with(buffer, second_key);
}

std::string encode_new_client(std::string text, std::string second_key) {
  if (second_key.empty()) {
    tessel::trace_log(1, L"An identity value needs a second key; none is made.");
    return {};
  }
  tessel::bytes buffer;
  buffer.assign(text.data(), text.size());
  if (buffer.size() < 20) buffer.resize(20, 0);
  identity_scrambler::scramble(buffer, second_key);
  return tessel::base32_encode_text(buffer);
}

std::string unscramble_identity(std::string value, std::string second_key) {
  if (value.empty()) return {};
  if (second_key.empty()) {
    tessel::trace_log(1, L"An identity value cannot be read without its second key.");
    return {};
  }
  tessel::bytes buffer = tessel::base32_decode_text(value);
  identity_scrambler::unscramble(buffer, second_key);
  return std::string(buffer.begin(), buffer.end());
}

}  // namespace convert
