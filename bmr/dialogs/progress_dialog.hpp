// The progress of the kit disk preparation: one bar from 0 to 4, shown by a
// modal loop on a thread of its own while the working thread moves it.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/ui/dialog.hpp"

namespace bmr {

class CProgressDlg : public platform::ui::dialog {
 public:
  CProgressDlg();
  // Ends the dialog and waits for its thread when it still runs.
  ~CProgressDlg() override;

  // Starts the thread whose body is the modal run; returns once the bar
  // stands at 0, so that later moves reach it.
  void start();
  // Moves the bar (from any thread).
  void progress_set_pos(int position);
  // Ends the modal loop.
  void OnOK();
  // OnOK, then waits for the thread.
  void finish();

  int range_max() const { return m_range_max; }

 protected:
  bool on_init_dialog() override;

 private:
  int m_range_max = 4;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
};

}  // namespace bmr
