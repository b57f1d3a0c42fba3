// The live state of one control of a dialog: what a view draws and what a
// handler reads. Every kind keeps the fields it uses; the rest stay unused.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/dialog_template.hpp"

namespace platform::ui {

// A tree item. Handle 0 is "no item" (the tree's root level as a parent).
struct tree_item {
  int handle = 0;
  int parent = 0;
  std::wstring text;
  int image = -1;
  int selected_image = -1;
  int overlay = 0;  // overlay image index, 0 for none
  std::uintptr_t data = 0;
  bool expanded = false;
  std::vector<int> children;
};

// The four fields of an IP address control; a blank field has no value.
using ip_fields = std::array<std::optional<std::uint8_t>, 4>;

struct control_state {
  control_kind kind = control_kind::label;
  int id = -1;
  std::wstring text;
  bool enabled = true;
  bool visible = true;
  bool checked = false;
  bool is_default = false;
  bool password = false;
  bool read_only = false;
  // Drop-down list.
  std::vector<std::wstring> items;
  int selection = -1;
  // IP address control; focus_field is the field last given the focus (-1
  // none). focus_serial counts the times the program moved the focus there
  // (ip_set_focus): a view moves its keyboard focus only when it changes,
  // never for the echo of what a person typed.
  ip_fields ip{};
  int focus_field = -1;
  int focus_serial = 0;
  // Tree: items by handle, top-level items in order, the selected item, the
  // item under the pointer of the last click (0 for empty space), the item
  // last scrolled into view, and whether an image list is attached.
  std::map<int, tree_item> tree_items;
  std::vector<int> tree_roots;
  int tree_next = 1;
  int tree_selected = 0;
  int tree_hit = 0;
  int tree_visible = 0;
  bool tree_has_images = false;
  // Progress bar: its range, position (kept within the range) and step.
  int range_min = 0, range_max = 100, position = 0, step = 10;
};

}  // namespace platform::ui
