// The image writer forwards to the intake with the image identifier it keeps,
// turns the intake's answers into its results, and lets failures through.
#include <gtest/gtest.h>

#include "common/connections/image_operation_rw.hpp"

namespace {

using namespace cloud::quill;

class recording_intake : public server_serviceNull, public image_operation_serviceNull {
 public:
  std::string next_id = "image-1";
  std::vector<std::string> calls;
  int tests = 0;
  std::set<std::string> passing_hosts;

  create_image_info created;
  void create(std::string& r, const create_image_info& info) override {
    created = info;
    r = next_id;
  }
  void open(std::string& r, const std::set<connection>&, const std::string& base, const std::string& name) override {
    calls.push_back("open " + base + "/" + name);
    r = next_id;
  }
  int32_t write(const std::string& id, const int64_t start, const std::string& buffer) override {
    calls.push_back("write " + id + " " + std::to_string(start));
    if (buffer == "full") throw out_of_space();
    return id == "image-1" ? static_cast<int32_t>(buffer.size()) : 0;
  }
  int32_t write2(const std::string& id, const int64_t, const std::string&, const int32_t n, const bool c) override {
    calls.push_back("write2 " + id + " " + std::to_string(n) + (c ? " c" : ""));
    return n;
  }
  bool close2(const std::string& id, const bool canceled, const bool checkpoint) override {
    calls.push_back("close2 " + id + (canceled ? " canceled" : "") + (checkpoint ? " checkpoint" : ""));
    return true;
  }
  bool is_buffer_free(const std::string& id) override { return id == "image-1"; }
  bool tag(const std::string& id) override { return id == "image-1"; }
  bool test_connection(const connection& c) override {
    ++tests;
    return passing_hosts.count(c.id) > 0;
  }
};

TEST(image_operation_rw, forwards_with_the_kept_identifier) {
  recording_intake intake;
  auto writer = image_operation_rw::create(&intake, create_image_info());
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->image_id, "image-1");
  int32_t result = -1;
  EXPECT_TRUE(writer->write(4096, "abc", result));
  EXPECT_EQ(result, 3);
  EXPECT_TRUE(writer->write2(-1, "packed", 6, true, result));
  EXPECT_TRUE(writer->close(false, true));
  EXPECT_TRUE(writer->is_buffer_free());
  EXPECT_TRUE(writer->tag());
  writer->set_send_limit(1);
  EXPECT_EQ(intake.calls, (std::vector<std::string>{"write image-1 4096", "write2 image-1 6 c",
                                                    "close2 image-1 checkpoint"}));
  EXPECT_THROW(writer->write(0, "full", result), out_of_space);
  EXPECT_EQ(writer->image_id, "image-1") << "a failure keeps the identifier";
}

TEST(image_operation_rw, the_writer_and_its_clones_keep_the_transport_of_the_creation) {
  recording_intake intake;
  create_image_parameters p;
  p.name = "image";
  p.replica_id = "job";
  p.__set_buffer_size(7);
  p.transport_type = transport_type::HTTPS;
  p.port = 20443;
  auto writer = image_operation_rw::create(&intake, p);
  ASSERT_TRUE(writer);
  EXPECT_EQ(intake.created.name, "image");
  EXPECT_EQ(intake.created.buffer_size, 7);
  auto clone = writer->clone();
  auto clone_of_clone = clone->clone();
  for (const auto& w : {writer, clone, clone_of_clone}) {
    EXPECT_EQ(w->transport, transport_type::HTTPS);
    EXPECT_EQ(w->port, 20443);
  }
  // A plain record travels over RPC to the default port.
  auto plain = image_operation_rw::create(&intake, create_image_info());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->transport, transport_type::RPC);
  EXPECT_EQ(plain->port, 443);
}

TEST(image_operation_rw, refused_image_gives_no_writer) {
  recording_intake intake;
  intake.next_id.clear();
  EXPECT_FALSE(image_operation_rw::create(&intake, create_image_info()));
  EXPECT_FALSE(image_operation_rw::open(&intake, {}, "base", "name"));
  EXPECT_EQ(intake.calls, (std::vector<std::string>{"open base/name"}));
}

TEST(image_operation_rw, clone_outlives_the_original) {
  recording_intake intake;
  std::shared_ptr<image_operation_rw> clone;
  {
    auto writer = image_operation_rw::open(&intake, {}, "b", "n");
    ASSERT_TRUE(writer);
    clone = writer->clone();
  }
  int32_t result = 0;
  EXPECT_TRUE(clone->write(1, "x", result));
  EXPECT_EQ(intake.calls.back(), "write image-1 1");
  // An identifier the intake does not know writes nothing.
  clone->image_id = "unknown";
  EXPECT_FALSE(clone->write(1, "x", result));
  EXPECT_EQ(result, 0);
}

TEST(image_operation_rw, test_connections_stops_at_the_first_that_passes) {
  recording_intake intake;
  EXPECT_FALSE(test_connections(&intake, {}));
  EXPECT_EQ(intake.tests, 0);
  connection a, b, c;
  a.id = "a";
  b.id = "b";
  c.id = "c";
  intake.passing_hosts = {"b"};
  EXPECT_TRUE(test_connections(&intake, {a, b, c}));
  EXPECT_EQ(intake.tests, 2);
  intake.passing_hosts.clear();
  EXPECT_FALSE(test_connections(&intake, {a, b}));
}

}  // namespace
