// Every record and exception of the interface definition, with what the tests
// need to handle it by name: its fields, its "is set" flags after
// construction, and its binary, JSON and text forms. The table itself is
// generated from the interface definition (make_record_table.py), so a record
// added there is covered here without further work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <thrift/TBase.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "idl/t_serialize_transport.hpp"
#include "idl/transport_configuration.hpp"
#include "quill_types.h"

namespace idl_test {

inline std::shared_ptr<apache::thrift::transport::TMemoryBuffer> memory_buffer(const std::string& bytes = {}) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(cloud::quill::transport_configuration());
  if (!bytes.empty()) buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  return buffer;
}

template <typename T>
std::string to_binary(const T& record) {
  auto buffer = memory_buffer();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  record.write(&protocol);
  return buffer->getBufferAsString();
}

template <typename T>
T from_binary(const std::string& bytes) {
  auto buffer = memory_buffer(bytes);
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  T record;
  record.read(&protocol);
  return record;
}

// The JSON protocol text: through the serialising transport for records, as
// every stored record is; directly for exceptions, which are no TBase.
template <typename T>
std::string to_json(const T& record) {
  if constexpr (std::is_base_of_v<apache::thrift::TBase, T>) {
    return serialize_to_string(record);
  } else {
    auto buffer = memory_buffer();
    apache::thrift::protocol::TJSONProtocol protocol(buffer);
    record.write(&protocol);
    return buffer->getBufferAsString();
  }
}

template <typename T>
T from_json(const std::string& text) {
  return deserialize_from_string<T>(text);
}

template <typename T>
std::string text_form(const T& record) {
  std::ostringstream out;
  record.printTo(out);
  return out.str();
}

struct record_kind {
  std::string name;
  std::vector<std::string> fields;  // in id order
  std::vector<int> field_ids;       // per field
  std::vector<bool> optional;       // per field
  // A freshly constructed record.
  std::function<std::vector<bool>()> fresh_isset;
  std::function<std::string()> fresh_text;
  std::function<std::string()> fresh_binary;
  std::function<std::string()> fresh_json;
  std::function<bool(const std::string& binary)> binary_is_fresh;
  std::function<bool(const std::string& json)> json_is_fresh;
  // A record given in its binary form.
  std::function<bool(const std::string& binary, const std::string& json)> binary_equals_json;
  std::function<std::string(const std::string& binary)> reencode_binary;
  std::function<std::string(const std::string& binary)> reencode_json;
  std::function<std::string(const std::string& binary)> text_of;
  // The debug text of a record, the what() text of an exception.
  std::function<std::string(const std::string& binary)> other_text_of;
};

template <typename T>
record_kind make_kind(const char* name, std::vector<std::string> fields, std::vector<int> field_ids,
                      std::vector<bool> optional,
                      std::function<std::vector<bool>(const T&)> flags_of) {
  record_kind k;
  k.name = name;
  k.fields = std::move(fields);
  k.field_ids = std::move(field_ids);
  k.optional = std::move(optional);
  k.fresh_isset = [flags_of] { return flags_of(T{}); };
  k.fresh_text = [] { return text_form(T{}); };
  k.fresh_binary = [] { return to_binary(T{}); };
  k.fresh_json = [] { return to_json(T{}); };
  k.binary_is_fresh = [](const std::string& b) { return from_binary<T>(b) == T{}; };
  k.json_is_fresh = [](const std::string& j) { return from_json<T>(j) == T{}; };
  k.binary_equals_json = [](const std::string& b, const std::string& j) { return from_binary<T>(b) == from_json<T>(j); };
  k.reencode_binary = [](const std::string& b) { return to_binary(from_binary<T>(b)); };
  k.reencode_json = [](const std::string& b) { return to_json(from_binary<T>(b)); };
  k.text_of = [](const std::string& b) { return text_form(from_binary<T>(b)); };
  k.other_text_of = [](const std::string& b) {
    if constexpr (std::is_base_of_v<apache::thrift::TBase, T>) {
      return serialize_to_debug_string(from_binary<T>(b));
    } else {
      return std::string(from_binary<T>(b).what());
    }
  };
  return k;
}

// Generated: one entry per record and exception, in declaration order.
const std::vector<record_kind>& all_records();

inline const record_kind* find_record(const std::string& name) {
  for (const auto& k : all_records())
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace idl_test
