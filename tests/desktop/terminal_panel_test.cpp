// The terminal panel on a real display (Xvfb): hidden at first, F10 and the close button,
// its place at the bottom of the window, the drag strip driven by real pointer input, the
// coloured and wrapped text, the cut past 120,000 characters, one repaint for a burst, and a
// model request's service-log line arriving in the panel from the embedded service.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_paths.hpp"
#include "desktop/terminal_panel.hpp"
#include "shell/embedded_service.hpp"
#include "shell/terminal_layout.hpp"
#include "shell/terminal_output.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "support/xvfb_display.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Drives the terminal panel inside one shared GTK window and checks its place, text, colours and
// log lines. The window is built on first use and kept for all tests, so a test that changes its
// size or shows the panel puts both back before it ends. Widgets change only while the main loop
// runs, so after each action the helpers pump events until a condition holds or a time limit
// passes. Text written by one test stays in the view for the next, which is why the checks look at
// its end or search for a line.
constexpr int kWidth = 520;
constexpr int kHeight = 720;

// Runs the default main loop without blocking until the condition holds, and sleeps 5 ms only when
// there was nothing to dispatch. The condition is tested before the deadline, so one that already
// holds succeeds without any event being handled. A plain sleep in its place would leave the
// widgets as they were.
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs the loop for a while: what X delivered meanwhile is handled.
void settle(std::chrono::milliseconds span = 300ms) {
  (void)pump_until([] { return false; }, span);
}

struct TestWindow {
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;
};

TestWindow& test_window() {
  // A static local: the window is built by the first caller and the same one is returned
  // afterwards. If the set-up throws, the static stays unset and the next call tries again.
  static TestWindow made = [] {
    (void)test_display();
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no display for GTK");
    TestWindow w;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), "Tolvane");
    gtk_window_set_default_size(GTK_WINDOW(w.window), kWidth, kHeight);
    // Asks for the corner of the screen. on_screen still reads the real origin, so the pointer
    // tests do not depend on the request being granted.
    gtk_window_move(GTK_WINDOW(w.window), 0, 0);
    w.content = gtk_label_new("content");
    // The content goes into the widget that the panel code returns, not straight into the window,
    // since panel and content share the height.
    gtk_container_add(GTK_CONTAINER(w.window),
                      create_terminal_panel(GTK_WINDOW(w.window), w.content));
    bind_terminal_toggle_key(GTK_WINDOW(w.window));
    gtk_widget_show_all(w.window);
    (void)pump_until([&] { return gtk_widget_get_allocated_height(w.content) > 1; });
    return w;
  }();
  return made;
}

// The widget's size, and its place in the main window's client area (overlay children and
// drawing areas have windows of their own, so allocations alone do not say where they are).
GdkRectangle allocation_of(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int x = 0;
  int y = 0;
  // When the translation fails, for instance because a widget is not realized yet, the
  // allocation's own x and y are kept.
  if (gtk_widget_translate_coordinates(widget, test_window().window, 0, 0, &x, &y)) {
    a.x = x;
    a.y = y;
  }
  return a;
}

// Reads the whole file on each call. A file that cannot be opened gives an empty string, so a
// search in it simply finds nothing.
std::string gui_log() {
  std::ifstream in(app_paths().gui_log_path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void press_f10() {
  TestWindow& w = test_window();
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // Freeing the event drops a reference to its window, so one is taken here. Without it the window
  // would lose a reference it still needs.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w.window)));
  event->key.keyval = GDK_KEY_F10;
  event->key.state = 0;
  event->key.time = GDK_CURRENT_TIME;
  // GTK 3 expects key events to carry a device, and one made by hand has none until it is set.
  gdk_event_set_device(event, gdk_seat_get_keyboard(
                                  gdk_display_get_default_seat(gdk_display_get_default())));
  // Handed straight to GTK and not sent through the X server, so the window need not have the
  // keyboard focus.
  gtk_main_do_event(event);
  gdk_event_free(event);
  settle(100ms);
}

void show_panel(bool shown) {
  // F10 toggles, so it is pressed only when the state differs from the wanted one. Calling this
  // twice with the same value changes nothing.
  if (gtk_widget_get_visible(terminal_panel_widget()) != shown) press_f10();
  ASSERT_EQ(gtk_widget_get_visible(terminal_panel_widget()), shown);
  settle(100ms);
}

std::string view_text() {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(terminal_text_view());
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string out(text);
  // The buffer returns a newly allocated string, which is freed once it has been copied.
  g_free(text);
  return out;
}

// The foreground colour drawn at a byte offset of the view's text; none without a colour tag.
std::optional<Rgb> colour_at(std::size_t byte_offset) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(terminal_text_view());
  const std::string text = view_text();
  // The buffer counts characters while std::string counts bytes. "终" takes 3 bytes, so byte 6
  // behind two of them is character 2. The offset must lie on a character boundary.
  const glong chars = g_utf8_pointer_to_offset(text.c_str(), text.c_str() + byte_offset);
  GtkTextIter at;
  gtk_text_buffer_get_iter_at_offset(buffer, &at, static_cast<gint>(chars));
  std::optional<Rgb> colour;
  GSList* tags = gtk_text_iter_get_tags(&at);
  // GTK lists the tags by rising priority, so the last one that sets a foreground is the colour
  // drawn, and the loop lets it overwrite the earlier ones.
  for (GSList* t = tags; t; t = t->next) {
    GdkRGBA* rgba = nullptr;
    gboolean set = FALSE;
    g_object_get(t->data, "foreground-rgba", &rgba, "foreground-set", &set, nullptr);
    if (rgba && set) {
      // GdkRGBA holds fractions from 0 to 1: 0.2 becomes 51. Rounding keeps a channel from ending
      // up one too low.
      colour = Rgb{static_cast<std::uint8_t>(std::lround(rgba->red * 255)),
                   static_cast<std::uint8_t>(std::lround(rgba->green * 255)),
                   static_cast<std::uint8_t>(std::lround(rgba->blue * 255))};
    }
    // g_object_get hands out a copy of the colour, so it is freed for each tag, used or not.
    if (rgba) gdk_rgba_free(rgba);
  }
  g_slist_free(tags);
  return colour;
}

// The panel's rows for the view as it is now.
int view_columns() {
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(terminal_text_view()));
  // GTK gives the width in logical units, and the scale factor turns it into device pixels: 500 at
  // scale 2 is passed as 1000.
  return terminal_columns(width * gtk_widget_get_scale_factor(GTK_WIDGET(terminal_text_view())),
                          gtk_widget_get_scale_factor(GTK_WIDGET(terminal_text_view())));
}

// Real pointer input through the X server.
void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult result = run_command(argv, 30s);
  // On failure this leaves only the helper, without settling. The test goes on and fails again at
  // its own check.
  ASSERT_EQ(result.exit_code, 0) << result.output;
  settle();
}

// The screen position of a point inside a widget.
std::pair<int, int> on_screen(GtkWidget* widget, int x, int y) {
  // Adds three parts: the window's origin on the screen, the widget's place in the window and the
  // point in the widget. With the window at (0, 0) and the strip at (0, 480), the point (100, 10)
  // lies at (100, 490).
  int ox = 0;
  int oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(test_window().window), &ox, &oy);
  const GdkRectangle at = allocation_of(widget);
  return {ox + at.x + x, oy + at.y + y};
}

TEST(TerminalPanel, StartsHiddenAndF10ShowsItAtTheBottomOfTheWindow) {
  TestWindow& w = test_window();
  ASSERT_NE(terminal_panel_widget(), nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(terminal_panel_widget())) << "created hidden";
  EXPECT_NE(gui_log().find("[Term] 终端面板已创建（主窗口内嵌，初始隐藏，F10 显示）"),
            std::string::npos);
  EXPECT_EQ(allocation_of(w.content).height, kHeight);

  press_f10();
  ASSERT_TRUE(gtk_widget_get_visible(terminal_panel_widget()));
  // The widget counts as visible before it has been laid out, so its size is read only after the
  // loop has given it one.
  ASSERT_TRUE(pump_until([] { return allocation_of(terminal_panel_widget()).height > 1; }));
  const GdkRectangle panel = allocation_of(terminal_panel_widget());
  // The 0 stands for no height set by the user, which gives the default third: 720 / 3 = 240, with
  // the top edge at 480.
  const PixelRect expected = terminal_panel_rect(kWidth, kHeight, 0);
  EXPECT_EQ(panel.x, expected.x);
  EXPECT_EQ(panel.y, expected.y);
  EXPECT_EQ(panel.width, expected.width);
  EXPECT_EQ(panel.height, expected.height);  // a third of 720
  EXPECT_EQ(allocation_of(w.content).height, kHeight - expected.height);
  // The strip across the top, the close button at its right end.
  EXPECT_EQ(allocation_of(terminal_strip_widget()).height, terminal_header_height(1));
  EXPECT_EQ(allocation_of(terminal_close_widget()).width, terminal_header_height(1));
  EXPECT_EQ(allocation_of(terminal_close_widget()).x, kWidth - terminal_header_height(1));
  EXPECT_NE(gui_log().find("[Term] F10 → 显示终端面板"), std::string::npos);

  press_f10();
  EXPECT_FALSE(gtk_widget_get_visible(terminal_panel_widget()));
  settle(100ms);
  EXPECT_EQ(allocation_of(w.content).height, kHeight) << "the content takes the room back";
  EXPECT_NE(gui_log().find("[Term] F10 → 隐藏终端面板"), std::string::npos);

  // With the window hidden (the key cannot reach it then; the toggle is called as a tray or
  // second-instance request would), the window comes back with the panel.
  gtk_widget_hide(w.window);
  settle(100ms);
  toggle_terminal_panel();
  settle(100ms);
  EXPECT_TRUE(gtk_widget_get_visible(w.window));
  EXPECT_TRUE(gtk_widget_get_visible(terminal_panel_widget()));
  show_panel(false);
}

TEST(TerminalPanel, DraggingTheStripSetsTheHeightWithinItsLimits) {
  test_window();
  show_panel(true);
  // The drags below count from the default height, so it must be in place before the first press.
  ASSERT_TRUE(pump_until([] { return allocation_of(terminal_panel_widget()).height == 240; }));
  GtkWidget* strip = terminal_strip_widget();
  struct Step {
    std::string name;
    std::optional<int> to_y;  // drag the strip up by this much; none: double click it
    int height;
  };
  // The steps build on each other: 240 + 100 gives 340, the next drag is stopped at 720 - 100 =
  // 620, and the double click goes back to 240. Reordering them changes the heights to expect.
  const std::vector<Step> steps = {
      {"up by 100", 100, 340},  // how far up the pointer moves
      {"far up stops 100 short of the top", 100000, kHeight - 100},
      {"a double click returns to a third", std::nullopt, 240},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Apart by more than the double-click time: the strip moves with the panel, so two
    // presses at the same place in it would count as a double click.
    settle(600ms);
    // Worked out again in each step, because the strip has moved with the panel's top edge.
    const auto [x, y] = on_screen(strip, 100, terminal_header_height(1) / 2);
    const std::string sx = std::to_string(x);
    if (step.to_y) {
      // The far drag would give a negative position, so the target stops at the top of the screen.
      const int target = std::max(y - *step.to_y, 0);
      // Press, move and release go in one xdotool call, as the helper settles after each call.
      xdotool({"mousemove", sx, std::to_string(y), "mousedown", "1", "mousemove", sx,
               std::to_string(target), "mouseup", "1"});
    } else {
      xdotool({"mousemove", sx, std::to_string(y), "click", "--repeat", "2", "--delay", "60",
               "1"});
    }
    EXPECT_TRUE(pump_until(
        [&] { return allocation_of(terminal_panel_widget()).height == step.height; }, 5s))
        << allocation_of(terminal_panel_widget()).height;
  }
  // Holds because the double click is the last step: it clears the height that the drags had set.
  EXPECT_EQ(terminal_user_height(), 0);
  show_panel(false);
}

TEST(TerminalPanel, TheCloseButtonHidesThePanel) {
  test_window();
  show_panel(true);
  GtkWidget* close = terminal_close_widget();
  // The button is taken as square, so half its width serves as the middle in both directions.
  const int side = allocation_of(close).width;
  const auto [x, y] = on_screen(close, side / 2, side / 2);
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  EXPECT_TRUE(pump_until([] { return !gtk_widget_get_visible(terminal_panel_widget()); }, 5s));
  EXPECT_NE(gui_log().find("[Term] 点击 X → 隐藏终端面板"), std::string::npos);
}

// Atomic because the poster can be called on the thread that appends the output, while the test
// reads the count on its own.
std::atomic<int> g_repaints{0};
// Counts the call and passes it on to the real poster, so the panel is still repainted while the
// test counts.
bool counting_repaint() {
  ++g_repaints;
  return post_terminal_repaint();
}

TEST(TerminalPanel, ABurstOfOneThousandLinesIsOneRepaintInItsColours) {
  test_window();
  show_panel(true);
  settle();
  // Reset after the panel has settled, so repaints from showing it are not part of the count.
  g_repaints = 0;
  terminal_output().set_repaint_poster(&counting_repaint);
  std::thread writer([] {
    for (int i = 0; i < 1000; ++i) {
      append_terminal_output("vesk", "11:22:33 | vesk | " +
                                         std::string(i % 2 ? "WARNING" : "ERROR") +
                                         " | burst " + std::to_string(i));
    }
  });
  // The join keeps this thread out of the main loop until all 1000 lines are in. No repaint can
  // run in between, so the first request is still pending for every later line and exactly one is
  // expected.
  writer.join();
  ASSERT_TRUE(pump_until([] { return view_text().ends_with("| burst 999\n"); }));
  // Leaves time for a late second repaint, which would make the count wrong.
  settle(200ms);
  EXPECT_EQ(g_repaints, 1);
  // The counting poster is taken out again, so later tests run with the plain one.
  terminal_output().set_repaint_poster(&post_terminal_repaint);

  const std::string text = view_text();
  // The view shows the formatted line: the name is padded and WARNING is shortened to WARN, filled
  // up to the width of ERROR. Odd numbers were written as warnings, so 999 is one and 998 is an
  // error.
  const std::size_t warn = text.find("11:22:33 | vesk                         | WARN  | burst 999");
  ASSERT_NE(warn, std::string::npos);
  EXPECT_EQ(colour_at(warn), kTermWarnColour);
  const std::size_t error = text.find("11:22:33 | vesk                         | ERROR | burst 998");
  ASSERT_NE(error, std::string::npos);
  EXPECT_EQ(colour_at(error), kTermErrorColour);
  show_panel(false);
}

TEST(TerminalPanel, WideCharactersWrapAtTheViewsColumns) {
  test_window();
  show_panel(true);
  settle();
  const int columns = view_columns();
  ASSERT_GT(columns, 16);
  std::string message;
  // One character for each column, but each takes two columns, so the message alone is twice as
  // wide as the view and has to wrap.
  for (int i = 0; i < columns; ++i) message += "终";
  append_terminal_output("vesk", "11:22:34 | vesk | INFO | " + message);
  const std::string expected =
      wrap_terminal_text("11:22:34 | vesk                         | INFO  | " + message, columns);
  ASSERT_TRUE(pump_until([&] { return view_text().ends_with(expected); }));
  EXPECT_NE(expected.find("\n    终"), std::string::npos) << "continuation rows are indented";
  // The expected text is the end of the view, so the difference of the two sizes is the byte at
  // which this line starts.
  EXPECT_EQ(colour_at(view_text().size() - expected.size()), kTermInfoColour);
  show_panel(false);
}

TEST(TerminalPanel, NarrowingTheWindowRewrapsEverythingAndTheViewStaysAtTheEnd) {
  TestWindow& w = test_window();
  show_panel(true);
  settle();
  std::string message;
  // Each pair takes 3 columns, 2 for the character and 1 for the space, so 40 of them make 120
  // columns with a place to break after each.
  for (int i = 0; i < 40; ++i) message += "宽 ";
  const std::string line = "11:22:36 | vesk | WARN | " + message + "end";
  const std::string shown =
      "11:22:36 | vesk                         | WARN  | " + message + "end";
  append_terminal_output("vesk", line);
  const int wide = view_columns();
  ASSERT_TRUE(pump_until([&] { return view_text().ends_with(wrap_terminal_text(shown, wide)); }));

  gtk_window_resize(GTK_WINDOW(w.window), 300, kHeight);
  // The new size arrives only through the loop. Reading the columns before it did would compare
  // against the old width.
  ASSERT_TRUE(pump_until([&] { return view_columns() < wide; }));
  const int narrow = view_columns();
  ASSERT_TRUE(pump_until([&] {
    return view_text().ends_with(wrap_terminal_text(shown, narrow));
  })) << "narrow " << narrow << ", wide " << wide;
  // Everything was wrapped again: no row is wider than the new width.
  const std::string text = view_text();
  // Goes through every row in the view, including those left by earlier tests, so old text that
  // was not wrapped again is found as well.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    int columns = 0;
    for (std::size_t at = start; at < end;) {
      const auto c = next_char_with_width(text, at);
      // Adds up display widths and not characters, and moves on by whole UTF-8 characters, so a
      // wide one counts as 2.
      columns += c->width;
      at = c->next;
    }
    ASSERT_LE(columns, narrow) << text.substr(start, end - start);
    start = end + 1;
  }
  // The newest line is in view.
  settle();
  GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(terminal_text_view()));
  // At the very end the scroll value is the upper bound less one page: with 900 and a page of 200
  // it is 700.
  EXPECT_DOUBLE_EQ(gtk_adjustment_get_value(scroll),
                   gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll));

  gtk_window_resize(GTK_WINDOW(w.window), kWidth, kHeight);
  // Later tests count on the original width, so the test waits until the columns are back and not
  // just for the request.
  ASSERT_TRUE(pump_until([&] { return view_columns() == wide; }));
  show_panel(false);
}

TEST(TerminalPanel, TextPastTheLimitKeepsTheLast60000Characters) {
  test_window();
  const std::string body(1000, 'q');
  // 130 lines of more than 1,000 characters go past the limit of 120,000. The loop is not run
  // between them, so the view takes them in together and is cut once, which is why the count below
  // can be exact: lines painted after a cut would come on top of the 60,000.
  for (int i = 0; i < 130; ++i) {
    append_terminal_output("vesk", "11:22:35 | vesk | DEBUG | " + body + " end " + std::to_string(i));
  }
  ASSERT_TRUE(pump_until([] { return view_text().ends_with(" end 129\n"); }));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(terminal_text_view());
  // Counted in characters by the buffer, not in bytes.
  EXPECT_EQ(gtk_text_buffer_get_char_count(buffer), 60000);
}

TEST(TerminalPanel, AModelRequestsServiceLogLineAppearsFormattedInItsColour) {
  TestWindow& w = test_window();
  // The expected log line is searched for in one piece, so the window is made wide enough to keep
  // it from wrapping.
  gtk_window_resize(GTK_WINDOW(w.window), 1600, kHeight);
  show_panel(true);
  ASSERT_TRUE(pump_until([] { return allocation_of(terminal_panel_widget()).width == 1600; }));

  TestUpstream up;
  // The replies are queued in order: the first attempt gets the 503 that causes the warning, the
  // second gets the 200. The client therefore sees a success while the log shows attempt 1 of 2.
  up.enqueue(ScriptedResponse::json(503, R"({"error":"busy"})"));
  up.enqueue(ScriptedResponse::json(
      200, R"({"id":"c1","object":"chat.completion","model":"m1","choices":[{"index":0,)"
           R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"));
  const int port = free_loopback_port();
  TempDir dir("tolvane-panel");
  const auto config = dir.write_file(
      "config.json",
      R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(port) +
          R"(},"providers":{"active":"up","list":[{"name":"up","label":"up","protocol":"openai",)"
          R"("base_url":")" + up.url() +
          R"(","api_key":"sk-test-key","models":["m1"],"enabled":true}]},)"
          R"("models":{"default_model":"m1"}})");
  std::thread service = spawn_service_thread(config.string());
  // The service starts on its own thread, so the request has to wait until the port accepts
  // connections.
  ASSERT_TRUE(wait_for_port(port, 30s));

  testing::RawConnection client(static_cast<std::uint16_t>(port));
  const std::string body = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
  ASSERT_TRUE(client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  const auto answer = client.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);

  const std::string line = std::string(" | vesk                         | WARN  | ") +
                           "上游 HTTP 503（模型 m1，第 1/2 次），继续尝试 m1：{\"error\":\"busy\"}\n";
  // The result is kept and asserted only after the service has been stopped and joined. A fatal
  // assertion here would leave the test with the thread still joinable, and destroying such a
  // std::thread ends the whole process.
  const bool shown = pump_until([&] { return view_text().find(line) != std::string::npos; });
  settle();
  if (const char* shots = std::getenv("TOLVANE_SHOT_DIR")) {
    EXPECT_TRUE(test_display().screenshot(std::string(shots) + "/terminal-panel.png"));
  }
  stop_embedded_services();
  service.join();
  // On failure only the last 3000 bytes are printed, as the view can hold up to 120,000
  // characters.
  ASSERT_TRUE(shown) << view_text().substr(view_text().size() > 3000 ? view_text().size() - 3000 : 0);
  const std::string text = view_text();
  const std::size_t at = text.find(line);
  // The line starts with its time, "hh:mm:ss".
  ASSERT_GE(at, 8u);
  // The time takes the 8 characters before the match. In "11:22:33" the colons are at 2 and 5,
  // which is at - 6 and at - 3.
  EXPECT_EQ(text[at - 6], ':');
  EXPECT_EQ(text[at - 3], ':');
  EXPECT_EQ(colour_at(at - 8), kTermWarnColour);

  gtk_window_resize(GTK_WINDOW(w.window), kWidth, kHeight);
  show_panel(false);
}

}  // namespace
}  // namespace tolvane
