/*
 * Drives a running dialog from another thread. The two wait functions poll the list of running
 * dialogs, while each input call wraps a user_* call in a message for run, which posts it and
 * waits on the owner queue.
 */
#include "platform/ui/driver.hpp"

#include <thread>

namespace platform::ui {

// make_ip(10, -1, 0, 7) leaves the second field blank and keeps the 0 as a filled field.
ip_fields make_ip(int a, int b, int c, int d) {
  ip_fields f{};
  int v[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i)
    if (v[i] >= 0) f[i] = static_cast<std::uint8_t>(v[i]);
  return f;
}

dialog* driver::wait_for(int template_id) const {
  auto until = std::chrono::steady_clock::now() + timeout_;
  do {
    auto all = running_dialogs();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if ((*it)->templ().id == template_id) return *it;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < until);
  return nullptr;
}

bool driver::wait_closed(int template_id) const {
  auto until = std::chrono::steady_clock::now() + timeout_;
  do {
    bool found = false;
    for (auto* d : running_dialogs()) found = found || d->templ().id == template_id;
    if (!found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

bool driver::run(dialog& d, message fn) const {
  auto q = d.owner_queue();
  // On the owner thread the wait below would block the very loop that must run the message.
  if (!q || !d.is_running() || d.on_owner_thread()) return false;
  struct state {
    bool started = false, finished = false;
    int depth = 0;
  };
  // Shared, because after a time-out the message may still run and write here.
  auto st = std::make_shared<state>();
  std::weak_ptr<thread_queue> wq = q;
  d.post([st, wq, fn = std::move(fn)] {
    if (auto q = wq.lock()) {
      std::lock_guard g(q->m);
      st->started = true;
      st->depth = q->depth;
    }
    fn();
    if (auto q = wq.lock()) {
      std::lock_guard g(q->m);
      st->finished = true;
      q->cv.notify_all();
    }
  });
  std::unique_lock lk(q->m);
  // A handler that opens a box has not returned, yet the call must: with depth 1 recorded at the
  // start, depth 2 and an idle inner loop count as handled. Without started, the initial 0 would
  // already be below a running loop's 1.
  return q->cv.wait_for(lk, timeout_, [&] {
    return st->finished || (st->started && q->depth > st->depth && q->idle);
  });
}

bool driver::click(dialog& d, int id) const {
  return run(d, [&d, id] { d.user_click(id); });
}
bool driver::set_text(dialog& d, int id, const std::wstring& text) const {
  return run(d, [&d, id, text] { d.user_set_text(id, text); });
}
bool driver::select(dialog& d, int id, int position) const {
  return run(d, [&d, id, position] { d.user_select(id, position); });
}
bool driver::set_ip(dialog& d, int id, const ip_fields& fields) const {
  return run(d, [&d, id, fields] { d.user_set_ip(id, fields); });
}
bool driver::tree_rclick(dialog& d, int id, int item) const {
  return run(d, [&d, id, item] { d.user_tree_rclick(id, item); });
}
bool driver::link(dialog& d, int id, int code) const {
  return run(d, [&d, id, code] { d.user_link(id, code); });
}
bool driver::close(dialog& d) const {
  return run(d, [&d] { d.user_close(); });
}

}  // namespace platform::ui
