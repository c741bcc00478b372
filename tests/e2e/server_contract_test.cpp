// What docs/server-link.md promises integrators, checked with the real executable: the tests'
// server the page describes, and the sample server the page prints and the packages install,
// each linked to a headless connector that must read "conectado", a quality, and the server's
// device list.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/peer_server.hpp"
#include "support/test_support.hpp"

using namespace velarix;
using namespace velarix::test;
namespace fs = std::filesystem;

namespace {

const fs::path PEER_DIR = VELARIX_PEER_DIR;
const fs::path SERVER_LINK_DOC = PEER_DIR / ".." / ".." / "docs" / "server-link.md";
const fs::path SAMPLE_DIR = PEER_DIR / ".." / ".." / "docs" / "sample-server";

// The sample server as its README runs it, with Socket.IO from the tests' own npm folder (the
// sample's folder has none of its own in the repository), named relative to the sample's
// folder, so that node started from a Windows test under Wine finds it too.
std::unique_ptr<ChildProcess> start_sample_server(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VELARIX_NODE, "server.js"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(
      argv, environment_without({"DEVICE_URL"}, {{"PORT", "0"}, {"NODE_PATH", "../../tests/peer/node_modules"}}),
      SAMPLE_DIR.string());
}

// A copy of the connector alone in a folder with these settings, started headless.
struct HeadlessConnector {
  HeadlessConnector(const std::string& server_url, const std::string& devices) {
    std::string exe = (dir.path() / "velarix-connector").string();
    fs::copy_file(VELARIX_CONNECTOR_EXE, exe);
    dir.write("settings.json",
              R"({"serverUrl":")" + server_url + R"(","instanceId":"contrato","devices":)" + devices + "}");
    child = std::make_unique<ChildProcess>(std::vector<std::string>{exe, "--headless"}, environment_without({}),
                                           fs::temp_directory_path().string());
  }
  ~HeadlessConnector() { child->signal(SIGTERM); }

  bool has(const std::string& text) const { return child->output_has(text); }
  std::string output() const { return child->output(); }
  // The word of the first "Calidad:" row; "" while it keeps "perdida", the word it starts
  // with, since a row is written only when it changes.
  std::string quality() const {
    if (!wait_until([&] { return has("Calidad: "); }, 15)) return "";
    std::string out = output();
    auto at = out.find("Calidad: ") + 9;
    return out.substr(at, out.find('\n', at) - at);
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> child;
};

}  // namespace

TEST(ServerContract, TheTestsServerRunAsDocumentedLinksFullyAndItsDeviceListIsTaken) {
  PeerOptions options;
  options.bare = false;  // as `node server.js --port 3000`
  PeerServer peer(options);
  HeadlessConnector connector(peer.url(), R"([{"id":"de-ajustes","url":"10.0.0.9"}])");
  std::string quality = connector.quality();
  EXPECT_NE(quality, "") << connector.output();
  EXPECT_NE(quality, "perdida") << connector.output();
  EXPECT_TRUE(connector.has("Estado: conectado\n")) << connector.output();
  // The server's empty list replaces the one from the settings and is registered.
  ASSERT_TRUE(wait_until([&] { return connector.has("Dispositivos actualizados: 0\n"); }, 15))
      << connector.output();
  ASSERT_TRUE(wait_until([&] {
    auto regs = peer.events_named("register-connector");
    return !regs.empty() && regs.back().payload["devices"] == Json::array();
  }, 10));
}

TEST(ServerContract, TheSampleServerOfTheDocsIsTheFileTestedHere) {
  std::string script = read_file(SAMPLE_DIR / "server.js");
  std::string doc = read_file(SERVER_LINK_DOC);
  EXPECT_NE(doc.find("```js\n" + script + "```\n"), std::string::npos)
      << "docs/server-link.md must quote docs/sample-server/server.js whole";
}

TEST(ServerContract, TheSampleServerAsksForTheDevice) {
  auto server = start_sample_server({});
  EXPECT_EQ(server->wait_for_exit(15.0), std::optional<int>(2)) << server->output();
  EXPECT_TRUE(server->output_has("usage: node server.js DEVICE_ADDRESS")) << server->output();
}

TEST(ServerContract, TheSampleServerOfTheDocsLinksFullyAndItsCommandReachesTheNamedDevice) {
  FakeWled wled(Json::parse(R"({"on":true,"bri":77,"seg":[{"id":0,"start":0,"stop":10}]})"));
  auto server = start_sample_server({wled.url()});
  std::smatch port;
  std::string out;
  ASSERT_TRUE(wait_until([&] {
    out = server->output();
    return std::regex_search(out, port, std::regex("listening on port ([0-9]+), device tira-1 at " + wled.url()));
  }, 15)) << server->output();

  HeadlessConnector connector("http://127.0.0.1:" + port[1].str(), "[]");
  std::string quality = connector.quality();
  EXPECT_NE(quality, "") << connector.output();
  EXPECT_NE(quality, "perdida") << connector.output();
  EXPECT_TRUE(connector.has("Estado: conectado\n")) << connector.output();
  EXPECT_TRUE(wait_until([&] { return connector.has("Dispositivos actualizados: 1\n"); }, 15))
      << connector.output();
  EXPECT_TRUE(wait_until([&] { return server->output_has("register-connector contrato: 1 devices\n"); }, 10))
      << server->output();
  // The command it sends on registration went to the device it was given, and its state came
  // back to the server.
  EXPECT_TRUE(wait_until([&] { return server->output_has("\"ok\":true,\"error\":null,\"data\":{\"on\":true,\"bri\":77"); }, 10))
      << server->output();
  EXPECT_TRUE(server->output_has("connector-result {\"requestId\":\"estado-")) << server->output();
  EXPECT_FALSE(wled.http().requests().empty());
  server->signal(SIGTERM);
}
