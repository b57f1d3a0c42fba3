// The image reader: reader copies shared by several readers, closed copies,
// erasing, block files and their data blocks.
#include <gtest/gtest.h>

#include "intake_fixture.hpp"
#include "platform/utf.hpp"
#include "server/image_store/read_imagex.hpp"

namespace server::test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folders and a newly created image with no blocks written. The folders
// base is built before the members, so make() and repo_op() already have a repository to work on.
struct reader_test : ::testing::Test, folders {
  std::shared_ptr<intake> h = make();
  std::string name = image_name();
  std::string id;
  std::shared_ptr<connection_op> source = repo_op();
  std::list<std::wstring> none;
  // Creation sits here rather than in a member initialiser because ASSERT_FALSE returns from the
  // function on failure, which a constructor does not allow.
  void SetUp() override {
    h->create(id, info(name));
    ASSERT_FALSE(id.empty());
  }
  // A journal with nothing but its block count set, the number by which the readers' positions are
  // compared.
  std::shared_ptr<image_journal> journal_at(std::uint64_t n) {
    auto j = std::make_shared<image_journal>();
    j->block_count = n;
    return j;
  }
};

TEST_F(reader_test, three_readers_lowest_position_closed_copies_and_erase) {
  // A feeds B and C, and each of these names A as its upstream, so A is the one that must wait for
  // the slower of the two.
  std::list<std::wstring> downstream{L"B", L"C"}, up{L"A"};
  read_imagex a(source, name, nullptr, std::string("A"), downstream, none);
  read_imagex b(source, name, nullptr, std::string("B"), up, none);
  read_imagex c(source, name, nullptr, std::string("C"), up, none);

  // A downstream reader without a copy counts as position 0, which keeps the minimum at 0 until
  // both B and C have reported.
  EXPECT_EQ(a.get_lowest_cascading_journal(), 0u);  // nobody has a copy yet
  ASSERT_TRUE(b.replicate_journal(journal_at(5), false));
  EXPECT_EQ(a.get_lowest_cascading_journal(), 0u);  // C still has none
  ASSERT_TRUE(c.replicate_journal(journal_at(3), true));
  // The minimum of B at 5 and C at 3.
  EXPECT_EQ(a.get_lowest_cascading_journal(), 3u);
  ASSERT_TRUE(c.replicate_journal(journal_at(9), false));
  // C has moved from 3 to 9, so B at 5 is now the slowest.
  EXPECT_EQ(a.get_lowest_cascading_journal(), 5u);

  // Replicated journals do not count as closed, however far they have got; each downstream reader
  // needs its own closed copy.
  EXPECT_FALSE(a.are_cascadings_closed());
  ASSERT_TRUE(b.close_journal(journal_at(9)));
  EXPECT_FALSE(a.are_cascadings_closed());
  ASSERT_TRUE(c.close_journal(journal_at(9)));
  EXPECT_TRUE(a.are_cascadings_closed());
  image_journal closed;
  std::int32_t n = 0;
  // journal_at set neither name nor closed, so both values checked below were filled in by
  // close_journal.
  ASSERT_TRUE(source->read_file(b.closed_copy(L"B"), closed, n, nullptr));
  EXPECT_EQ(closed.name, L".close");
  EXPECT_EQ(closed.closed, 1);

  // Ten bytes are enough to produce block file 0, which has to outlive the erase below.
  ASSERT_EQ(h->write(id, 0, std::string(10, 'x')), 10);
  ASSERT_TRUE(h->close(id, false));
  // Erasing through A also removes the reader copies and closed copies that B and C made, not just
  // the header and journal.
  EXPECT_TRUE(a.erase());
  for (const std::string& gone : {name, name + ".journal", name + ".B", name + ".C", name + ".close.B", name + ".close.C"})
    EXPECT_FALSE(fs::exists(repo / gone)) << gone;
  EXPECT_TRUE(fs::exists(repo / (name + "-00000000")));  // block files are the writing job's to remove
}

TEST_F(reader_test, without_downstream_readers_nothing_holds_back) {
  velmor_test::temp_dir next{"next"};
  auto target = connection_op::get_local_op(next.path().string());
  // S is a secondary reader and has no copy, yet it neither pulls the lowest position to 0 nor
  // keeps are_cascadings_closed false.
  std::list<std::wstring> secondary{L"S"};
  read_imagex r(source, name, target, std::string("A"), none, secondary);
  // The largest 64-bit value, so a comparison against it never limits how far the caller may go.
  EXPECT_EQ(r.get_lowest_cascading_journal(), ~0ull);
  EXPECT_TRUE(r.are_cascadings_closed());
  EXPECT_TRUE(r.replicate_journal(journal_at(2), false));
  EXPECT_FALSE(fs::exists(repo / (name + ".A")));         // no copy on the source
  EXPECT_TRUE(fs::exists(next / (name + ".journal")));    // the target's journal
  EXPECT_TRUE(fs::exists(next / (name + ".A")));          // and its reader copy (local target)
  // Succeeds without writing, unlike replicate_journal above, which did write to the local target.
  EXPECT_TRUE(r.replicate_image(r.get_image_info()));     // two local folders: nothing to copy
  EXPECT_FALSE(fs::exists(next / name));
  // A null journal means there is nothing to copy and counts as success, here and in
  // close_journal.
  EXPECT_TRUE(r.replicate_journal(nullptr, false));
  EXPECT_TRUE(r.close_journal(nullptr));
  // The journal is read from the source. The one that replicate_journal left in the target folder
  // is not picked up.
  EXPECT_FALSE(r.get_journal_info());  // the intake has not written one yet
  ASSERT_TRUE(h->tag(id));
  ASSERT_TRUE(r.get_journal_info());
  // No block has been written yet, so the tag marks position 0.
  EXPECT_EQ(r.get_journal_info()->tags, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(r.get_image_info()->name, platform::utf8_to_wide(name));
}

TEST_F(reader_test, blocks_are_copied_and_expanded_exactly) {
  velmor_test::temp_dir next{"next"};
  auto target = connection_op::get_local_op(next.path().string());
  read_imagex r(source, name, target, std::string("A"), none, none);
  // Two data blocks in one list, deliberately not in offset order: 3 bytes at 4096, then 2 bytes
  // at 0.
  std::string packed = write_packed_block_list({{4096, 3, "abc"}, {0, 2, "de"}});
  ASSERT_EQ(h->write2(id, -1, packed, static_cast<int32_t>(packed.size()), false), static_cast<int32_t>(packed.size()));
  ASSERT_EQ(h->write(id, 8192, std::string(50000, 'z')), 50000);
  std::wstring first = platform::utf8_to_wide(name + "-00000000");
  std::int32_t bytes = 0;
  auto block = r.get_image_block(first, bytes);
  ASSERT_TRUE(block);
  EXPECT_EQ(bytes, static_cast<std::int32_t>(packed.size() + 21));
  // Reading a block with a target set also leaves an identical file there, although both folders
  // are local.
  EXPECT_EQ(velmor_test::read_file(next / (name + "-00000000")), velmor_test::read_file(repo / (name + "-00000000")));
  // Starts with one entry to show that get_data_blocks appends: 1 + 2 gives 3, and the list's own
  // blocks sit at 1 and 2 in their packed order.
  std::vector<std::shared_ptr<data_block>> blocks{std::make_shared<data_block>(7)};
  ASSERT_TRUE(read_imagex::get_data_blocks(*block, blocks));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1]->offset, 4096u);
  EXPECT_EQ(blocks[2]->data, "de");
  // Block files are numbered by write, not by offset: the write at 8192 is the second one and
  // lands in 00000001.
  auto second = r.get_image_block(platform::utf8_to_wide(name + "-00000001"), bytes);
  ASSERT_TRUE(second && second->compressed);
  blocks.clear();
  ASSERT_TRUE(read_imagex::get_data_blocks(*second, blocks));
  EXPECT_EQ(blocks[0]->data, std::string(50000, 'z'));

  // A compressed block whose data does not decode to its length fails.
  image_block broken = *second;
  // The data still decodes to 50000 bytes but the length now says 50001, and that mismatch alone
  // must fail.
  broken.length += 1;
  blocks.clear();
  EXPECT_FALSE(read_imagex::get_data_blocks(broken, blocks));
  // Starts again from the good block, so that the correct length is back and the failure comes
  // from the damaged data.
  broken = *second;
  broken.data[broken.data.size() / 2] ^= 0x55;
  broken.data.resize(broken.data.size() - 3);
  EXPECT_FALSE(read_imagex::get_data_blocks(broken, blocks));

  // A block of no bytes is none; a missing file is none.
  image_block empty;
  // The file does exist, so the null result below comes from its empty content and not from a
  // failed open.
  ASSERT_TRUE(source->write_file(L"e", empty));
  EXPECT_FALSE(r.get_image_block(L"e", bytes));
  EXPECT_FALSE(r.get_image_block(L"missing", bytes));

  std::int32_t size = 0;
  // Copies whichever file it is given by name, here the image header, which replicate_image leaves
  // alone between two local folders.
  EXPECT_TRUE(r.replicate_image_block(platform::utf8_to_wide(name), size));
  EXPECT_EQ(velmor_test::read_file(next / name), velmor_test::read_file(repo / name));
}

TEST_F(reader_test, boot_disk_header_in_the_jobs_folder) {
  velmor_test::temp_dir jobs{"jobs"};
  read_imagex r(source, name, nullptr, std::string("A"), none, none);
  // The boot disk header lives in this folder, apart from the image's source, and the reader is
  // given it after construction.
  r.jobs_folder = connection_op::get_local_op(jobs.path().string());
  EXPECT_FALSE(r.get_boot_disk_header());
  // Unlike a null journal, a null header is a failure.
  EXPECT_FALSE(r.write_boot_disk_header(nullptr));
  auto header = std::make_shared<data_block>(0);
  header->length = 4;
  header->data = "boot";
  ASSERT_TRUE(r.write_boot_disk_header(header));
  auto back = r.get_boot_disk_header();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "boot");
}

// A copy whose write raises is reported as not made.
struct raising_target : local_connection_op {
  // connection_op is a virtual base, so this most derived class has to initialise it itself; the
  // call made by local_connection_op is ignored here.
  raising_target(const cloud::quill::connection& c, std::wstring root)
      : connection_op(c), local_connection_op(c, std::move(root)) {}
  using local_connection_op::write_file;
  // Replaces just the overload for image structures such as the journal; the using line keeps the
  // other write_file overloads visible.
  bool write_file(const std::wstring&, imagex_base&) override { throw std::runtime_error("disk gone"); }
};

// There are no downstream readers, so the target is the one place written to, and its exception
// must come back as false rather than escape to the caller.
TEST_F(reader_test, a_raising_copy_is_a_failed_copy) {
  velmor_test::temp_dir next{"next"};
  auto target = std::make_shared<raising_target>(cloud::quill::connection(),
                                                 platform::utf8_to_wide(next.path().string()));
  read_imagex r(source, name, target, std::string("A"), none, none);
  EXPECT_FALSE(r.replicate_journal(journal_at(1), false));
  EXPECT_FALSE(r.close_journal(journal_at(1)));
}

}  // namespace
}  // namespace server::test
