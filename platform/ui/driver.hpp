// The test driver of the dialog model: finds running dialogs and gives them
// input as a person would, on the owner thread. Each input call returns once
// the owner thread has handled it, or once its handler waits in a nested
// modal loop (a dialog or box it opened); false when the dialog did not run
// or nothing happened within the time-out.
#pragma once
#include <chrono>
#include <string>

#include "platform/ui/dialog.hpp"

namespace platform::ui {

// Fields of an IP address control; -1 is a blank field.
ip_fields make_ip(int a, int b, int c, int d);

class driver {
 public:
  explicit driver(std::chrono::milliseconds timeout = std::chrono::seconds(10)) : timeout_(timeout) {}

  // A running dialog of this template id, the latest opened (nullptr on time-out).
  dialog* wait_for(int template_id) const;
  // Waits until no running dialog has this template id.
  bool wait_closed(int template_id) const;

  bool click(dialog& d, int id) const;
  bool set_text(dialog& d, int id, const std::wstring& text) const;
  bool select(dialog& d, int id, int position) const;
  bool set_ip(dialog& d, int id, const ip_fields& fields) const;
  bool tree_rclick(dialog& d, int id, int item) const;
  bool link(dialog& d, int id, int code = NM_CLICK) const;
  bool close(dialog& d) const;
  // Runs fn on the owner thread like any input.
  bool run(dialog& d, message fn) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace platform::ui
