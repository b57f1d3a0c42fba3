// The Storage Management API back-end over the WMI stand-in's providers,
// which read the disk stand-in: it lists what the device back-end lists for
// the same disk images, and its methods change the images so that sfdisk
// and blkid read them as asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../../../disk_images.hpp"
#include "../../common/log_capture.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_bytes.hpp"
#include "platform/process_env.hpp"
#include "platform/wmi/repository.hpp"
#include "platform/wmi/storage_classes.hpp"
#include "test_support.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/storage/local_storage.hpp"
#include "tessel/windows/storage/msft_storage.hpp"
#include "tessel/windows/storage/storage_factory.hpp"
#include "tessel/windows/storage/vds_storage.hpp"

using namespace tessel::windows;
namespace pd = platform::disks;

namespace {

// One MiB is 1048576 bytes, or 2048 sectors of 512 bytes, which is why a partition at 1 MiB has
// start 2048 in the sfdisk tables below. The 64-bit type keeps products such as 512 * MiB from
// being computed in a narrower integer.
constexpr std::uint64_t MiB = 1 << 20;

// A GUID text compared without braces and case.
std::wstring plain_guid(std::wstring s) {
  // remove_if only moves the kept characters to the front, so erase has to cut off the tail.
  // "{C12A-...}" becomes "c12a-..." after the loop that follows.
  s.erase(std::remove_if(s.begin(), s.end(), [](wchar_t c) { return c == L'{' || c == L'}'; }), s.end());
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

// Compares path lists by content: the set drops order and duplicates, and fold_name is applied to
// each entry first. Two lists that differ only in order give equal sets.
std::set<std::wstring> folded(const std::vector<std::wstring>& v) {
  std::set<std::wstring> out;
  for (auto& s : v) out.insert(pd::fold_name(s));
  return out;
}

// Gives each test its own machine directory and image directory and a freshly reset management
// repository. The tests make their disks with the make_ helpers and then open a back-end, which
// finds the disks through the machine root that SetUp has set.
class msft_storage_test : public ::testing::Test {
 protected:
  // The machine root, the repository and the injected results belong to the process, not to the
  // fixture, so what one test leaves behind would reach the next. The root is set first, so that
  // the repository is reset with the new root in place.
  void SetUp() override {
    platform::set_machine_root(root_.path());
    platform::wmi::repository::reset();
    platform::wmi::clear_storage_method_injections();
  }
  // Runs before the fixture's members are destroyed, so the temporary directories still exist
  // here. The root is detached last, and no later code is left pointing at a directory that root_
  // is about to give up.
  void TearDown() override {
    platform::wmi::clear_storage_method_injections();
    platform::wmi::repository::reset();
    platform::set_machine_root({});
  }

  // Disk 0: MBR with NTFS and FAT32 primaries and logical partitions.
  std::filesystem::path make_mbr_disk(platform::DWORD n) {
    auto image = images_ / ("mbr" + std::to_string(n) + ".img");
    velmor_test::make_mbr_image(image, 64 * MiB, velmor_test::mbr_with_extended_script);
    // The two ranges have to match the primaries of the script. NTFS takes sectors 2048 to 22527
    // (10 MiB from 1 MiB on), and FAT32 starts at 22528, which is 2048 + 20480, and takes 8192
    // sectors (4 MiB).
    velmor_test::format_range(image, 2048 * 512, 20480 * 512, "mkntfs -F -Q -L SYSTEM {}");
    velmor_test::format_range(image, 22528 * 512, 8192 * 512, "mkfs.vfat -F 32 -n BOOT {}");
    // The image is registered as disk n once its table and file systems are written, so the
    // back-ends meet a finished disk.
    velmor_test::add_image_disk(n, image);
    return image;
  }
  // A GPT disk with an EFI system partition, a hidden NTFS one and an exFAT one.
  std::filesystem::path make_gpt_disk(platform::DWORD n) {
    auto image = images_ / ("gpt" + std::to_string(n) + ".img");
    // On the 96 MiB image the partitions lie at 1 MiB (40 MiB long), 41 MiB (24 MiB) and 65 MiB
    // (16 MiB), and the space from 81 MiB on stays free. Tests below rely on these places. GPT
    // attribute bit 62 hides the second partition and bit 63 denies it a default drive letter.
    velmor_test::make_gpt_image(image, 96 * MiB,
                                "-n1:2048:+40M -t1:EF00 -n2:0:+24M -t2:0700 -A2:set:62 -A2:set:63 -n3:0:+16M -t3:0700");
    // The second and third partitions were given start 0, which leaves the place to sgdisk, so the
    // ranges to format are read back from the table instead of being computed here. sfdisk counts
    // in sectors, hence the factor 512.
    auto t = velmor_test::read_sfdisk_json(image);
    velmor_test::format_range(image, t.partitions[0].start * 512, t.partitions[0].size * 512, "mkfs.vfat -F 32 -n ESP {}");
    velmor_test::format_range(image, t.partitions[1].start * 512, t.partitions[1].size * 512, "mkntfs -F -Q -L DATA {}");
    velmor_test::format_range(image, t.partitions[2].start * 512, t.partitions[2].size * 512, "mkfs.exfat -L MEDIA {}");
    velmor_test::add_image_disk(n, image);
    return image;
  }
  // The empty script writes no partitions. The back-ends report such a disk with partition style
  // 0, which the tests use as the state before initialize; the Virtual Disk Service lists it as
  // unallocated, outside its packs.
  std::filesystem::path make_blank_disk(platform::DWORD n, std::uint64_t bytes = 64 * MiB) {
    auto image = images_ / ("blank" + std::to_string(n) + ".img");
    velmor_test::make_mbr_image(image, bytes, "");
    velmor_test::add_image_disk(n, image);
    return image;
  }

  // Members are destroyed in reverse order, so COM stays initialised until both directories are
  // gone. It is also initialised before SetUp and before a test body creates a back-end.
  com_init com_;
  velmor_test::temp_dir root_{"machine"}, images_{"images"};
};

template <class T>
std::vector<T> by(std::vector<T> list, std::function<bool(const T&, const T&)> less) {
  // The list is a copy, so the caller's own order is untouched. Callers name T themselves, because
  // it cannot be deduced from a lambda passed as a std::function.
  std::sort(list.begin(), list.end(), less);
  return list;
}

// The links of an MBR disk's chain of extended boot records: containers
// that begin inside another container. The drive layout holds each of
// them; the storage classes list the extended partition alone.
storage::partition_list without_chain_links(const storage::partition_list& list) {
  // Both type bytes of an extended partition count, 0x05 and 0x0F. Logical and primary partitions
  // have other types and are kept whatever their offsets.
  auto container = [](const storage::partition_ptr& p) { return p->mbr_type() == 0x05 || p->mbr_type() == 0x0F; };
  storage::partition_list out;
  for (const auto& p : list) {
    // The start of q is compared strictly and its end is exclusive. With containers at 100 (size
    // 50) and 120, the second is a link since 100 < 120 < 150, while the first has no container
    // before it and stays. A container that begins exactly where another ends is no link either.
    const bool link = container(p) && std::any_of(list.begin(), list.end(), [&](const storage::partition_ptr& q) {
                        return q != p && container(q) && q->offset() < p->offset() && p->offset() < q->offset() + q->size();
                      });
    if (!link) out.push_back(p);
  }
  return out;
}

// Expects the back-end to list what the device back-end lists. The
// Virtual Disk Service counts the MiB kept at the end of a disk as free;
// the storage classes leave out the links of an MBR disk's chain.
void expect_same_view(storage& device, storage& other, bool vds) {
  // Independent of vds: the API back-end with the service as companion has both true. The three
  // callers thus give three combinations, and each exception below is tied to the flag that causes
  // it.
  const bool classes = dynamic_cast<msft_storage*>(&other) != nullptr;
  // Disks are paired by their place in the lists, so both back-ends must also agree on the order.
  // A failed ASSERT leaves this function at once, but not the test that called it.
  auto d1 = device.get_disks(), d2 = other.get_disks();
  ASSERT_EQ(d1.size(), 2u);
  ASSERT_EQ(d2.size(), d1.size());
  for (std::size_t i = 0; i < d1.size(); ++i) {
    auto &a = *d1[i], &b = *d2[i];
    SCOPED_TRACE(a.number());
    EXPECT_EQ(a.number(), b.number());
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.partition_style(), b.partition_style());
    EXPECT_EQ(a.signature(), b.signature());
    // The GUIDs are compared as plain text, since braces and letter case are not part of the
    // identity being checked.
    EXPECT_EQ(plain_guid(a.guid()), plain_guid(b.guid()));
    // Kept in a variable because the same listing is used twice: for the count of links here and
    // for the comparison of partitions below.
    const auto listed = a.get_partitions();
    const std::size_t links = classes ? listed.size() - without_chain_links(listed).size() : 0;
    // The MBR fixture's chain has three records, two of them links.
    EXPECT_EQ(links, classes && a.partition_style() == 1 ? 2u : 0u);
    // The device back-end's own count includes the links, so they are taken off before comparing.
    // For the service links is 0 and the counts must be equal as they stand.
    EXPECT_EQ(a.number_of_partitions() - links, b.number_of_partitions());
    // Which rule applies depends on the disk object, not just on vds. Without the service the
    // sizes are equal. A disk that is the service's own object is one MiB off. With the service as
    // mere companion the disks are the API's, and the sizes are equal again.
    if (!vds) {
      EXPECT_EQ(a.allocated_size(), b.allocated_size());
    } else if (dynamic_cast<vds_disk*>(&b)) {
      // The service's free extents leave out one MiB that the device
      // back-end counts as free; the rest of the free space is the same.
      EXPECT_EQ(b.allocated_size(), a.allocated_size() + MiB);
      // Guards against the service's figure passing as "everything is allocated": both fixture
      // disks have free space.
      EXPECT_LT(b.allocated_size(), b.size());
    } else {
      EXPECT_EQ(a.allocated_size(), b.allocated_size());
    }
    EXPECT_EQ(a.largest_free_extent(), b.largest_free_extent());
    EXPECT_EQ(a.manufacturer(), b.manufacturer());
    EXPECT_EQ(a.model(), b.model());
    EXPECT_EQ(a.friendly_name(), b.friendly_name());
    EXPECT_EQ(a.serial_number(), b.serial_number());
    EXPECT_EQ(a.firmware_version(), b.firmware_version());
    EXPECT_EQ(a.bus_type(), b.bus_type());
    EXPECT_EQ(a.logical_sector_size(), b.logical_sector_size());
    EXPECT_EQ(a.is_offline(), b.is_offline());
    EXPECT_EQ(a.is_read_only(), b.is_read_only());
    EXPECT_EQ(a.is_system(), b.is_system());
    EXPECT_EQ(a.is_boot(), b.is_boot());
    EXPECT_EQ(a.ui_number(), b.ui_number());
    EXPECT_EQ(a.sectors_per_track(), b.sectors_per_track());
    EXPECT_EQ(a.tracks_per_cylinder(), b.tracks_per_cylinder());
    EXPECT_EQ(a.scsi_bus(), b.scsi_bus());
    EXPECT_EQ(a.scsi_port(), b.scsi_port());
    EXPECT_EQ(a.scsi_target_id(), b.scsi_target_id());
    EXPECT_EQ(a.scsi_logical_unit(), b.scsi_logical_unit());
    EXPECT_EQ(a.is_dynamic(), b.is_dynamic());

    // The order in which a back-end lists partitions is not part of the comparison. Sorting by
    // offset pairs the same partition on both sides.
    auto by_offset = [](const storage::partition_ptr& x, const storage::partition_ptr& y) {
      return x->offset() < y->offset();
    };
    // The links have to go before the pairing. One extra container in p1 would shift the later
    // pairs, if the size check did not stop the function first.
    auto p1 = by<storage::partition_ptr>(classes ? without_chain_links(listed) : listed, by_offset);
    auto p2 = by<storage::partition_ptr>(b.get_partitions(), by_offset);
    ASSERT_EQ(p1.size(), p2.size());
    // An equal count could also mean two empty lists. The lower bound makes sure that the loop
    // compares something on each disk.
    EXPECT_GE(p1.size(), 3u);
    for (std::size_t k = 0; k < p1.size(); ++k) {
      SCOPED_TRACE(p1[k]->offset());
      EXPECT_EQ(p1[k]->disk_number(), p2[k]->disk_number());
      EXPECT_EQ(p1[k]->partition_number(), p2[k]->partition_number());
      EXPECT_EQ(p1[k]->size(), p2[k]->size());
      EXPECT_EQ(p1[k]->mbr_type(), p2[k]->mbr_type());
      EXPECT_EQ(plain_guid(p1[k]->gpt_type()), plain_guid(p2[k]->gpt_type()));
      EXPECT_EQ(plain_guid(p1[k]->guid()), plain_guid(p2[k]->guid()));
      // The service calls only an MBR partition active.
      if (!vds || a.partition_style() == 1) {
        EXPECT_EQ(p1[k]->is_active(), p2[k]->is_active());
      }
      EXPECT_EQ(p1[k]->is_hidden(), p2[k]->is_hidden());
      EXPECT_EQ(p1[k]->is_read_only(), p2[k]->is_read_only());
      EXPECT_EQ(p1[k]->is_system(), p2[k]->is_system());
      EXPECT_EQ(p1[k]->is_boot(), p2[k]->is_boot());
      EXPECT_EQ(p1[k]->no_default_drive_letter(), p2[k]->no_default_drive_letter());
      // The service gives an extended partition the volumes that lie in it.
      bool container = p1[k]->mbr_type() == 0x05 || p1[k]->mbr_type() == 0x0F;
      // The condition skips the paths and letters of extended partitions for the service, where
      // the two back-ends differ by design. Outside the service, containers are compared like the
      // rest.
      if (!vds || !container) {
        EXPECT_EQ(folded(p1[k]->access_paths()), folded(p2[k]->access_paths()));
        // The device back-end may give more than the bare letter, so its first character is
        // compared. On an empty string substr(0, 1) is empty again, so a partition without a
        // letter must have none on the other side either.
        EXPECT_EQ(p1[k]->drive_letter().substr(0, 1), p2[k]->drive_letter());
      }
    }

    // The path serves as sort key here, since a volume has no offset of its own in this
    // comparison.
    auto by_path = [](const storage::volume_ptr& x, const storage::volume_ptr& y) { return x->path() < y->path(); };
    // One side asks the storage object by disk number, the other asks the disk object. Both ways
    // to a disk's volumes must lead to the same list.
    auto v1 = by<storage::volume_ptr>(device.get_volumes(a.number()), by_path);
    auto v2 = by<storage::volume_ptr>(b.get_volumes(), by_path);
    ASSERT_EQ(v1.size(), v2.size());
    EXPECT_GE(v1.size(), 2u);
    for (std::size_t k = 0; k < v1.size(); ++k) {
      SCOPED_TRACE(v1[k]->path());
      EXPECT_EQ(v1[k]->path(), v2[k]->path());
      EXPECT_EQ(v1[k]->id(), v2[k]->id());
      // The service names a volume without a file system RAW.
      EXPECT_EQ(v1[k]->file_system(), v2[k]->file_system() == L"RAW" ? L"" : v2[k]->file_system());
      EXPECT_EQ(v1[k]->file_system_label(), v2[k]->file_system_label());
      EXPECT_EQ(v1[k]->size(), v2[k]->size());
      EXPECT_EQ(v1[k]->size_remaining(), v2[k]->size_remaining());
      EXPECT_EQ(v1[k]->drive_type(), v2[k]->drive_type());
      EXPECT_EQ(v1[k]->drive_letter().substr(0, 1), v2[k]->drive_letter());
      EXPECT_EQ(v1[k]->type(), v2[k]->type());
      // The device back-end adds the volume name to the access paths.
      auto paths = v2[k]->access_paths();
      EXPECT_EQ(folded(v1[k]->access_paths()), folded(paths));
    }
  }
  // The totals are taken over the whole storage. A volume or partition that belongs to neither
  // disk would not show in the loop above, but would change these counts.
  EXPECT_EQ(device.get_volumes().size(), other.get_volumes().size());
  const auto all = device.get_partitions();
  EXPECT_EQ((classes ? without_chain_links(all) : all).size(), other.get_partitions().size());
}

TEST_F(msft_storage_test, lists_the_same_disks_partitions_and_volumes_as_the_device_back_end) {
  make_mbr_disk(0);
  make_gpt_disk(1);
  // Letters C and E go to the first and the last volume, and C becomes the system drive, before a
  // back-end lists anything. So drive letters, access paths and the system and boot flags take
  // part in the comparison, next to volumes that were given no letter here.
  auto volumes = pd::list_volumes();
  ASSERT_GE(volumes.size(), 4u);
  ASSERT_TRUE(pd::add_mount_point(L"C:\\", volumes[0].name));
  ASSERT_TRUE(pd::set_system_drive(L"C"));
  ASSERT_TRUE(pd::add_mount_point(L"E:\\", volumes.back().name));

  local_storage device(nullptr);
  {
    SCOPED_TRACE("Storage Management API with CIMV2");
    // Four empty strings (host, domain, user, password) mean this machine under the current
    // account.
    msft_storage msft(L"", L"", L"", L"");
    // With the factory parts as they are by default, the back-end picks CIMV2 as its companion.
    // The check makes sure that this block tests that pairing and not the one further down.
    ASSERT_TRUE(msft.cimv2_companion);
    ASSERT_FALSE(msft.vds_companion);
    expect_same_view(device, msft, false);
  }
  // The count is taken before the service is opened and compared after the inner block has ended,
  // when the storage and the objects it listed have been destroyed. Comparing inside the block
  // would count records still in use.
  std::size_t allocations = platform::vds::outstanding_allocations();
  {
    SCOPED_TRACE("Virtual Disk Service");
    vds_storage vds(L"", L"", L"", L"");
    expect_same_view(device, vds, true);
  }
  EXPECT_EQ(platform::vds::outstanding_allocations(), allocations);  // every record freed
  {
    SCOPED_TRACE("Storage Management API with the Virtual Disk Service");
    // The constructor chooses the companion from the factory parts, so the service is installed
    // just for that one call. The old parts are put back before the first ASSERT, because a failed
    // one leaves the test and would otherwise let the changed parts reach later tests.
    auto old = get_storage_factory_parts();
    install_vds_storage();
    msft_storage msft(L"", L"", L"", L"");
    set_storage_factory_parts(old);
    ASSERT_TRUE(msft.vds_companion);
    ASSERT_FALSE(msft.cimv2_companion);
    expect_same_view(device, msft, true);
    // Disks that the API lists must stay the API's objects, even though the service could supply
    // its own for the same number.
    EXPECT_TRUE(std::dynamic_pointer_cast<msft_disk>(msft.get_disk(1)));
  }
}

// What blkid finds in the byte range of an image (TYPE, LABEL, ...).
std::map<std::string, std::string> probe(const std::filesystem::path& image, std::uint64_t offset,
                                         std::uint64_t size) {
  // blkid's exit status is not looked at. Where it recognises nothing it prints no tags, the map
  // is empty, and tags["TYPE"] reads as an empty string, which the ReFS check relies on.
  std::string out;
  // The -p option reads the image itself rather than a cache, and -O and -S limit the search to
  // one partition's bytes. A file system elsewhere in the image is therefore not mistaken for the
  // one asked for.
  velmor_test::sh("blkid -p -o export -O " + std::to_string(offset) + " -S " + std::to_string(size) + " " +
                      velmor_test::quoted(image),
                  &out);
  std::map<std::string, std::string> tags;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first equals sign, so that a value may contain more of them: "LABEL=a=b" gives
    // the tag LABEL with the value "a=b". Lines without one are skipped.
    auto eq = line.find('=');
    if (eq != std::string::npos) tags[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return tags;
}

// Finds a volume by where its partition begins: the partition at the offset has the volume's path
// among its access paths. It lists afresh at each call, so the result shows the present state. The
// pointer is empty when no partition starts there or none of its paths names a volume.
std::shared_ptr<storage::volume> volume_at(msft_storage& s, std::uint32_t disk, std::uint64_t offset) {
  for (auto& p : s.get_partitions(disk))
    if (p->offset() == offset)
      for (auto& v : s.get_volumes(disk))
        for (auto& path : p->access_paths())
          if (path == v->path()) return v;
  return {};
}

TEST_F(msft_storage_test, gpt_disk_is_initialised_partitioned_and_formatted) {
  auto image = make_blank_disk(0, 96 * MiB);
  msft_storage s(L"", L"", L"", L"");
  auto disk = s.get_disk(0);
  ASSERT_TRUE(disk);
  // The partition styles are 0 for a disk without a table, 1 for MBR and 2 for GPT, in initialize
  // as well as here.
  EXPECT_EQ(disk->partition_style(), 0);
  ASSERT_TRUE(disk->initialize(2));
  EXPECT_EQ(disk->partition_style(), 2);  // the disk took over its new state
  auto table = velmor_test::read_sfdisk_json(image);
  EXPECT_EQ(table.label, "gpt");
  EXPECT_TRUE(table.partitions.empty());

  // A size of 32 MiB is asked for with no offset, alignment or type, and with automatic letter
  // assignment. The checks below show the defaults: the place is 1 MiB and the type is basic data.
  auto first = disk->create_partition(32 * MiB, false, 0, 0, L"", true, 0, L"", false, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset(), 1 * MiB);
  EXPECT_EQ(first->size(), 32 * MiB);
  EXPECT_EQ(first->drive_letter(), L"C");
  // With the maximum flag set the size 0 is ignored and the partition takes what is left. Its type
  // is given in braces and lower case, while sfdisk shows it bare and in upper case.
  auto rest = disk->create_partition(0, true, 0, 0, L"", true, 0, L"{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}", false, false);
  ASSERT_TRUE(rest);
  table = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[0].start, 2048u);
  EXPECT_EQ(table.partitions[0].size, 32 * MiB / 512);
  EXPECT_EQ(table.partitions[0].type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_EQ(table.partitions[1].type, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  // The second partition follows the first without a gap: 2048 + 65536 = sector 67584, which is 33
  // MiB. The format rows below use that offset.
  EXPECT_EQ(table.partitions[1].start, 2048u + 32 * MiB / 512);
  // This is the partition's unique identifier, not its type. It must be the one written to the
  // image, not one made up for the object.
  EXPECT_EQ(plain_guid(first->guid()), plain_guid(platform::utf8_to_wide(table.partitions[0].uuid)));

  // One format to run: the offset that picks the partition, the file system and label asked for,
  // and the name under which blkid knows that file system.
  struct row {
    std::uint64_t offset;
    const wchar_t* fs;
    const wchar_t* label;
    const char* blkid_type;
  };
  // The third row formats the first partition again, from NTFS to exFAT. What blkid reports after
  // it shows that the earlier file system no longer determines the type.
  for (const row& r : {row{1 * MiB, L"NTFS", L"DATA", "ntfs"}, row{33 * MiB, L"FAT32", L"ESP", "vfat"},
                       row{1 * MiB, L"exFAT", L"MEDIA", "exfat"}}) {
    SCOPED_TRACE(r.blkid_type);
    auto v = volume_at(s, 0, r.offset);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->format(r.fs, r.label, 0, false, true, false, false, false, false, false));
    EXPECT_EQ(v->file_system_label(), r.label);  // from the formatted instance, without listing again
    EXPECT_EQ(v->file_system(), r.fs);
    // The probe needs the partition's length. The first is 32 MiB as requested; the second took
    // the remaining space, so its length comes from the table, in sectors.
    std::uint64_t size = r.offset == 1 * MiB ? 32 * MiB : table.partitions[1].size * 512;
    auto tags = probe(image, r.offset, size);
    EXPECT_EQ(tags["TYPE"], r.blkid_type);
    EXPECT_EQ(tags["LABEL"], platform::wide_to_utf8(r.label));
  }

  // ReFS has no tool here: it is recorded and the old file system is gone.
  auto v = volume_at(s, 0, 1 * MiB);
  // The name is given in lower case and comes back as "ReFS", so the spelling reported is not
  // simply the caller's.
  ASSERT_TRUE(v->format(L"refs", L"POOL", 0, false, true, false, false, true, false, false));
  EXPECT_EQ(v->file_system(), L"ReFS");
  EXPECT_EQ(volume_at(s, 0, 1 * MiB)->file_system_label(), L"POOL");
  EXPECT_TRUE(probe(image, 1 * MiB, 32 * MiB)["TYPE"].empty());
}

TEST_F(msft_storage_test, mbr_disk_gets_primary_partitions_with_letters_and_the_active_flag) {
  auto image = make_blank_disk(0);
  msft_storage s(L"", L"", L"", L"");
  auto disk = s.get_disk(0);
  ASSERT_TRUE(disk->initialize(1));
  EXPECT_EQ(disk->partition_style(), 1);
  // An MBR disk is identified by its signature, so initialising has to give it one that is not
  // zero.
  EXPECT_NE(disk->signature(), 0u);
  // The letter F is asked for by name, so automatic assignment is off. The type is 7 and the last
  // argument makes the partition active.
  auto a = disk->create_partition(8 * MiB, false, 0, 0, L"F", false, 7, L"", false, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->drive_letter(), L"F");
  EXPECT_TRUE(a->is_active());
  {
    // Level 2 is used here because the expected line is a warning. The refusals further down are
    // errors and are captured with level 1.
    velmor_test::log_capture log(2);
    // The letter is taken: the partition is made without it, with a warning.
    auto b = disk->create_partition(8 * MiB, false, 16 * MiB, 0, L"F", false, 0x0C, L"", false, false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->drive_letter(), L"");
    // The requested offset is kept although free space begins earlier: the first partition ends at
    // 9 MiB. In the table this is sector 32768.
    EXPECT_EQ(b->offset(), 16 * MiB);
    EXPECT_TRUE(log.contains(L"Warning (42002) : The requested access path is already in use."));
  }
  auto table = velmor_test::read_sfdisk_json(image);
  EXPECT_EQ(table.label, "dos");
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_TRUE(table.partitions[0].bootable);
  EXPECT_EQ(table.partitions[0].type, "7");
  EXPECT_EQ(table.partitions[0].start, 2048u);
  EXPECT_FALSE(table.partitions[1].bootable);
  EXPECT_EQ(table.partitions[1].type, "c");
  EXPECT_EQ(table.partitions[1].start, 16 * MiB / 512);

  // Too large a partition and a second initialisation are refused by the API.
  velmor_test::log_capture log(1);
  // The disk has 64 MiB in total, so 512 MiB cannot fit wherever the free space lies.
  EXPECT_FALSE(disk->create_partition(512 * MiB, false, 0, 0, L"", true, 7, L"", false, false));
  EXPECT_TRUE(log.contains(L"Error (40000) - Not enough available capacity."));
  EXPECT_FALSE(disk->initialize(2));
  EXPECT_TRUE(log.contains(L"Error (41001) - The disk has already been initialized. (0x00000000)"));
  auto v = volume_at(s, 0, 1 * MiB);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->format(L"HPFS", L"", 0, false, true, false, false, false, false, false));
  EXPECT_TRUE(log.contains(L"Error (The specified file system is not supported(43001))"));
  // The table read from the image still has the two partitions, so the refused calls above added
  // and removed none.
  EXPECT_EQ(velmor_test::read_sfdisk_json(image).partitions.size(), 2u);
}

// Each method's refusal, injected, gives the failure result and its line.
TEST_F(msft_storage_test, refused_methods_fail_with_their_error_lines) {
  make_gpt_disk(0);
  msft_storage s(L"", L"", L"", L"");
  // The objects are fetched before anything is injected. The refusal then meets the method under
  // test and not the preparation.
  auto disk = s.get_disk(0);
  auto partition = s.get_partitions(0).front();
  auto volume = s.get_volumes(0).front();
  // The class and method to refuse, the value they return, the call that meets it and the text
  // expected in the log. The text may be just the beginning of the line, as it is searched for
  // within the log.
  struct row {
    const wchar_t* cls;
    const wchar_t* method;
    std::uint32_t value;
    std::function<bool()> call;  // true when the call reported failure
    const wchar_t* line;
  };
  // set_attributes of a partition returns the code itself, while the other methods return false on
  // failure. The lambdas turn both into one meaning, true for a reported failure. The two Format
  // rows show that different codes bring different explanations into the line.
  std::vector<row> rows = {
      {L"MSFT_Disk", L"Offline", 4, [&] { return !disk->offline(); }, L"Error (4) - Injected failure of MSFT_Disk.Offline (0x00000000)"},
      {L"MSFT_Disk", L"SetAttributes", 40001, [&] { return !disk->set_read_only_flag(); }, L"Error (40001) - Injected"},
      {L"MSFT_Disk", L"Initialize", 41001, [&] { return !disk->initialize(1); }, L"Error (41001) - Injected"},
      {L"MSFT_Disk", L"CreatePartition", 40000,
       [&] { return !disk->create_partition(MiB, false, 0, 0, L"", true, 0, L"", false, false); },
       L"Error (40000) - Injected failure of MSFT_Disk.CreatePartition"},
      {L"MSFT_Partition", L"SetAttributes", 5, [&] { return partition->set_attributes(true, false, false, false) == 5; },
       L"Error (5) - Injected"},
      {L"MSFT_Volume", L"Format", 43001,
       [&] { return !volume->format(L"NTFS", L"", 0, false, true, false, false, false, false, false); },
       L"Error (The specified file system is not supported(43001)) - Injected failure of MSFT_Volume.Format"},
      {L"MSFT_Volume", L"Format", 43006,
       [&] { return !volume->format(L"ReFS", L"", 0, false, true, false, false, false, false, false); },
       L"Error (Cannot perform the requested operation when the drive is read only(43006))"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.line);
    platform::wmi::inject_storage_method_result(r.cls, r.method, r.value);
    // The capture is made anew for each row, so a line logged by an earlier row cannot satisfy a
    // later one.
    velmor_test::log_capture log(1);
    EXPECT_TRUE(r.call());
    EXPECT_TRUE(log.contains(r.line));
  }
  // Nothing changed on the disk.
  EXPECT_FALSE(s.get_disk(0)->is_offline());
  EXPECT_FALSE(s.get_disk(0)->is_read_only());
}

TEST_F(msft_storage_test, disk_state_changes_are_skipped_when_the_cached_state_matches) {
  make_gpt_disk(0);
  msft_storage s(L"", L"", L"", L"");
  auto disk = s.get_disk(0);
  // An injected refusal is not met: the disk is online already.
  platform::wmi::inject_storage_method_result(L"MSFT_Disk", L"Online", 4);
  // Success in spite of the injected refusal shows that the method was not called: the object
  // compares its cached state first. The same shortcut applies to clearing a read-only flag that
  // is not set.
  EXPECT_TRUE(disk->online());
  EXPECT_TRUE(disk->clear_read_only_flag());
  // The refusal for Online was not used up. Left in place, it would make the real change from
  // offline to online below fail.
  platform::wmi::clear_storage_method_injections();

  ASSERT_TRUE(disk->offline());
  EXPECT_TRUE(disk->is_offline());
  // Looks at the disk table directly, so the change is confirmed apart from what the disk object
  // says about itself.
  EXPECT_TRUE(pd::find_disk(0)->offline);
  EXPECT_TRUE(s.get_volumes(0).empty());  // an offline disk shows no volumes
  ASSERT_TRUE(disk->online());
  ASSERT_TRUE(disk->set_read_only_flag());
  EXPECT_TRUE(pd::find_disk(0)->read_only);
  ASSERT_TRUE(disk->clear_read_only_flag());
  EXPECT_FALSE(pd::find_disk(0)->read_only);

  // Partition attributes land in the GPT entry: all four are written.
  auto p = s.get_partitions(0)[1];
  // The second partition was created with attribute bits 62 and 63, so it starts out hidden and
  // without a default letter.
  EXPECT_TRUE(p->is_hidden());
  // The first argument is the read-only flag. The three false values are written too, so a caller
  // who wants to change one attribute must pass the present values of the others: here hidden and
  // no-default-letter are lost.
  EXPECT_EQ(p->set_attributes(true, false, false, false), 0u);
  EXPECT_TRUE(p->is_hidden());  // the object is not re-read
  auto again = s.get_partitions(0)[1];
  EXPECT_TRUE(again->is_read_only());
  EXPECT_FALSE(again->is_hidden());
  EXPECT_FALSE(again->no_default_drive_letter());
}

TEST_F(msft_storage_test, ui_numbers_come_from_this_machine_only) {
  make_gpt_disk(0);
  {
    msft_storage s(L"", L"", L"", L"");
    // A listing looks up the UI numbers, while the lookup of a single disk leaves the number at
    // 0xFFFFFFFF, which stands for unknown.
    EXPECT_EQ(s.get_disks().front()->ui_number(), 1u);
    EXPECT_EQ(s.get_disk(0)->ui_number(), 0xFFFFFFFFu);
    // A listed disk takes over the state of the single-disk lookup after
    // one of its own operations, and with it the lookup's unknown number.
    auto listed = s.get_disks().front();
    ASSERT_EQ(listed->ui_number(), 1u);
    ASSERT_TRUE(listed->offline());
    EXPECT_EQ(listed->ui_number(), 0xFFFFFFFFu);
    EXPECT_TRUE(listed->is_offline());
    ASSERT_TRUE(listed->online());
  }
  // A remote host with a disk numbered like one of ours.
  auto& remote = platform::wmi::repository::remote(L"farhost");
  // The far host has a disk numbered 0, as this machine has. If the UI number were looked up by
  // disk number alone, the local disk's number 1 would be given to the remote disk.
  auto& ns = remote.ns(L"root\\Microsoft\\Windows\\Storage");
  auto disk = ns.new_instance(L"MSFT_Disk");
  disk->set(L"ObjectId", L"remote-disk-0").set(L"Number", 0u).set(L"Size", std::uint64_t{1} << 30);
  ns.put_instance(disk);
  auto& cimv2 = remote.ns(L"root\\cimv2");
  // The geometry comes from the CIMV2 drive whose Index equals the disk's Number. The 32 sectors
  // per track checked below show that the two were joined.
  auto drive = cimv2.new_instance(L"Win32_DiskDrive");
  drive->set(L"DeviceID", L"\\\\.\\PHYSICALDRIVE0").set(L"Index", 0u).set(L"SectorsPerTrack", 32u);
  cimv2.put_instance(drive);
  msft_storage s(L"farhost", L"", L"", L"");
  auto disks = s.get_disks();
  ASSERT_EQ(disks.size(), 1u);
  // The 1 GiB size belongs to the remote instance; the local disk has 96 MiB. This confirms which
  // host was asked.
  EXPECT_EQ(disks[0]->size(), std::uint64_t{1} << 30);
  EXPECT_EQ(disks[0]->sectors_per_track(), 32u);
  EXPECT_EQ(disks[0]->ui_number(), 0xFFFFFFFFu);
  // A disk without a drive of its index: geometry 0, SCSI address all ones.
  auto lone = ns.new_instance(L"MSFT_Disk");
  lone->set(L"ObjectId", L"remote-disk-1").set(L"Number", 1u);
  ns.put_instance(lone);
  // A new listing picks up the instance just added. Each value that would have come from the
  // missing drive has its own default, and the SCSI port, target and unit are 16 bits wide, unlike
  // the bus.
  auto d1 = s.get_disks()[1];
  EXPECT_EQ(d1->sectors_per_track(), 0u);
  EXPECT_EQ(d1->scsi_bus(), 0xFFFFFFFFu);
  EXPECT_EQ(d1->scsi_port(), 0xFFFF);
  EXPECT_EQ(d1->scsi_target_id(), 0xFFFF);
  EXPECT_EQ(d1->scsi_logical_unit(), 0xFFFF);
}

// The in-parameters each call carries, by its arguments and the disk's style.
TEST_F(msft_storage_test, method_calls_carry_the_parameters_their_arguments_ask_for) {
  make_gpt_disk(0);
  make_blank_disk(1);
  msft_storage s(L"", L"", L"", L"");
  using platform::wmi::last_storage_method_parameters;
  using names = std::vector<std::wstring>;
  auto volume = s.get_volumes(0).front();
  for (auto fs : {L"ReFS", L"refs"}) {
    // The call is refused on purpose. Its parameters are still recorded, and the volume stays as
    // it was and can serve for the next case.
    platform::wmi::inject_storage_method_result(L"MSFT_Volume", L"Format", 1);
    // The option flags passed here are the same as in the NTFS call below, so the file system
    // alone decides what is sent. ReFS carries the integrity setting and leaves out compression,
    // short names and large file records, and its name is matched without regard to case.
    volume->format(fs, L"L", 0, false, false, true, true, true, true, false);
    EXPECT_EQ(last_storage_method_parameters(L"MSFT_Volume", L"Format"),
              (names{L"FileSystem", L"FileSystemLabel", L"AllocationUnitSize", L"Full", L"Force", L"SetIntegrityStreams",
                     L"DisableHeatGathering"}));
  }
  platform::wmi::inject_storage_method_result(L"MSFT_Volume", L"Format", 1);
  // With NTFS it is the other way round: compression, short names and large file records are sent,
  // and the integrity setting is left out although it was asked for.
  volume->format(L"NTFS", L"L", 0, false, false, true, true, true, true, false);
  EXPECT_EQ(last_storage_method_parameters(L"MSFT_Volume", L"Format"),
            (names{L"FileSystem", L"FileSystemLabel", L"AllocationUnitSize", L"Full", L"Force", L"Compress",
                   L"ShortFileNameSupport", L"UseLargeFRS", L"DisableHeatGathering"}));

  // The arguments that vary from case to case, then the exact list of parameter names, in order,
  // that the call must carry.
  struct row {
    std::uint32_t disk;
    bool maximum;
    std::uint64_t offset;
    std::uint32_t alignment;
    const wchar_t* letter;
    bool assign;
    names sent;
  };
  // UseMaximumSize replaces Size. Offset and Alignment are left out when 0. A letter is sent only
  // without automatic assignment, so the third row asks for G and sends AssignDriveLetter instead.
  // A GPT disk gets GptType even though the type passed is empty. The MBR type 7 and the active
  // flag are passed in each row but sent in none, as neither disk is MBR.
  for (const row& r : {
           row{0, true, 0, 0, L"", false, {L"UseMaximumSize", L"AssignDriveLetter", L"GptType", L"IsHidden"}},
           row{0, false, 0, 0, L"G", false, {L"Size", L"DriveLetter", L"GptType", L"IsHidden"}},
           row{0, false, 4 * MiB, 4096, L"G", true,
               {L"Size", L"Offset", L"Alignment", L"AssignDriveLetter", L"GptType", L"IsHidden"}},
           row{1, false, 0, 0, L"", true, {L"Size", L"AssignDriveLetter", L"IsHidden"}},  // raw: no type
       }) {
    platform::wmi::inject_storage_method_result(L"MSFT_Disk", L"CreatePartition", 1);
    // The disk is fetched anew for each row, and the refused call creates nothing, so the rows do
    // not influence each other.
    s.get_disk(r.disk)->create_partition(0, r.maximum, r.offset, r.alignment, r.letter, r.assign, 7, L"", false, true);
    EXPECT_EQ(last_storage_method_parameters(L"MSFT_Disk", L"CreatePartition"), r.sent);
  }
}

TEST_F(msft_storage_test, cimv2_objects_answer_by_index_volume_path_and_cache) {
  make_gpt_disk(0);
  win32_storage w(L"", L"", L"", L"");
  auto drives = w.get_disk_drives();
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0]->get_index(), 0u);
  EXPECT_EQ(drives[0]->get_device_id(), L"\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(drives[0]->get_scsi_port(), 2);
  EXPECT_EQ(drives[0]->get_serial_number(), L"VLM1000");
  EXPECT_EQ(drives[0]->get_partitions(), 3u);
  EXPECT_EQ(drives[0]->get_capability_descriptions().size(), 2u);
  EXPECT_EQ(drives[0]->get_signature(), 0u);  // null on a GPT disk
  // A lookup by an index that no drive has gives an empty pointer, not an exception.
  EXPECT_TRUE(w.get_disk_drive(0));
  EXPECT_FALSE(w.get_disk_drive(7));

  auto name = pd::list_volumes().front().name;
  // The lookup goes by volume name, not by mount point, so a drive root finds nothing.
  EXPECT_FALSE(w.get_volume(L"C:\\"));
  // Volume names end in a backslash, but callers may have either form. Both must lead to the
  // volume, whose device identifier has the backslash.
  auto with = w.get_volume(name), without = w.get_volume(name.substr(0, name.size() - 1));
  ASSERT_TRUE(with);
  ASSERT_TRUE(without);
  EXPECT_EQ(with->get_device_id(), name);
  EXPECT_EQ(without->get_device_id(), name);
  EXPECT_EQ(with->get_file_system(), L"FAT32");
  EXPECT_EQ(with->get_label(), L"ESP");
  // Quotes and backslashes stay inside the literal.
  EXPECT_FALSE(w.get_volume(L"\\\\?\\x' OR DeviceID <> 'y\\"));

  // Without the cache each listing builds new objects, which the differing pointers show.
  auto first = w.get_volumes(), second = w.get_volumes();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[0], second[0]);
  // The cache is filled by listings made while use_cache is off, too: the flag just decides
  // whether it is read. The answer is therefore the second listing, the latest one made.
  w.use_cache = true;
  auto cached = w.get_volumes();
  EXPECT_EQ(cached[0], second[0]);
  // Clearing empties the cache and also switches its use off, so a caller who wants it must set
  // the flag again.
  w.clear_cache();
  EXPECT_FALSE(w.use_cache);
  EXPECT_EQ(first[0]->get_device_id(), second[0]->get_device_id());  // still usable
  w.use_cache = true;
  // The new pointer cannot equal the old one by chance, because second still holds the old object
  // and its address is not free for reuse.
  EXPECT_NE(w.get_volumes()[0], second[0]);  // an empty cache asks again

  ASSERT_TRUE(pd::add_mount_point(L"K:\\", name));
  auto points = w.get_volume(name)->get_mount_points();
  ASSERT_EQ(points.size(), 1u);
  // The mount point is named as a root with a trailing backslash, while the volume's drive letter
  // has just the colon.
  EXPECT_EQ(points[0]->get_name(), L"K:\\");
  EXPECT_EQ(w.get_volume(name)->get_drive_letter(), L"K:");

  EXPECT_TRUE(with->mount());
  EXPECT_TRUE(with->dismount(true, false));
  platform::wmi::inject_storage_method_result(L"Win32_Volume", L"Dismount", 2);
  velmor_test::log_capture log(1);
  EXPECT_FALSE(with->dismount(false, false));
  // Counted, not just searched for: the refusal must be logged once, and the successful dismount
  // before it came before the capture.
  EXPECT_EQ(log.count(L"Error (2) - (0x00000000)"), 1u);
  // Both parameters are sent although both arguments are false, so leaving one out is not how
  // false is expressed.
  EXPECT_EQ(platform::wmi::last_storage_method_parameters(L"Win32_Volume", L"Dismount"),
            (std::vector<std::wstring>{L"Force", L"Permanent"}));
}

// The classes answer from the disk images at every query: what another
// process writes to an image is what the next listing shows.
TEST_F(msft_storage_test, listings_follow_changes_made_by_another_process) {
  auto image = make_blank_disk(0);
  msft_storage s(L"", L"", L"", L"");
  // The disk is read before the other process writes to it. A value remembered from this query
  // would show up as style 0 after the change.
  EXPECT_EQ(s.get_disk(0)->partition_style(), 0);
  std::string out;
  // sgdisk runs as a process of its own and writes straight to the image, and none of the
  // back-end's methods are involved. Its output goes into the failure message.
  ASSERT_EQ(velmor_test::sh("sgdisk -o -n1:2048:+8M -t1:0700 " + velmor_test::quoted(image), &out), 0) << out;
  s.rescan();
  auto disk = s.get_disk(0);
  EXPECT_EQ(disk->partition_style(), 2);
  ASSERT_EQ(disk->get_partitions().size(), 1u);
  EXPECT_EQ(disk->get_partitions()[0]->size(), 8 * MiB);
  // The new partition has no file system, yet it counts as a volume.
  EXPECT_EQ(s.get_volumes(0).size(), 1u);
  // And what this process writes, sfdisk reads from a process of its own.
  ASSERT_TRUE(disk->create_partition(4 * MiB, false, 0, 0, L"", false, 0, L"", true, false));
  auto table = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(table.partitions.size(), 2u);
  // The partition is placed right behind the first: 2048 + 16384 = sector 18432.
  EXPECT_EQ(table.partitions[1].start, 2048u + 8 * MiB / 512);
  EXPECT_NE(table.partitions[1].attrs.find("GUID:62"), std::string::npos);  // hidden
}

// ---- the Virtual Disk Service back-end on its own ---------------------------

using vds_storage_test = msft_storage_test;

// Turns the storage exception of a call into its diagnostic text, so that a test can search it.
// Other exception types pass through and fail the test. A call that does not throw gives a text
// that none of the expected messages occurs in.
std::wstring message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const storage::exception& e) {
    return get_diagnostic_message(&e);
  }
  return L"(no exception)";
}

TEST_F(vds_storage_test, lists_pack_disks_before_unallocated_ones_and_frees_what_the_service_allocated) {
  // The disk without a table gets the lower number on purpose. Sorting by number would put it
  // first, so the order checked below can only come from the packs.
  make_blank_disk(0);
  make_gpt_disk(1);
  std::size_t allocations = platform::vds::outstanding_allocations();
  {
    vds_storage s(L"", L"", L"", L"");
    auto disks = s.get_disks();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0]->number(), 1u);  // the pack's disk first
    EXPECT_EQ(disks[1]->number(), 0u);
    EXPECT_EQ(disks[1]->partition_style(), 0);
    EXPECT_EQ(disks[0]->unique_id(), L"VLM1001");
    // Whole cylinders of 63 sectors, 255 heads and 512 bytes: 100663296 / 8225280 is 12 after the
    // integer division drops the rest.
    EXPECT_EQ(disks[0]->cylinders(), 96 * MiB / (63 * 255 * 512));
    EXPECT_EQ(disks[0]->signature(), 0u);  // a GPT disk has no signature
    EXPECT_FALSE(disks[0]->guid().empty());
    EXPECT_TRUE(s.get_partitions(0).empty());  // nothing of the unallocated disk
    EXPECT_EQ(s.get_partitions().size(), 3u);
    // An unknown disk number is not an error: the lookup gives an empty pointer and the volume
    // listing an empty list.
    EXPECT_FALSE(s.get_disk(9));
    EXPECT_TRUE(s.get_volumes(9).empty());
    {
      velmor_test::log_capture log(1);
      // The unallocated disk refuses both changes by returning false and logging a line for each,
      // without an exception. That makes the count of two.
      EXPECT_FALSE(disks[1]->initialize(2));
      EXPECT_FALSE(disks[1]->create_partition(MiB, false, 0, 0, L"", true, 7, L"", false, false));
      EXPECT_EQ(log.count(L"This function is not implemented."), 2u);
    }
    auto volumes = s.get_volumes(1);
    ASSERT_EQ(volumes.size(), 3u);
    // The result is a list of lists. This simple volume has one inner list with one extent, which
    // covers the first partition: 40 MiB from 1 MiB on, beginning at the volume's own offset 0.
    auto extents = volumes[0]->extents();
    ASSERT_EQ(extents.size(), 1u);
    ASSERT_EQ(extents[0].size(), 1u);
    EXPECT_EQ(extents[0][0].disk_number, 1);
    EXPECT_EQ(extents[0][0].volume_offset, 0u);
    EXPECT_EQ(extents[0][0].disk_offset, 1 * MiB);
    EXPECT_EQ(extents[0][0].length, 40 * MiB);
  }
  // Compared after the block, when the storage, its disks and its volumes are gone and their
  // records should have been given back.
  EXPECT_EQ(platform::vds::outstanding_allocations(), allocations);
}

TEST_F(vds_storage_test, format_waits_for_the_service_and_reports_its_result) {
  auto image = make_gpt_disk(0);
  vds_storage s(L"", L"", L"", L"");
  // The third volume is the exFAT one, 16 MiB at offset 65 MiB, which is the range probed below.
  auto volume = s.get_volumes(0)[2];
  // The request is accepted, then the format fails: that is a failure.
  platform::vds::inject_vds_failure(L"FormatResult", platform::E_FAIL);
  EXPECT_FALSE(volume->format(L"ntfs", L"X", 0, false, true, false, false, false, false, false));
  EXPECT_FALSE(volume->format(L"UDF", L"X", 0, false, true, false, false, false, false, false));
  // This differs from the first call just in its label. It succeeds because the injected result no
  // longer applies.
  ASSERT_TRUE(volume->format(L"ntfs", L"VDSVOL", 0, false, true, false, false, false, false, false));
  // The place is taken from the volume's own extents, so the test also ties the service's volume
  // to its bytes in the image.
  auto tags = probe(image, volume->extents()[0][0].disk_offset, 16 * MiB);
  EXPECT_EQ(tags["TYPE"], "ntfs");
  EXPECT_EQ(tags["LABEL"], "VDSVOL");
  // A fresh listing is used, so the label must come from the service and not from the object that
  // did the formatting.
  EXPECT_EQ(s.get_volumes(0)[2]->file_system_label(), L"VDSVOL");
  // The name is in capitals, the label is empty and the fourth argument asks for a full format.
  // The probe below computes the offset by hand: 1 + 40 + 24 = 65 MiB.
  ASSERT_TRUE(s.get_volumes(0)[2]->format(L"EXFAT", L"", 0, true, true, false, false, false, false, false));
  EXPECT_EQ(probe(image, 1 * MiB + 64 * MiB, 16 * MiB)["TYPE"], "exfat");

  platform::vds::inject_vds_failure(L"Dismount", platform::vds::VDS_E_VOLUME_TEMPORARILY_DISMOUNTED);
  // The service's answer that the volume is temporarily dismounted is a failure code, yet the
  // method treats it as success.
  EXPECT_TRUE(volume->dismount(false, false));
  platform::vds::inject_vds_failure(L"Mount", platform::S_FALSE);
  // S_FALSE counts as failure here although a test with SUCCEEDED would accept it, so the method
  // compares more strictly. The second call succeeds, because the injected result serves a single
  // call.
  EXPECT_FALSE(volume->mount());
  EXPECT_TRUE(volume->mount());
}

TEST_F(vds_storage_test, disk_and_partition_changes_reach_the_disk_table_and_the_image) {
  auto image = make_gpt_disk(0);
  make_mbr_disk(1);
  vds_storage s(L"", L"", L"", L"");
  auto disk = s.get_disk(0);
  ASSERT_TRUE(disk->offline());
  EXPECT_TRUE(disk->is_offline());
  EXPECT_TRUE(pd::find_disk(0)->offline);
  // An offline disk reports no geometry, so the cylinders fall to 0 along with the state change.
  EXPECT_EQ(disk->cylinders(), 0u);
  ASSERT_TRUE(disk->online());
  ASSERT_TRUE(disk->set_read_only_flag());
  EXPECT_TRUE(disk->is_read_only());
  ASSERT_TRUE(disk->clear_read_only_flag());
  EXPECT_FALSE(pd::find_disk(0)->read_only);

  // The hidden data partition is made visible through its volume's flags.
  auto p = s.get_partitions(0)[1];
  // The precondition is checked first; without it the test would pass on a partition that had been
  // visible from the start.
  ASSERT_TRUE(p->is_hidden());
  EXPECT_EQ(p->set_attributes(false, false, false, false), 0u);
  auto entry = velmor_test::read_sfdisk_json(image).partitions[1];
  // The change is read from the GPT entry in the image, where GUID:62 is the hidden bit.
  EXPECT_EQ(entry.attrs.find("GUID:62"), std::string::npos);
  EXPECT_FALSE(s.get_partitions(0)[1]->is_hidden());

  // Making an MBR partition active is not offered.
  velmor_test::log_capture log(1);
  // The second partition of the MBR disk is the FAT32 primary. The call asks for the active flag
  // and gets the code 1 and a log line instead of an exception.
  auto fat = s.get_partitions(1)[1];
  ASSERT_FALSE(fat->is_active());
  EXPECT_EQ(fat->set_attributes(false, false, true, false), 1u);
  EXPECT_TRUE(log.contains(L"set_attributes for vds_partition is not implemented."));
  EXPECT_EQ(fat->mbr_type(), 0x0C);
  EXPECT_EQ(fat->gpt_type(), L"");  // an MBR partition has no GPT type
}

TEST_F(vds_storage_test, service_failures_raise_the_storage_exception_with_their_text) {
  make_gpt_disk(0);
  make_blank_disk(1);
  using platform::vds::inject_vds_failure;
  // The literal does not fit a signed 32-bit value, hence the cast. Its top bit is set, which
  // makes it a failure code.
  const HRESULT failed = static_cast<HRESULT>(0x80042401);
  // The failure is injected inside the lambda, right before the constructor that has to meet it.
  // As the constructor throws, no storage object comes into being.
  EXPECT_NE(message_of([&] {
              inject_vds_failure(L"LoadService", failed);
              vds_storage s(L"", L"", L"", L"");
            }).find(L"LoadService failed."),
            std::wstring::npos);
  // A remote host's service cannot be reached here.
  EXPECT_NE(message_of([&] { vds_storage s(L"farhost", L"CORP", L"admin", L"pw"); }).find(L"failed."),
            std::wstring::npos);

  vds_storage s(L"", L"", L"", L"");
  // The service method to fail, the call that leads to it, and the text that must appear in the
  // exception's message.
  struct row {
    const wchar_t* method;
    std::function<void()> call;
    const wchar_t* text;
  };
  // The rows share one storage object, so each also shows that the failure before it left the
  // object usable. QueryProviders appears twice because disks and volumes both start from the
  // providers.
  std::vector<row> rows = {
      {L"QueryProviders", [&] { s.get_disks(); }, L"QueryProviders failed."},
      {L"QueryProviders", [&] { s.get_volumes(); }, L"QueryProviders failed."},
      {L"QueryUnallocatedDisks", [&] { s.get_disks(); }, L"QueryUnallocatedDisks failed."},
      {L"QueryDisks", [&] { s.get_disks(); }, L"QueryDisks failed."},
      {L"QueryVolumes", [&] { s.get_volumes(); }, L"QueryVolumes failed."},
      {L"Reenumerate", [&] { s.rescan(); }, L"_vds->Reenumerate failed."},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    inject_vds_failure(r.method, failed);
    std::wstring m = message_of(r.call);
    EXPECT_NE(m.find(r.text), std::wstring::npos) << m;
  }
  // Removes whatever a row may have left unused, so that the pack query below is the one thing
  // that fails.
  platform::vds::clear_vds_failures();
  // A failed pack query only drops the provider's packs.
  inject_vds_failure(L"QueryPacks", failed);
  EXPECT_EQ(s.get_disks().size(), 1u);  // the unallocated one
  // The same call without a failure lists both disks again, so the shortened list was not kept.
  EXPECT_EQ(s.get_disks().size(), 2u);
}

// A named host is reached by a remote activation that carries the account
// (its COAUTHINFO only with a password), and every proxy gets the account's
// blanket. A name of this machine is served by its own service; another
// host cannot be reached from here and is refused with the system's error
// and its reason.
TEST_F(vds_storage_test, a_named_host_is_activated_with_its_account_and_only_this_machine_answers) {
  make_gpt_disk(0);
  make_blank_disk(1);
  // Activations and blankets are recorded for the whole process, so the records have to be emptied
  // before the local case can show that it adds none.
  platform::clear_remote_activations();
  platform::vds::clear_blankets();
  std::size_t local_disks = 0;
  {
    // With an empty host the service is opened without remote activation and without blankets. The
    // number of disks seen this way is the measure for the rows that name this machine.
    vds_storage s(L"", L"", L"", L"");
    local_disks = s.get_disks().size();
  }
  EXPECT_TRUE(platform::remote_activations().empty());
  EXPECT_TRUE(platform::vds::blankets().empty());

  struct row {
    const wchar_t *host, *domain, *user, *password;
    // Whether the back-end can be built and used as a whole. This is not the same as a successful
    // activation, which one of the refused rows also reaches.
    bool served;
  } rows[] = {
      {L"localhost", L"", L"", L"", true},
      {L"127.0.0.1", L"", L"", L"", true},
      // (This machine's management service refuses an account, as Windows
      // does: the back-end ends after its VDS connection.)
      {L"localhost", L"CORP", L"admin", L"pw", false},
      {L"farhost", L"CORP", L"admin", L"pw", false},
      {L"farhost", L"CORP", L"admin", L"", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(platform::wide_to_utf8(std::wstring(r.host) + L" " + r.user + L"/" + r.password));
    platform::clear_remote_activations();
    platform::vds::clear_blankets();
    velmor_test::log_capture log(1);
    std::wstring failure;
    // The constructor and the listing are both inside the try block, so an error from either ends
    // up in the text. An empty text means that the row was served.
    try {
      vds_storage s(r.host, r.domain, r.user, r.password);
      EXPECT_EQ(s.get_disks().size(), local_disks);
    } catch (...) {
      failure = tessel::get_diagnostic_message(std::current_exception());
    }
    EXPECT_EQ(failure.empty(), r.served) << platform::wide_to_utf8(failure);
    const auto activations = platform::remote_activations();
    // Exactly one activation is expected, whether it succeeds or not, so a refused host is not
    // tried again in another way.
    ASSERT_EQ(activations.size(), 1u);
    const auto& a = activations[0];
    EXPECT_EQ(a.server, r.host);
    EXPECT_EQ(a.context, platform::CLSCTX_REMOTE_SERVER);
    // An account without a password sends no authentication data with the activation, which the
    // farhost row with an empty password covers. There are then no fields to check.
    const bool with_password = *r.password != 0;
    EXPECT_EQ(a.auth_info, with_password);
    if (with_password) {
      EXPECT_EQ(a.authn_service, platform::RPC_C_AUTHN_DEFAULT);
      EXPECT_EQ(a.authz_service, platform::RPC_C_AUTHZ_NONE);
      EXPECT_EQ(a.principal, std::wstring(L"RPCSS/") + r.host);
      EXPECT_EQ(a.authn_level, platform::RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
      EXPECT_EQ(a.imp_level, platform::RPC_C_IMP_LEVEL_IMPERSONATE);
      EXPECT_EQ(a.capabilities, 1u);
      EXPECT_EQ(a.user, r.user);
      EXPECT_EQ(a.domain, r.domain);
      EXPECT_TRUE(a.password_given);
    }
    // Told apart by host and not by served: localhost with an account is activated and gets its
    // blankets, and fails only afterwards.
    const bool this_machine = std::wstring(r.host) != L"farhost";
    if (this_machine) {
      EXPECT_EQ(a.result, platform::S_OK);
      // The loader, the service and everything listed: each with the account.
      const auto blankets = platform::vds::blankets();
      // Even when the account is refused later, at least two proxies have had their blanket set.
      // Rows without an account set blankets as well, with empty names.
      EXPECT_GE(blankets.size(), 2u);
      for (const auto& b : blankets) {
        EXPECT_EQ(b.authn_level, platform::RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
        EXPECT_EQ(b.imp_level, platform::RPC_C_IMP_LEVEL_IMPERSONATE);
        EXPECT_EQ(b.capabilities, 1u);
        EXPECT_EQ(b.user, r.user);
        EXPECT_EQ(b.domain, r.domain);
        EXPECT_EQ(b.password_given, with_password);
      }
    } else {
      EXPECT_EQ(a.result, platform::RPC_S_SERVER_UNAVAILABLE_HRESULT);
      // 0x800706BA is the system's RPC error 1722 as an HRESULT, the same reason that the log line
      // spells out.
      EXPECT_NE(failure.find(L"CoCreateInstanceEx failed. (0x800706BA)"), std::wstring::npos)
          << platform::wide_to_utf8(failure);
      EXPECT_TRUE(log.contains(L"The Virtual Disk Service of farhost cannot be activated: The RPC server is unavailable."));
      // Without an activated loader there is no proxy to set a blanket on.
      EXPECT_TRUE(platform::vds::blankets().empty());
    }
  }
}

// Only devices whose type has the disk bits (7) are disks, in a pack or
// unallocated; a binary first identifier reads as its bytes in hexadecimal
// without leading zeros.
TEST_F(vds_storage_test, only_disk_devices_are_listed_and_binary_identifiers_read_as_hexadecimal) {
  // One disk for each path through the listing: disk 0 is unallocated and disk 1 lies in a pack.
  make_blank_disk(0);
  make_gpt_disk(1);
  // The reports outlast the storage object. Clearing them in a destructor also covers the case
  // where a failed ASSERT leaves the test early.
  struct reset {
    ~reset() { platform::vds::clear_disk_reports(); }
  } reset_reports;
  vds_storage s(L"", L"", L"", L"");
  // Lists the disks anew at each call, so that it sees the report set just before.
  auto listed = [&](platform::DWORD number) {
    for (auto& d : s.get_disks())
      if (d->number() == number) return true;
    return false;
  };
  // The type counts when its low three bits are all set. 0x17 is 1 0111 and 0x2F is 10 1111 in
  // binary, so both pass with extra bits on top; 6 (110) and 3 (011) each lack one bit and fail.
  struct row {
    platform::DWORD type;
    bool listed;
  } rows[] = {{7, true}, {2, false}, {6, false}, {0x17, true}, {0x2F, true}, {3, false}};
  for (platform::DWORD disk : {0u, 1u})
    for (auto& r : rows) {
      // A report overrides device type, identifier, status and flags, in this order, and
      // std::nullopt leaves a field at the service's own value.
      platform::vds::set_disk_report(disk, {r.type, std::nullopt, std::nullopt, std::nullopt});
      EXPECT_EQ(listed(disk), r.listed) << "disk " << disk << " type " << r.type;
      // The numbers are 0 and 1, so 1 - disk is the other one. Filtering out one device must not
      // take its neighbour along.
      EXPECT_TRUE(listed(1 - disk));
      platform::vds::clear_disk_reports();
    }
  platform::vds::clear_disk_reports();
  platform::vds::set_disk_report(1, {std::nullopt, std::vector<platform::BYTE>{0x00, 0x1F, 0xA0}, std::nullopt, std::nullopt});
  auto d = s.get_disk(1);
  ASSERT_TRUE(d);
  // Each byte is written without padding: 00 gives "0", 1F gives "1f" and A0 gives "a0", together
  // "01fa0" and not "001fa0".
  EXPECT_EQ(d->unique_id(), L"01fa0");
  EXPECT_EQ(s.get_disk(0)->unique_id(), L"VLM1000");  // the serial number's text
}

// The state changes go by the record's bits: a failed or missing disk
// (status bit 2) is offline and is asked to come online; a disk that is
// only currently read-only has its flag cleared.
TEST_F(vds_storage_test, state_changes_follow_the_status_and_flag_bits) {
  make_gpt_disk(0);
  // Both kinds of injected state are cleared on leaving, whether the test runs to its end or an
  // ASSERT stops it.
  struct reset {
    ~reset() {
      platform::vds::clear_disk_reports();
      platform::vds::clear_vds_failures();
    }
  } reset_reports;
  vds_storage s(L"", L"", L"", L"");
  // 4, 5 and 6 are 100, 101 and 110 in binary: they share the bit worth 4, and the other bits do
  // not change the result.
  struct row {
    platform::DWORD status;
    bool offline;
  } rows[] = {{platform::vds::VDS_DS_ONLINE, false}, {4, true}, {5, true}, {6, true}};
  for (auto& r : rows) {
    platform::vds::set_disk_report(0, {std::nullopt, std::nullopt, r.status, std::nullopt});
    auto d = s.get_disk(0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->is_offline(), r.offline) << r.status;
    // The geometry goes with the state: the cylinders are 0 exactly when the disk is offline.
    EXPECT_EQ(d->cylinders() == 0, r.offline) << r.status;
    // A refused Online shows whether the service was asked at all.
    platform::vds::inject_vds_failure(L"Online", platform::E_FAIL);
    // An online disk returns true without asking, so the injected failure stays unused. An offline
    // one asks, meets the failure and returns false.
    EXPECT_EQ(d->online(), !r.offline) << r.status;
    // For the online row the failure is still pending and would otherwise meet the next row's
    // call.
    platform::vds::clear_vds_failures();
  }
  platform::vds::set_disk_report(0, {std::nullopt, std::nullopt, std::nullopt, platform::vds::VDS_DF_CURRENT_READ_ONLY});
  auto d = s.get_disk(0);
  EXPECT_TRUE(d->is_read_only());
  platform::vds::inject_vds_failure(L"ClearFlags", platform::E_FAIL);
  // False here means that the service was asked and refused. Had the method looked for the lasting
  // read-only flag alone, it would have found nothing to clear and returned true.
  EXPECT_FALSE(d->clear_read_only_flag());
}

TEST_F(vds_storage_test, rescan_pauses_two_seconds_between_reenumerate_and_refresh) {
  make_gpt_disk(0);
  vds_storage s(L"", L"", L"", L"");
  // The storage is built before the fake clock takes over, so a wait during its construction could
  // not hang on a clock that nobody advances.
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  // Refresh fails, so the end of the pause shows as the exception.
  platform::vds::inject_vds_failure(L"Refresh", platform::E_FAIL);
  std::wstring message;
  // rescan blocks until the clock moves on, so it needs a thread of its own while the test
  // advances the time.
  std::thread t([&] { message = message_of([&] { s.rescan(); }); });
  // Waits in steps of 1 ms, at most 5000 of them, until the thread has reached its pause.
  // Advancing the clock earlier would not count towards a pause that has not begun.
  for (int i = 0; i < 5000 && clock.blocked() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(clock.blocked(), 1);
  // One millisecond short of the pause: the thread must still be waiting and no message may have
  // arrived. The last millisecond makes it 2000 and releases it.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(clock.blocked(), 1);
  EXPECT_TRUE(message.empty());
  clock.advance(std::chrono::milliseconds(1));
  // The thread writes the message, so it has to be joined before the text is examined.
  t.join();
  EXPECT_NE(message.find(L"_vds->Refresh failed."), std::wstring::npos) << message;
}

// With the service as companion, the API back-end takes its UI numbers
// and geometry from it, and the service's disks that the API does not
// list come as the service's own objects.
TEST_F(vds_storage_test, storage_management_api_uses_the_service_as_companion) {
  make_gpt_disk(0);
  // As in the comparison test, the service is installed just while the constructor picks its
  // companion, and the former parts are back before the first check that can end the test.
  auto old = get_storage_factory_parts();
  install_vds_storage();
  msft_storage msft(L"", L"", L"", L"");
  set_storage_factory_parts(old);
  ASSERT_TRUE(msft.vds_companion);
  auto disk = msft.get_disk(0);
  ASSERT_TRUE(std::dynamic_pointer_cast<msft_disk>(disk));
  // With the service as companion the single-disk lookup knows the UI number. With CIMV2 the same
  // lookup gives 0xFFFFFFFF.
  EXPECT_EQ(disk->ui_number(), 1u);
  EXPECT_EQ(disk->cylinders(), 96 * MiB / (63 * 255 * 512));
  // The volume stays the API's object and carries the service's volume as its own companion,
  // beside which the type and the one extent are checked.
  auto volume = std::dynamic_pointer_cast<msft_volume>(msft.get_volumes(0).front());
  ASSERT_TRUE(volume);
  EXPECT_TRUE(volume->vds_companion);
  EXPECT_EQ(volume->type(), 1u);
  EXPECT_EQ(volume->extents().size(), 1u);
}

}  // namespace
