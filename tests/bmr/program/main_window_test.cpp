#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bmr/program/main_window.hpp"
#include "bmr/program/winpe_settings.hpp"
#include "test_support.hpp"

namespace {

// The hidden window holds the main thread until it is closed from another
// thread; the dialog on screen is then closed and the GUI thread joined,
// however early or late the close comes.
TEST(main_window, a_close_ends_the_main_loop_and_the_dialog_on_screen) {
  velmor_test::temp_dir dir("bmrwin");
  bmr::winpe_settings settings;
  for (int delay_ms : {0, 1, 30}) {
    auto started = std::chrono::steady_clock::now();
    {
      bmr::main_window window(settings, dir.path());
      std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        window.close();
      });
      window.run();
      closer.join();
      if (delay_ms == 30) {
        EXPECT_GE(window.dialogs_shown(), 1);
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << delay_ms;
  }
}

}  // namespace
