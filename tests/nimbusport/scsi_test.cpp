// SCSI command emulation: a table of CDBs with the status and data each
// must give; identity pages decoded by sg3-utils.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "adapter_fixture.hpp"
#include "platform/disks/disk_table.hpp"
#include "test_support.hpp"

using namespace nimbusport_test;
using namespace nimbusport;

namespace {

std::string decode(const char* tool, const bytes& data, const velmor_test::temp_dir& dir) {
  auto file = dir / "answer.bin";
  velmor_test::write_file(file, std::string(data.begin(), data.end()));
  std::string command = std::string(tool) + " --inhex=" + file.string() + " --raw 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

std::vector<std::uint8_t> wide_to_utf16le_z(const std::wstring& t) {
  std::vector<std::uint8_t> v;
  for (wchar_t c : t) {
    v.push_back(std::uint8_t(c));
    v.push_back(std::uint8_t(c >> 8));
  }
  v.push_back(0);
  v.push_back(0);
  return v;
}

void set_parameter(const wchar_t* name, const std::wstring* text, std::uint32_t number) {
  using namespace platform;
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Services\\nimbusport\\Parameters", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  if (text) {
    auto data = wide_to_utf16le_z(*text);
    RegSetValueExW(key, name, 0, REG_SZ, data.data(), DWORD(data.size()));
  } else {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
  }
  RegCloseKey(key);
}

class scsi_emulation : public adapter_fixture {
 protected:
  void TearDown() override {
    adapter_fixture::TearDown();
    platform::RegDeleteTreeW(platform::HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Services\\nimbusport");
  }
};

TEST_F(scsi_emulation, commands_answer_from_the_lun_and_unit) {
  velmor_test::temp_dir dir;
  // Three LUNs on target 0; the one at Lun 0 disk-backed over a sparse
  // image of its whole size, so its reads need no serving process.
  auto image = dir / "disk.img";
  { std::ofstream(image).close(); }
  std::filesystem::resize_file(image, 1ull << 30);
  platform::disks::disk_entry d;
  d.number = 3;
  d.backing = image;
  ASSERT_TRUE(platform::disks::save_disk(d));
  bytes attach = lun_request(NIMBUSPORT_CTL_ATTACH_DISK, u"the-disk-name", 96 + 512);
  put32(attach, 84, 1024);
  put32(attach, 88, 3);
  put32(attach, 92, 512);
  ASSERT_EQ(control(attach).status, ks::STATUS_SUCCESS);
  ASSERT_EQ(create_served(u"second", 512).status, ks::STATUS_SUCCESS);
  ASSERT_EQ(create_served(u"third", 4).status, ks::STATUS_SUCCESS);
  EXPECT_EQ(rescan(), (std::vector<int>{0, 1, 2}));

  const bytes inquiry = {0x12, 0, 0, 0, 36, 0};
  auto std_inq = scsi(0, 0, inquiry, 36);
  ASSERT_EQ(std_inq.status, sp::SRB_STATUS_SUCCESS);
  bytes expected(36, 0);
  expected[7] = 0x02;
  std::memcpy(expected.data() + 8, "Orvane  Virtual disk    1688", 28);
  EXPECT_EQ(bytes(std_inq.data.begin(), std_inq.data.begin() + 36), expected);
  std::string text = decode("sg_inq --page=sinq", bytes(std_inq.data.begin(), std_inq.data.begin() + 36), dir);
  EXPECT_NE(text.find("Vendor identification: Orvane"), std::string::npos) << text;
  EXPECT_NE(text.find("Product identification: Virtual disk"), std::string::npos) << text;
  EXPECT_NE(text.find("Product revision level: 1688"), std::string::npos) << text;
  EXPECT_NE(text.find("CmdQue=1"), std::string::npos) << text;

  auto serial = scsi(0, 0, cdb({0x12, 1, 0x80, 0, 44, 0}), 64);
  ASSERT_EQ(serial.status, sp::SRB_STATUS_SUCCESS);
  EXPECT_EQ(serial.length, 44u);
  EXPECT_NE(decode("sg_vpd", bytes(serial.data.begin(), serial.data.begin() + 44), dir)
                .find("Unit serial number: the-disk-name"),
            std::string::npos);
  auto ident = scsi(0, 0, cdb({0x12, 1, 0x83, 0, 40, 0}), 40);
  ASSERT_EQ(ident.status, sp::SRB_STATUS_SUCCESS);
  EXPECT_EQ(ident.data[3], 4 + 13);
  EXPECT_EQ(ident.data[4], 2);
  EXPECT_EQ(ident.data[5], 3);
  EXPECT_EQ(ident.data[7], 13);
  EXPECT_EQ(std::string(ident.data.begin() + 8, ident.data.begin() + 21), "the-disk-name");
  EXPECT_EQ(ident.data[21], 0);

  // 1024 MiB: last block 2,097,151; 512 MiB and 4 MiB: size x 2048 blocks.
  auto cap10 = scsi(0, 0, cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8);
  EXPECT_EQ(cap10.data, (bytes{0x00, 0x1F, 0xFF, 0xFF, 0, 0, 2, 0}));
  auto cap16 = scsi(0, 0, cdb({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}), 32);
  EXPECT_EQ(bytes(cap16.data.begin(), cap16.data.begin() + 16),
            (bytes{0, 0, 0, 0, 0, 0x1F, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(scsi(0, 1, cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8).data, (bytes{0, 0x0F, 0xFF, 0xFF, 0, 0, 2, 0}));
  EXPECT_EQ(scsi(0, 2, cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8).data, (bytes{0, 0, 0x1F, 0xFF, 0, 0, 2, 0}));
  // A short buffer gets what fits, nothing past it.
  auto cap16_short = scsi(0, 0, cdb({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0}), 6);
  EXPECT_EQ(cap16_short.data, (bytes{0, 0, 0, 0, 0, 0x1F}));

  struct {
    const char* what;
    std::uint8_t lun;
    bytes cdb;
    std::uint32_t length;
    std::uint8_t status;
  } table[] = {
      {"TEST UNIT READY", 0, {0x00, 0, 0, 0, 0, 0}, 0, sp::SRB_STATUS_SUCCESS},
      {"START STOP UNIT", 0, {0x1B, 0, 0, 0, 1, 0}, 0, sp::SRB_STATUS_SUCCESS},
      {"SYNCHRONIZE CACHE", 0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, sp::SRB_STATUS_SUCCESS},
      {"MODE SENSE (10)", 0, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 0xFF, 0}, 255, sp::SRB_STATUS_INVALID_REQUEST},
      {"REQUEST SENSE", 0, {0x03, 0, 0, 0, 18, 0}, 18, sp::SRB_STATUS_INVALID_REQUEST},
      {"READ (10) of the last block", 0, {0x28, 0, 0, 0x1F, 0xFF, 0xFF, 0, 0, 1, 0}, 512, sp::SRB_STATUS_SUCCESS},
      {"READ (10) one past", 0, {0x28, 0, 0, 0x20, 0, 0, 0, 0, 1, 0}, 512, sp::SRB_STATUS_INVALID_REQUEST},
      {"READ (10) across the end", 0, {0x28, 0, 0, 0x1F, 0xFF, 0xFF, 0, 0, 2, 0}, 1024,
       sp::SRB_STATUS_INVALID_REQUEST},
      {"READ (16) at 2^64 - 1", 0, {0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0}, 512,
       sp::SRB_STATUS_INVALID_REQUEST},
      {"WRITE (16) of a partial block", 0, {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0}, 100,
       sp::SRB_STATUS_INVALID_REQUEST},
      {"VPD page 0x00 into 11 bytes", 0, {0x12, 1, 0x00, 0, 11, 0}, 11, sp::SRB_STATUS_DATA_OVERRUN},
      {"VPD page 0x80 into 43 bytes", 0, {0x12, 1, 0x80, 0, 43, 0}, 43, sp::SRB_STATUS_DATA_OVERRUN},
      {"VPD with no buffer", 0, {0x12, 1, 0x80, 0, 0, 0}, 0, sp::SRB_STATUS_DATA_OVERRUN},
      {"VPD page 0xB0", 0, {0x12, 1, 0xB0, 0, 64, 0}, 64, sp::SRB_STATUS_INVALID_REQUEST},
      {"INQUIRY of an address without unit", 5, {0x12, 0, 0, 0, 36, 0}, 36, sp::SRB_STATUS_NO_DEVICE},
  };
  for (auto& c : table) {
    auto r = scsi(0, c.lun, c.cdb, c.length);
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  EXPECT_EQ(scsi(0, 0, cdb({0x12, 1, 0xB0, 0, 64, 0}), 64).length, 0u);

  auto pages = scsi(0, 0, cdb({0x12, 1, 0, 0, 12, 0}), 12);
  EXPECT_EQ(pages.data, (bytes{0, 0, 0, 8, 0x80, 0x83, 0, 0, 0, 0, 0, 0}));
  auto mode = scsi(0, 0, cdb({0x1A, 0, 0x3F, 0, 64, 0}), 64);
  EXPECT_EQ(mode.status, sp::SRB_STATUS_SUCCESS);
  EXPECT_EQ(mode.data, bytes(64, 0));

  // REPORT LUNS of three LUNs: 16 or 31 bytes are too few, 32 hold them
  // newest first.
  for (std::uint8_t size : {16, 31}) {
    auto few = scsi(0, 0, cdb({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, size, 0, 0}), size);
    EXPECT_EQ(few.status, sp::SRB_STATUS_DATA_OVERRUN) << int(size);
    EXPECT_EQ(few.data[3], 24) << int(size);
  }
  auto all = scsi(0, 0, cdb({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}), 32);
  EXPECT_EQ(all.status, sp::SRB_STATUS_SUCCESS);
  EXPECT_EQ(all.data, (bytes{0, 0, 0, 24, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0}));

  // An address whose LUN is gone (unit still there) answers INVALID_LUN.
  ASSERT_EQ(remove(u"third"), ks::STATUS_SUCCESS);
  ks::wait_work_idle();
  auto gone = scsi(0, 2, inquiry, 36);
  EXPECT_EQ(gone.status, sp::SRB_STATUS_INVALID_LUN);
  EXPECT_EQ(gone.length, 0u);
  EXPECT_EQ(rescan(), (std::vector<int>{0, 1}));
}

TEST_F(scsi_emulation, parameters_from_the_service_key) {
  // No key: defaults (4 MiB, 250 per LUN).
  EXPECT_EQ(adapter_->configuration().maximum_transfer_length, 4u << 20);
  EXPECT_EQ(adapter_->configuration().max_ios_per_lun, 250u);
  EXPECT_TRUE(adapter_->configuration().virtual_device);
  unload();

  struct {
    std::wstring vendor;
    std::uint32_t transfer_mb;
    bytes vendor_bytes;
    std::uint32_t max_transfer;
  } cases[] = {
      {L"ALongVendorName", 100, bytes{'A', 'L', 'o', 'n', 'g', 'V', 'e', 'n'}, 64u << 20},
      {L"", 0, bytes(8, 0), 1u << 20},
      {L"Ab", 16, bytes{'A', 'b', 0, 0, 0, 0, 0, 0}, 16u << 20},
  };
  for (auto& c : cases) {
    set_parameter(L"VendorId", &c.vendor, 0);
    set_parameter(L"MaxTransferLengthInMB", nullptr, c.transfer_mb);
    set_parameter(L"MaxIOsPerLun", nullptr, 32);
    load();
    EXPECT_EQ(adapter_->configuration().maximum_transfer_length, c.max_transfer);
    EXPECT_EQ(adapter_->configuration().max_ios_per_lun, 32u);
    served_lun s = create_served(u"x");
    EXPECT_EQ(s.max_transfer, c.max_transfer);
    rescan();
    auto r = scsi(0, 0, cdb({0x12, 0, 0, 0, 36, 0}), 36);
    EXPECT_EQ(bytes(r.data.begin() + 8, r.data.begin() + 16), c.vendor_bytes);
    EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 32), "Virtual disk    ");
    unload();
  }
  load();
}

TEST_F(scsi_emulation, request_functions_other_than_scsi) {
  auto run = [&](std::uint8_t function, std::uint8_t pnp_action, bytes* data) {
    sp::SRB srb;
    srb.function = function;
    srb.pnp_action = pnp_action;
    if (data) {
      srb.data_buffer = data->data();
      srb.data_transfer_length = std::uint32_t(data->size());
    }
    adapter_->start_io(&srb);
    EXPECT_EQ(srb.completions.load(), 1);
    return srb.srb_status;
  };
  EXPECT_EQ(run(sp::SRB_FUNCTION_IO_CONTROL, 0, nullptr), sp::SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(run(sp::SRB_FUNCTION_SHUTDOWN, 0, nullptr), sp::SRB_STATUS_SUCCESS);
  EXPECT_EQ(run(sp::SRB_FUNCTION_POWER, 0, nullptr), sp::SRB_STATUS_SUCCESS);
  EXPECT_EQ(run(0x30, 0, nullptr), sp::SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(run(sp::SRB_FUNCTION_PNP, sp::StorRemoveDevice, nullptr), sp::SRB_STATUS_BAD_FUNCTION);
  EXPECT_EQ(run(sp::SRB_FUNCTION_PNP, sp::StorStartDevice, nullptr), sp::SRB_STATUS_SUCCESS);
  bytes caps(16, 0xFF);
  EXPECT_EQ(run(sp::SRB_FUNCTION_PNP, sp::StorQueryCapabilities, &caps), sp::SRB_STATUS_SUCCESS);
  sp::device_capabilities c;
  std::memcpy(&c, caps.data(), sizeof c);
  EXPECT_EQ(c.flags, sp::CAPABILITY_REMOVABLE);
  EXPECT_EQ(bytes(caps.begin() + 8, caps.end()), bytes(8, 0));
  bool supported[8] = {};
  sp::supported_control_types list{3, supported};
  hw_adapter_control(ext(), sp::ScsiQuerySupportedControlTypes, &list);
  EXPECT_TRUE(supported[0] && supported[1] && supported[2]);
  EXPECT_FALSE(supported[3]);
}

}  // namespace
