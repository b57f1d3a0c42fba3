#include "bmr/dialogs/progress_dialog.hpp"

#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/templates.hpp"

namespace bmr {

CProgressDlg::CProgressDlg() : dialog(progress_dialog_template()) {}

CProgressDlg::~CProgressDlg() {
  if (thread_.joinable()) finish();
}

bool CProgressDlg::on_init_dialog() {
  progress_set_range(res::IDC_PROGRESS, 0, m_range_max);
  dialog::progress_set_pos(res::IDC_PROGRESS, 0);
  progress_set_step(res::IDC_PROGRESS, 1);
  {
    std::lock_guard g(m_);
    ready_ = true;
  }
  cv_.notify_all();
  return true;
}

void CProgressDlg::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard g(m_);
    ready_ = false;
  }
  thread_ = std::thread([this] { do_modal(); });
  std::unique_lock g(m_);
  cv_.wait(g, [this] { return ready_; });
}

void CProgressDlg::progress_set_pos(int position) { dialog::progress_set_pos(res::IDC_PROGRESS, position); }

void CProgressDlg::OnOK() { end_dialog(platform::ui::IDOK); }

void CProgressDlg::finish() {
  OnOK();
  if (thread_.joinable()) thread_.join();
}

}  // namespace bmr
