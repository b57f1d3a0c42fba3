// The disk stand-in over real disk images: layouts against sfdisk's own
// reading of the same image, the device records, volumes and their file
// systems against the mkfs tools' own figures, raw I/O, attributes kept
// across processes, and damaged tables.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstring>
#include <random>
#include <regex>

#include "../disk_images.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/raw_io.hpp"
#include "test_support.hpp"

using namespace platform::disks;
using platform::DWORD;
using platform::LONGLONG;
using platform::GetLastError;
using velmor_test::sh;

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class disk_stand_in : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }

  std::vector<std::uint8_t> layout(DWORD disk, DWORD size = 64 * 1024) {
    HANDLE h = CreateFileW(L"\\\\.\\PhysicalDrive" + std::to_wstring(disk), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> buffer(size);
    DWORD returned = 0;
    bool ok = DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(), size, &returned);
    CloseHandle(h);
    if (!ok) return {};
    buffer.resize(returned);
    return buffer;
  }
  static PARTITION_INFORMATION_EX entry(const std::vector<std::uint8_t>& l, std::size_t i) {
    PARTITION_INFORMATION_EX p;
    std::memcpy(&p, l.data() + drive_layout_size(i), sizeof p);
    return p;
  }
  static DRIVE_LAYOUT_INFORMATION_EX header(const std::vector<std::uint8_t>& l) {
    DRIVE_LAYOUT_INFORMATION_EX h{};
    std::memcpy(&h, l.data(), drive_layout_size(0));
    return h;
  }

  velmor_test::temp_dir root_{"machine"}, images_{"images"};
};

const char* const mbr_script = velmor_test::mbr_with_extended_script;

TEST_F(disk_stand_in, mbr_layout_matches_sfdisk_with_extended_chain) {
  auto image = images_ / "mbr.img";
  velmor_test::make_mbr_image(image, 64 << 20, mbr_script);
  velmor_test::add_image_disk(3, image);
  auto truth = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(truth.partitions.size(), 6u);

  auto l = layout(3);
  ASSERT_FALSE(l.empty());
  auto h = header(l);
  EXPECT_EQ(h.PartitionStyle, PARTITION_STYLE_MBR);
  EXPECT_EQ(h.Mbr.Signature, 0x5eed0001u);
  // Four primary slots, then four per extended boot record.
  ASSERT_EQ(h.PartitionCount, 4u + 4u * 3u);
  std::vector<PARTITION_INFORMATION_EX> listed, links;
  for (DWORD i = 0; i < h.PartitionCount; ++i) {
    auto p = entry(l, i);
    if (p.PartitionLength == 0) continue;
    bool container = p.Mbr.PartitionType == 0x0F || p.Mbr.PartitionType == 0x05;
    if (container && i >= 4)
      links.push_back(p);
    else
      listed.push_back(p);
  }
  ASSERT_EQ(listed.size(), truth.partitions.size());
  DWORD number = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    auto& p = listed[i];
    auto& t = truth.partitions[i];
    EXPECT_EQ(p.StartingOffset, static_cast<LONGLONG>(t.start * 512));
    EXPECT_EQ(p.PartitionLength, static_cast<LONGLONG>(t.size * 512));
    EXPECT_EQ(std::stoul(t.type, nullptr, 16), p.Mbr.PartitionType);
    EXPECT_EQ(p.Mbr.BootIndicator != 0, t.bootable);
    bool container = p.Mbr.PartitionType == 0x0F;
    EXPECT_EQ(p.Mbr.RecognizedPartition != 0, is_recognized_mbr_type(p.Mbr.PartitionType));
    // Windows numbers every partition that is no container, in layout order.
    EXPECT_EQ(p.PartitionNumber, container ? 0u : ++number);
  }
  // The chain's links point at the second and third boot records.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].PartitionNumber, 0u);
  EXPECT_EQ(links[0].StartingOffset, 45056 * 512 - 2048 * 512);
}

TEST_F(disk_stand_in, gpt_layout_matches_sfdisk_with_attributes_and_names) {
  auto image = images_ / "gpt.img";
  velmor_test::make_gpt_image(image, 64 << 20,
                              "-n1:2048:+16M -t1:EF00 -c1:system -n2:0:+8M -t2:0700 -A2:set:62 -A2:set:63 "
                              "-n3:0:+8M -t3:AF9B60A0-1431-4F62-BC68-3311714A69AD -A3:set:60 -n4:0:+4M -t4:0C01");
  velmor_test::add_image_disk(0, image);
  auto truth = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(truth.partitions.size(), 4u);
  auto l = layout(0);
  ASSERT_FALSE(l.empty());
  auto h = header(l);
  EXPECT_EQ(h.PartitionStyle, PARTITION_STYLE_GPT);
  EXPECT_EQ(upper(guid_string(h.Gpt.DiskId)), truth.id);
  EXPECT_EQ(h.Gpt.StartingUsableOffset, 34 * 512);
  EXPECT_EQ(h.Gpt.MaxPartitionCount, 128u);
  ASSERT_EQ(h.PartitionCount, 4u);
  for (DWORD i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto p = entry(l, i);
    auto& t = truth.partitions[i];
    EXPECT_EQ(p.PartitionNumber, i + 1);
    EXPECT_EQ(p.StartingOffset, static_cast<LONGLONG>(t.start * 512));
    EXPECT_EQ(p.PartitionLength, static_cast<LONGLONG>(t.size * 512));
    EXPECT_EQ(upper(guid_string(p.Gpt.PartitionType)), t.type);
    EXPECT_EQ(upper(guid_string(p.Gpt.PartitionId)), t.uuid);
    std::string bits;
    for (int b = 48; b < 64; ++b)
      if (p.Gpt.Attributes >> b & 1) bits += (bits.empty() ? "GUID:" : ",") + std::to_string(b);
    EXPECT_EQ(bits, t.attrs);
    std::string name;
    for (char16_t c : p.Gpt.Name)
      if (c) name.push_back(static_cast<char>(c));
    EXPECT_EQ(name, t.name);
  }
}

TEST_F(disk_stand_in, layout_short_buffer_and_raw_disk) {
  auto image = images_ / "mbr.img";
  velmor_test::make_mbr_image(image, 64 << 20, mbr_script);
  velmor_test::add_image_disk(1, image);
  HANDLE h = CreateFileW(L"\\\\.\\PHYSICALDRIVE1", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> buffer(drive_layout_size(4));
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &returned));
  EXPECT_EQ(GetLastError(), platform::ERROR_INSUFFICIENT_BUFFER);
  buffer.resize(drive_layout_size(16));
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned));
  CloseHandle(h);

  auto blank = images_ / "blank.img";
  velmor_test::make_mbr_image(blank, 8 << 20, "");
  velmor_test::add_image_disk(2, blank);
  auto l = layout(2);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(header(l).PartitionStyle, PARTITION_STYLE_RAW);
  EXPECT_EQ(header(l).PartitionCount, 0u);
}

// Damaged tables end in an error, never a read outside the disk or a loop.
TEST_F(disk_stand_in, damaged_tables_are_refused) {
  auto image = images_ / "bad.img";
  struct damage {
    const char* name;
    std::function<void(std::FILE*)> apply;
    bool gpt;
    const char* error;
  };
  auto put32 = [](std::FILE* f, long offset, std::uint32_t v) {
    std::fseek(f, offset, SEEK_SET);
    std::fwrite(&v, 4, 1, f);
  };
  std::vector<damage> cases = {
      // The first EBR's link points back at the container's start, itself.
      {"looping chain",
       [&](std::FILE* f) { put32(f, 30720L * 512 + 446 + 16 + 8, 0); },
       false, "loops"},
      {"primary beyond the disk", [&](std::FILE* f) { put32(f, 446 + 12, 0x7FFFFFFF); }, false, "beyond the end"},
      {"huge GPT entry count on both headers",
       [&](std::FILE* f) {
         for (long lba : {1L, (64L << 20) / 512 - 1}) put32(f, lba * 512 + 80, 0x10000000);
       },
       true, "checksum"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gpt)
      velmor_test::make_gpt_image(image, 64 << 20, "-n1:2048:+8M");
    else
      velmor_test::make_mbr_image(image, 64 << 20, mbr_script);
    std::FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    c.apply(f);
    std::fclose(f);
    auto d = velmor_test::add_image_disk(4, image);
    partition_table t;
    std::string error;
    EXPECT_FALSE(read_disk_table(d, t, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(layout(4).empty());
    EXPECT_EQ(GetLastError(), platform::ERROR_INVALID_DATA);
  }
}

TEST_F(disk_stand_in, gpt_backup_header_serves_when_the_primary_is_damaged) {
  auto image = images_ / "gpt.img";
  velmor_test::make_gpt_image(image, 32 << 20, "-n1:2048:+8M -n2:0:+8M");
  std::FILE* f = std::fopen(image.c_str(), "r+b");
  std::fseek(f, 512 + 16, SEEK_SET);  // the primary header's checksum
  std::fputc(0x00, f);
  std::fputc(0x00, f);
  std::fclose(f);
  velmor_test::add_image_disk(0, image);
  auto l = layout(0);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(header(l).PartitionCount, 2u);
}

TEST_F(disk_stand_in, device_records_report_the_table_identity) {
  auto image = images_ / "d.img";
  velmor_test::make_mbr_image(image, 16 << 20, "");
  auto d = velmor_test::add_image_disk(7, image);
  HANDLE h = CreateFileW(disk_interface_path(d), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  STORAGE_DEVICE_NUMBER n{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned));
  EXPECT_EQ(n.DeviceNumber, 7u);
  EXPECT_EQ(returned, 12u);

  STORAGE_PROPERTY_QUERY q{StorageDeviceProperty, PropertyStandardQuery, {0}};
  std::uint8_t out[512] = {};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out, sizeof out, &returned));
  STORAGE_DEVICE_DESCRIPTOR desc;
  std::memcpy(&desc, out, sizeof desc);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + desc.VendorIdOffset)), "VELMOR");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + desc.SerialNumberOffset)), "VLM1007");
  EXPECT_LT(desc.SerialNumberOffset, returned);
  EXPECT_EQ(desc.BusType, 1u);

  SCSI_PASS_THROUGH_WITH_BUFFERS spt{};
  spt.Spt.Length = sizeof(SCSI_PASS_THROUGH);
  spt.Spt.CdbLength = 6;
  spt.Spt.DataIn = SCSI_IOCTL_DATA_IN;
  spt.Spt.DataTransferLength = 192;
  spt.Spt.DataBufferOffset = offsetof(SCSI_PASS_THROUGH_WITH_BUFFERS, DataBuf);
  spt.Spt.Cdb[0] = SCSIOP_INQUIRY;
  spt.Spt.Cdb[4] = 192;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &spt, sizeof(SCSI_PASS_THROUGH), &spt,
                              static_cast<DWORD>(inquiry_buffer_size), &returned));
  EXPECT_EQ(spt.Spt.ScsiStatus, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(spt.DataBuf + 8), 8), "VELMOR  ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(spt.DataBuf + 36)), "VLM1007");

  SCSI_ADDRESS a{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &returned));
  EXPECT_EQ(a.PortNumber, 2);
  EXPECT_EQ(a.TargetId, 7);

  DISK_GEOMETRY_EX g{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof g, &returned));
  EXPECT_EQ(g.DiskSize, 16 << 20);
  EXPECT_EQ(g.Geometry.BytesPerSector, 512u);
  CloseHandle(h);

  // A disk behind a controller without SCSI address; an injected failure.
  d.scsi.reset();
  d.failing_controls = {{IOCTL_STORAGE_QUERY_PROPERTY, platform::ERROR_NOT_SUPPORTED}};
  save_disk(d);
  h = CreateFileW(L"\\\\.\\PhysicalDrive7", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &returned));
  EXPECT_EQ(GetLastError(), platform::ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out, sizeof out, &returned));
  EXPECT_EQ(GetLastError(), platform::ERROR_NOT_SUPPORTED);
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(L"\\\\.\\PhysicalDrive8", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), platform::ERROR_FILE_NOT_FOUND);
}

// Attributes set through the control are what another process reads.
TEST_F(disk_stand_in, attributes_persist_for_other_processes_and_guard_writes) {
  auto image = images_ / "a.img";
  velmor_test::make_mbr_image(image, 16 << 20, "label: dos\nstart=2048, size=8192, type=7\n");
  velmor_test::add_image_disk(0, image);
  HANDLE h = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char block[512];
  std::memset(block, 0xA5, sizeof block);
  DWORD done = 0;
  ASSERT_TRUE(WriteFileAt(h, block, sizeof block, &done, 1 << 20));
  EXPECT_EQ(velmor_test::read_file(image).substr(1 << 20, 512), std::string(512, '\xA5'));

  SET_DISK_ATTRIBUTES s{};
  s.Version = sizeof s;
  s.Persist = 1;
  s.Attributes = DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY;
  s.AttributesMask = 3;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &s, sizeof s, nullptr, 0, &returned));
  EXPECT_FALSE(WriteFileAt(h, block, sizeof block, &done, 1 << 20));
  EXPECT_EQ(GetLastError(), platform::ERROR_WRITE_PROTECT);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned));
  CloseHandle(h);

  pid_t child = ::fork();
  if (child == 0) {
    HANDLE c = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    GET_DISK_ATTRIBUTES g{};
    DWORD r = 0;
    bool ok = c != INVALID_HANDLE_VALUE &&
              DeviceIoControl(c, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &g, sizeof g, &r) && g.Attributes == 3 &&
              list_volumes().empty();  // an offline disk shows no volumes
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A disk set to refuse writes at a byte refuses that many that begin there
// (through the disk or one of its volumes), and no other write.
TEST_F(disk_stand_in, refused_writes_fail_where_they_are_set_until_counted_down) {
  auto image = images_ / "a.img";
  velmor_test::make_mbr_image(image, 16 << 20, "label: dos\nstart=2048, size=8192, type=7\n");
  auto entry = velmor_test::add_image_disk(0, image);
  entry.refused_write_offset = (1 << 20) + 512;
  entry.refused_writes = 3;
  ASSERT_TRUE(save_disk(entry));
  ASSERT_EQ(find_disk(0)->refused_writes, 3u);  // as another process reads it
  HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  const std::wstring root = list_volumes().at(0).name;  // the device is the name without its last '\'
  HANDLE volume = CreateFileW(root.substr(0, root.size() - 1), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  const std::string block(512, '\x5A');
  DWORD done = 0;
  EXPECT_TRUE(WriteFileAt(disk, block.data(), 512, &done, 1 << 20));
  EXPECT_FALSE(WriteFileAt(disk, block.data(), 512, &done, (1 << 20) + 512));
  EXPECT_EQ(GetLastError(), platform::ERROR_CRC);
  EXPECT_FALSE(WriteFileAt(volume, block.data(), 512, &done, 512));
  EXPECT_EQ(GetLastError(), platform::ERROR_CRC);
  // A raw handle on the disk's backing, as the disk readers and writers open it.
  auto raw = platform::raw_handle::open(image.string(), false, false, false);
  ASSERT_TRUE(raw.valid());
  EXPECT_FALSE(raw.write_at((1 << 20) + 512, block.data(), 512, &done));
  EXPECT_EQ(GetLastError(), platform::ERROR_CRC);
  EXPECT_EQ(velmor_test::read_file(image).substr((1 << 20) + 512, 512), std::string(512, '\0'));
  EXPECT_TRUE(WriteFileAt(volume, block.data(), 512, &done, 512));
  EXPECT_EQ(velmor_test::read_file(image).substr(1 << 20, 1024), std::string(1024, '\x5A'));
  EXPECT_EQ(find_disk(0)->refused_writes, 0u);
  CloseHandle(volume);
  CloseHandle(disk);
}

TEST_F(disk_stand_in, volumes_show_file_systems_labels_and_free_space_of_the_tools) {
  auto image = images_ / "fs.img";
  velmor_test::make_gpt_image(image, 160 << 20,
                              "-n1:2048:+40M -t1:0700 -n2:0:+32M -t2:0700 -n3:0:+32M -t3:0700 -n4:0:+16M "
                              "-t4:E3C9E316-0B5C-4DB8-817D-F92DF00215AE -n5:0:+8M -t5:0700 -n6:0:+4M -t6:8300");
  auto truth = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(truth.partitions.size(), 6u);
  auto at = [&](int i) { return truth.partitions[i].start * 512; };
  auto len = [&](int i) { return truth.partitions[i].size * 512; };
  velmor_test::format_range(image, at(0), len(0), "mkfs.vfat -F 32 -n BOOTFS {}");
  velmor_test::format_range(image, at(1), len(1), "mkntfs -F -Q -L DATA {}");
  velmor_test::format_range(image, at(2), len(2), "mkfs.exfat -L EXD {}");
  velmor_test::format_range(image, at(4), len(4), "mkfs.ext4 -q -L linux {}");
  velmor_test::add_image_disk(0, image);

  std::vector<std::wstring> names;
  std::wstring name;
  FIND_HANDLE f = FindFirstVolumeW(name, 260);
  ASSERT_NE(f, nullptr);
  do names.push_back(name);
  while (FindNextVolumeW(f, name, 260));
  EXPECT_EQ(GetLastError(), platform::ERROR_NO_MORE_FILES);
  FindVolumeClose(f);
  // No volume for the reserved partition nor the Linux one.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], L"\\\\?\\Volume{" + platform::utf8_to_wide(platform::disks::guid_string(
                                                 parse_guid([&] {
                                                   std::string u = truth.partitions[0].uuid;
                                                   for (auto& c : u) c = static_cast<char>(std::tolower(c));
                                                   return u;
                                                 }()))) +
                          L"}\\");

  struct expect {
    std::wstring fs, label;
  } expected[] = {{L"FAT32", L"BOOTFS"}, {L"NTFS", L"DATA"}, {L"exFAT", L"EXD"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::wstring label, fs;
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformationW(names[i], &label, 261, &serial, nullptr, nullptr, &fs, 261)) << GetLastError();
    EXPECT_EQ(fs, expected[i].fs);
    EXPECT_EQ(label, expected[i].label);
    EXPECT_EQ(GetDriveTypeW(names[i]), DRIVE_FIXED);
  }
  std::wstring label, fs;
  EXPECT_FALSE(GetVolumeInformationW(names[3], &label, 261, nullptr, nullptr, nullptr, &fs, 261));
  EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME);

  // Free space as the tools count it.
  std::uint64_t avail = 0, total = 0, free = 0;
  std::string out;
  ASSERT_TRUE(GetDiskFreeSpaceExW(names[0], &avail, &total, &free));
  sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(images_ / "p0") + " bs=512 skip=" +
         std::to_string(at(0) / 512) + " count=" + std::to_string(len(0) / 512) + " status=none && fsck.fat -n " +
         velmor_test::quoted(images_ / "p0"),
     &out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((\d+)/(\d+) clusters)"))) << out;
  std::uint64_t used = std::stoull(m[1]), clusters = std::stoull(m[2]);
  ASSERT_EQ(total % clusters, 0u);
  EXPECT_EQ(free, (clusters - used) * (total / clusters));

  ASSERT_TRUE(GetDiskFreeSpaceExW(names[1], &avail, &total, &free));
  sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(images_ / "p1") + " bs=512 skip=" +
         std::to_string(at(1) / 512) + " count=" + std::to_string(len(1) / 512) + " status=none && ntfsinfo -m " +
         velmor_test::quoted(images_ / "p1"),
     &out);
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Free Clusters: (\d+))"))) << out;
  EXPECT_EQ(free / 4096, std::stoull(m[1]));

  ASSERT_TRUE(GetDiskFreeSpaceExW(names[2], &avail, &total, &free));
  sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(images_ / "p2") + " bs=512 skip=" +
         std::to_string(at(2) / 512) + " count=" + std::to_string(len(2) / 512) + " status=none && dump.exfat " +
         velmor_test::quoted(images_ / "p2"),
     &out);
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Free Clusters:\s+(\d+))"))) << out;
  std::smatch c;
  ASSERT_TRUE(std::regex_search(out, c, std::regex(R"(Total Clusters:\s+(\d+))"))) << out;
  EXPECT_EQ(free, std::stoull(m[1]) * 4096);
  EXPECT_EQ(total, std::stoull(c[1]) * 4096);
}

TEST_F(disk_stand_in, drive_letters_and_mount_folders_name_volumes) {
  auto image = images_ / "m.img";
  velmor_test::make_mbr_image(image, 32 << 20, "label: dos\nlabel-id: 0x11\nstart=2048, size=20480, type=7\n");
  velmor_test::format_range(image, 2048 * 512, 20480 * 512, "mkntfs -F -Q -L SYS {}");
  velmor_test::add_image_disk(0, image);
  auto volumes = list_volumes();
  ASSERT_EQ(volumes.size(), 1u);
  const std::wstring v = volumes[0].name;
  ASSERT_TRUE(add_mount_point(L"C:\\", v));
  ASSERT_TRUE(add_mount_point(L"C:\\mnt\\data\\", v));
  std::u16string multi;
  DWORD needed = 0;
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(v, multi, 4, &needed));
  EXPECT_EQ(GetLastError(), platform::ERROR_MORE_DATA);
  EXPECT_EQ(needed, 3u + 1 + 12u + 1 + 1);
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(v, multi, needed, &needed));
  EXPECT_EQ(multi, std::u16string(u"C:\\\0C:\\mnt\\data\\\0\0", 18));

  std::wstring label;
  EXPECT_TRUE(GetVolumeInformationW(L"c:\\", &label, 261, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(label, L"SYS");
  HANDLE h = CreateFileW(L"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  STORAGE_DEVICE_NUMBER n{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned));
  EXPECT_EQ(n.PartitionNumber, 1u);
  VOLUME_DISK_EXTENTS e{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &e, sizeof e, &returned));
  EXPECT_EQ(e.NumberOfDiskExtents, 1u);
  EXPECT_EQ(e.Extents[0].StartingOffset, 2048 * 512);
  EXPECT_EQ(e.Extents[0].ExtentLength, 20480 * 512);
  // Reads of a volume start at its first byte.
  char boot[8] = {};
  DWORD done = 0;
  ASSERT_TRUE(ReadFileAt(h, boot, sizeof boot, &done, 0));
  EXPECT_EQ(std::string(boot + 3, 4), "NTFS");
  CloseHandle(h);
  EXPECT_EQ(disk_backing_path(L"\\\\.\\PhysicalDrive0"), image);
  EXPECT_TRUE(remove_mount_point(L"C:\\"));
  EXPECT_EQ(GetDriveTypeW(L"C:\\"), DRIVE_NO_ROOT_DIR);
}

// Random damage to the table sectors of real images: every parse ends in a
// table or an error, and never reads outside the disk (bounded; run under
// the address sanitizer in the sanitizer build).
TEST_F(disk_stand_in, randomly_damaged_tables_never_read_outside_the_disk) {
  auto mbr = images_ / "mbr.img";
  auto gpt = images_ / "gpt.img";
  velmor_test::make_mbr_image(mbr, 64 << 20, mbr_script);
  velmor_test::make_gpt_image(gpt, 64 << 20, "-n1:2048:+8M -n2:0:+8M -n3:0:+8M");
  std::mt19937 random(1234);
  for (auto& image : {mbr, gpt}) {
    std::string bytes = velmor_test::read_file(image);
    // The sectors that hold tables: the first 34, and every boot record.
    std::vector<std::size_t> hot;
    for (std::size_t s = 0; s < 34; ++s) hot.push_back(s);
    for (std::size_t s : {30720u, 43008u, 45056u - 2048u, 55296u - 2048u}) hot.push_back(s);
    hot.push_back(bytes.size() / 512 - 1);
    for (int round = 0; round < 400; ++round) {
      std::string& damaged = bytes;
      std::vector<std::pair<std::size_t, char>> undo;
      for (int k = 0; k < 8; ++k) {
        std::size_t at = hot[random() % hot.size()] * 512 + random() % 512;
        undo.emplace_back(at, damaged[at]);
        damaged[at] = static_cast<char>(random());
      }
      std::uint64_t reads_outside = 0;
      sector_reader reader = [&](std::uint64_t offset, void* buffer, std::size_t size) {
        if (offset > damaged.size() || size > damaged.size() - offset) {
          ++reads_outside;
          return false;
        }
        std::memcpy(buffer, damaged.data() + offset, size);
        return true;
      };
      partition_table t;
      std::string error;
      bool ok = read_partition_table(reader, damaged.size(), 512, t, error);
      EXPECT_EQ(reads_outside, 0u);
      if (ok) {
        for (auto& e : t.entries) EXPECT_LE(e.offset + e.length, damaged.size());
        EXPECT_LE(t.entries.size(), 4u + 4u * 256u + 4096u);
      } else {
        EXPECT_FALSE(error.empty());
      }
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) damaged[it->first] = it->second;
    }
  }
}

// Processes that add mount points at once lose none of them.
TEST_F(disk_stand_in, mount_points_added_by_several_processes_at_once) {
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    pid_t child = ::fork();
    if (child == 0) {
      bool ok = true;
      for (int i = 0; i < 10; ++i)
        ok &= add_mount_point(L"C:\\p" + std::to_wstring(p) + L"\\m" + std::to_wstring(i) + L"\\",
                              L"\\\\?\\Volume{00000000-0000-0000-0000-00000000000" + std::to_wstring(p) + L"}\\");
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    ::waitpid(c, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text = velmor_test::read_file(disk_table_folder() / "mount_points");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);
}

// A block device configured in the table serves as a disk like an image
// does: here a loop device over the test's own image, where one can be had.
TEST_F(disk_stand_in, loop_device_as_backing) {
  auto image = images_ / "loop.img";
  velmor_test::make_mbr_image(image, 16 << 20, "label: dos\nlabel-id: 0x10\nstart=2048, size=8192, type=7\n");
  std::string device;
  if (::geteuid() != 0 || sh("losetup --find --show " + velmor_test::quoted(image), &device) != 0)
    GTEST_SKIP() << "no loop device: " << device;
  while (!device.empty() && device.back() == '\n') device.pop_back();
  disk_entry d = velmor_test::add_image_disk(0, image);
  d.backing = device;
  save_disk(d);
  auto l = layout(0);
  HANDLE h = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  bool have_length = h != INVALID_HANDLE_VALUE &&
                     DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  sh("losetup -d " + device);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(header(l).PartitionStyle, PARTITION_STYLE_MBR);
  EXPECT_EQ(header(l).Mbr.Signature, 0x10u);
  EXPECT_TRUE(have_length);
  EXPECT_EQ(length.Length, 16 << 20);
}

// A FAT32 volume whose allocation table is larger than one read (2 MiB).
TEST_F(disk_stand_in, large_fat32_table_is_counted_whole) {
  auto image = images_ / "big.img";
  velmor_test::make_gpt_image(image, (2ull << 30) + (4 << 20), "-n1:2048:+2G -t1:0700");
  // Made in place: a copy of 2 GiB would take longer than the whole test.
  ASSERT_EQ(sh("mkfs.vfat -F 32 -s 8 -n BIG --offset=2048 " + velmor_test::quoted(image) + " 2097152 >/dev/null"), 0);
  velmor_test::add_image_disk(0, image);
  auto volumes = list_volumes();
  ASSERT_EQ(volumes.size(), 1u);
  std::uint64_t available = 0, total = 0, free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceExW(volumes[0].name, &available, &total, &free)) << GetLastError();
  // mkfs.vfat: 523260 clusters of 4 KiB, one used by the root folder.
  EXPECT_EQ(total, 523260ull * 4096);
  EXPECT_EQ(free, 523259ull * 4096);
}

// A process killed while it rewrites the table leaves every entry whole.
TEST_F(disk_stand_in, table_survives_a_kill_during_changes) {
  auto image = images_ / "k.img";
  velmor_test::make_mbr_image(image, 8 << 20, "");
  velmor_test::add_image_disk(0, image);
  for (int round = 0; round < 3; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0;; ++i) {
        set_disk_attributes(0, i % 2 == 0, i % 3 == 0);
        add_mount_point(L"D:\\m" + std::to_wstring(i % 50) + L"\\", L"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\");
      }
    }
    ::usleep(30000 + round * 10000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto d = find_disk(0);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->backing, image);
    EXPECT_EQ(d->serial, "VLM1000");
    std::string text = velmor_test::read_file(disk_table_folder() / "mount_points");
    EXPECT_TRUE(text.empty() || text.back() == '\n');
  }
}

}  // namespace
