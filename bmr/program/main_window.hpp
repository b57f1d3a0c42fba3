// The windows of the program's main thread and its GUI thread: a hidden main
// window whose modal loop holds the main thread until the program is to end,
// and the GUI thread that shows the main dialog again each time it closes.
// A stop (the hidden window closed) closes the dialog on screen with Cancel
// and waits for the GUI thread.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ui/dialog.hpp"

namespace bmr {

class winpe_settings;

class main_window {
 public:
  main_window(winpe_settings& settings, std::filesystem::path program_folder);
  // Sets the stop flag, closes the dialog on screen and waits for the GUI thread.
  ~main_window();
  main_window(const main_window&) = delete;
  main_window& operator=(const main_window&) = delete;

  // Runs the hidden window's modal loop on the calling thread until close().
  int run();
  // Ends run() (any thread other than run's), waiting until it has returned.
  void close();

  // Dialogs the GUI thread has shown so far.
  int dialogs_shown() const { return shown_.load(); }

 private:
  void run_main_dialog();

  winpe_settings& settings_;
  std::filesystem::path folder_;
  std::unique_ptr<platform::ui::dialog> hidden_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closing_{false};
  std::atomic<int> shown_{0};
  std::atomic<bool> run_done_{false};
  std::atomic<bool> gui_done_{false};
  std::mutex current_lock_;
  platform::ui::dialog* current_ = nullptr;  // under current_lock_
  std::thread gui_;
};

}  // namespace bmr
