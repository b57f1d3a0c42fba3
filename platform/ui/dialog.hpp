// The dialog model: a dialog made from its template, its controls addressed
// by id, and a modal loop on the thread that shows it.
//
// Threads. The thread that calls do_modal owns the dialog while it runs. Each
// thread that runs a modal loop has one message queue; dialogs nested on the
// same thread (a dialog opened from a handler) share it, and the innermost
// loop serves every dialog of the thread, as a Windows thread's queue does.
// Handlers run only on the owner thread. Any thread may read controls (under
// the dialog's lock); a change that another thread makes while the dialog
// runs is posted to the owner's queue and done there in order. The view and
// the test driver hand user input to the owner's queue the same way.
//
// Owners. While a modal dialog runs, its owner takes no input from a person
// (the view's and the driver's user_* calls are dropped), as Windows disables
// the owner window: its parent, or else the innermost dialog that runs on the
// same thread. A message box, a popup menu and the file-open dialog keep their
// dialog from input the same way until they are answered. Changes the program
// makes go on as before.
//
// Handlers are bound in a message map (on_command, on_notify). Clicking OK or
// Cancel without a handler of their own ends the dialog with that id.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/control_state.hpp"
#include "platform/ui/dialog_template.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/ui_types.hpp"

namespace platform::ui {

class dialog;
struct thread_queue;

// A message of the model: a function run on the owner thread.
using message = std::function<void()>;

// The queue of the calling thread (made on first use).
std::shared_ptr<thread_queue> queue_of_this_thread();

class dialog {
 public:
  explicit dialog(const dialog_template& t, dialog* parent = nullptr);
  virtual ~dialog();
  dialog(const dialog&) = delete;
  dialog& operator=(const dialog&) = delete;

  // Creates the controls from the template, runs on_init_dialog and the modal
  // loop on the calling thread until end_dialog; returns its result.
  int do_modal();
  // Ends the modal loop with this result (after the running message).
  void end_dialog(int result);
  // Whether the modal loop runs (controls exist and accept input).
  bool is_running() const { return running_.load(); }

  const dialog_template& templ() const { return templ_; }
  // The queue of the owner thread (empty before do_modal).
  std::shared_ptr<thread_queue> owner_queue() const { return owner_; }
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_id_; }
  dialog* parent() const { return parent_; }
  // The dialog that owns this one while it runs (nullptr: none); a view
  // stands the window over its owner's.
  dialog* owned_by() const { return owned_by_; }
  // Whether a person's input reaches the dialog (no window it owns is up).
  bool takes_input() const { return owned_.load() == 0; }
  // One window that the dialog owns modally, for as long as this lives.
  class owned_window {
   public:
    explicit owned_window(dialog* owner);
    ~owned_window();
    owned_window(const owned_window&) = delete;
    owned_window& operator=(const owned_window&) = delete;

   private:
    dialog* owner_;
  };

  // Caption.
  std::wstring window_text() const;
  void set_window_text(std::wstring text);

  // Common to all controls.
  std::wstring text(int id) const;
  void set_text(int id, std::wstring text);
  bool is_enabled(int id) const;
  void enable(int id, bool on);
  bool is_visible(int id) const;
  void show(int id, bool on);
  bool is_checked(int id) const;
  void set_check(int id, bool on);
  bool is_default(int id) const;
  // The control with the keyboard focus (0 none) and, for an IP address
  // control, its focused field.
  int focus() const;

  // Drop-down list.
  int insert_string(int id, int position, std::wstring text);  // -1 appends; returns the position
  void reset_content(int id);
  int count(int id) const;
  int cur_sel(int id) const;
  void set_cur_sel(int id, int position);
  std::wstring item_text(int id, int position) const;

  // IP address control (packed: first field the high byte).
  void ip_set_address(int id, std::uint32_t packed);
  void ip_clear_address(int id);
  // Number of filled fields; packed receives the fields, a blank one as 0.
  int ip_get_address(int id, std::uint32_t& packed) const;
  bool ip_is_blank(int id) const;
  ip_fields ip_get_fields(int id) const;
  void ip_set_focus(int id, int field);
  int ip_focus_field(int id) const;

  // Tree.
  int tree_insert(int id, int parent, std::wstring text, int image, int selected_image, std::uintptr_t data);
  void tree_set_overlay(int id, int item, int overlay);
  void tree_expand(int id, int item);
  void tree_delete_all(int id);
  void tree_select(int id, int item);
  int tree_selected(int id) const;
  int tree_hit_test(int id) const;  // the item under the pointer of the last click, 0 none
  void tree_ensure_visible(int id, int item);
  void tree_set_image_list(int id, bool attached);
  std::optional<tree_item> tree_get(int id, int item) const;
  std::vector<int> tree_children(int id, int item) const;  // item 0: the top level

  // Progress bar.
  void progress_set_range(int id, int low, int high);
  void progress_set_pos(int id, int position);
  void progress_set_step(int id, int step);
  void progress_step_it(int id);  // moves by the step, wrapping to the low end past the high one
  int progress_pos(int id) const;

  // A copy of one control's state, or of all in template order.
  std::optional<control_state> control(int id) const;
  std::vector<control_state> controls() const;

  // Runs fn on the owner thread: at once when called there (or while the
  // dialog does not run), else posted.
  void post(message fn);
  // Posts fn to the owner's queue while the dialog runs (from another
  // thread); false, fn dropped, when it does not run.
  bool post_if_running(message fn);
  // Input as a person gives it (the view and the test driver call these on
  // the owner thread): a click also checks a check box or radio button.
  void user_click(int id);
  void user_set_text(int id, std::wstring text);
  void user_select(int id, int position);
  void user_set_ip(int id, const ip_fields& fields);
  void user_tree_rclick(int id, int item);
  // The person moves the tree's selection (by keys or a click); no
  // notification, the handlers read it with tree_selected.
  void user_tree_select(int id, int item);
  void user_link(int id, int code);
  void user_close();  // Escape or the close box

  // Message boxes, popup menus, the file-open dialog and the wait cursor go
  // through the host (host.hpp).
  int message_box(const std::wstring& text, unsigned type, const std::wstring& caption = {});
  int track_popup_menu(const std::vector<menu_item>& items);
  std::optional<std::wstring> open_file_dialog(const std::wstring& filter, const std::wstring& initial_folder);
  class wait_cursor {
   public:
    explicit wait_cursor(dialog& d);
    ~wait_cursor();
    wait_cursor(const wait_cursor&) = delete;
    wait_cursor& operator=(const wait_cursor&) = delete;

   private:
    dialog& d_;
  };

  // The message map's ids (for the table test that checks them against the template).
  std::vector<int> message_map_ids() const;

 protected:
  virtual bool on_init_dialog() { return true; }
  void on_command(int id, int code, std::function<void()> handler);
  void on_notify(int id, int code, std::function<long()> handler);

 private:
  friend struct thread_queue;
  control_state* find(int id);
  const control_state* find(int id) const;
  void changed(int id);
  void fire_command(int id, int code);
  long fire_notify(int id, int code);
  // Runs fn now under the rule of post(), with the control lock not held.
  template <class F>
  void modify(int id, F&& fn);
  // Whether a person's input may reach control id now; when it may not, a
  // view is told to draw the control as the model has it again.
  bool input_allowed(int id);
  // The dialog a modal dialog started on this thread now is owned by.
  dialog* owner_for_modal() const;

  dialog_template templ_;
  dialog* parent_;
  mutable std::mutex lock_;
  std::wstring caption_;
  std::vector<control_state> controls_;
  int focus_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<int> owned_{0};  // windows owned modally now
  dialog* owned_by_ = nullptr;
  bool ended_ = false;
  int result_ = IDCANCEL;
  std::shared_ptr<thread_queue> owner_;
  std::thread::id owner_id_;
  std::shared_ptr<std::atomic<dialog*>> alive_;
  std::map<std::pair<int, int>, std::function<void()>> commands_;
  std::map<std::pair<int, int>, std::function<long()>> notifies_;
};

// The queue of one thread (see above).
struct thread_queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<message> q;
  int depth = 0;           // modal loops running on the thread
  bool idle = false;       // the innermost loop waits with nothing to do
  std::uint64_t done = 0;  // messages finished
  void push(message fn);
  // Runs messages until stop() is true (checked after each message).
  void run_until(const std::function<bool()>& stop);
};

// Dialogs whose modal loop runs now, in the order they started. The
// pointers are for reading while the caller knows the dialogs live.
std::vector<dialog*> running_dialogs();
// Ends every running dialog but `except` with this result, the dialogs
// nested in others too (a stop of the program); safe from any thread.
void end_running_dialogs(int result, const dialog* except = nullptr);

}  // namespace platform::ui
