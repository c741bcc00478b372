// The Windows executable as people run it: copied alone into a folder of their own, whose name
// has accents and spaces, started from elsewhere with the system's environment, registering with
// the real server. Built for Windows only; run under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app/process_control.hpp"
#include "support/child_process.hpp"
#include "support/peer_server.hpp"
#include "support/test_support.hpp"
#include "util/path_text.hpp"

using namespace velarix;
using namespace velarix::test;
namespace fs = std::filesystem;

namespace {

struct Copy {
  fs::path folder;
  std::string exe;
};

// "...\José Núñez\Escritorio\conector\velarix-connector.exe" with its settings.json beside it.
Copy install_copy(const TempDir& dir, const std::string& settings) {
  fs::path folder = dir.path() / path_from_text("José Núñez") / "Escritorio" / "conector";
  fs::create_directories(folder);
  fs::copy_file(path_from_text(VELARIX_CONNECTOR_EXE), folder / "velarix-connector.exe");
  std::ofstream(folder / "settings.json", std::ios::binary) << settings;
  return {folder, path_text(folder / "velarix-connector.exe")};
}

std::string settings_for(const PeerServer& peer) {
  return R"({"serverUrl":")" + peer.url() + R"(","instanceId":"sala-ñ"})";
}

}  // namespace

TEST(WindowsProcess, FromAFolderWithAccentsAndSpacesItRegistersAndLogsToItsFile) {
  PeerServer peer;
  TempDir dir;
  Copy copy = install_copy(dir, settings_for(peer));
  fs::path local = dir.path() / path_from_text("Datos locales ñ");
  ChildProcess child({copy.exe, "--headless"},
                     environment_without({"LOCALAPPDATA"}, {{"LOCALAPPDATA", path_text(local)}}),
                     path_text(dir.path()));
  ASSERT_TRUE(peer.wait_for_event("register-connector", 1, 30.0)) << child.output();
  EXPECT_EQ(peer.events_named("register-connector").front().payload.value("instanceId", ""), "sala-ñ");

  fs::path log = local / "Velarix" / "connector.log";
  // The server hears of the registration before the log line saying so is written.
  ASSERT_TRUE(wait_until([&] { return child.output_has("Registrado con el servidor"); }, 10)) << child.output();
  EXPECT_TRUE(child.output_has("Registro en " + path_text(log))) << child.output();
  // Every line of standard error is in the file too, behind its date and time, ending in "\n".
  ASSERT_TRUE(wait_until([&] { return read_file(log).find("Registrado con el servidor") != std::string::npos; }, 10)) << read_file(log);
  std::string text = read_file(log);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} .+$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  EXPECT_EQ(child.output().find('\r'), std::string::npos);
}

TEST(WindowsProcess, ASecondCopyOnTheSameSettingsSaysWhoHoldsThemAndLeaves) {
  PeerServer peer;
  TempDir dir;
  Copy copy = install_copy(dir, settings_for(peer));
  ChildProcess first({copy.exe, "--headless"}, environment_without({}), path_text(dir.path()));
  ASSERT_TRUE(peer.wait_for_event("register-connector", 1, 30.0)) << first.output();

  ChildProcess second({copy.exe, "--headless"}, environment_without({}), path_text(dir.path()));
  EXPECT_EQ(second.wait_for_exit(20.0), std::optional<int>(EXIT_SETTINGS_IN_USE));
  wait_until([&] { return second.output_has("\n"); }, 2);  // the reader may lag behind the exit
  EXPECT_EQ(second.output(), "Otra copia del conector ya usa " + path_text(copy.folder / "settings.json") +
                                 " (pid " + std::to_string(first.pid()) + "); esta copia termina\n");
  EXPECT_EQ(peer.events_named("register-connector").size(), 1u);
}

TEST(WindowsProcess, TheCommandLineReadsAsOnLinux) {
  TempDir dir;
  Copy copy = install_copy(dir, "{}");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output_starts;
  };
  const Case cases[] = {
      {{"--version"}, 0, std::string("velarix-connector ") + VELARIX_VERSION + "\n"},
      {{"--help"}, 0, "Enlaza el servidor coordinador"},
      {{"--setings", "x.json"}, EXIT_USAGE, "velarix-connector: "},
      {{"--settings"}, EXIT_USAGE, "velarix-connector: --settings necesita la ruta de un archivo\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{copy.exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv, environment_without({}), path_text(dir.path()));
    EXPECT_EQ(child.wait_for_exit(20.0), std::optional<int>(c.status)) << c.args.front() << ": " << child.output();
    wait_until([&] { return child.output_has("\n"); }, 2);
    EXPECT_EQ(child.output().rfind(c.output_starts, 0), 0u) << c.args.front() << ": " << child.output();
  }
  // The help speaks of Windows places, accents whole, not of Linux ones.
  ChildProcess help({copy.exe, "--help"}, environment_without({}), path_text(dir.path()));
  EXPECT_EQ(help.wait_for_exit(20.0), std::optional<int>(0)) << help.output();
  wait_until([&] { return help.output_has("Ctrl+C lo cierra.\n"); }, 2);
  for (const char* said : {"%APPDATA%\\Velarix\\settings.json", "%LOCALAPPDATA%\\Velarix\\connector.log", "configuración"})
    EXPECT_TRUE(help.output_has(said)) << said << "\n" << help.output();
  for (const char* linux_only : {"/usr", "~/.config", "QT_QPA_PLATFORM"})
    EXPECT_FALSE(help.output_has(linux_only)) << linux_only << "\n" << help.output();
}
