// A dialog template: caption, size in dialog units and the controls in their
// tab order, each with its id, text, place and style. Dialog units follow
// the font: one horizontal unit is a quarter of the average character width,
// one vertical unit an eighth of the character height.
#pragma once
#include <string>
#include <vector>

namespace platform::ui {

enum class control_kind {
  group_box,
  label,        // static text
  edit,
  button,
  check_box,
  radio_button,  // automatic radio button
  combo_box,    // drop-down list
  ip_address,
  link,
  tree,
  progress,  // progress bar
};

// Style bits of a control.
enum control_style : unsigned {
  style_none = 0,
  style_default = 1u << 0,    // the default push button
  style_group = 1u << 1,      // starts a new group (radio buttons stop here)
  style_hidden = 1u << 2,     // created invisible
  style_disabled = 1u << 3,   // created disabled
  style_read_only = 1u << 4,  // edit that the user cannot change
  style_password = 1u << 5,   // edit whose text is shown masked
};

struct control_template {
  control_kind kind = control_kind::label;
  int id = -1;
  std::wstring text;
  int x = 0, y = 0, cx = 0, cy = 0;
  unsigned style = style_none;
};

struct dialog_template {
  int id = 0;
  std::wstring caption;
  int cx = 0, cy = 0;
  std::wstring font = L"MS Shell Dlg";
  int font_size = 8;
  std::vector<control_template> controls;
  // A window that is never shown (a program's hidden main window): a view
  // draws nothing of it.
  bool hidden = false;

  // The control with this id (nullptr when the template has none).
  const control_template* find(int control_id) const;
};

// Short forms for writing templates. Labels and group boxes start a group.
control_template group_box(std::wstring text, int x, int y, int cx, int cy);
control_template label(std::wstring text, int x, int y, int cx, int cy, int id = -1);
control_template edit(int id, int x, int y, int cx, int cy, unsigned style = style_none);
control_template button(int id, std::wstring text, int x, int y, int cx, int cy, unsigned style = style_none);
control_template check_box(int id, std::wstring text, int x, int y, int cx, int cy, unsigned style = style_none);
control_template radio_button(int id, std::wstring text, int x, int y, int cx, int cy, unsigned style = style_none);
control_template combo_box(int id, int x, int y, int cx, int cy, unsigned style = style_none);
control_template ip_address(int id, int x, int y, int cx, int cy, unsigned style = style_none);
control_template link(int id, std::wstring text, int x, int y, int cx, int cy);
control_template tree(int id, int x, int y, int cx, int cy);
control_template progress(int id, int x, int y, int cx, int cy);

}  // namespace platform::ui
