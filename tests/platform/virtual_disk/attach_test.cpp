// Attached virtual disk files are disks of the machine: the disk table,
// raw disk and volume handles and the volume file systems all read and
// write the disk the file holds, in this process and in others, and the
// file stays in use until it is detached.
#include "platform/virtual_disk/attach.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "disk_images.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/errors.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"
#include "test_support.hpp"

namespace vd = platform::vdisk;
namespace pd = platform::disks;
using platform::DWORD;
using velmor_test::quoted;
using velmor_test::sh;
using pd::HANDLE;
using pd::INVALID_HANDLE_VALUE;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;
const std::string owner_only = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// A 64 MiB GPT disk with an NTFS and an ext4 partition, as a raw image.
void make_raw_disk(const std::filesystem::path& raw) {
  velmor_test::make_gpt_image(raw, 64 * MiB, "-n 1:2048:+24M -t 1:0700 -n 2:0:+24M -t 2:8300");
  velmor_test::format_range(raw, 2048 * 512, 24 * MiB, "mkntfs -F -Q -q {}");
}

// The raw image in the format of the extension, made by qemu-img.
void convert(const std::filesystem::path& raw, const std::filesystem::path& out) {
  std::string log;
  const std::string fmt = out.extension() == ".vhdx" ? "vhdx" : "vpc";
  ASSERT_EQ(sh("qemu-img convert -f raw -O " + fmt + " " + quoted(raw) + " " + quoted(out), &log), 0) << log;
}

std::string qemu_raw(const std::filesystem::path& file) {
  const std::string fmt = file.extension() == ".vhdx" ? "vhdx" : "vpc";
  std::filesystem::path raw = file.string() + ".back.raw";
  std::string log;
  EXPECT_EQ(sh("qemu-img convert -f " + fmt + " -O raw " + quoted(file) + " " + quoted(raw), &log), 0) << log;
  std::string bytes = velmor_test::read_file(raw);
  std::filesystem::remove(raw);
  return bytes;
}

std::string read_disk(DWORD number, std::uint64_t offset, DWORD size) {
  HANDLE h = pd::CreateFileW(L"\\\\.\\PhysicalDrive" + std::to_wstring(number), pd::GENERIC_READ, 3,
                             pd::OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  std::string bytes(size, '\0');
  DWORD done = 0;
  EXPECT_TRUE(pd::ReadFileAt(h, bytes.data(), size, &done, offset));
  EXPECT_EQ(done, size);
  pd::CloseHandle(h);
  return bytes;
}

// The disk's partitions as "offset:length" from its own table.
std::string partitions_of(DWORD number) {
  auto d = pd::find_disk(number);
  if (!d) return "no disk";
  pd::partition_table t;
  std::string error;
  if (!pd::read_disk_table(*d, t, error)) return error;
  std::string text;
  for (auto& e : t.entries)
    if (e.length) text += std::to_string(e.offset) + ":" + std::to_string(e.length) + " ";
  return text;
}

// What another process sees: the disk's partitions, and whether it may
// delete the file.
std::string other_process_view(DWORD number, const std::filesystem::path& file) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = partitions_of(number);
    text += "remove=" + std::to_string(vd::remove_file(file));
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

class AttachedVirtualDisk : public ::testing::TestWithParam<const char*> {};

}  // namespace

// The disk the file holds, seen through every raw path of the machine, by
// this process and another; written through a volume and read back by the
// NTFS tools from qemu-img's raw form after detaching.
TEST_P(AttachedVirtualDisk, IsADiskOfTheMachineUntilDetached) {
  velmor_test::temp_dir dir;
  const auto raw = dir / "disk.raw";
  const auto file = dir / (std::string("disk") + GetParam());
  ASSERT_NO_FATAL_FAILURE(make_raw_disk(raw));
  ASSERT_NO_FATAL_FAILURE(convert(raw, file));
  const std::string original = velmor_test::read_file(raw);

  // A raw disk of the table is taken first, so the attached one gets the next number.
  velmor_test::write_file(dir / "blank.img", std::string(1 << 20, '\0'));
  velmor_test::add_image_disk(0, dir / "blank.img");
  DWORD number = 99;
  ASSERT_EQ(vd::attach(file, owner_only, false, number), 0u);
  EXPECT_NE(number, 0u);
  auto entry = pd::find_disk(number);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->format, pd::backing_format::raw);

  // The partition table and the volumes come from the disk, not the container.
  auto json = velmor_test::read_sfdisk_json(raw);
  ASSERT_EQ(json.partitions.size(), 2u);
  std::string expected;
  for (auto& p : json.partitions) expected += std::to_string(p.start * 512) + ":" + std::to_string(p.size * 512) + " ";
  EXPECT_EQ(partitions_of(number), expected);
  std::string volumes;
  for (auto& v : pd::list_volumes())
    if (v.disk_number == number) volumes += std::to_string(v.offset) + ":" + std::to_string(v.length) + " ";
  EXPECT_EQ(volumes, expected.substr(0, expected.find(' ') + 1));  // the basic data partition
  EXPECT_EQ(other_process_view(number, file), expected + "remove=" + std::to_string(platform::ERROR_SHARING_VIOLATION));
  EXPECT_EQ(read_disk(number, 0, 1 * MiB), original.substr(0, 1 * MiB));
  EXPECT_EQ(read_disk(number, 63 * MiB, 1 * MiB), original.substr(63 * MiB, 1 * MiB));
  std::uint64_t size = 0;
  ASSERT_TRUE(pd::disk_entry_size(*entry, size));
  EXPECT_GE(size, 64 * MiB);

  // In use while attached.
  EXPECT_EQ(vd::remove_file(file), platform::ERROR_SHARING_VIOLATION);
  DWORD again = 0;
  EXPECT_EQ(vd::attach(file, owner_only, false, again), platform::ERROR_SHARING_VIOLATION);

  // A file written on the NTFS volume through the volume's device.
  std::wstring volume_name;
  for (auto& v : pd::list_volumes())
    if (v.disk_number == number && v.partition_number == 1) volume_name = v.name;
  ASSERT_FALSE(volume_name.empty());
  {
    DWORD error = 0;
    auto files = pd::volume_files::open_for_writing(volume_name, error);
    ASSERT_TRUE(files) << error;
    ASSERT_EQ(files->write_file(L"\\hello.txt", "through the format code"), 0u);
  }
  DWORD error = 0;
  auto reread = pd::volume_files::open(volume_name, error);
  ASSERT_TRUE(reread) << error;
  std::string bytes;
  EXPECT_EQ(reread->read_file(L"\\hello.txt", bytes), 0u);
  EXPECT_EQ(bytes, "through the format code");
  reread.reset();

  DWORD attached = 0;
  EXPECT_EQ(vd::attached_number(file, attached), 0u);
  EXPECT_EQ(attached, number);
  ASSERT_EQ(vd::attached_files().size(), 1u);
  ASSERT_EQ(vd::detach(file), 0u);
  EXPECT_FALSE(pd::find_disk(number));
  EXPECT_EQ(vd::detach(file), vd::ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(vd::attached_number(file, attached), vd::ERROR_DEV_NOT_EXIST);

  // The container holds the change: another tool reads it back.
  std::string log;
  if (file.extension() == ".vhdx") {
    EXPECT_EQ(sh("qemu-img check -f vhdx " + quoted(file), &log), 0) << log;
  }
  const std::string back = qemu_raw(file);
  ASSERT_GE(back.size(), 64 * MiB);
  {
    std::shared_ptr<vd::disk_file> f;
    ASSERT_EQ(vd::disk_file::open(file, false, f), 0u);
    std::string ours(64 * MiB, '\0');
    std::size_t got = 0;
    ASSERT_EQ(f->read(0, ours.data(), ours.size(), got), 0u);
    for (std::size_t at = 0; at < ours.size(); at += 512)
      if (ours.compare(at, 512, back, at, 512) != 0) {
        ADD_FAILURE() << "first difference at " << at;
        break;
      }
  }
  const auto part = dir / "ntfs.part";
  velmor_test::write_file(part, back.substr(json.partitions[0].start * 512, json.partitions[0].size * 512));
  EXPECT_EQ(sh("ntfscat " + quoted(part) + " hello.txt", &log), 0) << log;
  EXPECT_EQ(log, "through the format code");
  EXPECT_EQ(vd::remove_file(file), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, AttachedVirtualDisk, ::testing::Values(".vhdx", ".vhd"),
                         [](const auto& info) { return std::string(info.param + 1); });

// What the machine exposes of an attached disk is its owner's alone, unless
// the descriptor grants Everyone; a descriptor without owner or DACL, or a
// file that is no virtual disk, attaches nothing.
TEST(AttachedVirtualDiskSecurity, OwnerOnlyDescriptorAndRefusals) {
  velmor_test::temp_dir dir;
  const auto file = dir / "d.vhdx";
  vd::create_parameters p;
  p.size = 8 * MiB;
  ASSERT_EQ(vd::create(file, p), 0u);
  ::chmod(file.c_str(), 0644);

  DWORD number = 0;
  EXPECT_EQ(vd::attach(file, "D:(A;;GA;;;WD)", false, number), platform::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(vd::attach(file, "O:BAG:BA", false, number), platform::ERROR_INVALID_PARAMETER);
  const auto raw = dir / "plain.bin";
  velmor_test::write_file(raw, std::string(1 << 16, 'x'));
  EXPECT_NE(vd::attach(raw, owner_only, false, number), 0u);
  EXPECT_TRUE(vd::attached_files().empty());

  ASSERT_EQ(vd::attach(file, owner_only, true, number), 0u);
  auto entry = pd::find_disk(number);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->security, owner_only);
  EXPECT_TRUE(entry->read_only);
  struct stat st {};
  ASSERT_EQ(::stat((pd::disk_table_folder() / (std::to_string(number) + ".disk")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A read-only attachment refuses writes.
  HANDLE h = pd::CreateFileW(L"\\\\.\\PhysicalDrive" + std::to_wstring(number), pd::GENERIC_READ | pd::GENERIC_WRITE,
                             3, pd::OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char sector[512] = {1};
  DWORD done = 0;
  EXPECT_FALSE(pd::WriteFileAt(h, sector, 512, &done, 0));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_WRITE_PROTECT);
  pd::CloseHandle(h);
  EXPECT_EQ(vd::detach(file), 0u);
}
