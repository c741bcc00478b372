// The Win32 status window: in this process, its rows, colours and log box; then the real
// windowed connector, found on screen as a user meets it and closed with its close button.
// Built for Windows only; runs under Wine (on Xvfb when there is no display).
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "support/peer_server.hpp"
#include "ui_win32/close_question.hpp"
#include "ui_win32/setup_dialog.hpp"
#include "ui_win32/status_window.hpp"
#include "ui_win32/wide_text.hpp"
#include "ui_win32/win32_host.hpp"
#include "util/path_text.hpp"

using namespace velarix;
using namespace velarix::ui_win32;
namespace fs = std::filesystem;

namespace {

int dpi_scaled(int at96) {
  HDC screen = GetDC(nullptr);
  int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return MulDiv(at96, dpi, 96);
}

SIZE client_size(HWND hwnd) {
  RECT r;
  GetClientRect(hwnd, &r);
  return {r.right - r.left, r.bottom - r.top};
}

// The colour the window gives a row's text, asked as the row asks when it paints.
COLORREF text_colour(HWND window, HWND row) {
  HDC dc = CreateCompatibleDC(nullptr);
  SendMessageW(window, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(row));
  COLORREF colour = GetTextColor(dc);
  DeleteDC(dc);
  return colour;
}

// Runs the thread's messages until `done` or `seconds` have passed.
template <typename F>
bool pump_until(F done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(10);
  }
  return true;
}

// What the message loop would run next.
void dispatch_waiting() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

class Window : public ::testing::Test {
 protected:
  StatusWindow ui;
};

}  // namespace

TEST_F(Window, LayoutAndInitialTexts) {
  ASSERT_TRUE(ui.ok()) << ui.failure();
  EXPECT_EQ(window_text(ui.hwnd), "Velarix");
  SIZE size = client_size(ui.hwnd);
  EXPECT_EQ(size.cx, dpi_scaled(320));
  EXPECT_EQ(size.cy, dpi_scaled(170));
  // Fixed: no frame to drag and no maximize box.
  LONG style = GetWindowLongW(ui.hwnd, GWL_STYLE);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  EXPECT_NE(style & WS_MINIMIZEBOX, 0);

  struct Row {
    HWND hwnd;
    const char* text;
  } rows[] = {{ui.status_label, "Estado:"}, {ui.status_value, "desconectado"}, {ui.quality_label, "Calidad:"},
              {ui.quality_value, "perdida"}, {ui.rtt_label, "Latencia:"},        {ui.rtt_value, "-"},
              {ui.url_label, "Servidor:"},   {ui.url_value, "-"}};
  for (const Row& row : rows) EXPECT_EQ(window_text(row.hwnd), row.text);
  EXPECT_EQ(text_colour(ui.hwnd, ui.status_value), RGB(255, 0, 0));
  // Labels above values, each row's label left of its value, the log box below them all.
  RECT label, value, log;
  GetWindowRect(ui.status_label, &label);
  GetWindowRect(ui.status_value, &value);
  GetWindowRect(ui.log, &log);
  EXPECT_LT(label.right, value.left);
  EXPECT_EQ(label.top, value.top);
  GetWindowRect(ui.url_label, &label);
  EXPECT_LE(label.bottom, log.top);

  EXPECT_NE(GetWindowLongW(ui.log, GWL_STYLE) & ES_READONLY, 0);
  EXPECT_EQ(GetWindowLongW(ui.log, GWL_STYLE) & (WS_VSCROLL | WS_HSCROLL), 0);
  EXPECT_EQ(ui.log_text(), "");
}

TEST_F(Window, TheLogBoxIsFourLinesOf38CharactersOfAFixedPitchFont) {
  HDC dc = GetDC(ui.log);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(ui.log, WM_GETFONT, 0, 0)));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  SIZE narrow_char{}, wide_char{};
  GetTextExtentPoint32W(dc, L"i", 1, &narrow_char);
  GetTextExtentPoint32W(dc, L"W", 1, &wide_char);
  SelectObject(dc, old);
  ReleaseDC(ui.log, dc);
  EXPECT_EQ(narrow_char.cx, wide_char.cx);  // every character as wide as the next

  RECT text{};
  SendMessageW(ui.log, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&text));
  EXPECT_EQ(text.bottom - text.top, 4 * tm.tmHeight);
  EXPECT_EQ(text.right - text.left, 38 * wide_char.cx);

  // 38 characters take one line of the box; the 39th starts another.
  ui.add_log(std::string(38, '0'));
  dispatch_waiting();
  EXPECT_EQ(SendMessageW(ui.log, EM_GETLINECOUNT, 0, 0), 1);
  ui.add_log(std::string(39, '0'));
  dispatch_waiting();
  EXPECT_EQ(SendMessageW(ui.log, EM_GETLINECOUNT, 0, 0), 3);
}

TEST_F(Window, StatusQualityAndServerRows) {
  ui.set_status(true);
  EXPECT_EQ(window_text(ui.status_value), "conectado");
  EXPECT_EQ(text_colour(ui.hwnd, ui.status_value), RGB(0, 128, 0));
  ui.set_status(false);
  EXPECT_EQ(window_text(ui.status_value), "desconectado");
  EXPECT_EQ(text_colour(ui.hwnd, ui.status_value), RGB(255, 0, 0));

  COLORREF quality_colour = text_colour(ui.hwnd, ui.quality_value);
  struct Case {
    const char* word;
    std::optional<double> rtt;
    const char* shown;
  } cases[] = {{"buena", 123.9, "123 ms"}, {"excelente", 0.4, "0 ms"}, {"perdida", std::nullopt, "-"}, {"baja", 999.99, "999 ms"}};
  for (const auto& c : cases) {
    ui.set_quality(c.word, c.rtt);
    EXPECT_EQ(window_text(ui.quality_value), c.word);
    EXPECT_EQ(window_text(ui.rtt_value), c.shown);
    EXPECT_EQ(text_colour(ui.hwnd, ui.quality_value), quality_colour);
  }

  // UTF-8 in, UTF-16 to the row: what comes back is what went in; a password never shows.
  ui.set_server_url("http://sal\xC3\xB3n-\xC3\xB1:3000/a&b");
  EXPECT_EQ(window_text(ui.url_value), "http://sal\xC3\xB3n-\xC3\xB1:3000/a&b");
  ui.set_server_url("https://ana:s3cr3t@srv:3000");
  EXPECT_EQ(window_text(ui.url_value), "https://ana:***@srv:3000");
  // Nor a token in the query; control characters from the settings file show escaped.
  ui.set_server_url("http://u:S3cret@h/pa\x1b[2J\r\nnel?token=T0KEN123");
  EXPECT_EQ(window_text(ui.url_value), "http://u:***@h/pa\\x1b[2J\\r\\nnel?token=***");
  ui.set_server_url("");
  EXPECT_EQ(window_text(ui.url_value), "-");
}

TEST_F(Window, LogAppendsTextUnchangedAndKeepsTheNewestLineInView) {
  ui.show();
  ui.add_log("uno");
  ui.add_log("dos\ntres");
  ui.add_log("Jos\xC3\xA9 N\xC3\xBA\xC3\xB1\x65z \xE2\x82\xAC \xF0\x9F\x92\xA1");  // a character beyond 16 bits too
  EXPECT_EQ(ui.log_text(), "uno\ndos\ntres\nJos\xC3\xA9 N\xC3\xBA\xC3\xB1\x65z \xE2\x82\xAC \xF0\x9F\x92\xA1\n");
  for (int i = 0; i < 500; ++i) ui.add_log("linea " + std::to_string(i));
  std::string all = ui.log_text();
  EXPECT_EQ(all.rfind("uno\ndos\ntres\nJos", 0), 0u);
  EXPECT_TRUE(all.ends_with("\nlinea 499\n"));
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 504);
  // The box has scrolled: its last line is among the four in view.
  LRESULT first = SendMessageW(ui.log, EM_GETFIRSTVISIBLELINE, 0, 0);
  LRESULT last = SendMessageW(ui.log, EM_GETLINECOUNT, 0, 0) - 1;
  EXPECT_GT(first, 400);
  EXPECT_LE(first, last);
  EXPECT_GT(first + 4, last);
  // Not a line the user could type into.
  SendMessageW(ui.log, WM_CHAR, 'x', 0);
  EXPECT_EQ(ui.log_text(), all);
}

TEST_F(Window, LogKeepsOnlyTheNewestLines) {
  for (std::size_t i = 0; i < LOG_MAX_LINES + 250; ++i) ui.add_log("linea " + std::to_string(i));
  std::string all = ui.log_text();
  EXPECT_EQ(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')), LOG_MAX_LINES);
  EXPECT_EQ(all.rfind("linea 250\n", 0), 0u);
  EXPECT_TRUE(all.ends_with("\nlinea " + std::to_string(LOG_MAX_LINES + 249) + "\n"));
  // Lines of several rows of the box leave as whole lines too.
  ui.add_log(std::string(100, 'x') + "\n" + std::string(100, 'y'));
  all = ui.log_text();
  EXPECT_EQ(all.rfind("linea 252\n", 0), 0u);
  EXPECT_TRUE(all.ends_with(std::string(100, 'y') + "\n"));
}

TEST_F(Window, CloseButtonRunsTheHookOnceWithTheWindowUp) {
  bool visible_at_hook = false;
  int calls = 0;
  ui.on_close = [&] {
    ++calls;
    visible_at_hook = IsWindowVisible(ui.hwnd);
  };
  ui.show();
  ui.close();
  EXPECT_TRUE(pump_until([&] { return calls > 0; }, 2.0));
  dispatch_waiting();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(visible_at_hook);
}

// The window keeps its fixed size: "Abrir registro" is in its system menu.
TEST_F(Window, TheSystemMenuOpensTheLog) {
  int opened = 0;
  ui.show();
  ui.on_open_log = [&] { ++opened; };
  HMENU system = GetSystemMenu(ui.hwnd, FALSE);
  ASSERT_NE(system, nullptr);
  wchar_t item[64] = {};
  ASSERT_GT(GetMenuStringW(system, OPEN_LOG_COMMAND, item, 64, MF_BYCOMMAND), 0);
  EXPECT_EQ(narrow(item), "Abrir registro");
  SendMessageW(ui.hwnd, WM_SYSCOMMAND, OPEN_LOG_COMMAND, 0);
  EXPECT_EQ(opened, 1);
  // The system's own commands still take their usual way.
  SendMessageW(ui.hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(IsIconic(ui.hwnd));
}

TEST_F(Window, OnlyTheUsersCloseIsAskedAboutAndANoKeepsTheWindow) {
  int asked = 0, closed = 0;
  bool agree = false;
  ui.before_user_close = [&] {
    ++asked;
    return agree;
  };
  ui.on_close = [&] { ++closed; };
  ui.show();
  SendMessageW(ui.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);  // the close button, answered no
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(closed, 0);
  agree = true;
  SendMessageW(ui.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(closed, 1);
  ui.close();  // the program's own close (a termination request): never asked
  EXPECT_TRUE(pump_until([&] { return closed == 2; }, 2.0));
  EXPECT_EQ(asked, 2);
}

namespace {
// Answers the close question as a user would, from another thread: the box is modal.
std::thread answer_close_question(int button, bool never_again, std::string& content) {
  return std::thread([button, never_again, &content] {
    for (int i = 0; i < 1000; ++i) {
      HWND box = FindWindowW(L"#32770", L"Velarix");
      if (box && IsWindowVisible(box)) {
        // Answered once it shows its question: a box still being built may have no text yet.
        EnumChildWindows(
            box,
            [](HWND child, LPARAM found) {
              std::string text = window_text(child);
              if (text.find("Cerrar el conector") != std::string::npos) *reinterpret_cast<std::string*>(found) = text;
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&content));
        if (content.empty()) {
          Sleep(10);
          continue;
        }
        if (never_again) SendMessageW(box, TDM_CLICK_VERIFICATION, TRUE, FALSE);
        SendMessageW(box, TDM_CLICK_BUTTON, button, 0);
        return;
      }
      Sleep(10);
    }
  });
}

// The user's choice as it stood before the test, put back after it.
struct CloseQuestionChoice {
  CloseQuestionChoice() { RegDeleteKeyValueW(HKEY_CURRENT_USER, CLOSE_QUESTION_KEY, CLOSE_QUESTION_VALUE); }
  ~CloseQuestionChoice() { RegDeleteKeyValueW(HKEY_CURRENT_USER, CLOSE_QUESTION_KEY, CLOSE_QUESTION_VALUE); }
};
}  // namespace

TEST_F(Window, TheCloseQuestionIsAnsweredAndNoVolverAPreguntarIsKeptForTheUser) {
  CloseQuestionChoice restored;
  ui.show();
  EXPECT_TRUE(close_question_wanted());

  std::string content;
  std::thread user = answer_close_question(IDCANCEL, true, content);
  CloseAnswer kept = ask_before_close(ui.hwnd);
  user.join();
  EXPECT_FALSE(kept.close);
  EXPECT_EQ(content, CLOSE_QUESTION_TEXT);

  content.clear();
  user = answer_close_question(CLOSE_QUESTION_CLOSE_BUTTON, true, content);
  CloseAnswer closing = ask_before_close(ui.hwnd);
  user.join();
  EXPECT_TRUE(closing.close);
  EXPECT_TRUE(closing.never_ask_again);

  EXPECT_TRUE(stop_asking_before_close());
  EXPECT_FALSE(close_question_wanted());
}

TEST_F(Window, LogOffIsAgreedToAndEndsLikeTheCloseButton) {
  int ended = 0;
  ui.on_end_session = [&] { ++ended; };
  EXPECT_EQ(SendMessageW(ui.hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(ui.hwnd, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);  // another program said no
  EXPECT_EQ(ended, 0);
  SendMessageW(ui.hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(ended, 1);
}

TEST(Host, TimersRunInDueOrderAndEqualTimesInTheOrderAsked) {
  Win32Host host;
  ASSERT_TRUE(host.ok()) << host.failure();
  std::vector<std::string> ran;
  host.call_later(120, [&] { ran.push_back("c"); });
  host.call_later(40, [&] { ran.push_back("a1"); });
  host.call_later(40, [&] { ran.push_back("a2"); });
  host.call_later(40, [&] { ran.push_back("a3"); });
  host.call_later(80, [&] {
    ran.push_back("b");
    host.call_later(0, [&] { ran.push_back("b+0"); });
  });
  host.call_later(200, [&] { host.quit(); });
  auto start = std::chrono::steady_clock::now();
  host.run_for(5.0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "a3", "b", "b+0", "c"}));
  EXPECT_GE(took, 0.19);
  EXPECT_LT(took, 2.0);  // quit left the loop
}

TEST(Host, PostsFromOtherThreadsRunOnTheLoopsThreadInOrder) {
  Win32Host host;
  const DWORD ui_thread = GetCurrentThreadId();
  constexpr int PER_THREAD = 3000;
  std::vector<int> seen[2];
  std::atomic<int> wrong_thread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i)
        host.post([&, t, i] {
          if (GetCurrentThreadId() != ui_thread) ++wrong_thread;
          seen[t].push_back(i);
          if (seen[0].size() + seen[1].size() == 2 * PER_THREAD) host.quit();
        });
    });
  for (auto& p : posters) p.join();
  host.run_for(10.0);
  EXPECT_EQ(wrong_thread.load(), 0);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(PER_THREAD));
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
}

// ---- the windowed connector, as a user meets it

namespace {

struct Found {
  DWORD pid;
  std::string title;
  HWND hwnd = nullptr;
};

// The visible top-level window of `pid` with this title.
HWND find_window_of(DWORD pid, const std::string& title = "Velarix") {
  Found found{pid, title};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Found*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner != f->pid || !IsWindowVisible(hwnd) || window_text(hwnd) != f->title) return TRUE;
        f->hwnd = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.hwnd;
}

struct Child {
  std::string class_name, text;
  HWND hwnd;
};

std::vector<Child> children_of(HWND hwnd) {
  std::vector<Child> found;
  EnumChildWindows(
      hwnd,
      [](HWND child, LPARAM lp) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        // Asked of the control itself: GetWindowTextW gives another process's edit box's
        // text as it was made, not as it is.
        DWORD_PTR length = 0;
        SendMessageTimeoutW(child, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length);
        std::wstring text(length + 1, L'\0');
        DWORD_PTR got = 0;
        SendMessageTimeoutW(child, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 2000, &got);
        text.resize(std::min<std::size_t>(got, length));
        reinterpret_cast<std::vector<Child>*>(lp)->push_back({narrow(name), narrow(text), child});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The test's own executable's folder holds the connector (the build folder).
fs::path connector_exe() {
  wchar_t full[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(wide(VELARIX_CONNECTOR_EXE).c_str(), MAX_PATH * 4, full, nullptr);
  return fs::path(std::wstring(full, n));
}

class Connector {
 public:
  Connector(const fs::path& settings, const fs::path& err_file) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    err_ = CreateFileW(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = err_;
    si.hStdError = err_;
    std::wstring cmd = L"\"" + connector_exe().wstring() + L"\" --settings \"" + settings.wstring() + L"\"";
    ok_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, settings.parent_path().c_str(), &si, &pi_);
  }
  ~Connector() {
    if (ok_) {
      if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 1);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
    if (err_ != INVALID_HANDLE_VALUE) CloseHandle(err_);
  }
  bool started() const { return ok_; }
  DWORD pid() const { return pi_.dwProcessId; }
  HANDLE process() const { return pi_.hProcess; }

 private:
  HANDLE err_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION pi_{};
  BOOL ok_ = FALSE;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename F>
bool wait_for(F done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    Sleep(50);
  }
  return true;
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    path = fs::temp_directory_path() / path_from_text("velarix-ventana " + std::to_string(GetCurrentProcessId())) /
           path_from_text("Jos\xC3\xA9 N\xC3\xBA\xC3\xB1\x65z");
    fs::remove_all(path.parent_path());
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
  }
};

}  // namespace

TEST(WindowedConnector, ShowsTheRowsAndTheLogAndEndsWithinASecondOfTheCloseButtonOrALogOff) {
  struct Case {
    const char* settings;
    const char* server_row;
    std::string log_has;  // a line the box shows once the app has started
    bool log_off;         // ended by the session's end instead of the close button
  };
  TempFolder dir;
  const fs::path settings = dir.path / "settings.json";
  const Case cases[] = {
      // No server at all: the setup dialog is open beside the window, and goes with it.
      {"{}", "-", "Config sin serverUrl", false},
      // A server nobody answers at: its URL in the row, the connector waiting on it.
      {R"({"serverUrl": "http://127.0.0.1:9", "instanceId": "sala"})", "http://127.0.0.1:9", "Socket error: ", false},
      // The user logs off: agreed to, and the same bounded close.
      {"{}", "-", "Config sin serverUrl", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    std::ofstream(settings, std::ios::binary | std::ios::trunc) << c.settings;
    const fs::path err_file = dir.path / "stderr.txt";
    Connector connector(settings, err_file);
    ASSERT_TRUE(connector.started()) << GetLastError();

    HWND window = nullptr;
    ASSERT_TRUE(wait_for([&] { return (window = find_window_of(connector.pid())) != nullptr; }, 30.0))
        << read_file(err_file);
    EXPECT_EQ(window_text(window), "Velarix");
    SIZE size = client_size(window);
    EXPECT_EQ(size.cx, dpi_scaled(320));
    EXPECT_EQ(size.cy, dpi_scaled(170));
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);

    std::vector<Child> children;
    ASSERT_TRUE(wait_for(
        [&] {
          children = children_of(window);
          return children.size() == 9 && children[8].text.find(c.log_has) != std::string::npos;
        },
        20.0))
        << "box: " << (children.size() == 9 ? children[8].text : "(" + std::to_string(children.size()) + " controls)")
        << "\nstandard error: " << read_file(err_file);
    const char* rows[] = {"Estado:", "desconectado", "Calidad:", "perdida", "Latencia:", "-", "Servidor:", c.server_row};
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(children[i].text, rows[i]) << i;
      EXPECT_EQ(children[i].class_name, "Static") << i;
    }
    EXPECT_EQ(children[8].class_name, "Edit");
    EXPECT_NE(GetWindowLongW(children[8].hwnd, GWL_STYLE) & ES_READONLY, 0);
    // The first line the box shows says where the log file is, as standard error does.
    EXPECT_EQ(children[8].text.rfind("Registro en ", 0), 0u) << children[8].text;
    // Without a server the setup dialog asks for one; with one, nobody is asked.
    EXPECT_EQ(find_window_of(connector.pid(), SETUP_TITLE) != nullptr, std::string(c.server_row) == "-");

    // The close button, or the session's end: the process ended within a second.
    auto closed_at = std::chrono::steady_clock::now();
    if (c.log_off) {
      DWORD_PTR agreed = FALSE;
      ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 2000, &agreed));
      EXPECT_EQ(agreed, static_cast<DWORD_PTR>(TRUE));
      closed_at = std::chrono::steady_clock::now();
      // Windows may end a process once it returns from this: it returns by ending.
      SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 3000, nullptr);
    } else {
      PostMessageW(window, WM_CLOSE, 0, 0);
    }
    EXPECT_EQ(WaitForSingleObject(connector.process(), 1000), WAIT_OBJECT_0) << read_file(err_file);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
    DWORD status = 1;
    GetExitCodeProcess(connector.process(), &status);
    EXPECT_EQ(status, 0u);
    EXPECT_LT(took, 1.0);
    std::printf("closed in %.3f s\n", took);
  }
}

// ---- the first run's dialog

namespace {

const char* const BAD_URLS[] = {"", "   ", "srv 2:3000", "ftp://srv", "http://"};

const std::string SETTINGS_WITHOUT_SERVER = R"({"devices": [{"id": "barra", "url": "127.0.0.1:1"}], "nota": "sal\u00f3n"})";

// The same file with a server and an instance id added, keys and their order kept.
std::string with_server(const std::string& url) {
  return "{\n  \"devices\": [\n    {\n      \"id\": \"barra\",\n      \"url\": \"127.0.0.1:1\"\n    }\n  ],\n"
         "  \"nota\": \"sal\\u00f3n\",\n  \"serverUrl\": \"" + url + "\",\n  \"instanceId\": \"sala-prueba\"\n}";
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

TEST(SetupDialog, AsksForAnHttpUrlAndWritesItBesideWhatTheFileHolds) {
  TempFolder dir;
  const fs::path file = dir.path / "settings.json";
  write_file(file, SETTINGS_WITHOUT_SERVER);
  int saved = 0;
  SetupDialog dialog(file, [&] { ++saved; });
  ASSERT_TRUE(dialog.ok()) << dialog.failure();
  dialog.show();
  dispatch_waiting();

  EXPECT_EQ(window_text(dialog.hwnd), "Velarix: configuraci\xC3\xB3n");
  EXPECT_EQ(window_text(dialog.intro), SETUP_INTRO_TEXT);
  EXPECT_EQ(window_text(dialog.url_label), "URL del servidor:");
  EXPECT_EQ(window_text(dialog.instance_label), "Identificador:");
  EXPECT_EQ(window_text(dialog.save_button), "Guardar y conectar");
  // The path, accents and all, in a box it can be copied from.
  EXPECT_EQ(window_text(dialog.file_label), "Se guarda en " + path_text(file));
  EXPECT_NE(GetWindowLongW(dialog.file_label, GWL_STYLE) & ES_READONLY, 0);
  EXPECT_FALSE(IsWindowVisible(dialog.message));
  // Each control inside the window, the button below the path.
  RECT client, path, button;
  GetClientRect(dialog.hwnd, &client);
  MapWindowPoints(dialog.hwnd, nullptr, reinterpret_cast<POINT*>(&client), 2);
  GetWindowRect(dialog.file_label, &path);
  GetWindowRect(dialog.save_button, &button);
  EXPECT_LE(path.bottom, button.top);
  EXPECT_LE(button.bottom, client.bottom);
  EXPECT_LE(button.right, client.right);

  // Not a URL the connector could reach: said in red in the dialog, nothing written.
  for (const char* bad : BAD_URLS) {
    SCOPED_TRACE(bad);
    SetWindowTextW(dialog.url_edit, wide(bad).c_str());
    SendMessageW(dialog.save_button, BM_CLICK, 0, 0);
    dispatch_waiting();
    EXPECT_TRUE(dialog.open());
    EXPECT_TRUE(IsWindowVisible(dialog.message));
    EXPECT_EQ(dialog.message_text(), SETUP_BAD_URL_TEXT);
    EXPECT_EQ(text_colour(dialog.hwnd, dialog.message), RGB(255, 0, 0));
  }
  // Control characters (a line break or an escape pasted with the URL): refused, and the
  // message names the URL escaped and masked, as the log would.
  struct Pasted {
    const char* url;
    const char* message;
  } pasted[] = {
      {"http://u:S3cret@h/pa\x1b[2Jnel?token=T0KEN123",
       "La URL tiene caracteres de control: http://u:***@h/pa\\x1b[2Jnel?token=***"},
      {"http://h/a\r\nFalsa linea", "La URL tiene caracteres de control: http://h/a\\r\\nFalsa linea"},
  };
  for (const auto& c : pasted) {
    SCOPED_TRACE(c.message);
    SetWindowTextW(dialog.url_edit, wide(c.url).c_str());
    ASSERT_EQ(window_text(dialog.url_edit), c.url);  // what a paste can leave in the box
    SendMessageW(dialog.save_button, BM_CLICK, 0, 0);
    dispatch_waiting();
    EXPECT_TRUE(dialog.open());
    EXPECT_EQ(dialog.message_text(), c.message);
  }
  GetWindowRect(dialog.save_button, &button);
  RECT message;
  GetWindowRect(dialog.message, &message);
  EXPECT_LE(message.bottom, button.top);  // the message row pushed the button down
  EXPECT_EQ(read_file(file), SETTINGS_WITHOUT_SERVER);
  EXPECT_EQ(saved, 0);

  // Typed with spaces around and without its scheme, saved with Enter in the second box:
  // written with http:// in front.
  SetWindowTextW(dialog.url_edit, L"  127.0.0.1:3000/ ");
  SetWindowTextW(dialog.instance_edit, L"sala-prueba");
  SendMessageW(dialog.instance_edit, WM_KEYDOWN, VK_RETURN, 0);
  dispatch_waiting();
  EXPECT_FALSE(dialog.open());  // closed and gone
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(read_file(file), with_server("http://127.0.0.1:3000/"));
}

TEST(SetupDialog, SaysWhyAFileItCannotReadIsLeftAloneAndEscapeWritesNothing) {
  TempFolder dir;
  const fs::path file = dir.path / "settings.json";
  write_file(file, R"({"devices": )");
  int saved = 0;
  SetupDialog dialog(file, [&] { ++saved; });
  dialog.show();
  SetWindowTextW(dialog.url_edit, L"http://127.0.0.1:1");
  SendMessageW(dialog.save_button, BM_CLICK, 0, 0);
  dispatch_waiting();
  EXPECT_TRUE(dialog.open());
  EXPECT_EQ(dialog.message_text().rfind("No se escribe " + path_text(file), 0), 0u) << dialog.message_text();
  EXPECT_EQ(read_file(file), R"({"devices": )");
  EXPECT_EQ(saved, 0);

  // Tab goes from box to box; Escape closes the dialog as it is.
  SetFocus(dialog.url_edit);
  SendMessageW(dialog.url_edit, WM_KEYDOWN, VK_TAB, 0);
  EXPECT_EQ(GetFocus(), dialog.instance_edit);
  SendMessageW(dialog.instance_edit, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_FALSE(dialog.open());
  EXPECT_EQ(read_file(file), R"({"devices": )");
  EXPECT_EQ(saved, 0);
}

namespace {

// Text into another process's edit box: WM_SETTEXT carries its text across, where
// SetWindowTextW would change only a caption.
void type_into(HWND control, const std::string& text) {
  std::wstring w = wide(text);
  SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()), SMTO_ABORTIFHUNG, 2000, nullptr);
}

void click(HWND button) { SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr); }

}  // namespace

// Started again from the menu while it runs, the connector brings its window to the front and
// leaves, rather than a box with a pid that the user must answer.
TEST(WindowedConnector, ASecondCopyBringsTheRunningCopysWindowToTheFront) {
  TempFolder dir;
  const fs::path settings = dir.path / "settings.json";
  std::ofstream(settings, std::ios::binary) << R"({"serverUrl": "http://127.0.0.1:9", "instanceId": "sala"})";
  Connector first(settings, dir.path / "first.txt");
  ASSERT_TRUE(first.started()) << GetLastError();
  HWND window = nullptr;
  ASSERT_TRUE(wait_for([&] { return (window = find_window_of(first.pid())) != nullptr; }, 30.0))
      << read_file(dir.path / "first.txt");
  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(wait_for([&] { return IsIconic(window) != FALSE; }, 5.0));

  Connector second(settings, dir.path / "second.txt");
  ASSERT_TRUE(second.started()) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(second.process(), 20000), WAIT_OBJECT_0) << "the second copy waits on a box";
  DWORD status = 0;
  GetExitCodeProcess(second.process(), &status);
  EXPECT_EQ(status, 75u);  // the settings are in use
  EXPECT_NE(read_file(dir.path / "second.txt").find("(pid " + std::to_string(first.pid()) + ")"), std::string::npos)
      << read_file(dir.path / "second.txt");
  EXPECT_TRUE(wait_for([&] { return IsIconic(window) == FALSE; }, 5.0));

  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(first.process(), 10000), WAIT_OBJECT_0);
}

TEST(WindowedConnector, FirstRunDialogWritesTheSettingsAndTheConnectorConnectsWithoutARestart) {
  test::PeerServer peer;
  TempFolder dir;
  const fs::path settings = dir.path / "settings.json";
  struct Case {
    const char* what;
    std::optional<std::string> held;  // the file at start, if any
    std::string written;              // what the dialog leaves in it
  } cases[] = {
      {"a file with devices and no server", SETTINGS_WITHOUT_SERVER, with_server(peer.url() + "/")},
      {"no file at all", std::nullopt,
       "{\n  \"serverUrl\": \"" + peer.url() + "/\",\n  \"instanceId\": \"sala-prueba\"\n}"},
  };
  std::size_t registrations = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(settings);
    if (c.held) write_file(settings, *c.held);
    const fs::path err_file = dir.path / "stderr.txt";
    HWND window = nullptr, dialog = nullptr;
    {
      Connector connector(settings, err_file);
      ASSERT_TRUE(connector.started()) << GetLastError();
      ASSERT_TRUE(wait_for(
          [&] {
            window = find_window_of(connector.pid());
            dialog = find_window_of(connector.pid(), SETUP_TITLE);
            return window && dialog;
          },
          30.0))
          << read_file(err_file);
      // Beside the status window, not over it.
      RECT window_rect, dialog_rect;
      GetWindowRect(window, &window_rect);
      GetWindowRect(dialog, &dialog_rect);
      EXPECT_GE(dialog_rect.left, window_rect.right);

      // Found as a user meets them: intro, two labelled boxes, the path, the message row, the button.
      std::vector<Child> controls = children_of(dialog);
      ASSERT_EQ(controls.size(), 8u);
      const char* classes[] = {"Static", "Static", "Edit", "Static", "Edit", "Edit", "Static", "Button"};
      for (int i = 0; i < 8; ++i) EXPECT_EQ(controls[i].class_name, classes[i]) << i;
      EXPECT_EQ(controls[1].text, "URL del servidor:");
      EXPECT_EQ(controls[3].text, "Identificador:");
      EXPECT_EQ(controls[5].text, "Se guarda en " + path_text(settings));
      EXPECT_EQ(controls[7].text, "Guardar y conectar");
      HWND url = controls[2].hwnd, instance = controls[4].hwnd, message = controls[6].hwnd, button = controls[7].hwnd;

      type_into(url, "ftp://srv");
      click(button);
      EXPECT_TRUE(wait_for([&] { return IsWindowVisible(message) && children_of(dialog)[6].text == SETUP_BAD_URL_TEXT; }, 5.0));
      EXPECT_EQ(fs::exists(settings), c.held.has_value());

      type_into(url, "  " + peer.url() + "/ ");
      type_into(instance, "sala-prueba");
      click(button);
      EXPECT_TRUE(wait_for([&] { return !IsWindow(dialog); }, 5.0));
      EXPECT_EQ(read_file(settings), c.written);
      // Read back as the next start reads it.
      std::vector<std::string> problems;
      Settings back = read_settings(load_config(SettingsLocation{settings, true}).cfg, path_text(settings), problems);
      EXPECT_EQ(back.server_url, peer.url());
      EXPECT_EQ(back.instance_id, "sala-prueba");
      EXPECT_TRUE(problems.empty());

      // Connected without a restart, the status window saying so.
      ++registrations;
      ASSERT_TRUE(peer.wait_for_event("register-connector", registrations, 20.0)) << read_file(err_file);
      EXPECT_EQ(peer.events_named("register-connector").back().payload["instanceId"], "sala-prueba");
      std::vector<Child> rows;
      EXPECT_TRUE(wait_for(
          [&] {
            rows = children_of(window);
            return rows.size() == 9 && rows[7].text == peer.url() &&
                   rows[8].text.find("Configuración guardada en " + path_text(settings)) != std::string::npos;
          },
          10.0))
          << (rows.size() == 9 ? rows[8].text : "");
      PostMessageW(window, WM_CLOSE, 0, 0);
      EXPECT_EQ(WaitForSingleObject(connector.process(), 2000), WAIT_OBJECT_0) << read_file(err_file);
    }

    // A fresh connector on that file: no dialog, registered with the same instance id.
    Connector fresh(settings, err_file);
    ASSERT_TRUE(fresh.started());
    ++registrations;
    ASSERT_TRUE(peer.wait_for_event("register-connector", registrations, 30.0)) << read_file(err_file);
    EXPECT_EQ(peer.events_named("register-connector").back().payload["instanceId"], "sala-prueba");
    ASSERT_TRUE(wait_for([&] { return (window = find_window_of(fresh.pid())) != nullptr; }, 10.0));
    EXPECT_EQ(find_window_of(fresh.pid(), SETUP_TITLE), nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(fresh.process(), 2000), WAIT_OBJECT_0) << read_file(err_file);
  }
}
