// The real executable, copied alone into a folder with its settings.json, started and ended
// the way people run it; and its standard-error log, which must never hold it up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "app/console_view.hpp"
#include "app/process_control.hpp"
#include "server/device_sync.hpp"
#include "server/link_health.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

using namespace velarix;
using namespace velarix::test;
namespace fs = std::filesystem;

namespace {

std::string install_copy(const TempDir& dir, const std::string& settings) {
  fs::copy_file(VELARIX_CONNECTOR_EXE, dir.path() / "velarix-connector");
  dir.write("settings.json", settings);
  return (dir.path() / "velarix-connector").string();
}

// Run from another folder, so settings.json can only be found beside the executable.
const std::string ELSEWHERE = fs::temp_directory_path().string();

double seconds_to_exit(ChildProcess& child) {
  auto t0 = std::chrono::steady_clock::now();
  auto code = child.wait_for_exit(5.0);
  EXPECT_EQ(code, std::optional<int>(0)) << child.output();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The two ways the program runs: headless, and with its window on Qt's offscreen platform.
enum class Mode { headless, window };
const char* name(Mode m) { return m == Mode::headless ? "headless" : "window"; }

ChildProcess start(const std::string& exe, Mode mode, ChildProcess::Output output = ChildProcess::Output::read) {
  if (mode == Mode::headless) return ChildProcess({exe, "--headless"}, environment_without({}), ELSEWHERE, output);
  return ChildProcess({exe}, environment_without({"DISPLAY", "WAYLAND_DISPLAY"}, {{"QT_QPA_PLATFORM", "offscreen"}}),
                      ELSEWHERE, output);
}

// Whether the program loaded a Qt window platform, which only a QApplication does.
bool platform_loaded(const ChildProcess& child) {
  return read_file("/proc/" + std::to_string(child.pid()) + "/maps").find("/platforms/libq") != std::string::npos;
}

// A Socket.IO server that lets the connector in and then answers nothing more: the handshake
// and the namespace are accepted, every later request (the registration, the goodbye, the
// long poll, the health ping) is held until the test ends.
class HoldingServer {
 public:
  HoldingServer() {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) { this->serve(req, res); };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HoldingServer() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    const char* TEXT = "text/plain; charset=UTF-8";
    std::unique_lock lock(mutex_);
    if (req.path == "/socket.io/" && !req.has_param("sid")) {
      res.set_content(R"(0{"sid":"held","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})", TEXT);
      return;
    }
    if (req.path == "/socket.io/" && req.method == "POST" && req.body == "40" && !namespace_asked_) {
      namespace_asked_ = true;
      cv_.notify_all();
      res.set_content("ok", TEXT);
      return;
    }
    if (req.path == "/socket.io/" && req.method == "GET" && !namespace_answered_) {
      namespace_answered_ = true;
      cv_.wait(lock, [this] { return namespace_asked_ || released_; });
      res.set_content(R"(40{"sid":"ns"})", TEXT);
      return;
    }
    cv_.wait(lock, [this] { return released_; });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool namespace_asked_ = false;
  bool namespace_answered_ = false;
  bool released_ = false;
};

}  // namespace

TEST(Process, WithoutDisplaySwitchesToHeadlessAndEndsOnSigterm) {
  TempDir dir;
  auto exe = install_copy(dir, "{}");
  ChildProcess child({exe}, environment_without({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}), ELSEWHERE);
  ASSERT_TRUE(wait_until([&] { return child.output_has("Config sin serverUrl"); }, 10)) << child.output();
  EXPECT_TRUE(child.output_has("Sin pantalla disponible: se ejecuta sin ventana\n"));
  EXPECT_FALSE(platform_loaded(child));
  child.signal(SIGTERM);
  EXPECT_LT(seconds_to_exit(child), 1.0);
}

TEST(Process, ADisplayThatCannotBeOpenedFallsBackToHeadless) {
  TempDir dir;
  auto exe = install_copy(dir, "{}");
  // A display number with no server behind it, as after a closed remote session.
  ChildProcess child({exe}, environment_without({"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, {{"DISPLAY", ":87"}}), ELSEWHERE);
  ASSERT_TRUE(wait_until([&] { return child.output_has("Config sin serverUrl"); }, 10)) << child.output();
  EXPECT_TRUE(child.output_has("No se pudo abrir la ventana (")) << child.output();
  EXPECT_TRUE(child.output_has("): se ejecuta sin ventana\n")) << child.output();
  child.signal(SIGTERM);
  EXPECT_LT(seconds_to_exit(child), 1.0);
}

TEST(Process, WindowOnOffscreenEndsOnSigintWhileLoopsSleep) {
  TempDir dir;
  // Nothing listens there: the loops spend their time in pauses after refused calls.
  auto exe = install_copy(dir, R"({"serverUrl": "http://127.0.0.1:1/", "devices": 5})");
  ChildProcess child({exe}, environment_without({"DISPLAY", "WAYLAND_DISPLAY"}, {{"QT_QPA_PLATFORM", "offscreen"}}),
                     ELSEWHERE);
  // The window's log lines reach standard error too.
  EXPECT_TRUE(wait_until([&] { return child.output_has("devices no es una lista de objetos; se usa una lista vacía\n"); }, 5))
      << child.output();
  // By then the first ping was refused and every loop is in its pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_FALSE(child.wait_for_exit(0).has_value()) << child.output();
  child.signal(SIGINT);
  EXPECT_LT(seconds_to_exit(child), 1.0);
  EXPECT_FALSE(child.output_has("Sin pantalla"));
  EXPECT_FALSE(child.output_has("No se pudo abrir la ventana"));
}

TEST(Process, HeadlessWritesRowChangesToStandardError) {
  httplib::Server server;
  server.Get("/api/system/status", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  TempDir dir;
  auto exe = install_copy(dir, R"({"serverUrl": "http://127.0.0.1:)" + std::to_string(port) + R"(/"})");
  ChildProcess child({exe, "--headless"}, environment_without({}), ELSEWHERE);
  EXPECT_TRUE(wait_until([&] { return child.output_has("Latencia: "); }, 10)) << child.output();
  std::string out = child.output();
  EXPECT_NE(out.find("Servidor: http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Estado: conectado\n"), std::string::npos) << out;
  // The first ping's rows; a loaded machine may take longer than loopback usually does, so the
  // word is the one that round trip earns.
  auto latency_at = out.find("Latencia: ");
  auto ms_at = out.find(" ms\n", latency_at);
  ASSERT_NE(ms_at, std::string::npos) << out;
  double ms = std::stod(out.substr(latency_at + 10, ms_at - latency_at - 10));
  EXPECT_NE(out.find("Calidad: " + server::compute_quality(ms, true) + "\n"), std::string::npos) << out;
  EXPECT_FALSE(platform_loaded(child));
  child.signal(SIGTERM);
  EXPECT_LT(seconds_to_exit(child), 1.0);
  server.stop();
  serving.join();
}

TEST(Process, AReaderOfStandardErrorThatGoesAwayCostsOnlyLines) {
  TempDir dir;
  // Nothing listens there: every attempt, one each 2 s, logs a line.
  auto exe = install_copy(dir, R"({"serverUrl": "http://127.0.0.1:1"})");
  ChildProcess child({exe, "--headless"}, environment_without({}), ELSEWHERE);
  ASSERT_TRUE(wait_until([&] { return child.output_has("Socket error: "); }, 10)) << child.output();
  child.close_output();  // as `velarix-connector --headless 2>&1 | head -1`
  // Two more attempts write into the closed pipe.
  EXPECT_EQ(child.wait_for_exit(4.5), std::nullopt);
  child.signal(SIGTERM);
  EXPECT_LT(seconds_to_exit(child), 1.0);
}

TEST(Process, AStandardErrorNobodyReadsDoesNotHoldUpTheEnd) {
  for (Mode mode : {Mode::headless, Mode::window}) {
    SCOPED_TRACE(name(mode));
    TempDir dir;
    auto exe = install_copy(dir, "{}");
    auto child = start(exe, mode, ChildProcess::Output::full);
    // By now the first log lines wait for room that never comes.
    ASSERT_EQ(child.wait_for_exit(1.0), std::nullopt);
    child.signal(SIGTERM);
    EXPECT_LT(seconds_to_exit(child), 1.0);
  }
}

TEST(Process, EndsWithinASecondWhileTheServerHoldsEveryRequest) {
  for (Mode mode : {Mode::headless, Mode::window}) {
    SCOPED_TRACE(name(mode));
    HoldingServer server;
    TempDir dir;
    auto exe = install_copy(dir, R"({"serverUrl": ")" + server.url() + R"("})");
    auto child = start(exe, mode);
    ASSERT_TRUE(wait_until([&] { return child.output_has("Registrado con el servidor\n"); }, 10)) << child.output();
    // Connected, with the registration held: the goodbye queues behind it and gets no answer.
    child.signal(SIGTERM);
    EXPECT_LT(seconds_to_exit(child), 1.0);
  }
}

// ---- the standard-error log in-process

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(StandardErrorLog, LinesBeyondAFullQueueAreCountedAndReportedOnceWritingWorksAgain) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fill_pipe(fds[1]);
  std::string received;
  std::uint64_t dropped = 0;
  {
    ConsoleView view(fds[1], false, 4);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) view.add_log("linea " + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));  // never waited for room

    std::thread reader([&] {
      char buf[4096];
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(view.flush(5.0));
    view.add_log("despues");
    EXPECT_TRUE(view.flush(5.0));
    dropped = view.dropped();
    close(fds[1]);  // the writer is idle; its end goes, and the reader sees the end of the pipe
    reader.join();
  }
  close(fds[0]);

  auto start = received.find_first_not_of('.');
  ASSERT_NE(start, std::string::npos);
  auto lines = split_lines(received.substr(start));
  // What fitted in the queue arrives in order; every gap is told in one line with its size (a
  // slow machine may see more than one gap while the queue is still being filled), and what
  // came after the gaps follows.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "despues");
  int next = 0;
  std::uint64_t told = 0;
  std::size_t kept = 0;
  const std::string gap = "Registro: ";
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind(gap, 0) == 0) {
      told += std::stoull(lines[i].substr(gap.size()));
      EXPECT_NE(lines[i].find(" líneas descartadas"), std::string::npos) << lines[i];
      continue;
    }
    ASSERT_EQ(lines[i].rfind("linea ", 0), 0u) << lines[i];
    int n = std::stoi(lines[i].substr(6));
    EXPECT_GT(n, next - 1) << "out of order: " << lines[i];
    next = n + 1;
    ++kept;
  }
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, 19u);
  EXPECT_EQ(told, 20 - kept);
  EXPECT_EQ(dropped, 20 - kept);
}

TEST(StandardErrorLog, AReaderThatWentAwayCostsOnlyLines) {
  signal(SIGPIPE, SIG_IGN);  // as the program does first thing
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  {
    ConsoleView view(fds[1], true);
    view.set_status(true);
    view.add_log("uno");
    EXPECT_TRUE(view.flush(2.0));
    EXPECT_EQ(view.dropped(), 2u);
  }
  close(fds[1]);
}

// ---- one connector per settings file

TEST(Process, ASecondCopyOnTheSameSettingsLeavesAndACrashedFirstNeverBlocksANewOne) {
  // The two ways to name the settings: settings.json beside the executable, with the first copy
  // headless; and --settings, with the first copy in its window, and the second naming the file
  // relative to its working folder.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "--settings" : "beside the executable");
    TempDir dir;
    auto exe = install_copy(dir, "{}");
    dir.write("sala.json", R"({"devices": 5})");
    fs::path settings = fs::canonical(dir.path()) / (named ? "sala.json" : "settings.json");
    auto args = [&](const std::string& spelling) {
      std::vector<std::string> argv{exe};
      if (named) argv.insert(argv.end(), {"--settings", spelling});
      return argv;
    };
    auto headless = [&](std::vector<std::string> argv) {
      argv.push_back("--headless");
      return argv;
    };
    ChildProcess first(named ? args(settings.string()) : headless(args("")),
                       environment_without({"DISPLAY", "WAYLAND_DISPLAY"}, {{"QT_QPA_PLATFORM", "offscreen"}}),
                       ELSEWHERE);
    ASSERT_TRUE(wait_until([&] { return first.output_has("Config sin serverUrl"); }, 10)) << first.output();
    // The window's run reads the named file too.
    EXPECT_EQ(first.output_has("Error en " + settings.string() + ": devices no es una lista"), named) << first.output();

    ChildProcess second(headless(args("sala.json")), environment_without({}), dir.path().string());
    EXPECT_EQ(second.wait_for_exit(5.0), std::optional<int>(EXIT_SETTINGS_IN_USE));
    wait_until([&] { return second.output_has("\n"); }, 2);  // the reader may lag behind the exit
    EXPECT_EQ(second.output(), "Otra copia del conector ya usa " + settings.string() + " (pid " +
                                   std::to_string(first.pid()) + "); esta copia termina\n");

    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait_for_exit(5.0).has_value());
    ChildProcess third(headless(args(settings.string())), environment_without({}), ELSEWHERE);
    EXPECT_TRUE(wait_until([&] { return third.output_has("Config sin serverUrl"); }, 10)) << third.output();
    EXPECT_EQ(dir.read(settings.filename().string() + ".lock"), std::to_string(third.pid()) + "\n");
    third.signal(SIGTERM);
    EXPECT_LT(seconds_to_exit(third), 1.0);
  }
}

TEST(Process, ASecondCopyInItsWindowShowsABoxThatNamesTheSettingsAndThePid) {
  // Started from the menu while the service runs, a copy's standard error goes nowhere: only a
  // copy that would open a window shows the box, and every copy still leaves with 75. On the
  // offscreen platform the box closes once it is up, with its text on standard error.
  TempDir dir;
  auto exe = install_copy(dir, "{}");
  fs::path settings = fs::canonical(dir.path()) / "settings.json";
  ChildProcess first({exe, "--headless"}, environment_without({}), ELSEWHERE);
  ASSERT_TRUE(wait_until([&] { return first.output_has("Config sin serverUrl"); }, 10)) << first.output();
  const std::string line = "Otra copia del conector ya usa " + settings.string() + " (pid " +
                           std::to_string(first.pid()) + "); esta copia termina\n";
  const std::string box = "Cuadro de mensaje: Otra copia del conector ya est\xC3\xA1 en marcha (pid " +
                          std::to_string(first.pid()) + ") con el archivo de configuraci\xC3\xB3n\n" +
                          settings.string() + "\n\nEsta copia se cierra.\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool box;
  } cases[] = {
      {"window", {}, {{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {"--headless", {"--headless"}, {{"QT_QPA_PLATFORM", "offscreen"}}, false},
      {"no display", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess second(argv, environment_without({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, c.env), ELSEWHERE);
    EXPECT_EQ(second.wait_for_exit(10.0), std::optional<int>(EXIT_SETTINGS_IN_USE)) << second.output();
    wait_until([&] { return second.output_has(c.box ? "se cierra.\n" : "\n"); }, 2);
    EXPECT_EQ(second.output(), c.box ? line + box : line);
  }
  first.signal(SIGTERM);
  EXPECT_LT(seconds_to_exit(first), 1.0);
}

TEST(SettingsLock, HeldUntilReleasedAndTakenOnlyWhenThereAreSettings) {
  TempDir dir;
  fs::path settings = dir.path() / "settings.json";
  // No settings, nothing a second copy could do twice: no lock, no line, no file.
  SettingsLock none = lock_settings(settings);
  EXPECT_EQ(none.state(), SettingsLock::State::unchecked);
  EXPECT_TRUE(none.line().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));

  for (const char* file : {"config.json", "settings.json"}) {
    SCOPED_TRACE(file);
    dir.write(file, "{}");
    SettingsLock first = lock_settings(settings);
    EXPECT_EQ(first.state(), SettingsLock::State::held);
    EXPECT_TRUE(first.line().empty());
    // Another open of the lock file is another holder, as another process would be.
    SettingsLock second = lock_settings(settings);
    EXPECT_EQ(second.state(), SettingsLock::State::in_use);
    EXPECT_EQ(second.line(), "Otra copia del conector ya usa " + settings.string() + " (pid " +
                                 std::to_string(getpid()) + "); esta copia termina");
  }
  EXPECT_EQ(lock_settings(settings).state(), SettingsLock::State::held);  // released with its holder
}

TEST(SettingsLock, WhatIsNotAPlainFileOfItsOwnIsRefusedAndLeftAsItWas) {
  // The lock file's name is known to whoever can write in the folder: what stands there is
  // never followed, truncated or written into.
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;
  } cases[] = {
      {"a link to the settings", [](const TempDir& d) { fs::create_symlink("settings.json", d.path() / "settings.json.lock"); }},
      {"a link to another file", [](const TempDir& d) { fs::create_symlink(d.path() / "notas.txt", d.path() / "settings.json.lock"); }},
      {"a dangling link", [](const TempDir& d) { fs::create_symlink(d.path() / "nuevo.txt", d.path() / "settings.json.lock"); }},
      {"a hard link to the settings", [](const TempDir& d) { fs::create_hard_link(d.path() / "settings.json", d.path() / "settings.json.lock"); }},
      {"a FIFO", [](const TempDir& d) { ASSERT_EQ(mkfifo((d.path() / "settings.json.lock").c_str(), 0644), 0); }},
      {"a folder", [](const TempDir& d) { fs::create_directory(d.path() / "settings.json.lock"); }},
  };
  const char* reasons[] = {"es un enlace simbólico", "es un enlace simbólico", "es un enlace simbólico",
                           "es un enlace duro a otro archivo", "no es un archivo normal", "no es un archivo normal"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    TempDir dir;
    dir.write("settings.json", R"({"serverUrl": "http://srv"})");
    dir.write("notas.txt", "no borrar");
    cases[i].make(dir);
    fs::path settings = dir.path() / "settings.json";
    SettingsLock lock = lock_settings(settings);
    EXPECT_EQ(lock.state(), SettingsLock::State::refused);
    EXPECT_EQ(lock.line(), "No se usa " + settings.string() + ".lock (" + reasons[i] +
                               "): esta copia termina; borre ese archivo para iniciar el conector");
    EXPECT_EQ(dir.read("settings.json"), R"({"serverUrl": "http://srv"})");
    EXPECT_EQ(dir.read("notas.txt"), "no borrar");
    EXPECT_FALSE(dir.exists("nuevo.txt"));
  }
}

TEST(SettingsLock, ThePidGoesOnlyIntoALockFileAConnectorMade) {
  struct Case {
    const char* before;  // the lock file found, or null: none
    bool pid_written;
  } cases[] = {{nullptr, true}, {"", true}, {"4127\n", true}, {"apuntes de la sala\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(none)");
    TempDir dir;
    dir.write("settings.json", "{}");
    if (c.before) dir.write("settings.json.lock", c.before);
    SettingsLock lock = lock_settings(dir.path() / "settings.json");
    EXPECT_EQ(lock.state(), SettingsLock::State::held);
    EXPECT_EQ(dir.read("settings.json.lock"), c.pid_written ? std::to_string(getpid()) + "\n" : c.before);
    // The second copy learns the holder from the system, whatever the file holds.
    EXPECT_NE(lock_settings(dir.path() / "settings.json").line().find("(pid " + std::to_string(getpid()) + ")"),
              std::string::npos);
  }
}

TEST(Process, ALockFileThatIsALinkEndsTheCopyAndTheSettingsSurvive) {
  TempDir dir;
  auto exe = install_copy(dir, R"({"serverUrl": "http://127.0.0.1:1"})");
  fs::create_symlink("settings.json", dir.path() / "settings.json.lock");
  ChildProcess child({exe, "--headless", "--settings", (dir.path() / "settings.json").string()}, environment_without({}),
                     ELSEWHERE);
  EXPECT_EQ(child.wait_for_exit(5.0), std::optional<int>(EXIT_LOCK_REFUSED)) << child.output();
  wait_until([&] { return child.output_has("\n"); }, 2);
  EXPECT_EQ(child.output(), "No se usa " + (fs::canonical(dir.path()) / "settings.json.lock").string() +
                                " (es un enlace simbólico): esta copia termina; borre ese archivo para iniciar el conector\n");
  EXPECT_EQ(dir.read("settings.json"), R"({"serverUrl": "http://127.0.0.1:1"})");
}

TEST(Process, ALockFileLeftByRootStillKeepsTwoCopiesApart) {
  // One `sudo` run leaves a lock file that other users may open only for reading; the lock
  // needs no more. Tests run as root here, so the two copies run as nobody.
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as nobody";
  TempDir dir;
  auto exe = install_copy(dir, "{}");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  dir.write("settings.json.lock", "1\n");  // root's copy, long gone
  fs::path settings = fs::canonical(dir.path()) / "settings.json";
  std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     exe, "--headless", "--settings", settings.string()};
  // A state folder of nobody's own for the log file, as a real user has: root's HOME is not.
  fs::create_directory(dir.path() / "state");
  fs::permissions(dir.path() / "state", fs::perms::all);
  ChildProcess first(as_nobody, environment_without({}, {{"XDG_STATE_HOME", (dir.path() / "state").string()}}), ELSEWHERE);
  ASSERT_TRUE(wait_until([&] { return first.output_has("Config sin serverUrl"); }, 10)) << first.output();
  EXPECT_FALSE(first.output_has("No se pudo")) << first.output();
  ChildProcess second(as_nobody, environment_without({}), ELSEWHERE);
  EXPECT_EQ(second.wait_for_exit(5.0), std::optional<int>(EXIT_SETTINGS_IN_USE)) << second.output();
  wait_until([&] { return second.output_has("\n"); }, 2);
  // setpriv runs the connector in its own process: the pid is the first copy's.
  EXPECT_EQ(second.output(), "Otra copia del conector ya usa " + settings.string() + " (pid " +
                                 std::to_string(first.pid()) + "); esta copia termina\n");
  EXPECT_EQ(dir.read("settings.json.lock"), "1\n");
  first.signal(SIGTERM);
  EXPECT_LT(seconds_to_exit(first), 1.0);
}

// ---- settings that are not a file

TEST(Process, SettingsThatAreNotARegularFileAreReportedAndTheProcessStillEndsOnASignal) {
  struct Case {
    const char* file;
    bool fifo;  // else a link to /dev/zero
  } cases[] = {{"settings.json", true}, {"config.json", true}, {"settings.json", false}, {"config.json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.fifo ? " FIFO" : " -> /dev/zero"));
    TempDir dir;
    fs::copy_file(VELARIX_CONNECTOR_EXE, dir.path() / "velarix-connector");
    fs::path file = fs::canonical(dir.path()) / c.file;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    } else {
      fs::create_symlink("/dev/zero", file);
    }
    ChildProcess child({(dir.path() / "velarix-connector").string(), "--headless"}, environment_without({}), ELSEWHERE);
    EXPECT_TRUE(wait_until([&] { return child.output_has("Config sin serverUrl"); }, 5)) << child.output();
    EXPECT_TRUE(child.output_has("Error en " + file.string() +
                                 ": no se pudo leer (no es un archivo normal); se usa una configuración vacía\n"))
        << child.output();
    child.signal(SIGTERM);
    EXPECT_LT(seconds_to_exit(child), 1.0);
    EXPECT_EQ(fs::status(file).type(), c.fifo ? fs::file_type::fifo : fs::file_type::character);  // never migrated
  }
}

// ---- the open-file limit

TEST(Process, StartsWithTheSoftOpenFileLimitRaisedToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  // The child inherits a soft limit below the hard one, as on a usual desktop.
  rlimit lowered = own;
  lowered.rlim_cur = own.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  TempDir dir;
  auto exe = install_copy(dir, "{}");
  ChildProcess child({exe, "--headless"}, environment_without({}), ELSEWHERE);
  setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(wait_until([&] { return child.output_has("Config sin serverUrl"); }, 10)) << child.output();
  std::istringstream limits(read_file("/proc/" + std::to_string(child.pid()) + "/limits"));
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(own.rlim_max)) << line;
  EXPECT_EQ(hard, std::to_string(own.rlim_max)) << line;
  EXPECT_FALSE(child.output_has("No se pudo subir")) << child.output();
  child.signal(SIGTERM);
  EXPECT_LT(seconds_to_exit(child), 1.0);
}

// ---- the command line

TEST(CommandLine, WhatIsNotUnderstoodIsRefusedWithAShortUsageBeforeAnythingStarts) {
  TempDir dir;
  auto exe = install_copy(dir, "{}");
  fs::create_directory(dir.path() / "carpeta");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--setings", "x.json"}, "argumento desconocido: --setings"},
      {{"--headless", "sala.json"}, "argumento desconocido: sala.json"},
      {{"-platform", "offscreen"}, "argumento desconocido: -platform"},
      {{"--Headless"}, "argumento desconocido: --Headless"},
      {{"--settings"}, "--settings necesita la ruta de un archivo"},
      {{"--settings", "--headless"}, "--settings necesita la ruta de un archivo"},
      {{"--settings="}, "--settings necesita la ruta de un archivo"},
      {{"--settings", (dir.path() / "carpeta").string()}, "--settings espera un archivo, no una carpeta: "},
      {{"--settings", "a.json", "--settings", "b.json"}, "--settings se da una sola vez"},
      {{"--init"}, "--init necesita la URL del servidor"},
      {{"--init", "--headless"}, "--init necesita la URL del servidor"},
      {{"--init", "ftp://srv"}, "--init necesita una URL http:// o https:// con el servidor: ftp://srv"},
      {{"--init", "srv 2:3000"}, "--init necesita una URL http:// o https:// con el servidor: srv 2:3000"},
      {{"--init", "http://"}, "--init necesita una URL http:// o https:// con el servidor: http://"},
      {{"--init", "http://a", "--init", "http://b"}, "--init se da una sola vez"},
      {{"--init", "http://srv", "--instance"}, "--instance necesita un identificador"},
      {{"--instance", "sala"}, "--instance va con --init"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildProcess child(argv, environment_without({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}), dir.path().string());
    EXPECT_EQ(child.wait_for_exit(5.0), std::optional<int>(EXIT_USAGE)) << child.output();
    wait_until([&] { return child.output_has("[--help]\n"); }, 2);  // the reader may lag behind the exit
    EXPECT_TRUE(child.output_has("velarix-connector: " + c.says)) << child.output();
    EXPECT_TRUE(child.output_has(
        "\nuso: velarix-connector [--headless] [--settings ARCHIVO] [--init URL [--instance ID]] [--version] [--help]\n"))
        << child.output();
    // Refused before the settings were looked at: no lock, nothing logged, nothing written.
    EXPECT_FALSE(child.output_has("Config sin serverUrl")) << child.output();
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json.lock"));
    EXPECT_EQ(dir.read("settings.json"), "{}");
  }
}

TEST(CommandLine, HelpListsEveryOptionAndTheAcceptedFormsStillWork) {
  TempDir dir;
  auto exe = install_copy(dir, "{}");
  ChildProcess help({exe, "--help"}, environment_without({}), ELSEWHERE);
  EXPECT_EQ(help.wait_for_exit(5.0), std::optional<int>(0));
  wait_until([&] { return help.output_has("no con opciones de Qt.\n"); }, 2);  // the reader may lag behind the exit
  for (const char* option : {"--headless", "--settings ARCHIVO", "--init URL", "--instance ID", "--version", "-h,--help",
                             "QT_QPA_PLATFORM"})
    EXPECT_TRUE(help.output_has(option)) << option << "\n" << help.output();
  ChildProcess version({exe, "--version"}, environment_without({}), ELSEWHERE);
  EXPECT_EQ(version.wait_for_exit(5.0), std::optional<int>(0));
  EXPECT_TRUE(std::regex_match(version.output(), std::regex("velarix-connector [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.output();

  dir.write("sala.json", "{}");
  for (const std::string& form : {std::string("--settings=sala.json"), std::string("--settings sala.json")}) {
    SCOPED_TRACE(form);
    std::vector<std::string> argv{exe, "--headless"};
    if (form.find('=') != std::string::npos) {
      argv.push_back(form);
    } else {
      argv.push_back("--settings");
      argv.push_back("sala.json");
    }
    ChildProcess child(argv, environment_without({}), dir.path().string());
    ASSERT_TRUE(wait_until([&] { return child.output_has("Config sin serverUrl"); }, 10)) << child.output();
    EXPECT_TRUE(fs::exists(dir.path() / "sala.json.lock"));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for_exit(5.0), std::optional<int>(0)) << child.output();
  }
}

// ---- the log file

TEST(LogFileProcess, EveryLineOfStandardErrorAlsoGoesToTheStateFolderWithItsDateAndTime) {
  for (Mode mode : {Mode::headless, Mode::window}) {
    SCOPED_TRACE(name(mode));
    TempDir dir, state;
    auto exe = install_copy(dir, "{}");
    std::map<std::string, std::string> add{{"XDG_STATE_HOME", state.path().string()}};
    std::vector<std::string> drop;
    std::vector<std::string> argv{exe, "--headless"};
    if (mode == Mode::window) {
      add["QT_QPA_PLATFORM"] = "offscreen";
      drop = {"DISPLAY", "WAYLAND_DISPLAY"};
      argv.pop_back();
    }
    ChildProcess child(argv, environment_without(drop, add), ELSEWHERE);
    ASSERT_TRUE(wait_until([&] { return child.output_has("Config sin serverUrl"); }, 10)) << child.output();
    child.signal(SIGTERM);
    EXPECT_LT(seconds_to_exit(child), 1.0);

    fs::path log = state.path() / "velarix" / "connector.log";
    auto said = split_lines(child.output());
    std::vector<std::string> filed;
    static const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    for (const auto& line : split_lines(read_file(log))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
      filed.push_back(m[1]);
    }
    // Standard error keeps its lines as they were, without the date; the file has the same ones.
    EXPECT_EQ(filed, said);
    auto where = std::find(said.begin(), said.end(), "Registro en " + log.string());
    ASSERT_NE(where, said.end()) << child.output();
    EXPECT_LT(where, std::find(said.begin(), said.end(), "Config sin serverUrl"));
    if (mode == Mode::headless) {
      EXPECT_EQ(where, said.begin());
    }
  }
}

TEST(LogFileProcess, AStateFolderThatMayNotBeWrittenIsSaidOnceAndTheConnectorRunsOn) {
  // Root writes anywhere, so as root the connector runs as nobody in root's folders.
  bool as_root = geteuid() == 0;
  if (as_root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run as nobody";
  TempDir dir, state;
  auto exe = install_copy(dir, "{}");
  fs::create_directories(state.path() / "velarix");
  const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& p : {dir.path(), state.path(), state.path() / "velarix"}) fs::permissions(p, open_to_all);
  if (!as_root) fs::permissions(state.path() / "velarix", fs::perms::owner_write, fs::perm_options::remove);
  std::vector<std::string> argv{exe, "--headless"};
  if (as_root) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  ChildProcess child(argv, environment_without({}, {{"XDG_STATE_HOME", state.path().string()}}), ELSEWHERE);
  ASSERT_TRUE(wait_until([&] { return child.output_has("Config sin serverUrl"); }, 10)) << child.output();
  fs::path log = state.path() / "velarix" / "connector.log";
  EXPECT_EQ(split_lines(child.output()).front(), "No se pudo abrir el registro " + log.string() +
                                                     " (Permission denied): el registro va solo a la salida de error");
  child.signal(SIGTERM);
  EXPECT_LT(seconds_to_exit(child), 1.0);
  EXPECT_FALSE(fs::exists(log));
}

// What stands at the log's names is not trusted: a link would carry the log into whatever it
// names (the settings, whose next read would fail), and a FIFO would hold the start inside
// `open`, with the stop signals blocked and the settings lock held.
TEST(LogFileProcess, WhatIsNotAPlainFileOfItsOwnAtTheLogsNamesIsSaidOnceAndLeftAsItWas) {
  using Make = std::function<void(const fs::path& at, const fs::path& settings)>;
  const Make fifo = [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); };
  const Make symlink = [](const fs::path& at, const fs::path& settings) { fs::create_symlink(settings, at); };
  const Make hard_link = [](const fs::path& at, const fs::path& settings) { fs::create_hard_link(settings, at); };
  const Make folder = [](const fs::path& at, const fs::path&) { fs::create_directory(at); };
  struct Case {
    const char* what;
    const char* name;
    Make make;
    fs::file_type type;  // what stays at the name
    const char* reason;
  } cases[] = {
      {"a FIFO", "connector.log", fifo, fs::file_type::fifo, "no es un archivo normal"},
      {"a link to the settings", "connector.log", symlink, fs::file_type::symlink, "es un enlace simbólico"},
      {"a hard link to the settings", "connector.log", hard_link, fs::file_type::regular, "es un enlace duro a otro archivo"},
      {"a folder", "connector.log", folder, fs::file_type::directory, "no es un archivo normal"},
      {"a link to the settings as the older file", "connector.log.1", symlink, fs::file_type::symlink,
       "es un enlace simbólico"},
      {"a hard link to the settings as the older file", "connector.log.1", hard_link, fs::file_type::regular,
       "es un enlace duro a otro archivo"},
      {"a FIFO as the older file", "connector.log.1", fifo, fs::file_type::fifo, "no es un archivo normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, state;
    auto exe = install_copy(dir, "{}");
    fs::path settings = fs::canonical(dir.path()) / "settings.json";
    fs::path folder = state.path() / "velarix";
    fs::create_directories(folder);
    c.make(folder / c.name, settings);
    ChildProcess child({exe, "--headless"}, environment_without({}, {{"XDG_STATE_HOME", state.path().string()}}),
                       ELSEWHERE);
    EXPECT_TRUE(wait_until([&] { return child.output_has("Config sin serverUrl"); }, 5)) << child.output();
    auto said = split_lines(child.output());
    std::string refusal = "No se usa el registro " + (folder / c.name).string() + " (" + c.reason +
                          "): el registro va solo a la salida de error";
    EXPECT_EQ(said.empty() ? "" : said.front(), refusal);
    EXPECT_EQ(std::count(said.begin(), said.end(), refusal), 1);
    child.signal(SIGTERM);
    EXPECT_LT(seconds_to_exit(child), 1.0);
    // Nothing written anywhere: the settings are read as they were, and only what the case
    // made is in the log's folder.
    EXPECT_EQ(dir.read("settings.json"), "{}");
    EXPECT_EQ(fs::symlink_status(folder / c.name).type(), c.type);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

// A process started with a standard stream closed (`2>&-`) would hand its descriptor to the
// first file it opens, the lock file, and every line for standard error would land there.
TEST(LogFileProcess, StartedWithItsStandardStreamsClosedItWritesIntoNoFileButTheLog) {
  for (const char* closing : {"2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    TempDir dir, state;
    auto exe = install_copy(dir, "{}");
    fs::path log = state.path() / "velarix" / "connector.log";
    ChildProcess child({"/bin/sh", "-c", std::string("exec \"$0\" --headless ") + closing, exe},
                       environment_without({}, {{"XDG_STATE_HOME", state.path().string()}}), ELSEWHERE);
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("Config sin serverUrl") != std::string::npos; }, 10))
        << read_file(log);
    std::string pid = std::to_string(child.pid());
    std::error_code ec;  // no descriptor 2 at all fails too
    EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/fd/2", ec), fs::path("/dev/null"));
    child.signal(SIGTERM);
    EXPECT_LT(seconds_to_exit(child), 1.0);
    EXPECT_EQ(dir.read("settings.json.lock"), pid + "\n");
    EXPECT_EQ(dir.read("settings.json"), "{}");
    auto filed = split_lines(read_file(log));
    ASSERT_FALSE(filed.empty());
    EXPECT_NE(filed.front().find(" Registro en " + log.string()), std::string::npos) << filed.front();
  }
}

// ---- the first run without a window

TEST(FirstRun, HeadlessWithoutAServerSaysWhichFileToWriteAndHow) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "--settings" : "beside the executable");
    TempDir dir;
    fs::copy_file(VELARIX_CONNECTOR_EXE, dir.path() / "velarix-connector");
    fs::path file = fs::canonical(dir.path()) / (named ? "sala.json" : "settings.json");
    std::vector<std::string> argv{(dir.path() / "velarix-connector").string(), "--headless"};
    if (named) argv.insert(argv.end(), {"--settings", file.string()});
    ChildProcess child(argv, environment_without({}), ELSEWHERE);
    const std::string hint = "Config sin serverUrl\nSin servidor: escriba serverUrl en " + file.string() +
                             " (formato en docs/settings.md) o ejecute velarix-connector " +
                             (named ? "--settings " + file.string() + " " : std::string()) +
                             "--init URL_DEL_SERVIDOR [--instance ID]\n";
    EXPECT_TRUE(wait_until([&] { return child.output_has(hint); }, 10)) << child.output();
    child.signal(SIGTERM);
    EXPECT_LT(seconds_to_exit(child), 1.0);
  }
}

TEST(FirstRun, InitWritesTheServerKeepsTheRestAndSaysWhere) {
  struct Case {
    const char* what;
    const char* before;  // settings.json beside the copy, or null
    std::vector<std::string> args;
    int code;
    std::string file;  // relative to the copy's folder
    std::string after;
  } cases[] = {
      {"no file yet", nullptr, {"--init", "https://srv.example:3000/", "--instance", "sala"}, 0, "settings.json",
       "{\n  \"serverUrl\": \"https://srv.example:3000/\",\n  \"instanceId\": \"sala\"\n}"},
      {"devices kept", R"({"devices": [{"id": "a"}]})", {"--init", "http://srv"}, 0, "settings.json",
       "{\n  \"devices\": [\n    {\n      \"id\": \"a\"\n    }\n  ],\n  \"serverUrl\": \"http://srv\"\n}"},
      {"a named file in a new folder", nullptr, {"--settings", "nueva/sala.json", "--init", "http://srv"}, 0, "nueva/sala.json",
       "{\n  \"serverUrl\": \"http://srv\"\n}"},
      {"a file that cannot be read", R"({"devices": )", {"--init", "http://srv"}, EXIT_CANNOT_WRITE, "settings.json",
       R"({"devices": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto exe = install_copy(dir, c.before ? c.before : "");
    if (!c.before) fs::remove(dir.path() / "settings.json");
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv, environment_without({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}), dir.path().string());
    EXPECT_EQ(child.wait_for_exit(5.0), std::optional<int>(c.code)) << child.output();
    fs::path file = fs::canonical(dir.path()) / c.file;
    wait_until([&] { return child.output_has("\n"); }, 2);
    if (c.code == 0) {
      EXPECT_EQ(child.output(), "Configuración guardada en " + file.string() + "\n");
    } else {
      EXPECT_TRUE(child.output_has("velarix-connector: No se escribe " + file.string() + " para no perder lo que tiene"))
          << child.output();
    }
    EXPECT_EQ(read_file(file), c.after);
    // It wrote under the settings lock, and let it go when it ended: nothing runs on the file.
    EXPECT_EQ(os::lock_settings(file).state(), SettingsLock::State::held);
  }
}

// ---- an installed copy

namespace {

// A copy of the connector under /usr, as the package installs it, removed with its folder.
struct CopyUnderUsr {
  fs::path dir;
  CopyUnderUsr() {
    dir = fs::path("/usr/local/lib") / ("velarix-test-" + std::to_string(getpid()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) fs::copy_file(VELARIX_CONNECTOR_EXE, dir / "velarix-connector", ec);
    if (ec) dir.clear();
  }
  ~CopyUnderUsr() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  std::string exe() const { return (dir / "velarix-connector").string(); }
};

}  // namespace

TEST(InstalledCopy, UsesTheUsersConfigurationFolderByItselfAndInitWritesThere) {
  CopyUnderUsr copy;
  if (copy.dir.empty()) GTEST_SKIP() << "needs to write a copy under /usr/local/lib";
  TempDir home;
  for (bool xdg : {false, true}) {
    SCOPED_TRACE(xdg ? "XDG_CONFIG_HOME" : "HOME");
    fs::path config = xdg ? home.path() / "conf" : home.path() / ".config";
    std::map<std::string, std::string> env{{"HOME", home.path().string()}};
    if (xdg) env["XDG_CONFIG_HOME"] = config.string();
    auto environment = environment_without({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME"}, env);
    const fs::path file = config / "velarix" / "settings.json";

    ChildProcess first({copy.exe(), "--headless"}, environment, ELSEWHERE);
    EXPECT_TRUE(wait_until([&] { return first.output_has("Sin servidor: escriba serverUrl en " + file.string() + " "); }, 10))
        << first.output();
    first.signal(SIGTERM);
    EXPECT_LT(seconds_to_exit(first), 1.0);
    EXPECT_FALSE(fs::exists(config)) << "a start without settings creates nothing";

    ChildProcess init({copy.exe(), "--init", "http://127.0.0.1:1", "--instance", "casa"}, environment, ELSEWHERE);
    EXPECT_EQ(init.wait_for_exit(5.0), std::optional<int>(0)) << init.output();
    wait_until([&] { return init.output_has("\n"); }, 2);
    EXPECT_EQ(init.output(), "Configuración guardada en " + file.string() + "\n");
    EXPECT_EQ(read_file(file), "{\n  \"serverUrl\": \"http://127.0.0.1:1\",\n  \"instanceId\": \"casa\"\n}");
    EXPECT_FALSE(fs::exists(copy.dir / "settings.json"));
  }
}
