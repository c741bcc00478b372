#pragma once
// A file that lines are appended to and that other processes share: the log, which every copy
// of the connector of this user writes and any of them may turn over (rename) while the others
// hold it open. Its name is in a folder of the user's, but what stands there is not trusted: a
// link (symbolic or hard) would carry the lines into another file, a FIFO would hold the open
// for ever, a device would never fill up.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velarix::os {

// Why what stands at `path` is not taken as a file to append to ("es un enlace simbólico", "es
// un enlace duro a otro archivo", "no es un archivo normal"); empty when nothing is there or a
// plain file with no other name. Looked at before anything is opened for writing (on POSIX
// without opening it at all: opening a device can itself do something).
std::string append_refusal(const std::filesystem::path& path);

class AppendFile {
 public:
  enum class Opened { ok, refused, failed };

  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, creating it when missing, without following a link at the name
  // and without waiting on whatever is there. `why` says the refusal (as append_refusal) or the
  // failure (the system's reason).
  Opened open(const std::filesystem::path& path, std::string& why);
  bool is_open() const { return handle_ != -1; }
  void close();

  // Appends `data` at the end of the file as it is now, whatever others appended meanwhile.
  // Returns how many bytes went in: fewer than asked when it failed (`error` says why), and
  // then the part that went in stays.
  std::size_t append(std::string_view data, std::string& error);
  // The file's size now, others' lines included; 0 when it cannot be told.
  std::uintmax_t size() const;
  // Whether the file is empty or ends in a line break; false when that cannot be read.
  bool ends_line() const;
  // Whether `path` names this file still (another process may have renamed it away).
  bool is_at(const std::filesystem::path& path) const;
  // Two processes that turn the file over at once take turns: the lock is on the open file,
  // never waited for. False only when another holds it; true also where the system cannot
  // lock, and then unlock does nothing.
  bool try_lock();
  void unlock();

 private:
  std::intptr_t handle_ = -1;  // the platform's descriptor or handle
  bool locked_ = false;
};

// Renames `from` to `to`, replacing what is at `to` (a link there is replaced, never followed),
// while other processes hold `from` open. False with the reason in `error`.
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error);

}  // namespace velarix::os
