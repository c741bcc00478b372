// Appending on Windows. Every handle on the file lets the others read, write and rename it
// (FILE_SHARE_DELETE): without that, the copy that turns the log over could not rename a file
// another copy holds open. A handle with FILE_APPEND_DATA and no FILE_WRITE_DATA writes at the
// end of the file whatever others appended, as O_APPEND does on POSIX.
#include <windows.h>

#include <cstring>

#include "os/append_file.hpp"
#include "os/windows/text.hpp"

namespace velarix::os {

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The byte the turn-over lock covers: far past any log's end (Windows lets a range past the
// end be locked), so the lock never keeps another handle from appending.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

HANDLE to_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string reason(DWORD error) { return std::strerror(windows::errno_from_win32(error)); }

// What is at `path`, a link as itself and a folder too, opened only to be looked at.
HANDLE open_to_look(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A link is a reparse point that stands for another name (a symbolic link, a junction); other
// reparse points, such as a file that a cloud folder keeps, are the file itself.
std::string refusal_of(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return "no es un archivo normal";
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag))
    return "es un enlace simbólico";
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return {};
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "no es un archivo normal";
  if (info.nNumberOfLinks > 1) return "es un enlace duro a otro archivo";
  return {};
}

bool identity(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) { return GetFileInformationByHandle(file, &info) != 0; }

}  // namespace

std::string append_refusal(const std::filesystem::path& path) {
  HANDLE h = open_to_look(path);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string refusal = refusal_of(h);
  CloseHandle(h);
  return refusal;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (handle_ == -1) return;
  CloseHandle(to_handle(handle_));
  handle_ = -1;
  locked_ = false;
}

AppendFile::Opened AppendFile::open(const std::filesystem::path& path, std::string& why) {
  close();
  why = append_refusal(path);
  if (!why.empty()) return Opened::refused;
  // Read access tells whether the last line was ended and lets the file be locked; a file that
  // may only be appended to is appended to.
  auto open_with = [&](DWORD access) {
    return CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE h = open_with(GENERIC_READ | FILE_APPEND_DATA);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
    h = open_with(FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
  if (h == INVALID_HANDLE_VALUE) {
    why = reason(GetLastError());
    return Opened::failed;
  }
  // What was opened decides, whatever the name pointed to a moment before.
  why = refusal_of(h);
  if (!why.empty()) {
    CloseHandle(h);
    return Opened::refused;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return Opened::ok;
}

std::size_t AppendFile::append(std::string_view data, std::string& error) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
    if (!WriteFile(to_handle(handle_), data.data() + done, ask, &n, nullptr) || n == 0) {
      error = reason(n == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError());
      break;
    }
    done += n;
  }
  return done;
}

std::uintmax_t AppendFile::size() const {
  LARGE_INTEGER size{};
  if (handle_ == -1 || !GetFileSizeEx(to_handle(handle_), &size)) return 0;
  return static_cast<std::uintmax_t>(size.QuadPart);
}

bool AppendFile::ends_line() const {
  std::uintmax_t end = size();
  if (handle_ != -1 && end == 0) return true;
  if (handle_ == -1) return false;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>((end - 1) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>((end - 1) >> 32);
  char last = 0;
  DWORD n = 0;
  return ReadFile(to_handle(handle_), &last, 1, &n, &at) && n == 1 && last == '\n';
}

bool AppendFile::is_at(const std::filesystem::path& path) const {
  if (handle_ == -1) return false;
  HANDLE there = open_to_look(path);
  if (there == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  bool same = identity(to_handle(handle_), a) && identity(there, b) &&
              a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
              a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(there);
  return same;
}

bool AppendFile::try_lock() {
  if (handle_ == -1) return true;
  OVERLAPPED range{};
  range.OffsetHigh = LOCK_OFFSET_HIGH;
  if (LockFileEx(to_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    locked_ = true;
    return true;
  }
  DWORD error = GetLastError();
  return error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING;
}

void AppendFile::unlock() {
  if (!locked_) return;
  OVERLAPPED range{};
  range.OffsetHigh = LOCK_OFFSET_HIGH;
  UnlockFileEx(to_handle(handle_), 0, 1, 0, &range);
  locked_ = false;
}

// A file just renamed or written is often opened for a moment by an indexer or a virus
// scanner, and another copy may be writing its last lines into the older file: the rename is
// tried again a few times, briefly.
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD failure = GetLastError();
    bool passing = failure == ERROR_SHARING_VIOLATION || failure == ERROR_LOCK_VIOLATION || failure == ERROR_ACCESS_DENIED;
    if (attempt >= 10 || !passing) {
      error = reason(failure);
      return false;
    }
    Sleep(20);
  }
}

}  // namespace velarix::os
