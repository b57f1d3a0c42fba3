// The console's browsing of a network storage through the server's
// handler, against a real Samba server and an exported folder: the shares
// of a server, a folder's entries, a missing folder, a refused path, a
// refused logon, and the storage types that are not browsed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "peers/smbd_server.hpp"
#include "platform/net/wnet.hpp"
#include "platform/process_env.hpp"
#include "server/program/server_service_handler.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using velmor_test::peers::smbd_server;

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, fs::perms(0644));
}

quill::connection storage(quill::folder_type::type type, const std::string& path, const std::string& user,
                          const std::string& password) {
  quill::connection c;
  c.type = type;
  c.detail.remote.path = path;
  c.detail.remote.username = user;
  c.detail.remote.password = password;
  return c;
}

struct storage_listing : ::testing::Test {
  velmor_test::temp_dir root{"machine"}, program{"program"}, served{"served"};
  void SetUp() override {
    platform::set_machine_root(root.path());
    platform::set_program_folder(program.path());
    fs::permissions(served.path(), fs::perms(0755));
    write(served.path() / "images" / "jobs" / "one.img", std::string(1234, 'i'));
    write(served.path() / "images" / "top.txt", "t");
    fs::permissions(served.path() / "images", fs::perms(0755));
    fs::permissions(served.path() / "images" / "jobs", fs::perms(0755));
  }
  void TearDown() override {
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  std::map<std::string, quill::filefolder> list(const quill::connection& c, const std::string& parent) {
    server::server_service_handler handler(false);
    std::vector<quill::filefolder> out;
    handler.get_storage_sub_filefolders(out, c, parent);
    std::map<std::string, quill::filefolder> by_name;
    for (const auto& f : out) EXPECT_TRUE(by_name.emplace(f.name, f).second) << f.name;
    return by_name;
  }
};

TEST_F(storage_listing, shares_and_folders_of_an_smb_server) {
  if (!smbd_server::available()) GTEST_SKIP() << "smbd is not installed";
  smbd_server smbd({{{"images", served.path() / "images"}, {"other", served.path()}}});
  platform::wnet_add_smb_server(L"\\\\127.0.0.1", "127.0.0.1", smbd.port());
  auto server = storage(quill::folder_type::SMB, "\\\\127.0.0.1", smbd.user(), smbd.password());

  auto shares = list(server, "");
  ASSERT_EQ(shares.size(), 2u);
  for (const char* name : {"images", "other"}) {
    ASSERT_TRUE(shares.count(name)) << name;
    EXPECT_EQ(shares[name].type, quill::filefolder_type::FOLDER_TYPE);
    EXPECT_EQ(shares[name].size, 0);
  }
  auto jobs = list(server, "images\\jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs["one.img"].type, quill::filefolder_type::FILE_TYPE);
  EXPECT_EQ(jobs["one.img"].size, 1234);
  struct stat st {};
  ASSERT_EQ(::stat((served.path() / "images" / "jobs" / "one.img").c_str(), &st), 0);
  EXPECT_EQ(jobs["one.img"].last_write_time, st.st_mtim.tv_sec);
  // A share path with a share: the parent is below it.
  auto share = storage(quill::folder_type::SMB, "\\\\127.0.0.1\\images", smbd.user(), smbd.password());
  auto top = list(share, "");
  EXPECT_EQ(top.size(), 2u);
  EXPECT_EQ(top["jobs"].type, quill::filefolder_type::FOLDER_TYPE);
  EXPECT_EQ(top["top.txt"].size, 1);
  EXPECT_TRUE(list(share, "missing").empty());
  EXPECT_TRUE(list(share, "..\\..").empty());
  EXPECT_TRUE(list(server, "images\\..\\other").empty());
  EXPECT_TRUE(list(storage(quill::folder_type::SMB, "\\\\127.0.0.1", smbd.user(), "wrong"), "").empty());
  EXPECT_TRUE(platform::wnet_connections().empty());
}

TEST_F(storage_listing, an_nfs_export_and_the_types_not_browsed) {
  platform::wnet_add_server(L"\\\\nas01", L"NFS Network", L"", L"");
  platform::wnet_add_nfs_export(L"nas01:/export", served.path());
  auto jobs = list(storage(quill::folder_type::NFS, "nas01:/export/images", "", ""), "jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs["one.img"].size, 1234);
  for (auto type : {quill::folder_type::LOCAL_FOLDER, quill::folder_type::WEBDAV, quill::folder_type::S3_BUCKET})
    EXPECT_TRUE(list(storage(type, "nas01:/export/images", "", ""), "jobs").empty());
  // Nothing was connected for them.
  EXPECT_TRUE(platform::wnet_connections().empty());
}

}  // namespace
