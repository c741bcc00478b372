#include "util/path_text.hpp"
#include "app/log_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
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
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  return log_time_text(local);
}

namespace {
// errno as the system words it, right after the failure that set it.
std::string last_error() {
  int err = errno;
  return err ? std::error_code(err, std::generic_category()).message() : "error de escritura";
}
}  // namespace

RotatingFile::RotatingFile(fs::path path, std::uintmax_t max_bytes, Report report, double retry_sec)
    : path_(std::move(path)), max_bytes_(max_bytes), report_(std::move(report)), retry_(retry_sec) {}

bool RotatingFile::reopen(std::ios::openmode mode, std::string& error) {
  out_.close();
  errno = 0;
  out_.clear();
  out_.open(path_, mode | std::ios::binary);
  if (!out_.is_open()) {
    error = last_error();
    return false;
  }
  std::error_code ec;
  // A device in the file's place (/dev/full) has no size: it never grows either.
  auto size = fs::file_size(path_, ec);
  size_ = ec ? 0 : size;
  return true;
}

bool RotatingFile::open(std::string& error) { return reopen(std::ios::app, error); }

void RotatingFile::rotate() {
  out_.close();
  fs::path older = path_;
  older += ".1";
  std::error_code ec;
  fs::rename(path_, older, ec);
  std::string ignored;
  // Without the rename the file starts again from empty: the bound holds, the old lines go.
  reopen(ec ? std::ios::trunc : std::ios::app, ignored);
}

void RotatingFile::failed(const std::string& error) {
  out_.close();
  retry_at_ =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(retry_);
  if (failing_) return;
  failing_ = true;
  if (report_)
    report_("No se pudo escribir el registro " + path_text(path_) + " (" + error +
            "): se descartan lineas hasta que vuelva a funcionar");
}

bool RotatingFile::put(const std::string& line, std::chrono::system_clock::time_point queued,
                       const std::atomic<bool>&) {
  std::string error;
  if (!out_.is_open()) {
    if (std::chrono::steady_clock::now() < retry_at_) return false;
    if (!open(error)) {
      failed(error);
      return false;
    }
  }
  std::string text = log_time_text(queued) + " " + line + "\n";
  if (size_ > 0 && size_ + text.size() > max_bytes_) rotate();
  if (!out_.is_open()) {
    failed(last_error());
    return false;
  }
  errno = 0;
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  if (!out_) {
    failed(last_error());
    return false;
  }
  size_ += text.size();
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
  auto file = std::make_unique<RotatingFile>(path, max_bytes, std::move(report), retry_sec);
  std::string error;
  if (!file->open(error))
    return {nullptr, "No se pudo abrir el registro " + path_text(path) + " (" + error + ")" + alone};
  return {std::move(file), "Registro en " + path_text(path)};
}

}  // namespace velarix
