// The generated processor of every service, served on loopback, answering a
// client that Python generated from the same definition: a result, a declared
// exception (or, where a method declares none, the application exception of
// a failed handler), and an unknown method with the exact application
// exception text, after which the connection keeps serving.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "client_service.h"
#include "exchange_service.h"
#include "idl/transport_configuration.hpp"
#include "image_operation_service.h"
#include "management_service.h"
#include "loopback_listener.hpp"
#include "python_peer.hpp"
#include "quill_constants.h"
#include "server_service.h"
#include "winpe_service.h"

namespace {

using namespace cloud::quill;
using apache::thrift::TProcessor;

// Builds the exception by value for the handlers to throw. The code stays 1 unless a handler
// passes its own, as stop_monitor does with 2.
invalid_operation failure(const std::string& why, int32_t code = 1) {
  invalid_operation e;
  e.why = why;
  e.code = code;
  return e;
}

// One handler behind the whole server_service chain; each level answers one
// method with a result and one with its declared exception.
class chain_handler : public server_serviceNull {
 public:
  bool ping() override { return true; }
  void get_service_info(service_info& r) override {
    // The id comes from the generated constants, not from a literal repeated here.
    r.id = g_quill_constants.server_service_id;
    r.version = "10.1.131.0";
    r.os_type = os_type::WINDOWS_OS;
  }
  // A plain std::runtime_error, not failure(): the generated processor catches it as a
  // std::exception and answers with an application exception carrying this text.
  void get_machine_id(std::string&) override { throw std::runtime_error("machine id unavailable"); }

  void get_host_info(machine& r, const bool is_detail) override {
    r.name = is_detail ? "detailed" : "plain";
    // The setter also raises the field's isset flag, which decides whether an optional field is
    // written at all.
    r.__set_extra("hyper-v");
  }
  void enumerate_disks(std::set<disk_info>&, const bool) override { throw failure("no disks"); }

  void get_client_service_info_p(service_info& r, const std::string& session, const std::string& addr) override {
    // Joins both arguments so that a swapped or lost one changes the answer: session "s" and
    // address "a" give "s@a".
    r.id = session + "@" + addr;
  }
  void set_client_debug_level_p(const std::string&, const std::string&, const debug_level::type level) override {
    // The level goes into the text as its number, showing which enum value arrived.
    throw failure("level " + std::to_string(level));
  }

  void enumerate_client_disks_p(std::set<disk_info>& r, const std::string&, const std::string& addr) override {
    // Two records with different uris go into the set: address "h" gives "h-a" and "h-b".
    for (const char* suffix : {"-a", "-b"}) {
      disk_info d;
      d.uri = addr + suffix;
      d.size = 1;
      r.insert(d);
    }
  }
  void take_snapshots_p(std::vector<snapshot>&, const std::string&, const std::string&,
                        const take_snapshots_parameters&) override {
    // This exception type is not invalid_operation, so a second declared exception crosses the
    // wire in this chain.
    throw snapshot_taking();
  }

  void get_virtual_connection(virtual_connection& r, const std::string& host, const std::string& username,
                              const std::string&) override {
    r.connection_type = virtual_connection_type::CONNECTION_TYPE_HOST;
    // Replaces the whole map with a single entry, from host to username.
    r.vms = {{host, username}};
  }
  bool power_off_virtual_machine(const std::string& host, const std::string&, const std::string&,
                                 const std::string&) override {
    throw failure("Cannot connect to the host \"" + host + "\".");
  }

  void hv_get_all_virtual_machine(std::map<std::string, std::string>& r) override { r = {{"vm-1", "one"}}; }
  bool hv_remove_virtual_machine(const std::string& machine_id) override { throw failure("no " + machine_id); }

  // The last argument comes back as the id of the only snapshot, which shows that the three
  // strings kept their places.
  void get_page_blob_snapshots(std::vector<page_blob_snapshot>& r, const std::string&, const std::string&,
                               const std::string& disk_name) override {
    page_blob_snapshot s;
    s.id = disk_name;
    r.push_back(s);
  }
  bool delete_page_blob(const std::string&, const std::string&, const std::string&) override {
    throw failure("refused");
  }

  // The host is both the map key and a field of the snapshot inside the list, so a container
  // within a container is decoded on the way back.
  void get_all_snapshots(std::map<std::string, std::vector<snapshot>>& r, const std::string& host) override {
    snapshot s;
    s.snapshot_set_id = host;
    s.original_volume_name = "cdr";
    r[host] = {s};
  }
  bool remove_client_job(const std::string&, const std::string& job_id) override {
    throw failure("Job \"" + job_id + "\" is not found.");
  }

  void create_job(job_detail& r, const std::string& job_id, const create_job_detail& create_job) override {
    // The outer r is the result and r.r its nested record. The setter replaces that record whole
    // and marks it present, so it must come before the two assignments below, or it would wipe
    // them.
    r.__set_r(reading_job_detail{});
    r.r.id = job_id;
    r.r.virtual_machine_id = create_job.machine_id;
  }
  void get_job(job_detail&, const std::string& job_id, const job_type::type) override {
    // The suffix is part of the expected text: job "j" is reported as "j.prt".
    throw failure("Job \"" + job_id + ".prt\" is not found.");
  }
  // The answer depends on the 16-bit number that arrived: 30 gives true, 29 gives false.
  bool create_mutex(const std::string&, const int16_t timeout) override { return timeout >= 30; }
  void update_checkitems_result(std::map<int8_t, std::vector<std::string>>& r, const std::string&,
                                const std::map<int8_t, std::map<std::string, int8_t>>& results) override {
    // Flattens the nested map into one list per kind: {1: {"b": 2, "a": 0}} becomes {1: ["a:0",
    // "b:2"]}, in the inner map's key order. to_string widens the int8_t to int, so the state
    // shows as digits and not as a character. A kind without items gets no entry in the result.
    for (const auto& [kind, items] : results)
      for (const auto& [item, state] : items) r[kind].push_back(item + ":" + std::to_string(state));
  }
  // A void method: returning normally is its successful answer, and an empty id selects the
  // exception, with code 2 instead of the default.
  void stop_monitor(const std::string& id) override {
    if (id.empty()) throw failure("no monitor", 2);
  }
};

// Answers for the image service. Methods not overridden here keep the do-nothing behaviour of the
// generated Null base, as in the other handlers.
class image_handler : public image_operation_serviceNull {
 public:
  bool ping() override { return true; }
  void read_file(std::string& r, const std::string&) override {
    // Each byte value from 0 to 255 once, in order, so a zero byte or one that is not valid UTF-8
    // must survive the trip.
    for (int i = 0; i < 256; ++i) r.push_back(static_cast<char>(i));
  }
  int32_t write(const std::string&, const int64_t, const std::string&) override { throw out_of_space(); }
  bool write_file(const std::string& name, const std::string&) override { throw failure("cannot store " + name); }
};

class winpe_handler : public winpe_serviceNull {
 public:
  // RUNNING needs both arguments to arrive intact. The urls are a set, so two equal ones count as
  // one and give FAILED.
  operation_state::type option(const std::set<std::string>& urls, const std::string&,
                               const switch_action::type operation) override {
    return urls.size() == 2 && operation == switch_action::CHECK ? operation_state::RUNNING
                                                                  : operation_state::FAILED;
  }
  void create_recovery_job(std::string& r, const recovery_job_create_detail& detail) override {
    // Shows a string and a number read from inside the record: host "h" and target 1 give
    // "recovery-h-1".
    r = "recovery-" + detail.host_name + "-" + std::to_string(detail.target);
  }
  void get_recovery_job_result(bmr_recovery_job_result&, const std::string& id) override {
    throw failure("Job \"" + id + "\" is not found.");
  }
};

class client_handler : public client_serviceNull {
 public:
  bool ping() override { return true; }
  void take_snapshots(std::vector<snapshot>& r, const take_snapshots_parameters& parameters) override {
    // The flag in the request selects the outcome, so one method can give both the exception and a
    // result. The exception is thrown before r is touched.
    if (parameters.is_reenter) throw snapshot_taking();
    snapshot s;
    s.snapshot_set_id = parameters.replica_id;
    r.push_back(s);
  }
  void get_job(client_job_detail&, const std::string& job_id, const std::string&) override {
    throw failure("client job " + job_id);
  }
};

class management_handler : public management_serviceNull {
 public:
  void get_reading_job_create_detail(reading_job_create_detail& r, const std::string&,
                                     const std::string& job_id) override {
    // The id "missing" is reserved for the exception; another id is echoed in the record.
    if (job_id == "missing") throw job_not_found();
    r.virtual_machine_id = job_id;
  }
  void register_client(registration_return& r, const std::string&, const registration_info& info,
                       const machine&) override {
    // An empty code selects the exception; otherwise the session is built from the portal address,
    // so "p" gives "session-for-p".
    if (info.code.empty()) throw failure("no code");
    r.session = "session-for-" + info.portal_addr;
  }
};

class exchange_handler : public exchange_serviceNull {
 public:
  // The session name picks one of two exception types, "expired" or "idle"; another session gets a
  // message.
  void receive(reverse_message& r, const std::string& session, const std::string&, const std::string& name) override {
    if (session == "expired") throw invalid_session();
    if (session == "idle") throw command_empty();
    r.id = 42;
    // The explicit length 2 is needed: without it the string would end at its leading zero byte
    // and be empty. The name "n" gives the three bytes 00, ff and 6e.
    r.data = std::string("\0\xff", 2) + name;
  }
  bool response(const std::string&, const std::string&, const reverse_message& response) override {
    // Accepts only the id that receive hands out, so a client can send back the message it got.
    return response.id == 42;
  }
};

using loopback_server = velmor_test::loopback_listener;

// The parameter is the name of the service to call. Both servers are static, shared by the tests
// of a suite rather than started for each.
class PythonServicesPeer : public ::testing::TestWithParam<std::string> {
 protected:
  // GoogleTest counts the parameterized tests and the TEST_F below as separate suites, so this
  // setup and its teardown run once for each.
  static void SetUpTestSuite() {
    auto chain = std::make_shared<chain_handler>();
    // Routes a call by the service name that a multiplexed client puts before the method name, and
    // passes the bare method name on to the processor registered under it.
    auto all = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    // The nine processors from here to server_service share one chain handler. Each knows only the
    // methods of its own service and those it inherits, so a method from further down the chain is
    // unknown to it.
    all->registerProcessor("base_service", std::make_shared<base_serviceProcessor>(chain));
    all->registerProcessor("common_service", std::make_shared<common_serviceProcessor>(chain));
    all->registerProcessor("client_service_operation_proxy",
                           std::make_shared<client_service_operation_proxyProcessor>(chain));
    all->registerProcessor("client_service_proxy", std::make_shared<client_service_proxyProcessor>(chain));
    all->registerProcessor("vmware_operation", std::make_shared<vmware_operationProcessor>(chain));
    all->registerProcessor("hyperv_operation", std::make_shared<hyperv_operationProcessor>(chain));
    all->registerProcessor("azure_blob_operation", std::make_shared<azure_blob_operationProcessor>(chain));
    all->registerProcessor("client_service_operation", std::make_shared<client_service_operationProcessor>(chain));
    all->registerProcessor("server_service", std::make_shared<server_serviceProcessor>(chain));
    all->registerProcessor("image_operation_service",
                           std::make_shared<image_operation_serviceProcessor>(std::make_shared<image_handler>()));
    all->registerProcessor("winpe_service", std::make_shared<winpe_serviceProcessor>(std::make_shared<winpe_handler>()));
    all->registerProcessor("client_service", std::make_shared<client_serviceProcessor>(std::make_shared<client_handler>()));
    all->registerProcessor("management_service",
                           std::make_shared<management_serviceProcessor>(std::make_shared<management_handler>()));
    all->registerProcessor("exchange_service",
                           std::make_shared<exchange_serviceProcessor>(std::make_shared<exchange_handler>()));
    multiplexed_ = new loopback_server(all);
    // The client serves its service alone, without service names.
    plain_ = new loopback_server(std::make_shared<client_serviceProcessor>(std::make_shared<client_handler>()));
  }
  // The statics own the servers. Clearing them leaves no stale pointer for the suite that may be
  // set up next.
  static void TearDownTestSuite() {
    delete multiplexed_;
    delete plain_;
    multiplexed_ = plain_ = nullptr;
  }

  static loopback_server* multiplexed_;
  static loopback_server* plain_;
};

loopback_server* PythonServicesPeer::multiplexed_ = nullptr;
loopback_server* PythonServicesPeer::plain_ = nullptr;

// Runs the script once per service name. Its exit code is the whole verdict, and its output is
// printed only on failure; a peer that could not be started fails too, with -1 or 127.
TEST_P(PythonServicesPeer, AnswersAPythonClient) {
  auto run = idl_test::run_python_peer(
      "services_peer.py", {"--port", std::to_string(multiplexed_->port()), "--service", GetParam(), "--multiplexed"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// Each name must match a registerProcessor name exactly, since it is the key the calls are routed
// by. A service added above is tested only once it is listed here as well.
INSTANTIATE_TEST_SUITE_P(EveryService, PythonServicesPeer,
                         ::testing::Values("base_service", "winpe_service", "image_operation_service",
                                           "common_service", "client_service", "client_service_operation_proxy",
                                           "client_service_proxy", "vmware_operation", "hyperv_operation",
                                           "azure_blob_operation", "client_service_operation", "server_service",
                                           "management_service", "exchange_service"));

// A TEST_F, since it needs no service name; GetParam must not be called here. The script gets no
// --multiplexed because plain_ has a single processor and would not recognise a prefixed method
// name.
TEST_F(PythonServicesPeer, AnswersWithoutServiceNames) {
  auto run = idl_test::run_python_peer("services_peer.py",
                                       {"--port", std::to_string(plain_->port()), "--service", "client_service"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace
