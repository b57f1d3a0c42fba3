// What a snapshot carries besides the volume: the ".excluded" list of each
// volume and the machine's storage layout in the Windows folder, written on
// the volumes' own bytes before the set is taken and the lists removed from
// the live volumes after it.
#include <gtest/gtest.h>

#include "client/program/client_service_handler.hpp"
#include "common/disk/disk_uri.hpp"
#include "idl/t_serialize_transport.hpp"
#include "ntfs_machine.hpp"
#include "platform/vss/snapshot_store.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace {

namespace quill = cloud::quill;
using client::client_service_handler;

class snapshot_files_test : public velmor_test::ntfs_machine {};

TEST_F(snapshot_files_test, the_set_carries_the_lists_and_the_layout_that_the_live_volumes_lose) {
  auto names = add_ntfs_disk(1, {8, 8}, L"CD");
  ASSERT_TRUE(platform::disks::set_system_drive(L"C"));
  make_folder(L"C:", L"\\Windows");
  put(L"D:", L"\\.excluded", "\\stale\r\r\n");
  auto storage = tessel::windows::storage::storage::get_local();
  ASSERT_TRUE(storage);
  auto d = storage->get_disk(1);
  ASSERT_TRUE(d);

  client_service_handler h(L"", false);
  quill::take_snapshots_parameters p;
  p.disks = {disk::disk_uri(*d).to_string()};
  p.excluded_paths = {"D:/Data/Tmp", "d:\\Data\\b.TXT", "C:\\pagefile.sys", "Z:\\nowhere", "D:\\..\\..\\x"};
  p.__set_replica_id("r-1");
  std::vector<quill::snapshot> out;
  h.take_snapshots(out, p);
  ASSERT_EQ(out.size(), 2u);

  EXPECT_FALSE(exists(L"C:", L"\\.excluded"));
  EXPECT_FALSE(exists(L"D:", L"\\.excluded"));
  std::map<std::wstring, std::wstring> device_of;
  for (const auto& s : out)
    device_of[tessel::from_utf8(s.original_volume_name)] = tessel::from_utf8(s.snapshot_device_object);
  ASSERT_EQ(device_of.count(names[0]), 1u);
  ASSERT_EQ(device_of.count(names[1]), 1u);
  const std::wstring c_copy = device_of[names[0]], d_copy = device_of[names[1]];

  EXPECT_EQ(get(d_copy, L"\\.excluded"), std::optional<std::string>("\\data\\b.txt\r\r\n\\data\\tmp\r\r\n"));
  EXPECT_EQ(get(c_copy, L"\\.excluded"), std::optional<std::string>("\\pagefile.sys\r\r\n"));
  auto layout = get(c_copy, L"\\Windows\\storage.json");
  ASSERT_TRUE(layout);
  auto info = deserialize_from_string<quill::storage_info>(*layout);
  ASSERT_EQ(info.disks.size(), 1u);
  EXPECT_EQ(info.volumes.size(), 2u);
  EXPECT_EQ(get(L"C:", L"\\Windows\\storage.json"), layout);

  // A list left on a volume goes when a set is deleted.
  put(L"C:", L"\\.excluded", "\\left\r\r\n");
  quill::delete_snapshot_result r;
  h.delete_snapshot_set(r, out[0].snapshot_set_id);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(exists(L"C:", L"\\.excluded"));
}

}  // namespace
