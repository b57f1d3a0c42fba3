#include "bmr/dialogs/progress_dialog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bmr/dialogs/resource.hpp"

namespace {

using bmr::res::IDC_PROGRESS;

// The bar runs its loop on a thread of its own; the working thread moves it
// and ends it, again and again, while a third thread reads it.
TEST(progress_dialog, the_working_thread_moves_and_ends_the_bar_of_its_own_thread) {
  for (int round = 0; round < 40; ++round) {
    bmr::CProgressDlg dialog;
    dialog.start();
    ASSERT_TRUE(dialog.is_running());
    auto bar = dialog.control(IDC_PROGRESS);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->kind, platform::ui::control_kind::progress);
    EXPECT_EQ(bar->range_min, 0);
    EXPECT_EQ(bar->range_max, 4);
    EXPECT_EQ(bar->position, 0);
    EXPECT_EQ(bar->step, 1);
    std::atomic<bool> done{false};
    std::atomic<int> beyond{0};
    std::thread reader([&] {
      while (!done) {
        const int p = dialog.progress_pos(IDC_PROGRESS);
        if (p < 0 || p > 4) ++beyond;
      }
    });
    // Out of range moves stop at the ends; the moves are done in order on
    // the dialog's thread, so the last one stays.
    for (int pos : {9, -3, 1, 2, 3}) dialog.progress_set_pos(pos);
    for (int i = 0; i < 100000 && dialog.progress_pos(IDC_PROGRESS) != 3; ++i) std::this_thread::yield();
    EXPECT_EQ(dialog.progress_pos(IDC_PROGRESS), 3);
    if (round % 2) dialog.finish();  // else the destructor ends it
    done = true;
    reader.join();
    EXPECT_EQ(beyond.load(), 0);
    if (round % 2) {
      EXPECT_FALSE(dialog.is_running());
    }
  }
}

}  // namespace
