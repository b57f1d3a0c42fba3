// Every record and exception against an independent peer: Python code that
// the same Thrift compiler generated from the same definition. Python fills
// every field of every record and writes it in the binary and JSON protocols;
// C++ reads it, checks that both forms agree, and writes it back; Python reads
// what C++ wrote and compares. Freshly constructed records cross both ways.
#include <gtest/gtest.h>

#include <string>

#include "idl/secret_string.hpp"
#include "python_peer.hpp"
#include "record_table.hpp"
#include "test_support.hpp"

namespace {

using idl_test::all_records;
using idl_test::run_python_peer;

class PythonRecordsPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new velmor_test::temp_dir("idl-records");
    auto filled = run_python_peer("records_peer.py", {"--idl", IDL_PEER_JSON, "fill", dir_->path().string()});
    fill_output_ = filled.output;
    filled_ok_ = filled.exit_code == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(filled_ok_) << fill_output_; }

  static std::string file(const std::string& name, const std::string& form, const std::string& protocol) {
    return velmor_test::read_file(*dir_ / (name + "." + form + "." + protocol));
  }
  static void put(const std::string& name, const std::string& form, const std::string& protocol,
                  const std::string& bytes) {
    velmor_test::write_file(*dir_ / (name + "." + form + "." + protocol), bytes);
  }

  static velmor_test::temp_dir* dir_;
  static std::string fill_output_;
  static bool filled_ok_;
};

velmor_test::temp_dir* PythonRecordsPeer::dir_ = nullptr;
std::string PythonRecordsPeer::fill_output_;
bool PythonRecordsPeer::filled_ok_ = false;

TEST_F(PythonRecordsPeer, EveryRecordCrossesBothWaysInBinaryAndJson) {
  for (const auto& kind : all_records()) {
    SCOPED_TRACE(kind.name);
    auto binary = file(kind.name, "filled", "bin");
    auto json = file(kind.name, "filled", "json");
    ASSERT_FALSE(binary.empty());
    EXPECT_TRUE(kind.binary_equals_json(binary, json));
    put(kind.name, "filled.cpp", "bin", kind.reencode_binary(binary));
    put(kind.name, "filled.cpp", "json", kind.reencode_json(binary));

    EXPECT_TRUE(kind.binary_is_fresh(file(kind.name, "default.py", "bin")));
    EXPECT_TRUE(kind.json_is_fresh(file(kind.name, "default.py", "json")));
    put(kind.name, "default.cpp", "bin", kind.fresh_binary());
    put(kind.name, "default.cpp", "json", kind.fresh_json());
  }
  auto checked = run_python_peer("records_peer.py", {"--idl", IDL_PEER_JSON, "check", dir_->path().string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
}

// Python gives every string field a value that names its record and field;
// no secret field's value may show in any text form of any record.
TEST_F(PythonRecordsPeer, SecretValuesNeverShowInTextForms) {
  const auto& secrets = cloud::quill::secret_fields();
  for (const auto& kind : all_records()) {
    SCOPED_TRACE(kind.name);
    auto binary = file(kind.name, "filled", "bin");
    for (const auto& text : {kind.text_of(binary), kind.other_text_of(binary)}) {
      for (const auto& secret : secrets) {
        std::string value = std::string(secret.record) + "." + std::string(secret.field) + "=v";
        EXPECT_EQ(text.find(value), std::string::npos) << text;
      }
    }
  }
  // The values of other fields do show, and the secret ones show the mask.
  const auto* connection = idl_test::find_record("connection");
  ASSERT_NE(connection, nullptr);
  auto text = connection->text_of(file("connection", "filled", "bin"));
  EXPECT_NE(text.find("remote_folder.username=v"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("proxy_password=") + cloud::quill::secret_mask), std::string::npos) << text;
}

}  // namespace
