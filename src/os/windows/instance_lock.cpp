// The one-instance lock on Windows: LockFileEx on <settings>.lock.
//
// A lock on Windows keeps other handles from reading the bytes it covers, and a second copy has
// no list of lock holders to ask (as /proc/locks is on Linux): the lock covers one byte far past
// the end of the file, and the pid the holder writes at its start stays readable.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "os/instance_lock.hpp"
#include "os/windows/text.hpp"
#include "util/path_text.hpp"

namespace velarix::os {

namespace {

// Where the locked byte lies: 2^62, beyond any file a connector writes. Windows lets a range
// past the end of a file be locked. The byte after it is locked too once the holder's pid is in
// the file: a pid left by an earlier copy (in a file this one could not write) is never shown.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;
constexpr DWORD PID_WRITTEN_OFFSET = 1;

OVERLAPPED at_lock_byte(DWORD offset) {
  OVERLAPPED range{};
  range.Offset = offset;
  range.OffsetHigh = LOCK_OFFSET_HIGH;
  return range;
}

bool try_lock(HANDLE file, DWORD offset, DWORD flags) {
  OVERLAPPED range = at_lock_byte(offset);
  return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range) != 0;
}

// Whether the holder says its pid is in the file: its byte is held. A shared lock taken here
// to ask is given back at once.
bool pid_is_written(HANDLE file) {
  if (!try_lock(file, PID_WRITTEN_OFFSET, 0)) return true;
  OVERLAPPED range = at_lock_byte(PID_WRITTEN_OFFSET);
  UnlockFileEx(file, 0, 1, 0, &range);
  return false;
}

HANDLE to_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string reason(DWORD error) { return std::strerror(windows::errno_from_win32(error)); }

// A pid and at most a line break: what a connector writes into the lock file, and so the only
// content that may be replaced (a lock file that was never written is empty).
bool holds_only_a_pid(const std::string& text) {
  std::string digits = text;
  if (!digits.empty() && digits.back() == '\n') digits.pop_back();
  return digits.size() <= 20 && digits.find_first_not_of("0123456789") == std::string::npos;
}

std::string read_head(HANDLE file, DWORD max) {
  std::string buf(max, '\0');
  OVERLAPPED at{};  // offset 0, whatever the handle's position
  DWORD n = 0;
  if (!ReadFile(file, buf.data(), max, &n, &at)) n = 0;
  buf.resize(n);
  return buf;
}

// Which copy holds the lock: the pid the holder wrote into the file (right after taking the
// lock, so a copy that comes in between waits a moment for it); "desconocido" when the holder
// could not write it.
std::string holder_pid(HANDLE file) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!pid_is_written(file)) {
      Sleep(10);
      continue;
    }
    std::string text = read_head(file, 31);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
    Sleep(10);
  }
  return "desconocido";
}

struct LockFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool created = false;   // by this process, just now
  bool writable = false;
  DWORD error = 0;        // the failed open's error
  std::string refusal;    // why what is there is not used as a lock file
};

// Others may open, read and delete the file, as on POSIX; the handle is not inherited (no
// security attributes); a link at the name is opened as itself, never followed.
HANDLE open_with(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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

LockFile open_lock_file(const std::filesystem::path& path) {
  LockFile f;
  // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS: it would read as a file this
  // user may not open. A link to a folder is a link, told on the handle below.
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    f.refusal = "no es un archivo normal";
    return f;
  }
  f.handle = open_with(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  DWORD error = GetLastError();
  if (f.handle != INVALID_HANDLE_VALUE) {
    f.writable = true;
    f.created = error != ERROR_ALREADY_EXISTS;
  } else if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) {
    // Read-only (its attribute, or this user's rights): LockFileEx needs no more, so a lock
    // file left by an administrator's copy still keeps two copies apart.
    f.handle = open_with(path, GENERIC_READ, OPEN_EXISTING);
    if (f.handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) error = GetLastError();
  }
  if (f.handle == INVALID_HANDLE_VALUE) {
    f.error = error;
    return f;
  }
  // What was opened decides, whatever the name pointed to a moment before.
  f.refusal = refusal_of(f.handle);
  if (!f.refusal.empty()) {
    CloseHandle(f.handle);
    f.handle = INVALID_HANDLE_VALUE;
  }
  return f;
}

void close_handle(std::intptr_t h) {
  if (h != -1) CloseHandle(to_handle(h));
}

}  // namespace

SettingsLock::SettingsLock(SettingsLock&& other) noexcept
    : state_(other.state_),
      line_(std::move(other.line_)),
      holder_(std::move(other.holder_)),
      handle_(std::exchange(other.handle_, -1)) {}

SettingsLock& SettingsLock::operator=(SettingsLock&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    state_ = other.state_;
    line_ = std::move(other.line_);
    holder_ = std::move(other.holder_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

SettingsLock::~SettingsLock() { close_handle(handle_); }

SettingsLock lock_settings(const std::filesystem::path& settings_file) {
  SettingsLock lock;
  std::filesystem::path lock_file = settings_file;
  lock_file += L".lock";
  LockFile file = open_lock_file(lock_file);
  if (!file.refusal.empty()) {
    lock.state_ = SettingsLock::State::refused;
    lock.line_ = "No se usa " + path_text(lock_file) + " (" + file.refusal +
                 "): esta copia termina; borre ese archivo para iniciar el conector";
    return lock;
  }
  if (file.handle == INVALID_HANDLE_VALUE) {
    lock.line_ = "No se pudo abrir " + path_text(lock_file) + " (" + reason(file.error) +
                 "): no se comprueba si otra copia usa " + path_text(settings_file);
    return lock;
  }
  HANDLE h = file.handle;
  if (!try_lock(h, 0, LOCKFILE_EXCLUSIVE_LOCK)) {
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      lock.state_ = SettingsLock::State::in_use;
      lock.holder_ = holder_pid(h);
      lock.line_ = "Otra copia del conector ya usa " + path_text(settings_file) + " (pid " + lock.holder_ +
                   "); esta copia termina";
    } else {
      lock.line_ = "No se pudo bloquear " + path_text(lock_file) + " (" + reason(err) +
                   "): no se comprueba si otra copia usa " + path_text(settings_file);
    }
    CloseHandle(h);
    return lock;
  }
  lock.state_ = SettingsLock::State::held;
  lock.handle_ = reinterpret_cast<std::intptr_t>(h);
  // The pid goes only into a file a connector made: one created just now, or one that holds
  // nothing but an earlier copy's pid. Only the message of a second copy reads it.
  if (file.writable && (file.created || holds_only_a_pid(read_head(h, 32)))) {
    std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    OVERLAPPED at{};
    DWORD n = 0;
    if (WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &n, &at) && n == pid.size()) {
      // The end right after the pid: a longer pid left by an earlier copy goes.
      LARGE_INTEGER end{};
      end.QuadPart = static_cast<LONGLONG>(n);
      if (SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h)) try_lock(h, PID_WRITTEN_OFFSET, LOCKFILE_EXCLUSIVE_LOCK);
    }
  }
  return lock;
}

}  // namespace velarix::os
