// The serialising transport, its helpers, and the transport configuration.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "idl/t_serialize_transport.hpp"
#include "idl/transport_configuration.hpp"
#include "quill_types.h"

namespace {

using namespace cloud::quill;
using apache::thrift::transport::TTransportException;

TEST(SerializeTransport, JsonTextRoundTripKeepsUnsetOptionalFields) {
  monitor_settings settings;
  settings.id = "6f1c2f6e-0d35-4a52-9a46-9d2b7d4f2f10";
  settings.management = {"10.1.1.1", "10.1.1.2"};
  auto text = serialize_to_string(settings);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.find("\"6\""), std::string::npos);  // extra is left out
  auto back = deserialize_from_string<monitor_settings>(text);
  EXPECT_EQ(back, settings);
  EXPECT_FALSE(back.__isset.extra);

  // An optional field with a default that the writer cleared comes back with
  // its default: reading never clears what construction set.
  settings.__isset.start = false;
  settings.start = 0;
  EXPECT_TRUE(deserialize_from_string<monitor_settings>(serialize_to_string(settings)).__isset.start);

  // Recursive records come back whole.
  recovery_job_create_detail detail;
  detail.lun_mapping = {{"disk-0", "{\"path\":\"ceph://pool/image\"}"}};
  detail.__set_disks({"disk-0"});
  detail.networks.default_mtu = "1400";
  EXPECT_EQ(deserialize_from_string<recovery_job_create_detail>(serialize_to_string(detail)), detail);
}

TEST(SerializeTransport, OnlyTheFirstRecordOfTheTextIsRead) {
  local_folder folder;
  folder.path = "D:\\images";
  auto text = serialize_to_string(folder) + "trailing bytes";
  EXPECT_EQ(deserialize_from_string<local_folder>(text).path, "D:\\images");
}

TEST(SerializeTransport, BadTextFails) {
  try {
    deserialize_from_string<local_folder>("");
    FAIL() << "an empty text was read";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::END_OF_FILE);
    EXPECT_STREQ(e.what(), "No more data to read.");
  }
  EXPECT_THROW(deserialize_from_string<local_folder>("{\"1\":{\"str\""), TTransportException);
  EXPECT_THROW(deserialize_from_string<local_folder>("not json"), apache::thrift::TException);
}

TEST(SerializeTransport, FlushReplacesTheBoundStringOnlyWhenSomethingWasWritten) {
  std::string bound = "old";
  TSerializeTransport transport(bound);
  transport.flush();
  EXPECT_EQ(bound, "old");
  transport.write(reinterpret_cast<const uint8_t*>("first"), 5);
  transport.flush();
  EXPECT_EQ(bound, "first");
  transport.write(reinterpret_cast<const uint8_t*>("second"), 6);
  transport.flush();
  EXPECT_EQ(bound, "second");
}

TEST(SerializeTransport, ReadsTheBoundContentAndDropsTheRestAtReadEnd) {
  std::string bound = "abcdef";
  TSerializeTransport transport(bound);
  EXPECT_TRUE(transport.isOpen());
  uint8_t buf[8] = {};
  EXPECT_EQ(transport.read(buf, 2), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "ab");
  EXPECT_EQ(transport.readEnd(), 0u);
  EXPECT_EQ(transport.read(buf, 4), 0u);
  EXPECT_TRUE(transport.peek());
}

TEST(SerializeTransport, DebugTextIsIndentedAndReadable) {
  job_trigger trigger;
  auto text = serialize_to_debug_string(trigger);
  EXPECT_NE(text.find("job_trigger {"), std::string::npos);
  EXPECT_NE(text.find("05: interval (i32) = 15,"), std::string::npos);
}

TEST(TransportConfiguration, LimitsFitTheLargestMessages) {
  auto config = transport_configuration();
  EXPECT_EQ(config->getMaxMessageSize(), max_message_size);
  const int library_default = apache::thrift::TConfiguration::DEFAULT_MAX_MESSAGE_SIZE;
  EXPECT_GT(config->getMaxMessageSize(), library_default);
  EXPECT_EQ(config->getRecursionLimit(), 64);
  EXPECT_NE(transport_configuration(), config);
}

// A relayed message larger than the library's default cap of 100 MB passes
// a buffered transport built with the configuration, where the default one
// refuses it.
TEST(TransportConfiguration, MessagesAboveTheLibraryDefaultPass) {
  reverse_message big;
  big.data.assign(101u * 1024 * 1024, '\x5a');
  auto wire = std::make_shared<apache::thrift::transport::TMemoryBuffer>(transport_configuration());
  {
    apache::thrift::protocol::TBinaryProtocol out(wire);
    big.write(&out);
  }
  auto bytes = wire->getBufferAsString();

  auto read_through = [&](std::shared_ptr<apache::thrift::TConfiguration> config) {
    auto source = std::make_shared<apache::thrift::transport::TMemoryBuffer>(transport_configuration());
    source->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    auto buffered = std::make_shared<apache::thrift::transport::TBufferedTransport>(source, config);
    apache::thrift::protocol::TBinaryProtocol in(buffered);
    reverse_message got;
    got.read(&in);
    return got.data.size();
  };
  EXPECT_EQ(read_through(transport_configuration()), big.data.size());
  EXPECT_THROW(read_through(std::make_shared<apache::thrift::TConfiguration>()), TTransportException);
}

}  // namespace
