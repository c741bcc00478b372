/*
 * Converts text between UTF-16 and UTF-8, maps Windows error codes to errno values and reads
 * environment variables. The functions share no state. Both conversions ask the system for the
 * length first and then fill a string of exactly that size, and a failure comes back as an empty
 * string rather than an exception.
 */
#include "os/windows/text.hpp"

#include <cerrno>
#include <climits>

namespace velarix::os::windows {

std::string utf8_from_wide(std::wstring_view text) {
  // The Windows call takes its length as an int and fails on zero, so both cases end here.
  if (text.empty() || text.size() > INT_MAX) return {};
  // With an explicit length the view needs no terminator and n counts none: "é" is one wide unit
  // and gives n = 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

int errno_from_win32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    // A file another program holds open without sharing reads as "Permission denied", as the
    // C runtime reports it too.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EIO;
  }
}

std::wstring environment_variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    // Zero stands for an unset variable and for one set to nothing; callers cannot tell them
    // apart.
    if (n == 0) return {};
    // On success n leaves out the terminator; when the buffer is too small n includes it. A value
    // of 300 characters first gives 301, the buffer grows to 301, and the next call returns 300,
    // which fits.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    if (n > 32767) return {};  // longer than the system allows a variable to be
    value.resize(n);
  }
}

}  // namespace velarix::os::windows
