#include "ui_win32/status_window.hpp"

#include <windowsx.h>

#include <algorithm>

#include "ui_win32/wide_text.hpp"

namespace velarix::ui_win32 {

namespace {

// The same spacing as the Qt window's grid, in pixels at 96 dpi.
constexpr int PADDING = 12;
constexpr int COLUMN_GAP = 6;
constexpr int LOG_GAP = 8;
constexpr int LOG_MARGIN = 2;  // inside the log box's frame, around the text
constexpr int LOG_POINTS = 9;
constexpr UINT WM_SHOW_LOG = WM_APP + 1;
// A title bar, a system menu and a minimize box: no resizing frame, no maximize box.
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD ROW_STYLE = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX | SS_ENDELLIPSIS;

int screen_dpi() {
  HDC screen = GetDC(nullptr);
  int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

// The log's text as the box holds it: lines apart, each one's break as "\r\n". A NUL would end
// the text the box takes; a line break of the sender's own ("\r\n") is a break like "\n".
std::wstring box_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::wstring text = wide(line);
  std::replace(text.begin(), text.end(), L'\0', L'\uFFFD');
  return text;
}

}  // namespace

StatusWindow::StatusWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &StatusWindow::proc;
  wc.hInstance = instance;
  // The program's own icon (its first resource); a program built without it, as the tests are,
  // gets Windows' own.
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = STATUS_WINDOW_CLASS;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    failure_ = "RegisterClassExW: error " + std::to_string(GetLastError());
    return;
  }
  int dpi = screen_dpi();
  RECT outer{0, 0, MulDiv(WINDOW_WIDTH, dpi, 96), MulDiv(WINDOW_HEIGHT, dpi, 96)};
  AdjustWindowRectEx(&outer, WINDOW_STYLE, FALSE, 0);
  hwnd = CreateWindowExW(0, STATUS_WINDOW_CLASS, L"Velarix", WINDOW_STYLE, CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                         outer.bottom - outer.top, nullptr, nullptr, instance, this);
  if (!hwnd) {
    failure_ = "CreateWindowExW: error " + std::to_string(GetLastError());
    return;
  }

  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    label_font_ = CreateFontIndirectW(&metrics.lfMessageFont);
  // Consolas where Windows has it; elsewhere whatever fixed-pitch face the system gives for it.
  log_font_ = CreateFontW(-MulDiv(LOG_POINTS, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FIXED_PITCH | FF_MODERN, L"Consolas");

  auto row = [&](const wchar_t* text) {
    HWND h = CreateWindowExW(0, L"STATIC", text, ROW_STYLE, 0, 0, 0, 0, hwnd, nullptr, instance, nullptr);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(label_font_ ? label_font_ : GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    return h;
  };
  status_label = row(L"Estado:");
  status_value = row(L"desconectado");
  quality_label = row(L"Calidad:");
  quality_value = row(L"perdida");
  rtt_label = row(L"Latencia:");
  rtt_value = row(L"-");
  url_label = row(L"Servidor:");
  url_value = row(L"-");

  // Read-only, wrapped at the box's width, no scroll bars: the newest line is kept in view.
  log = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0,
                        0, 0, 0, hwnd, nullptr, instance, nullptr);
  SendMessageW(log, WM_SETFONT, reinterpret_cast<WPARAM>(log_font_ ? log_font_ : GetStockObject(ANSI_FIXED_FONT)), FALSE);
  // The default limit (32,767 characters) would refuse lines long before LOG_MAX_LINES.
  SendMessageW(log, EM_SETLIMITTEXT, 0, 0);
  if (HMENU system = GetSystemMenu(hwnd, FALSE)) {
    AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(system, MF_STRING, OPEN_LOG_COMMAND, L"Abrir registro");
  }
  lay_out();
  set_status(false);
}

StatusWindow::~StatusWindow() {
  if (hwnd) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
  }
  if (label_font_) DeleteObject(label_font_);
  if (log_font_) DeleteObject(log_font_);
}

void StatusWindow::lay_out() {
  int dpi = screen_dpi();
  auto px = [dpi](int at96) { return MulDiv(at96, dpi, 96); };
  RECT client;
  GetClientRect(hwnd, &client);
  const int width = client.right, height = client.bottom;

  // The log box, sized in characters of its font.
  HDC dc = GetDC(log);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(log, WM_GETFONT, 0, 0)));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  SIZE zero{};
  GetTextExtentPoint32W(dc, L"0", 1, &zero);
  SelectObject(dc, old);
  ReleaseDC(log, dc);
  const int margin = px(LOG_MARGIN);
  const int edge_x = GetSystemMetrics(SM_CXEDGE), edge_y = GetSystemMetrics(SM_CYEDGE);
  const int log_w = std::min(static_cast<int>(zero.cx) * LOG_COLUMNS + 2 * margin + 2 * edge_x, width);
  const int log_h = tm.tmHeight * LOG_LINES + 2 * margin + 2 * edge_y;
  const int log_y = height - px(PADDING) - log_h;
  MoveWindow(log, (width - log_w) / 2, log_y, log_w, log_h, FALSE);
  // The text's place inside the frame, margins included. The box insets the rectangle it is
  // given by its own measure (a pixel for its edge, under Wine): asked once, then made up for.
  SendMessageW(log, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(0, 0));
  const RECT wanted{margin, margin, margin + static_cast<int>(zero.cx) * LOG_COLUMNS, margin + tm.tmHeight * LOG_LINES};
  RECT text = wanted, got{};
  SendMessageW(log, EM_SETRECTNP, 0, reinterpret_cast<LPARAM>(&text));
  SendMessageW(log, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&got));
  const int inset_x = std::max(0, static_cast<int>(got.left - wanted.left));
  const int inset_y = std::max(0, static_cast<int>(got.top - wanted.top));
  text = {wanted.left - inset_x, wanted.top - inset_y, wanted.right + inset_x, wanted.bottom + inset_y};
  SendMessageW(log, EM_SETRECTNP, 0, reinterpret_cast<LPARAM>(&text));

  // Two columns of equal width above it, the rows sharing the height left.
  const int top = px(PADDING), rows_bottom = log_y - px(LOG_GAP);
  const int row_h = std::max((rows_bottom - top) / 4, 1);
  const int column_w = (width - 2 * px(PADDING) - px(COLUMN_GAP)) / 2;
  HWND rows[][2] = {{status_label, status_value}, {quality_label, quality_value}, {rtt_label, rtt_value}, {url_label, url_value}};
  for (int r = 0; r < 4; ++r) {
    MoveWindow(rows[r][0], px(PADDING), top + r * row_h, column_w, row_h, FALSE);
    MoveWindow(rows[r][1], px(PADDING) + column_w + px(COLUMN_GAP), top + r * row_h, column_w, row_h, FALSE);
  }
}

void StatusWindow::show() {
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
}

void StatusWindow::close() { PostMessageW(hwnd, WM_CLOSE, 0, 0); }

void StatusWindow::set_status(bool connected) {
  connected_ = connected;
  SetWindowTextW(status_value, wide(status_text(connected)).c_str());
  InvalidateRect(status_value, nullptr, TRUE);  // the colour changes with the text
}

void StatusWindow::set_quality(const std::string& quality, std::optional<double> rtt_ms) {
  SetWindowTextW(quality_value, wide(quality).c_str());
  SetWindowTextW(rtt_value, wide(latency_text(rtt_ms)).c_str());
}

void StatusWindow::set_server_url(const std::string& url) {
  SetWindowTextW(url_value, wide(server_url_text(url)).c_str());
}

void StatusWindow::add_log(const std::string& msg) {
  std::string_view rest = msg;
  while (true) {
    std::size_t end = rest.find('\n');
    std::wstring line = box_line(rest.substr(0, end));
    if (!line_lengths_.empty()) pending_ += L"\r\n";
    pending_ += line;
    line_lengths_.push_back(line.size());
    ++pending_lines_;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // More than the box keeps would only be cut again: shown now, the rest of the burst later.
  if (pending_lines_ >= LOG_MAX_LINES) {
    show_pending_log();
  } else if (!show_posted_) {
    show_posted_ = PostMessageW(hwnd, WM_SHOW_LOG, 0, 0) != 0;
    if (!show_posted_) show_pending_log();
  }
}

void StatusWindow::show_pending_log() {
  if (pending_.empty() && pending_lines_ == 0) return;
  SendMessageW(log, WM_SETREDRAW, FALSE, 0);
  LRESULT length = GetWindowTextLengthW(log);
  SendMessageW(log, EM_SETSEL, length, length);
  SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(pending_.c_str()));
  pending_.clear();
  pending_lines_ = 0;
  if (line_lengths_.size() > LOG_MAX_LINES) {
    std::size_t cut = 0;
    while (line_lengths_.size() > LOG_MAX_LINES) {
      cut += line_lengths_.front() + 2;  // the line and the break after it
      line_lengths_.pop_front();
    }
    SendMessageW(log, EM_SETSEL, 0, static_cast<LPARAM>(cut));
    SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
    length = GetWindowTextLengthW(log);
    SendMessageW(log, EM_SETSEL, length, length);
  }
  SendMessageW(log, EM_SCROLLCARET, 0, 0);
  SendMessageW(log, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(log, nullptr, TRUE);
}

std::string StatusWindow::log_text() {
  show_pending_log();
  if (line_lengths_.empty()) return {};
  std::string text = window_text(log), out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out + "\n";
}

LRESULT CALLBACK StatusWindow::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* window = reinterpret_cast<StatusWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window && window->hwnd == hwnd) return window->handle(msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT StatusWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      HWND control = reinterpret_cast<HWND>(lp);
      // A read-only edit box asks here too: it keeps the white of an edit box, as Qt's does.
      int background = control == log ? COLOR_WINDOW : COLOR_BTNFACE;
      COLORREF colour = GetSysColor(control == log ? COLOR_WINDOWTEXT : COLOR_BTNTEXT);
      if (control == status_value) colour = connected_ ? CONNECTED_COLOUR : DISCONNECTED_COLOUR;
      SetTextColor(dc, colour);
      SetBkColor(dc, GetSysColor(background));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(background));
    }
    case WM_SHOW_LOG:
      show_posted_ = false;
      show_pending_log();
      return 0;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == OPEN_LOG_COMMAND) {
        if (on_open_log) on_open_log();
        return 0;
      }
      if ((wp & 0xFFF0) == SC_CLOSE && before_user_close && !before_user_close()) return 0;
      return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_CONTEXTMENU: {
      // The log box answers with its own menu (copy, select all); the rest of the window here.
      HMENU menu = CreatePopupMenu();
      if (!menu) return 0;
      AppendMenuW(menu, MF_STRING, OPEN_LOG_COMMAND, L"Abrir registro");
      POINT at{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      if (at.x == -1 && at.y == -1) GetCursorPos(&at);  // from the keyboard
      UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr);
      DestroyMenu(menu);
      if (chosen == OPEN_LOG_COMMAND && on_open_log) on_open_log();
      return 0;
    }
    case WM_CLOSE:
      // The window stays until the process ends, a moment later (finish() is bounded): hiding
      // it first would cost the close up to 2 s under Wine without a window manager, which
      // waits for one to withdraw the window.
      if (on_close) on_close();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp && on_end_session) on_end_session();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace velarix::ui_win32
