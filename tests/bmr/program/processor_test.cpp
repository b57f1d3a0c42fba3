// The winpe_service processor on the wire: calls written field by field with
// the identifiers and wire types the other deliverables send, and the replies
// read back the same way, so that a change of the interface definition that
// both ends of this build would share still shows.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "winpe_service.h"

namespace {

namespace quill = cloud::quill;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// Records what it was called with; throws what it is told to.
struct recording_service : quill::winpe_serviceIf {
  enum class failure { none, invalid_operation, standard };
  failure fails = failure::none;
  std::set<std::string> urls{"untouched"};
  std::string feature, management, code, id;
  int operation = -1;

  void fail() {
    if (fails == failure::invalid_operation) {
      quill::invalid_operation e;
      e.code = 7;
      e.why = "refused";
      throw e;
    }
    if (fails == failure::standard) throw std::runtime_error("the handler failed");
  }
  bool ping() override { return true; }
  void get_service_info(quill::service_info& r) override { r = quill::service_info(); }
  void get_machine_id(std::string& r) override { r = "machine"; }
  quill::operation_state::type option(const std::set<std::string>& u, const std::string& f,
                                      quill::switch_action::type op) override {
    urls = u;
    feature = f;
    operation = static_cast<int>(op);
    fail();
    return quill::operation_state::RUNNING;
  }
  void create_recovery_job(std::string& r, const quill::recovery_job_create_detail& d) override {
    id = d.replica_id;
    fail();
    r = "job-" + d.replica_id;
  }
  void get_recovery_job_result(quill::bmr_recovery_job_result& r, const std::string& i) override {
    id = i;
    fail();
    r = quill::bmr_recovery_job_result();
    r.state = quill::job_state::job_state_finished;
  }
  void register_to_management(std::string& r, const std::string& m, const std::string& c) override {
    management = m;
    code = c;
    fail();
    r = "registered";
  }
};

struct wire {
  std::shared_ptr<TMemoryBuffer> in = std::make_shared<TMemoryBuffer>(), out = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TBinaryProtocol> call = std::make_shared<TBinaryProtocol>(in),
                                   reply = std::make_shared<TBinaryProtocol>(out);
  std::shared_ptr<recording_service> service = std::make_shared<recording_service>();
  quill::winpe_serviceProcessor processor{service};

  void begin(const std::string& method, int seq = 41) {
    call->writeMessageBegin(method, apache::thrift::protocol::T_CALL, seq);
    call->writeStructBegin("args");
  }
  void string_field(std::int16_t id, const std::string& value) {
    call->writeFieldBegin("", apache::thrift::protocol::T_STRING, id);
    call->writeString(value);
    call->writeFieldEnd();
  }
  void i32_field(std::int16_t id, std::int32_t value) {
    call->writeFieldBegin("", apache::thrift::protocol::T_I32, id);
    call->writeI32(value);
    call->writeFieldEnd();
  }
  // Sends the call and reads the reply's head: its kind.
  TMessageType send(const std::string& method, int seq = 41) {
    call->writeFieldStop();
    call->writeStructEnd();
    call->writeMessageEnd();
    EXPECT_TRUE(processor.process(call, reply, nullptr));
    std::string name;
    TMessageType kind;
    std::int32_t got_seq = 0;
    reply->readMessageBegin(name, kind, got_seq);
    EXPECT_EQ(name, method);
    EXPECT_EQ(got_seq, seq);
    return kind;
  }
  // The one field of a result record: its identifier and type; the record
  // then ends.
  std::pair<std::int16_t, TType> result_field() {
    std::string ignored;
    reply->readStructBegin(ignored);
    TType type;
    std::int16_t id = -1;
    reply->readFieldBegin(ignored, type, id);
    return {id, type};
  }
  void result_end() {
    reply->readFieldEnd();
    std::string ignored;
    TType type;
    std::int16_t id;
    reply->readFieldBegin(ignored, type, id);
    EXPECT_EQ(type, apache::thrift::protocol::T_STOP) << "a second field in the result";
  }
  TApplicationException exception() {
    TApplicationException e;
    e.read(reply.get());
    return e;
  }
};

TEST(winpe_processor, option_takes_its_three_fields_by_number_and_type_and_defaults_the_absent) {
  {
    wire w;
    w.begin("option");
    w.call->writeFieldBegin("", apache::thrift::protocol::T_SET, 1);
    w.call->writeSetBegin(apache::thrift::protocol::T_STRING, 2);
    w.call->writeString(std::string("http://b"));
    w.call->writeString(std::string("http://a"));
    w.call->writeSetEnd();
    w.call->writeFieldEnd();
    w.string_field(2, "feature-x");
    w.i32_field(3, 2);
    ASSERT_EQ(w.send("option"), apache::thrift::protocol::T_REPLY);
    EXPECT_EQ(w.service->urls, (std::set<std::string>{"http://a", "http://b"}));
    EXPECT_EQ(w.service->feature, "feature-x");
    EXPECT_EQ(w.service->operation, 2);
    auto [id, type] = w.result_field();
    EXPECT_EQ(id, 0);
    ASSERT_EQ(type, apache::thrift::protocol::T_I32);
    std::int32_t state = 0;
    w.reply->readI32(state);
    EXPECT_EQ(state, static_cast<int>(quill::operation_state::RUNNING));
    w.result_end();
  }
  {
    // Only the name: no addresses, and operation 0; an operation sent as
    // text is no operation.
    wire w;
    w.begin("option");
    w.string_field(3, "2");
    w.string_field(2, "feature-y");
    ASSERT_EQ(w.send("option"), apache::thrift::protocol::T_REPLY);
    EXPECT_TRUE(w.service->urls.empty());
    EXPECT_EQ(w.service->feature, "feature-y");
    EXPECT_EQ(w.service->operation, 0);
  }
}

TEST(winpe_processor, a_refusal_is_the_result_field_1_and_other_failures_an_exception_message) {
  struct row {
    const char* method;
    recording_service::failure fails;
    bool declared;  // invalid_operation is the method's own answer
  };
  using f = recording_service::failure;
  const row rows[] = {
      {"option", f::invalid_operation, true},
      {"create_recovery_job", f::invalid_operation, true},
      {"get_recovery_job_result", f::invalid_operation, true},
      {"register_to_management", f::invalid_operation, false},
      {"option", f::standard, false},
      {"create_recovery_job", f::standard, false},
      {"register_to_management", f::standard, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + (r.fails == f::standard ? " standard" : " invalid_operation"));
    wire w;
    w.service->fails = r.fails;
    w.begin(r.method, 9);
    const std::string method = r.method;
    if (method == "create_recovery_job") {
      w.call->writeFieldBegin("", apache::thrift::protocol::T_STRUCT, 1);
      quill::recovery_job_create_detail d;
      d.replica_id = "r1";
      d.write(w.call.get());
      w.call->writeFieldEnd();
    } else if (method == "get_recovery_job_result") {
      w.string_field(1, "r2");
    } else if (method == "register_to_management") {
      w.string_field(1, "mgmt");
      w.string_field(2, "code");
    } else {
      w.string_field(2, "feature");
    }
    const auto kind = w.send(r.method, 9);
    if (r.declared) {
      ASSERT_EQ(kind, apache::thrift::protocol::T_REPLY);
      auto [id, type] = w.result_field();
      EXPECT_EQ(id, 1);
      ASSERT_EQ(type, apache::thrift::protocol::T_STRUCT);
      quill::invalid_operation e;
      e.read(w.reply.get());
      EXPECT_EQ(e.code, 7);
      EXPECT_EQ(e.why, "refused");
      w.result_end();
    } else {
      ASSERT_EQ(kind, apache::thrift::protocol::T_EXCEPTION);
      const auto e = w.exception();
      EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
      if (r.fails == f::standard) {
        EXPECT_STREQ(e.what(), "the handler failed");
      }
    }
  }
  // The arguments arrived by their numbers.
  wire w;
  w.begin("register_to_management");
  w.string_field(2, "the code");
  w.string_field(1, "the management");
  ASSERT_EQ(w.send("register_to_management"), apache::thrift::protocol::T_REPLY);
  EXPECT_EQ(w.service->management, "the management");
  EXPECT_EQ(w.service->code, "the code");
  auto [id, type] = w.result_field();
  EXPECT_EQ(id, 0);
  ASSERT_EQ(type, apache::thrift::protocol::T_STRING);
  std::string text;
  w.reply->readString(text);
  EXPECT_EQ(text, "registered");
}

}  // namespace
