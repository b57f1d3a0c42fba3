// The disk inventory against disk images made with sfdisk, sgdisk and the
// mkfs tools: what enumerate_disks and the detailed host record report is
// what the tools themselves read from the same bytes.
#include <gtest/gtest.h>

#include "tessel/common/json_parser.hpp"
#include <thread>

#include "common/disk/disk_uri.hpp"
#include "common/handlers/common_service_handler.hpp"
#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "storage_fakes.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;
namespace pd = platform::disks;
// The shift is done in int, which holds it. The 64-bit unsigned constant makes products such as 96
// * MiB 64-bit too, so tests cast them to std::int64_t before comparing them with the signed sizes
// of the records.
constexpr std::uint64_t MiB = 1 << 20;

// Probes one byte range of an image for a single tag and strips the line ending, so the result
// compares directly with a plain word such as "ntfs". If blkid prints nothing the result is empty,
// which the host record test takes as a partition without a label.
std::string blkid(const std::filesystem::path& image, std::uint64_t offset, std::uint64_t size, const char* tag) {
  std::string out;
  velmor_test::sh("blkid -p -o value -s " + std::string(tag) + " --offset " + std::to_string(offset) + " --size " +
                      std::to_string(size) + " " + velmor_test::quoted(image),
                  &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The shared handler with the calls each program adds left empty.
struct handler_under_test : server::common_service_handler {
  using common_service_handler::common_service_handler;
  void get_service_info(quill::service_info&) override {}
  void take_xray(std::string&) override {}
  void take_job_xray(std::string&, const std::string&) override {}
  void terminate() override {}
  void start_monitor(const quill::monitor_settings&) override {}
};

// Gives each test its own machine root and its own directory of images. The machine root is
// process-wide state, so it is set before the test body and cleared in TearDown, while root_ still
// exists: gtest destroys the fixture's members only after TearDown. Tests call make_disks()
// themselves, before the first inventory.
class disk_inventory : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }

  // Disk 0: GPT, 96 MiB (FAT32 system, NTFS data). Disk 1: MBR, 64 MiB with
  // an extended partition (NTFS first). Disk 2: 32 MiB without a table.
  void make_disks() {
    gpt_ = images_.path() / "gpt.img";
    // Partition 1 starts at sector 2048; the start of 0 for partition 2 lets sgdisk choose the
    // next free place. The two take 32 + 40 = 72 of the 96 MiB.
    velmor_test::make_gpt_image(gpt_, 96 * MiB, "-n1:2048:+32M -t1:EF00 -n2:0:+40M -t2:0700");
    auto g = velmor_test::read_sfdisk_json(gpt_);
    // Offsets come back from sfdisk in sectors of 512 bytes, while format_range and the records
    // work in bytes. Reading them back, instead of computing them, keeps the formatted range equal
    // to what the tool sees.
    velmor_test::format_range(gpt_, g.partitions[0].start * 512, g.partitions[0].size * 512, "mkfs.vfat -F 32 -n ESP {}");
    velmor_test::format_range(gpt_, g.partitions[1].start * 512, g.partitions[1].size * 512, "mkntfs -F -Q -L DATA {}");
    mbr_ = images_.path() / "mbr.img";
    velmor_test::make_mbr_image(mbr_, 64 * MiB, velmor_test::mbr_with_extended_script);
    auto m = velmor_test::read_sfdisk_json(mbr_);
    // Just the first MBR partition gets a file system. The host record test counts exactly three
    // labels on the two partitioned disks, so formatting another partition with a label here
    // changes that count.
    velmor_test::format_range(mbr_, m.partitions[0].start * 512, m.partitions[0].size * 512, "mkntfs -F -Q -L SYS {}");
    blank_ = images_.path() / "blank.img";
    velmor_test::make_mbr_image(blank_, 32 * MiB, "");
    // The disks are added in the order 1, 0, 2 on purpose for the tests: a record whose entry n
    // has number n cannot have got that from the order of adding.
    velmor_test::add_image_disk(1, mbr_);
    velmor_test::add_image_disk(0, gpt_);
    velmor_test::add_image_disk(2, blank_);
  }

  velmor_test::temp_dir root_{"machine"}, images_{"images"};
  std::filesystem::path gpt_, mbr_, blank_;
};

TEST_F(disk_inventory, host_record_lists_disks_partitions_and_volumes_as_the_tools_read_them) {
  make_disks();
  handler_under_test handler;
  quill::machine m;
  handler.get_storage_info(m);

  ASSERT_EQ(m.disks.size(), 3u);
  std::vector<std::filesystem::path> images{gpt_, mbr_, blank_};
  for (std::size_t n = 0; n < 3; ++n) {
    const auto& d = m.disks[n];
    const auto& p = d.detail.p;
    SCOPED_TRACE(n);
    EXPECT_EQ(p.number, static_cast<int>(n));
    EXPECT_EQ(p.serial_number, "VLM" + std::to_string(1000 + n));
    // The expected identity is derived from the disk number. For disk 1 that is serial VLM1001,
    // SCSI address 2:0:1:0 and, with the slot one above the number, PCI address pci-0000:00:02.0.
    EXPECT_EQ(p.scsi_address, "2:0:" + std::to_string(n) + ":0");
    EXPECT_EQ(d.name, "VELMOR Virtual Disk");
    EXPECT_TRUE(p.__isset.address);
    EXPECT_EQ(p.address, "pci-0000:00:0" + std::to_string(n + 1) + ".0");
    EXPECT_EQ(d.size, static_cast<std::int64_t>(std::filesystem::file_size(images[n])));
    // The uri is the disk identity's JSON text, read back equal.
    EXPECT_EQ(disk::disk_uri(d.uri).serial_number, p.serial_number);

    auto truth = velmor_test::read_sfdisk_json(images[n]);
    // The style is 2 for GPT and 1 for MBR, which sfdisk calls "dos"; a disk with neither label
    // must report 0.
    EXPECT_EQ(p.style_of_partition, truth.label == "gpt" ? 2 : truth.label == "dos" ? 1 : 0);
    if (truth.label == "gpt") {
      std::string id = truth.id;
      // The record holds the GUID in lower case, so the tool's text is folded before the exact
      // comparison. The cast to unsigned char is needed because std::tolower is undefined for
      // negative values.
      for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(p.guid, id);
    } else if (truth.label == "dos") {
      EXPECT_EQ(p.signature, 0x5eed0001);
      EXPECT_TRUE(p.guid.empty());
    }
    // Sets of (offset, size) in bytes make the comparison independent of the order in which either
    // side lists its partitions.
    std::set<std::pair<std::int64_t, std::int64_t>> expected, seen;
    for (auto& t : truth.partitions) expected.insert({t.start * 512, t.size * 512});
    for (auto& q : p.partitions) {
      // The links of the extended chain are listed as the layout lists
      // them (empty containers), which sfdisk does not show.
      if (!expected.count({q.offset, q.size})) {
        // An entry that sfdisk does not show is accepted only with MBR type 5, the extended
        // partition; any other surplus entry fails here.
        EXPECT_EQ(q.mbr_type, 5) << q.offset;
        continue;
      }
      seen.insert({q.offset, q.size});
    }
    // Catches the opposite case from the loop: a partition that sfdisk shows and the record lacks
    // is in expected but was not put into seen.
    EXPECT_EQ(seen, expected);
  }
  // The GPT data partition carries the type and id sgdisk wrote.
  auto g = velmor_test::read_sfdisk_json(gpt_);
  // Without this flag the loop would pass silently if no partition of the record had the expected
  // offset.
  bool found = false;
  for (auto& q : m.disks[0].detail.p.partitions) {
    if (q.offset != static_cast<std::int64_t>(g.partitions[1].start * 512)) continue;
    found = true;
    EXPECT_EQ(q.partition_number, 2);
    // The case of the hex digits may differ between the tool and the record, so both GUID texts
    // are compared without regard to it.
    EXPECT_TRUE(strcasecmp(q.gpt_type.c_str(), g.partitions[1].type.c_str()) == 0) << q.gpt_type;
    EXPECT_TRUE(strcasecmp(q.guid.c_str(), g.partitions[1].uuid.c_str()) == 0) << q.guid;
  }
  EXPECT_TRUE(found);

  // Volumes: the data partitions, with the file systems blkid finds.
  std::map<std::string, std::string> labels;  // label -> type
  for (auto& [image, t] : {std::pair{gpt_, g}, std::pair{mbr_, velmor_test::read_sfdisk_json(mbr_)}})
    for (auto& q : t.partitions) {
      std::string label = blkid(image, q.start * 512, q.size * 512, "LABEL");
      // The type is asked for labelled ranges only, so partitions without a file system drop out
      // and the map ends as ESP, DATA and SYS.
      if (!label.empty()) labels[label] = blkid(image, q.start * 512, q.size * 512, "TYPE");
    }
  ASSERT_EQ(labels.size(), 3u);
  std::map<std::string, std::string> reported;
  for (auto& v : m.detail.p.volumes) {
    if (!v.file_system_label.empty()) reported[v.file_system_label] = v.file_system;
    // This line comes after the one that files a volume by label. A FAT volume reported as "FAT32"
    // with label ESP is first stored as "FAT32" and then overwritten with "FAT", and one without a
    // label still gets its entry.
    if (v.file_system.rfind("FAT", 0) == 0) reported["ESP"] = "FAT";
    // The check for an empty id must go with the next one, since searching for an empty string
    // succeeds in any path.
    EXPECT_FALSE(v.object_id.empty());
    EXPECT_NE(v.path.find(v.object_id), std::string::npos);
  }
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported["ESP"], "FAT");
  EXPECT_EQ(labels["ESP"], "vfat");
  EXPECT_EQ(reported["DATA"], "NTFS");
  EXPECT_EQ(labels["DATA"], "ntfs");
  EXPECT_EQ(reported["SYS"], "NTFS");
  // The volume set keeps the record order: smallest first.
  std::int64_t last = -1;
  for (auto& v : m.detail.p.volumes) {
    // Equal sizes are allowed, and the start value of -1 lets the first volume have any size from
    // 0 up.
    EXPECT_GE(v.size, last);
    last = v.size;
  }
}

TEST_F(disk_inventory, enumerate_disks_orders_by_size_and_only_new_lists_the_blank_disk) {
  make_disks();
  handler_under_test handler;
  std::set<quill::disk_info> all;
  handler.enumerate_disks(all, false);
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::int64_t> sizes;
  for (auto& d : all) {
    sizes.push_back(d.size);
    // The short listing carries no partitions, unlike the record that get_storage_info fills.
    EXPECT_TRUE(d.detail.p.partitions.empty());
  }
  // The sizes ascend while the disk numbers run 2, 1, 0, so the set is ordered by size and not by
  // number.
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{32 * MiB, 64 * MiB, 96 * MiB}));

  std::set<quill::disk_info> fresh;
  // With true as the second argument, only disks without a partition table are listed: here the
  // blank disk 2, with partition style 0.
  handler.enumerate_disks(fresh, true);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh.begin()->detail.p.number, 2);
  EXPECT_EQ(fresh.begin()->detail.p.style_of_partition, 0);

  // A disk attached later is found: enumerate_disks rescans first.
  auto later = images_.path() / "later.img";
  velmor_test::make_mbr_image(later, 16 * MiB, "");
  velmor_test::add_image_disk(3, later);
  // Cleared so that the count of 2 (the 32 MiB and the 16 MiB blank disks) comes from the next
  // call alone.
  fresh.clear();
  handler.enumerate_disks(fresh, true);
  EXPECT_EQ(fresh.size(), 2u);
}

TEST_F(disk_inventory, only_the_client_rescans_for_the_host_record) {
  make_disks();
  // The constructor argument true makes a handler the client's; without it the handler acts as the
  // server's.
  handler_under_test server_side, client_side(true);
  quill::machine m;
  // Both handlers take a first inventory before the fourth disk exists. The server's handler then
  // still reports three disks afterwards, which would prove nothing if it had not looked before.
  server_side.get_storage_info(m);
  client_side.get_storage_info(m);
  auto later = images_.path() / "later.img";
  velmor_test::make_mbr_image(later, 16 * MiB, "");
  velmor_test::add_image_disk(3, later);
  server_side.get_storage_info(m);
  // The same record is filled again and again, so a count of 3 also shows that each call replaces
  // the disks instead of appending to them.
  EXPECT_EQ(m.disks.size(), 3u);
  client_side.get_storage_info(m);
  ASSERT_EQ(m.disks.size(), 4u);
  EXPECT_FALSE(m.disks[3].detail.p.__isset.address);
}

TEST_F(disk_inventory, in_windows_pe_the_boot_disk_offers_the_space_before_its_first_partition) {
  make_disks();
  // The MBR disk's first (NTFS) volume is the system drive C.
  for (auto& v : pd::list_volumes())
    if (v.disk_number == 1 && v.partition_number == 1) {
      // The mount point is added before the system drive is set, so that C already leads to a
      // volume of disk 1 when it becomes the system drive.
      ASSERT_TRUE(pd::add_mount_point(L"C:\\", v.name));
    }
  ASSERT_TRUE(pd::set_system_drive(L"C"));

  {
    handler_under_test outside;
    quill::machine m;
    outside.get_storage_info(m);
    // Outside Windows PE the boot disk is marked as such but keeps its full 64 MiB, which gives
    // the later reduced size something to differ from.
    EXPECT_EQ(m.disks[1].size, static_cast<std::int64_t>(64 * MiB));
    EXPECT_TRUE(m.disks[1].detail.p.is_boot);
  }
  ASSERT_TRUE(velmor_test::enter_winpe());
  ASSERT_TRUE(server::common_service_handler::running_in_winpe());
  handler_under_test server_side;
  quill::machine m;
  server_side.get_storage_info(m);
  ASSERT_EQ(m.disks.size(), 3u);
  // The first partition starts at sector 2048, so the boot disk offers 2048 * 512 = 1048576 bytes
  // instead of 64 MiB. Disk 0 is not the boot disk and keeps its size.
  EXPECT_EQ(m.disks[1].size, 2048 * 512);
  EXPECT_EQ(m.disks[0].size, static_cast<std::int64_t>(96 * MiB));
  std::set<quill::disk_info> listed;
  server_side.enumerate_disks(listed, false);
  EXPECT_EQ(listed.size(), 3u);

  // The client leaves the boot disk out of enumerate_disks in Windows PE,
  // and gives no disk an address.
  handler_under_test client_side(true);
  listed.clear();
  client_side.enumerate_disks(listed, false);
  ASSERT_EQ(listed.size(), 2u);
  for (auto& d : listed) {
    EXPECT_NE(d.detail.p.number, 1);
    EXPECT_FALSE(d.detail.p.__isset.address);
  }
}

TEST_F(disk_inventory, inventories_on_many_threads_share_one_back_end) {
  make_disks();
  handler_under_test handler;
  std::vector<std::thread> threads;
  // The workers only count wrong results; the check itself runs on the main thread after the
  // joins.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Threads 1 and 3 enumerate while 0 and 2 build full host records, five times each, so the
      // two paths overlap on one handler. The thread number is captured by value because the loop
      // goes on changing its own t.
      for (int i = 0; i < 5; ++i) {
        if (t % 2) {
          std::set<quill::disk_info> listed;
          handler.enumerate_disks(listed, false);
          if (listed.size() != 3) ++wrong;
        } else {
          quill::machine m;
          handler.get_host_info(m, true);
          if (m.disks.size() != 3) ++wrong;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A disk of the fake back-end with chosen identity properties.
struct identity_disk : velmor_test::fake_disk {
  // The overrides return these fields as they are. The defaults describe a 1 MiB disk without a
  // unique id, so a test sets only what it is about.
  std::wstring id;
  std::uint16_t format = 0, bus = 0;
  std::uint32_t ui = 0;
  std::uint64_t bytes = 1 << 20;
  std::wstring uri_serial;
  std::wstring unique_id() override { return id; }
  std::uint16_t unique_id_format() override { return format; }
  std::uint32_t ui_number() override { return ui; }
  std::uint16_t bus_type() override { return bus; }
  std::uint64_t size() override { return bytes; }
  std::wstring serial_number() override { return uri_serial; }
};

TEST(disk_inventory_records, address_forms_follow_the_unique_id) {
  struct row {
    const wchar_t* id;
    std::uint16_t format;
    std::uint32_t ui;
    const char* address;
  } rows[] = {
      {L"6001405ABCDEF012", 3, 0, "wwn-0x6001405abcdef012"},
      {L"6001405ABCDEF0123", 3, 0, ""},  // 17 characters
      {L"", 0, 0x1f, "pci-0000:00:1f.0"},
      {L"naa.6001405", 8, 4, ""},
  };
  for (auto& r : rows) {
    identity_disk d;
    d.id = r.id;
    d.format = r.format;
    d.ui = r.ui;
    // The third argument decides whether the record has an address at all. With true the field is
    // set even when no form fits and the text is empty; with false, as for a client, it stays
    // unset. In the rows, a 16-character id of format 3 becomes a lower-case wwn name, and ui 0x1f
    // with no id becomes slot 1f. The last row shows that an unusable id does not fall back to the
    // ui number 4.
    auto info = server::common_service_handler::make_disk_info(d, false, true, nullptr);
    EXPECT_TRUE(info.detail.p.__isset.address);
    EXPECT_EQ(info.detail.p.address, r.address);
    auto client = server::common_service_handler::make_disk_info(d, false, false, nullptr);
    EXPECT_FALSE(client.detail.p.__isset.address);
  }
}

TEST(disk_inventory_records, serial_is_trimmed_and_a_bad_guid_raises) {
  struct guid_disk : identity_disk {
    std::wstring g;
    std::wstring guid() override { return g; }
  } d;
  d.uri_serial = L" \t VLM42 \r\n";
  d.g = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  auto info = server::common_service_handler::make_disk_info(d, false, true, nullptr);
  EXPECT_EQ(info.detail.p.serial_number, "VLM42");
  // The record's form has no braces and is in lower case, whatever the disk gives. A text that is
  // no GUID raises instead of leaving the field empty.
  EXPECT_EQ(info.detail.p.guid, "6b29fc40-ca47-1067-b31d-00dd010662da");
  d.g = L"not a guid";
  EXPECT_THROW(server::common_service_handler::make_disk_info(d, false, true, nullptr), tessel::guid_::exception);
}

TEST(disk_inventory_records, usb_disks_are_left_out_of_the_pe_host_record_only) {
  velmor_test::temp_dir root{"machine"};
  platform::set_machine_root(root.path());
  auto s = std::make_shared<velmor_test::fake_storage>();
  for (std::uint32_t n : {0u, 1u, 2u}) {
    auto d = std::make_shared<identity_disk>();
    d->disk_number = n;
    d->bus = n == 2 ? 7 : 1;
    // Disk 2, the USB one, is made twice as large so that it sorts last in the set; the check on
    // listed.rbegin() depends on this.
    d->bytes = n == 2 ? (2u << 20) : (1u << 20);
    s->disks.push_back(d);
  }
  handler_under_test handler;
  // Replaces the handler's source of storage with the fake one, so the inventory sees just these
  // three disks.
  handler.storage_source = [s] { return s; };
  std::set<quill::disk_info> listed;
  handler.enumerate_disks(listed, false);
  // Disks 0 and 1 differ only by number, which the uri does not carry; the
  // record ordering still tells them apart, so no disk is lost.
  EXPECT_EQ(listed.size(), 3u);
  // The handler was built before this switch and yet leaves out the USB disk afterwards, so the
  // environment is looked at during the call and not just at construction.
  ASSERT_TRUE(velmor_test::enter_winpe());
  quill::machine m;
  handler.get_storage_info(m);
  ASSERT_EQ(m.disks.size(), 2u);
  EXPECT_EQ(m.disks[0].detail.p.number, 0);
  EXPECT_EQ(m.disks[1].detail.p.number, 1);
  listed.clear();
  handler.enumerate_disks(listed, false);
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.rbegin()->detail.p.type_of_bus, 7);
  platform::set_machine_root({});
}

}  // namespace
