// `--init` as scripts run it: several at once on one file, against a running copy, with URLs
// that carry secrets or control characters; and the server's URL as the running connector
// writes it for people. Portable: it runs under Wine as on Linux.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/process_control.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "util/json_reader.hpp"
#include "util/path_text.hpp"

using namespace velarix;
using namespace velarix::test;
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> no_display() {
  return environment_without({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
}

ChildProcess run_init(const fs::path& file, const std::string& url, const std::string& cwd) {
  return ChildProcess({VELARIX_CONNECTOR_EXE, "--settings", path_text(file), "--init", url}, no_display(), cwd);
}

// The serverUrl the file holds now, or "" when it holds none (or is being replaced).
std::string server_in(const fs::path& file) {
  try {
    Json value = read_json(read_file(file));
    return value.value("serverUrl", "");
  } catch (const std::exception&) {
    return {};
  }
}

// What is left in `dir` beside the settings and the lock: a temporary file, say.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = path_text(entry.path().filename());
    if (name != "settings.json" && name != "settings.json.lock") names.push_back(name);
  }
  return names;
}

}  // namespace

// Two scripts that set the server at the same moment: both say they saved it, one after the
// other, so the file holds the URL of the last to say so, and none says it for a URL that never
// landed (the last to take the settings lock wrote its pid into the lock file).
TEST(Init, TwoAtOnceNeverReportASaveThatDidNotLand) {
  constexpr int TRIALS = 30;
  for (int trial = 0; trial < TRIALS; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir dir;
    const fs::path file = fs::canonical(dir.path()) / "settings.json";
    // Every other trial the file is there already, with devices that must stay.
    bool existing = trial % 2 == 1;
    if (existing) dir.write("settings.json", R"({"devices": [{"id": "barra"}]})");
    const std::string urls[2] = {"http://uno.example:3000", "http://dos.example:3000"};
    std::unique_ptr<ChildProcess> runs[2];
    for (int i = 0; i < 2; ++i) runs[i] = std::make_unique<ChildProcess>(
        std::vector<std::string>{VELARIX_CONNECTOR_EXE, "--settings", path_text(file), "--init", urls[i]}, no_display(),
        path_text(dir.path()));
    std::optional<int> codes[2] = {runs[0]->wait_for_exit(30.0), runs[1]->wait_for_exit(30.0)};
    std::string said[2];
    for (int i = 0; i < 2; ++i) {
      wait_until([&] { return runs[i]->output_has("\n"); }, 2);
      said[i] = runs[i]->output();
    }
    // Neither is refused: the other --init had the file for a moment only, and was waited for.
    const std::string saved = "Configuración guardada en " + path_text(file) + "\n";
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(codes[i], std::optional<int>(0)) << said[i];
      EXPECT_EQ(said[i], saved);
    }
    // Whoever reported last holds the file; a run that reported success with the other's URL
    // in the file must have been followed by the other's own success.
    std::string held = server_in(file);
    for (int i = 0; i < 2; ++i) {
      if (codes[i] != 0 || held == urls[i]) continue;
      EXPECT_TRUE(codes[1 - i] == 0 && held == urls[1 - i])
          << urls[i] << " reported saved, the file holds \"" << held << "\", the other ended with "
          << codes[1 - i].value_or(-1) << ": " << said[1 - i];
    }
    fs::path lock_file = file;
    lock_file += ".lock";
    std::string last_pid = read_file(lock_file);
    while (!last_pid.empty() && (last_pid.back() == '\n' || last_pid.back() == '\r')) last_pid.pop_back();
    int last = last_pid == std::to_string(runs[0]->pid()) ? 0 : last_pid == std::to_string(runs[1]->pid()) ? 1 : -1;
    ASSERT_NE(last, -1) << "the lock file holds \"" << last_pid << "\"";
    EXPECT_EQ(held, urls[last]) << "the last to take the lock was " << urls[last];
    if (existing) {
      EXPECT_NE(read_file(file).find("\"barra\""), std::string::npos) << read_file(file);
    }
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    if (HasFailure()) break;  // one trial's story is enough
  }
}

TEST(Init, RefusedWhileARunningCopyHoldsTheSettingsAndWritesOnceItHasEnded) {
  TempDir dir;
  dir.write("settings.json", R"({"serverUrl": "http://127.0.0.1:1", "instanceId": "sala"})");
  const fs::path file = fs::canonical(dir.path()) / "settings.json";
  TempDir state;
  ChildProcess running({VELARIX_CONNECTOR_EXE, "--headless", "--settings", path_text(file)},
                       environment_without({}, {{"XDG_STATE_HOME", path_text(state.path())},
                                                {"LOCALAPPDATA", path_text(state.path())}}),
                       path_text(dir.path()));
  ASSERT_TRUE(wait_until([&] { return running.output_has("Servidor: http://127.0.0.1:1\n"); }, 30)) << running.output();

  ChildProcess refused = run_init(file, "http://otro:3000", path_text(dir.path()));
  EXPECT_EQ(refused.wait_for_exit(30.0), std::optional<int>(EXIT_SETTINGS_IN_USE)) << refused.output();
  wait_until([&] { return refused.output_has("\n"); }, 2);
  EXPECT_EQ(refused.output(), "velarix-connector: No se escribe " + path_text(file) +
                                  ": otra copia del conector lo usa (pid " + std::to_string(running.pid()) +
                                  "); ciérrela y repita --init\n");
  EXPECT_EQ(read_file(file), R"({"serverUrl": "http://127.0.0.1:1", "instanceId": "sala"})");

  running.signal(SIGTERM);
  ASSERT_TRUE(running.wait_for_exit(10.0).has_value()) << running.output();
  // Given as people type it, without its scheme: written with http:// in front.
  ChildProcess after = run_init(file, "otro:3000", path_text(dir.path()));
  EXPECT_EQ(after.wait_for_exit(30.0), std::optional<int>(0)) << after.output();
  EXPECT_EQ(server_in(file), "http://otro:3000");
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// A refused URL is named in the refusal as the log would name it: its secrets masked, its
// control characters escaped, so the message can neither leak them nor rewrite the terminal.
TEST(Init, ARefusedUrlIsNamedMaskedAndEscaped) {
  struct Case {
    std::string url;
    std::string line;
  } cases[] = {
      {"ftp://u:S3cret@h/panel?token=T0KEN123",
       "--init necesita una URL http:// o https:// con el servidor: ftp://u:***@h/panel?token=***"},
      {"http://u:S3cret@h/pa\x1b[2Jnel\nFalsa linea?token=T0KEN123",
       "--init necesita una URL sin caracteres de control: http://u:***@h/pa\\x1b[2Jnel\\nFalsa linea?token=***"},
      {"http://h/\r\x7f\xc2\x85", "--init necesita una URL sin caracteres de control: http://h/\\r\\x7f\\x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    const fs::path file = fs::canonical(dir.path()) / "settings.json";
    ChildProcess init = run_init(file, c.url, path_text(dir.path()));
    EXPECT_EQ(init.wait_for_exit(30.0), std::optional<int>(EXIT_USAGE)) << init.output();
    wait_until([&] { return init.output_has("uso: "); }, 2);
    std::string out = init.output();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "velarix-connector: " + c.line + "\n") << out;
    for (const char* secret : {"S3cret", "T0KEN123", "\x1b", "\r", "\x7f", "\xc2\x85", "\nFalsa"})
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(file));
  }
}

// The running connector shows the server it was given without its password or its query's
// values, and with its control characters escaped, on standard error and in its log file.
TEST(Init, TheServerRowMasksSecretsAndEscapesControlCharactersInTheLogToo) {
  TempDir dir;
  dir.write("settings.json",
            R"({"serverUrl": "http://u:S3cret@127.0.0.1:1/pa\u001b[2Jnel\nFalsa linea?token=T0KEN123&sala=3#clave=K3y"})");
  const fs::path file = fs::canonical(dir.path()) / "settings.json";
  TempDir state;
  ChildProcess running({VELARIX_CONNECTOR_EXE, "--headless", "--settings", path_text(file)},
                       environment_without({}, {{"XDG_STATE_HOME", path_text(state.path())},
                                                {"LOCALAPPDATA", path_text(state.path())}}),
                       path_text(dir.path()));
  const std::string row =
      "Servidor: http://u:***@127.0.0.1:1/pa\\x1b[2Jnel\\nFalsa linea?token=***&sala=***#clave=***\n";
  std::string out;
  std::size_t at = std::string::npos;
  ASSERT_TRUE(wait_until(
      [&] {
        out = running.output();
        at = out.find("Registro en ");
        return out.find(row) != std::string::npos && at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      30))
      << out;
  fs::path log = path_from_text(out.substr(at + 12, out.find('\n', at) - at - 12));
  ASSERT_TRUE(wait_until([&] { return read_file(log).find(row) != std::string::npos; }, 10)) << read_file(log);
  running.signal(SIGTERM);
  running.wait_for_exit(10.0);
  for (const std::string& text : {running.output(), read_file(log)}) {
    for (const char* secret : {"S3cret", "T0KEN123", "K3y", "\x1b", "\nFalsa"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}
