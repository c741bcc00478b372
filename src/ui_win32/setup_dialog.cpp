/*
 * Shows a small form for the server URL and an identifier, saves them to the settings file and
 * then runs a callback that connects. open_setup_dialog builds the dialog, fills it with the
 * values already held and places it beside another window. Window messages reach the object
 * through a pointer kept in the window's user data, and the two edit boxes pass theirs through
 * edit_proc first, for the keys. A save that fails shows its reason in the form and leaves it
 * open; one that succeeds calls back and closes it. The hwnd member is null once the window is
 * gone, and the methods test it before they act.
 */
#include "ui_win32/setup_dialog.hpp"

#include <commctrl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "app/settings.hpp"
#include "ui_win32/wide_text.hpp"
#include "util/path_text.hpp"

namespace velarix::ui_win32 {

namespace fs = std::filesystem;

namespace {

constexpr wchar_t DIALOG_CLASS[] = L"VelarixSetupDialog";
// In pixels at 96 dpi (scaled with the system's dpi).
constexpr int CLIENT_WIDTH = 380;
constexpr int PADDING = 12;
constexpr int ROW_GAP = 8;
constexpr int COLUMN_GAP = 8;
constexpr int BESIDE_GAP = 8;  // between the status window and the dialog
constexpr int BUTTON_PADDING = 24;
// lay_out hands these same two styles to AdjustWindowRectEx; if the window were created with
// others, its client area would no longer fit the controls.
constexpr DWORD DIALOG_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
constexpr DWORD DIALOG_EX_STYLE = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;

int screen_dpi() {
  HDC screen = GetDC(nullptr);
  int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

// Scales a 96 dpi length to the screen: 12 stays 12 at 96 dpi and becomes 18 at 144.
int px(int at96) { return MulDiv(at96, screen_dpi(), 96); }

// Measures text in the control's own font. A fresh device context holds the system font, so the
// control's is selected first, and the old one is put back before the context is released.
struct Measure {
  int line_height = 16;
  int text_width(HWND control, const std::wstring& text) const {
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return size.cx;
  }
  // The height `text` takes, wrapped as a static control wraps it, at `width`.
  int wrapped_height(HWND control, const std::wstring& text, int width) const {
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    RECT r{0, 0, width, 0};
    // DT_CALCRECT draws nothing and moves r.bottom to fit the text. The flags match the label
    // styles set in the constructor; if they differed, lines could break elsewhere and be cut off.
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    // Empty text still gets the height of one line.
    return std::max<int>(r.bottom - r.top, line_height);
  }
};

Measure measure_for(HWND control) {
  Measure m;
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
  TEXTMETRICW tm{};
  if (GetTextMetricsW(dc, &tm)) m.line_height = tm.tmHeight;
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return m;
}

// A box's text without the spaces around it, as Qt's trimmed() gives it.
std::string trimmed(HWND edit) {
  // For "  ab " the first kept index is 2 and the last 3, so 2 characters are taken. Text of
  // spaces alone gives an empty string.
  std::string text = window_text(edit);
  const char* space = " \t\r\n\f\v";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// When the class or the window cannot be made, the reason goes into failure_ and the constructor
// returns early, without controls.
SetupDialog::SetupDialog(fs::path file, std::function<void()> saved, HWND owner)
    : file_(std::move(file)), saved_(std::move(saved)) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &SetupDialog::proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = DIALOG_CLASS;
  // A second dialog in the same process finds the class registered already, which is no failure.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    failure_ = "RegisterClassExW: error " + std::to_string(GetLastError());
    return;
  }
  // The last argument hands the object to proc, which stores it at WM_NCCREATE. The size is
  // provisional: lay_out sets the real one. As an owned window it stays above its owner and is
  // destroyed with it.
  hwnd = CreateWindowExW(DIALOG_EX_STYLE, DIALOG_CLASS, wide(SETUP_TITLE).c_str(), DIALOG_STYLE, CW_USEDEFAULT, CW_USEDEFAULT,
                         px(CLIENT_WIDTH), px(200), owner, nullptr, instance, this);
  if (!hwnd) {
    failure_ = "CreateWindowExW: error " + std::to_string(GetLastError());
    return;
  }
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    font_ = CreateFontIndirectW(&metrics.lfMessageFont);
  auto control = [&](DWORD ex_style, const wchar_t* cls, const std::wstring& text, DWORD style) {
    HWND h = CreateWindowExW(ex_style, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, hwnd, nullptr, instance,
                             nullptr);
    // The controls use the font without owning it, so font_ has to live as long as they do.
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font_ ? font_ : GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    return h;
  };
  constexpr DWORD LABEL = SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL;
  intro = control(0, L"STATIC", wide(SETUP_INTRO_TEXT), LABEL);
  url_label = control(0, L"STATIC", L"URL del servidor:", LABEL | SS_CENTERIMAGE);
  url_edit = control(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL);
  instance_label = control(0, L"STATIC", L"Identificador:", LABEL | SS_CENTERIMAGE);
  instance_edit = control(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL);
  // An edit box rather than a label, so the path can be selected and copied; without WS_TABSTOP,
  // Tab passes it by.
  file_label = control(0, L"EDIT", wide("Se guarda en " + path_text(file_)), ES_MULTILINE | ES_READONLY);
  message = control(0, L"STATIC", L"", LABEL);
  ShowWindow(message, SW_HIDE);
  save_button = control(0, L"BUTTON", L"Guardar y conectar", WS_TABSTOP | BS_DEFPUSHBUTTON);
  // The examples the Qt dialog shows in its empty boxes (where the edit control can show them).
  SendMessageW(url_edit, EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(L"http://192.168.1.10:3000"));
  SendMessageW(instance_edit, EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(wide(SETUP_INSTANCE_HINT).c_str()));
  // An edit box given by hand has no dialog manager: Tab, Enter and Escape are taken here.
  edit_default_ = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(url_edit, GWLP_WNDPROC));
  // Both boxes are of the same class, so the one procedure saved from url_edit serves for both. It
  // is read before this loop, as afterwards it would be edit_proc itself.
  for (HWND edit : {url_edit, instance_edit})
    SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SetupDialog::edit_proc));
  SendMessageW(file_label, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(0, 0));
  lay_out();
}

SetupDialog::~SetupDialog() {
  // The window goes first, so no control still uses the font when it is deleted.
  close();
  if (font_) DeleteObject(font_);
}

// Places the controls from top to bottom, with y as the next free position, and then fits the
// window's height to the final y. It runs again whenever the message changes.
void SetupDialog::lay_out() {
  if (!hwnd) return;
  Measure m = measure_for(url_edit);
  const int width = px(CLIENT_WIDTH);
  const int inner = width - 2 * px(PADDING);
  int y = px(PADDING);

  const int intro_h = m.wrapped_height(intro, wide(window_text(intro)), inner);
  MoveWindow(intro, px(PADDING), y, inner, intro_h, FALSE);
  y += intro_h + px(ROW_GAP);

  // The form: labels in a column as wide as the wider one, the boxes taking the rest.
  const int label_w = std::max(m.text_width(url_label, L"URL del servidor:"), m.text_width(instance_label, L"Identificador:"));
  // With labels 90 pixels wide at 96 dpi, the boxes start at 12 + 90 + 8 = 110 and are 380 - 12 -
  // 110 = 258 wide.
  const int edit_x = px(PADDING) + label_w + px(COLUMN_GAP);
  const int edit_h = m.line_height + 2 * GetSystemMetrics(SM_CYEDGE) + px(6);
  for (auto [label, edit] : {std::pair{url_label, url_edit}, std::pair{instance_label, instance_edit}}) {
    MoveWindow(label, px(PADDING), y, label_w, edit_h, FALSE);
    MoveWindow(edit, edit_x, y, width - px(PADDING) - edit_x, edit_h, FALSE);
    y += edit_h + px(ROW_GAP);
  }

  // The path wraps where the box wraps it: the box is asked how many lines it took.
  MoveWindow(file_label, px(PADDING), y, inner, m.line_height * 8, FALSE);
  // The count depends on the width just set, so the first move has to come before it. Three lines
  // of 16 pixels make the box 48 high; beyond eight lines it stops growing.
  LRESULT lines = std::clamp<LRESULT>(SendMessageW(file_label, EM_GETLINECOUNT, 0, 0), 1, 8);
  const int file_h = static_cast<int>(lines) * m.line_height;
  MoveWindow(file_label, px(PADDING), y, inner, file_h, FALSE);
  y += file_h + px(ROW_GAP);

  // A hidden message takes no room, so the button moves up into its place.
  if (IsWindowVisible(message)) {
    const int message_h = m.wrapped_height(message, wide(window_text(message)), inner);
    MoveWindow(message, px(PADDING), y, inner, message_h, FALSE);
    y += message_h + px(ROW_GAP);
  }

  const int button_w = m.text_width(save_button, L"Guardar y conectar") + px(BUTTON_PADDING);
  const int button_h = edit_h + px(2);
  MoveWindow(save_button, width - px(PADDING) - button_w, y, button_w, button_h, FALSE);
  y += button_h + px(PADDING);

  RECT outer{0, 0, width, y};
  // Turns the wanted client size into the outer size, with caption and borders. The window keeps
  // its position, so a new layout does not undo a move by the user.
  AdjustWindowRectEx(&outer, DIALOG_STYLE, FALSE, DIALOG_EX_STYLE);
  SetWindowPos(hwnd, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The moves above ask for no repaint; this one call redraws the dialog at its new layout.
  InvalidateRect(hwnd, nullptr, TRUE);
}

void SetupDialog::show() {
  if (!hwnd) return;
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  SetFocus(url_edit);
}

void SetupDialog::close() {
  if (hwnd) DestroyWindow(hwnd);  // WM_NCDESTROY forgets it
}

void SetupDialog::show_message(const std::string& text) {
  SetWindowTextW(message, wide(text).c_str());
  // The visibility has to be set before lay_out, which reads it to decide whether the message gets
  // a row.
  ShowWindow(message, text.empty() ? SW_HIDE : SW_SHOW);
  lay_out();
}

std::string SetupDialog::message_text() const {
  return message && IsWindowVisible(message) ? window_text(message) : std::string();
}

void SetupDialog::save() {
  if (!hwnd) return;
  // An empty result means the file was saved. Any other text is the reason to show, and the form
  // stays open with what was typed.
  std::string problem = save_first_run(file_, trimmed(url_edit), trimmed(instance_edit));
  if (!problem.empty()) {
    show_message(problem);
    return;
  }
  show_message("");
  // Runs while the window still exists; the dialog closes after it returns.
  if (saved_) saved_();
  close();
}

LRESULT CALLBACK SetupDialog::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    // Set here because messages arrive before CreateWindowExW returns, and handle needs the member
    // by then. Those sent even before WM_NCCREATE find no object and get the default handling.
    static_cast<SetupDialog*>(create->lpCreateParams)->hwnd = hwnd;
  }
  auto* dialog = reinterpret_cast<SetupDialog*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // The last message a window gets, also when its owner's end destroys it. Clearing both links
  // keeps a later close() from destroying a dead handle.
  if (dialog && msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    dialog->hwnd = nullptr;
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  if (dialog && dialog->hwnd == hwnd) return dialog->handle(msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK SetupDialog::edit_proc(HWND edit, UINT msg, WPARAM wp, LPARAM lp) {
  auto* dialog = reinterpret_cast<SetupDialog*>(GetWindowLongPtrW(GetParent(edit), GWLP_USERDATA));
  if (!dialog || !dialog->edit_default_) return DefWindowProcW(edit, msg, wp, lp);
  // Should the message loop use a dialog manager, this makes it leave the keys to the box.
  if (msg == WM_GETDLGCODE) return CallWindowProcW(dialog->edit_default_, edit, msg, wp, lp) | DLGC_WANTALLKEYS;
  if (msg == WM_KEYDOWN) {
    switch (wp) {
      case VK_TAB: {
        // GetKeyState is negative while Shift is held, which asks for the previous control instead
        // of the next.
        HWND next = GetNextDlgTabItem(dialog->hwnd, edit, GetKeyState(VK_SHIFT) < 0);
        if (next) SetFocus(next);
        return 0;
      }
      case VK_RETURN:
        dialog->save();  // may destroy the box: nothing of it is touched after
        return 0;
      case VK_ESCAPE:
        dialog->close();
        return 0;
      default:
        break;
    }
  }
  // The characters of those keys would only make the box beep.
  if (msg == WM_CHAR && (wp == L'\t' || wp == L'\r' || wp == 0x1B)) return 0;
  return CallWindowProcW(dialog->edit_default_, edit, msg, wp, lp);
}

LRESULT SetupDialog::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CTLCOLORSTATIC: {
      // The path's read-only box asks here too: it takes the dialog's colours, as a label does.
      HDC dc = reinterpret_cast<HDC>(wp);
      // Only the message has a colour of its own; the other texts use the system's.
      SetTextColor(dc, reinterpret_cast<HWND>(lp) == message ? SETUP_MESSAGE_COLOUR : GetSysColor(COLOR_BTNTEXT));
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_COMMAND:
      // The button is known by its handle, as the controls are created without ids.
      if (reinterpret_cast<HWND>(lp) == save_button && HIWORD(wp) == BN_CLICKED) {
        save();
        return 0;
      }
      break;
    case WM_ACTIVATE:
      // Back to the box the user left, as a dialog does.
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND focus = GetFocus();
        // Focus outside the dialog is not remembered, so the earlier choice stands.
        if (focus && IsChild(hwnd, focus)) focus_ = focus;
      } else {
        SetFocus(focus_ ? focus_ : url_edit);
      }
      // The default handling would give the focus to the dialog window itself and take it from the
      // box just chosen.
      return 0;
    case WM_CLOSE:
      close();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

std::unique_ptr<SetupDialog> open_setup_dialog(HWND beside, ConnectorApp& app, const fs::path& file,
                                               std::function<bool()> claim) {
  // The callback holds app by reference, so app must outlive the dialog, while the path and the
  // claim function are kept inside it. The caller owns the result, which is null when no window
  // could be made.
  auto dialog = std::make_unique<SetupDialog>(
      file,
      [&app, file, claim = std::move(claim)] { connect_after_first_run(app, file, claim); },
      beside);
  if (!dialog->ok()) return nullptr;
  // Values the file already holds are put in the boxes, so the user need not type them again.
  FirstRunFields held = first_run_fields(file);
  SetWindowTextW(dialog->url_edit, wide(held.server_url).c_str());
  SetWindowTextW(dialog->instance_edit, wide(held.instance_id).c_str());
  // A neighbour whose right edge is at 500 puts the dialog at 508 at 96 dpi, level with its top.
  // Without one, the dialog stays where the system placed it.
  RECT at{};
  if (beside && GetWindowRect(beside, &at))
    SetWindowPos(dialog->hwnd, nullptr, at.right + px(BESIDE_GAP), at.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  dialog->show();
  return dialog;
}

}  // namespace velarix::ui_win32
