// Changed areas from the journal of a real NTFS volume: files written,
// truncated, made sparse, deleted and renamed through libntfs-3g, the
// writes recorded by the driver stand-in, the areas read back from the
// journal on the volume. The old volume plus the areas read from the live
// volume must equal the new volume byte for byte.
#include "journal_fixture.hpp"

namespace journal_test {

namespace {

// One round of file changes, different per round.
void edit_round(velmor_test::ntfs_fill& fill, int round) {
  std::string name = "/f" + std::to_string(round);
  switch (round % 5) {
    case 0:
      ASSERT_TRUE(fill.make(name, false, random_bytes(300000 + 1000 * round, round)));
      break;
    case 1:  // a file with a hole before its data
      ASSERT_TRUE(fill.make(name, false, random_bytes(50000, round), 2 * MiB));
      break;
    case 2:  // grown, then one written over in the middle
      ASSERT_TRUE(fill.make(name, false, random_bytes(70000, round)));
      ASSERT_TRUE(fill.append(name, random_bytes(90000, round + 100)));
      ASSERT_TRUE(fill.append(name, random_bytes(4000, round + 200), 10000));
      break;
    case 3:  // removed
      ASSERT_TRUE(fill.make(name, false, random_bytes(120000, round)));
      ASSERT_TRUE(fill.remove(name));
      break;
    case 4:
      ASSERT_TRUE(fill.make("/d" + std::to_string(round), true));
      ASSERT_TRUE(fill.make("/d" + std::to_string(round) + "/inner", false, random_bytes(20000, round)));
      break;
  }
}

}  // namespace

class journal_rounds : public journaled_volume, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(journal_rounds, old_volume_plus_changed_areas_equals_new_volume) {
  jd::settings s;
  s.journal_bytes = 256 * 1024;
  make(GetParam(), s);
  auto previous = checkpoint();
  ASSERT_NE(previous.id, 0);
  for (int round = 0; round < 6; ++round) {
    std::string before = volume_bytes();
    change([&](velmor_test::ntfs_fill& f) { edit_round(f, round); });
    auto current = checkpoint();
    auto t = track();
    ASSERT_TRUE(t);
    auto areas = t->get_changed_areas(previous, current, false);
    EXPECT_FALSE(areas.empty());
    std::string after = volume_bytes();
    ASSERT_NE(before, after);
    EXPECT_TRUE(apply(before, areas) == after) << "round " << round;
    previous = current;
  }
}

INSTANTIATE_TEST_SUITE_P(cluster_sizes, journal_rounds, ::testing::Values(512u, 4096u, 65536u));

// A small ring with short records wraps often; with a first key just below
// 2^32 the keys wrap through 0 as well.
class journal_wraps : public journaled_volume, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(journal_wraps, ring_and_key_wraps_lose_nothing) {
  jd::settings s;
  s.journal_bytes = 4 * 4096;  // 767 slots
  s.split_length = 4096;
  s.first_key = GetParam();
  make(4096, s);
  auto previous = checkpoint();
  std::uint32_t loops = 0;
  for (int round = 0; round < 14; ++round) {
    std::string before = volume_bytes();
    change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/w" + std::to_string(round), false, random_bytes(1200000, round))); });
    auto current = checkpoint();
    auto t = track();
    ASSERT_TRUE(t);
    client::changed_areas areas;
    ASSERT_NO_THROW(areas = t->get_changed_areas(previous, current, false))
        << "round " << round << " prev " << previous.first_key << "/" << previous.loop << "/" << previous.latest_key
        << " cur " << current.first_key << "/" << current.loop << "/" << current.latest_key;
    EXPECT_TRUE(apply(before, areas) == volume_bytes()) << "round " << round;
    loops = static_cast<std::uint32_t>(current.loop);
    previous = current;
  }
  EXPECT_GE(loops, 3u);
  if (GetParam() > 0x80000000u) {
    EXPECT_LT(static_cast<std::uint32_t>(previous.latest_key), GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(first_keys, journal_wraps, ::testing::Values(1u, 0xFFFFF000u));

TEST_F(journaled_volume, ring_overrun_without_map_files_is_never_a_short_answer) {
  jd::settings s;
  s.journal_bytes = 8 * 4096;  // 2,047 slots
  s.split_length = 4096;
  make(4096, s);
  auto previous = checkpoint();
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/big", false, random_bytes(12 * MiB, 7))); });
  auto current = checkpoint();
  EXPECT_GE(current.loop, previous.loop + 1);
  EXPECT_THROW(track()->get_changed_areas(previous, current, false), std::runtime_error);
  EXPECT_THROW(track(true)->get_changed_areas(previous, current, false), std::runtime_error);
  EXPECT_TRUE(track()->get_bitmap(previous, current, false).empty());
}

TEST_F(journaled_volume, repeat_flag_and_recreated_journal) {
  jd::settings s;
  s.journal_bytes = 64 * 4096;
  make(4096, s);
  auto previous = checkpoint();
  change([&](velmor_test::ntfs_fill& f) { ASSERT_TRUE(f.make("/a", false, random_bytes(100000, 1))); });
  auto current = checkpoint();
  auto t = track();
  // The same position again with the repeat flag: nothing to send.
  EXPECT_TRUE(t->get_changed_areas(current, current, true).empty());
  EXPECT_TRUE(t->get_bitmap(current, current, true).empty());
  // Without it the record of the previous key is part of the answer.
  auto areas = t->get_changed_areas(previous, current, false);
  EXPECT_FALSE(areas.empty());
  // A recreated journal has a new id: the old position is not of it.
  ASSERT_TRUE(jd::recreate(guid_));
  auto fresh = checkpoint();
  EXPECT_NE(fresh.id, current.id);
  EXPECT_THROW(track()->get_changed_areas(current, fresh, false), std::runtime_error);
}

}  // namespace journal_test
