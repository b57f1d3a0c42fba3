#include "platform/ui/gtk/gtk_view.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/ui/dialog.hpp"
#include "platform/utf.hpp"

namespace platform::ui {

namespace {

std::string u8(const std::wstring& s) { return wide_to_utf8(s); }

// Windows marks the access key with "&"; GTK with "_".
std::string mnemonic(const std::wstring& s) {
  std::string out;
  for (char c : u8(s)) {
    if (c == '&') out += '_';
    else if (c == '_') out += "__";
    else out += c;
  }
  return out;
}

// Theme icons for the class images of a device tree (by the image number's
// class, the rest a generic device).
const char* icon_for_image(int image) {
  switch (static_cast<unsigned>(image)) {
    case 0x4d36e966u: return "computer";
    case 0x4d36e972u: return "network-wired";
    case 0x4d36e967u: return "drive-harddisk";
    case 0x4d36e97bu:
    case 0x4d36e96au: return "drive-multidisk";
    case 0x50127dc3u:
    case 0x88bae032u: return "media-removable";
    default: return image < 0 ? nullptr : "application-x-firmware";
  }
}

// The answer of a box closed without a button (Escape, the close box): its
// cancelling one (0: none, the box stays).
int box_cancel(GtkDialog* dlg) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dlg), "velmor-cancel")); }

// The four fields of an IP address control as one text ("10|0||7"), to
// tell the model's echo of an input from a change the program made.
std::string ip_value(const ip_fields& f) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '|';
    if (f[i]) out += std::to_string(*f[i]);
  }
  return out;
}

// Dialog controls are as compact as the Windows ones: the theme's minimum
// heights and paddings would make a control of a template taller or wider
// than its rectangle.
void install_compact_style() {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  ".velmor-dialog entry, .velmor-dialog button, .velmor-dialog combobox button,"
                                  ".velmor-dialog checkbutton, .velmor-dialog radiobutton {"
                                  "  min-height: 0; min-width: 0; padding-top: 0; padding-bottom: 0; }"
                                  ".velmor-dialog entry { padding-left: 3px; padding-right: 3px; }"
                                  ".velmor-dialog button { padding-left: 4px; padding-right: 4px; }"
                                  ".velmor-dialog progressbar trough, .velmor-dialog progressbar progress {"
                                  "  min-width: 0; min-height: 0; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The client area of a dialog: a fixed container that asks for its minimum
// size only. A plain GtkFixed asks for its children's natural sizes as its
// natural one, and a window takes that: a drop-down list with a long item
// widened the dialog although the list itself kept its rectangle.
struct VelmorFixed {
  GtkFixed parent;
};
struct VelmorFixedClass {
  GtkFixedClass parent_class;
};
G_DEFINE_TYPE(VelmorFixed, velmor_fixed, GTK_TYPE_FIXED)
void velmor_fixed_preferred_width(GtkWidget* w, gint* minimum, gint* natural) {
  GTK_WIDGET_CLASS(velmor_fixed_parent_class)->get_preferred_width(w, minimum, natural);
  *natural = *minimum;
}
void velmor_fixed_preferred_height(GtkWidget* w, gint* minimum, gint* natural) {
  GTK_WIDGET_CLASS(velmor_fixed_parent_class)->get_preferred_height(w, minimum, natural);
  *natural = *minimum;
}
void velmor_fixed_class_init(VelmorFixedClass* k) {
  GTK_WIDGET_CLASS(k)->get_preferred_width = velmor_fixed_preferred_width;
  GTK_WIDGET_CLASS(k)->get_preferred_height = velmor_fixed_preferred_height;
}
void velmor_fixed_init(VelmorFixed*) {}

// Long texts are cut with an ellipsis, as the Windows controls clip them,
// instead of widening the control.
void clip_label(GtkWidget* w) {
  if (w && GTK_IS_LABEL(w)) gtk_label_set_ellipsize(GTK_LABEL(w), PANGO_ELLIPSIZE_END);
}
void clip_child_label(GtkWidget* w) { clip_label(gtk_bin_get_child(GTK_BIN(w))); }

// Sets an entry's text, the caret kept where it was (at most at the end),
// so that a typist's next key lands where they expect.
void set_entry_text(GtkWidget* entry, const std::string& text) {
  if (text == gtk_entry_get_text(GTK_ENTRY(entry))) return;
  const int at = gtk_editable_get_position(GTK_EDITABLE(entry));
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  gtk_editable_set_position(GTK_EDITABLE(entry), std::min<int>(at, static_cast<int>(g_utf8_strlen(text.c_str(), -1))));
}

// Where a widget is drawn within another one: its allocated size at its
// origin translated into the other's coordinates.
layout_rect placed(GtkWidget* w, GtkWidget* within) {
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(w, within, 0, 0, &x, &y);
  return {x, y, a.width, a.height};
}

// The text a person reads on a widget (an entry that hides what it holds,
// a password, gives none).
std::string widget_text(GtkWidget* w) {
  auto text = [](const char* t) { return std::string(t ? t : ""); };
  if (GTK_IS_WINDOW(w)) return text(gtk_window_get_title(GTK_WINDOW(w)));
  if (GTK_IS_LABEL(w)) return text(gtk_label_get_text(GTK_LABEL(w)));
  if (GTK_IS_ENTRY(w)) return gtk_entry_get_visibility(GTK_ENTRY(w)) ? text(gtk_entry_get_text(GTK_ENTRY(w))) : "";
  if (GTK_IS_FRAME(w)) return text(gtk_frame_get_label(GTK_FRAME(w)));
  if (GTK_IS_COMBO_BOX_TEXT(w)) {
    gchar* active = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w));
    std::string out = text(active);
    g_free(active);
    return out;
  }
  if (GTK_IS_BIN(w)) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child && GTK_IS_LABEL(child)) return text(gtk_label_get_text(GTK_LABEL(child)));
  }
  return {};
}

// A widget and everything below it (internal children too), in tree order,
// placed on the screen from its window's origin.
void add_widgets(std::vector<widget_record>& out, GtkWidget* w, GtkWidget* top, int depth, int ox, int oy) {
  widget_record r;
  r.depth = depth;
  r.type = utf8_to_wide(G_OBJECT_TYPE_NAME(w));
  if (g_object_get_data(G_OBJECT(w), "velmor-dialog")) r.id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "velmor-id"));
  const layout_rect at = placed(w, top);
  r.x = ox + at.x;
  r.y = oy + at.y;
  r.width = at.width;
  r.height = at.height;
  r.drawn = gtk_widget_get_mapped(w);
  if (GTK_IS_WINDOW(top) && gtk_window_is_active(GTK_WINDOW(top))) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
    r.focused = w == top || (focus && (focus == w || gtk_widget_is_ancestor(focus, w)));
  }
  r.sensitive = gtk_widget_is_sensitive(w);
  r.text = utf8_to_wide(widget_text(w));
  out.push_back(std::move(r));
  if (!GTK_IS_CONTAINER(w)) return;
  std::vector<GtkWidget*> children;
  gtk_container_forall(
      GTK_CONTAINER(w), [](GtkWidget* c, gpointer p) { static_cast<std::vector<GtkWidget*>*>(p)->push_back(c); },
      &children);
  for (GtkWidget* c : children) add_widgets(out, c, top, depth + 1, ox, oy);
}

// Every window shown now, each with its tree.
std::vector<widget_record> live_tree() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  std::vector<widget_record> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* top = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(top)) continue;
    int ox = 0, oy = 0;
    if (GdkWindow* gw = gtk_widget_get_window(top)) gdk_window_get_origin(gw, &ox, &oy);
    add_widgets(out, top, top, 0, ox, oy);
  }
  g_list_free(tops);
  return out;
}

}  // namespace

struct gtk_view::impl {
  struct control_widgets {
    control_kind kind;
    GtkWidget* widget = nullptr;
    GtkWidget* fields[4] = {};  // IP address control
    GtkTreeStore* store = nullptr;
    std::map<int, GtkTreeIter> iters;
    // Edits and IP address controls: the values handed to the model whose
    // echo has not come back yet. An echo followed by newer input is not
    // drawn (the entry already shows more than the model has seen).
    std::deque<std::string> sent;
    // The program's focus moves seen so far (control_state::focus_serial).
    int focus_serial = 0;
    // IP address control: the field a third digit moved on to by itself,
    // until the next key or click (-1: none). A "." typed right then is
    // the person's own separator after a full part, and is ignored, as the
    // Windows control ignores it.
    int advanced_to = -1;
    bool change_pending = false;  // an edit's change waits to be handed over
    std::vector<std::wstring> items;  // drop-down list: the items shown
    layout_rect want;                 // the template's rectangle in pixels
    // The control group of the template it stands in (a label or a group
    // box starts the next): radio buttons of one group are one tab stop.
    int group = 0;
  };
  struct window {
    dialog* owner = nullptr;
    GtkWidget* top = nullptr;
    std::map<int, control_widgets> controls;
    int updating = 0;
    GtkWidget* fixed = nullptr;
    layout_rect want;  // the client area: the template's size in pixels
    std::vector<int> order;  // the controls' keys in template (tab) order
    int default_id = 0;      // the default push button (the template's, or IDOK)
    bool hidden = false;     // never shown (a program's hidden main window)
  };

  std::thread thread;
  bool open = false;
  // Dialogs whose modal loop runs; input goes only to those.
  std::mutex live_lock;
  std::set<dialog*> live;
  // GTK thread only.
  std::map<dialog*, window> windows;
  std::map<std::string, GtkWidget*> boxes;
  // The last right-click on a tree, or its context-menu key: the event a
  // popup menu it asks for opens from (its time and device for the menu's
  // grab); for the key, the row the menu stands at (in the top window).
  GdkEvent* menu_trigger = nullptr;
  GtkWidget* menu_row_top = nullptr;
  GdkRectangle menu_row{};

  void send(dialog* d, message fn) {
    std::lock_guard g(live_lock);
    if (live.count(d)) d->post_if_running(std::move(fn));
  }

#if defined(__SANITIZE_THREAD__)
  // GLib's queue of idle sources hands the work (and the source GLib made
  // for it) over under locks the thread sanitizer cannot see; a lock of ours
  // held while it is queued and taken before it runs it can.
  static inline std::mutex handover;
#endif

  static void call(std::function<void()> fn) {
#if defined(__SANITIZE_THREAD__)
    std::lock_guard<std::mutex> queued(handover);
#endif
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add(
        [](gpointer p) -> gboolean {
#if defined(__SANITIZE_THREAD__)
          { std::lock_guard<std::mutex> taken(handover); }
#endif
          auto* f = static_cast<std::function<void()>*>(p);
          (*f)();
          delete f;
          return G_SOURCE_REMOVE;
        },
        heap);
  }

  void build(dialog* d, dialog* owned_by, const dialog_template& t, const std::wstring& caption,
             const std::vector<control_state>& states) {
    window& w = windows[d];
    w.owner = d;
    install_compact_style();
    w.top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_style_context_add_class(gtk_widget_get_style_context(w.top), "velmor-dialog");
    gtk_window_set_title(GTK_WINDOW(w.top), u8(caption).c_str());
    gtk_window_set_resizable(GTK_WINDOW(w.top), FALSE);
    stand_over_owner(w.top, owned_by);
    // Dialog units from the font: a quarter of the average character width,
    // an eighth of the character height.
    // The average width is that of the 52 letters, as Windows takes it for
    // the dialog base units: texts then fit their controls as they do there.
    PangoContext* pc = gtk_widget_get_pango_context(w.top);
    PangoFontMetrics* m = pango_context_get_metrics(pc, pango_context_get_font_description(pc), nullptr);
    double ch = (pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m)) / double(PANGO_SCALE);
    pango_font_metrics_unref(m);
    PangoLayout* letters = pango_layout_new(pc);
    pango_layout_set_text(letters, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", -1);
    int letters_width = 0;
    pango_layout_get_pixel_size(letters, &letters_width, nullptr);
    g_object_unref(letters);
    double cw = letters_width / 52.0;
    auto px = [&](int v) { return static_cast<int>(v * cw / 4 + 0.5); };
    auto py = [&](int v) { return static_cast<int>(v * ch / 8 + 0.5); };
    GtkWidget* fixed = GTK_WIDGET(g_object_new(velmor_fixed_get_type(), nullptr));
    w.fixed = fixed;
    w.want = {0, 0, px(t.cx), py(t.cy)};
    gtk_widget_set_size_request(fixed, px(t.cx), py(t.cy));
    gtk_container_add(GTK_CONTAINER(w.top), fixed);
    int group = 0;
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
      const auto& c = t.controls[i];
      control_widgets cw_;
      cw_.kind = c.kind;
      if (c.style & style_group) ++group;
      cw_.group = group;
      GtkWidget* wd = nullptr;
      int id = c.id;
      switch (c.kind) {
        case control_kind::group_box:
          wd = gtk_frame_new(c.text.empty() ? nullptr : u8(c.text).c_str());
          clip_label(gtk_frame_get_label_widget(GTK_FRAME(wd)));
          break;
        case control_kind::label:
          wd = gtk_label_new_with_mnemonic(mnemonic(c.text).c_str());
          gtk_label_set_xalign(GTK_LABEL(wd), 0);
          clip_label(wd);
          break;
        case control_kind::edit:
          wd = gtk_entry_new();
          gtk_entry_set_width_chars(GTK_ENTRY(wd), 1);
          gtk_entry_set_visibility(GTK_ENTRY(wd), !(c.style & style_password));
          gtk_editable_set_editable(GTK_EDITABLE(wd), !(c.style & style_read_only));
          // A single-line edit takes a pasted text up to its first line end.
          g_object_set(wd, "truncate-multiline", TRUE, nullptr);
          g_signal_connect(wd, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer p) { on_input(e, p); }), this);
          break;
        case control_kind::button:
          wd = gtk_button_new_with_mnemonic(mnemonic(c.text).c_str());
          clip_child_label(wd);
          g_signal_connect(wd, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer p) { on_input(b, p); }), this);
          break;
        case control_kind::check_box:
        case control_kind::radio_button:
          if (c.kind == control_kind::check_box) {
            wd = gtk_check_button_new_with_mnemonic(mnemonic(c.text).c_str());
          } else {
            // A GTK radio group always has one active member, the model's
            // may have none: each button shares a group with a hidden one
            // that is active while the button is cleared.
            cw_.fields[0] = gtk_radio_button_new(nullptr);
            wd = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(cw_.fields[0]), mnemonic(c.text).c_str());
            g_object_ref_sink(cw_.fields[0]);
          }
          clip_child_label(wd);
          g_signal_connect(wd, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer p) { on_input(b, p); }), this);
          break;
        case control_kind::combo_box:
          wd = gtk_combo_box_text_new();
          // An empty list is a tab stop as any other (GTK would make its
          // button insensitive).
          gtk_combo_box_set_button_sensitivity(GTK_COMBO_BOX(wd), GTK_SENSITIVITY_ON);
          {
            GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(wd));
            for (GList* l = cells; l; l = l->next) g_object_set(l->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
            g_list_free(cells);
          }
          g_signal_connect(wd, "changed", G_CALLBACK(+[](GtkComboBox* b, gpointer p) { on_input(b, p); }), this);
          break;
        case control_kind::ip_address: {
          wd = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
          for (int f = 0; f < 4; ++f) {
            if (f) gtk_box_pack_start(GTK_BOX(wd), gtk_label_new("."), FALSE, FALSE, 0);
            GtkWidget* e = gtk_entry_new();
            gtk_entry_set_width_chars(GTK_ENTRY(e), 1);
            gtk_entry_set_alignment(GTK_ENTRY(e), 0.5);
            gtk_entry_set_max_length(GTK_ENTRY(e), 3);
            gtk_box_pack_start(GTK_BOX(wd), e, TRUE, TRUE, 0);
            g_object_set_data(G_OBJECT(e), "velmor-id", GINT_TO_POINTER(id));
            g_object_set_data(G_OBJECT(e), "velmor-dialog", d);
            g_object_set_data(G_OBJECT(e), "velmor-field", GINT_TO_POINTER(f));
            g_signal_connect(e, "insert-text", G_CALLBACK(on_ip_insert), this);
            g_signal_connect(e, "key-press-event", G_CALLBACK(on_ip_key), this);
            g_signal_connect(e, "paste-clipboard", G_CALLBACK(on_ip_paste), this);
            g_signal_connect(e, "button-press-event", G_CALLBACK(on_ip_middle_click), this);
            g_signal_connect(e, "changed", G_CALLBACK(+[](GtkEditable* x, gpointer p) { on_input(x, p); }), this);
            cw_.fields[f] = e;
          }
          break;
        }
        case control_kind::link: {
          wd = gtk_label_new(nullptr);
          std::string markup = "<a href=\"#\">" + std::string(g_markup_escape_text(u8(c.text).c_str(), -1)) + "</a>";
          gtk_label_set_markup(GTK_LABEL(wd), markup.c_str());
          gtk_label_set_xalign(GTK_LABEL(wd), 0);
          clip_label(wd);
          g_signal_connect(wd, "activate-link", G_CALLBACK(+[](GtkLabel* l, gchar*, gpointer p) -> gboolean {
                             on_input(l, p);
                             return TRUE;
                           }),
                           this);
          break;
        }
        case control_kind::progress: wd = gtk_progress_bar_new(); break;
        case control_kind::tree: {
          cw_.store = gtk_tree_store_new(3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
          GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(cw_.store));
          gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), FALSE);
          GtkTreeViewColumn* col = gtk_tree_view_column_new();
          GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
          GtkCellRenderer* text = gtk_cell_renderer_text_new();
          gtk_tree_view_column_pack_start(col, icon, FALSE);
          gtk_tree_view_column_pack_start(col, text, TRUE);
          gtk_tree_view_column_add_attribute(col, icon, "icon-name", 0);
          gtk_tree_view_column_add_attribute(col, text, "text", 1);
          gtk_tree_view_append_column(GTK_TREE_VIEW(view), col);
          g_object_set_data(G_OBJECT(view), "velmor-id", GINT_TO_POINTER(id));
          g_object_set_data(G_OBJECT(view), "velmor-dialog", d);
          g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget* v, GdkEventButton* ev, gpointer p) -> gboolean {
                             return on_tree_press(v, ev, p);
                           }),
                           this);
          g_signal_connect(view, "popup-menu", G_CALLBACK(on_tree_menu_key), this);
          g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)), "changed",
                           G_CALLBACK(+[](GtkTreeSelection* sel, gpointer p) { on_tree_selection(sel, p); }), this);
          wd = gtk_scrolled_window_new(nullptr, nullptr);
          gtk_container_add(GTK_CONTAINER(wd), view);
          cw_.widget = wd;
          break;
        }
      }
      if (!cw_.widget) cw_.widget = wd;
      g_object_set_data(G_OBJECT(wd), "velmor-id", GINT_TO_POINTER(id));
      g_object_set_data(G_OBJECT(wd), "velmor-dialog", d);
      // Each control gets its template rectangle as its size: the fixed
      // container gives a child its minimum size, and no control asks for
      // more than its rectangle (texts are clipped, paddings compact). A
      // drop-down list's template height is that of its open list; closed
      // it is one line high.
      cw_.want = {px(c.x), py(c.y), px(c.cx), py(c.kind == control_kind::combo_box ? 14 : c.cy)};
      gtk_widget_set_size_request(wd, cw_.want.width, cw_.want.height);
      gtk_fixed_put(GTK_FIXED(fixed), wd, cw_.want.x, cw_.want.y);
      if (c.style & style_default) {
        gtk_widget_set_can_default(wd, TRUE);
        gtk_window_set_default(GTK_WINDOW(w.top), wd);
      }
      int key = id == IDC_STATIC ? -1000 - static_cast<int>(i) : id;
      w.controls[key] = cw_;
      w.order.push_back(key);
      if (!w.default_id && (c.style & style_default) && c.kind == control_kind::button) w.default_id = id;
      gtk_widget_show_all(wd);
    }
    if (!w.default_id && t.find(IDOK)) w.default_id = IDOK;
    // A label's access key moves the focus to the control that follows it
    // in the template, as Windows has it (a button's presses the button).
    for (std::size_t i = 0; i + 1 < w.order.size(); ++i) {
      auto& c = w.controls[w.order[i]];
      if (c.kind != control_kind::label) continue;
      auto& next = w.controls[w.order[i + 1]];
      if (next.kind == control_kind::label || next.kind == control_kind::group_box) continue;
      gtk_label_set_mnemonic_widget(GTK_LABEL(c.widget), focus_target(next));
    }
    g_object_set_data(G_OBJECT(w.top), "velmor-dialog", d);
    g_signal_connect(w.top, "key-press-event", G_CALLBACK(on_dialog_key), this);
    g_signal_connect(w.top, "delete-event", G_CALLBACK(+[](GtkWidget* top, GdkEvent*, gpointer p) -> gboolean {
                       auto* self = static_cast<impl*>(p);
                       auto* dd = static_cast<dialog*>(g_object_get_data(G_OBJECT(top), "velmor-dialog"));
                       self->send(dd, [dd] { dd->user_close(); });
                       return TRUE;
                     }),
                     this);
    gtk_widget_show(fixed);
    for (const auto& s : states) apply(w, s);
    w.hidden = t.hidden;
  }

  // A dialog opened by another stands over its owner as a Windows dialog
  // does: transient for it (the window manager keeps it above and groups
  // the two), modal (nothing else of the program takes input meanwhile),
  // centred on it, and framed as a dialog (frame_as_dialog).
  void stand_over_owner(GtkWidget* top, dialog* owned_by) {
    auto it = owned_by ? windows.find(owned_by) : windows.end();
    if (it == windows.end() || it->second.hidden) return;
    gtk_window_set_transient_for(GTK_WINDOW(top), GTK_WINDOW(it->second.top));
    gtk_window_set_modal(GTK_WINDOW(top), TRUE);
    gtk_window_set_position(GTK_WINDOW(top), GTK_WIN_POS_CENTER_ON_PARENT);
    frame_as_dialog(top);
  }

  // The frame of a modal dialog, a message box or the file chooser, as on
  // Windows: a title and a close box, no minimise or maximise box. The
  // Motif hints ask for that (moved and closed only, and resized where the
  // window is resizable, as the file chooser is; a border, a title and the
  // window menu), but a window manager may keep its minimise box
  // whatever they ask (openbox does, on every dialog): a window of the
  // toolbar type is one it never minimises nor maximises, framed with its
  // title and its close box. A minimise the window manager does all the
  // same is undone (keep_with_owner).
  static void frame_as_dialog(GtkWidget* top) {
    gtk_window_set_type_hint(GTK_WINDOW(top), GDK_WINDOW_TYPE_HINT_TOOLBAR);
    g_signal_connect(top, "realize", G_CALLBACK(+[](GtkWidget* wd, gpointer) {
                       GdkWindow* gw = gtk_widget_get_window(wd);
                       const bool sized = gtk_window_get_resizable(GTK_WINDOW(wd));
                       gdk_window_set_decorations(gw, GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU |
                                                                      (sized ? GDK_DECOR_RESIZEH : 0)));
                       gdk_window_set_functions(gw, GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_CLOSE | (sized ? GDK_FUNC_RESIZE : 0)));
                     }),
                     nullptr);
    keep_with_owner(top);
  }

  // A modal window of the program stays shown: its minimise is undone at
  // once, as a Windows dialog stays with its owner and an owner it
  // disables takes no minimise. A window manager minimises a dialog's
  // whole group with it, also when the owner is asked: the main dialog
  // went with Network Settings, and only the window manager's own window
  // list brought the two back. Shown again, the dialog brings its group
  // back with it. Other windows are minimised as asked.
  static void keep_with_owner(GtkWidget* top) {
    g_signal_connect(top, "window-state-event", G_CALLBACK(+[](GtkWidget* wd, GdkEventWindowState* ev, gpointer) -> gboolean {
                       const bool minimised = (ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                                              (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED);
                       if (minimised && gtk_window_get_modal(GTK_WINDOW(wd))) gtk_window_deiconify(GTK_WINDOW(wd));
                       return FALSE;
                     }),
                     nullptr);
  }

  // Once the dialog's initialisation has run: shown, with the focus on the
  // control the program gave it, or else on its first tab stop.
  void show_initialized(window& w) {
    if (!gtk_window_get_focus(GTK_WINDOW(w.top))) focus_first_tab_stop(w);
    if (!w.hidden) gtk_widget_show(w.top);
  }

  // The widget that takes the keyboard focus for a control.
  static GtkWidget* focus_target(control_widgets& c) {
    switch (c.kind) {
      case control_kind::ip_address: return c.fields[0];
      case control_kind::tree: return gtk_bin_get_child(GTK_BIN(c.widget));
      default: return c.widget;
    }
  }

  // The first tab stop in template order.
  static void focus_first_tab_stop(window& w) {
    for (int key : w.order)
      if (is_tab_stop(w, key)) {
        gtk_widget_grab_focus(focus_target(w.controls[key]));
        return;
      }
  }

  // The control whose widgets hold the keyboard focus (its key), 0: none.
  static int focused_control(window& w) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w.top));
    if (!focus) return 0;
    for (int key : w.order) {
      GtkWidget* wd = w.controls[key].widget;
      if (focus == wd || gtk_widget_is_ancestor(focus, wd)) return key;
    }
    return 0;
  }

  // Whether a control can take the focus now: shown and enabled, and not a
  // text, a frame or a progress bar.
  static bool can_take_focus(control_widgets& c) {
    if (c.kind == control_kind::label || c.kind == control_kind::group_box || c.kind == control_kind::progress)
      return false;
    if (!gtk_widget_get_visible(c.widget) || !gtk_widget_is_sensitive(c.widget)) return false;
    return c.kind == control_kind::combo_box || gtk_widget_get_can_focus(focus_target(c));
  }

  // The radio buttons of a control's group that can take the focus, in
  // template order.
  static std::vector<int> radio_group(window& w, const control_widgets& of) {
    std::vector<int> out;
    for (int key : w.order) {
      auto& c = w.controls[key];
      if (c.kind == control_kind::radio_button && c.group == of.group && can_take_focus(c)) out.push_back(key);
    }
    return out;
  }

  // Whether the control is a tab stop now. A group of radio buttons is one
  // stop, its checked button (or its first, when none that can take the
  // focus is checked), as a Windows dialog tabs into a group.
  static bool is_tab_stop(window& w, int key) {
    auto& c = w.controls[key];
    if (!can_take_focus(c)) return false;
    if (c.kind != control_kind::radio_button) return true;
    const auto members = radio_group(w, c);
    for (int m : members)
      if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w.controls[m].widget))) return m == key;
    return !members.empty() && members.front() == key;
  }

  // Tab and Shift+Tab: the next (or previous) tab stop in template order,
  // round at the ends; an IP address control is one stop, entered at its
  // first part. The stop's text is selected, as the dialog manager has it.
  static void move_to_tab_stop(window& w, bool backwards) {
    const int n = static_cast<int>(w.order.size());
    if (n == 0) return;
    const int current = focused_control(w);
    int at = -1;
    for (int i = 0; i < n; ++i)
      if (w.order[i] == current) at = i;
    if (at < 0) at = backwards ? 0 : n - 1;
    const auto from = w.controls.find(current);
    const bool from_radio = from != w.controls.end() && from->second.kind == control_kind::radio_button;
    for (int step = 1; step <= n; ++step) {
      const int key = w.order[((at + (backwards ? -step : step)) % n + n) % n];
      auto& c = w.controls[key];
      const bool same_group = from_radio && c.kind == control_kind::radio_button && c.group == from->second.group;
      if (key == current || same_group || !is_tab_stop(w, key)) continue;
      gtk_widget_grab_focus(focus_target(c));
      if (focused_control(w) == key) return;
    }
  }

  // An arrow key on a radio button moves to the next (Down, Right) or the
  // previous (Up, Left) button of its group, round at the ends, and chooses
  // it, as a person's click does.
  static bool move_in_radio_group(window& w, guint keyval) {
    const int current = focused_control(w);
    if (!current || w.controls[current].kind != control_kind::radio_button) return false;
    const bool back = keyval == GDK_KEY_Up || keyval == GDK_KEY_KP_Up || keyval == GDK_KEY_Left || keyval == GDK_KEY_KP_Left;
    const auto members = radio_group(w, w.controls[current]);
    const auto it = std::find(members.begin(), members.end(), current);
    if (it == members.end() || members.size() < 2) return true;
    const int at = static_cast<int>(it - members.begin()), count = static_cast<int>(members.size());
    GtkWidget* next = w.controls[members[((at + (back ? -1 : 1)) % count + count) % count]].widget;
    gtk_widget_grab_focus(next);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(next), TRUE);
    return true;
  }

  // The keys a Windows dialog takes itself: Escape is its cancel (IDCANCEL,
  // as the close box), Enter presses its default button, unless a push
  // button or a link has the focus, which Enter activates; Tab and
  // Shift+Tab go round its tab stops; the arrows move within a group of
  // radio buttons.
  static gboolean on_dialog_key(GtkWidget* top, GdkEventKey* ev, gpointer p) {
    auto* self = static_cast<impl*>(p);
    window* w = self->window_of(top);
    if (!w) return FALSE;
    const guint modifiers = ev->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK;
    if (modifiers) return FALSE;
    const bool shift = ev->state & GDK_SHIFT_MASK;
    dialog* d = w->owner;
    switch (ev->keyval) {
      case GDK_KEY_Escape:
        self->send(d, [d] { d->user_close(); });
        return TRUE;
      case GDK_KEY_Tab:
      case GDK_KEY_KP_Tab:
      case GDK_KEY_ISO_Left_Tab:
        move_to_tab_stop(*w, shift || ev->keyval == GDK_KEY_ISO_Left_Tab);
        return TRUE;
      case GDK_KEY_Up:
      case GDK_KEY_Down:
      case GDK_KEY_Left:
      case GDK_KEY_Right:
      case GDK_KEY_KP_Up:
      case GDK_KEY_KP_Down:
      case GDK_KEY_KP_Left:
      case GDK_KEY_KP_Right:
        return !shift && move_in_radio_group(*w, ev->keyval);
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter: {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
        if (focus && ((GTK_IS_BUTTON(focus) && !GTK_IS_TOGGLE_BUTTON(focus)) || GTK_IS_LABEL(focus))) return FALSE;
        auto it = w->controls.find(w->default_id);
        if (it == w->controls.end()) return TRUE;
        GtkWidget* button = it->second.widget;
        const int id = w->default_id;
        if (gtk_widget_get_visible(button) && gtk_widget_is_sensitive(button))
          self->send(d, [d, id] { d->user_click(id); });
        return TRUE;
      }
      default: return FALSE;
    }
  }

  // Mirrors one control's state into its widgets.
  void apply(window& w, const control_state& s) {
    auto it = w.controls.find(s.id);
    if (it == w.controls.end()) return;
    auto& c = it->second;
    ++w.updating;
    gtk_widget_set_sensitive(c.widget, s.enabled);
    gtk_widget_set_visible(c.widget, s.visible);
    switch (c.kind) {
      case control_kind::label:
      case control_kind::group_box:
        if (c.kind == control_kind::label) gtk_label_set_text_with_mnemonic(GTK_LABEL(c.widget), mnemonic(s.text).c_str());
        break;
      case control_kind::edit: {
        const std::string text = u8(s.text);
        if (!stale_echo(c, text)) set_entry_text(c.widget, text);
        break;
      }
      case control_kind::button:
        if (mnemonic(s.text) != (gtk_button_get_label(GTK_BUTTON(c.widget)) ? gtk_button_get_label(GTK_BUTTON(c.widget)) : "")) {
          gtk_button_set_label(GTK_BUTTON(c.widget), mnemonic(s.text).c_str());
          clip_child_label(c.widget);
        }
        break;
      case control_kind::check_box: gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c.widget), s.checked); break;
      case control_kind::radio_button:
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.checked ? c.widget : c.fields[0]), TRUE);
        break;
      case control_kind::combo_box:
        // Refilled only when the items changed: a list the person holds
        // open stays open.
        if (c.items != s.items) {
          gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(c.widget));
          for (const auto& item : s.items) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(c.widget), u8(item).c_str());
          c.items = s.items;
        }
        if (gtk_combo_box_get_active(GTK_COMBO_BOX(c.widget)) != s.selection)
          gtk_combo_box_set_active(GTK_COMBO_BOX(c.widget), s.selection);
        break;
      case control_kind::ip_address:
        if (!stale_echo(c, ip_value(s.ip)))
          for (int f = 0; f < 4; ++f) set_entry_text(c.fields[f], s.ip[f] ? std::to_string(*s.ip[f]) : std::string());
        // Only a focus the program gave moves the keyboard focus; the field
        // then has its text selected, as the control's IPM_SETFOCUS does.
        if (s.focus_serial != c.focus_serial) {
          c.focus_serial = s.focus_serial;
          if (s.focus_field >= 0 && s.focus_field < 4) gtk_widget_grab_focus(c.fields[s.focus_field]);
        }
        break;
      case control_kind::link: break;
      case control_kind::progress: {
        const int span = s.range_max - s.range_min;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(c.widget),
                                      span > 0 ? double(s.position - s.range_min) / span : 0.0);
        break;
      }
      case control_kind::tree: {
        gtk_tree_store_clear(c.store);
        c.iters.clear();
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(c.widget));
        std::function<void(int, GtkTreeIter*)> add = [&](int handle, GtkTreeIter* parent) {
          const auto& item = s.tree_items.at(handle);
          GtkTreeIter iter;
          gtk_tree_store_append(c.store, &iter, parent);
          std::string text = u8(item.text);
          if (item.overlay == 2) text += "  (disabled)";
          if (item.overlay == 1) text += "  (!)";
          gtk_tree_store_set(c.store, &iter, 0, s.tree_has_images ? icon_for_image(item.image) : nullptr, 1, text.c_str(), 2,
                             handle, -1);
          c.iters[handle] = iter;
          for (int child : item.children) add(child, &iter);
        };
        for (int root : s.tree_roots) add(root, nullptr);
        for (const auto& [handle, item] : s.tree_items)
          if (item.expanded) {
            GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(c.store), &c.iters[handle]);
            gtk_tree_view_expand_row(GTK_TREE_VIEW(view), path, FALSE);
            gtk_tree_path_free(path);
          }
        // The selected item is the cursor's too: keys go on from it.
        if (s.tree_selected && c.iters.count(s.tree_selected)) {
          GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(c.store), &c.iters[s.tree_selected]);
          gtk_tree_view_set_cursor(GTK_TREE_VIEW(view), path, nullptr, FALSE);
          gtk_tree_path_free(path);
        }
        break;
      }
    }
    --w.updating;
  }

  // Whether a state of an edit or IP control is the echo of input that newer
  // input follows; the echoes up to it are forgotten. A value the view never
  // sent is the program's own change: it is drawn, and what was in flight
  // comes back as later echoes.
  static bool stale_echo(control_widgets& c, const std::string& value) {
    auto it = std::find(c.sent.begin(), c.sent.end(), value);
    if (it == c.sent.end()) {
      c.sent.clear();
      return false;
    }
    c.sent.erase(c.sent.begin(), it + 1);
    return !c.sent.empty();
  }

  // Typing into a field of an IP address control as the Windows control
  // takes it: digits only (other keys are refused before they reach the
  // field, see on_ip_key); the third digit moves on to the next field, its
  // text selected, and a "." typed right after that is ignored; a digit
  // typed at the end of a full field goes on into the next one; a value
  // over 255 is refused with a box and the field set to 255. Text that
  // comes whole (dropped, or from an input method) is taken as a paste.
  static void on_ip_insert(GtkEditable* e, gchar* text, gint length, gint* position, gpointer p) {
    auto* self = static_cast<impl*>(p);
    window* w = self->window_of(GTK_WIDGET(e));
    if (!w || w->updating) return;
    g_signal_stop_emission_by_name(e, "insert-text");
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e), "velmor-id"));
    auto it = w->controls.find(id);
    if (it == w->controls.end()) return;
    auto& c = it->second;
    const std::string in(text, length < 0 ? std::strlen(text) : static_cast<std::size_t>(length));
    const int own_field = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e), "velmor-field"));
    const bool after_advance = take_advance(c, own_field);
    if (in.size() != 1) {
      take_paste(*self, *w, c, own_field, in);
      *position = gtk_editable_get_position(e);
      return;
    }
    int field = own_field;
    int caret = *position;
    ++w->updating;
    std::string refused;
    if (in[0] == '.') {
      if (!after_advance && gtk_entry_get_text_length(GTK_ENTRY(e)) > 0 && field < 3) enter_field(c, field, caret);
    } else if (in[0] >= '0' && in[0] <= '9') {
      refused = type_key(c, field, caret, in[0]);
    }
    *position = field == own_field ? caret : static_cast<int>(std::strlen(gtk_entry_get_text(GTK_ENTRY(e))));
    --w->updating;
    on_input(c.fields[0], p);
    if (!refused.empty()) refuse_value(*self, *w, c.fields[field], refused);
  }

  // A value over 255 typed into a field: the box that names the range. The
  // entry puts its caret after the insertion once the insertion's handler
  // returns: the refused field is selected again after that.
  static void refuse_value(impl& self, window& w, GtkWidget* f, const std::string& refused) {
    g_idle_add(
        [](gpointer q) -> gboolean {
          auto* entry = static_cast<GtkWidget*>(q);
          if (gtk_widget_get_parent(entry)) gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
          g_object_unref(entry);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(f));
    dialog* d = w.owner;
    const std::wstring message = utf8_to_wide(refused + " is not a valid entry. Please specify a value between 0 and 255.");
    self.send(d, [d, message] { d->message_box(message, MB_OK | MB_ICONWARNING, L"Error"); });
  }

  // A text pasted into a field. A dotted address (blanks and line ends
  // around it dropped) fills the four fields, the caret left at the end of
  // the last; digits that fit the field where they land (three at most,
  // 255 at most, with its selection replaced) go into it as typed; any
  // other text is refused whole and nothing changes.
  static void take_paste(impl& self, window& w, control_widgets& c, int field, const std::string& pasted) {
    const auto first = pasted.find_first_not_of(" \t\r\n");
    const std::string text =
        first == std::string::npos ? std::string() : pasted.substr(first, pasted.find_last_not_of(" \t\r\n") - first + 1);
    int parts[4];
    GtkEditable* e = GTK_EDITABLE(c.fields[field]);
    if (dotted_address(text, parts)) {
      ++w.updating;
      for (int f = 0; f < 4; ++f) gtk_entry_set_text(GTK_ENTRY(c.fields[f]), std::to_string(parts[f]).c_str());
      gtk_widget_grab_focus(c.fields[3]);
      gtk_editable_set_position(GTK_EDITABLE(c.fields[3]), -1);
      --w.updating;
      on_input(c.fields[0], &self);
      return;
    }
    int from = gtk_editable_get_position(e), to = from;
    gtk_editable_get_selection_bounds(e, &from, &to);
    std::string now = gtk_entry_get_text(GTK_ENTRY(e));
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const std::string result = now.substr(0, static_cast<std::size_t>(from)) + text + now.substr(static_cast<std::size_t>(to));
    if (!digits || result.size() > 3 || std::stoi(result) > 255) {
      gtk_widget_error_bell(c.fields[field]);
      return;
    }
    ++w.updating;
    int caret = from;
    for (char ch : text) type_key(c, field, caret, ch);
    --w.updating;
    on_input(c.fields[0], &self);
  }

  // "a.b.c.d" with one to three digits in each part, each at most 255.
  static bool dotted_address(const std::string& s, int (&parts)[4]) {
    int count = 0, digits = 0, value = 0;
    for (char ch : s) {
      if (ch >= '0' && ch <= '9') {
        if (++digits > 3) return false;
        value = value * 10 + (ch - '0');
      } else if (ch == '.' && digits > 0 && count < 3) {
        if (value > 255) return false;
        parts[count++] = value;
        digits = value = 0;
      } else {
        return false;
      }
    }
    if (count != 3 || digits == 0 || value > 255) return false;
    parts[3] = value;
    return true;
  }

  // Ctrl+V and Shift+Insert in a field: the clipboard's text is taken as a
  // paste by the rules above, never as the entry's own insertion (which
  // would have deleted the selected text first, whatever the text was).
  static void on_ip_paste(GtkEntry* e, gpointer p) {
    g_signal_stop_emission_by_name(e, "paste-clipboard");
    request_paste(static_cast<impl*>(p), GTK_WIDGET(e), GDK_SELECTION_CLIPBOARD);
  }
  // A middle click pastes the primary selection into the field clicked,
  // which then has the focus (given once the text has come: the field's
  // own text, selected, would become the primary selection).
  static gboolean on_ip_middle_click(GtkWidget* e, GdkEventButton* ev, gpointer p) {
    forget_advance(static_cast<impl*>(p), e);
    if (ev->type != GDK_BUTTON_PRESS || ev->button != GDK_BUTTON_MIDDLE) return FALSE;
    if (gtk_widget_is_sensitive(e)) request_paste(static_cast<impl*>(p), e, GDK_SELECTION_PRIMARY);
    return TRUE;
  }
  static void request_paste(impl* self, GtkWidget* entry, GdkAtom selection) {
    struct pending {
      impl* self;
      GtkWidget* entry;
    };
    gtk_clipboard_request_text(
        gtk_widget_get_clipboard(entry, selection),
        [](GtkClipboard*, const gchar* text, gpointer q) {
          auto* pp = static_cast<pending*>(q);
          window* w = pp->self->window_of(pp->entry);
          if (text && w && gtk_widget_get_toplevel(pp->entry) == w->top) {
            auto it = w->controls.find(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(pp->entry), "velmor-id")));
            if (it != w->controls.end()) {
              if (!gtk_widget_has_focus(pp->entry)) gtk_widget_grab_focus(pp->entry);
              take_paste(*pp->self, *w, it->second, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(pp->entry), "velmor-field")),
                         text);
            }
          }
          g_object_unref(pp->entry);
          delete pp;
        },
        new pending{self, GTK_WIDGET(g_object_ref(entry))});
  }

  // The field and the caret in it after the next field is entered by typing
  // (its text selected, as a following key replaces it).
  static void enter_field(control_widgets& c, int& field, int& caret) {
    ++field;
    caret = 0;
    gtk_widget_grab_focus(c.fields[field]);
    gtk_editable_select_region(GTK_EDITABLE(c.fields[field]), 0, -1);
  }

  // One digit typed into the control at its field and caret, over the
  // field's selected text; a value over 255 is refused: the field shows
  // 255, selected, and the refused text is returned (empty when the key
  // was taken).
  static std::string type_key(control_widgets& c, int& field, int& caret, char ch) {
    GtkEditable* e = GTK_EDITABLE(c.fields[field]);
    int from = 0, to = 0;
    if (gtk_editable_get_selection_bounds(e, &from, &to)) {
      gtk_editable_delete_text(e, from, to);
      caret = from;
    }
    std::string now = gtk_entry_get_text(GTK_ENTRY(e));
    caret = std::min<int>(caret, static_cast<int>(now.size()));
    if (now.size() >= 3) {
      if (caret < 3 || field == 3) return {};
      enter_field(c, field, caret);
      e = GTK_EDITABLE(c.fields[field]);
      gtk_editable_delete_text(e, 0, -1);
      now.clear();
    }
    now.insert(static_cast<std::size_t>(caret), 1, ch);
    ++caret;
    gtk_entry_set_text(GTK_ENTRY(e), now.c_str());
    if (std::stoi(now) > 255) {
      gtk_entry_set_text(GTK_ENTRY(e), "255");
      gtk_widget_grab_focus(c.fields[field]);
      gtk_editable_select_region(e, 0, -1);
      caret = 3;
      return now;
    }
    gtk_editable_set_position(e, caret);
    if (now.size() == 3 && caret == 3 && field < 3) {
      enter_field(c, field, caret);
      c.advanced_to = field;
    }
    return {};
  }

  // Whether the control moved on to this field by itself with the key
  // before; the mark goes with the key that asks (one key only).
  static bool take_advance(control_widgets& c, int field) {
    const bool advanced = c.advanced_to == field;
    c.advanced_to = -1;
    return advanced;
  }

  // Keys in a field before the entry takes them. A key an address cannot
  // hold (a letter, a blank, a sign) is refused and leaves the field as it
  // was, its selection too; "." moves on to the next field when this one
  // holds text, unless the control has just moved on to this field by
  // itself (the "." then ends the part the third digit already ended,
  // and is ignored); Right at the end of a field goes on to the start of the
  // next; Backspace at the start of a field (an empty one too) goes back
  // to the end of the previous one. Digits, the keys that move the caret
  // and those with Ctrl or Alt go to the entry as usual.
  static gboolean on_ip_key(GtkWidget* e, GdkEventKey* ev, gpointer p) {
    auto* self = static_cast<impl*>(p);
    window* w = self->window_of(e);
    if (!w) return FALSE;
    auto it = w->controls.find(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e), "velmor-id")));
    if (it == w->controls.end()) return FALSE;
    auto& c = it->second;
    const int field = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e), "velmor-field"));
    GtkEditable* ed = GTK_EDITABLE(e);
    const bool selected = gtk_editable_get_selection_bounds(ed, nullptr, nullptr);
    const int caret = gtk_editable_get_position(ed);
    const int length = static_cast<int>(gtk_entry_get_text_length(GTK_ENTRY(e)));
    // A modifier alone (the Shift of a layout's ".") is no key of its own.
    const bool after_advance = !ev->is_modifier && take_advance(c, field);
    if (ev->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return FALSE;
    switch (ev->keyval) {
      case GDK_KEY_BackSpace: {
        if (field == 0 || selected || caret != 0) return FALSE;
        GtkWidget* previous = c.fields[field - 1];
        gtk_widget_grab_focus(previous);
        gtk_editable_select_region(GTK_EDITABLE(previous), -1, -1);
        gtk_editable_set_position(GTK_EDITABLE(previous), -1);
        return TRUE;
      }
      case GDK_KEY_Right:
      case GDK_KEY_KP_Right: {
        if (field == 3 || selected || caret != length || (ev->state & GDK_SHIFT_MASK)) return FALSE;
        GtkWidget* next = c.fields[field + 1];
        gtk_widget_grab_focus(next);
        gtk_editable_select_region(GTK_EDITABLE(next), 0, 0);
        return TRUE;
      }
      default: break;
    }
    const gunichar ch = gdk_keyval_to_unicode(ev->keyval);
    if (ch == 0 || !g_unichar_isprint(ch) || (ch >= '0' && ch <= '9')) return FALSE;
    if (ch == '.' && !after_advance && length > 0 && field < 3) {
      int f = field, at = caret;
      enter_field(c, f, at);
    }
    return TRUE;
  }

  // A click into a field ends what the key after an advance means.
  static void forget_advance(impl* self, GtkWidget* e) {
    window* w = self->window_of(e);
    if (!w) return;
    auto it = w->controls.find(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e), "velmor-id")));
    if (it == w->controls.end()) return;
    if (it->second.advanced_to == GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e), "velmor-field")))
      it->second.advanced_to = -1;
  }

  window* window_of(GtkWidget* wd) {
    auto* d = static_cast<dialog*>(g_object_get_data(G_OBJECT(wd), "velmor-dialog"));
    auto it = windows.find(d);
    return it == windows.end() ? nullptr : &it->second;
  }

  static void on_input(gpointer widget, gpointer p) {
    auto* self = static_cast<impl*>(p);
    auto* wd = GTK_WIDGET(widget);
    window* w = self->window_of(wd);
    if (!w || w->updating) return;
    int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(wd), "velmor-id"));
    dialog* d = w->owner;
    auto& c = w->controls[id];
    switch (c.kind) {
      case control_kind::edit: {
        // One change for one edit of the person: typing over a selection
        // (a deletion, then an insertion) gives the model the new text
        // alone, as an edit's EN_CHANGE, not the empty text in between.
        // The change goes before the next event is handled.
        if (c.change_pending) break;
        c.change_pending = true;
        struct pending_edit {
          impl* self;
          dialog* d;
          int id;
        };
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer q) -> gboolean {
              auto* e = static_cast<pending_edit*>(q);
              auto it = e->self->windows.find(e->d);
              if (it != e->self->windows.end()) {
                auto& ctl = it->second.controls[e->id];
                ctl.change_pending = false;
                ctl.sent.push_back(gtk_entry_get_text(GTK_ENTRY(ctl.widget)));
                std::wstring text = utf8_to_wide(ctl.sent.back());
                dialog* owner = e->d;
                const int control = e->id;
                e->self->send(owner, [owner, control, text] { owner->user_set_text(control, text); });
              }
              return G_SOURCE_REMOVE;
            },
            new pending_edit{self, d, id}, [](gpointer q) { delete static_cast<pending_edit*>(q); });
        break;
      }
      case control_kind::combo_box: {
        int sel = gtk_combo_box_get_active(GTK_COMBO_BOX(wd));
        self->send(d, [d, id, sel] { d->user_select(id, sel); });
        break;
      }
      case control_kind::ip_address: {
        ip_fields f{};
        for (int i = 0; i < 4; ++i) {
          std::string t = gtk_entry_get_text(GTK_ENTRY(c.fields[i]));
          if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) {
            int v = std::stoi(t);
            f[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
          }
        }
        c.sent.push_back(ip_value(f));
        self->send(d, [d, id, f] { d->user_set_ip(id, f); });
        break;
      }
      case control_kind::link: self->send(d, [d, id] { d->user_link(id, NM_CLICK); }); break;
      case control_kind::radio_button:
        // Only the press that turns it on is a click; the model clears the others.
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(wd))) self->send(d, [d, id] { d->user_click(id); });
        break;
      default: self->send(d, [d, id] { d->user_click(id); }); break;
    }
  }

  // The tree's selection as a person moves it (keys, clicks) goes to the
  // model; the view's own selection of what the model holds does not.
  static void on_tree_selection(GtkTreeSelection* selection, gpointer p) {
    auto* self = static_cast<impl*>(p);
    GtkWidget* view = GTK_WIDGET(gtk_tree_selection_get_tree_view(selection));
    window* w = self->window_of(view);
    if (!w || w->updating) return;
    int handle = 0;
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    if (gtk_tree_selection_get_selected(selection, &model, &iter)) gtk_tree_model_get(model, &iter, 2, &handle, -1);
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "velmor-id"));
    dialog* d = w->owner;
    self->send(d, [d, id, handle] { d->user_tree_select(id, handle); });
  }

  // Shift+F10 and the Menu key on a tree: its context menu, as a right
  // click on no item asks for it (the handler takes the selected item),
  // standing at the row the cursor is on.
  static gboolean on_tree_menu_key(GtkWidget* view, gpointer p) {
    auto* self = static_cast<impl*>(p);
    window* w = self->window_of(view);
    if (!w) return FALSE;
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(view), &path, nullptr);
    GdkRectangle row{0, 0, 1, 1};
    if (path) {
      gtk_tree_view_get_cell_area(GTK_TREE_VIEW(view), path, gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0), &row);
      gtk_tree_path_free(path);
    }
    int x = 0, y = 0;
    gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(view), row.x, row.y, &x, &y);
    gtk_widget_translate_coordinates(view, w->top, x, y + row.height, &x, &y);
    self->menu_row_top = w->top;
    self->menu_row = {x, y, 1, 1};
    if (self->menu_trigger) gdk_event_free(self->menu_trigger);
    self->menu_trigger = gtk_get_current_event();
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "velmor-id"));
    dialog* d = w->owner;
    self->send(d, [d, id] { d->user_tree_rclick(id, 0); });
    return TRUE;
  }

  static gboolean on_tree_press(GtkWidget* view, GdkEventButton* ev, gpointer p) {
    if (ev->type != GDK_BUTTON_PRESS || ev->button != 3) return FALSE;
    auto* self = static_cast<impl*>(p);
    window* w = self->window_of(view);
    if (!w) return FALSE;
    int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "velmor-id"));
    int handle = 0;
    GtkTreePath* path = nullptr;
    if (gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(view), int(ev->x), int(ev->y), &path, nullptr, nullptr, nullptr)) {
      GtkTreeIter iter;
      GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
      if (gtk_tree_model_get_iter(model, &iter, path)) gtk_tree_model_get(model, &iter, 2, &handle, -1);
      gtk_tree_path_free(path);
    }
    if (self->menu_trigger) gdk_event_free(self->menu_trigger);
    self->menu_trigger = gdk_event_copy(reinterpret_cast<GdkEvent*>(ev));
    self->menu_row_top = nullptr;
    dialog* d = w->owner;
    self->send(d, [d, id, handle] { d->user_tree_rclick(id, handle); });
    return TRUE;
  }
};

gtk_view::gtk_view() : impl_(std::make_unique<impl>()) {
#if defined(__SANITIZE_THREAD__)
  // GLib's slice allocator hands blocks between threads under locks the
  // thread sanitizer cannot see; plain allocations it can.
  ::setenv("G_SLICE", "always-malloc", 0);
#endif
  std::promise<bool> started;
  auto ready = started.get_future();
  impl_->thread = std::thread([this, &started] {
    bool ok = gtk_init_check(nullptr, nullptr);
    if (ok)
      g_unix_signal_add(
          SIGUSR1,
          [](gpointer) -> gboolean {
            write_widget_tree(live_tree());
            return G_SOURCE_CONTINUE;
          },
          nullptr);
    started.set_value(ok);
    if (ok) gtk_main();
  });
  impl_->open = ready.get();
  if (!impl_->open) impl_->thread.join();
}

gtk_view::~gtk_view() {
  if (impl_->open) {
    impl::call([] { gtk_main_quit(); });
    impl_->thread.join();
  }
}

bool gtk_view::is_open() const { return impl_->open; }

void gtk_view::dialog_opened(dialog& d) {
  if (!impl_->open) return;
  {
    std::lock_guard g(impl_->live_lock);
    impl_->live.insert(&d);
  }
  auto* self = impl_.get();
  dialog* dp = &d;
  dialog* owned_by = d.owned_by();
  auto t = d.templ();
  auto caption = d.window_text();
  auto states = d.controls();
  impl::call([self, dp, owned_by, t, caption, states] { self->build(dp, owned_by, t, caption, states); });
}

void gtk_view::dialog_initialized(dialog& d) {
  if (!impl_->open) return;
  auto* self = impl_.get();
  dialog* dp = &d;
  impl::call([self, dp] {
    auto it = self->windows.find(dp);
    if (it != self->windows.end()) self->show_initialized(it->second);
  });
}

void gtk_view::dialog_changed(dialog& d, int control_id) {
  if (!impl_->open) return;
  auto* self = impl_.get();
  dialog* dp = &d;
  if (control_id == -1) {
    std::string caption = u8(d.window_text());
    impl::call([self, dp, caption] {
      auto it = self->windows.find(dp);
      if (it != self->windows.end()) gtk_window_set_title(GTK_WINDOW(it->second.top), caption.c_str());
    });
    return;
  }
  auto state = d.control(control_id);
  if (!state) return;
  impl::call([self, dp, s = *state] {
    auto it = self->windows.find(dp);
    if (it != self->windows.end()) self->apply(it->second, s);
  });
}

void gtk_view::dialog_closed(dialog& d) {
  if (!impl_->open) return;
  {
    std::lock_guard g(impl_->live_lock);
    impl_->live.erase(&d);
  }
  auto* self = impl_.get();
  dialog* dp = &d;
  impl::call([self, dp] {
    auto it = self->windows.find(dp);
    if (it == self->windows.end()) return;
    gtk_widget_destroy(it->second.top);
    self->windows.erase(it);
  });
}

void gtk_view::show_message_box(dialog* owner, const box_record& box, std::function<void(int)> answer) {
  if (!impl_->open) {
    answer(default_answer(box.type));
    return;
  }
  auto* self = impl_.get();
  impl::call([self, owner, box, answer] {
    GtkWindow* parent = nullptr;
    auto it = self->windows.find(owner);
    if (it != self->windows.end()) parent = GTK_WINDOW(it->second.top);
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    const char* icon = nullptr;
    switch (box.type & MB_ICONMASK) {
      case MB_ICONERROR: kind = GTK_MESSAGE_ERROR, icon = "dialog-error"; break;
      case MB_ICONWARNING: kind = GTK_MESSAGE_WARNING, icon = "dialog-warning"; break;
      case MB_ICONQUESTION: kind = GTK_MESSAGE_QUESTION, icon = "dialog-question"; break;
      case MB_ICONINFORMATION: kind = GTK_MESSAGE_INFO, icon = "dialog-information"; break;
    }
    GtkWidget* w = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, kind, GTK_BUTTONS_NONE, "%s", u8(box.text).c_str());
    // GTK 3 message dialogs show no icon of their own; the box's icon is
    // drawn beside the text, as a Windows message box has it.
    if (icon) {
      GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
      gtk_widget_set_valign(image, GTK_ALIGN_START);
      g_object_set(w, "image", image, nullptr);
      gtk_widget_show(image);
    }
    gtk_window_set_title(GTK_WINDOW(w), u8(box.caption).c_str());
    impl::frame_as_dialog(w);
    static const std::pair<int, const char*> names[] = {{IDOK, "OK"},         {IDCANCEL, "Cancel"}, {IDABORT, "_Abort"},
                                                        {IDRETRY, "_Retry"},  {IDIGNORE, "_Ignore"}, {IDYES, "_Yes"},
                                                        {IDNO, "_No"}};
    static const std::vector<int> sets[] = {{IDOK}, {IDOK, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
                                            {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO}, {IDRETRY, IDCANCEL}};
    unsigned kind_of_buttons = box.type & MB_TYPEMASK;
    for (int b : sets[kind_of_buttons < 6 ? kind_of_buttons : 0])
      for (const auto& [id, label] : names)
        if (id == b) gtk_dialog_add_button(GTK_DIALOG(w), label, id);
    gtk_dialog_set_default_response(GTK_DIALOG(w), default_answer(box.type));
    std::string key = u8(box.caption);
    self->boxes[key] = w;
    auto* done = new std::function<void(int)>(answer);
    g_object_set_data(G_OBJECT(w), "velmor-cancel", GINT_TO_POINTER(escape_answer(box.type)));
    g_signal_connect(w, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                       auto* fn = static_cast<std::function<void(int)>*>(p);
                       int answer = response > 0 ? response : (box_cancel(dlg));
                       // Escape and the close box do nothing where no button cancels.
                       if (answer == 0) return;
                       (*fn)(answer);
                       delete fn;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     done);
    g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget* dlg, gpointer p) {
                       auto* s = static_cast<impl*>(p);
                       for (auto i = s->boxes.begin(); i != s->boxes.end(); ++i)
                         if (i->second == dlg) {
                           s->boxes.erase(i);
                           break;
                         }
                     }),
                     self);
    gtk_widget_show_all(w);
  });
}

void gtk_view::show_popup_menu(dialog* owner, const std::vector<menu_item>& items, std::function<void(int)> answer) {
  if (!impl_->open) {
    answer(0);
    return;
  }
  auto* self = impl_.get();
  impl::call([self, owner, items, answer] {
    auto it = self->windows.find(owner);
    GtkWidget* top = it == self->windows.end() ? nullptr : it->second.top;
    // One answer: the chosen item's command, or 0 once the menu closed
    // without one (the item's activation follows the menu's deactivation).
    struct pending {
      std::function<void(int)> answer;
      bool done = false;
      void give(int command) {
        if (done) return;
        done = true;
        answer(command);
      }
    };
    auto* state = new pending{answer};
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* entry = gtk_menu_item_new_with_mnemonic(mnemonic(item.text).c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data(G_OBJECT(entry), "velmor-command", GINT_TO_POINTER(item.command));
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* e, gpointer p) {
                         static_cast<pending*>(p)->give(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e), "velmor-command")));
                       }),
                       state);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer p) {
                       g_object_set_data(G_OBJECT(m), "velmor-pending", p);
                       g_idle_add(
                           [](gpointer mp) -> gboolean {
                             auto* m = static_cast<GtkWidget*>(mp);
                             auto* st = static_cast<pending*>(g_object_get_data(G_OBJECT(m), "velmor-pending"));
                             st->give(0);
                             delete st;
                             gtk_widget_destroy(m);
                             return G_SOURCE_REMOVE;
                           },
                           m);
                     }),
                     state);
    if (!top || !gtk_widget_get_window(top)) {
      state->give(0);
      delete state;
      gtk_widget_destroy(menu);
      return;
    }
    gtk_menu_attach_to_widget(GTK_MENU(menu), top, nullptr);
    std::string title = gtk_window_get_title(GTK_WINDOW(top)) + std::string(" menu");
    gtk_window_set_title(GTK_WINDOW(gtk_widget_get_toplevel(menu)), title.c_str());
    // At the pointer, as TrackPopupMenu at the cursor position; asked for
    // by a tree's context-menu key, below the row its cursor is on.
    GdkWindow* gw = gtk_widget_get_window(top);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    int x = 0, y = 0;
    gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), &x, &y, nullptr);
    GdkRectangle at{x, y, 1, 1};
    if (self->menu_row_top == top) at = self->menu_row;
    self->menu_row_top = nullptr;
    gtk_menu_popup_at_rect(GTK_MENU(menu), gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, self->menu_trigger);
    if (self->menu_trigger) gdk_event_free(self->menu_trigger);
    self->menu_trigger = nullptr;
  });
}

void gtk_view::show_open_file(dialog* owner, const std::wstring& filter, const std::wstring& initial_folder,
                              std::function<void(std::wstring)> answer) {
  if (!impl_->open) {
    answer(std::wstring());
    return;
  }
  auto* self = impl_.get();
  impl::call([self, owner, filter, initial_folder, answer] {
    auto it = self->windows.find(owner);
    GtkWindow* parent = it == self->windows.end() ? nullptr : GTK_WINDOW(it->second.top);
    GtkWidget* chooser = gtk_file_chooser_dialog_new("Open", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    impl::frame_as_dialog(chooser);
    gtk_window_set_default_size(GTK_WINDOW(chooser), 640, 420);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    // The Windows filter: pairs of a name and patterns ("*.a;*.b"), ended by
    // an empty name. Its patterns ignore letter case, as Windows names do.
    std::vector<std::string> parts;
    {
      std::string all = u8(filter), part;
      for (char ch : all) {
        if (ch == '|') {
          parts.push_back(part);
          part.clear();
        } else {
          part += ch;
        }
      }
      if (!part.empty()) parts.push_back(part);
    }
    for (std::size_t i = 0; i + 1 < parts.size() && !parts[i].empty(); i += 2) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, parts[i].c_str());
      std::string pattern;
      auto add = [&] {
        if (pattern.empty()) return;
        std::string any_case;
        for (char ch : pattern) {
          if (g_ascii_isalpha(ch)) {
            any_case += '[';
            any_case += g_ascii_tolower(ch);
            any_case += g_ascii_toupper(ch);
            any_case += ']';
          } else {
            any_case += ch;
          }
        }
        gtk_file_filter_add_pattern(f, any_case.c_str());
        pattern.clear();
      };
      for (char ch : parts[i + 1]) {
        if (ch == ';') add();
        else pattern += ch;
      }
      add();
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);
    }
    if (!initial_folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), u8(initial_folder).c_str());
    auto* done = new std::function<void(std::wstring)>(answer);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                       auto* fn = static_cast<std::function<void(std::wstring)>*>(p);
                       std::wstring path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
                           path = utf8_to_wide(name);
                           g_free(name);
                         }
                       }
                       (*fn)(path);
                       delete fn;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     done);
    gtk_widget_show_all(chooser);
    // The chooser sizes itself from settings that may be missing; it is to
    // stay within the screen, its location field and buttons in reach:
    // centred on the screen.
    gtk_window_resize(GTK_WINDOW(chooser), 640, 420);
    GdkRectangle screen{0, 0, 640, 420};
    if (GdkMonitor* monitor = gdk_display_get_monitor(gtk_widget_get_display(chooser), 0))
      gdk_monitor_get_geometry(monitor, &screen);
    gtk_window_move(GTK_WINDOW(chooser), screen.x + std::max(0, (screen.width - 640) / 2),
                    screen.y + std::max(0, (screen.height - 420) / 2));
  });
}

void gtk_view::wait_cursor(dialog& d, bool on) {
  if (!impl_->open) return;
  auto* self = impl_.get();
  dialog* dp = &d;
  impl::call([self, dp, on] {
    auto it = self->windows.find(dp);
    if (it == self->windows.end()) return;
    GdkWindow* gw = gtk_widget_get_window(it->second.top);
    if (!gw) return;
    GdkCursor* c = on ? gdk_cursor_new_from_name(gdk_window_get_display(gw), "wait") : nullptr;
    gdk_window_set_cursor(gw, c);
    if (c) g_object_unref(c);
  });
}

void gtk_view::sync() {
  if (!impl_->open) return;
  std::promise<void> p;
  auto f = p.get_future();
  impl::call([&p] {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    p.set_value();
  });
  f.wait();
}

std::vector<control_layout> gtk_view::layout(const std::wstring& title) {
  std::vector<control_layout> out;
  if (!impl_->open) return out;
  std::promise<void> p;
  auto f = p.get_future();
  auto* self = impl_.get();
  std::string name = u8(title);
  impl::call([self, name, &out, &p] {
    for (auto& [d, w] : self->windows) {
      if (name != gtk_window_get_title(GTK_WINDOW(w.top))) continue;
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      GtkAllocation a;
      gtk_widget_get_allocation(w.fixed, &a);
      out.push_back({0, -1, w.want, {0, 0, a.width, a.height}, true});
      for (auto& [key, c] : w.controls) {
        control_layout l;
        l.id = key;
        l.kind = static_cast<int>(c.kind);
        l.want = c.want;
        l.got = placed(c.widget, w.fixed);
        l.visible = gtk_widget_get_visible(c.widget);
        out.push_back(l);
      }
      break;
    }
    p.set_value();
  });
  f.wait();
  return out;
}

std::vector<widget_record> gtk_view::widget_tree() {
  if (!impl_->open) return {};
  std::promise<std::vector<widget_record>> p;
  auto f = p.get_future();
  impl::call([&p] { p.set_value(live_tree()); });
  return f.get();
}

bool gtk_view::capture(const std::wstring& title, const std::filesystem::path& png) {
  if (!impl_->open) return false;
  std::promise<bool> p;
  auto f = p.get_future();
  auto* self = impl_.get();
  std::string name = u8(title);
  std::string file = png.string();
  impl::call([self, name, file, &p] {
    GtkWidget* top = nullptr;
    for (auto& [d, w] : self->windows)
      if (name == gtk_window_get_title(GTK_WINDOW(w.top))) top = w.top;
    if (!top && self->boxes.count(name)) top = self->boxes[name];
    if (!top) {
      p.set_value(false);
      return;
    }
    int width = gtk_widget_get_allocated_width(top), height = gtk_widget_get_allocated_height(top);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(top, cr);
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    p.set_value(ok);
  });
  return f.get();
}

}  // namespace platform::ui
