// The Windows build of the page's server, checked from Node as any HTTP client meets it
// (tests/panel/http_checks.js): the key, the Host check, the POST rule, the bound on size.
#include <gtest/gtest.h>

#include "../fake_source.hpp"
#include "panel/panel_server.hpp"
#include "support/child_process.hpp"

namespace velarix::panel {
namespace {

const std::string SECRET = "9a8b7c6d5e4f30211f2e3d4c5b6a79880123456789abcdef0fedcba987654321";

TEST(PanelFromNode, RefusesWhatTheRulesRefuse) {
  test::FakeSource source;
  test::fill_demo(source);
  PanelOptions options;
  options.port = 0;
  options.secret = SECRET;
  PanelServer panel(source, options, nullptr);
  ASSERT_TRUE(panel.start());
  test::ChildProcess node({VELARIX_NODE, "http_checks.js", std::to_string(panel.port()), SECRET},
                          test::environment_without({}), VELARIX_PANEL_TEST_DIR);
  std::optional<int> status = node.wait_for_exit(120);
  ASSERT_TRUE(status) << node.output();
  EXPECT_EQ(*status, 0) << node.output();
  EXPECT_TRUE(node.output_has("HTTP BIEN")) << node.output();
  EXPECT_TRUE(source.servers().empty());
}

}  // namespace
}  // namespace velarix::panel
