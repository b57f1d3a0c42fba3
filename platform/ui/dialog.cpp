/*
 * Runs modal dialogs on message queues, one queue per thread. do_modal builds the controls from
 * the template and handles the thread's messages until end_dialog has run. The program's setters
 * work on the owner thread, at once or through its queue, while the user_ functions apply a
 * person's input, in most cases telling the view and then the handler. A control's state is read
 * and changed under the dialog's lock_, which is released before a view or handler is called,
 * since either may call back into the dialog.
 */
#include "platform/ui/dialog.hpp"

#include <algorithm>
#include <unordered_map>

#include "platform/ui/host.hpp"

namespace platform::ui {

namespace {
std::mutex registry_lock;
std::unordered_map<std::thread::id, std::weak_ptr<thread_queue>>& queues() {
  static std::unordered_map<std::thread::id, std::weak_ptr<thread_queue>> q;
  return q;
}
std::vector<dialog*>& running_list() {
  static std::vector<dialog*> l;
  return l;
}
}  // namespace

std::shared_ptr<thread_queue> queue_of_this_thread() {
  // The thread keeps its own queue alive; the registry only finds it.
  thread_local std::shared_ptr<thread_queue> mine = [] {
    auto q = std::make_shared<thread_queue>();
    std::lock_guard g(registry_lock);
    auto& all = queues();
    // Queues of threads that have ended are dropped here, so the map does not grow with each
    // thread.
    for (auto it = all.begin(); it != all.end();) it = it->second.expired() ? all.erase(it) : std::next(it);
    all[std::this_thread::get_id()] = q;
    return q;
  }();
  return mine;
}

void thread_queue::push(message fn) {
  std::lock_guard g(m);
  q.push_back(std::move(fn));
  cv.notify_all();
}

// stop is asked only between messages, and an empty queue puts the loop to sleep, so a message
// must make the condition true, as end_dialog's does; a flag set from outside would not wake it. A
// message may start another modal dialog, which runs this loop again on the same queue at depth 2
// until it ends.
void thread_queue::run_until(const std::function<bool()>& stop) {
  {
    std::lock_guard g(m);
    ++depth;
    cv.notify_all();
  }
  while (!stop()) {
    message fn;
    {
      std::unique_lock lk(m);
      if (q.empty()) {
        idle = true;
        cv.notify_all();
        cv.wait(lk, [&] { return !q.empty(); });
      }
      idle = false;
      fn = std::move(q.front());
      q.pop_front();
    }
    fn();
    std::lock_guard g(m);
    ++done;
    cv.notify_all();
  }
  std::lock_guard g(m);
  --depth;
  idle = false;
  cv.notify_all();
}

std::vector<dialog*> running_dialogs() {
  std::lock_guard g(registry_lock);
  return running_list();
}

void end_running_dialogs(int result, const dialog* except) {
  {
    // Under the registry's lock no listed dialog can be destroyed.
    std::lock_guard g(registry_lock);
    // post_if_running queues even for a dialog of this thread, so end_dialog runs later in each
    // dialog's own loop and not under the registry's lock.
    for (dialog* d : running_list())
      if (d != except) d->post_if_running([d, result] { d->end_dialog(result); });
  }
  // A box, menu or file dialog that a person has not answered holds its
  // dialog's loop: they are given up too.
  dismiss_prompts();
}

dialog::dialog(const dialog_template& t, dialog* parent)
    : templ_(t), parent_(parent), caption_(t.caption), alive_(std::make_shared<std::atomic<dialog*>>(this)) {}

dialog::~dialog() {
  // Messages still queued hold a copy of alive_ and read null from now on, so they skip their work
  // instead of using a destroyed dialog.
  alive_->store(nullptr);
  std::lock_guard g(registry_lock);
  auto& l = running_list();
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

dialog::owned_window::owned_window(dialog* owner) : owner_(owner) {
  if (owner_) ++owner_->owned_;
}
dialog::owned_window::~owned_window() {
  if (owner_) --owner_->owned_;
}

// Without a given parent, the owner is the dialog listed last among those of this thread, hence
// the walk from the end. do_modal asks before it lists the new dialog, which therefore cannot find
// itself.
dialog* dialog::owner_for_modal() const {
  if (parent_) return parent_;
  std::lock_guard g(registry_lock);
  const auto& l = running_list();
  for (auto it = l.rbegin(); it != l.rend(); ++it)
    if ((*it)->on_owner_thread()) return *it;
  return nullptr;
}

// Refused input still reports the control as changed, so that the view can show the unchanged
// state over what the person did.
bool dialog::input_allowed(int id) {
  if (takes_input()) return true;
  changed(id);
  return false;
}

// Blocks the calling thread, which becomes the owner, until the dialog has ended. Each run starts
// from the template, so control state from an earlier run is lost; the caption is kept.
int dialog::do_modal() {
  // post and post_if_running rely on the owner once running_ is true, so it is set first.
  owner_ = queue_of_this_thread();
  owner_id_ = std::this_thread::get_id();
  // The owner takes no input from now until this dialog has ended.
  owned_by_ = owner_for_modal();
  const owned_window owned(owned_by_);
  {
    std::lock_guard g(lock_);
    controls_.clear();
    for (const auto& t : templ_.controls) {
      control_state c;
      c.kind = t.kind;
      c.id = t.id;
      c.text = t.text;
      c.enabled = !(t.style & style_disabled);
      c.visible = !(t.style & style_hidden);
      c.is_default = t.style & style_default;
      c.password = t.style & style_password;
      c.read_only = t.style & style_read_only;
      controls_.push_back(std::move(c));
    }
    focus_ = 0;
    ended_ = false;
    result_ = IDCANCEL;
  }
  running_.store(true);
  if (auto* v = current_view()) v->dialog_opened(*this);
  on_init_dialog();
  if (auto* v = current_view()) v->dialog_initialized(*this);
  {
    std::lock_guard g(registry_lock);
    running_list().push_back(this);
  }
  // If on_init_dialog has already ended the dialog, the first test stops the loop and no message
  // is handled.
  owner_->run_until([this] { return ended_; });
  {
    std::lock_guard g(registry_lock);
    auto& l = running_list();
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
  }
  running_.store(false);
  if (auto* v = current_view()) v->dialog_closed(*this);
  return result_;
}

// The loop sees ended_ only after the current message returns, so a handler that calls this runs
// on to its end, and of two calls in one handler the later result wins. A call before do_modal has
// no effect, as ended_ is reset there.
void dialog::end_dialog(int result) {
  post([this, result] {
    ended_ = true;
    result_ = result;
  });
}

// Runs fn at once on the owner thread, or on the caller's while the dialog is not running;
// otherwise fn is queued and the caller does not wait. A getter called from another thread right
// after a setter may thus still see the old value.
void dialog::post(message fn) {
  if (!running_.load() || std::this_thread::get_id() == owner_id_) {
    fn();
    return;
  }
  auto alive = alive_;
  owner_->push([alive, fn = std::move(fn)] {
    if (alive->load()) fn();
  });
}

// Unlike post, this never runs fn inside the call. True means queued, not done: the dialog may end
// before the message's turn, so is_running is asked again then.
bool dialog::post_if_running(message fn) {
  if (!running_.load() || !owner_) return false;
  auto alive = alive_;
  owner_->push([alive, fn = std::move(fn)] {
    if (dialog* d = alive->load(); d && d->is_running()) fn();
  });
  return true;
}

// The caller must hold lock_ and use the pointer only while holding it, since it points into
// controls_. Several controls may share IDC_STATIC, so that id finds nothing; getters then return
// a default and setters do nothing.
control_state* dialog::find(int id) {
  for (auto& c : controls_)
    if (c.id == id && id != IDC_STATIC) return &c;
  return nullptr;
}
const control_state* dialog::find(int id) const { return const_cast<dialog*>(this)->find(id); }

// An id of -1 stands for the window's caption. Called with lock_ released, so that the view can
// read the state through the getters.
void dialog::changed(int id) {
  if (!running_.load()) return;
  if (auto* v = current_view()) v->dialog_changed(*this, id);
}

// The common path of most setters: fn changes the control under lock_ and returns true when
// EN_CHANGE is to follow. It must touch nothing but the control it is given, as the getters would
// take the same lock again.
template <class F>
void dialog::modify(int id, F&& fn) {
  post([this, id, fn = std::forward<F>(fn)]() mutable {
    bool fire = false;
    {
      std::lock_guard g(lock_);
      auto* c = find(id);
      if (!c) return;
      fire = fn(*c);
    }
    changed(id);
    if (fire && running_.load()) fire_command(id, EN_CHANGE);
  });
}

std::wstring dialog::window_text() const {
  std::lock_guard g(lock_);
  return caption_;
}
void dialog::set_window_text(std::wstring text) {
  post([this, text = std::move(text)] {
    {
      std::lock_guard g(lock_);
      caption_ = text;
    }
    changed(-1);
  });
}

std::wstring dialog::text(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c ? c->text : std::wstring();
}
void dialog::set_text(int id, std::wstring text) {
  // An edit reports every change of its text, also one made by the program.
  modify(id, [text = std::move(text)](control_state& c) {
    c.text = text;
    return c.kind == control_kind::edit;
  });
}
bool dialog::is_enabled(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c && c->enabled;
}
void dialog::enable(int id, bool on) {
  modify(id, [on](control_state& c) {
    c.enabled = on;
    return false;
  });
}
bool dialog::is_visible(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c && c->visible;
}
void dialog::show(int id, bool on) {
  modify(id, [on](control_state& c) {
    c.visible = on;
    return false;
  });
}
bool dialog::is_checked(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c && c->checked;
}
void dialog::set_check(int id, bool on) {
  modify(id, [on](control_state& c) {
    c.checked = on;
    return false;
  });
}
bool dialog::is_default(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c && c->is_default;
}
int dialog::focus() const {
  std::lock_guard g(lock_);
  return focus_;
}

// The insertion is made at once on the calling thread, not through modify, because its index is
// returned; only the view's notice is posted. A position below 0 or past the end appends.
int dialog::insert_string(int id, int position, std::wstring text) {
  int at = -1;
  {
    std::lock_guard g(lock_);
    auto* c = find(id);
    if (!c) return -1;
    if (position < 0 || position > static_cast<int>(c->items.size())) position = static_cast<int>(c->items.size());
    c->items.insert(c->items.begin() + position, std::move(text));
    // Keeps the same item selected: with 2 selected, an insert at 1 or 2 moves the selection to 3,
    // one at 3 leaves it. No selection, -1, is below any position and stays.
    if (c->selection >= position) ++c->selection;
    at = position;
  }
  post([this, id] { changed(id); });
  return at;
}
void dialog::reset_content(int id) {
  modify(id, [](control_state& c) {
    c.items.clear();
    c.selection = -1;
    return false;
  });
}
int dialog::count(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c ? static_cast<int>(c->items.size()) : 0;
}
void dialog::progress_set_range(int id, int low, int high) {
  modify(id, [low, high](control_state& c) {
    c.range_min = low;
    // std::clamp needs its bounds in order, so a high below low is raised to low: a range of 10 to
    // 5 becomes 10 to 10, with position 10.
    c.range_max = high < low ? low : high;
    c.position = std::clamp(c.position, c.range_min, c.range_max);
    return false;
  });
}
void dialog::progress_set_pos(int id, int position) {
  modify(id, [position](control_state& c) {
    c.position = std::clamp(position, c.range_min, c.range_max);
    return false;
  });
}
void dialog::progress_set_step(int id, int step) {
  modify(id, [step](control_state& c) {
    c.step = step;
    return false;
  });
}
void dialog::progress_step_it(int id) {
  modify(id, [](control_state& c) {
    // Computed in long, 64 bits here, so the sum cannot overflow. Past either end the bar returns
    // to range_min: in 0 to 100 with step 10, 90 goes to 100 but 95 to 0.
    const long next = static_cast<long>(c.position) + c.step;
    c.position = next > c.range_max || next < c.range_min ? c.range_min : static_cast<int>(next);
    return false;
  });
}
int dialog::progress_pos(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c ? c->position : 0;
}

int dialog::cur_sel(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c ? c->selection : -1;
}
void dialog::set_cur_sel(int id, int position) {
  modify(id, [position](control_state& c) {
    c.selection = position >= 0 && position < static_cast<int>(c.items.size()) ? position : -1;
    return false;
  });
}
std::wstring dialog::item_text(int id, int position) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  if (!c || position < 0 || position >= static_cast<int>(c->items.size())) return {};
  return c->items[position];
}

void dialog::ip_set_address(int id, std::uint32_t packed) {
  modify(id, [packed](control_state& c) {
    // The first field is the highest byte: 0xC0A80001 becomes 192, 168, 0, 1.
    for (int i = 0; i < 4; ++i) c.ip[i] = static_cast<std::uint8_t>(packed >> (24 - 8 * i));
    return false;
  });
}
void dialog::ip_clear_address(int id) {
  modify(id, [](control_state& c) {
    c.ip = {};
    return false;
  });
}
int dialog::ip_get_address(int id, std::uint32_t& packed) const {
  std::lock_guard g(lock_);
  packed = 0;
  auto* c = find(id);
  if (!c) return 0;
  int filled = 0;
  for (int i = 0; i < 4; ++i) {
    if (c->ip[i]) ++filled;
    packed = (packed << 8) | c->ip[i].value_or(0);
  }
  return filled;
}
bool dialog::ip_is_blank(int id) const {
  std::uint32_t packed;
  return ip_get_address(id, packed) == 0;
}
ip_fields dialog::ip_get_fields(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c ? c->ip : ip_fields{};
}
void dialog::ip_set_focus(int id, int field) {
  post([this, id, field] {
    {
      std::lock_guard g(lock_);
      auto* c = find(id);
      if (!c) return;
      c->focus_field = field;
      ++c->focus_serial;
      focus_ = id;
    }
    changed(id);
  });
}
int dialog::ip_focus_field(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c && focus_ == id ? c->focus_field : -1;
}

// Inserted at once, since the handle is returned. Handles are not given out twice within a run, as
// tree_delete_all leaves tree_next alone, so an old handle cannot name a newer item. 0 reports an
// unknown control or parent.
int dialog::tree_insert(int id, int parent, std::wstring text, int image, int selected_image, std::uintptr_t data) {
  int handle = 0;
  {
    std::lock_guard g(lock_);
    auto* c = find(id);
    if (!c) return 0;
    if (parent != 0 && !c->tree_items.count(parent)) return 0;
    handle = c->tree_next++;
    tree_item item;
    item.handle = handle;
    item.parent = parent;
    item.text = std::move(text);
    item.image = image;
    item.selected_image = selected_image;
    item.data = data;
    c->tree_items[handle] = std::move(item);
    (parent == 0 ? c->tree_roots : c->tree_items[parent].children).push_back(handle);
  }
  post([this, id] { changed(id); });
  return handle;
}
void dialog::tree_set_overlay(int id, int item, int overlay) {
  modify(id, [item, overlay](control_state& c) {
    if (auto it = c.tree_items.find(item); it != c.tree_items.end()) it->second.overlay = overlay;
    return false;
  });
}
void dialog::tree_expand(int id, int item) {
  modify(id, [item](control_state& c) {
    if (auto it = c.tree_items.find(item); it != c.tree_items.end()) it->second.expanded = true;
    return false;
  });
}
void dialog::tree_delete_all(int id) {
  modify(id, [](control_state& c) {
    c.tree_items.clear();
    c.tree_roots.clear();
    c.tree_selected = c.tree_hit = c.tree_visible = 0;
    return false;
  });
}
void dialog::tree_select(int id, int item) {
  modify(id, [item](control_state& c) {
    if (item == 0 || c.tree_items.count(item)) c.tree_selected = item;
    return false;
  });
}
int dialog::tree_selected(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c ? c->tree_selected : 0;
}
int dialog::tree_hit_test(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  return c ? c->tree_hit : 0;
}
void dialog::tree_ensure_visible(int id, int item) {
  modify(id, [item](control_state& c) {
    c.tree_visible = item;
    return false;
  });
}
void dialog::tree_set_image_list(int id, bool attached) {
  modify(id, [attached](control_state& c) {
    c.tree_has_images = attached;
    return false;
  });
}
std::optional<tree_item> dialog::tree_get(int id, int item) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  if (!c) return std::nullopt;
  auto it = c->tree_items.find(item);
  if (it == c->tree_items.end()) return std::nullopt;
  return it->second;
}
std::vector<int> dialog::tree_children(int id, int item) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  if (!c) return {};
  if (item == 0) return c->tree_roots;
  auto it = c->tree_items.find(item);
  return it == c->tree_items.end() ? std::vector<int>{} : it->second.children;
}

std::optional<control_state> dialog::control(int id) const {
  std::lock_guard g(lock_);
  auto* c = find(id);
  if (!c) return std::nullopt;
  return *c;
}
std::vector<control_state> dialog::controls() const {
  std::lock_guard g(lock_);
  return controls_;
}

void dialog::on_command(int id, int code, std::function<void()> handler) { commands_[{id, code}] = std::move(handler); }
void dialog::on_notify(int id, int code, std::function<long()> handler) { notifies_[{id, code}] = std::move(handler); }

std::vector<int> dialog::message_map_ids() const {
  std::vector<int> ids;
  for (const auto& [k, v] : commands_) ids.push_back(k.first);
  for (const auto& [k, v] : notifies_) ids.push_back(k.first);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void dialog::fire_command(int id, int code) {
  auto it = commands_.find({id, code});
  if (it != commands_.end()) {
    it->second();
    return;
  }
  // Reached only when no handler is set: a handler for IDOK or IDCANCEL replaces this default and
  // must call end_dialog itself if the dialog is to close.
  if (code == BN_CLICKED && (id == IDOK || id == IDCANCEL)) end_dialog(id);
}
long dialog::fire_notify(int id, int code) {
  auto it = notifies_.find({id, code});
  return it == notifies_.end() ? 0 : it->second();
}

void dialog::user_click(int id) {
  if (!input_allowed(id)) return;
  control_kind kind;
  {
    std::lock_guard g(lock_);
    auto* c = find(id);
    if (!c || !c->enabled || !c->visible) return;
    kind = c->kind;
    if (kind == control_kind::check_box) c->checked = !c->checked;
    if (kind == control_kind::radio_button) {
      // An automatic radio button checks itself and clears the others of its group.
      auto at = static_cast<std::size_t>(c - controls_.data());
      // The group runs from the nearest control with style_group, at or before this one, to just
      // before the next such control: with the style on 1 and 4, a click on 2 covers 1 to 3. The
      // same index serves templ_.controls because do_modal filled controls_ from it in order.
      std::size_t first = at, last = at;
      while (first > 0 && !(templ_.controls[first].style & style_group)) --first;
      while (last + 1 < controls_.size() && !(templ_.controls[last + 1].style & style_group)) ++last;
      for (std::size_t i = first; i <= last; ++i)
        if (controls_[i].kind == control_kind::radio_button) controls_[i].checked = i == at;
    }
  }
  changed(id);
  if (kind == control_kind::link) {
    fire_notify(id, NM_CLICK);
    return;
  }
  fire_command(id, BN_CLICKED);
}
// read_only stops a person here but not the program, as set_text does not look at it. EN_CHANGE
// follows even if the text is the same.
void dialog::user_set_text(int id, std::wstring text) {
  if (!input_allowed(id)) return;
  {
    std::lock_guard g(lock_);
    auto* c = find(id);
    if (!c || !c->enabled || c->read_only || c->kind != control_kind::edit) return;
    c->text = std::move(text);
  }
  changed(id);
  fire_command(id, EN_CHANGE);
}
void dialog::user_select(int id, int position) {
  if (!input_allowed(id)) return;
  {
    std::lock_guard g(lock_);
    auto* c = find(id);
    if (!c || !c->enabled || position < 0 || position >= static_cast<int>(c->items.size())) return;
    c->selection = position;
  }
  changed(id);
  fire_command(id, CBN_SELCHANGE);
}
void dialog::user_set_ip(int id, const ip_fields& fields) {
  // The fields change together and the view hears of it once; then each
  // changed field is notified with the focus on it, as the control does.
  if (!input_allowed(id)) return;
  std::vector<int> changed_fields;
  {
    std::lock_guard g(lock_);
    auto* c = find(id);
    if (!c || !c->enabled || c->kind != control_kind::ip_address) return;
    for (int i = 0; i < 4; ++i)
      if (c->ip[i] != fields[i]) {
        c->ip[i] = fields[i];
        changed_fields.push_back(i);
      }
    if (changed_fields.empty()) return;
  }
  changed(id);
  for (int i : changed_fields) {
    {
      std::lock_guard g(lock_);
      auto* c = find(id);
      if (!c) return;
      // Set before the notice, so that ip_focus_field tells the handler which field it is about.
      // focus_serial stays, as the program did not move the focus.
      c->focus_field = i;
      focus_ = id;
    }
    fire_notify(id, IPN_FIELDCHANGED);
  }
}
void dialog::user_tree_rclick(int id, int item) {
  if (!input_allowed(id)) return;
  {
    std::lock_guard g(lock_);
    auto* c = find(id);
    if (!c || c->kind != control_kind::tree) return;
    // Set before NM_RCLICK, whose handler can ask tree_hit_test what was clicked; an unknown
    // handle counts as empty space.
    c->tree_hit = c->tree_items.count(item) ? item : 0;
  }
  fire_notify(id, NM_RCLICK);
}
// Only the state is updated: neither the view nor a handler is called.
void dialog::user_tree_select(int id, int item) {
  if (!input_allowed(id)) return;
  std::lock_guard g(lock_);
  auto* c = find(id);
  if (!c || c->kind != control_kind::tree || !c->enabled) return;
  if (item == 0 || c->tree_items.count(item)) c->tree_selected = item;
}
void dialog::user_link(int id, int code) {
  if (!input_allowed(id) || !is_enabled(id)) return;
  fire_notify(id, code);
}
// Takes the path of a click on Cancel but needs no such control; a handler for IDCANCEL can thus
// keep the dialog open.
void dialog::user_close() {
  if (takes_input()) fire_command(IDCANCEL, BN_CLICKED);
}

int dialog::message_box(const std::wstring& text, unsigned type, const std::wstring& caption) {
  return show_message_box(this, text, type, caption);
}
int dialog::track_popup_menu(const std::vector<menu_item>& items) {
  return show_popup_menu(this, items);
}
std::optional<std::wstring> dialog::open_file_dialog(const std::wstring& filter, const std::wstring& initial_folder) {
  return show_open_file(this, filter, initial_folder);
}
dialog::wait_cursor::wait_cursor(dialog& d) : d_(d) { show_wait_cursor(d_, true); }
dialog::wait_cursor::~wait_cursor() { show_wait_cursor(d_, false); }

}  // namespace platform::ui
