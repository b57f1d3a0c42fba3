// The GTK 3 view of the dialog model. One GTK thread draws every running
// dialog from its template (dialog units turned into pixels from the font's
// average character width and height), mirrors each change of the model
// (handed over with g_idle_add), and gives a person's input to the dialog's
// owner thread through its queue. Message boxes are GTK message dialogs,
// popup menus GTK menus, the file-open dialog a GTK file chooser; the host
// still records each in the logs of its ui folder. SIGUSR1 has the view
// write the live tree of its windows to the ui folder (widget_tree_path()),
// so that a test drives the program by what it draws.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"

namespace platform::ui {

// A rectangle in pixels.
struct layout_rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const layout_rect& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};
// Where a control of a window should be (its template rectangle in pixels)
// and where GTK placed it (its allocation within the client area). The
// first entry of a window is its client area (id 0, kind -1).
struct control_layout {
  int id = 0;  // the control id; controls without one get -1000 - their template index
  int kind = 0;
  layout_rect want, got;
  bool visible = true;
};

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
  void dialog_initialized(dialog& d) override;
  void show_message_box(dialog* owner, const box_record& box, std::function<void(int)> answer) override;
  // A GtkMenu at the pointer; its window is named "<owner's caption> menu".
  void show_popup_menu(dialog* owner, const std::vector<menu_item>& items, std::function<void(int)> answer) override;
  // A GtkFileChooserDialog titled "Open".
  void show_open_file(dialog* owner, const std::wstring& filter, const std::wstring& initial_folder,
                      std::function<void(std::wstring)> answer) override;
  void wait_cursor(dialog& d, bool on) override;

  // Draws the window of a running dialog (or the box with this caption)
  // into a PNG file; false when there is no such window.
  bool capture(const std::wstring& title, const std::filesystem::path& png);
  // The layout of the window with this title (empty when there is none),
  // once every pending change is drawn.
  std::vector<control_layout> layout(const std::wstring& title);
  // The live tree of every window the view shows (its dialogs, boxes, menus
  // and file choosers), once every pending change is drawn: what SIGUSR1
  // writes to widget_tree_path().
  std::vector<widget_record> widget_tree();
  // Waits until every change handed to the GTK thread so far is drawn.
  void sync();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace platform::ui
