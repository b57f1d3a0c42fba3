// The host of the dialog model: what a dialog asks of the desktop beyond its
// own controls. Message boxes, popup menus and the file-open dialog are
// answered, in this order, by
//   1. the next scripted answer: those a test pushed in this process, then
//      the lines of "ui/answers" under the machine root (one answer a line,
//      each taken once, so that a test can script a program it starts);
//   2. the attached view (a person at a window: a message box, a popup
//      menu at the pointer, a file chooser), while the owner thread keeps
//      serving its queue;
//   3. the default: the box's default button, no menu command, no file.
// Every message box is recorded as one line of "ui/boxes.log" under the
// machine root: caption, text, buttons and answer, separated by tabs (tab,
// line end and backslash inside a field written as \t, \n, \\). Every
// popup menu is recorded the same way in "ui/menus.log": its entries
// ("1:Properties", a disabled one marked "1:Properties:disabled") and the
// chosen command; every file-open dialog in "ui/files.log": its filter, its
// initial folder and the chosen path (empty: cancelled).
//
// On request (SIGUSR1 to a program with a GTK view) the view writes the
// live tree of the windows it draws to "ui/widgets.txt": one widget a line,
// in tree order, with its depth, GTK type, control id, rectangle on the
// screen, whether it is drawn, can be used and has the keyboard focus, and
// its text, the way an accessibility tool reads a window's controls.
//
// A scripted answer is a button name ("IDOK", "IDCANCEL", "IDYES", "IDNO",
// "IDABORT", "IDRETRY", "IDIGNORE") or a number for a box, a command number
// for a menu ("0" none), and a path for the file-open dialog (an empty line:
// cancelled).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::ui {

class dialog;

// An entry of a popup menu: its command, its text and whether it can be chosen.
struct menu_item {
  int command = 0;
  std::wstring text;
  bool enabled = true;
};

struct box_record {
  std::wstring caption;
  std::wstring text;
  unsigned type = 0;
  int answer = 0;
};

// What a view provides. Calls come from the dialog's owner thread; answers
// are handed back through the callbacks, from any thread.
class view {
 public:
  virtual ~view() = default;
  virtual void dialog_opened(dialog& d) = 0;
  virtual void dialog_changed(dialog& d, int control_id) = 0;  // -1: the caption
  virtual void dialog_closed(dialog& d) = 0;
  // The dialog's own initialisation has run (its controls hold what it set):
  // a view shows it now, the focus on the control it was given or on its
  // first tab stop, as a Windows dialog appears after WM_INITDIALOG.
  virtual void dialog_initialized(dialog&) {}
  virtual void show_message_box(dialog* owner, const box_record& box, std::function<void(int)> answer) = 0;
  // A popup menu at the pointer; answer gets the chosen command, 0 when the
  // menu was dismissed (a view without menus: nothing chosen).
  virtual void show_popup_menu(dialog*, const std::vector<menu_item>&, std::function<void(int)> answer) { answer(0); }
  // The file-open dialog with a filter in the Windows form ("Name|*.a;*.b||")
  // and an initial folder; answer gets the chosen path, empty when cancelled.
  virtual void show_open_file(dialog*, const std::wstring& /*filter*/, const std::wstring& /*initial_folder*/,
                              std::function<void(std::wstring)> answer) {
    answer(std::wstring());
  }
  virtual void wait_cursor(dialog& d, bool on) = 0;
};

// The default button of a box type (IDOK, IDYES, ... as its MB_DEFBUTTON bits say).
int default_answer(unsigned type);
// The answer of Escape or the close box of a box type: IDCANCEL where it
// has Cancel, IDOK for OK alone, 0 where neither ends it (Yes/No,
// Abort/Retry/Ignore), as Windows message boxes take them.
int escape_answer(unsigned type);
// "MB_OKCANCEL|MB_ICONWARNING" and "IDOK" as written in the log.
std::wstring box_type_name(unsigned type);
std::wstring answer_name(int answer);
// Parses a button name or number (nullopt when it is neither).
std::optional<int> parse_answer(const std::wstring& text);

// Title of message boxes that name no caption (the program's name).
void set_application_title(std::wstring title);
std::wstring application_title();

// Scripted answers of this process (taken before those of the file).
void push_answer(std::wstring answer);
void clear_answers();

// Attaches a view (nullptr detaches). The caller keeps it alive while attached.
void set_view(view* v);
view* current_view();

// The boxes recorded so far in "ui/boxes.log" of the machine root.
std::vector<box_record> read_boxes_log();
std::filesystem::path boxes_log_path();

// One widget of the view's live tree as "ui/widgets.txt" records it.
struct widget_record {
  int depth = 0;      // 0: a top-level window (a dialog, a box, a menu, a chooser)
  std::wstring type;  // the GTK type ("GtkWindow", "GtkMenuItem", "GtkEntry", ...)
  int id = 0;         // the control id of a dialog's control (0: none)
  int x = 0, y = 0, width = 0, height = 0;  // on the screen, in pixels
  bool drawn = false;      // mapped: on the screen
  bool sensitive = false;  // can be used (its own state and its parents')
  // Has the keyboard focus, or holds the widget that has it, in the window
  // that has the focus (a window: it is that window).
  bool focused = false;
  // A window's title; the text of a label, of a button, check box or menu
  // item (its label's, without the access-key mark), of a frame, of a
  // drop-down list's chosen item; an entry's text unless it hides it.
  std::wstring text;
};
std::filesystem::path widget_tree_path();
// Replaces "ui/widgets.txt" whole with these records; false on failure.
bool write_widget_tree(const std::vector<widget_record>& widgets);
// The records of "ui/widgets.txt" (empty when there is none).
std::vector<widget_record> read_widget_tree();

// Number of times a wait cursor was shown since the process started.
std::uint64_t wait_cursor_count();

// The host's side of dialog::message_box and friends (owner may be nullptr).
int show_message_box(dialog* owner, const std::wstring& text, unsigned type, const std::wstring& caption);
int show_popup_menu(dialog* owner, const std::vector<menu_item>& items);
int show_popup_menu(dialog* owner, const std::vector<std::pair<int, std::wstring>>& entries);
std::filesystem::path menus_log_path();
// Gives up every message box, menu and file dialog the view shows now (a
// stop of the program): a box answers its cancelling button (IDCANCEL,
// IDNO, IDABORT; IDOK for a box with OK alone), a menu no command, a file
// dialog no file. end_running_dialogs calls it.
void dismiss_prompts();
std::filesystem::path files_log_path();
std::optional<std::wstring> show_open_file(dialog* owner, const std::wstring& filter, const std::wstring& initial_folder);
void show_wait_cursor(dialog& d, bool on);

}  // namespace platform::ui
