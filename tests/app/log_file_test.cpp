// The log file: where it lives, the date and time on each line, its two-file bound, and the
// failures around it (a full disk, a folder that cannot be made) that cost lines, not time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/console_view.hpp"
#include "app/log_file.hpp"
#include "os/posix/xdg.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"

using namespace velarix;
using namespace velarix::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text after the date and time; fails the test when a line does not start with them.
std::string without_stamp(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  return line.size() > 20 ? line.substr(20) : "";
}

struct Reports {
  std::mutex mutex;
  std::vector<std::string> lines;
  RotatingFile::Report sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// The largest file this process may write, while it lives: a write that would pass it stops
// there and the next one fails (EFBIG), as on a disk that fills up in the middle of a line.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);  // else the signal ends the test
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit saved_{};
  void (*handler_)(int) = nullptr;
  bool lifted_ = false;
};

}  // namespace

TEST(LogFile, LivesInTheStateFolderThatTheEnvironmentNames) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/x/state", "/home/ana", "/x/state/velarix/connector.log"},
      {nullptr, "/home/ana", "/home/ana/.local/state/velarix/connector.log"},
      {"", "/home/ana", "/home/ana/.local/state/velarix/connector.log"},
      {"relativo/state", "/home/ana", "/home/ana/.local/state/velarix/connector.log"},  // not absolute: ignored
      {nullptr, nullptr, ""},
      {nullptr, "relativo", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os::log_file_path(c.xdg, c.home), fs::path(c.expected))
        << (c.xdg ? c.xdg : "(null)") << " " << (c.home ? c.home : "(null)");
}

TEST(LogFile, EachLineStartsWithTheLocalDateAndTime) {
  std::tm t{};
  t.tm_year = 2026 - 1900, t.tm_mon = 0, t.tm_mday = 5, t.tm_hour = 3, t.tm_min = 4, t.tm_sec = 5;
  EXPECT_EQ(log_time_text(t), "2026-01-05 03:04:05");
  t.tm_year = 1999 - 1900, t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59, t.tm_sec = 59;
  EXPECT_EQ(log_time_text(t), "1999-12-31 23:59:59");

  // Local time, not UTC: the zone of the machine decides.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  auto epoch = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(999);
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(log_time_text(epoch), "1970-01-01 00:00:00");
  setenv("TZ", "<+0130>-1:30", 1);
  tzset();
  EXPECT_EQ(log_time_text(epoch), "1970-01-01 01:30:00");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LogFile, PastTheBoundTheFileBecomesTheOlderOneAndANewOneBegins) {
  TempDir dir;
  fs::path path = dir.path() / "connector.log";
  dir.write("connector.log", "2026-01-01 00:00:00 de antes\n");  // a previous run's lines are kept
  dir.write("connector.log.2", "ajeno\n");
  const std::uintmax_t bound = 200;
  Reports reports;
  {
    auto file = std::make_unique<RotatingFile>(path, bound, reports.sink());
    std::string error;
    ASSERT_TRUE(file->open(error)) << error;
    LineWriter writer(std::move(file));
    for (int i = 10; i < 40; ++i) EXPECT_TRUE(writer.write("linea " + std::to_string(i)));
    EXPECT_TRUE(writer.flush(5.0));
    EXPECT_EQ(writer.dropped(), 0u);
  }
  EXPECT_LE(fs::file_size(path), bound);
  EXPECT_LE(fs::file_size(dir.path() / "connector.log.1"), bound);
  EXPECT_GT(fs::file_size(dir.path() / "connector.log.1"), bound - 30);  // full before it was moved
  EXPECT_EQ(dir.read("connector.log.2"), "ajeno\n");  // one older file only; nothing else touched
  EXPECT_TRUE(reports.taken().empty());

  // The two files hold the newest lines, in order, with none missing between them.
  std::vector<std::string> kept;
  for (const auto& line : lines_of(dir.path() / "connector.log.1")) kept.push_back(without_stamp(line));
  for (const auto& line : lines_of(path)) kept.push_back(without_stamp(line));
  ASSERT_GT(kept.size(), 200u / 29);  // 29 bytes a line: the older file is full
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i], "linea " + std::to_string(40 - kept.size() + i)) << i;
}

TEST(LogFile, AFullDiskCostsLinesNotTimeIsSaidOnceAndCountedWhenWritingWorksAgain) {
  TempDir dir;
  fs::path path = dir.path() / "connector.log";
  Reports reports;
  // No pause between attempts: every line tries the disk again, and it is still said once.
  auto file = std::make_unique<RotatingFile>(path, LOG_FILE_MAX_BYTES, reports.sink(), 0.0);
  std::string error;
  ASSERT_TRUE(file->open(error)) << error;
  LineWriter writer(std::move(file));
  FileSizeLimit full(0);  // every write: EFBIG
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) writer.write("linea " + std::to_string(i));
  EXPECT_TRUE(writer.flush(5.0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));  // a loaded machine's bound
  EXPECT_EQ(writer.dropped(), 50u);
  EXPECT_EQ(reports.taken(), std::vector<std::string>{"No se pudo escribir el registro " + path.string() +
                                                      " (File too large): se descartan líneas hasta que "
                                                      "vuelva a funcionar"});

  // Room again: the next line goes in behind the count of those lost.
  full.lift();
  writer.write("despues");
  EXPECT_TRUE(writer.flush(5.0));
  std::vector<std::string> texts;
  for (const auto& line : lines_of(path)) texts.push_back(without_stamp(line));
  EXPECT_EQ(texts, (std::vector<std::string>{"Registro: 50 líneas descartadas", "despues"}));
  EXPECT_EQ(reports.taken().size(), 1u);
}

TEST(LogFile, ALineCutShortByAFullDiskIsEndedBeforeTheNextOne) {
  TempDir dir;
  fs::path path = dir.path() / "connector.log";
  Reports reports;
  auto file = std::make_unique<RotatingFile>(path, LOG_FILE_MAX_BYTES, reports.sink(), 0.0);
  std::string error;
  ASSERT_TRUE(file->open(error)) << error;
  LineWriter writer(std::move(file));
  writer.write("uno");
  ASSERT_TRUE(writer.flush(5.0));
  {
    FileSizeLimit full(fs::file_size(path) + 10);  // the disk fills up ten bytes into the next line
    writer.write("dos");
    EXPECT_TRUE(writer.flush(5.0));
  }
  writer.write("tres");
  EXPECT_TRUE(writer.flush(5.0));
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 4u) << read_file(path);
  EXPECT_EQ(without_stamp(lines[0]), "uno");
  EXPECT_EQ(lines[1].size(), 10u) << lines[1];  // what fitted of "dos" stays, on a line of its own
  EXPECT_EQ(without_stamp(lines[2]), "Registro: 1 líneas descartadas");
  EXPECT_EQ(without_stamp(lines[3]), "tres");
  EXPECT_EQ(writer.dropped(), 1u);
  EXPECT_EQ(reports.taken().size(), 1u);
}

TEST(LogFile, WithoutAFolderTheConnectorRunsOnWithStandardErrorAlone) {
  TempDir dir;
  dir.write("ocupado", "un archivo, no una carpeta\n");
  struct Case {
    fs::path path;
    std::string line;
  } cases[] = {
      {dir.path() / "ocupado" / "velarix" / "connector.log",
       "No se pudo crear la carpeta del registro " + (dir.path() / "ocupado" / "velarix").string() +
           " (Not a directory): el registro va solo a la salida de error"},
      {fs::path(), "Sin archivo de registro (ni XDG_STATE_HOME ni HOME dan una carpeta): el registro va solo a la "
                   "salida de error"},
      {dir.path() / "nueva" / "velarix" / "connector.log",
       "Registro en " + (dir.path() / "nueva" / "velarix" / "connector.log").string()},
  };
  for (const auto& c : cases) {
    int devnull = ::open("/dev/null", O_WRONLY);
    {
      ConsoleView view(devnull);
      EXPECT_EQ(view.open_log_file(c.path, LOG_FILE_MAX_BYTES), c.line);
      view.add_log("una linea");
      EXPECT_TRUE(view.flush(2.0));
      EXPECT_EQ(view.dropped(), 0u);
      EXPECT_EQ(view.file_dropped(), 0u);
    }
    ::close(devnull);
  }
  auto written = lines_of(dir.path() / "nueva" / "velarix" / "connector.log");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(without_stamp(written[0]), "una linea");
}

TEST(LogFile, AfterAFailureTheFileIsLeftAloneForThePause) {
  TempDir dir;
  fs::path path = dir.path() / "connector.log";
  Reports reports;
  auto file = std::make_unique<RotatingFile>(path, LOG_FILE_MAX_BYTES, reports.sink(), 60.0);
  std::string error;
  ASSERT_TRUE(file->open(error)) << error;
  LineWriter writer(std::move(file));
  {
    FileSizeLimit full(0);
    writer.write("uno");
    EXPECT_TRUE(writer.flush(5.0));
  }
  fs::remove(path);
  writer.write("dos");  // the disk has room again, but is not asked before the pause is over
  EXPECT_TRUE(writer.flush(5.0));
  EXPECT_EQ(writer.dropped(), 2u);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(reports.taken().size(), 1u);
}

// The name is looked at again whenever the file is opened, as at start: a link put there while
// the connector runs is not followed either.
TEST(LogFile, ALinkPutAtTheNameWhileRunningIsNeverWrittenThrough) {
  TempDir dir;
  fs::path path = dir.path() / "connector.log";
  dir.write("settings.json", "{}");
  Reports reports;
  auto file = std::make_unique<RotatingFile>(path, LOG_FILE_MAX_BYTES, reports.sink(), 0.0);
  std::string error;
  ASSERT_TRUE(file->open(error)) << error;
  LineWriter writer(std::move(file));
  writer.write("uno");
  ASSERT_TRUE(writer.flush(5.0));
  fs::remove(path);
  fs::create_symlink(dir.path() / "settings.json", path);
  writer.write("dos");
  EXPECT_TRUE(writer.flush(5.0));
  EXPECT_EQ(dir.read("settings.json"), "{}");
  EXPECT_EQ(writer.dropped(), 1u);
  EXPECT_EQ(reports.taken(), std::vector<std::string>{"No se pudo escribir el registro " + path.string() +
                                                      " (es un enlace simbólico): se descartan líneas hasta que "
                                                      "vuelva a funcionar"});
}

TEST(LogFile, AStandardErrorNobodyReadsDoesNotHoldUpTheFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  fill_pipe(fds[1]);
  TempDir dir;
  fs::path path = dir.path() / "connector.log";
  {
    ConsoleView view(fds[1]);
    ASSERT_EQ(view.open_log_file(path, LOG_FILE_MAX_BYTES), "Registro en " + path.string());
    for (const char* text : {"uno", "dos", "tres"}) view.add_log(text);
    EXPECT_TRUE(wait_until([&] { return lines_of(path).size() == 3; }, 5.0));
    EXPECT_FALSE(view.flush(0.1));  // standard error is still stuck
  }
  std::vector<std::string> texts;
  for (const auto& line : lines_of(path)) texts.push_back(without_stamp(line));
  EXPECT_EQ(texts, (std::vector<std::string>{"uno", "dos", "tres"}));
  ::close(fds[0]);
  ::close(fds[1]);
}

// A headless connector's rows go to the log as well: the latency, which moves at nearly every
// ping, may take a line a minute, but a new quality word brings its latency along at once.
TEST(HeadlessRows, TheLatencyTakesALineAMinuteUnlessTheQualityChanges) {
  TempDir dir;
  fs::path path = dir.path() / "connector.log";
  ManualClock clock;
  int devnull = ::open("/dev/null", O_WRONLY);
  struct Step {
    double at;  // steady seconds
    const char* quality;
    std::optional<double> rtt_ms;
    std::vector<std::string> lines;
  } steps[] = {
      {0, "excelente", 12.4, {"Calidad: excelente", "Latencia: 12 ms"}},
      {1, "excelente", 13, {}},
      {30, "excelente", 1, {}},
      {59.9, "excelente", 14, {}},
      {60, "excelente", 15, {"Latencia: 15 ms"}},
      {61, "excelente", 16, {}},
      {70, "baja", 450, {"Calidad: baja", "Latencia: 450 ms"}},
      {71, "perdida", std::nullopt, {"Calidad: perdida", "Latencia: -"}},
      {72, "excelente", 10, {"Calidad: excelente", "Latencia: 10 ms"}},
      {200, "excelente", 10, {}},  // nothing changed, however long since the last line
      {201, "excelente", 11, {"Latencia: 11 ms"}},
  };
  std::vector<std::string> expected;
  {
    ConsoleView view(devnull, true, LOG_QUEUE_LINES, clock);
    ASSERT_EQ(view.open_log_file(path, LOG_FILE_MAX_BYTES), "Registro en " + path.string());
    for (const Step& s : steps) {
      clock.advance(s.at - clock.steady());
      view.set_quality(s.quality, s.rtt_ms);
      expected.insert(expected.end(), s.lines.begin(), s.lines.end());
    }
    EXPECT_TRUE(view.flush(5.0));
  }
  ::close(devnull);
  std::vector<std::string> texts;
  for (const auto& line : lines_of(path)) texts.push_back(without_stamp(line));
  EXPECT_EQ(texts, expected);
}
