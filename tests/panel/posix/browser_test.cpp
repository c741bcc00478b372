// The whole page in Debian's Chromium, driven by puppeteer-core from Node (tests/panel/browser.js),
// against a panel served here from the demo venue. The browser's checks print their failure;
// this side checks what the page's actions reached. With VELARIX_PANEL_SCREENSHOTS=<folder>
// the browser also saves panel-*.png there (the pictures in docs/).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../fake_source.hpp"
#include "panel/panel_server.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "util/path_text.hpp"

namespace velarix::panel {
namespace {

namespace fs = std::filesystem;

const std::string SECRET = "9a8b7c6d5e4f30211f2e3d4c5b6a79880123456789abcdef0fedcba987654321";

TEST(PanelBrowser, ShowsTheVenueLiveAndRefusesStrangers) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is missing: run scripts/setup.sh";
  ASSERT_TRUE(fs::exists(fs::path(VELARIX_PEER_DIR) / "node_modules" / "puppeteer-core"))
      << "puppeteer-core is missing: run scripts/setup.sh";
  test::FakeSource source;
  test::fill_demo(source);
  PanelOptions options;
  options.port = 0;
  options.secret = SECRET;
  PanelServer panel(source, options, nullptr);
  ASSERT_TRUE(panel.start());

  test::TempDir dir;
  fs::create_directories(dir.path() / "perfil");  // a new, empty browser profile
  std::vector<std::uint8_t> live = test::demo_frame(60, 7, 0);
  Json config = {{"port", panel.port()},
                 {"key", SECRET},
                 {"profile", path_text(dir.path() / "perfil")},
                 {"stage", test::DEMO_STAGE},
                 {"stageSegment", 0},
                 {"stageRgb", test::demo_frame(60, 0, 0)},
                 {"liveRgb", live},
                 {"screenshots", nullptr}};
  if (const char* shots = std::getenv("VELARIX_PANEL_SCREENSHOTS")) config["screenshots"] = path_text(fs::absolute(shots));
  std::ofstream(dir.path() / "config.json") << config.dump();

  test::ChildProcess node({VELARIX_NODE, "browser.js", path_text(dir.path() / "config.json")},
                          test::environment_without({}), VELARIX_PANEL_TEST_DIR);
  // The page shows the first frame; the next one is sent once it says it waits for it.
  bool waiting = test::wait_until([&] { return node.output_has("ESPERANDO-TIRA-NUEVA") || node.output_has("FALLO"); }, 120);
  if (waiting && node.output_has("ESPERANDO-TIRA-NUEVA")) source.frames.store(test::DEMO_STAGE, 0, live);
  std::optional<int> status = node.wait_for_exit(180);
  ASSERT_TRUE(status) << node.output();
  EXPECT_EQ(*status, 0) << node.output();
  EXPECT_TRUE(node.output_has("NAVEGADOR BIEN")) << node.output();

  // What the page's actions reached: one probe (the cancelled one reached nothing) and the form.
  EXPECT_EQ(source.probed(), std::vector<std::string>{test::DEMO_STAGE});
  EXPECT_EQ(source.servers(), (std::vector<std::pair<std::string, std::string>>{{"http://192.168.1.20:3000", "sala-norte"}}));
  // The refusals' POSTs (without the key, not JSON, from elsewhere, too large) reached nothing.
}

}  // namespace
}  // namespace velarix::panel
