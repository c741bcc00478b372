/*
 * Asks the user to confirm a close and keeps, in the registry, the wish not to be asked again.
 * ask_before_close only reports the two choices and stores nothing: its caller has to pass
 * never_ask_again on to stop_asking_before_close, whose value close_question_wanted reads back.
 */
#include "ui_win32/close_question.hpp"

#include <commctrl.h>

#include "ui_win32/wide_text.hpp"

namespace velarix::ui_win32 {

namespace {
using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
}  // namespace

bool close_question_wanted() {
  DWORD value = 1, size = sizeof value;
  // The type filter makes a value of another type, such as a string, fail like a missing one, and
  // both give true. Only a DWORD of 0 gives false.
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, CLOSE_QUESTION_KEY, CLOSE_QUESTION_VALUE, RRF_RT_REG_DWORD, nullptr,
                                &value, &size);
  return status != ERROR_SUCCESS || value != 0;
}

bool stop_asking_before_close() {
  HKEY key = nullptr;
  // Opens the key, or creates it the first time.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, CLOSE_QUESTION_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const DWORD never = 0;
  bool written = RegSetValueExW(key, CLOSE_QUESTION_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&never),
                                sizeof never) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

CloseAnswer ask_before_close(HWND owner) {
  const std::wstring question = wide(CLOSE_QUESTION_TEXT);
  CloseAnswer answer;
  // The task dialog, with its check box, is in version 6 of the common controls, which the
  // program's manifest asks for; where it is missing, a plain yes/no box asks all the same.
  HMODULE controls = LoadLibraryW(L"comctl32.dll");
  // Looked up at run time because older versions of the library lack this function, and a direct
  // import would keep the program from starting there.
  auto task_dialog =
      controls ? reinterpret_cast<TaskDialogIndirectFn>(GetProcAddress(controls, "TaskDialogIndirect")) : nullptr;
  if (task_dialog) {
    const std::wstring never = wide(CLOSE_NEVER_ASK_TEXT);
    const TASKDIALOG_BUTTON buttons[] = {{CLOSE_QUESTION_CLOSE_BUTTON, L"Cerrar"}, {IDCANCEL, L"Cancelar"}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = owner;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = L"Velarix";
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszContent = question.c_str();
    config.cButtons = 2;
    config.pButtons = buttons;
    config.nDefaultButton = IDCANCEL;  // Enter by habit keeps the venue running
    config.pszVerificationText = never.c_str();
    int pressed = 0;
    BOOL checked = FALSE;
    // Escape and the dialog's close box come back as IDCANCEL, so close stays false. If the call
    // itself fails, control falls through to the plain box.
    if (SUCCEEDED(task_dialog(&config, &pressed, nullptr, &checked))) {
      answer.close = pressed == CLOSE_QUESTION_CLOSE_BUTTON;
      answer.never_ask_again = checked != FALSE;
      return answer;
    }
  }
  // No is the default button here too. This box has no check box, so never_ask_again stays false.
  answer.close = MessageBoxW(owner, question.c_str(), L"Velarix", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
  return answer;
}

}  // namespace velarix::ui_win32
