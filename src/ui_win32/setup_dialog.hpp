#pragma once
// The first run's setup on Windows: with no server in the settings, a small window beside the
// status window asks for the server's URL and the instance id, writes them into the settings
// file and lets the connector connect, without a restart. The same texts as the Qt dialog.
#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/connector_app.hpp"
#include "app/first_run.hpp"

namespace velarix::ui_win32 {

inline constexpr const char* SETUP_TITLE = "Velarix: configuraci\xC3\xB3n";
using ::velarix::SETUP_BAD_URL_TEXT;

inline constexpr COLORREF SETUP_MESSAGE_COLOUR = RGB(255, 0, 0);  // "red"

class SetupDialog final {
 public:
  // Made on the UI thread, owned by `owner` (it stays above it and has no taskbar button of
  // its own), hidden; `ok()` tells whether it could be. `saved` runs once the file was
  // written, before the dialog closes.
  SetupDialog(std::filesystem::path file, std::function<void()> saved, HWND owner = nullptr);
  ~SetupDialog();
  SetupDialog(const SetupDialog&) = delete;
  SetupDialog& operator=(const SetupDialog&) = delete;

  bool ok() const { return hwnd != nullptr; }
  const std::string& failure() const { return failure_; }
  // Whether the window is still there: saving or closing it destroys it.
  bool open() const { return hwnd != nullptr; }
  void show();
  // Destroys the window at once (nothing is written).
  void close();

  // What the user typed, checked and written; the message row says what went wrong, if any.
  // The button, Enter in either box.
  void save();

  // The message row's text, empty while it is hidden.
  std::string message_text() const;

  HWND hwnd = nullptr;
  HWND intro = nullptr;
  HWND url_label = nullptr, url_edit = nullptr;
  HWND instance_label = nullptr, instance_edit = nullptr;
  HWND file_label = nullptr;  // a read-only box without a frame, so the path can be copied
  HWND message = nullptr;
  HWND save_button = nullptr;

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK edit_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void lay_out();
  void show_message(const std::string& text);

  std::filesystem::path file_;
  std::function<void()> saved_;
  std::string failure_;
  HFONT font_ = nullptr;
  WNDPROC edit_default_ = nullptr;
  HWND focus_ = nullptr;  // the control that had the focus when the dialog was left
};

// Opens the dialog beside `beside` (the status window) for `app`, which has no server: once
// saved, the app reads the file back as a new start would, logs where the file is and, when
// `claim` allows (the file is this copy's, not another's), connects to its server. Prefilled
// with what the file already holds. Null when no window could be made.
std::unique_ptr<SetupDialog> open_setup_dialog(HWND beside, ConnectorApp& app, const std::filesystem::path& file,
                                               std::function<bool()> claim);

}  // namespace velarix::ui_win32
