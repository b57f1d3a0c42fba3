// Disk identities: their JSON forms and the rules that tell disks apart.
#include <gtest/gtest.h>

#include "common/disk/disk_uri.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/environment.hpp"

namespace {

// Throws on text that isn't JSON and on a malformed gpt_guid, while ex below gives empty fields
// for text it can't parse.
disk::disk_uri uri(const std::string& json) { return disk::disk_uri(json); }
disk::disk_uri_ex ex(const std::string& json) { return disk::disk_uri_ex(json); }

TEST(disk_uri, text_form_round_trips_and_reads_bad_numbers_as_zero) {
  disk::storage_disk d;
  d.serial_number = L"  SER-12345\t";
  d.partition_style = 2;
  d.guid = L"{0FC63DAF-8483-4772-8E79-3D69D8477DE4}";
  d.port = 2;
  d.path = 0;
  d.target = 1;
  d.lun = 0;
  d.unique_id = L"60050768";
  d.unique_id_format = 3;
  disk::disk_uri u(d);
  // The serial loses the blanks and the tab around it. The address is joined with colons, so port
  // 2 and target 1 land in the first and third places.
  EXPECT_EQ(u.serial_number, "SER-12345");
  EXPECT_EQ(u.address, "2:0:1:0");
  const std::string text = u.to_string();
  // Finding the text at position 0 pins the key order as well as the values, and shows that
  // numbers are written as quoted strings.
  EXPECT_EQ(text.find("{\"serial_number\":\"SER-12345\",\"partition_style\":\"2\""), 0u) << text;
  EXPECT_NE(text.find("\"gpt_guid\":\"0fc63daf-8483-4772-8e79-3d69d8477de4\""), std::string::npos);
  disk::disk_uri back(text);
  EXPECT_EQ(back.gpt_guid, u.gpt_guid);
  EXPECT_EQ(back.unique_id, "60050768");
  EXPECT_EQ(uri("{\"partition_style\":\"GPT\"}").partition_style, 0u);
  EXPECT_ANY_THROW(uri("not json"));
  EXPECT_ANY_THROW(uri("{\"gpt_guid\":\"nonsense\"}"));
  // With nothing set, the path prints as the largest 32-bit number and the other three parts as
  // the largest 16-bit one.
  disk::storage_disk unknown;
  EXPECT_EQ(disk::scsi_address_text(unknown), "65535:4294967295:65535:65535");
}

// The rows fix which rule goes first. A shared cluster id wins over different serials, different
// unique ids (other than "/dev/" ones) win over equal serials, and a usable serial wins over the
// signature. A placeholder serial, or a short one such as 1234, leaves the decision to the
// signature or GUID. Two identities with nothing in them are unequal, so == can't be used to
// recognise an empty one.
TEST(disk_uri, equality_rules) {
  struct row {
    const char* what;
    std::string a, b;
    bool equal;
  };
  const row rows[] = {
      {"cluster ids decide", R"({"cluster_id":"c1","serial_number":"AAAAA1"})", R"({"cluster_id":"c1","serial_number":"BBBBB2"})", true},
      {"usable serials decide", R"({"serial_number":"AAAAA1","partition_style":"1","mbr_signature":"5"})",
       R"({"serial_number":"AAAAA1","partition_style":"1","mbr_signature":"6"})", true},
      {"placeholder serials fall through to the signature", R"({"serial_number":"VMWare NVME_0000","partition_style":"1","mbr_signature":"5"})",
       R"({"serial_number":"VMWare NVME_0000","partition_style":"1","mbr_signature":"6"})", false},
      {"short serials fall through to the GUID",
       R"({"serial_number":"1234","partition_style":"2","gpt_guid":"0fc63daf-8483-4772-8e79-3d69d8477de4"})",
       R"({"serial_number":"1234","partition_style":"2","gpt_guid":"0fc63daf-8483-4772-8e79-3d69d8477de4"})", true},
      {"raw disks by address", R"({"address":"1:0:0:0"})", R"({"address":"1:0:0:0"})", true},
      {"raw disks without address", R"({})", R"({})", false},
      {"device unique ids with unusable serials", R"({"unique_id":"/dev/sda","unique_id_format":"3"})",
       R"({"unique_id":"/dev/sdb","unique_id_format":"3"})", true},
      {"device unique ids with usable serials",
       R"({"unique_id":"/dev/sda","unique_id_format":"3","serial_number":"AAAAA1"})",
       R"({"unique_id":"/dev/sdb","unique_id_format":"3","serial_number":"BBBBB2"})", false},
      {"other unique ids differ though serials agree",
       R"({"unique_id":"6005A","unique_id_format":"3","serial_number":"AAAAA1"})",
       R"({"unique_id":"6005B","unique_id_format":"3","serial_number":"AAAAA1"})", false},
  };
  for (const auto& r : rows) EXPECT_EQ(uri(r.a) == uri(r.b), r.equal) << r.what;
}

// The client's rules: "/dev/" unique ids get no exception, and LowerUniqueId
// writes the unique id in lower case.
TEST(disk_uri, the_client_rules) {
  // Parsed once, before the rules are switched: the same objects compare differently afterwards,
  // so the rules apply at the comparison and not at parsing.
  const auto a = uri(R"({"unique_id":"/dev/sda","unique_id_format":"3"})");
  const auto b = uri(R"({"unique_id":"/dev/sdb","unique_id_format":"3"})");
  const auto upper = uri(R"({"unique_id":"6005A","unique_id_format":"3"})");
  ASSERT_TRUE(a == b);
  disk::use_client_identity_rules(true);
  EXPECT_FALSE(a == b);
  EXPECT_NE(upper.to_string().find("\"unique_id\":\"6005A\""), std::string::npos) << "no LowerUniqueId: as it is";
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"LowerUniqueId"] = platform::DWORD{1};
  }
  EXPECT_NE(upper.to_string().find("\"unique_id\":\"6005a\""), std::string::npos) << upper.to_string();
  // LowerUniqueId is still 1 at this point, which shows that it counts only under the client's
  // rules.
  disk::use_client_identity_rules(false);
  EXPECT_NE(upper.to_string().find("\"unique_id\":\"6005A\""), std::string::npos) << "the common rules keep the case";
  EXPECT_TRUE(a == b);
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  // The value must not outlast the test: the first to_string check above needs it to be absent.
  key[L"LowerUniqueId"].remove();
}

TEST(disk_uri_ex, identities_from_disks_records_and_text) {
  disk::storage_disk d;
  d.unique_id = L"600508B1001C4D2E";
  d.unique_id_format = 3;
  // The 16 hex digits become a lower-case wwn name, while unique_id keeps its case. The same disk
  // is then changed step by step; its 6-digit id yields no zstack.
  EXPECT_EQ(disk::disk_uri_ex(d).zstack, "wwn-0x600508b1001c4d2e");
  EXPECT_EQ(disk::disk_uri_ex(d).unique_id, "600508B1001C4D2E");
  d.unique_id = L"600508";
  EXPECT_EQ(disk::disk_uri_ex(d).zstack, "");
  d.unique_id_format = 0;
  // The number appears in hexadecimal in the PCI name: 26 is 1 * 16 + 10, hence 1a.
  d.ui_number = 26;
  EXPECT_EQ(disk::disk_uri_ex(d).zstack, "pci-0000:00:1a.0");

  cloud::quill::disk_info record;
  // Split at the colons: 3 is the port, 7 the target and 2 the LUN.
  record.detail.p.scsi_address = "3:0:7:2";
  record.detail.p.serial_number = " S1 ";
  auto from_record = disk::disk_uri_ex(record);
  EXPECT_EQ(from_record.lun, "2");
  EXPECT_EQ(from_record.scsi_port, "3");
  EXPECT_EQ(from_record.scsi_target, "7");
  EXPECT_EQ(from_record.serial_number, "S1");

  EXPECT_EQ(ex("{}").scsi_address, "");
  EXPECT_EQ(ex("not json").serial_number, "");
  EXPECT_EQ(ex(R"({"address":"1:0:0:0"})").scsi_address, "1:0:0:0");
}

// Usable serials settle the comparison before zstack is looked at: the first pair is equal though
// only one side has a zstack. Different customized ids don't make two disks differ; the address
// then decides, as it does when both ids are all zeros.
TEST(disk_uri_ex, equality_rules) {
  struct row {
    const char* what;
    std::string a, b;
    bool winpe, equal;
  };
  const row rows[] = {
      {"serials", R"({"serial_number":"AAAAA1"})", R"({"serial_number":"AAAAA1","zstack":"x"})", false, true},
      {"placeholder serial goes on to zstack", R"({"serial_number":"VMWare NVME_0000","zstack":"a"})",
       R"({"serial_number":"VMWare NVME_0000","zstack":"b"})", false, false},
      {"unique ids without case", R"({"unique_id":"abc"})", R"({"unique_id":"ABC"})", false, true},
      {"zero customized id is ignored", R"({"customized_id":"00000000-0000-0000-0000-000000000000","scsi_address":"1"})",
       R"({"customized_id":"00000000-0000-0000-0000-000000000000","scsi_address":"2"})", false, false},
      {"different customized ids go on to the address", R"({"customized_id":"a","scsi_address":"1"})",
       R"({"customized_id":"b","scsi_address":"1"})", false, true},
      {"LUNs from text (no port or target)", R"({"lun":"2"})", R"({"lun":"2"})", false, true},
  };
  for (const auto& r : rows) EXPECT_EQ(ex(r.a) == ex(r.b), r.equal) << r.what;

  // LUN 2 on port 0 target 0 matches LUN 2 only in Windows PE.
  disk::disk_uri_ex a, b;
  a.lun = b.lun = "2";
  a.scsi_port = b.scsi_port = "0";
  a.scsi_target = b.scsi_target = "0";
  // A probe result of 0 counts as Windows PE and 2 does not, so the same pair is equal here and
  // unequal after the next probe is set.
  tessel::windows::set_winpe_key_probe([] { return 0L; });
  EXPECT_TRUE(a == b);
  tessel::windows::set_winpe_key_probe([] { return 2L; });
  EXPECT_FALSE(a == b);
  b.scsi_target = "1";
  EXPECT_FALSE(a == b);
  // An empty probe replaces the lambda, so that later tests don't run with its fixed answer.
  tessel::windows::set_winpe_key_probe({});
}

}  // namespace
