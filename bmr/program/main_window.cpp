#include "bmr/program/main_window.hpp"

#include "bmr/program/bmr_app.hpp"
#include "bmr/program/winpe_library.hpp"
#include "bmr/program/winpe_settings.hpp"
#include "tessel/common/trace_log.hpp"

#include <chrono>
#ifdef HAVE_BMR_DIALOGS
#include "bmr/dialogs/strings.hpp"
#include "bmr/dialogs/templates.hpp"
#include "bmr/program/dialog_machine.hpp"
#include "platform/host_path.hpp"
#endif

namespace bmr {

namespace ui = platform::ui;

namespace {

const ui::dialog_template& hidden_template() {
  static const ui::dialog_template t = [] {
    ui::dialog_template x;
    x.id = 134;
    x.caption = L"bmr";
    // Not drawn: a window of its own on the screen would stand over the
    // main dialog, titled as the program's message boxes are.
    x.hidden = true;
    return x;
  }();
  return t;
}

#ifndef HAVE_BMR_DIALOGS
// Without the dialogs library: template 102 empty.
const ui::dialog_template& main_dialog_template() {
  static const ui::dialog_template t = [] {
    ui::dialog_template x;
    x.id = 102;
    return x;
  }();
  return t;
}
#endif

}  // namespace

main_window::main_window(winpe_settings& settings, std::filesystem::path program_folder)
    : settings_(settings), folder_(std::move(program_folder)), hidden_(std::make_unique<ui::dialog>(hidden_template())) {
  gui_ = std::thread([this] { run_main_dialog(); });
}

main_window::~main_window() {
  stop_ = true;
  // A dialog that is only about to run its loop would miss an end asked for
  // now: ask again until the GUI thread has left.
  while (!gui_done_) {
    {
      std::lock_guard<std::mutex> g(current_lock_);
      if (current_ && current_->is_running()) current_->post([d = current_] { d->end_dialog(ui::IDCANCEL); });
    }
    // A dialog opened from the main dialog (or a box's nested loop) holds the
    // GUI thread until it ends: end those too.
    ui::end_running_dialogs(ui::IDCANCEL, hidden_.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gui_.join();
}

int main_window::run() {
  int result = ui::IDCANCEL;
  if (!closing_) result = hidden_->do_modal();
  run_done_ = true;
  return result;
}

void main_window::close() {
  closing_ = true;
  for (int i = 0; i < 1000 && !run_done_; ++i) {
    if (hidden_->is_running()) hidden_->post([this] { hidden_->end_dialog(ui::IDCANCEL); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void main_window::run_main_dialog() {
  std::error_code ec;
  const bool has_server = std::filesystem::exists(folder_ / platform::host_path(server_program_name), ec);
  const bool has_client = std::filesystem::exists(folder_ / platform::host_path(client_program_name), ec);
  const winpe_library library;
  while (!stop_) {
    // A language chosen in the dialog takes effect when it opens again.
    settings_.lock();
    const int language = settings_.language_index;
    settings_.unlock();
    library.set_language(language);
#ifdef HAVE_BMR_DIALOGS
    system_main machine(settings_, folder_);
    CbmrDlg dialog(machine.dialog_view(), machine.network(), machine);
    if (!has_server && has_client) dialog.set_title(load_string(141, language));
#else
    ui::dialog dialog(main_dialog_template());
    (void)has_server;
    (void)has_client;
#endif
    {
      std::lock_guard<std::mutex> g(current_lock_);
      if (stop_) break;
      current_ = &dialog;
    }
    ++shown_;
    dialog.do_modal();
    std::lock_guard<std::mutex> g(current_lock_);
    current_ = nullptr;
  }
  gui_done_ = true;
}

}  // namespace bmr
