// The real executable, copied alone into a folder with its settings.json, started and ended
// the way people run it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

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

}  // namespace

TEST(Process, WithoutDisplaySwitchesToHeadlessAndEndsOnSigterm) {
  TempDir dir;
  auto exe = install_copy(dir, "{}");
  ChildProcess child({exe}, environment_without({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}), ELSEWHERE);
  ASSERT_TRUE(wait_until([&] { return child.output_has("Config sin serverUrl"); }, 10)) << child.output();
  EXPECT_TRUE(child.output_has("Sin pantalla disponible: se ejecuta sin ventana\n"));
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
  EXPECT_TRUE(wait_until([&] { return child.output_has("devices no es una lista de objetos; se usa una lista vacia\n"); }, 5))
      << child.output();
  // By then the first ping was refused and every loop is in its pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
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
  EXPECT_NE(out.find("Calidad: excelente\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" ms\n", out.find("Latencia: ")), std::string::npos) << out;
  child.signal(SIGTERM);
  EXPECT_LT(seconds_to_exit(child), 1.0);
  server.stop();
  serving.join();
}
