// The image intake on a file system that runs out of room: a small ext4
// with 64 inodes, loop-mounted, whose inodes are used up while its bytes
// are not. Every write that meets the full file system answers
// out_of_space (so that the writer waits for room), never a plain failure,
// and nothing it did not acknowledge is counted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "intake_fixture.hpp"

namespace server::test {
namespace {

namespace fs = std::filesystem;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// An 8 MiB ext4 with 64 inodes in a fixture file, mounted below a fresh
// folder; unmounted (and its loop device freed) at destruction.
class small_ext4 {
 public:
  small_ext4() {
    image_ = dir_ / "fs.img";
    if (::geteuid() != 0) return;
    if (run("truncate -s 8M '" + image_.string() + "'") != 0) return;
    if (run("/usr/sbin/mkfs.ext4 -q -F -N 64 '" + image_.string() + "'") != 0) return;
    fs::create_directories(mount_point());
    mounted_ = run("mount -o loop '" + image_.string() + "' '" + mount_point().string() + "'") == 0;
  }
  ~small_ext4() {
    if (mounted_) run("umount '" + mount_point().string() + "'");
  }
  bool mounted() const { return mounted_; }
  fs::path mount_point() const { return dir_ / "mnt"; }

  // Uses up every free inode with empty files, then gives `spare` back.
  void fill_inodes(int spare) {
    fs::path fill = mount_point() / "fill";
    fs::create_directories(fill);
    for (int i = 0;; ++i) {
      fs::path p = fill / std::to_string(i);
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC) << p;
        break;
      }
      ::close(fd);
      fillers_.push_back(p);
    }
    ASSERT_GE(fillers_.size(), static_cast<std::size_t>(spare));
    for (int i = 0; i < spare; ++i) {
      fs::remove(fillers_.back());
      fillers_.pop_back();
    }
  }
  void free_inodes(int n) {
    for (int i = 0; i < n && !fillers_.empty(); ++i) {
      fs::remove(fillers_.back());
      fillers_.pop_back();
    }
  }

 private:
  velmor_test::temp_dir dir_{"ext4"};
  fs::path image_;
  bool mounted_ = false;
  std::vector<fs::path> fillers_;
};

cloud::quill::create_image_info info_for(const fs::path& repository, const std::string& name) {
  cloud::quill::create_image_info i;
  i.name = name;
  i.base = job;
  i.size = 1 << 20;
  cloud::quill::connection c;
  c.type = cloud::quill::folder_type::LOCAL_FOLDER;
  c.detail.local.path = repository.string();
  i.connections.insert(c);
  return i;
}

std::uint64_t counted(const fs::path& db, const std::string& name) { return counted_in_db(db, name); }

// Which folder lies on the full file system, and how many inodes it keeps.
struct full_case {
  const char* what;
  bool repository_full;  // else the db folder is
  int spare;             // inodes left free once the image exists
  // Blocks acknowledged before the first out_of_space.
  std::uint64_t acknowledged;
};

TEST(intake_full_disk, inodes_used_up_answer_out_of_space_on_every_file_of_a_block) {
  const full_case cases[] = {
      // Each block file takes one inode.
      {"block file", true, 2, 2},
      // The counted-blocks record is made at the first block (one inode).
      {"db journal copy", false, 0, 0},
      // Eight inodes: six blocks and the repository journal (made as the
      // count passes three), then the journal's lock takes the last one
      // and the journal finds none; the block it followed is counted by the
      // db copy and stays acknowledged, the next is refused.
      {"repository journal", true, 8, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    small_ext4 disk;
    if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device";
    velmor_test::temp_dir other{"other"};
    fs::path repository = c.repository_full ? disk.mount_point() / "repo" : other / "repo";
    fs::path db = c.repository_full ? other / "db" : disk.mount_point() / "db";
    fs::create_directories(repository);
    fs::create_directories(db);
    auto repo_op = std::dynamic_pointer_cast<local_connection_op>(connection_op::get_local_op(repository.string()));
    repo_op->set_min_free_space(0);  // the bytes are there; the inodes are not
    auto h = std::make_shared<intake>(connection_op::get_local_op(db.string()), repo_op);
    std::string name = image_name(60), id;
    h->create(id, info_for(repository, name));
    ASSERT_FALSE(id.empty());
    disk.fill_inodes(c.spare);

    std::uint64_t acknowledged = 0;
    bool refused = false;
    for (int i = 0; i < 12 && !refused; ++i) {
      std::string data(4096, static_cast<char>('a' + i));
      try {
        int32_t r = h->write2(id, i * 4096, data, 4096, false);
        ASSERT_EQ(r, 4096) << "write " << i << " failed without saying the disk is full";
        ++acknowledged;
        // The repository journal is written on its own thread: the next
        // block comes once it is, so that they meet the full disk in turn.
        settle_journal(h->get_instances(id));
      } catch (const cloud::quill::out_of_space&) {
        refused = true;
      }
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(acknowledged, c.acknowledged);
    EXPECT_EQ(counted(db, name), acknowledged);

    // Room again: the writer's next attempt is taken and counted.
    disk.free_inodes(4);
    EXPECT_EQ(h->write2(id, 99 * 4096, std::string(4096, 'z'), 4096, false), 4096);
    EXPECT_EQ(counted(db, name), acknowledged + 1);
  }
}

}  // namespace
}  // namespace server::test

namespace server::test {
namespace {

// A local repository on a volume whose bytes run out takes no more data:
// its free-space test answers false once the room left falls to the floor.
TEST(local_repository_full_disk, a_full_volume_has_no_room_for_a_buffer) {
  small_ext4 disk;
  if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device";
  const fs::path repository = disk.mount_point() / "repo";
  fs::create_directories(repository);
  auto op = std::dynamic_pointer_cast<local_connection_op>(connection_op::get_local_op(repository.string()));
  ASSERT_TRUE(op);
  struct row {
    const char* what;
    std::uint64_t floor;
    bool fill;
    bool free;
  } rows[] = {
      {"the default floor above the whole volume", op->min_free_space(), false, false},
      {"room above a floor of 1 MiB", 1 << 20, false, true},
      {"room above no floor", 0, false, true},
      {"a full volume, no floor", 0, true, false},
      {"a full volume, a floor of 1 MiB", 1 << 20, true, false},
  };
  bool filled = false;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.fill && !filled) {
      // Bytes until the file system refuses more.
      int fd = ::open((disk.mount_point() / "filler").c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      std::vector<char> chunk(64 * 1024, 'f');
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      ::fsync(fd);
      ::close(fd);
      filled = true;
    }
    op->set_min_free_space(r.floor);
    EXPECT_EQ(op->is_buffer_free(), r.free);
    EXPECT_EQ(op->is_buffer_free(L"any"), r.free);
  }
}

}  // namespace
}  // namespace server::test
