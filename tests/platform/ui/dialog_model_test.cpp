// The dialog model: the modal loop and its thread rules, the controls as
// handlers and people change them, and the message box host with its log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/process_env.hpp"
#include "platform/ui/dialog.hpp"
#include "platform/ui/driver.hpp"
#include "platform/ui/host.hpp"

namespace ui = platform::ui;

namespace {

ui::dialog_template sample_template() {
  ui::dialog_template t;
  t.id = 500;
  t.caption = L"Sample";
  t.cx = 200;
  t.cy = 100;
  t.controls = {
      ui::label(L"Name:", 5, 5, 40, 8),
      ui::edit(10, 50, 5, 80, 12),
      ui::edit(11, 50, 20, 80, 12, ui::style_password),
      ui::radio_button(20, L"A", 5, 35, 40, 10),
      ui::radio_button(21, L"B", 50, 35, 40, 10),
      ui::label(L"Other:", 5, 50, 40, 8),
      ui::radio_button(22, L"C", 50, 50, 40, 10),
      ui::radio_button(23, L"D", 95, 50, 40, 10),
      ui::check_box(30, L"Keep", 5, 65, 40, 10, ui::style_hidden),
      ui::combo_box(40, 50, 65, 80, 60),
      ui::ip_address(50, 50, 80, 80, 12),
      ui::tree(60, 140, 5, 55, 70),
      ui::link(70, L"Open", 5, 90, 30, 8),
      ui::button(80, L"Go", 100, 90, 40, 12, ui::style_disabled),
      ui::button(ui::IDOK, L"OK", 145, 90, 25, 12, ui::style_default),
      ui::button(ui::IDCANCEL, L"Cancel", 172, 90, 25, 12),
  };
  return t;
}

// A dialog that notes the notifications it gets and the threads they come on.
class sample_dialog : public ui::dialog {
 public:
  explicit sample_dialog(const ui::dialog_template& t = sample_template()) : dialog(t) {
    on_command(10, ui::EN_CHANGE, [this] { note(L"change " + text(10)); });
    on_command(40, ui::CBN_SELCHANGE, [this] { note(L"select " + std::to_wstring(cur_sel(40))); });
    on_command(30, ui::BN_CLICKED, [this] { note(is_checked(30) ? L"checked" : L"cleared"); });
    on_command(80, ui::BN_CLICKED, [this] { note(L"go"); });
    on_notify(50, ui::IPN_FIELDCHANGED, [this] {
      note(L"field " + std::to_wstring(ip_focus_field(50)));
      return 0L;
    });
    on_notify(60, ui::NM_RCLICK, [this] {
      note(L"hit " + std::to_wstring(tree_hit_test(60)));
      return 0L;
    });
    on_notify(70, ui::NM_CLICK, [this] {
      note(L"link");
      return 0L;
    });
  }
  std::vector<std::wstring> notes() {
    std::lock_guard g(m_);
    return notes_;
  }
  std::atomic<bool> wrong_thread{false};
  std::thread::id owner;

 protected:
  bool on_init_dialog() override {
    owner = std::this_thread::get_id();
    set_text(10, L"start");
    return true;
  }

 private:
  void note(std::wstring n) {
    if (std::this_thread::get_id() != owner) wrong_thread = true;
    std::lock_guard g(m_);
    notes_.push_back(std::move(n));
  }
  std::mutex m_;
  std::vector<std::wstring> notes_;
};

// Runs a dialog on a thread of its own, as the program's GUI thread does.
struct running {
  sample_dialog dlg;
  std::atomic<int> result{-100};
  std::thread thread;
  running() : thread([this] { result = dlg.do_modal(); }) {}
  ~running() {
    if (thread.joinable()) {
      dlg.end_dialog(ui::IDCANCEL);
      thread.join();
    }
  }
  int finish() {
    thread.join();
    return result;
  }
};

// Each case starts with an empty box log (cases may share a machine root).
void fresh_log() {
  std::error_code ec;
  std::filesystem::remove(ui::boxes_log_path(), ec);
  std::filesystem::remove(platform::machine_root() / "ui" / "answers", ec);
  ui::clear_answers();
}

}  // namespace

TEST(DialogModel, ChangesFromOtherThreadsArePostedToTheOwnerInOrder) {
  running r;
  ui::driver drv;
  ASSERT_EQ(drv.wait_for(500), &r.dlg);
  EXPECT_EQ(r.dlg.text(10), L"start");
  // Four threads change the edit at once; each change is done on the owner
  // thread, where the edit reports it, and each thread's changes keep their order.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&r, w] {
      for (int i = 0; i < 200; ++i) r.dlg.set_text(10, L"w" + std::to_wstring(w) + L"-" + std::to_wstring(i));
    });
  for (auto& t : writers) t.join();
  ASSERT_TRUE(drv.run(r.dlg, [] {}));
  auto notes = r.dlg.notes();
  EXPECT_FALSE(r.dlg.wrong_thread);
  ASSERT_EQ(notes.size(), 801u);
  int last[4] = {-1, -1, -1, -1};
  for (std::size_t i = 1; i < notes.size(); ++i) {
    int w = notes[i][8] - L'0';
    int n = std::stoi(notes[i].substr(10));
    EXPECT_EQ(n, last[w] + 1) << "writer " << w;
    last[w] = n;
  }
  r.dlg.end_dialog(7);
  EXPECT_EQ(r.finish(), 7);
  EXPECT_FALSE(r.dlg.is_running());
}

TEST(DialogModel, NestedDialogOnTheSameThreadServesTheOuterOnesQueue) {
  // The outer dialog's button opens a second dialog on the same thread; while
  // it runs, a change posted to the outer dialog is still done.
  class outer_dialog : public sample_dialog {
   public:
    outer_dialog() {
      on_command(80, ui::BN_CLICKED, [this] {
        ui::dialog_template t = sample_template();
        t.id = 501;
        sample_dialog inner(t);
        inner_result = inner.do_modal();
      });
    }
    std::atomic<int> inner_result{-1};
  };
  outer_dialog outer;
  std::thread gui([&] { outer.do_modal(); });
  ui::driver drv;
  ASSERT_NE(drv.wait_for(500), nullptr);
  outer.enable(80, true);
  ASSERT_TRUE(drv.click(outer, 80));  // returns while the inner loop waits
  auto* inner = drv.wait_for(501);
  ASSERT_NE(inner, nullptr);
  outer.set_text(10, L"while nested");
  ASSERT_TRUE(drv.run(*inner, [] {}));
  EXPECT_EQ(outer.text(10), L"while nested");
  ASSERT_TRUE(drv.click(*inner, ui::IDOK));
  ASSERT_TRUE(drv.wait_closed(501));
  // The inner loop's result is stored once its do_modal has returned, a
  // moment after the dialog is gone.
  for (int i = 0; i < 500 && outer.inner_result == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(outer.inner_result, ui::IDOK);
  ASSERT_TRUE(drv.close(outer));
  gui.join();
}

TEST(DialogModel, AStopEndsNestedDialogsToo) {
  // An outer dialog whose button opens an inner one on the same thread; a
  // stop from another thread ends both, the inner first.
  class outer_dialog : public sample_dialog {
   public:
    outer_dialog() {
      on_command(80, ui::BN_CLICKED, [this] {
        ui::dialog_template t = sample_template();
        t.id = 502;
        sample_dialog inner(t);
        inner_result = inner.do_modal();
      });
    }
    std::atomic<int> inner_result{-1};
  };
  outer_dialog outer;
  std::atomic<int> outer_result{-1};
  std::thread gui([&] { outer_result = outer.do_modal(); });
  ui::driver drv;
  ASSERT_NE(drv.wait_for(500), nullptr);
  outer.enable(80, true);
  ASSERT_TRUE(drv.click(outer, 80));
  ASSERT_NE(drv.wait_for(502), nullptr);
  ui::end_running_dialogs(ui::IDABORT);
  gui.join();
  EXPECT_EQ(outer.inner_result, ui::IDABORT);
  EXPECT_EQ(outer_result, ui::IDABORT);
}

TEST(DialogModel, ControlsRespondAsAPersonSeesThem) {
  running r;
  ui::driver drv;
  ASSERT_NE(drv.wait_for(500), nullptr);
  auto& d = r.dlg;
  // Template state.
  EXPECT_FALSE(d.is_visible(30));
  EXPECT_FALSE(d.is_enabled(80));
  EXPECT_TRUE(d.is_default(ui::IDOK));
  EXPECT_TRUE(d.control(11)->password);
  EXPECT_EQ(d.window_text(), L"Sample");
  // A hidden check box and a disabled button take no clicks.
  ASSERT_TRUE(drv.click(d, 30));
  ASSERT_TRUE(drv.click(d, 80));
  EXPECT_FALSE(d.is_checked(30));
  d.show(30, true);
  d.enable(80, true);
  ASSERT_TRUE(drv.click(d, 30));
  ASSERT_TRUE(drv.click(d, 30));
  ASSERT_TRUE(drv.click(d, 80));
  // Radio buttons: a label starts a new group, so each click clears only its own group.
  ASSERT_TRUE(drv.click(d, 20));
  ASSERT_TRUE(drv.click(d, 23));
  ASSERT_TRUE(drv.click(d, 21));
  EXPECT_FALSE(d.is_checked(20));
  EXPECT_TRUE(d.is_checked(21));
  EXPECT_FALSE(d.is_checked(22));
  EXPECT_TRUE(d.is_checked(23));
  // A drop-down list reports the person's choice, not the program's.
  EXPECT_EQ(d.insert_string(40, -1, L"one"), 0);
  EXPECT_EQ(d.insert_string(40, 0, L"zero"), 0);
  d.set_cur_sel(40, 1);
  ASSERT_TRUE(drv.select(d, 40, 0));
  ASSERT_TRUE(drv.select(d, 40, 5));  // no such line: nothing
  EXPECT_EQ(d.item_text(40, 1), L"one");
  // An edit reports the program's and the person's changes.
  ASSERT_TRUE(drv.set_text(d, 10, L"typed"));
  ASSERT_TRUE(drv.link(d, 70));
  EXPECT_EQ(d.notes(), (std::vector<std::wstring>{L"change start", L"checked", L"cleared", L"go", L"select 0",
                                                   L"change typed", L"link"}));
  EXPECT_FALSE(d.wrong_thread);
}

TEST(DialogModel, IpAddressFieldsBlankPackedAndFocused) {
  running r;
  ui::driver drv;
  ASSERT_NE(drv.wait_for(500), nullptr);
  auto& d = r.dlg;
  std::uint32_t packed = 1;
  EXPECT_EQ(d.ip_get_address(50, packed), 0);
  EXPECT_EQ(packed, 0u);
  d.ip_set_address(50, 0x0A000102);
  ASSERT_TRUE(drv.run(d, [] {}));
  EXPECT_EQ(d.ip_get_address(50, packed), 4);
  EXPECT_EQ(packed, 0x0A000102u);
  // The person blanks the third field and changes the last: one
  // notification per changed field, a blank field reading as 0.
  ASSERT_TRUE(drv.set_ip(d, 50, ui::make_ip(10, 0, -1, 9)));
  EXPECT_EQ(d.ip_get_address(50, packed), 3);
  EXPECT_EQ(packed, 0x0A000009u);
  EXPECT_FALSE(d.ip_get_fields(50)[2].has_value());
  auto notes = d.notes();
  EXPECT_EQ(std::vector<std::wstring>(notes.begin() + 1, notes.end()), (std::vector<std::wstring>{L"field 2", L"field 3"}));
  d.ip_set_focus(50, 1);
  d.ip_clear_address(50);
  ASSERT_TRUE(drv.run(d, [] {}));
  EXPECT_TRUE(d.ip_is_blank(50));
  EXPECT_EQ(d.focus(), 50);
  EXPECT_EQ(d.ip_focus_field(50), 1);
}

TEST(DialogModel, TreeItemsDataOverlaysAndHitTest) {
  running r;
  ui::driver drv;
  ASSERT_NE(drv.wait_for(500), nullptr);
  auto& d = r.dlg;
  int root = d.tree_insert(60, 0, L"root", 1, 1, 0);
  int cls = d.tree_insert(60, root, L"class", 2, 2, 0);
  int dev = d.tree_insert(60, cls, L"device", 2, 2, 0x1234);
  EXPECT_EQ(d.tree_insert(60, 999, L"orphan", 0, 0, 0), 0);
  d.tree_set_overlay(60, dev, 2);
  d.tree_expand(60, cls);
  d.tree_select(60, cls);
  ASSERT_TRUE(drv.tree_rclick(d, 60, dev));
  ASSERT_TRUE(drv.tree_rclick(d, 60, 0));
  EXPECT_EQ(d.tree_children(60, 0), std::vector<int>{root});
  EXPECT_EQ(d.tree_children(60, cls), std::vector<int>{dev});
  auto item = d.tree_get(60, dev);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data, 0x1234u);
  EXPECT_EQ(item->overlay, 2);
  EXPECT_TRUE(d.tree_get(60, cls)->expanded);
  EXPECT_FALSE(d.tree_get(60, root)->expanded);
  EXPECT_EQ(d.tree_selected(60), cls);
  // The selection a person moves by keys: onto an item, not onto one the
  // tree does not hold, and off every item.
  const std::pair<int, int> moves[] = {{dev, dev}, {777, dev}, {0, 0}};
  for (const auto& [to, selected] : moves) {
    const int item = to;
    ASSERT_TRUE(drv.run(d, [&d, item] { d.user_tree_select(60, item); }));
    EXPECT_EQ(d.tree_selected(60), selected) << to;
  }
  auto notes = d.notes();
  EXPECT_EQ(notes.back(), L"hit 0");
  EXPECT_EQ(notes[notes.size() - 2], L"hit " + std::to_wstring(dev));
  d.tree_delete_all(60);
  ASSERT_TRUE(drv.run(d, [] {}));
  EXPECT_TRUE(d.tree_children(60, 0).empty());
  EXPECT_FALSE(d.tree_get(60, dev));
}

// While a window it owns is up, a dialog takes no input of a person, as a
// Windows owner is disabled: a dialog it opened (with it as parent, or
// nested on its thread without one), a dialog of another thread with it as
// parent, a box it asked. Each click, text, choice, address, tree click,
// link and close of the person is dropped, and the view is told to draw the
// control as it is; the program's own changes go on. Once the window has
// gone the dialog takes input again.
TEST(DialogModel, AWindowItOwnsKeepsADialogFromInput) {
  fresh_log();
  // Answers boxes only when told; notes which controls it was asked to draw.
  struct holding_view : ui::view {
    std::mutex m;
    std::function<void(int)> pending;
    std::vector<int> drawn;
    void dialog_opened(ui::dialog&) override {}
    void dialog_changed(ui::dialog&, int id) override {
      std::lock_guard g(m);
      drawn.push_back(id);
    }
    void dialog_closed(ui::dialog&) override {}
    void wait_cursor(ui::dialog&, bool) override {}
    void show_message_box(ui::dialog*, const ui::box_record&, std::function<void(int)> answer) override {
      std::lock_guard g(m);
      pending = std::move(answer);
    }
    bool answer(int a) {
      std::function<void(int)> fn;
      {
        std::lock_guard g(m);
        fn = std::move(pending);
        pending = nullptr;
      }
      if (fn) fn(a);
      return static_cast<bool>(fn);
    }
  } view;
  enum class owned { child, nested_without_parent, child_on_another_thread, box };
  class owner_dialog : public sample_dialog {
   public:
    explicit owner_dialog(owned how) {
      on_command(80, ui::BN_CLICKED, [this, how] {
        note_opened();
        ui::dialog_template t = sample_template();
        t.id = 503;
        if (how == owned::child) {
          ui::dialog child(t, this);
          child.do_modal();
        } else if (how == owned::nested_without_parent) {
          sample_dialog inner(t);
          inner.do_modal();
        } else if (how == owned::box) {
          message_box(L"Sure?", ui::MB_OKCANCEL);
        }
      });
    }
    void note_opened() { ++opened; }
    std::atomic<int> opened{0};
  };
  for (owned how : {owned::child, owned::nested_without_parent, owned::child_on_another_thread, owned::box}) {
    SCOPED_TRACE(static_cast<int>(how));
    ui::set_view(&view);
    owner_dialog outer(how);
    std::atomic<int> result{-1};
    std::thread gui([&] { result = outer.do_modal(); });
    ui::driver drv;
    ASSERT_NE(drv.wait_for(500), nullptr);
    outer.enable(80, true);
    outer.show(30, true);
    outer.insert_string(40, -1, L"one");
    const int item = outer.tree_insert(60, 0, L"item", 0, 0, 0);
    ASSERT_TRUE(drv.run(outer, [] {}));
    // The owned window, up.
    ui::dialog_template t = sample_template();
    t.id = 503;
    std::unique_ptr<ui::dialog> other;
    std::thread other_gui;
    if (how == owned::child_on_another_thread) {
      other = std::make_unique<ui::dialog>(t, &outer);
      other_gui = std::thread([&] { other->do_modal(); });
    } else {
      ASSERT_TRUE(drv.click(outer, 80));
    }
    if (how == owned::box) {
      for (int i = 0; i < 500; ++i) {
        std::lock_guard g(view.m);
        if (view.pending) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      ASSERT_NE(drv.wait_for(503), nullptr);
    }
    if (outer.takes_input()) {
      // Fails at once: what it owns is closed, then the owner.
      ADD_FAILURE() << "the owner takes input while it owns a window";
      if (how == owned::box) {
        view.answer(ui::IDCANCEL);
      } else if (ui::dialog* inner = drv.wait_for(503)) {
        drv.close(*inner);
        drv.wait_closed(503);
      }
      if (other_gui.joinable()) other_gui.join();
      drv.close(outer);
      gui.join();
      ui::set_view(nullptr);
      continue;
    }
    const auto notes = outer.notes();
    {
      std::lock_guard g(view.m);
      view.drawn.clear();
    }
    ASSERT_TRUE(drv.set_text(outer, 10, L"typed"));
    ASSERT_TRUE(drv.click(outer, 30));
    ASSERT_TRUE(drv.click(outer, 20));
    ASSERT_TRUE(drv.click(outer, 80));
    ASSERT_TRUE(drv.select(outer, 40, 0));
    ASSERT_TRUE(drv.set_ip(outer, 50, ui::make_ip(10, 0, 0, 1)));
    ASSERT_TRUE(drv.tree_rclick(outer, 60, 0));
    ASSERT_TRUE(drv.link(outer, 70));
    ASSERT_TRUE(drv.close(outer));
    // The tree's selection moved by a person's keys.
    ASSERT_TRUE(drv.run(outer, [&] { outer.user_tree_select(60, item); }));
    ASSERT_TRUE(drv.run(outer, [] {}));
    EXPECT_EQ(outer.notes(), notes);
    EXPECT_EQ(outer.tree_selected(60), 0);
    EXPECT_EQ(outer.opened, how == owned::child_on_another_thread ? 0 : 1);
    EXPECT_TRUE(outer.is_running());
    EXPECT_EQ(outer.text(10), L"start");
    EXPECT_FALSE(outer.is_checked(30));
    EXPECT_FALSE(outer.is_checked(20));
    EXPECT_TRUE(outer.ip_is_blank(50));
    EXPECT_EQ(outer.cur_sel(40), -1);
    {
      std::lock_guard g(view.m);
      for (int id : {10, 30, 20, 80, 40, 50, 60, 70})
        EXPECT_NE(std::find(view.drawn.begin(), view.drawn.end(), id), view.drawn.end()) << "control " << id;
    }
    // The program's own change is done.
    outer.set_text(10, L"program");
    ASSERT_TRUE(drv.run(outer, [] {}));
    EXPECT_EQ(outer.text(10), L"program");
    // The owned window goes; the owner takes input again.
    if (how == owned::box) {
      EXPECT_TRUE(view.answer(ui::IDCANCEL));
    } else {
      ui::dialog* inner = drv.wait_for(503);
      ASSERT_NE(inner, nullptr);
      ASSERT_TRUE(drv.close(*inner));
      ASSERT_TRUE(drv.wait_closed(503));
    }
    if (other_gui.joinable()) other_gui.join();
    for (int i = 0; i < 500 && !outer.takes_input(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(outer.takes_input());
    ASSERT_TRUE(drv.set_text(outer, 10, L"after"));
    EXPECT_EQ(outer.notes().back(), L"change after");
    ASSERT_TRUE(drv.run(outer, [&] { outer.user_tree_select(60, item); }));
    EXPECT_EQ(outer.tree_selected(60), item);
    ASSERT_TRUE(drv.close(outer));
    gui.join();
    EXPECT_EQ(result, ui::IDCANCEL);
    ui::set_view(nullptr);
  }
}

TEST(DialogModel, OkAndCancelWithoutHandlersEndTheDialog) {
  for (int id : {ui::IDOK, ui::IDCANCEL, 0}) {
    running r;
    ui::driver drv;
    ASSERT_NE(drv.wait_for(500), nullptr);
    ASSERT_TRUE(id == 0 ? drv.close(r.dlg) : drv.click(r.dlg, id));
    EXPECT_EQ(r.finish(), id == 0 ? ui::IDCANCEL : id);
  }
}

TEST(MessageBoxHost, DefaultButtons) {
  struct row {
    unsigned type;
    int answer;
  } rows[] = {
      {ui::MB_OK | ui::MB_ICONWARNING, ui::IDOK},       {ui::MB_OKCANCEL, ui::IDOK},
      {ui::MB_OKCANCEL | ui::MB_DEFBUTTON2, ui::IDCANCEL}, {ui::MB_YESNO, ui::IDYES},
      {ui::MB_YESNOCANCEL | ui::MB_DEFBUTTON3, ui::IDCANCEL}, {ui::MB_RETRYCANCEL | ui::MB_DEFBUTTON3, ui::IDRETRY},
  };
  for (const auto& r : rows) EXPECT_EQ(ui::default_answer(r.type), r.answer) << r.type;
}

TEST(MessageBoxHost, BoxesAreAnsweredByScriptThenDefaultAndLoggedWhole) {
  fresh_log();
  ui::set_application_title(L"bmr");
  const std::wstring odd = L"Name \"a\tb\" | %s\nsecond line \\ end";
  ui::push_answer(L"IDCANCEL");
  EXPECT_EQ(ui::show_message_box(nullptr, odd, ui::MB_OKCANCEL | ui::MB_ICONWARNING, L""), ui::IDCANCEL);
  EXPECT_EQ(ui::show_message_box(nullptr, L"second", ui::MB_YESNO, L"Own caption"), ui::IDYES);
  // A script in the machine root answers a second process, one line per box.
  {
    std::error_code ec;
    std::filesystem::create_directories(platform::machine_root() / "ui", ec);
    std::ofstream(platform::machine_root() / "ui" / "answers") << "IDNO\n7\n";
  }
  pid_t child = ::fork();
  if (child == 0) {
    int a = ui::show_message_box(nullptr, L"child 1", ui::MB_YESNO, L"");
    int b = ui::show_message_box(nullptr, L"child 2", ui::MB_YESNO, L"");
    int c = ui::show_message_box(nullptr, L"child 3", ui::MB_YESNO | ui::MB_DEFBUTTON2, L"");
    ::_exit(a == ui::IDNO && b == ui::IDNO && c == ui::IDNO ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto boxes = ui::read_boxes_log();
  ASSERT_EQ(boxes.size(), 5u);
  EXPECT_EQ(boxes[0].caption, L"bmr");
  EXPECT_EQ(boxes[0].text, odd);
  EXPECT_EQ(boxes[0].type, ui::MB_OKCANCEL | ui::MB_ICONWARNING);
  EXPECT_EQ(boxes[0].answer, ui::IDCANCEL);
  EXPECT_EQ(boxes[1].caption, L"Own caption");
  EXPECT_EQ(boxes[1].answer, ui::IDYES);
  EXPECT_EQ(boxes[2].text, L"child 1");
  EXPECT_EQ(boxes[2].answer, ui::IDNO);
  EXPECT_EQ(boxes[3].answer, ui::IDNO);  // "7" is IDNO too
  EXPECT_EQ(boxes[4].answer, ui::IDNO);  // script used up: the default, button 2
  EXPECT_EQ(boxes[4].type, ui::MB_YESNO | ui::MB_DEFBUTTON2);
}

TEST(MessageBoxHost, ThreadsRecordingAtOnceKeepEveryLineWhole) {
  fresh_log();
  std::vector<std::thread> threads;
  const std::wstring long_text(3000, L'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) ui::show_message_box(nullptr, long_text + std::to_wstring(t), ui::MB_OK, L"c");
    });
  for (auto& t : threads) t.join();
  auto boxes = ui::read_boxes_log();
  ASSERT_EQ(boxes.size(), 320u);
  for (const auto& b : boxes) {
    EXPECT_EQ(b.text.size(), 3001u);
    EXPECT_EQ(b.answer, ui::IDOK);
  }
}

TEST(MessageBoxHost, AViewAnswersLaterWhileTheOwnerKeepsServingItsQueue) {
  fresh_log();
  // A view that answers from its own thread after the owner has served a
  // change posted meanwhile; the driver's click returns while the box waits.
  struct slow_view : ui::view {
    std::function<void(int)> pending;
    std::mutex m;
    void dialog_opened(ui::dialog&) override {}
    void dialog_changed(ui::dialog&, int) override {}
    void dialog_closed(ui::dialog&) override {}
    void wait_cursor(ui::dialog&, bool) override {}
    void show_message_box(ui::dialog*, const ui::box_record&, std::function<void(int)> answer) override {
      std::lock_guard g(m);
      pending = std::move(answer);
    }
  } view;
  class asking : public sample_dialog {
   public:
    asking() {
      on_command(80, ui::BN_CLICKED, [this] { answer = message_box(L"Sure?", ui::MB_OKCANCEL); });
    }
    std::atomic<int> answer{0};
  } dlg;
  ui::set_view(&view);
  std::thread gui([&] { dlg.do_modal(); });
  ui::driver drv;
  ASSERT_NE(drv.wait_for(500), nullptr);
  dlg.enable(80, true);
  ASSERT_TRUE(drv.click(dlg, 80));
  dlg.set_text(10, L"during the box");
  ASSERT_TRUE(drv.run(dlg, [] {}));
  EXPECT_EQ(dlg.text(10), L"during the box");
  EXPECT_EQ(dlg.answer, 0);
  {
    std::lock_guard g(view.m);
    ASSERT_TRUE(view.pending);
    std::thread([a = view.pending] { a(ui::IDCANCEL); }).join();
  }
  ASSERT_TRUE(drv.run(dlg, [] {}));
  EXPECT_EQ(dlg.answer, ui::IDCANCEL);
  ASSERT_TRUE(drv.close(dlg));
  gui.join();
  ui::set_view(nullptr);
  auto boxes = ui::read_boxes_log();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].answer, ui::IDCANCEL);
}

// A stop of the program while a person has left a box, a menu or a file
// dialog unanswered: each is given up with its cancelling answer, and the
// dialog that waited for it ends; a view that answers late changes nothing.
TEST(MessageBoxHost, AStopGivesUpWhatThePersonLeftUnanswered) {
  struct silent_view : ui::view {
    std::mutex m;
    std::vector<std::function<void(int)>> late;
    void dialog_opened(ui::dialog&) override {}
    void dialog_changed(ui::dialog&, int) override {}
    void dialog_closed(ui::dialog&) override {}
    void wait_cursor(ui::dialog&, bool) override {}
    void show_message_box(ui::dialog*, const ui::box_record&, std::function<void(int)> answer) override {
      std::lock_guard g(m);
      late.push_back(std::move(answer));
    }
    void show_popup_menu(ui::dialog*, const std::vector<ui::menu_item>&, std::function<void(int)>) override {}
    void show_open_file(ui::dialog*, const std::wstring&, const std::wstring&, std::function<void(std::wstring)>) override {}
  } view;
  struct row {
    const char* name;
    std::function<std::wstring(ui::dialog&)> ask;
    std::wstring given_up;
  } rows[] = {
      {"yes or no", [](ui::dialog& d) { return std::to_wstring(d.message_box(L"Reboot?", ui::MB_YESNO)); }, L"7"},
      {"ok or cancel", [](ui::dialog& d) { return std::to_wstring(d.message_box(L"Sure?", ui::MB_OKCANCEL)); }, L"2"},
      {"menu", [](ui::dialog& d) { return std::to_wstring(d.track_popup_menu({{1, L"Properties"}})); }, L"0"},
      {"file", [](ui::dialog& d) { return d.open_file_dialog(L"Inf File(*.inf)|*.inf||", L"/").value_or(L"none"); }, L"none"},
  };
  ui::set_view(&view);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_log();
    class asking : public sample_dialog {
     public:
      explicit asking(const std::function<std::wstring(ui::dialog&)>& ask) {
        on_command(80, ui::BN_CLICKED, [this, ask] {
          std::wstring a = ask(*this);
          std::lock_guard g(m);
          answer = a;
        });
      }
      std::mutex m;
      std::wstring answer = L"unasked";
    } dlg(row.ask);
    std::atomic<int> result{-1};
    std::thread gui([&] { result = dlg.do_modal(); });
    ui::driver drv;
    ASSERT_NE(drv.wait_for(500), nullptr);
    dlg.enable(80, true);
    ASSERT_TRUE(drv.click(dlg, 80));
    ui::end_running_dialogs(ui::IDCANCEL);
    gui.join();
    EXPECT_EQ(result, ui::IDCANCEL);
    std::lock_guard g(dlg.m);
    EXPECT_EQ(dlg.answer, row.given_up);
  }
  // The late answers of the view reach nothing.
  for (auto& a : view.late) a(ui::IDYES);
  ui::set_view(nullptr);
}

TEST(DialogHost, MenusAndFileDialogTakeScriptedAnswers) {
  fresh_log();
  ui::push_answer(L"1");
  ui::push_answer(L"9");
  ui::push_answer(L"/tmp/x.inf");
  ui::push_answer(L"");
  std::vector<std::pair<int, std::wstring>> menu = {{1, L"Properties"}};
  EXPECT_EQ(ui::show_popup_menu(nullptr, menu), 1);
  EXPECT_EQ(ui::show_popup_menu(nullptr, menu), 0);  // not an entry of the menu
  EXPECT_EQ(ui::show_open_file(nullptr, L"*.inf", L"/"), std::optional<std::wstring>(L"/tmp/x.inf"));
  EXPECT_EQ(ui::show_open_file(nullptr, L"*.inf", L"/"), std::nullopt);
  EXPECT_EQ(ui::show_popup_menu(nullptr, menu), 0);  // nothing scripted
}
