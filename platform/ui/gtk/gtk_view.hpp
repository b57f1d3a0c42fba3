// The GTK 3 view of the dialog model. One GTK thread draws every running
// dialog from its template (dialog units turned into pixels from the font's
// average character width and height), mirrors each change of the model
// (handed over with g_idle_add), and gives a person's input to the dialog's
// owner thread through its queue. Message boxes are GTK message dialogs; the
// host still records each in ui/boxes.log.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "platform/ui/host.hpp"

namespace platform::ui {

class gtk_view final : public view {
 public:
  // Starts the GTK thread on the display of DISPLAY; is_open() tells
  // whether the display could be opened.
  gtk_view();
  ~gtk_view() override;
  gtk_view(const gtk_view&) = delete;
  gtk_view& operator=(const gtk_view&) = delete;
  bool is_open() const;

  void dialog_opened(dialog& d) override;
  void dialog_changed(dialog& d, int control_id) override;
  void dialog_closed(dialog& d) override;
  void show_message_box(dialog* owner, const box_record& box, std::function<void(int)> answer) override;
  void wait_cursor(dialog& d, bool on) override;

  // Draws the window of a running dialog (or the box with this caption)
  // into a PNG file; false when there is no such window.
  bool capture(const std::wstring& title, const std::filesystem::path& png);
  // Waits until every change handed to the GTK thread so far is drawn.
  void sync();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace platform::ui
