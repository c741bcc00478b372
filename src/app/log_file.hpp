#pragma once
// The log file: every line that goes to standard error, with the local date and time in front
// ("2026-03-14 18:05:09 Config sin serverUrl"), in the user's state folder. It is bounded: past
// LOG_FILE_MAX_BYTES the file becomes connector.log.1 (replacing the older one) and a new file
// begins, so the two hold at most twice that, however many copies of the connector write it.
// A disk that is full or a folder that may not be written costs lines, counted like those of
// standard error, never the connector's time. A link, a FIFO or a device at either name is
// refused, never written through.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/console_view.hpp"
#include "os/append_file.hpp"

namespace velarix {

inline constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 4u * 1024u * 1024u;
// After a failed write the file is closed and opened again at most this often: a full disk is
// not asked again for every line.
inline constexpr double LOG_FILE_RETRY_SEC = 5.0;

// "YYYY-MM-DD HH:MM:SS" of a broken-down time.
std::string log_time_text(const std::tm& t);
// The same for an instant, in local time.
std::string log_time_text(std::chrono::system_clock::time_point t);

// A file that is renamed to `<path>.1` once the next line would take it past `max_bytes`.
// Other copies of the connector may append to the same file and turn it over too: the size is
// the file's own, and a copy whose file was renamed away goes on in the new one.
// A line that cannot be written is lost: the first of a run of failures is said through
// `report`, then the file is left alone for `retry_sec` before it is opened again. A line cut
// short by a failure is ended before the next one.
class RotatingFile final : public LineOutput {
 public:
  using Report = std::function<void(const std::string&)>;
  RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes, Report report,
               double retry_sec = LOG_FILE_RETRY_SEC);
  // Opens the file for appending; false, with the reason in `error`, when it cannot be.
  // `refused`, when given, says whether it was what stands at the name that was refused (a
  // link, a hard link, anything but a plain file).
  bool open(std::string& error, bool* refused = nullptr);
  bool put(const std::string& line, std::chrono::system_clock::time_point queued,
           const std::atomic<bool>& stop) override;
  // Between batches the file is let go: a copy that logs nothing for hours holds no older
  // file that another copy's turn-over must replace.
  void idle() override;

 private:
  bool turn_over(const std::atomic<bool>& stop, std::string& error);
  void failed(const std::string& error);

  std::filesystem::path path_;
  std::filesystem::path older_;  // <path>.1
  std::uintmax_t max_bytes_;
  Report report_;
  std::chrono::duration<double> retry_;
  os::AppendFile file_;
  bool torn_ = false;     // the last line written went in only in part
  bool failing_ = false;  // since the last line written; said once
  std::chrono::steady_clock::time_point retry_at_{};
};

struct LogFileOpening {
  std::unique_ptr<RotatingFile> output;  // null when there is no log file
  std::string line;                      // where the log is, or why there is none
};

// Creates the log's folder and opens the file. Without a folder or a file, or with something at
// the file's name or at `<path>.1` that is not a plain file of its own, the connector runs on
// with standard error alone, and `line` says so.
LogFileOpening open_rotating_log(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                 RotatingFile::Report report, double retry_sec = LOG_FILE_RETRY_SEC);

}  // namespace velarix
