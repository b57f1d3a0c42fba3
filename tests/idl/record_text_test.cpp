// Text forms of records, enumerations and exceptions, the masking of secret
// fields, and how records read what peers send.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <thrift/TToString.h>
#include <thrift/protocol/TBinaryProtocol.h>

#include "idl/secret_string.hpp"
#include "idl/t_serialize_transport.hpp"
#include "quill_constants.h"
#include "quill_types.h"
#include "record_table.hpp"

namespace {

using namespace cloud::quill;
using idl_test::from_binary;
using idl_test::text_form;
using idl_test::to_binary;

template <typename E>
std::string enum_text(int value) {
  std::ostringstream out;
  out << static_cast<E>(value);
  return out.str();
}

TEST(EnumText, NamesOrNumbers) {
  EXPECT_EQ(enum_text<target_type::type>(-1), "AUTO");
  EXPECT_EQ(enum_text<vm_controller_type::type>(-1), "VM_CTRL_ANY");
  EXPECT_EQ(enum_text<detect_type::type>(5), "5");
  EXPECT_EQ(enum_text<detect_type::type>(6), "S3_STORAGE");
  EXPECT_EQ(enum_text<job_state::type>(0), "0");
  EXPECT_EQ(enum_text<job_type::type>(0), "0");
  EXPECT_EQ(enum_text<job_state::type>(1073741824), "job_state_discard");
  EXPECT_EQ(enum_text<job_state::type>(4 + 8), "12");
  EXPECT_EQ(enum_text<day_type::type>(2), "DAT_OF_YEAR");
  EXPECT_EQ(enum_text<bus_type::type>(9), "iSCSI");
  EXPECT_EQ(enum_text<bus_type::type>(17), "NVMe");
  EXPECT_EQ(to_string(static_cast<transport_type::type>(7)), "7");
}

// A value that names nothing survives reading, printing and writing.
TEST(EnumText, UnnamedValuesAreKept) {
  filefolder entry;
  entry.type = static_cast<filefolder_type::type>(99);
  auto back = from_binary<filefolder>(to_binary(entry));
  EXPECT_EQ(static_cast<int>(back.type), 99);
  EXPECT_NE(text_form(back).find("type=99"), std::string::npos);
  EXPECT_EQ(to_binary(back), to_binary(entry));

  virtual_connection connection;
  connection.__set_vms_power_state({{"vm", static_cast<vm_power_state::type>(7)}});
  EXPECT_NE(text_form(from_binary<virtual_connection>(to_binary(connection))).find("{vm: 7}"), std::string::npos);
}

TEST(RecordText, ValuesPrintAsTheRuntimeGivesThem) {
  create_client_job job;
  job.checkitems = {{1, {"a", "b"}}};
  job.__isset.checkitems = true;
  auto text = text_form(job);
  EXPECT_NE(text.find(std::string("checksum_block_size=") + char(16)), std::string::npos);
  EXPECT_NE(text.find("checkitems={" + std::string(1, char(1)) + ": [a, b]}"), std::string::npos);

  rbd_storage_info info;
  info.cpu_idle = 0.1;
  EXPECT_NE(text_form(info).find("cpu_idle=0.10000000000000001"), std::string::npos);

  reading_job_detail detail;
  detail.state = static_cast<job_state::type>(6);
  EXPECT_NE(text_form(detail).find("state=6,"), std::string::npos);

  physical_disk disk;
  disk.signature = static_cast<int32_t>(0xFFFFFFFFu);
  EXPECT_NE(text_form(disk).find("signature=-1"), std::string::npos);
}

TEST(ExceptionText, WhatCarriesThePrefixAndTheTextForm) {
  job_not_found missing;
  EXPECT_STREQ(missing.what(), "TException - service has thrown: job_not_found()");
  invalid_operation failure;
  failure.why = "Job \"x\" is not found.";
  failure.code = 1;
  failure.arguments = {"a", "b", "c"};
  std::string first = failure.what();
  EXPECT_EQ(first,
            "TException - service has thrown: invalid_operation(why=Job \"x\" is not found., code=1, format=, "
            "arguments=[a, b, c])");
  failure.code = 2;
  EXPECT_NE(std::string(failure.what()), first);

  invalid_operation copy;
  copy = failure;
  EXPECT_EQ(copy.why, failure.why);
  EXPECT_EQ(copy.code, 2);
  EXPECT_TRUE(copy.__isset.code);
}

// Reading an invalid_operation whose code arrives as a string skips it.
TEST(RecordRead, MistypedAndUnknownFieldsAreSkipped) {
  auto buffer = idl_test::memory_buffer();
  apache::thrift::protocol::TBinaryProtocol out(buffer);
  out.writeStructBegin("x");
  out.writeFieldBegin("code", apache::thrift::protocol::T_STRING, 2);
  out.writeString(std::string("seven"));
  out.writeFieldEnd();
  out.writeFieldBegin("unknown", apache::thrift::protocol::T_I64, 40);
  out.writeI64(5);
  out.writeFieldEnd();
  out.writeFieldBegin("format", apache::thrift::protocol::T_STRING, 3);
  out.writeString(std::string("f"));
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  auto bytes = buffer->getBufferAsString();

  invalid_operation failure;
  failure.__isset.code = false;
  failure.code = 9;
  auto in_buffer = idl_test::memory_buffer(bytes);
  apache::thrift::protocol::TBinaryProtocol in(in_buffer);
  failure.read(&in);
  EXPECT_EQ(failure.code, 9);
  EXPECT_FALSE(failure.__isset.code);
  EXPECT_EQ(failure.format, "f");

  // A machine whose type arrives as a string keeps PHYSICAL; a missing field
  // keeps its default and its flag.
  auto machine_buffer = idl_test::memory_buffer();
  apache::thrift::protocol::TBinaryProtocol machine_out(machine_buffer);
  machine_out.writeStructBegin("machine");
  machine_out.writeFieldBegin("type", apache::thrift::protocol::T_STRING, 1);
  machine_out.writeString(std::string("VIRTUAL"));
  machine_out.writeFieldEnd();
  machine_out.writeFieldStop();
  machine_out.writeStructEnd();
  machine host = from_binary<machine>(machine_buffer->getBufferAsString());
  EXPECT_EQ(host.type, machine_type::PHYSICAL);
  EXPECT_TRUE(host.is_vmware_support);
  EXPECT_TRUE(host.__isset.is_vmware_support);
}

TEST(RecordRead, SetsCollapseOnlyIdenticalElementsAndMapsKeepTheLastValue) {
  virtual_center center;
  for (const char* id : {"b", "a", "c", "a"}) {
    virtual_host h;
    h.uuid = id;
    center.hosts.insert(h);
  }
  std::string order;
  for (const auto& h : from_binary<virtual_center>(to_binary(center)).hosts) order += h.uuid;
  EXPECT_EQ(order, "cba");

  // A map entry sent twice: the later value wins.
  auto buffer = idl_test::memory_buffer();
  apache::thrift::protocol::TBinaryProtocol out(buffer);
  out.writeStructBegin("virtual_connection");
  out.writeFieldBegin("vms", apache::thrift::protocol::T_MAP, 3);
  out.writeMapBegin(apache::thrift::protocol::T_STRING, apache::thrift::protocol::T_STRING, 2);
  out.writeString(std::string("k"));
  out.writeString(std::string("first"));
  out.writeString(std::string("k"));
  out.writeString(std::string("second"));
  out.writeMapEnd();
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  auto read = from_binary<virtual_connection>(buffer->getBufferAsString());
  ASSERT_EQ(read.vms.size(), 1u);
  EXPECT_EQ(read.vms["k"], "second");
}

TEST(RecordSetters, OnlyOptionalFieldsGetTheirFlagFromTheSetter) {
  machine host;
  host.__isset.extra = false;
  host.__set_extra("hyper-v");
  EXPECT_TRUE(host.__isset.extra);
  host.__set_name("n");
  EXPECT_FALSE(host.__isset.name);
  job_trigger trigger;
  trigger.__set_days({1, 2});
  EXPECT_TRUE(trigger.__isset.days);
}

// -------------------------------------------------------------------------
// Secret fields.
// -------------------------------------------------------------------------

constexpr const char* kSecret = "hunter2-secret";

void expect_masked(const std::string& text, const std::string& field) {
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_NE(text.find(field + "=" + secret_mask), std::string::npos) << text;
}

TEST(SecretText, EverySecretFieldPrintsTheMaskInEveryTextForm) {
  connection conn;
  conn.detail.remote.password = kSecret;
  conn.detail.remote.proxy_password = kSecret;
  expect_masked(text_form(conn), "password");
  expect_masked(text_form(conn), "proxy_password");
  expect_masked(apache::thrift::to_string(conn), "password");
  EXPECT_EQ(serialize_to_debug_string(conn).find(kSecret), std::string::npos);

  reading_job_create_detail reading;
  reading.vmware.password = kSecret;
  reading.connections.conn = conn;
  reading.connections.branches["x"].conn = conn;
  expect_masked(text_form(reading), "password");
  EXPECT_EQ(serialize_to_debug_string(reading).find(kSecret), std::string::npos);

  recovery_job_create_detail recovery;
  recovery.options.__set_ceph(ceph_options{});
  recovery.options.ceph.password = kSecret;
  recovery.options.__set_vmware(vmware_options{});
  recovery.options.vmware.conn.password = kSecret;
  recovery.options.__set_azure(azure_blob_options{});
  recovery.options.azure.storage_connection_string = kSecret;
  expect_masked(text_form(recovery), "password");
  expect_masked(text_form(recovery), "storage_connection_string");
  EXPECT_EQ(serialize_to_debug_string(recovery).find(kSecret), std::string::npos);

  monitor_settings monitor;
  monitor.__set_extra(monitor_extra{});
  monitor.extra.__set_vmware(vmware_monitor{});
  monitor.extra.vmware.password = kSecret;
  expect_masked(text_form(monitor), "password");
  EXPECT_EQ(serialize_to_debug_string(monitor).find(kSecret), std::string::npos);

  iscsi_connection_info iscsi;
  iscsi.password = kSecret;
  expect_masked(text_form(iscsi), "password");
  EXPECT_EQ(serialize_to_debug_string(iscsi).find(kSecret), std::string::npos);

  bmr_settings settings;
  settings.session_id = kSecret;
  expect_masked(text_form(settings), "session_id");
  registration_info info;
  info.code = kSecret;
  expect_masked(text_form(info), "code");
  registration_return answer;
  answer.session = kSecret;
  expect_masked(text_form(answer), "session");
  EXPECT_EQ(serialize_to_debug_string(answer).find(kSecret), std::string::npos);
}

// The mask is a matter of printing only: the wire and the stored form carry
// the value, and a record read back compares equal.
TEST(SecretText, WireAndStoredFormsKeepTheValue) {
  vmware_connection_ex conn;
  conn.password = kSecret;
  EXPECT_NE(to_binary(conn).find(kSecret), std::string::npos);
  auto stored = serialize_to_string(conn);
  EXPECT_NE(stored.find(kSecret), std::string::npos);
  auto back = deserialize_from_string<vmware_connection_ex>(stored);
  EXPECT_EQ(back.password, kSecret);
  EXPECT_EQ(back, conn);
  std::string plain = back.password;
  EXPECT_EQ(plain, kSecret);
}

// The list of secret fields that the debug text masks is exactly the set of
// fields that the definition declares as secret_string.
TEST(SecretText, MaskListMatchesTheDefinition) {
  std::ifstream idl(QUILL_IDL_DIR "/quill.thrift");
  ASSERT_TRUE(idl.good());
  std::set<std::pair<std::string, std::string>> declared;
  std::regex record_line(R"(^\s*(struct|exception)\s+(\w+))");
  std::regex secret_line(R"(^\s*\d+:\s*(optional\s+)?secret_string\s+(\w+))");
  std::string line;
  std::string record;
  std::smatch m;
  while (std::getline(idl, line)) {
    if (std::regex_search(line, m, record_line)) record = m[2];
    if (std::regex_search(line, m, secret_line)) declared.insert({record, m[2]});
  }
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& f : secret_fields()) listed.insert({std::string(f.record), std::string(f.field)});
  EXPECT_EQ(declared, listed);
  EXPECT_GE(declared.size(), 8u);
}

TEST(SharedConstants, DeclaredValues) {
  EXPECT_EQ(g_quill_constants.server_service_id, "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}");
  EXPECT_EQ(g_quill_constants.bmr_service_id, "{E414F5D6-5BF0-4E8B-82AC-85C2EB08BEE5}");
  EXPECT_EQ(g_quill_constants.management_description, g_quill_constants.management_display_name);
  EXPECT_EQ(g_quill_constants.image_operation_port, 20000);
  EXPECT_EQ(g_quill_constants.client_port, 20005);
  EXPECT_EQ(g_quill_constants.exchange_port, 20010);
  EXPECT_EQ(g_quill_constants.https_alternate_port, 20443);
  EXPECT_EQ(g_quill_constants.service_path, "/service");
}

}  // namespace
