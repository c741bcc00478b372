#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "os/files.hpp"
#include "os/windows/text.hpp"

namespace velarix::os {

namespace fs = std::filesystem;

namespace {

std::runtime_error unreadable(const std::string& why) { return std::runtime_error("no se pudo leer (" + why + ")"); }

// The reason as POSIX words it (std::strerror of the nearest errno), so a message reads the
// same on both systems.
std::runtime_error unreadable_after(DWORD error) { return unreadable(std::strerror(windows::errno_from_win32(error))); }

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::string read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open, so that it is told apart from a file this
  // user may not read. Others may go on reading, writing and renaming meanwhile, as on POSIX.
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) throw unreadable_after(GetLastError());
  // A pipe, a console or a device such as NUL is not a file: a read could wait for ever.
  if (GetFileType(file.h) != FILE_TYPE_DISK) throw unreadable("no es un archivo normal");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.h, &info)) throw unreadable_after(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw unreadable("no es un archivo normal");
  std::string text;
  std::size_t want = max_bytes + 1;
  char buf[65536];
  while (text.size() < want) {
    DWORD n = 0;
    DWORD ask = static_cast<DWORD>(std::min(sizeof buf, want - text.size()));
    if (!ReadFile(file.h, buf, ask, &n, nullptr)) throw unreadable_after(GetLastError());
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

namespace {

// Every byte of `text` to `file`, then to the disk: the rename that follows must never publish
// a file whose content is still only in memory.
bool write_all(HANDLE file, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    if (!WriteFile(file, text.data() + done, ask, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return FlushFileBuffers(file) != 0;
}

// A file just written is often opened for a moment by an indexer or a virus scanner, which
// makes the rename fail with a sharing error: it is tried again a few times, briefly.
bool move_over(const fs::path& from, const fs::path& to) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD error = GetLastError();
    if (attempt >= 10 || (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)) return false;
    Sleep(20);
  }
}

}  // namespace

fs::path temporary_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId());
  return tmp;
}

bool replace_file(const fs::path& path, const std::string& text) {
  // The name is this process's own; its threads take turns at it.
  static std::mutex turn;
  std::lock_guard hold(turn);
  fs::path tmp = temporary_path_for(path);
  // Whatever stands at the temporary name (a file left by a crash, or a link someone put
  // there) is removed, never written through (a link is deleted, not what it points to); a
  // folder there makes the create fail.
  DeleteFileW(tmp.c_str());
  // The attributes a user can see and set stay; a read-only file stays unwritten (the rename
  // over it fails), as Windows programs treat it.
  DWORD keep = FILE_ATTRIBUTE_NORMAL;
  DWORD before = GetFileAttributesW(path.c_str());
  if (before != INVALID_FILE_ATTRIBUTES && !(before & FILE_ATTRIBUTE_DIRECTORY)) {
    DWORD kept = before & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept) keep = kept;
  }
  // CREATE_NEW never opens what is there, a link included; not shared while it is written.
  HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, keep, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errno = windows::errno_from_win32(GetLastError());
    return false;
  }
  bool written = write_all(file, text);
  DWORD error = written ? 0 : GetLastError();
  if (!CloseHandle(file) && written) {
    written = false;
    error = GetLastError();
  }
  if (written && move_over(tmp, path)) return true;
  if (written) error = GetLastError();
  DeleteFileW(tmp.c_str());
  errno = windows::errno_from_win32(error);  // the caller's message says why
  return false;
}

}  // namespace velarix::os
