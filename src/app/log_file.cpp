#include "util/path_text.hpp"
#include "app/log_file.hpp"

#include "os/memory.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace velarix {

namespace fs = std::filesystem;

std::string log_time_text(const std::tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string log_time_text(std::chrono::system_clock::time_point t) {
  return log_time_text(os::local_time(std::chrono::system_clock::to_time_t(t)));
}

namespace {
// How long a turn-over waits for another copy's turn-over of the same file: a rename, done in
// moments. A process that holds the lock longer costs lines, never the bound.
constexpr int TURN_OVER_WAIT_STEPS = 50;
constexpr auto TURN_OVER_WAIT_STEP = std::chrono::milliseconds(10);
}  // namespace

RotatingFile::RotatingFile(fs::path path, std::uintmax_t max_bytes, Report report, double retry_sec)
    : path_(std::move(path)), max_bytes_(max_bytes), report_(std::move(report)), retry_(retry_sec) {
  older_ = path_;
  older_ += ".1";
}

bool RotatingFile::open(std::string& error, bool* refused) {
  os::AppendFile::Opened opened = file_.open(path_, error);
  if (refused) *refused = opened == os::AppendFile::Opened::refused;
  return opened == os::AppendFile::Opened::ok;
}

void RotatingFile::idle() { file_.close(); }

// Copies that share the file take turns: only the holder of the lock on the file at the name
// renames it, and only after seeing under the lock that it is still there. A copy that comes
// second finds it renamed and goes on in the new file, so no copy's turn-over ever replaces the
// older file another one just made.
bool RotatingFile::turn_over(const std::atomic<bool>& stop, std::string& error) {
  if (file_.is_at(path_)) {
    for (int step = 0; !file_.try_lock(); ++step) {
      if (step >= TURN_OVER_WAIT_STEPS || stop.load()) {
        error = "otro proceso lo tiene bloqueado";
        return false;
      }
      std::this_thread::sleep_for(TURN_OVER_WAIT_STEP);
    }
    bool renamed = true;
    if (file_.is_at(path_)) {
      std::string why;
      renamed = os::rename_replacing(path_, older_, why);
      if (!renamed) error = "no se pudo renombrar a " + path_text(older_) + ": " + why;
    }
    file_.unlock();
    // Without the rename the file is left as it is: starting it again from empty would destroy
    // lines, maybe another copy's. This line and those of the pause are lost and counted.
    if (!renamed) return false;
  }
  torn_ = false;  // a line cut short stays in the file it was cut in
  return open(error);
}

void RotatingFile::failed(const std::string& error) {
  file_.close();
  retry_at_ =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(retry_);
  if (failing_) return;
  failing_ = true;
  if (report_)
    report_("No se pudo escribir el registro " + path_text(path_) + " (" + error +
            "): se descartan líneas hasta que vuelva a funcionar");
}

bool RotatingFile::put(const std::string& line, std::chrono::system_clock::time_point queued,
                       const std::atomic<bool>& stop) {
  std::string error;
  if (!file_.is_open()) {
    if (std::chrono::steady_clock::now() < retry_at_) return false;
    if (!open(error)) {
      failed(error);
      return false;
    }
  }
  std::string text = log_time_text(queued) + " " + line + "\n";
  std::uintmax_t size = file_.size();
  if (size > 0 && size + text.size() > max_bytes_ && !turn_over(stop, error)) {
    failed(error);
    return false;
  }
  if (torn_ && !file_.ends_line()) text.insert(text.begin(), '\n');
  std::size_t written = file_.append(text, error);
  if (written < text.size()) {
    if (written > 0) torn_ = true;
    failed(error);
    return false;
  }
  torn_ = false;
  failing_ = false;
  return true;
}

LogFileOpening open_rotating_log(const fs::path& path, std::uintmax_t max_bytes, RotatingFile::Report report,
                                 double retry_sec) {
  const std::string alone = ": el registro va solo a la salida de error";
  if (path.empty()) return {nullptr, "Sin archivo de registro (ni XDG_STATE_HOME ni HOME dan una carpeta)" + alone};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return {nullptr, "No se pudo crear la carpeta del registro " + path_text(path.parent_path()) + " (" + ec.message() +
                         ")" + alone};
  // A link at either name would carry the lines into another file (the settings, say), and a
  // FIFO would hold the open: refused before anything is opened, and said in the first line.
  fs::path older = path;
  older += ".1";
  for (const fs::path& name : {path, older})
    if (std::string refusal = os::append_refusal(name); !refusal.empty())
      return {nullptr, "No se usa el registro " + path_text(name) + " (" + refusal + ")" + alone};
  auto file = std::make_unique<RotatingFile>(path, max_bytes, std::move(report), retry_sec);
  std::string error;
  bool refused = false;
  if (!file->open(error, &refused))
    return {nullptr, (refused ? "No se usa el registro " : "No se pudo abrir el registro ") + path_text(path) + " (" +
                         error + ")" + alone};
  return {std::move(file), "Registro en " + path_text(path)};
}

}  // namespace velarix
