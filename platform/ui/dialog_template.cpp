/*
 * Builds control descriptions for templates and looks them up by id. The builders go through make,
 * which fills in kind, id, text, rectangle and style; each builder fixes the kind and whatever its
 * callers cannot choose. Their results belong in a template's controls in tab order, the order in
 * which find searches.
 */
#include "platform/ui/dialog_template.hpp"

namespace platform::ui {

// An id of -1 never matches, since group boxes and, by default, labels share it. With duplicate
// ids the first in the list wins. The pointer leads into controls, so growing or replacing that
// vector can invalidate it.
const control_template* dialog_template::find(int control_id) const {
  for (const auto& c : controls)
    if (c.id == control_id && control_id != -1) return &c;
  return nullptr;
}

namespace {
control_template make(control_kind kind, int id, std::wstring text, int x, int y, int cx, int cy, unsigned style) {
  control_template c;
  c.kind = kind;
  c.id = id;
  c.text = std::move(text);
  c.x = x;
  c.y = y;
  c.cx = cx;
  c.cy = cy;
  c.style = style;
  return c;
}
}  // namespace

control_template group_box(std::wstring text, int x, int y, int cx, int cy) {
  return make(control_kind::group_box, -1, std::move(text), x, y, cx, cy, style_group);
}
control_template label(std::wstring text, int x, int y, int cx, int cy, int id) {
  return make(control_kind::label, id, std::move(text), x, y, cx, cy, style_group);
}
control_template edit(int id, int x, int y, int cx, int cy, unsigned style) {
  return make(control_kind::edit, id, L"", x, y, cx, cy, style);
}
control_template button(int id, std::wstring text, int x, int y, int cx, int cy, unsigned style) {
  return make(control_kind::button, id, std::move(text), x, y, cx, cy, style);
}
control_template check_box(int id, std::wstring text, int x, int y, int cx, int cy, unsigned style) {
  return make(control_kind::check_box, id, std::move(text), x, y, cx, cy, style);
}
control_template radio_button(int id, std::wstring text, int x, int y, int cx, int cy, unsigned style) {
  return make(control_kind::radio_button, id, std::move(text), x, y, cx, cy, style);
}
// cy is the height of the open list; the GTK view draws the closed control 14 units high.
control_template combo_box(int id, int x, int y, int cx, int cy, unsigned style) {
  return make(control_kind::combo_box, id, L"", x, y, cx, cy, style);
}
control_template ip_address(int id, int x, int y, int cx, int cy, unsigned style) {
  return make(control_kind::ip_address, id, L"", x, y, cx, cy, style);
}
control_template link(int id, std::wstring text, int x, int y, int cx, int cy) {
  return make(control_kind::link, id, std::move(text), x, y, cx, cy, style_none);
}
control_template tree(int id, int x, int y, int cx, int cy) {
  return make(control_kind::tree, id, L"", x, y, cx, cy, style_none);
}
control_template progress(int id, int x, int y, int cx, int cy) {
  return make(control_kind::progress, id, L"", x, y, cx, cy, style_none);
}

}  // namespace platform::ui
