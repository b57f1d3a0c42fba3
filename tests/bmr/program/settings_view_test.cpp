// The settings object as the dialogs use it: the polling thread saving while
// the dialog thread changes fields and saves leaves a file that another
// reader loads whole; clearing "Keep Settings" writes a file of defaults
// with the language while the object keeps its values.
#include "bmr/program/settings_view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.hpp"

#ifdef HAVE_BMR_DIALOGS
namespace {

struct in_folder : bmr::winpe_settings {
  explicit in_folder(const std::filesystem::path& folder) { program_path = folder / "bmr"; }
};

}  // namespace

TEST(settings_view, saves_of_two_threads_while_fields_change_leave_a_whole_file) {
  velmor_test::temp_dir dir("binding");
  in_folder settings(dir.path());
  bmr::settings_view view(settings);
  std::atomic<bool> stop{false};
  // The polling thread: a new session seen, saved.
  std::thread poll([&] {
    for (int i = 0; !stop; ++i) {
      view.set_keep(true);
      view.save();
    }
  });
  // The dialog thread: host name and registration changed, saved.
  for (int i = 0; i < 200; ++i) {
    view.set_host_name(L"HOST-" + std::to_wstring(i));
    view.set_registration({"session-" + std::to_string(i), "mgmt-" + std::to_string(i), "client", "machine", 1});
    view.save();
  }
  stop = true;
  poll.join();
  in_folder reader(dir.path());
  ASSERT_TRUE(reader.load());
  EXPECT_EQ(reader.host_name, L"HOST-199");
  EXPECT_EQ(reader.session_id, L"session-199");
  EXPECT_EQ(reader.management, L"mgmt-199");
  EXPECT_EQ(reader.client_id, L"client");
  EXPECT_TRUE(reader.is_keep);
}

TEST(settings_view, clearing_keep_settings_writes_defaults_with_the_language_only) {
  velmor_test::temp_dir dir("binding");
  in_folder settings(dir.path());
  bmr::settings_view view(settings);
  view.set_host_name(L"KEPT");
  view.set_registration({"s-1", "m-1", "c-1", "u-1", 2});
  view.set_keep(true);
  view.set_language_index(2);
  view.save();
  view.save_cleared(view.language_index());
  in_folder reader(dir.path());
  ASSERT_TRUE(reader.load());
  EXPECT_FALSE(reader.is_keep);
  EXPECT_EQ(reader.language_index, 2);
  EXPECT_EQ(reader.host_name, L"");
  EXPECT_EQ(reader.session_id, L"");
  EXPECT_EQ(view.host_name(), L"KEPT");
  EXPECT_TRUE(view.is_keep());
  EXPECT_EQ(view.session_id(), "s-1");
  view.clear_registration();
  EXPECT_EQ(view.session_id(), "");
  EXPECT_EQ(view.management(), "");
}
#endif
