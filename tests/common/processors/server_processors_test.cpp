// The processors in front of the server's one handler: every method name of
// each service reaches its level through the chain, directly and through the
// multiplexed processors of the listeners, as prefixed and unprefixed calls;
// what a processor does not own is answered as an unknown method, and an
// unknown service prefix ends the connection.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "common/processors/server_processors.hpp"
#include "idl/bounded_protocol.hpp"

namespace {

using namespace cloud::quill;
using apache::thrift::TApplicationException;
using apache::thrift::TProcessor;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::transport::TMemoryBuffer;

// The wire contract: the names of each level, in the order of the
// interface definition.
const std::vector<std::pair<std::string, std::vector<std::string>>> levels = {
    {"base_service", {"ping", "get_service_info", "get_machine_id"}},
    {"common_service", {"get_host_info", "get_services", "enumerate_disks", "take_xray", "take_job_xray", "unregister", "update_registration", "terminate", "set_debug_level", "get_debug_level", "start_monitor", "setup_iscsi_connection", "remove_iscsi_connection", "switch_https_mode"}},
    {"client_service_operation_proxy", {"get_client_service_info_p", "get_client_host_detail_p", "get_client_host_detail2_p", "take_client_xray_p", "verify_client_to_server_p", "get_client_sub_filefolders_p", "set_client_debug_level_p", "get_client_debug_level_p", "erase_all_client_snapshots_p", "delete_snapshot_set_p", "get_all_snapshots_p", "setup_client_iscsi_connection_p", "remove_client_iscsi_connection_p", "switch_client_https_mode_p", "register_client_https_p", "restart_client_service_p", "add_client_network_throttling_p", "remove_client_network_throttling_p", "erase_all_client_network_throttling_p", "list_client_network_throttling_p"}},
    {"client_service_proxy", {"take_snapshots_p", "create_client_job_p", "get_client_job_p", "interrupt_client_job_p", "resume_client_job_p", "remove_client_job_p", "is_running_client_job_p", "enumerate_client_disks_p", "get_disks_changed_areas_p"}},
    {"vmware_operation", {"get_virtual_connection", "verify_virtual_connection", "get_host_list", "get_all_virtual_machines", "get_virtual_host_detail", "get_virtual_machine_detail", "power_off_virtual_machine", "shutdown_virtual_machine", "remove_virtual_machine", "reset_virtual_machine", "get_virtual_machine_snapshots", "remove_virtual_machine_snapshot", "get_datacenter_folder_list", "get_virtual_machine_boot_disk"}},
    {"hyperv_operation", {"hv_get_all_virtual_machine", "hv_get_network_switchs", "hv_power_off_virtual_machine", "hv_shutdown_virtual_machine", "hv_remove_virtual_machine", "hv_get_virtual_machine_detail"}},
    {"azure_blob_operation", {"create_page_blob_from_snapshot", "is_snapshot_page_blob_ready", "delete_page_blob", "delete_page_blob_snapshot", "get_page_blob_snapshots", "verify_azure_store_connection_string"}},
    {"client_service_operation", {"get_client_host_detail", "get_client_host_detail2", "get_client_service_info", "take_client_xray", "verify_client_to_server", "get_client_sub_filefolders", "set_client_debug_level", "get_client_debug_level", "erase_all_client_snapshots", "delete_snapshot_set", "get_all_snapshots", "setup_client_iscsi_connection", "remove_client_iscsi_connection", "register_client_https", "restart_client_service", "add_client_network_throttling", "remove_client_network_throttling", "erase_all_client_network_throttling", "list_client_network_throttling", "remove_client_job"}},
    {"server_service", {"create_job", "get_job", "interrupt_job", "resume_job", "update_job", "remove_job", "reset_job", "is_running_job", "create_mutex", "release_mutex", "remove_image_files", "test_connection", "verify_management", "set_customized_id", "is_disk_ready", "shutdown_winpe", "execute_curl", "update_monitor_results", "update_checkitems_result", "get_storage_sub_filefolders", "get_rbd_storage_info", "get_rbd_snapshots", "get_all_rbd_checkpoints", "get_rbd_checkpoints", "enable_nexarc_checkpoint", "disable_nexarc_checkpoint", "remove_rbd_snapshot", "update_setup_iscsi_result", "get_sub_filefolders", "add_network_throttling", "remove_network_throttling", "erase_all_network_throttling", "list_network_throttling", "get_monitor_data", "stop_monitor", "is_monitor_running", "enable_vddk"}},
    {"image_operation_service", {"create", "open", "write", "write2", "close", "close2", "close3", "is_buffer_free", "tag", "update_client_job_detail", "update_client_job_processing_journal", "update_client_job_complete_journal", "take_checkpoint", "get_client_job_create_detail", "write_file", "read_file", "delete_file", "delete_files", "is_file_ready", "init_baremetal_recovery", "read_baremetal_recovery_data", "read_baremetal_recovery_data_ex", "finish_baremetal_recovery"}},
};

std::vector<std::string> names_of(std::initializer_list<const char*> services) {
  std::vector<std::string> out;
  for (const char* s : services)
    for (const auto& [service, names] : levels)
      if (service == s) out.insert(out.end(), names.begin(), names.end());
  return out;
}

const std::vector<std::string> server_chain =
    names_of({"base_service", "common_service", "client_service_operation_proxy", "client_service_proxy",
              "vmware_operation", "hyperv_operation", "azure_blob_operation", "client_service_operation",
              "server_service"});
const std::vector<std::string> image_chain = names_of({"base_service", "image_operation_service"});

// One object implements every interface, as the server's handler does.
class whole_handler : public server_serviceNull, public image_operation_serviceNull {};

enum class answer { reply, unknown_method, connection_ended, other_exception };

struct outcome {
  answer kind;
  std::string text;
};

// Sends one call with empty arguments and reads what comes back.
outcome call(TProcessor& processor, const std::string& name) {
  auto in = std::make_shared<TMemoryBuffer>();
  auto out = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol writer(in);
  writer.writeMessageBegin(name, T_CALL, 7);
  writer.writeStructBegin("args");
  writer.writeFieldStop();
  writer.writeStructEnd();
  writer.writeMessageEnd();
  auto in_protocol = make_bounded_protocol(in);
  auto out_protocol = make_bounded_protocol(out);
  // The server ends a connection when process returns false or throws.
  bool goes_on = false;
  try {
    goes_on = processor.process(in_protocol, out_protocol, nullptr);
  } catch (const apache::thrift::TException&) {
  }

  outcome result{answer::connection_ended, ""};
  if (out->available_read() == 0) return result;
  TBinaryProtocol reader(out);
  std::string reply_name;
  TMessageType type;
  int32_t seqid;
  reader.readMessageBegin(reply_name, type, seqid);
  EXPECT_EQ(seqid, 7) << name;
  if (type == T_REPLY) {
    result.kind = answer::reply;
  } else if (type == T_EXCEPTION) {
    TApplicationException e;
    e.read(&reader);
    result.text = e.what();
    result.kind = e.getType() == TApplicationException::UNKNOWN_METHOD ? answer::unknown_method
                                                                         : answer::other_exception;
  }
  if (!goes_on) result.kind = answer::connection_ended;
  if (result.kind == answer::connection_ended && type == T_EXCEPTION) result.text.insert(0, "ended: ");
  return result;
}

struct processor_chain : ::testing::Test {
  std::shared_ptr<whole_handler> handler = std::make_shared<whole_handler>();
  server_processors p = make_server_processors(handler);
};

TEST_F(processor_chain, level_counts_match_the_chain) {
  EXPECT_EQ(server_chain.size(), 129u);
  EXPECT_EQ(image_chain.size(), 26u);
}

TEST_F(processor_chain, server_processor_answers_its_whole_chain_only) {
  for (const auto& name : server_chain) EXPECT_EQ(call(*p.server, name).kind, answer::reply) << name;
  for (const auto& [service, names] : levels) {
    if (service != "image_operation_service") continue;
    for (const auto& name : names) {
      auto r = call(*p.server, name);
      EXPECT_EQ(r.kind, answer::unknown_method) << name;
      EXPECT_EQ(r.text, "Invalid method name: '" + name + "'");
    }
  }
}

TEST_F(processor_chain, image_processor_answers_intake_and_base_only) {
  for (const auto& name : image_chain) EXPECT_EQ(call(*p.image, name).kind, answer::reply) << name;
  for (const char* name : {"create_job", "get_host_info", "take_snapshots_p"})
    EXPECT_EQ(call(*p.image, name).kind, answer::unknown_method) << name;
}

TEST_F(processor_chain, names_differing_in_case_are_unknown) {
  EXPECT_EQ(call(*p.server, "Ping").kind, answer::unknown_method);
  EXPECT_EQ(call(*p.image, "CREATE").kind, answer::unknown_method);
  EXPECT_EQ(call(*p.server, "").kind, answer::unknown_method);
}

TEST_F(processor_chain, local_listener_dispatches_by_prefix_with_server_service_by_default) {
  for (const auto& name : server_chain) {
    EXPECT_EQ(call(*p.local, "server_service:" + name).kind, answer::reply) << name;
    EXPECT_EQ(call(*p.local, name).kind, answer::reply) << name;
  }
  for (const auto& name : image_chain) EXPECT_EQ(call(*p.local, "image_operation:" + name).kind, answer::reply);
  // create without a prefix goes to server_service, which has no such name.
  EXPECT_EQ(call(*p.local, "create").kind, answer::unknown_method);
}

TEST_F(processor_chain, external_listener_offers_the_intake_only) {
  for (const auto& name : image_chain) {
    EXPECT_EQ(call(*p.external, "image_operation:" + name).kind, answer::reply) << name;
    EXPECT_EQ(call(*p.external, name).kind, answer::reply) << name;
  }
  EXPECT_EQ(call(*p.external, "create_job").kind, answer::unknown_method);
}

TEST_F(processor_chain, unknown_prefix_ends_the_connection) {
  const std::vector<std::pair<TProcessor*, std::string>> cases = {
      {p.external.get(), "server_service:create_job"},
      {p.local.get(), "exchange:receive"},
      {p.local.get(), "Server_service:ping"},
  };
  for (const auto& [processor, name] : cases) {
    auto r = call(*processor, name);
    EXPECT_EQ(r.kind, answer::connection_ended) << name;
    const std::string prefix = name.substr(0, name.find(':'));
    // The library adds a hint of its own after the prefix.
    EXPECT_EQ(r.text.rfind("ended: TMultiplexedProcessor: Unknown service: " + prefix + ".", 0), 0u) << r.text;
  }
}

// The intake's write and write2 receive each block into a buffer kept from
// an earlier call: every call sees exactly its own block, sizes up or down,
// a call without one sees none, and the handler's answers and exceptions
// come back as the generated processor gives them.
TEST(image_operation_processor, each_write_sees_only_its_own_block) {
  struct recorder : image_operation_serviceNull {
    std::vector<std::string> blocks;
    int32_t keep(const std::string& buffer, const int64_t start) {
      blocks.push_back(buffer);
      if (start < 0) throw out_of_space();
      return static_cast<int32_t>(buffer.size());
    }
    int32_t write(const std::string&, const int64_t start, const std::string& buffer) override {
      return keep(buffer, start);
    }
    int32_t write2(const std::string&, const int64_t start, const std::string& buffer, const int32_t,
                   const bool) override {
      return keep(buffer, start);
    }
  };
  for (const std::string method : {"write", "write2"}) {
    SCOPED_TRACE(method);
    auto handler = std::make_shared<recorder>();
    auto processor = make_server_processors(std::make_shared<whole_handler>(), handler).image;
    auto send = [&](const std::string* block, int64_t start) {
      auto in = std::make_shared<TMemoryBuffer>();
      auto out = std::make_shared<TMemoryBuffer>();
      TBinaryProtocol writer(in);
      writer.writeMessageBegin(method, T_CALL, 3);
      writer.writeStructBegin("args");
      writer.writeFieldBegin("image_id", apache::thrift::protocol::T_STRING, 1);
      writer.writeString(std::string("id"));
      writer.writeFieldEnd();
      writer.writeFieldBegin("start", apache::thrift::protocol::T_I64, 2);
      writer.writeI64(start);
      writer.writeFieldEnd();
      if (block) {
        writer.writeFieldBegin("buffer", apache::thrift::protocol::T_STRING, 3);
        writer.writeBinary(*block);
        writer.writeFieldEnd();
      }
      if (method == "write2") {
        writer.writeFieldBegin("number_of_bytes_to_write", apache::thrift::protocol::T_I32, 4);
        writer.writeI32(1);
        writer.writeFieldEnd();
      }
      writer.writeFieldStop();
      writer.writeStructEnd();
      writer.writeMessageEnd();
      EXPECT_TRUE(processor->process(make_bounded_protocol(in), make_bounded_protocol(out), nullptr));
      // Both results carry success (0) and out (2) alike.
      image_operation_service_write2_presult result;
      int32_t answer = -1;
      result.success = &answer;
      TBinaryProtocol reader(out);
      std::string name;
      TMessageType type;
      int32_t seqid = 0;
      reader.readMessageBegin(name, type, seqid);
      EXPECT_EQ(type, T_REPLY);
      EXPECT_EQ(name, method);
      result.read(&reader);
      return std::make_pair(answer, static_cast<bool>(result.__isset.out));
    };
    const std::string big(3 << 20, 'b'), small(1000, 's'), same(3 << 20, 'c');
    EXPECT_EQ(send(&big, 1), std::make_pair(static_cast<int32_t>(big.size()), false));
    EXPECT_EQ(send(&small, 1), std::make_pair(1000, false));
    EXPECT_EQ(send(&same, 1).first, static_cast<int32_t>(same.size()));
    EXPECT_EQ(send(nullptr, 1).first, 0);
    EXPECT_TRUE(send(&small, -1).second);
    ASSERT_EQ(handler->blocks.size(), 5u);
    EXPECT_EQ(handler->blocks[0], big);
    EXPECT_EQ(handler->blocks[1], small);
    EXPECT_EQ(handler->blocks[2], same);
    EXPECT_EQ(handler->blocks[3], "");
    EXPECT_EQ(handler->blocks[4], small);
  }
}

}  // namespace
