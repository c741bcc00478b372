#pragma once
// The program's only window on Windows, drawn with the plain Win32 API: connection status, link
// quality, latency, server URL and the log, as the Qt window shows them on Linux. The core
// talks to it as a UiView.
#include <windows.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "app/ui_view.hpp"

namespace velarix::ui_win32 {

// The log box keeps this many lines, as the Qt window does; older ones leave from the top.
inline constexpr std::size_t LOG_MAX_LINES = 10000;

// The window class: a second copy finds the running copy's window by it.
inline constexpr wchar_t STATUS_WINDOW_CLASS[] = L"VelarixStatusWindow";

// Client area, in pixels at 96 dpi (scaled with the system's dpi).
inline constexpr int WINDOW_WIDTH = 320;
inline constexpr int WINDOW_HEIGHT = 170;
inline constexpr int LOG_LINES = 4;
inline constexpr int LOG_COLUMNS = 38;

// "Abrir registro" in the window's menu (the system menu, and the right button's): the window
// keeps its fixed size, so its actions live there. A system command: its low four bits are
// the system's.
inline constexpr UINT OPEN_LOG_COMMAND = 0x0010;

inline constexpr COLORREF CONNECTED_COLOUR = RGB(0, 128, 0);  // "green"
inline constexpr COLORREF DISCONNECTED_COLOUR = RGB(255, 0, 0);  // "red"

class StatusWindow final : public UiView {
 public:
  // Made on the UI thread, hidden; `ok()` tells whether it could be.
  StatusWindow();
  ~StatusWindow() override;
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;

  bool ok() const { return hwnd != nullptr; }
  const std::string& failure() const { return failure_; }
  void show();
  // As the close button does: WM_CLOSE, posted.
  void close();

  void set_status(bool connected) override;
  void set_quality(const std::string& quality, std::optional<double> rtt_ms) override;
  void set_server_url(const std::string& url) override;
  void add_log(const std::string& msg) override;

  // The log box's lines, each ended by "\n" (what Qt's toPlainText gives), lines still on
  // their way to the box included.
  std::string log_text();
  bool connected_shown() const { return connected_; }

  // The close button (WM_CLOSE). The window is left as it is: the process ends right after.
  std::function<void()> on_close;
  // Windows ends the session (WM_ENDSESSION): the process may be ended as soon as this returns.
  std::function<void()> on_end_session;
  // "Abrir registro" chosen in the window's menu.
  std::function<void()> on_open_log;
  // The user's own close (the close button, Alt+F4, the system menu), before WM_CLOSE: false
  // keeps the window. A close asked for by the program (close(), WM_CLOSE) never comes here.
  std::function<bool()> before_user_close;

  HWND hwnd = nullptr;
  HWND status_label = nullptr, status_value = nullptr;
  HWND quality_label = nullptr, quality_value = nullptr;
  HWND rtt_label = nullptr, rtt_value = nullptr;
  HWND url_label = nullptr, url_value = nullptr;
  HWND log = nullptr;

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void lay_out();
  void show_pending_log();

  std::string failure_;
  HFONT label_font_ = nullptr;
  HFONT log_font_ = nullptr;
  bool connected_ = false;
  // The log box's lines, in UTF-16 units without their line break: what to cut from the top.
  std::deque<std::size_t> line_lengths_;
  // Lines for the box, given to it once per turn of the message loop: the box reflows its whole
  // text at every change, so a burst of lines costs one reflow, not one per line.
  std::wstring pending_;
  std::size_t pending_lines_ = 0;
  bool show_posted_ = false;
};

}  // namespace velarix::ui_win32
