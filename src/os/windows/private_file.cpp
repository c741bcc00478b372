#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "os/private_file.hpp"
#include "os/windows/text.hpp"

namespace velarix::os {

namespace fs = std::filesystem;

namespace {

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};

std::string reason(DWORD error) { return std::strerror(windows::errno_from_win32(error)); }

// "D:P(A;;FA;;;<this user's SID>)": full access for this user alone, nothing inherited from the
// folder. Empty when the user's SID cannot be told; the file then takes the folder's list, which
// in the user's own profile folders names the user, the system and the administrators.
std::wstring owner_only_descriptor() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token{raw};
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!GetTokenInformation(token.h, TokenUser, buffer.get(), size, &size)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.get());
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &sid)) return {};
  std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
  LocalFree(sid);
  return sddl;
}

}  // namespace

std::optional<std::string> read_private_file(const fs::path& path, std::size_t max_bytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it names, so that it is
  // seen and refused; FILE_FLAG_BACKUP_SEMANTICS lets a folder open, to be told apart.
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw std::runtime_error(reason(error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.h, &info)) throw std::runtime_error(reason(GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw std::runtime_error("es un enlace simbólico");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file.h) != FILE_TYPE_DISK)
    throw std::runtime_error("no es un archivo normal");
  if (info.nNumberOfLinks != 1) throw std::runtime_error("tiene más de un nombre");
  std::string text;
  std::size_t want = max_bytes + 1;
  char buf[4096];
  while (text.size() < want) {
    DWORD n = 0;
    DWORD ask = static_cast<DWORD>(std::min(sizeof buf, want - text.size()));
    if (!ReadFile(file.h, buf, ask, &n, nullptr)) throw std::runtime_error(reason(GetLastError()));
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

std::string create_private_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();
  // A name of its own, so that two copies creating the file at once never write into one.
  std::wstring suffix;
  for (unsigned char b : random_bytes(4)) suffix += L"0123456789abcdef"[b >> 4], suffix += L"0123456789abcdef"[b & 15];
  fs::path tmp = path;
  tmp += L".tmp-" + suffix;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring sddl = owner_only_descriptor();
  if (!sddl.empty() &&
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    attributes.lpSecurityDescriptor = descriptor;
  // CREATE_NEW never opens what is there, a link included; not shared while it is written.
  HANDLE raw = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  if (descriptor) LocalFree(descriptor);
  if (raw == INVALID_HANDLE_VALUE) return reason(error);
  bool ok = true;
  {
    Handle file{raw};
    std::size_t done = 0;
    while (ok && done < text.size()) {
      DWORD n = 0;
      if (!WriteFile(file.h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) ok = false;
      done += n;
    }
    ok = ok && FlushFileBuffers(file.h);
    if (!ok) error = GetLastError();
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails where anything stands at the name.
  if (ok && MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  if (ok) error = GetLastError();
  DeleteFileW(tmp.c_str());
  return reason(error);
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(count),
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) throw std::runtime_error("no hay datos aleatorios del sistema");
  return out;
}

}  // namespace velarix::os
