#pragma once
// The question the window's close button asks while the connector is connected: closing it
// ends the connector, and the venue's devices stop getting commands. Only the user's close
// (the close button, Alt+F4, the system menu) asks; a termination request, a log-off and the
// console program never do.
#include <windows.h>

#include <string>

namespace velarix::ui_win32 {

inline constexpr const char* CLOSE_QUESTION_TEXT = "¿Cerrar el conector? Los dispositivos dejarán de recibir órdenes";
inline constexpr const char* CLOSE_NEVER_ASK_TEXT = "No volver a preguntar";
// The question's "Cerrar" button (its other one is IDCANCEL).
inline constexpr int CLOSE_QUESTION_CLOSE_BUTTON = 1000;

// Where "No volver a preguntar" is kept for this user: a DWORD under HKEY_CURRENT_USER (0: do
// not ask). A value that cannot be read means ask.
inline constexpr const wchar_t* CLOSE_QUESTION_KEY = L"Software\\Velarix\\Conector";
inline constexpr const wchar_t* CLOSE_QUESTION_VALUE = L"PreguntarAlCerrar";

bool close_question_wanted();
// False when the choice could not be written (it is asked again next time).
bool stop_asking_before_close();

struct CloseAnswer {
  bool close = false;
  bool never_ask_again = false;
};

// Asks beside `owner`, modal; the box's own close and Escape keep the connector running.
CloseAnswer ask_before_close(HWND owner);

}  // namespace velarix::ui_win32
