// Records as text, the packed checksum form, and the dump of a job file.
#include "server/jobs/job_records.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "idl/t_serialize_transport.hpp"
#include "job_test_support.hpp"
#include "server/jobs/job_files.hpp"
#include "server/jobs/script_job.hpp"

namespace {

using namespace jobs_test;
namespace fs = std::filesystem;

quill::disks_checksums sample() {
  quill::disks_checksums c;
  quill::data_checksum d;
  d.start = 4096;
  d.length = 65536;
  d.checksum = "0123abcd";
  c.checksums["disk-0"] = {d, d};
  c.checksums["disk-1"] = {};
  return c;
}

// A temporary folder of the test's own, so that left-over files show.
struct temp_folder {
  velmor_test::temp_dir dir{"tmpdir"};
  std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  temp_folder() { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  ~temp_folder() {
    if (old.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old.c_str(), 1);
  }
};

TEST(job_records, packed_and_plain_checksums) {
  temp_folder temp;
  auto packed = server::disks_checksums_to_string(sample());
  ASSERT_GE(packed.size(), 4u);
  EXPECT_EQ(packed.compare(0, 2, "PK"), 0);
  EXPECT_NE(packed.find('\0'), std::string::npos);  // bytes, not a text
  bool was_packed = false;
  EXPECT_EQ(server::disks_checksums_from_string(packed, &was_packed), sample());
  EXPECT_TRUE(was_packed);
  EXPECT_TRUE(fs::is_empty(temp.dir.path()));

  bool flag = false;
  EXPECT_EQ(server::disks_checksums_from_string(serialize_to_string(sample()), &flag), sample());
  EXPECT_FALSE(flag);
  EXPECT_EQ(server::disks_checksums_from_string(serialize_to_string(sample())), sample());

  velmor_test::temp_dir dir("sums");
  auto file = (dir / "sums.zip").wstring();
  ASSERT_TRUE(server::disks_checksums_to_file(sample(), file));
  EXPECT_EQ(server::read_disks_checksums(file), sample());
  velmor_test::write_file(dir / "plain.json", serialize_to_string(sample()));
  EXPECT_EQ(server::read_disks_checksums((dir / "plain.json").wstring()), sample());
}

TEST(job_records, texts_that_are_no_record_raise) {
  EXPECT_THROW(server::create_job_detail_from_string(""), apache::thrift::TException);
  EXPECT_THROW(server::script_job_create_detail_from_string("{\"1\":"), apache::thrift::TException);
  EXPECT_THROW(server::disks_checksums_from_string("PK\x03\x04 not really"), apache::thrift::TException);
  quill::writing_job_create_detail w;
  EXPECT_EQ(server::writing_job_create_detail_from_string(serialize_to_string(w)), w);
}

TEST(job_records, dump_of_a_job_file) {
  program_folder folder;
  fake_owner owner;
  auto d = detail_of(quill::job_type::script_job);
  auto job = std::dynamic_pointer_cast<server::script_job>(server::server_job::create(&owner, some_id, d));
  ASSERT_TRUE(job->save_config(job->get_kind_detail()));
  testing::internal::CaptureStdout();
  server::server_job::dump_job_detail(job->get_config_path());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Job ID : 3f2504e0-4f89-11d3-9a0c-0305e82c3301\n", 0), 0u) << out;
  EXPECT_NE(out.find("create_job_detail"), std::string::npos) << out;
  EXPECT_NE(out.find("script_job_create_detail"), std::string::npos) << out;

  // A type without a kind prints the job id and the create detail only.
  d.type = static_cast<quill::job_type::type>(11);
  boost::property_tree::ptree doc;
  doc.put("job_id", some_id);
  doc.put("create_job_detail", serialize_to_string(d));
  doc.put("job_detail", serialize_to_string(quill::script_job_create_detail()));
  velmor_test::write_file(folder.jobs() / "a.arc", server::job_files::to_json(doc));
  testing::internal::CaptureStdout();
  server::server_job::dump_job_detail((folder.jobs() / "a.arc").wstring());
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("create_job_detail"), std::string::npos);
  EXPECT_EQ(out.find("script_job_create_detail"), std::string::npos) << out;
}

}  // namespace
