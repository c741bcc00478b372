// The dispatcher with its seams filled by the test: the emit records results, the log records
// lines, the actions are the test's own, and the clock moves only when told to.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/command_dispatch.hpp"
#include "util/clock.hpp"

using namespace velarix;
using velarix::server::CommandDispatcher;
using velarix::server::DeviceDirectory;

namespace {

struct Dispatch {
  Dispatch() {
    devices.set(Json::parse(R"([{"id": "tira-9", "url": "http://127.0.0.1:9"}])"));
    CommandActions actions = {
        {"wled_state", CommandTarget::device,
         [this](const Json*, const Json&) -> Json {
           if (failing) throw std::runtime_error("el dispositivo no responde");
           return Json::object();
         }},
    };
    dispatcher.emplace(
        devices, actions,
        [this](const std::string&, const Json& result) {
          std::lock_guard lock(mutex);
          results.push_back(result);
        },
        [this](std::string line) {
          std::lock_guard lock(mutex);
          lines.push_back(std::move(line));
        },
        clock);
  }
  void run(const Json& command) { dispatcher->_handle_command(command); }
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }

  bool failing = true;
  ManualClock clock;
  DeviceDirectory devices;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<Json> results;
  std::optional<CommandDispatcher> dispatcher;
};

Json command(const std::string& action, const std::string& device) {
  return Json{{"action", action}, {"deviceId", device}, {"requestId", "r"}};
}

}  // namespace

TEST(CommandDispatch, AFailedCommandIsSaidAfterItsRxLineAndItsRepeatsAreFolded) {
  Dispatch d;
  d.run(command("wled_state", "tira-9"));
  EXPECT_EQ(d.take_lines(), (std::vector<std::string>{"Rx wled_state device=tira-9",
                                                      "Fallo wled_state en tira-9: el dispositivo no responde"}));
  // The same failure again within a few seconds: only its Rx lines, then one line with the count.
  d.run(command("wled_state", "tira-9"));
  d.run(command("wled_state", "tira-9"));
  EXPECT_EQ(d.take_lines(), (std::vector<std::string>{"Rx wled_state device=tira-9", "Rx wled_state device=tira-9"}));
  d.clock.advance(LOG_REPEAT_INTERVAL_SEC);
  d.run(command("wled_state", "tira-9"));
  EXPECT_EQ(d.take_lines(),
            (std::vector<std::string>{"Rx wled_state device=tira-9",
                                      "Fallo wled_state en tira-9: el dispositivo no responde (repetido 3 veces)"}));
  // One held back, then a success: the count comes out, the success adds nothing of its own.
  d.run(command("wled_state", "tira-9"));
  d.failing = false;
  d.run(command("wled_state", "tira-9"));
  EXPECT_EQ(d.take_lines(), (std::vector<std::string>{
                                "Rx wled_state device=tira-9", "Rx wled_state device=tira-9",
                                "Fallo wled_state en tira-9: el dispositivo no responde (repetido 1 veces)"}));
  d.run(command("wled_state", "tira-9"));
  EXPECT_EQ(d.take_lines(), (std::vector<std::string>{"Rx wled_state device=tira-9"}));
  // Every command still got its one result.
  ASSERT_EQ(d.results.size(), 7u);
  EXPECT_EQ(d.results[0]["ok"], false);
  EXPECT_EQ(d.results[6]["ok"], true);
}

TEST(CommandDispatch, FailuresOfUnknownActionsAndOfCommandsWithoutADeviceAreSaidToo) {
  Dispatch d;
  d.run(Json{{"action", "nada"}});
  d.run(Json::object());
  EXPECT_EQ(d.take_lines(), (std::vector<std::string>{"Rx nada device=-", "Fallo nada: accion desconocida", "Rx  device=-",
                                                      "Fallo de una orden sin acción: accion desconocida"}));
}

TEST(CommandDispatch, TheFoldingOfAServerThatNamesEndlessDevicesIsBounded) {
  // Device ids come from the server: past a few hundred keys the folding forgets them all (and
  // says what it held back), so a failure it had been folding is said again in full.
  Dispatch d;
  d.run(command("wled_state", "d0"));
  d.run(command("wled_state", "d0"));
  for (int i = 1; i <= 300; ++i) d.run(command("wled_state", "d" + std::to_string(i)));
  auto lines = d.take_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Fallo wled_state en d0: el dispositivo no responde (repetido 1 veces)"),
            lines.end());
  d.run(command("wled_state", "d0"));
  EXPECT_EQ(d.take_lines(), (std::vector<std::string>{"Rx wled_state device=d0",
                                                      "Fallo wled_state en d0: el dispositivo no responde"}));
}
