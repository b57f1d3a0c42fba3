// The registration interface that the server's handler implements.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <type_traits>

#include "register_service.h"

using namespace cloud::quill;

namespace {

struct registration_handler : virtual register_serviceIf {
  std::string server, key, certificate;
  bool ping() override { return true; }
  void get_service_info(service_info&) override {}
  void get_machine_id(std::string& id) override { id = "m"; }
  bool apply_registration(const std::string& s, const std::string& k, const std::string& c) override {
    server = s;
    key = k;
    certificate = c;
    return true;
  }
};

}  // namespace

TEST(RegisterService, ExtendsBaseServiceWithOneOperation) {
  static_assert(std::is_base_of_v<base_serviceIf, register_serviceIf>);
  registration_handler handler;
  register_serviceIf& api = handler;
  EXPECT_TRUE(api.apply_registration("mgmt.example:443", "KEY PEM", "CERT PEM"));
  EXPECT_EQ(handler.server, "mgmt.example:443");
  EXPECT_EQ(handler.key, "KEY PEM");
  EXPECT_EQ(handler.certificate, "CERT PEM");
}

TEST(RegisterService, ArgumentsCarryFieldIdsOneToThree) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  const std::string server = "s", key = "k", certificate = "c";
  register_service_apply_registration_pargs args;
  args.server = &server;
  args.key = &key;
  args.certificate = &certificate;
  args.write(&protocol);

  std::string name;
  protocol.readStructBegin(name);
  for (int16_t expected : {1, 2, 3}) {
    apache::thrift::protocol::TType type;
    int16_t id = 0;
    protocol.readFieldBegin(name, type, id);
    EXPECT_EQ(id, expected);
    ASSERT_EQ(type, apache::thrift::protocol::T_STRING);
    std::string value;
    protocol.readString(value);
    EXPECT_EQ(value, std::string(1, "skc"[expected - 1]));
  }
  apache::thrift::protocol::TType type;
  int16_t id = 0;
  protocol.readFieldBegin(name, type, id);
  EXPECT_EQ(type, apache::thrift::protocol::T_STOP);
}
