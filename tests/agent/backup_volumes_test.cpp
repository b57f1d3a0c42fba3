// The backup volume list: MountedDevices entries of both lengths, the GPT
// copy against what sgdisk says of the same disk, a short copy, and
// storage.json's exact-case link.
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "agent/backup_volumes.hpp"
#include "agent_fixture.hpp"
#include "idl/t_serialize_transport.hpp"
#include "program_process.hpp"
#include "tessel/common/strings.hpp"
#include "quill_types.h"

namespace agent_test {
namespace {

std::string le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

void set_binary(tessel::windows::registry& key, const std::wstring& name, const std::string& data) {
  key[name].set_binary(tessel::bytes(data.begin(), data.end()));
}

const unsigned char gpt_guid_bytes[16] = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                                          0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(backup_volumes, mounted_devices_of_12_and_24_bytes_are_linked_by_their_data) {
  const std::wstring key_path = L"SYSTEM\\MountedDevices_test";
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(key_path));
    const std::string mbr = le(0xA1B2C3D4, 4) + le(1048576, 8);
    const std::string gpt = std::string("DMIO:ID:") + std::string(reinterpret_cast<const char*>(gpt_guid_bytes), 16);
    set_binary(key, L"\\DosDevices\\E:", mbr);
    set_binary(key, L"\\??\\Volume{11111111-2222-3333-4444-555555555555}", mbr);
    set_binary(key, L"\\DosDevices\\F:", gpt);
    // An MBR letter without a volume entry, and data of another length.
    set_binary(key, L"\\DosDevices\\G:", le(7, 4) + le(2048, 8));
    set_binary(key, L"\\DosDevices\\H:", "short");
  }
  auto list = agent::volumes_from_mounted_devices(key_path);
  ASSERT_EQ(list.size(), 3u);
  std::map<std::wstring, std::shared_ptr<agent::volume_partiton>> by_path;
  for (const auto& b : list) by_path[b->access_paths.at(0)] = b;
  ASSERT_EQ(by_path.size(), 3u);
  const auto& e = *by_path.at(L"E:\\");
  EXPECT_EQ(e.partition_style, 1);
  EXPECT_EQ(e.signature, 0xA1B2C3D4u);
  EXPECT_EQ(e.offset, 1048576);
  EXPECT_EQ(e.name, L"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\");
  const auto& f = *by_path.at(L"F:\\");
  EXPECT_EQ(f.partition_style, 2);
  EXPECT_EQ(f.name, L"\\\\?\\Volume{12345678-9abc-def0-0102-030405060708}\\");
  EXPECT_EQ(f.guid, tessel::guid_(gpt_guid_bytes));
  const auto& g = *by_path.at(L"G:\\");
  EXPECT_TRUE(g.name.empty());
  EXPECT_FALSE(g.is_boot);
}

// Runs a command through the shell; its standard output.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(backup_volumes, the_gpt_copy_gives_numbers_and_offsets_as_sgdisk_reads_them) {
  if (shell("command -v sgdisk").empty()) GTEST_SKIP() << "sgdisk is not installed";
  velmor_test::temp_dir dir("gpt");
  const fs::path image = dir / "disk.img";
  const std::string img = image.string();
  ASSERT_EQ(std::system(("truncate -s 64M '" + img + "'").c_str()), 0);
  // Three partitions; the second entry slot is left empty, so the third
  // non-empty one sits in slot 4.
  ASSERT_EQ(std::system(("sgdisk -n 1:2048:+8M -n 3:0:+8M -n 4:0:+8M '" + img + "' >/dev/null").c_str()), 0);
  const fs::path copy = dir / "gpt.backup";
  ASSERT_EQ(std::system(("dd if='" + img + "' of='" + copy.string() + "' bs=512 count=34 status=none").c_str()), 0);

  struct slot {
    int number;
    std::string guid;
    std::uint64_t first;
  };
  std::vector<slot> slots;
  for (int n : {1, 3, 4}) {
    const std::string info = shell("sgdisk -i " + std::to_string(n) + " '" + img + "'");
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(info, m1, std::regex("Partition unique GUID: ([0-9A-F-]+)")));
    ASSERT_TRUE(std::regex_search(info, m2, std::regex("First sector: ([0-9]+)")));
    slots.push_back({n, m1[1], std::stoull(m2[1])});
  }
  // The drive-letter entry that names the third partition's GUID.
  agent::backup_volumes list;
  auto d = std::make_shared<agent::volume_partiton>();
  d->partition_style = 2;
  d->guid = slots[1].guid;
  d->access_paths = {L"D:\\"};
  list.push_back(d);

  const std::string bytes = velmor_test::read_file(copy);
  agent::merge_gpt_backup(list, bytes, 4096);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], d);
  EXPECT_EQ(d->partition_number, 2);
  EXPECT_EQ(d->offset, static_cast<std::int64_t>(4096 * slots[1].first));
  EXPECT_TRUE(d->is_boot);
  EXPECT_EQ(list[1]->partition_number, 1);
  EXPECT_EQ(list[1]->guid, tessel::guid_() = slots[0].guid);
  EXPECT_EQ(list[2]->partition_number, 3);
  EXPECT_EQ(list[2]->offset, static_cast<std::int64_t>(4096 * slots[2].first));
  EXPECT_TRUE(list[2]->name.empty());
  EXPECT_TRUE(list[2]->access_paths.empty());

  // A copy cut inside the entry array uses only the entries it holds: the
  // first entry (at byte 1024) ends at byte 1152.
  agent::backup_volumes short_list;
  agent::merge_gpt_backup(short_list, bytes.substr(0, 1024 + 128 + 64), 512);
  ASSERT_EQ(short_list.size(), 1u);
  EXPECT_EQ(short_list[0]->offset, static_cast<std::int64_t>(512 * slots[0].first));
  // A header that announces its entries past the end, or a file shorter than
  // the header, adds nothing.
  std::string far = bytes;
  far.replace(512 + 72, 8, le(0xFFFFFFFFFFFFull, 8));
  agent::backup_volumes none;
  agent::merge_gpt_backup(none, far, 512);
  agent::merge_gpt_backup(none, bytes.substr(0, 600), 512);
  EXPECT_TRUE(none.empty());
}

TEST(backup_volumes, storage_json_links_partitions_by_the_exact_volume_path) {
  cloud::quill::storage_info info;
  cloud::quill::volume_info c, e;
  c.path = "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\";
  c.access_paths = {"C:\\"};
  e.path = "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-00000000000e}\\";
  e.access_paths = {"E:\\", "C:\\data\\"};
  info.volumes = {c, e};
  cloud::quill::disk_info disk;
  disk.detail.__isset.p = true;
  disk.detail.p.is_boot = true;
  disk.detail.p.signature = 0x1234;
  disk.detail.p.style_of_partition = cloud::quill::partition_style::PARTITION_GPT;
  cloud::quill::partition_info p1, p2;
  p1.access_paths = {"C:\\", c.path};
  p1.offset = 1048576;
  p1.partition_number = 2;
  p1.guid = "bbbbbbbb-0000-0000-0000-000000000001";
  // The same path in other letter case: not linked.
  p2.access_paths = {"\\\\?\\VOLUME{AAAAAAAA-0000-0000-0000-00000000000E}\\"};
  p2.offset = 9999;
  disk.detail.p.partitions = {p1, p2};
  info.disks = {disk};

  auto list = agent::volumes_from_storage_info(agent::storage_info_from_json(serialize_to_string(info)));
  ASSERT_EQ(list.size(), 2u);
  for (const auto& b : list) {
    if (b->name == tessel::from_utf8(c.path)) {
      EXPECT_EQ(b->partition_style, 2);
      EXPECT_EQ(b->offset, 1048576);
      EXPECT_EQ(b->partition_number, 2);
      EXPECT_TRUE(b->is_boot);
      EXPECT_EQ(b->signature, 0x1234u);
    } else {
      EXPECT_EQ(b->partition_style, 0);
      EXPECT_EQ(b->offset, 0);
      EXPECT_EQ(b->access_paths, (std::vector<std::wstring>{L"C:\\data\\", L"E:\\"}));
    }
  }
  // A partition GUID that is no GUID fails the parse: the repair retries.
  disk.detail.p.partitions = {p1};
  disk.detail.p.partitions.begin()->access_paths.size();
  auto bad = p1;
  bad.guid = "not-a-guid";
  disk.detail.p.partitions = {bad};
  info.disks = {disk};
  EXPECT_ANY_THROW(agent::volumes_from_storage_info(agent::storage_info_from_json(serialize_to_string(info))));
  EXPECT_ANY_THROW(agent::storage_info_from_json("{\"1\":{\"lst\":[\"rec\",999999999"));
}

}  // namespace
}  // namespace agent_test
