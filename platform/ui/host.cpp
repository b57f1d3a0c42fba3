/*
 * Answers each message box, popup menu and file prompt on the calling thread and logs the outcome
 * before returning it. A prompt first takes a scripted answer from memory or file, then blocks on
 * the attached view through one shared waiting routine, and without a view falls back to a fixed
 * result. Two mutexes divide the shared state: one covers the title and the scripted queue, the
 * other the table of prompts now waiting, while the view pointer and the cursor counter are
 * atomics. Logs and the widget tree share one format, escaped fields between tabs, so the readers
 * here undo exactly what the writers did.
 */
#include "platform/ui/host.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cwchar>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/durable_file.hpp"
#include "platform/process_env.hpp"
#include "platform/ui/dialog.hpp"
#include "platform/ui/ui_types.hpp"
#include "platform/utf.hpp"
#include "platform/host_path.hpp"

namespace platform::ui {

namespace {

// Guards title() and answers(), which hand out bare references: hold it for as long as the
// reference is used.
std::mutex host_lock;
// A function-local static is built on first use, so code running during static initialisation can
// already call this.
std::wstring& title() {
  static std::wstring t;
  return t;
}
std::deque<std::wstring>& answers() {
  static std::deque<std::wstring> a;
  return a;
}
// Read without a lock, so detaching does not wait for a call into the view that is already under
// way.
std::atomic<view*> the_view{nullptr};
std::atomic<std::uint64_t> wait_cursors{0};

struct name_value {
  const wchar_t* name;
  unsigned value;
};
constexpr name_value button_names[] = {
    {L"MB_OK", MB_OK},         {L"MB_OKCANCEL", MB_OKCANCEL},     {L"MB_ABORTRETRYIGNORE", MB_ABORTRETRYIGNORE},
    {L"MB_YESNOCANCEL", MB_YESNOCANCEL}, {L"MB_YESNO", MB_YESNO}, {L"MB_RETRYCANCEL", MB_RETRYCANCEL},
};
constexpr name_value icon_names[] = {
    {L"MB_ICONERROR", MB_ICONERROR},
    {L"MB_ICONQUESTION", MB_ICONQUESTION},
    {L"MB_ICONWARNING", MB_ICONWARNING},
    {L"MB_ICONINFORMATION", MB_ICONINFORMATION},
};
constexpr name_value default_names[] = {{L"MB_DEFBUTTON2", MB_DEFBUTTON2}, {L"MB_DEFBUTTON3", MB_DEFBUTTON3}};
constexpr name_value answer_names[] = {
    {L"IDOK", IDOK},         {L"IDCANCEL", IDCANCEL}, {L"IDABORT", IDABORT}, {L"IDRETRY", IDRETRY},
    {L"IDIGNORE", IDIGNORE}, {L"IDYES", IDYES},       {L"IDNO", IDNO},
};

// Leaves no raw tab or line end in a field, which is what lets a reader split on them. The
// backslash has to be escaped too, or a text holding a backslash followed by t would come back as
// a tab.
std::wstring escape(const std::wstring& s) {
  std::wstring out;
  for (wchar_t c : s) {
    if (c == L'\\') out += L"\\\\";
    else if (c == L'\t') out += L"\\t";
    else if (c == L'\n') out += L"\\n";
    else if (c == L'\r') out += L"\\r";
    else out += c;
  }
  return out;
}
std::wstring unescape(const std::wstring& s) {
  std::wstring out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the end has nothing to combine with and is kept as it is.
    if (s[i] != L'\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    wchar_t n = s[++i];
    // Any other character after a backslash stands for itself, which also turns a doubled
    // backslash back into one.
    out += n == L't' ? L'\t' : n == L'n' ? L'\n' : n == L'r' ? L'\r' : n;
  }
  return out;
}

// The tab-separated fields of a line (unescaped).
std::vector<std::wstring> split_fields(const std::wstring& line) {
  std::vector<std::wstring> f;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find(L'\t', start);
    f.push_back(unescape(line.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start)));
    if (tab == std::wstring::npos) break;
    start = tab + 1;
  }
  return f;
}

std::filesystem::path ui_folder() { return machine_root() / "ui"; }

// The lines of a file with this many fields each, split (other lines are
// left out).
std::vector<std::vector<std::wstring>> read_records(const std::filesystem::path& file, std::size_t fields) {
  std::vector<std::vector<std::wstring>> out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto f = split_fields(utf8_to_wide(line));
    if (f.size() == fields) out.push_back(std::move(f));
  }
  return out;
}

// Takes the first line of "ui/answers", under a lock that other processes
// taking answers share.
std::optional<std::wstring> take_file_answer() {
  std::error_code ec;
  auto file = ui_folder() / "answers";
  // Checked before the lock file is opened, so a run without scripted answers creates nothing in
  // the folder.
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  // The lock sits on a file of its own because the answers file itself is rewritten while the lock
  // is held.
  int lock = ::open((ui_folder() / "answers.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return std::nullopt;
  ::flock(lock, LOCK_EX);
  std::optional<std::wstring> answer;
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  if (!all.empty()) {
    auto end = all.find('\n');
    std::string line = all.substr(0, end);
    // With "IDYES\nIDNO\n" the line is "IDYES" and "IDNO\n" is written back; a last line without a
    // line end leaves an empty file.
    std::string rest = end == std::string::npos ? std::string() : all.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    durable_file out(file);
    // The answer counts only once the shortened file is committed; otherwise the same line would
    // be handed out again next time.
    if (out.is_open() && out.write(rest) && out.commit()) answer = utf8_to_wide(line);
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return answer;
}

// The inner block lets go of host_lock before the file is tried, as that can wait for another
// process and would hold up every user of the title and the queue.
std::optional<std::wstring> take_answer() {
  {
    std::lock_guard g(host_lock);
    if (!answers().empty()) {
      auto a = std::move(answers().front());
      answers().pop_front();
      return a;
    }
  }
  return take_file_answer();
}

// Appends one line of tab-separated fields to a log of the ui folder.
void append_line(const std::filesystem::path& log, const std::vector<std::wstring>& fields) {
  std::error_code ec;
  std::filesystem::create_directories(ui_folder(), ec);
  std::wstring line;
  for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? L"\t" : L"") + escape(fields[i]);
  std::string bytes = wide_to_utf8(line + L"\n");
  // One write of a whole line to a file opened for appending: lines of
  // threads and processes recording at once do not interleave.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  (void)n;
  ::close(fd);
}

void record(const box_record& box) {
  append_line(boxes_log_path(), {box.caption, box.text, box_type_name(box.type), answer_name(box.answer)});
}

// The view's prompts waited for now, each with the way to give it up.
std::mutex prompts_lock;
std::map<std::uint64_t, std::function<void()>>& prompts() {
  static std::map<std::uint64_t, std::function<void()>> p;
  return p;
}
// Guarded by prompts_lock; gives each waiting prompt its own key, so that it removes just its own
// entry.
std::uint64_t next_prompt = 0;

// Waits for an answer handed back by the view; the owner thread keeps
// serving its queue meanwhile (a modal box runs a loop of its own), and the
// owner takes no input until the answer has come. A stop
// of the program (dismiss_prompts) ends the wait with `dismissed`.
template <class T>
T wait_for_view(dialog* owner, const std::function<void(std::function<void(T)>)>& ask, T dismissed) {
  // Held by shared_ptr because the callback can outlive the wait: a view or a stop may still call
  // it after this function has returned.
  struct state {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    T value{};
  };
  auto st = std::make_shared<state>();
  // Only the thread that owns a running dialog may serve its queue; any other caller gets no queue
  // and sleeps on the condition variable.
  std::shared_ptr<thread_queue> q = owner && owner->is_running() && owner->on_owner_thread() ? owner->owner_queue() : nullptr;
  auto give = [st, q](T v) {
    {
      std::lock_guard g(st->m);
      // The first answer wins. A click and a stop can arrive together, and the later one must not
      // change a value the waiter may already have read.
      if (st->done) return;
      st->value = v;
      st->done = true;
    }
    st->cv.notify_all();
    // The empty task wakes the owner's queue, so that run_until looks at its condition again.
    if (q) q->push([] {});
  };
  std::uint64_t key;
  {
    std::lock_guard g(prompts_lock);
    key = next_prompt++;
    // Registered before the view is asked, so a stop that comes while the prompt is being put up
    // still finds it.
    prompts()[key] = [give, dismissed] { give(dismissed); };
  }
  // Until it is answered, its dialog takes no input of a person.
  const dialog::owned_window owned(owner);
  // The view may answer inside this call, as the default popup menu does; done is then already set
  // and the wait below ends at once.
  ask(give);
  if (q) {
    q->run_until([st] {
      std::lock_guard g(st->m);
      return st->done;
    });
  } else {
    std::unique_lock lk(st->m);
    st->cv.wait(lk, [&] { return st->done; });
  }
  {
    std::lock_guard g(prompts_lock);
    prompts().erase(key);
  }
  std::lock_guard g(st->m);
  return st->value;
}

// The answer of a box given up at a stop: its cancelling button.
int dismissed_answer(unsigned type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL: return IDCANCEL;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNO: return IDNO;
    default: return IDOK;
  }
}

}  // namespace

int escape_answer(unsigned type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL: return IDCANCEL;
    case MB_YESNO:
    case MB_ABORTRETRYIGNORE: return 0;
    default: return IDOK;
  }
}

int default_answer(unsigned type) {
  int def = (type & MB_DEFMASK) == MB_DEFBUTTON2 ? 1 : (type & MB_DEFMASK) == MB_DEFBUTTON3 ? 2 : 0;
  // Indexed by the button bits of the type, so the rows must stay in the numeric order of the
  // constants, MB_OK (0) to MB_RETRYCANCEL (5).
  static const std::vector<int> buttons[] = {
      {IDOK}, {IDOK, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO}, {IDRETRY, IDCANCEL},
  };
  unsigned kind = type & MB_TYPEMASK;
  const auto& b = kind < 6 ? buttons[kind] : buttons[0];
  // MB_YESNO with MB_DEFBUTTON2 gives index 1, IDNO. A default beyond the row, such as
  // MB_DEFBUTTON3 on a box with OK alone, falls back to the first button.
  return b[static_cast<std::size_t>(def) < b.size() ? def : 0];
}

std::wstring box_type_name(unsigned type) {
  // Stays in place for button bits that are not in the table. Icon and default bits without a name
  // add nothing, so a first-button default is not written.
  std::wstring out = L"MB_OK";
  for (const auto& n : button_names)
    if (n.value == (type & MB_TYPEMASK)) out = n.name;
  for (const auto& n : icon_names)
    if (n.value == (type & MB_ICONMASK)) out += std::wstring(L"|") + n.name;
  for (const auto& n : default_names)
    if (n.value == (type & MB_DEFMASK)) out += std::wstring(L"|") + n.name;
  return out;
}

namespace {
// The reverse of box_type_name; parts it does not know add no bits.
unsigned parse_type(const std::wstring& text) {
  unsigned type = 0;
  std::wstringstream in(text);
  std::wstring part;
  while (std::getline(in, part, L'|')) {
    // The arrays decay to pointers in this list, so the inner loop picks the length by comparing
    // the pointer.
    for (const auto* table : {button_names, icon_names})
      for (std::size_t i = 0; i < (table == button_names ? std::size(button_names) : std::size(icon_names)); ++i)
        if (part == table[i].name) type |= table[i].value;
    for (const auto& n : default_names)
      if (part == n.name) type |= n.value;
  }
  return type;
}
}  // namespace

std::wstring answer_name(int answer) {
  for (const auto& n : answer_names)
    if (static_cast<int>(n.value) == answer) return n.name;
  return std::to_wstring(answer);
}

std::optional<int> parse_answer(const std::wstring& text) {
  for (const auto& n : answer_names)
    if (text == n.name) return static_cast<int>(n.value);
  // Nine digits at most keep the value below 1000000000, so the sum cannot overflow an int. A sign
  // is not a digit, so negative numbers are refused.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    v = v * 10 + (c - L'0');
  }
  return v;
}

void set_application_title(std::wstring t) {
  std::lock_guard g(host_lock);
  title() = std::move(t);
}
std::wstring application_title() {
  std::lock_guard g(host_lock);
  if (title().empty()) return platform::wide_name(program_path().stem());
  return title();
}

void push_answer(std::wstring answer) {
  std::lock_guard g(host_lock);
  answers().push_back(std::move(answer));
}
void clear_answers() {
  std::lock_guard g(host_lock);
  answers().clear();
}

void set_view(view* v) { the_view.store(v); }
view* current_view() { return the_view.load(); }

std::filesystem::path boxes_log_path() { return ui_folder() / "boxes.log"; }

std::vector<box_record> read_boxes_log() {
  std::vector<box_record> out;
  for (const auto& f : read_records(boxes_log_path(), 4)) {
    box_record b;
    b.caption = f[0];
    b.text = f[1];
    b.type = parse_type(f[2]);
    b.answer = parse_answer(f[3]).value_or(0);
    out.push_back(std::move(b));
  }
  return out;
}

std::filesystem::path widget_tree_path() { return ui_folder() / "widgets.txt"; }

bool write_widget_tree(const std::vector<widget_record>& widgets) {
  std::error_code ec;
  std::filesystem::create_directories(ui_folder(), ec);
  std::wstring all;
  for (const auto& w : widgets) {
    // The nine numbers come first and the two texts last; read_widget_tree relies on this order
    // and on eleven fields a line.
    for (auto v : {w.depth, w.id, w.x, w.y, w.width, w.height, int(w.drawn), int(w.sensitive), int(w.focused)})
      all += std::to_wstring(v) + L"\t";
    all += escape(w.type) + L"\t" + escape(w.text) + L"\n";
  }
  durable_file out(widget_tree_path());
  return out.is_open() && out.write(wide_to_utf8(all)) && out.commit();
}

std::vector<widget_record> read_widget_tree() {
  std::vector<widget_record> out;
  for (const auto& f : read_records(widget_tree_path(), 11)) {
    int v[9];
    bool ok = true;
    for (int i = 0; i < 9 && ok; ++i) {
      wchar_t* end = nullptr;
      const long n = std::wcstol(f[i].c_str(), &end, 10);
      // The whole field must be a number within range, which also makes the narrowing to int
      // lossless; a line with one bad number is left out whole.
      ok = !f[i].empty() && end && *end == L'\0' && n > -1000000 && n < 1000000;
      v[i] = static_cast<int>(n);
    }
    if (!ok) continue;
    // Fields 9 and 10 are type and text; the type moves to second place because the record
    // declares it right after the depth.
    out.push_back({v[0], f[9], v[1], v[2], v[3], v[4], v[5], v[6] != 0, v[7] != 0, v[8] != 0, f[10]});
  }
  return out;
}

std::uint64_t wait_cursor_count() { return wait_cursors.load(); }

int show_message_box(dialog* owner, const std::wstring& text, unsigned type, const std::wstring& caption) {
  box_record box;
  box.caption = caption.empty() ? application_title() : caption;
  box.text = text;
  box.type = type;
  std::optional<int> answer;
  // A scripted answer that is neither a button name nor a number is used up all the same, and the
  // box goes on to the view or the default.
  if (auto scripted = take_answer()) answer = parse_answer(*scripted);
  if (!answer) {
    if (view* v = current_view()) {
      answer = wait_for_view<int>(
          owner, [&](std::function<void(int)> done) { v->show_message_box(owner, box, std::move(done)); },
          dismissed_answer(type));
    } else {
      answer = default_answer(type);
    }
  }
  box.answer = *answer;
  record(box);
  return box.answer;
}

int show_popup_menu(dialog* owner, const std::vector<menu_item>& items) {
  int command = 0;
  if (auto scripted = take_answer()) {
    // Unlike a box, a menu does not turn to the view when the scripted text cannot be parsed: it
    // counts as no command.
    command = parse_answer(*scripted).value_or(0);
  } else if (view* v = current_view()) {
    command = wait_for_view<int>(
        owner, [&](std::function<void(int)> done) { v->show_popup_menu(owner, items, std::move(done)); }, 0);
  }
  // Only an entry that can be chosen is an answer.
  bool known = false;
  std::wstring entries;
  for (const auto& e : items) {
    // Applies to scripted and view answers alike: a command that is disabled or not in the menu
    // becomes 0, in the log as well.
    known = known || (e.command == command && e.enabled);
    // Entries 1 "Properties" and a disabled 2 "Delete" are logged as "1:Properties
    // 2:Delete:disabled".
    entries += (entries.empty() ? L"" : L" ") + std::to_wstring(e.command) + L":" + e.text + (e.enabled ? L"" : L":disabled");
  }
  if (!known) command = 0;
  append_line(menus_log_path(), {entries, std::to_wstring(command)});
  return command;
}

int show_popup_menu(dialog* owner, const std::vector<std::pair<int, std::wstring>>& entries) {
  std::vector<menu_item> items;
  for (const auto& [command, text] : entries) items.push_back({command, text, true});
  return show_popup_menu(owner, items);
}

std::optional<std::wstring> show_open_file(dialog* owner, const std::wstring& filter, const std::wstring& initial_folder) {
  std::wstring path;
  if (auto scripted = take_answer()) {
    path = *scripted;
  } else if (view* v = current_view()) {
    path = wait_for_view<std::wstring>(
        owner,
        [&](std::function<void(std::wstring)> done) { v->show_open_file(owner, filter, initial_folder, std::move(done)); },
        std::wstring());
  }
  append_line(files_log_path(), {filter, initial_folder, path});
  // An empty path means no file, whether it came from a script, a cancelled chooser, a stop or the
  // lack of a view; it is logged before this.
  if (path.empty()) return std::nullopt;
  return path;
}

// Copies the callbacks out and calls them without prompts_lock, which each woken waiter needs to
// remove its entry. A prompt answered in between ignores the late call.
void dismiss_prompts() {
  std::vector<std::function<void()>> all;
  {
    std::lock_guard g(prompts_lock);
    for (const auto& [key, fn] : prompts()) all.push_back(fn);
  }
  for (const auto& fn : all) fn();
}

std::filesystem::path menus_log_path() { return ui_folder() / "menus.log"; }
std::filesystem::path files_log_path() { return ui_folder() / "files.log"; }

void show_wait_cursor(dialog& d, bool on) {
  // Counts only switching on, and does so without a view too.
  if (on) ++wait_cursors;
  if (auto* v = current_view()) v->wait_cursor(d, on);
}

}  // namespace platform::ui
