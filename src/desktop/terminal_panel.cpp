/*
 * Builds the terminal panel under the main content and keeps its text view in step with the shared
 * output model. An overlay holds content and panel, and its position callback divides the height
 * between them, so showing, hiding or dragging needs only a change of state followed by
 * place_terminal_panel. New output posts an idle repaint, and a new view width queues a render;
 * both end in render_terminal_text, which takes the pending segments, trims old text and scrolls
 * to the end. All state sits in one static struct used on the GUI thread, and
 * post_terminal_repaint touches none of it. Layout helpers work in device pixels and GTK in
 * logical ones, so values are converted at each border.
 */
#include "desktop/terminal_panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "config/service_log.hpp"
#include "shell/terminal_layout.hpp"
#include "shell/terminal_output.hpp"

namespace tolvane {
namespace {

// GUI thread only; the widgets live until the process ends.
struct Panel {
  GtkWindow* main_window = nullptr;
  GtkWidget* host = nullptr;     // overlay placing the content above the panel
  GtkWidget* content = nullptr;
  GtkWidget* panel = nullptr;
  GtkWidget* strip = nullptr;    // overlay: splitter with the close button over its right end
  GtkWidget* splitter = nullptr;
  GtkWidget* close = nullptr;
  GtkWidget* view = nullptr;
  GtkTextMark* end_mark = nullptr;
  std::map<unsigned, GtkTextTag*> tags;  // one per colour, keyed by 0xRRGGBB
  int user_height = 0;                   // device pixels; 0 = automatic
  bool dragging = false;
  int drag_start_height = 0;
  // Pointer position at the press, in device pixels relative to the screen, not the splitter.
  int drag_start_y = 0;
  int last_view_width = 0;
  bool render_queued = false;
  // Set by a render, cleared when the user scrolls up: the view keeps to the end while line
  // heights are still being measured (the text view does that in idle steps, so one scroll
  // right after an insert stops short).
  bool follow_end = false;
  bool scrolling = false;  // our own scroll, not the user's
};

Panel g;

int scale_of(GtkWidget* widget) { return std::max(gtk_widget_get_scale_factor(widget), 1); }

// Packs the channels into one number: red 255, green 136, blue 0 gives 0xFF8800, which tag_for
// prints as "#ff8800".
unsigned colour_key(Rgb c) { return (unsigned{c.r} << 16) | (unsigned{c.g} << 8) | c.b; }

// The buffer's tag table owns the tags, so the map holds plain pointers. Reusing a tag for a known
// colour keeps the table from growing with each segment.
GtkTextTag* tag_for(GtkTextBuffer* buffer, Rgb colour) {
  const unsigned key = colour_key(colour);
  if (auto found = g.tags.find(key); found != g.tags.end()) return found->second;
  char spec[16];
  std::snprintf(spec, sizeof spec, "#%06x", key);
  GtkTextTag* tag = gtk_text_buffer_create_tag(buffer, nullptr, "foreground", spec, nullptr);
  g.tags.emplace(key, tag);
  return tag;
}

void set_source_rgb(cairo_t* cr, int r, int gr, int b) {
  cairo_set_source_rgb(cr, r / 255.0, gr / 255.0, b / 255.0);
}

bool panel_showing() { return g.panel && gtk_widget_get_visible(g.panel); }

// The panel's height in logical pixels for a host `height` logical pixels high.
int panel_height_logical(int host_height, int scale) {
  // The layout rule takes and returns device pixels, and the integer division drops the remainder:
  // at scale 2 a host of 600 is passed as 1200, and a result of 401 becomes 200.
  return terminal_panel_height(host_height * scale, g.user_height) / scale;
}

// GTK calls this for each overlay child during allocation. In a host of 800 x 600 with a panel
// height of 200, the panel gets y 400 and the content a height of 400; with the panel hidden the
// content gets the full 600. Returning FALSE leaves the placing of other children to GTK.
gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer) {
  GtkAllocation host;
  gtk_widget_get_allocation(g.host, &host);
  const int scale = scale_of(g.host);
  const int panel_height = panel_height_logical(host.height, scale);
  // Measured first: GTK allocates only what it has asked the size of.
  GtkRequisition minimum;
  gtk_widget_get_preferred_size(child, &minimum, nullptr);
  if (child == g.panel) {
    *out = {0, host.height - panel_height, host.width, panel_height};
    return TRUE;
  }
  if (child == g.content) {
    // The content shrinks by the panel's height while the panel shows.
    const int covered = panel_showing() ? panel_height : 0;
    *out = {0, 0, host.width, std::max(1, host.height - covered)};
    return TRUE;
  }
  return FALSE;
}

gboolean render_idle(gpointer) {
  // Reset first, so that a width change from here on can queue another render.
  g.render_queued = false;
  render_terminal_text();
  return G_SOURCE_REMOVE;
}

gboolean repaint_idle(gpointer) {
  // Cleared before rendering: a line appended during the render posts again.
  terminal_output().clear_repaint_pending();
  render_terminal_text();
  return G_SOURCE_REMOVE;
}

// A new width re-wraps everything; done from the loop, not inside the allocation.
void on_view_allocate(GtkWidget*, GdkRectangle* allocation, gpointer) {
  // A change of height alone does not affect wrapping. While a render is queued a further width
  // change needs no second one, because the render reads the width when it runs.
  if (allocation->width == g.last_view_width || g.render_queued) return;
  g.last_view_width = allocation->width;
  g.render_queued = true;
  g_idle_add(render_idle, nullptr);
}

gboolean draw_splitter(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int scale = scale_of(widget);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  set_source_rgb(cr, 37, 37, 37);
  cairo_paint(cr);
  const int header = terminal_header_height(scale);
  // The grip is computed in device pixels and divided back, as cairo draws here in logical units.
  // When the helper returns no grip, only the background is painted.
  if (auto grip = terminal_grip_rect(width * scale, height * scale, header)) {
    set_source_rgb(cr, 72, 72, 72);
    cairo_rectangle(cr, double(grip->x) / scale, double(grip->y) / scale,
                    double(grip->width) / scale, double(grip->height) / scale);
    cairo_fill(cr);
  }
  return TRUE;
}

gboolean draw_close(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int scale = scale_of(widget);
  const int width = gtk_widget_get_allocated_width(widget) * scale;
  const int height = gtk_widget_get_allocated_height(widget) * scale;
  set_source_rgb(cr, 51, 51, 51);
  cairo_paint(cr);
  const CloseCross cross = terminal_close_cross(width, height);
  // From here one cairo unit is one device pixel, so the cross can use the computed numbers
  // directly. With centre 20, 20 and arm 6 the strokes run from 14, 14 to 26, 26 and from 14, 26
  // to 26, 14.
  cairo_scale(cr, 1.0 / scale, 1.0 / scale);
  set_source_rgb(cr, 255, 255, 255);
  cairo_set_line_width(cr, cross.pen);
  const double cx = cross.centre_x;
  const double cy = cross.centre_y;
  const double a = cross.arm;
  cairo_move_to(cr, cx - a, cy - a);
  cairo_line_to(cr, cx + a, cy + a);
  cairo_move_to(cr, cx - a, cy + a);
  cairo_line_to(cr, cx + a, cy - a);
  cairo_stroke(cr);
  return TRUE;
}

// Setting the value emits "value-changed" before the call returns, and the flag tells
// on_scroll_moved to ignore that signal. With an upper bound of 1000 and a page of 200 the end is
// at 800.
void scroll_to_end(GtkAdjustment* adjustment) {
  g.scrolling = true;
  gtk_adjustment_set_value(adjustment, gtk_adjustment_get_upper(adjustment) -
                                           gtk_adjustment_get_page_size(adjustment));
  g.scrolling = false;
}

// Runs when the scroll range changes, for example as GTK finishes measuring lines and the upper
// bound grows.
void on_scroll_range_changed(GtkAdjustment* adjustment, gpointer) {
  if (g.follow_end) scroll_to_end(adjustment);
}

void on_scroll_moved(GtkAdjustment* adjustment, gpointer) {
  if (g.scrolling) return;
  const double bottom =
      gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
  // One pixel of tolerance absorbs fractional positions: with the end at 800, a value of 799 still
  // follows and 798 does not. Scrolling back down to the end resumes following.
  g.follow_end = gtk_adjustment_get_value(adjustment) >= bottom - 1.0;
}

void set_cursor(GtkWidget* widget, const char* name) {
  GdkWindow* window = gtk_widget_get_window(widget);
  // A widget has no GdkWindow before it is realized, which is why the cursors are set from the
  // "realize" handlers.
  if (!window) return;
  GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), name);
  gdk_window_set_cursor(window, cursor);
  if (cursor) g_object_unref(cursor);
}

void on_splitter_realize(GtkWidget* widget, gpointer) { set_cursor(widget, "ns-resize"); }
void on_close_realize(GtkWidget* widget, gpointer) { set_cursor(widget, "pointer"); }

int host_height_device() {
  return gtk_widget_get_allocated_height(g.host) * scale_of(g.host);
}

gboolean on_splitter_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // GDK sends an ordinary second press before the double-click event, so a drag has already begun
  // and must be cancelled, or the next motion would overwrite the automatic height.
  if (event->type == GDK_2BUTTON_PRESS) {
    g.dragging = false;
    g.user_height = 0;  // automatic again
    place_terminal_panel();
    return TRUE;
  }
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  const int client = host_height_device();
  // Below this height no drag starts, but the press still counts as handled.
  if (client < kTermMinDragClient) return TRUE;
  const int scale = scale_of(widget);
  // Root coordinates are used because the splitter moves with the drag, which would shift
  // positions measured relative to it.
  g.drag_start_y = static_cast<int>(std::lround(event->y_root * scale));
  // The drag starts from the height in effect now, which also works when user_height is 0 and the
  // height is automatic.
  g.drag_start_height = terminal_panel_height(client, g.user_height);
  g.dragging = true;
  return TRUE;
}

gboolean on_splitter_motion(GtkWidget* widget, GdkEventMotion* event, gpointer) {
  if (!g.dragging) return FALSE;
  const int y = static_cast<int>(std::lround(event->y_root * scale_of(widget)));
  // Each motion is computed from the values stored at the press, so rounding does not add up over
  // a long drag.
  g.user_height = terminal_drag_height(g.drag_start_height, g.drag_start_y, y);
  place_terminal_panel();
  return TRUE;
}

gboolean on_splitter_release(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  g.dragging = false;
  return TRUE;
}

// When the grab is taken away the button release may not arrive, so the drag ends here; the height
// reached so far is kept.
gboolean on_splitter_grab_broken(GtkWidget*, GdkEvent*, gpointer) {
  g.dragging = false;
  return FALSE;
}

// Claims the primary press without acting on it; the panel is hidden on release.
gboolean on_close_press(GtkWidget*, GdkEventButton* event, gpointer) {
  return event->button == GDK_BUTTON_PRIMARY;
}

gboolean on_close_release(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (g.panel) gtk_widget_hide(g.panel);
  append_gui_log_line("[Term] 点击 X → 隐藏终端面板");
  // Comes after the hide, so that the new layout sees the panel as hidden and gives the content
  // the full height.
  place_terminal_panel();
  return TRUE;
}

gboolean on_main_key(GtkWidget*, GdkEventKey* event, gpointer) {
  // The mask drops lock keys such as Caps Lock, so F10 works with them on, while F10 with Shift,
  // Control or Alt is passed on.
  const GdkModifierType held = static_cast<GdkModifierType>(
      event->state & gtk_accelerator_get_default_mod_mask());
  if (event->keyval != GDK_KEY_F10 || held != 0) return FALSE;
  toggle_terminal_panel();
  return TRUE;
}

// The monospace font's pixel size whose cell fits the 0.55 x 14 px the column estimate
// takes, so that a row of estimated columns fits the view's width. Measured with the view's
// own font settings: hinting rounds advances to whole pixels.
double fitted_font_pixels(GtkWidget* view) {
  const double wanted_cell = terminal_font_pixels(1) * 0.55;
  PangoLayout* layout = gtk_widget_create_pango_layout(view, "0000000000");
  PangoFontDescription* font = pango_font_description_from_string("Monospace");
  double size = terminal_font_pixels(1);
  // Ten digits are measured to average the cell width. With a limit of 7.7 pixels, a width of 80
  // gives 8.0 and tries a size half a pixel smaller, while 70 gives 7.0 and stops. If nothing
  // fits, the loop ends at 8.0.
  for (; size > 8.0; size -= 0.5) {
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    if (width / 10.0 <= wanted_cell) break;
  }
  pango_font_description_free(font);
  g_object_unref(layout);
  return size;
}

void style_panel(GtkWidget* view) {
  char css[1024];
  std::snprintf(
      css, sizeof css,
      ".tolvane-terminal, .tolvane-terminal text { background-color: #000000; "
      "color: #e0e0e0; font-family: Monospace; font-size: %.1fpx; }"
      // The toolkit's own dark look for the panel's scroll bar.
      ".tolvane-terminal-scroll scrollbar { background-color: #252525; border-color: #252525; }"
      ".tolvane-terminal-scroll scrollbar slider { background-color: #5a5a5a; min-width: 8px; "
      "border-color: #5a5a5a; }",
      fitted_font_pixels(view));
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  // The provider applies to the whole screen, so the selectors are tied to the panel's own style
  // classes and leave other widgets alone. The screen holds its own reference, and ours can be
  // released.
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(view),
                                            GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

// The content must have no parent when it is passed in, as GTK will not add a widget that already
// sits in a container. The returned overlay is to be placed in the window by the caller. A second
// call builds nothing and returns the existing overlay.
GtkWidget* create_terminal_panel(GtkWindow* main_window, GtkWidget* content) {
  if (g.panel) return g.host;
  g.main_window = main_window;
  g.content = content;
  const int scale = scale_of(GTK_WIDGET(main_window));
  // Size requests and margins are in logical pixels, so the device values are divided by the
  // scale.
  const int header = terminal_header_height(scale) / scale;
  const int margin = terminal_text_margin(scale) / scale;

  g.host = gtk_overlay_new();
  // An empty box takes the overlay's main place, because "get-child-position" is emitted only for
  // children added as overlays, and both content and panel need it.
  gtk_container_add(GTK_CONTAINER(g.host), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_overlay_add_overlay(GTK_OVERLAY(g.host), content);
  g_signal_connect(g.host, "get-child-position", G_CALLBACK(on_child_position), nullptr);

  g.panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_overlay_add_overlay(GTK_OVERLAY(g.host), g.panel);

  g.splitter = gtk_drawing_area_new();
  gtk_widget_set_size_request(g.splitter, -1, header);
  // A drawing area does not receive button or motion events unless they are asked for.
  gtk_widget_add_events(g.splitter, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                        GDK_POINTER_MOTION_MASK);
  g_signal_connect(g.splitter, "draw", G_CALLBACK(draw_splitter), nullptr);
  g_signal_connect(g.splitter, "realize", G_CALLBACK(on_splitter_realize), nullptr);
  g_signal_connect(g.splitter, "button-press-event", G_CALLBACK(on_splitter_press), nullptr);
  g_signal_connect(g.splitter, "motion-notify-event", G_CALLBACK(on_splitter_motion), nullptr);
  g_signal_connect(g.splitter, "button-release-event", G_CALLBACK(on_splitter_release), nullptr);
  g_signal_connect(g.splitter, "grab-broken-event", G_CALLBACK(on_splitter_grab_broken), nullptr);

  g.close = gtk_drawing_area_new();
  gtk_widget_set_size_request(g.close, header, header);
  gtk_widget_set_halign(g.close, GTK_ALIGN_END);
  gtk_widget_set_valign(g.close, GTK_ALIGN_START);
  gtk_widget_add_events(g.close, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(g.close, "draw", G_CALLBACK(draw_close), nullptr);
  g_signal_connect(g.close, "realize", G_CALLBACK(on_close_realize), nullptr);
  g_signal_connect(g.close, "button-press-event", G_CALLBACK(on_close_press), nullptr);
  g_signal_connect(g.close, "button-release-event", G_CALLBACK(on_close_release), nullptr);

  g.strip = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(g.strip), g.splitter);
  gtk_overlay_add_overlay(GTK_OVERLAY(g.strip), g.close);
  gtk_box_pack_start(GTK_BOX(g.panel), g.strip, FALSE, FALSE, 0);

  g.view = gtk_text_view_new();
  GtkTextView* view = GTK_TEXT_VIEW(g.view);
  gtk_text_view_set_editable(view, FALSE);
  gtk_text_view_set_cursor_visible(view, FALSE);
  // Rows are wrapped by the output model; the view's own wrapping only catches a font wider
  // than the estimate, so nothing ever scrolls sideways.
  gtk_text_view_set_wrap_mode(view, GTK_WRAP_CHAR);
  gtk_text_view_set_left_margin(view, margin);
  gtk_text_view_set_right_margin(view, margin);
  gtk_style_context_add_class(gtk_widget_get_style_context(g.view), "tolvane-terminal");
  style_panel(g.view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  // With left gravity off, the mark stays behind text inserted at its position and so remains at
  // the end.
  g.end_mark = gtk_text_buffer_create_mark(buffer, "terminal-end", &end, FALSE);
  g_signal_connect(g.view, "size-allocate", G_CALLBACK(on_view_allocate), nullptr);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_style_context_add_class(gtk_widget_get_style_context(scroller), "tolvane-terminal-scroll");
  gtk_container_add(GTK_CONTAINER(scroller), g.view);
  // Fetched after the view is added, because the scrolled window gives the view its adjustment at
  // that moment; one fetched earlier would not be the one that scrolls.
  GtkAdjustment* vertical = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(g.view));
  g_signal_connect(vertical, "changed", G_CALLBACK(on_scroll_range_changed), nullptr);
  g_signal_connect(vertical, "value-changed", G_CALLBACK(on_scroll_moved), nullptr);
  gtk_box_pack_start(GTK_BOX(g.panel), scroller, TRUE, TRUE, 0);

  // Created hidden: showing the main window must not show the panel with it.
  gtk_widget_show_all(g.panel);
  // The children were shown first, so that later only the panel's own visibility has to change.
  // The no-show-all mark comes last, since gtk_widget_show_all does nothing on a widget that
  // carries it.
  gtk_widget_hide(g.panel);
  gtk_widget_set_no_show_all(g.panel, TRUE);

  install_terminal_output_sink();
  terminal_output().set_repaint_poster(&post_terminal_repaint);
  // Shows the output the model has collected before the panel existed.
  render_terminal_text();
  terminal_output().clear_repaint_pending();
  append_gui_log_line("[Term] 终端面板已创建（主窗口内嵌，初始隐藏，F10 显示）");
  return g.host;
}

// The handler sits on the main window, so the key also works while the panel is hidden, and it
// runs before GTK passes the key to the focused widget.
void bind_terminal_toggle_key(GtkWindow* main_window) {
  g_signal_connect(main_window, "key-press-event", G_CALLBACK(on_main_key), nullptr);
  append_gui_log_line("[Term] 已注册 F10 全局热键");
}

void place_terminal_panel() {
  // The queued resize leads to a new allocation, in which on_child_position reads the current
  // height and visibility.
  if (g.host) gtk_widget_queue_resize(g.host);
}

void toggle_terminal_panel() {
  if (!g.panel) return;
  GtkWidget* main = GTK_WIDGET(g.main_window);
  if (!main) {
    gtk_widget_show(g.panel);
    place_terminal_panel();
    render_terminal_text();
    terminal_output().clear_repaint_pending();
    append_gui_log_line("[Term] F10 → 显示终端面板");
    return;
  }
  GdkWindow* window = gtk_widget_get_window(main);
  const bool minimised =
      window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  const bool visible = gtk_widget_get_visible(main);
  // The panel is hidden only if the user can see it. When the window itself is hidden or
  // minimised, F10 brings the window back and shows the panel, even if the panel was already
  // marked visible.
  if (visible && !minimised && panel_showing()) {
    gtk_widget_hide(g.panel);
    append_gui_log_line("[Term] F10 → 隐藏终端面板");
    place_terminal_panel();
    return;
  }
  if (!visible || minimised) {
    gtk_window_deiconify(g.main_window);
    gtk_window_present(g.main_window);
  }
  gtk_widget_show(g.panel);
  // The new width is not allocated yet, so this render may use the old one; on_view_allocate
  // queues another if the width changes.
  place_terminal_panel();
  render_terminal_text();
  terminal_output().clear_repaint_pending();
  append_gui_log_line("[Term] F10 → 显示终端面板");
}

void render_terminal_text() {
  if (!g.view) return;
  const int scale = scale_of(g.view);
  const int width = gtk_widget_get_allocated_width(g.view);
  // Before its first allocation the view's width is unknown (GTK reports 1).
  const std::optional<int> client =
      gtk_widget_get_realized(g.view) && width > 1 ? std::optional<int>(width * scale)
                                                    : std::nullopt;
  // Takes the pending output wrapped for the current width. Without a known width the column
  // helper receives no value and chooses for itself.
  const TermRender render = terminal_output().take_render(terminal_columns(client, scale));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g.view));
  if (!render.segments.empty()) {
    // A render with the clear flag replaces the whole text; otherwise its segments are appended.
    if (render.clear) gtk_text_buffer_set_text(buffer, "", 0);
    for (const TermSegment& segment : render.segments) {
      // Fetched again for each segment, because changing the buffer invalidates iterators held
      // from before.
      GtkTextIter end;
      gtk_text_buffer_get_end_iter(buffer, &end);
      gtk_text_buffer_insert_with_tags(buffer, &end, segment.text.data(),
                                       static_cast<gint>(segment.text.size()),
                                       tag_for(buffer, segment.colour), nullptr);
    }
  }
  // Counts characters, as the iterator offset below does, while the insert above takes bytes;
  // Chinese text makes the two differ. A cut of 500 removes characters 0 to 499, the oldest ones.
  const std::size_t cut =
      terminal_chars_to_trim(static_cast<std::size_t>(gtk_text_buffer_get_char_count(buffer)));
  if (cut > 0) {
    GtkTextIter start;
    GtkTextIter stop;
    gtk_text_buffer_get_start_iter(buffer, &start);
    gtk_text_buffer_get_iter_at_offset(buffer, &stop, static_cast<gint>(cut));
    gtk_text_buffer_delete(buffer, &start, &stop);
  }
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_move_mark(buffer, g.end_mark, &end);
  gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(g.view), g.end_mark, 0.0, TRUE, 0.0, 1.0);
  // Set before the scroll, so that later range changes keep moving to the end. This also brings
  // back a view the user had scrolled up.
  g.follow_end = true;
  scroll_to_end(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(g.view)));
}

// Idle priority is lower than that of run_on_gui_thread tasks, so those, input and redrawing go
// ahead of a repaint. The result reports whether the repaint was queued.
bool post_terminal_repaint() {
  // g_idle_add is safe from any thread and wakes the GUI thread's main context.
  return g_idle_add(repaint_idle, nullptr) != 0;
}

GtkWidget* terminal_panel_widget() { return g.panel; }
// Returns the drawing area that takes the drag, not the overlay around it.
GtkWidget* terminal_strip_widget() { return g.splitter; }
GtkWidget* terminal_close_widget() { return g.close; }
GtkTextView* terminal_text_view() { return g.view ? GTK_TEXT_VIEW(g.view) : nullptr; }
int terminal_user_height() { return g.user_height; }

}  // namespace tolvane
