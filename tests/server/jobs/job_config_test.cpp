// The configuration file of a job: one-entry archive, unchanged saves, the
// kept backup, the readers' fall-backs, stored credentials, and crashes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "job_test_support.hpp"
#include "platform/durable_file.hpp"
#include "server/jobs/job_files.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/log_capture.hpp"

namespace {

using namespace jobs_test;
namespace fs = std::filesystem;

class job_config : public ::testing::Test {
 protected:
  void SetUp() override { register_probe_kind(); }

  std::shared_ptr<probe_job> make_job() {
    return std::dynamic_pointer_cast<probe_job>(
        server::server_job::create(&owner, some_id, detail_of(quill::job_type::recovery_job)));
  }

  program_folder folder;
  fake_owner owner;
};

struct stat_result {
  ino_t inode;
  timespec mtime;
};

stat_result stat_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}

std::vector<std::string> entry_names(const fs::path& archive) {
  // The archive reader answers for a name; list by trying the one we expect
  // and a few that must not be there.
  std::vector<std::string> names;
  auto u = tessel::archive::unzip::open(archive);
  if (!u) return names;
  for (const char* n : {".txt", "txt", "job.txt"})
    if (u->contains(n)) names.push_back(n);
  return names;
}

TEST_F(job_config, first_save_moves_into_place_unchanged_save_touches_nothing_changed_save_keeps_backup) {
  auto job = make_job();
  ASSERT_TRUE(job);
  const fs::path config = job->get_config_path();
  EXPECT_EQ(config, folder.jobs() / "3f2504e0-4f89-11d3-9a0c-0305e82c3301.prv");

  job->kind_detail.replica_id = "first";
  ASSERT_TRUE(job->save());
  EXPECT_TRUE(fs::exists(config));
  EXPECT_FALSE(fs::exists(config.string() + ".backup"));
  EXPECT_EQ(entry_names(config), std::vector<std::string>{".txt"});
  // The file may carry credentials: its owner alone reads it.
  struct stat st {};
  ::stat(config.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first_bytes = velmor_test::read_file(config);

  auto before = stat_of(config);
  ASSERT_TRUE(job->save());
  auto after = stat_of(config);
  EXPECT_EQ(before.inode, after.inode);
  EXPECT_EQ(before.mtime.tv_sec, after.mtime.tv_sec);
  EXPECT_EQ(before.mtime.tv_nsec, after.mtime.tv_nsec);

  job->kind_detail.replica_id = "second";
  ASSERT_TRUE(job->save());
  EXPECT_EQ(velmor_test::read_file(config.string() + ".backup"), first_bytes);

  quill::recovery_job_create_detail read;
  ASSERT_TRUE(job->load_config(config.wstring(), read));
  EXPECT_EQ(read.replica_id, "second");
  EXPECT_FALSE(fs::exists(config.string() + ".tmp"));
}

TEST_F(job_config, a_failed_replacement_does_not_make_the_next_identical_save_a_no_op) {
  auto job = make_job();
  job->kind_detail.replica_id = "old";
  ASSERT_TRUE(job->save());
  const fs::path config = job->get_config_path();
  // A folder where the backup must go makes the replacement fail.
  fs::create_directories(config.string() + ".backup/blocker");
  job->kind_detail.replica_id = "new";
  EXPECT_FALSE(job->save());
  quill::recovery_job_create_detail read;
  ASSERT_TRUE(job->load_config(config.wstring(), read));
  EXPECT_EQ(read.replica_id, "old");

  fs::remove_all(config.string() + ".backup");
  EXPECT_TRUE(job->save());
  ASSERT_TRUE(job->load_config(config.wstring(), read));
  EXPECT_EQ(read.replica_id, "new");
}

TEST_F(job_config, readers_fall_back_as_the_file_allows) {
  auto job = make_job();
  const fs::path config = job->get_config_path();
  job->kind_detail.replica_id = "kept";
  ASSERT_TRUE(job->save());
  job->kind_detail.replica_id = "newer";
  ASSERT_TRUE(job->save());

  // A damaged file with a backup beside it: the backup is read.
  velmor_test::write_file(config, "garbage");
  {
    velmor_test::log_capture log(-1);
    quill::recovery_job_create_detail read;
    ASSERT_TRUE(job->load_config(config.wstring(), read));
    EXPECT_EQ(read.replica_id, "kept");
    EXPECT_TRUE(log.contains(L"Load from backup file"));
  }
  EXPECT_FALSE(fs::exists(config.string() + ".tmp"));

  // An archive without its entry: false, even with a valid backup.
  fs::remove(config);
  {
    auto z = tessel::archive::zip::create(config);
    ASSERT_TRUE(z);
    z->add_data("other.txt", "{}");
    ASSERT_TRUE(z->close());
  }
  quill::recovery_job_create_detail untouched;
  untouched.replica_id = "mine";
  EXPECT_FALSE(job->load_config(config.wstring(), untouched));
  EXPECT_EQ(untouched.replica_id, "mine");

  // Plain JSON without a backup: read as it stands; no job id: the file name.
  fs::remove(config.string() + ".backup");
  quill::create_job_detail d = detail_of(quill::job_type::recovery_job);
  quill::recovery_job_create_detail r;
  r.replica_id = "plain";
  boost::property_tree::ptree doc;
  doc.put("create_job_detail", serialize_to_string(d));
  doc.put("job_detail", serialize_to_string(r));
  velmor_test::write_file(config, server::job_files::to_json(doc));
  quill::recovery_job_create_detail read;
  ASSERT_TRUE(job->load_config(config.wstring(), read));
  EXPECT_EQ(read.replica_id, "plain");
  quill::create_job_detail cd;
  std::string id;
  ASSERT_TRUE(server::server_job::get_create_job_detail(config.wstring(), cd, id));
  EXPECT_EQ(id, "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(cd.type, quill::job_type::recovery_job);

  // A missing file: false, logged with its path.
  velmor_test::log_capture log(1);
  EXPECT_FALSE(job->load_config((folder.jobs() / "missing.prv").wstring(), read));
  EXPECT_TRUE(log.contains(L"can't read config info."));
}

TEST_F(job_config, stored_credentials) {
  quill::connection webdav;
  webdav.type = quill::folder_type::WEBDAV;
  webdav.detail.remote.username = "alice";
  webdav.detail.remote.password = "s3cr\xc3\xa9t pass";
  webdav.detail.remote.proxy_username = "";
  webdav.detail.remote.proxy_password = "proxy-pw";
  quill::connection smb = webdav;
  smb.type = quill::folder_type::SMB;

  quill::cascading tree;
  tree.conn = webdav;
  tree.branches["b"].conn = smb;
  tree.branches["b"].branches["c"].conn = webdav;

  quill::cascading stored = tree;
  server::protect_cascading_connections(stored);
  // Through the stored text: the plain values, never the mask.
  std::string text = serialize_to_string(stored);
  EXPECT_EQ(text.find("********"), std::string::npos);
  EXPECT_EQ(text.find("proxy-pw"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  const std::string& protected_password = stored.conn.detail.remote.password;
  EXPECT_NE(protected_password.find(','), std::string::npos);
  EXPECT_EQ(stored.conn.detail.remote.proxy_username, "");  // empty stays empty
  EXPECT_EQ(stored.branches["b"].conn.detail.remote.username, "");
  EXPECT_EQ(static_cast<const std::string&>(stored.branches["b"].conn.detail.remote.password), "");

  auto back = deserialize_from_string<quill::cascading>(text);
  server::unprotect_cascading_connections(back);
  EXPECT_EQ(back.conn.detail.remote.username, "alice");
  EXPECT_EQ(static_cast<const std::string&>(back.conn.detail.remote.password), "s3cr\xc3\xa9t pass");
  EXPECT_EQ(static_cast<const std::string&>(back.conn.detail.remote.proxy_password), "proxy-pw");
  EXPECT_EQ(static_cast<const std::string&>(back.branches["b"].branches["c"].conn.detail.remote.password),
            "s3cr\xc3\xa9t pass");

  // Damaged protected text: the field becomes empty.
  quill::connection damaged = webdav;
  damaged.detail.remote.password = "0a,0b,zz";
  server::unprotect_connection(damaged);
  EXPECT_EQ(static_cast<const std::string&>(damaged.detail.remote.password), "");
}

// A child saves a changed configuration and dies at one step of the
// replacement; the parent then loads a whole file, old or new.
TEST_F(job_config, a_crash_at_any_step_leaves_a_loadable_file) {
  const platform::replace_step steps[] = {platform::replace_step::written, platform::replace_step::flushed,
                                          platform::replace_step::backup_kept, platform::replace_step::swapped};
  static platform::replace_step crash_at;
  for (auto step : steps) {
    auto job = make_job();
    const fs::path config = job->get_config_path();
    fs::remove(config);
    fs::remove(config.string() + ".backup");
    job->kind_detail.replica_id = "old";
    ASSERT_TRUE(job->save());
    crash_at = step;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::set_replace_observer([](platform::replace_step s, const fs::path&) {
        if (s == crash_at) ::_exit(9);
      });
      job->kind_detail.replica_id = "new";
      job->save();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9);

    auto reloaded = server::server_job::load(&owner, config.wstring(), job->get_status_path());
    ASSERT_TRUE(reloaded) << static_cast<int>(step);
    auto probe = std::dynamic_pointer_cast<probe_job>(reloaded);
    const std::string& got = probe->kind_detail.replica_id;
    EXPECT_TRUE(got == "old" || got == "new") << static_cast<int>(step) << " " << got;
    if (step == platform::replace_step::swapped) {
      EXPECT_EQ(got, "new");
    }
    if (step == platform::replace_step::written) {
      EXPECT_EQ(got, "old");
    }
  }
}

}  // namespace
