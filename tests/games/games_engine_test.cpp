// The two game engines and the status-strip scheduler against a recording device port: a
// scripted WLED state, every POST and DDP datagram recorded, the log lines, and a manual clock
// so that the scheduler is driven at exact instants.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "games/contador_engine.hpp"
#include "games/engine_core.hpp"
#include "games/frame_builders.hpp"
#include "games/status_pulse.hpp"
#include "games/status_strip.hpp"
#include "games/taptap_engine.hpp"
#include "support/drivers.hpp"

using namespace velarix;
using namespace velarix::games;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The instant the manual clock starts from, in milliseconds. Tests state times as offsets from it.
// The clock itself takes seconds, hence the divisions by 1000.
constexpr std::int64_t BASE_MS = 1'700'000'000'000;

// Stands in for the device port and the arbiter at once. Engine threads call the overrides while
// the test thread scripts and inspects, so both sides go through one mutex. Each recorded event
// also notifies the condition variable, which makes wait look at its condition again.
class FakeDevices final : public test::DrawingPort, public Arbiter {
 public:
  struct Datagram {
    std::string host;
    std::int64_t port;
    std::int64_t first_led;
    Bytes data;
    // Real time of the send, independent of the manual clock, so that a test can measure the
    // pauses between frames.
    SteadyClock::time_point at;
  };
  struct Post {
    std::string url;  // the base URL
    Json body;
  };
  struct Question {
    std::string url;
    std::string exclude;
    bool answer;
  };

  FakeDevices() : manual(static_cast<double>(BASE_MS) / 1000) {}

  Json wled_state(const devices::DeviceAddress& device) override {
    std::lock_guard guard(mutex_);
    // The read is recorded before a scripted error is thrown, so failed attempts are counted too.
    // Posts are handled in the same order.
    state_reads.push_back(device.base_url());
    cv_.notify_all();
    if (!state_error.empty()) throw std::runtime_error(state_error);
    return device_state;
  }
  void wled_post_state(const devices::DeviceAddress& device, const Json& body) override {
    std::lock_guard guard(mutex_);
    posts.push_back({device.base_url(), body});
    cv_.notify_all();
    if (!post_error.empty()) throw std::runtime_error(post_error);
  }
  void ddp_send(const devices::DeviceAddress& device, std::int64_t port, std::int64_t first_led,
                std::span<const std::uint8_t> data) override {
    std::lock_guard guard(mutex_);
    // The span only refers to the caller's buffer, so the bytes are copied out before the call
    // returns.
    datagrams.push_back({device.host(), port, first_led, Bytes(data.begin(), data.end()), SteadyClock::now()});
    cv_.notify_all();
  }

  std::string resolve_device_url(const Json& device_id) const {
    std::lock_guard guard(mutex_);
    // An id that is not text, like one that is not in the map, resolves to an empty string, which
    // the engines must treat as no URL.
    if (!device_id.is_string()) return "";
    auto it = device_urls.find(device_id.get<std::string>());
    return it == device_urls.end() ? "" : it->second;
  }
  // The other game is played by the test: `held_by_other` is the device it holds.
  void join(std::string, Holds) override {}
  void leave(std::string_view) override {}
  bool is_device_in_use_by_other(const std::string& url, std::string_view exclude) const override {
    std::lock_guard guard(mutex_);
    // An empty held_by_other means the other game holds nothing; without that check an empty URL
    // would match it.
    bool answer = !held_by_other.empty() && url == held_by_other;
    questions.push_back({url, std::string(exclude), answer});
    cv_.notify_all();
    return answer;
  }
  void log(std::string line) {
    std::lock_guard guard(mutex_);
    logs.push_back(std::move(line));
    cv_.notify_all();
  }
  // What an engine draws with: this fake in every role.
  EngineDeps deps() {
    // The callbacks and references point back at this object, so it must outlive the engine built
    // from them.
    return {*this, *this, [this](const Json& id) { return resolve_device_url(id); },
            [this](std::string line) { log(std::move(line)); }, manual};
  }

  // Waits until `done` (called under the lock) holds.
  bool wait(const std::function<bool()>& done, double seconds = 5) {
    // The condition runs with the mutex already held, so it must read the fields directly. Calling
    // sent() or log_lines() inside it would lock the same non-recursive mutex twice. The result is
    // false when the time runs out first.
    std::unique_lock guard(mutex_);
    return cv_.wait_for(guard, std::chrono::duration<double>(seconds), done);
  }
  // Runs f under the lock. The plain auto return type drops references, so the caller receives its
  // own copy and not a view of a vector that an engine thread may still extend.
  template <class F>
  auto locked(F f) {
    std::lock_guard guard(mutex_);
    return f();
  }
  std::vector<Datagram> sent() {
    return locked([&] { return datagrams; });
  }
  std::vector<std::string> log_lines() {
    return locked([&] { return logs; });
  }

  // Scripted by the tests; read under the lock by the engines' threads.
  Json device_state;
  // Empty text switches each of these off: no failing read, no failing post, no other holder.
  std::string state_error, post_error, held_by_other;
  std::map<std::string, std::string> device_urls;
  // Recorded.
  std::vector<std::string> state_reads;  // base URLs
  std::vector<Post> posts;
  std::vector<Datagram> datagrams;
  // Mutable because the arbiter's question is a const method, yet it still has to record what it
  // was asked.
  mutable std::vector<Question> questions;
  std::vector<std::string> logs;
  ManualClock manual;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
};

// Builds a device state from id, start, stop triples. The stop is exclusive, so {1, 20, 25} is
// five LEDs, 20 to 24.
Json segments(std::initializer_list<std::array<int, 3>> list) {
  Json seg = Json::array();
  for (const auto& [id, start, stop] : list) seg.push_back({{"id", id}, {"start", start}, {"stop", stop}});
  return {{"on", true}, {"seg", seg}};
}

Bytes swap_first_two(Bytes frame) {
  // Comparing i + 2 with the size avoids subtracting from an unsigned size, which would wrap
  // around for an empty frame.
  for (std::size_t i = 0; i + 2 < frame.size(); i += 3) std::swap(frame[i], frame[i + 1]);
  return frame;
}

// ---------------------------------------------------------------- main bar

class GameBar : public ::testing::Test {
 protected:
  void SetUp() override { devices.device_state = segments({{0, 0, 10}, {1, 20, 25}}); }
  // Engines are locals of the test bodies and are destroyed before this member, which their
  // threads use until they end.
  FakeDevices devices;
};

// The segment id arrives as text and still finds segment 0, where 5 of 10 diamonds light 5 of 10
// LEDs. The trailing slash disappears from the address used for the read, but the log repeats the
// URL as it was sent.
TEST_F(GameBar, CounterDrawsTheFinalFrameAndSaysSo) {
  ContadorEngine engine(devices.deps());
  engine.update({{"action", "contador_update"},
                 {"deviceUrl", "http://dev.local/"},
                 {"config", {{"segmentId", "0"}, {"targetDiamonds", 10}, {"brightness", 255}}},
                 {"state", {{"currentDiamonds", 5}}}});
  ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 1; }));
  // Stopping before the records are inspected keeps later passes out of them.
  engine.stop();

  auto sent = devices.sent();
  EXPECT_EQ(sent[0].host, "dev.local");
  EXPECT_EQ(sent[0].port, 4048);
  EXPECT_EQ(sent[0].first_led, 0);
  EXPECT_EQ(sent[0].data, build_ddp_data(10, 5, nullptr, 255));
  EXPECT_EQ(Bytes(sent[0].data.begin(), sent[0].data.begin() + 3), (Bytes{239, 68, 68}));
  EXPECT_EQ(devices.state_reads.at(0), "http://dev.local");
  auto logs = devices.log_lines();
  // Only a lower bound, because a further pass may have logged before the stop.
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], "contador: segmentId=0 enabled=None url=http://dev.local/");
  EXPECT_EQ(logs[1], "contador: render");
  EXPECT_EQ(logs[2], "contador: seg=0 start=0 stop=10 len=10");
}

TEST_F(GameBar, BrightnessAndColourOrderShapeTheSentBytes) {
  struct Case {
    Json config;
    Bytes want;
  } cases[] = {
      {{{"brightness", 128}}, build_ddp_data(5, 2, nullptr, 128)},
      {Json::object(), build_ddp_data(5, 2, nullptr, 128)},  // brightness absent is 128
      {{{"brightness", "dim"}}, Bytes(15, 0)},
      {{{"brightness", 255}, {"colorOrder", "grb"}}, swap_first_two(build_ddp_data(5, 2, nullptr, 255))},
      {{{"brightness", 255}, {"colorOrder", "Auto"}}, build_ddp_data(5, 2, nullptr, 255)},
      {{{"brightness", 255}, {"colorOrder", ""}}, build_ddp_data(5, 2, nullptr, 255)},
  };
  // A segment that does not begin at 0 shows that the datagram carries the segment's start as its
  // first LED. It has five LEDs, so 2 of 5 likes light two of them.
  devices.device_state = segments({{2, 5, 10}});
  for (const Case& c : cases) {
    TaptapEngine engine(devices.deps());
    Json config = {{"segmentId", 2}, {"targetLikes", 5}};
    // Merges the case's keys over the common ones, so an empty case leaves the brightness out
    // altogether.
    config.update(c.config);
    engine.update({{"deviceUrl", "http://dev"}, {"config", config}, {"state", {{"currentLikes", 2}}}});
    ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 1; })) << c.config.dump();
    engine.stop();
    auto sent = devices.sent();
    EXPECT_EQ(sent[0].first_led, 5);
    EXPECT_EQ(sent[0].data, c.want) << c.config.dump();
    // The fake serves all the cases in turn. The engine has stopped by now, so no late datagram
    // can land in the next case's records.
    devices.locked([&] { return devices.datagrams.clear(); });
  }
  EXPECT_TRUE(devices.log_lines().empty());  // the tap game draws without a word
}

TEST_F(GameBar, ReplicaSharesOneFrameWithTheMainSegment) {
  devices.device_state = segments({{0, 0, 30}, {1, 40, 50}});
  Json config = {{"segmentId", 0}, {"targetDiamonds", 30}, {"brightness", 255}, {"replicateEnabled", true},
                 {"replicateSegmentId", 1}};
  {
    ContadorEngine engine(devices.deps());
    engine.update({{"deviceUrl", "http://dev"}, {"config", config}, {"state", {{"currentDiamonds", 15}}}});
    ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 1; }));
  }
  auto sent = devices.sent();
  EXPECT_EQ(sent[0].first_led, 0);
  // One datagram runs from LED 0 to LED 49: 30 LEDs of the main bar, 10 of the gap and 10 of the
  // replica, at three bytes each. The gap is sent as black.
  ASSERT_EQ(sent[0].data.size(), 150u);
  // The replica is no copy of the main bytes. The same ratio is worked out again for its own
  // length, so 15 of 30 lights 5 of its 10 LEDs.
  Bytes main = build_ddp_data(30, 15, nullptr, 255), replica = build_ddp_data(10, 5, nullptr, 255);
  EXPECT_EQ(Bytes(sent[0].data.begin(), sent[0].data.begin() + 90), main);
  EXPECT_EQ(Bytes(sent[0].data.begin() + 90, sent[0].data.begin() + 120), Bytes(30, 0));
  EXPECT_EQ(Bytes(sent[0].data.begin() + 120, sent[0].data.end()), replica);

  // A replica segment the device does not have leaves the main bar alone.
  devices.locked([&] { return devices.datagrams.clear(); });
  config["replicateSegmentId"] = 7;
  {
    ContadorEngine engine(devices.deps());
    engine.update({{"deviceUrl", "http://dev"}, {"config", config}, {"state", {{"currentDiamonds", 15}}}});
    ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 1; }));
  }
  sent = devices.sent();
  EXPECT_EQ(sent[0].first_led, 0);
  EXPECT_EQ(sent[0].data, main);
}

TEST_F(GameBar, DropAnimationFallsFromTheFarEnd) {
  // 10 LEDs, 4 lit: each LED gained since the last lit count falls from LED 9 to its place,
  // 30 ms per frame, then the final frame.
  struct Case {
    Json last_lit;
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;  // (lit, moving LED)
  } cases[] = {
      {2, {}},
      {4, {}},
      {9, {}},  // the server's lastLit above the count: no animation either
  };
  // LED 2 falls with two LEDs already lit, from 9 to 2, which is 8 frames; LED 3 then falls with
  // three lit, from 9 to 3, which is 7. The other two cases keep an empty list.
  for (std::int64_t m = 9; m >= 2; --m) cases[0].frames.push_back({2, m});
  for (std::int64_t m = 9; m >= 3; --m) cases[0].frames.push_back({3, m});

  for (const Case& c : cases) {
    devices.locked([&] { return devices.datagrams.clear(); });
    ContadorEngine engine(devices.deps());
    auto started = SteadyClock::now();
    engine.update({{"deviceUrl", "http://dev"},
                   {"config", {{"segmentId", 0}, {"targetDiamonds", 10}, {"brightness", 255}, {"dropEffect", true}}},
                   {"state", {{"currentDiamonds", 4}, {"lastLit", c.last_lit}}}});
    // The extra one is the final frame, which is sent even when there is nothing to animate.
    std::size_t want = c.frames.size() + 1;
    ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= want; })) << c.last_lit;
    // The next pass is a second away: nothing more comes in the meantime.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    engine.stop();
    auto sent = devices.sent();
    ASSERT_EQ(sent.size(), want) << c.last_lit;
    for (std::size_t i = 0; i < c.frames.size(); ++i)
      EXPECT_EQ(sent[i].data, build_ddp_data(10, c.frames[i].first, nullptr, 255, c.frames[i].second)) << i;
    EXPECT_EQ(sent.back().data, build_ddp_data(10, 4, nullptr, 255));
    // Fifteen pauses of 30 ms come to 450 ms, and the bound allows one millisecond less. Without
    // animation frames there is no interval to measure.
    if (!c.frames.empty()) {
      // A pause of 30 ms follows each of the 15 animation frames.
      EXPECT_GE(sent.back().at - sent.front().at, std::chrono::milliseconds(449));
      EXPECT_LT(sent.back().at - started, std::chrono::seconds(3));
    }
  }
}

// No lastLit is sent here, so the starting point of each animation has to be the engine's own
// record of the previous lit count.
TEST_F(GameBar, TheEngineRemembersWhatItDrewLast) {
  ContadorEngine engine(devices.deps());
  Json config = {{"segmentId", 0}, {"targetDiamonds", 10}, {"dropEffect", true}, {"brightness", 255}};
  engine.update({{"deviceUrl", "http://dev"}, {"config", config}, {"state", {{"currentDiamonds", 1}}}});
  ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 11; }));  // LED 0 falls: 10 + final
  // Gaining one more LED animates only that one; losing LEDs draws the shorter bar at once.
  engine.update({{"state", {{"currentDiamonds", 2}}}});
  ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 11 + 10; }));
  engine.update({{"state", {{"currentDiamonds", 0}}}});
  ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 11 + 10 + 1; }));
  engine.stop();
  auto sent = devices.sent();
  // The first update fills places 0 to 10. The second adds nine frames, with LED 1 falling from 9
  // to 1 at places 11 to 19, and its final frame at 20. The shrinking bar takes place 21 alone.
  EXPECT_EQ(sent[11].data, build_ddp_data(10, 1, nullptr, 255, 9));
  EXPECT_EQ(sent[19].data, build_ddp_data(10, 1, nullptr, 255, 1));
  EXPECT_EQ(sent[20].data, build_ddp_data(10, 2, nullptr, 255));
  EXPECT_EQ(sent[21].data, Bytes(30, 0));
}

TEST_F(GameBar, StopCutsALongDropAnimationShort) {
  devices.device_state = segments({{0, 0, 300}});
  TaptapEngine engine(devices.deps());
  // 300 LEDs filling from empty: 45,150 frames, over six minutes.
  engine.update({{"deviceUrl", "http://dev"},
                 {"config", {{"segmentId", 0}, {"targetLikes", 300}, {"dropEffect", true}}},
                 {"state", {{"currentLikes", 300}}}});
  ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 5; }));
  auto asked = SteadyClock::now();
  // The stop has to break into the running animation; waiting for its end would take minutes.
  engine.stop();
  EXPECT_LT(SteadyClock::now() - asked, std::chrono::seconds(1));
  // Counted after the stop. Strips this long pause 8 ms between frames, so 50 ms would be enough
  // for several more if a thread were still drawing.
  auto count = devices.sent().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(devices.sent().size(), count);
}

TEST_F(GameBar, AStoredUrlWithoutSchemeDraws) {
  {
    ContadorEngine engine(devices.deps());
    engine.update({{"deviceUrl", "192.168.1.50"}, {"config", {{"segmentId", 0}, {"enabled", true}}}});
    ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 1; }));
    // The arbitration and the log keep the text as stored.
    EXPECT_TRUE(engine.holds_device("192.168.1.50"));
    EXPECT_FALSE(engine.holds_device("http://192.168.1.50"));
  }
  // The missing scheme is supplied for reaching the device, while the stored text stays as it
  // came. Arbitration compares that stored text, which is why the completed form above is not
  // held.
  EXPECT_EQ(devices.sent()[0].host, "192.168.1.50");
  EXPECT_EQ(devices.state_reads.at(0), "http://192.168.1.50");
  EXPECT_EQ(devices.log_lines().at(0), "contador: segmentId=0 enabled=True url=192.168.1.50");
}

TEST_F(GameBar, AnUpdateWithNothingNewStillDraws) {
  TaptapEngine engine(devices.deps());
  engine.update({{"deviceUrl", "http://dev"}, {"config", {{"segmentId", 0}}}});
  ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 1; }));
  // This update brings no URL, configuration or state, so a redraw can only come from the update
  // waking the engine.
  engine.update({{"action", "taptap_update"}, {"requestId", "r2"}});
  // Well before the once-a-second pass.
  EXPECT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 2; }, 0.5));
}

TEST_F(GameBar, UpdatesChooseTheDeviceUrl) {
  devices.device_urls = {{"d1", "http://one"}, {"d2", "http://two"}};
  ContadorEngine engine(devices.deps());
  // Nothing is stored yet and the id resolves to nothing, so the counter reports that it has no
  // URL. The update still stores enabled, without which holds_device would be false in all the
  // steps below.
  engine.update({{"deviceId", "unknown"}, {"config", {{"enabled", true}}}});
  EXPECT_EQ(devices.log_lines().at(0), "contador: sin deviceUrl");
  struct Step {
    Json payload;
    const char* held;
  } steps[] = {
      {{{"deviceId", "d1"}, {"config", {{"enabled", true}}}}, "http://one"},
      {{{"deviceUrl", ""}, {"url", ""}, {"deviceId", "d2"}}, "http://two"},
      {{{"deviceId", "unknown"}}, "http://two"},
      {{{"url", "http://three"}, {"deviceId", "d1"}}, "http://three"},
      {{{"deviceUrl", "http://four"}, {"url", "http://three"}}, "http://four"},
      {{{"requestId", 7}}, "http://four"},
  };
  for (const Step& s : steps) {
    engine.update(s.payload);
    EXPECT_TRUE(engine.holds_device(s.held)) << s.payload.dump();
  }
  // The URL is compared as exact text, so a trailing slash makes it a different device. Empty text
  // is not held either.
  EXPECT_FALSE(engine.holds_device("http://four/"));
  EXPECT_FALSE(engine.holds_device(""));
}

TEST_F(GameBar, AFaultyUpdateFailsAndKeepsTheDeviceUrl) {
  ContadorEngine engine(devices.deps());
  engine.update({{"deviceUrl", "http://a"}, {"config", {{"enabled", true}}}});
  // Counts the line the counter logs per accepted update. rfind with position 0 can match only at
  // the start, so it works as a prefix test.
  auto update_lines = [&] {
    auto logs = devices.log_lines();
    return std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.rfind("contador: segmentId=", 0) == 0; });
  };
  ASSERT_EQ(update_lines(), 1);

  struct Case {
    Json payload;
    bool enabled_after;
    const char* error;
  } cases[] = {
      {{{"deviceUrl", "http://b"}, {"config", {1, 2}}}, true, "config inválida: se esperaba un objeto"},
      {{{"deviceUrl", "http://b"}, {"config", "on"}}, true, "config inválida: se esperaba un objeto"},
      // the configuration is merged before the faulty state is met
      {{{"deviceUrl", "http://b"}, {"config", {{"enabled", 0}}}, {"state", {3}}}, false,
       "state inválido: se esperaba un objeto"},
      {{{"deviceUrl", 5}, {"config", {{"enabled", true}}}}, false, "url inválida"},
  };
  // The cases run on one engine in order. The third stores enabled as 0 before its state fails.
  // The fourth fails on the URL before its configuration is merged, so enabled stays 0 and the
  // device is still not held. In none of them does the new URL replace the old one.
  for (const Case& c : cases) {
    try {
      engine.update(c.payload);
      // Reached only when the update was accepted, which is the failure here.
      ADD_FAILURE() << "accepted " << c.payload.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(engine.holds_device("http://a"), c.enabled_after) << c.payload.dump();
    EXPECT_FALSE(engine.holds_device("http://b"));
  }
  EXPECT_EQ(update_lines(), 1);  // a failed update logs nothing
  // Only a map is merged: an empty list or null counts as nothing sent.
  EXPECT_NO_THROW(engine.update({{"config", Json::array()}, {"state", nullptr}}));
}

TEST_F(GameBar, HoldingADeviceNeedsATruthyEnabled) {
  ContadorEngine engine(devices.deps());
  // Truth is judged loosely: non-empty text and non-zero numbers count as on, and null counts as
  // off. Each update overwrites the value of the one before, so the order of the cases does not
  // matter.
  struct Case {
    Json enabled;
    bool holds;
  } cases[] = {{true, true}, {"yes", true}, {1, true}, {false, false}, {0, false}, {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    engine.update({{"deviceUrl", "http://dev"}, {"config", {{"enabled", c.enabled}}}});
    EXPECT_EQ(engine.holds_device("http://dev"), c.holds) << c.enabled.dump();
  }
}

// ---------------------------------------------------------------- switched off

TEST_F(GameBar, SwitchedOffCounterSetsItsEffectOnlyWhileTheTapGameHoldsTheDevice) {
  devices.held_by_other = "http://dev";
  ContadorEngine engine(devices.deps());
  engine.update({{"deviceUrl", "http://dev"},
                 {"config",
                  {{"enabled", false},
                   {"segmentId", "3"},
                   {"defaultEffectEnabled", true},
                   {"defaultEffectId", 5},
                   {"defaultEffectColor", "#FF0000"}}}});
  // On the update, then again on the once-a-second pass.
  ASSERT_TRUE(devices.wait([&] { return devices.logs.size() >= 5; }, 3));

  // The segment id sent as the text "3" goes out as a number and the colour as three channels. The
  // brightness, which the configuration leaves out, goes out as 128.
  Json body = Json::parse(R"({"on":true,"seg":[{"id":3,"fx":5,"on":true,"bri":128,"col":[[255,0,0]]}]})");
  auto posts = devices.locked([&] { return devices.posts; });
  for (const auto& post : posts) {
    EXPECT_EQ(post.url, "http://dev");
    EXPECT_EQ(post.body, body);
  }
  auto logs = devices.log_lines();
  ASSERT_GE(logs.size(), 5u);
  EXPECT_EQ(logs[0], "contador: segmentId=3 enabled=False url=http://dev");
  EXPECT_EQ(logs[1], "contador: render");
  EXPECT_EQ(logs[2], "contador: efecto 5 aplicado a seg 3");
  EXPECT_EQ(logs[3], "contador: render");
  EXPECT_EQ(logs[4], "contador: efecto 5 aplicado a seg 3");
  // The engine passes its own name to be excluded, so its own claim on the device does not count
  // as another game's.
  EXPECT_EQ(devices.locked([&] { return devices.questions.at(0).exclude; }), "contador");

  // A failed request is reported and retried.
  devices.locked([&] { return devices.post_error = "tiempo agotado"; });
  engine.update(Json::object());
  // The update logs a line of its own and passes keep running, so the test waits until the error
  // is the newest line and does not look at a fixed place.
  ASSERT_TRUE(devices.wait([&] {
    return !devices.logs.empty() && devices.logs.back() == "contador: error aplicando efecto tiempo agotado";
  }));

  // Once the tap game lets go, nothing is sent at all. Passes run one after another, so after
  // the first "no" no earlier pass is still on its way to a POST.
  devices.locked([&] {
    devices.post_error.clear();
    return devices.held_by_other.clear();
  });
  engine.update(Json::object());
  ASSERT_TRUE(devices.wait([&] { return !devices.questions.back().answer; }));
  // Both counts are read under one lock, so they describe the same moment.
  auto [before, asked] = devices.locked([&] { return std::make_pair(devices.posts.size(), devices.questions.size()); });
  engine.update(Json::object());
  // A further question proves that another pass has run. If the post count is still the same after
  // the stop, that pass sent nothing.
  ASSERT_TRUE(devices.wait([&] { return devices.questions.size() > asked; }));
  engine.stop();
  EXPECT_EQ(devices.locked([&] { return devices.posts.size(); }), before);
  // A switched-off game needs neither the segment's bounds nor a frame; its effect goes out as a
  // post alone.
  EXPECT_TRUE(devices.sent().empty());
  EXPECT_TRUE(devices.locked([&] { return devices.state_reads.empty(); }));
}

TEST_F(GameBar, SwitchedOffTapGameSetsItsEffectSilently) {
  devices.held_by_other = "http://dev";
  devices.post_error = "sin conexion";
  TaptapEngine engine(devices.deps());
  engine.update({{"deviceUrl", "http://dev"},
                 {"config", {{"enabled", false}, {"segmentId", 1}, {"defaultEffectEnabled", 1}, {"brightness", 99.9}}}});
  // The second post shows that the failed first one was tried again, though this game logs nothing
  // about it. The body shows the defaults: effect 0 and green, with a brightness of 99.9 cut to
  // 99.
  ASSERT_TRUE(devices.wait([&] { return devices.posts.size() >= 2; }, 3));
  engine.stop();
  auto post = devices.locked([&] { return devices.posts.at(0); });
  EXPECT_EQ(post.body, Json::parse(R"({"on":true,"seg":[{"id":1,"fx":0,"on":true,"bri":99,"col":[[34,197,94]]}]})"));
  EXPECT_EQ(devices.locked([&] { return devices.questions.at(0).exclude; }), "taptap");
  EXPECT_TRUE(devices.log_lines().empty());
  EXPECT_TRUE(devices.sent().empty());
}

TEST_F(GameBar, CounterReportsWhyItDrewNothing) {
  struct Case {
    Json config;
    std::string state_error;
    std::string line;
  } cases[] = {
      {{{"targetDiamonds", 3}}, "", "contador: sin segmentId"},
      {{{"segmentId", ""}}, "", "contador: sin segmentId"},
      {{{"segmentId", 9}}, "", "contador: segmento 9 no encontrado"},
      {{{"segmentId", 2}}, "", "contador: segmento 2 sin LEDs"},
      {{{"segmentId", "uno"}}, "", "contador: error entero inválido: 'uno'"},
      {{{"segmentId", 0}}, "sin respuesta", "contador: error sin respuesta"},
      // A device claiming a segment no datagram could carry: refused before any frame is built.
      {{{"segmentId", 3}}, "", "contador: error segmento demasiado largo para DDP: 1000000 LEDs"},
  };
  // Segment 2 starts and stops at 8 and so has no LEDs, segment 3 is far too long, and 9 and "uno"
  // match nothing here.
  devices.device_state = segments({{0, 0, 10}, {2, 8, 8}, {3, 0, 1000000}});
  for (const Case& c : cases) {
    // The log and the scripted failure are reset together, before the next engine exists and while
    // the previous one is already stopped.
    devices.locked([&] {
      devices.logs.clear();
      return devices.state_error = c.state_error;
    });
    ContadorEngine engine(devices.deps());
    engine.update({{"deviceUrl", "http://dev"}, {"config", c.config}});
    // The first line belongs to the update and the second announces the pass, so the reason is the
    // third.
    EXPECT_TRUE(devices.wait([&] { return devices.logs.size() >= 3; })) << c.line;
    engine.stop();
    auto logs = devices.log_lines();
    EXPECT_EQ(logs.at(1), "contador: render");
    EXPECT_EQ(logs.at(2), c.line);
  }
  EXPECT_TRUE(devices.sent().empty());
}

TEST_F(GameBar, TheTapGameWaitsForAConfiguration) {
  TaptapEngine tap(devices.deps());
  tap.update({{"deviceUrl", "http://dev"}, {"state", {{"currentLikes", 3}}}});
  ContadorEngine counter(devices.deps());
  counter.update({{"deviceUrl", "http://dev"}, {"state", {{"currentDiamonds", 3}}}});
  // The tap game draws silently, so the three lines come from the counter. Without a configuration
  // the counter reports the missing segment, while the tap game does nothing; neither reads the
  // device.
  ASSERT_TRUE(devices.wait([&] { return devices.logs.size() >= 3; }));
  // Each engine's pass follows its update at once: a read would have come by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  tap.stop();
  counter.stop();
  EXPECT_EQ(devices.log_lines().at(2), "contador: sin segmentId");
  EXPECT_TRUE(devices.locked([&] { return devices.state_reads.empty(); }));
}

// ---------------------------------------------------------------- bounds

// The text of a refused update, or "" when it was taken.
std::string refusal(EngineCore& core, const Json& payload) {
  // Only a runtime_error counts as a refusal. Another kind of exception escapes from here and
  // fails the test.
  try {
    core.update(payload);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// `n` keys "<prefix>0", "<prefix>1", ... with the value 1.
Json many_keys(std::size_t n, const std::string& prefix) {
  Json keys = Json::object();
  // The same prefix yields the same keys, so merging a smaller set over a full one replaces values
  // and adds no keys.
  for (std::size_t i = 0; i < n; ++i) keys[prefix + std::to_string(i)] = 1;
  return keys;
}

// A one-key object whose key and value take exactly `bytes` of JSON text.
Json sized(const std::string& key, std::size_t bytes) { return {{key, std::string(bytes - key.size() - 2, 'x')}}; }

// The bounds apply to what would be stored after the merge, not to the update alone.
// GAME_MAX_BYTES - 10 bytes already stored and 11 more under another key come to one byte too
// many, although each part would fit by itself.
TEST_F(GameBar, UpdatesPastTheBoundsAreRefusedAndChangeNothing) {
  Json gradient = Json::array();
  for (std::size_t i = 0; i < GRADIENT_MAX_COLORS; ++i) gradient.push_back("#ff0000");
  Json long_gradient = gradient;
  long_gradient.push_back("#00ff00");
  // The value is GAME_MAX_BYTES - 3 characters long. Its two quotes and the one-byte key bring the
  // total to the bound exactly; the quotes around the key are not counted.
  Json big = sized("a", GAME_MAX_BYTES);
  struct Case {
    const char* what;
    Json stored;  // the game's update before, taken
    Json payload;
    std::string error;
  } cases[] = {
      {"keys at the bound", {}, {{"config", many_keys(GAME_MAX_KEYS, "k")}}, ""},
      {"one key past", {{"config", many_keys(GAME_MAX_KEYS, "k")}}, {{"config", {{"new", 1}}}}, CONFIG_TOO_LARGE},
      {"keys replaced at the bound", {{"config", many_keys(GAME_MAX_KEYS, "k")}}, {{"config", many_keys(9, "k")}}, ""},
      {"state keys past", {}, {{"state", many_keys(GAME_MAX_KEYS + 1, "s")}}, STATE_TOO_LARGE},
      {"bytes at the bound", {}, {{"config", big}}, ""},
      {"one byte past", {}, {{"config", sized("a", GAME_MAX_BYTES + 1)}}, CONFIG_TOO_LARGE},
      {"bytes past with what is stored", {{"config", sized("a", GAME_MAX_BYTES - 10)}}, {{"config", sized("b", 11)}},
       CONFIG_TOO_LARGE},
      // the value it replaces is counted out, wherever it comes in the update
      {"a large value replaced by a small one", {{"config", big}}, {{"config", {{"b", "yy"}, {"a", 1}}}}, ""},
      {"state bytes past", {}, {{"state", sized("lastLikeAt", GAME_MAX_BYTES + 1)}}, STATE_TOO_LARGE},
      {"gradient at the bound", {}, {{"config", {{"gradient", gradient}}}}, ""},
      {"gradient past", {}, {{"config", {{"gradient", long_gradient}}}}, GRADIENT_TOO_LONG},
      // all or nothing: a good configuration does not go in beside a state past the bounds
      {"state past, config good",
       {},
       {{"config", {{"enabled", true}}}, {"state", many_keys(GAME_MAX_KEYS + 1, "s")}},
       STATE_TOO_LARGE},
  };
  for (const Case& c : cases) {
    EngineCore core(devices.deps(), CONTADOR_RULES);
    core.update({{"deviceUrl", "http://a"}});
    // A case written with empty braces has null here and starts without a stored configuration or
    // state.
    if (!c.stored.is_null()) {
      ASSERT_EQ(refusal(core, c.stored), "") << c.what;
    }
    EngineCore::Held before = core.held();
    Json payload = c.payload;
    // Each update also brings a new URL, so a refused one that was partly applied would show in
    // the snapshot below.
    payload["deviceUrl"] = "http://b";
    EXPECT_EQ(refusal(core, payload), c.error) << c.what;
    EngineCore::Held after = core.held();
    // These limits must hold whether the update was taken or refused.
    EXPECT_LE(after.config_keys, GAME_MAX_KEYS) << c.what;
    EXPECT_LE(after.config_bytes, GAME_MAX_BYTES) << c.what;
    EXPECT_LE(after.state_keys, GAME_MAX_KEYS) << c.what;
    EXPECT_LE(after.state_bytes, GAME_MAX_BYTES) << c.what;
    // An accepted update may change the counts, so the comparisons with the state before concern
    // refusals only.
    if (c.error.empty()) continue;
    EXPECT_EQ(std::tie(after.config_keys, after.config_bytes, after.state_keys, after.state_bytes),
              std::tie(before.config_keys, before.config_bytes, before.state_keys, before.state_bytes))
        << c.what;
    EXPECT_FALSE(core.holds_device("http://a")) << c.what;  // `enabled` did not go in
    EXPECT_EQ(core.snapshot(core.bar_keys()).device_url, "http://a") << c.what;
  }
}

TEST_F(GameBar, APassCopiesOnlyWhatItReads) {
  EngineCore core(devices.deps(), TAPTAP_RULES);
  // Three places are left for the real keys below, which fill the configuration to exactly
  // GAME_MAX_KEYS.
  Json config = many_keys(GAME_MAX_KEYS - 3, "extra");
  config["segmentId"] = 0;
  config["statusSegmentId"] = 1;
  config["gradient"] = {"#ff0000"};
  core.update({{"config", config}, {"state", {{"currentLikes", 2}, {"note", "x"}}}});
  EngineCore::Snapshot bar = core.snapshot(core.bar_keys());
  // The many extra keys and the strip's own segment id are left out, so the cost of a pass does
  // not grow with whatever else an update has stored.
  EXPECT_EQ(bar.config, Json({{"segmentId", 0}, {"gradient", {"#ff0000"}}}));
  EXPECT_EQ(bar.state, Json({{"currentLikes", 2}}));
  EngineCore::Snapshot status = core.snapshot(StatusStrip::keys());
  EXPECT_EQ(status.config, Json({{"statusSegmentId", 1}}));
  EXPECT_TRUE(status.configured);
  EngineCore empty(devices.deps(), TAPTAP_RULES);
  empty.update({{"state", {{"note", "x"}}}});
  // A state alone does not count as a configuration. The flag tells the two apart even when the
  // requested keys are absent from the copy.
  EXPECT_FALSE(empty.snapshot(StatusStrip::keys()).configured);
}

// ---------------------------------------------------------------- status strip

Json status_config() {
  // Segment 1 is the five-LED stretch from LED 20 in both fixtures. No pulse or gap length is
  // given, so the defaults of 300 ms each apply.
  return {{"statusAnimation", "pulse"}, {"statusSegmentId", 1}, {"statusBrightness", 255}};
}

// Calls the strip's pass directly on the test thread, so the clock stands exactly where the test
// puts it. The strip keeps its schedule between passes, and the order of the calls within a test
// therefore matters.
class StatusScheduler : public ::testing::Test {
 protected:
  void SetUp() override { devices.device_state = segments({{0, 0, 10}, {1, 20, 25}}); }
  void at(std::int64_t ms) { devices.manual.set(static_cast<double>(BASE_MS + ms) / 1000); }
  // One pass at `ms` after the start; the datagrams and state reads it caused.
  std::pair<std::vector<FakeDevices::Datagram>, std::size_t> pass(std::int64_t ms, const Json& config, const Json& state) {
    // Earlier records are cleared first, so the returned datagrams and read count belong to this
    // pass alone.
    devices.locked([&] {
      devices.datagrams.clear();
      return devices.state_reads.clear();
    });
    // The clock must be set before the pass, which decides from the time whether to pulse.
    at(ms);
    strip._render_status(config, state, "dev.lan");
    return devices.locked([&] { return std::make_pair(devices.datagrams, devices.state_reads.size()); });
  }
  FakeDevices devices;
  // Declared after devices because members are initialised in that order, and the strip is built
  // from the fake and its clock.
  StatusStrip strip{devices, devices.manual};
};

TEST_F(StatusScheduler, ALikeAheadOfTheClockPulsesEvery600ms) {
  Json config = status_config();
  Json state = {{"lastLikeAt", BASE_MS + 2000}};
  int pulses = 0;
  for (std::int64_t ms = 0; ms <= 3000; ms += 50) {
    auto [sent, reads] = pass(ms, config, state);
    ASSERT_EQ(sent.size(), 1u) << ms;
    EXPECT_EQ(sent[0].host, "dev.lan");
    EXPECT_EQ(sent[0].port, 4048);
    EXPECT_EQ(sent[0].first_led, 20);
    // A pulse of 300 ms and a gap of 300 ms make the rhythm of 600. The like stands at 2000 ms and
    // stays recent for 10 ms more. The pulse begun at 1800 would last until 2100, but at 2050 the
    // strip is already black.
    bool pulsing = ms <= 2010 && ms % 600 < 300;
    if (pulsing) {
      double phase = static_cast<double>(ms % 600) / 300;
      if (ms % 600 == 0) ++pulses;
      EXPECT_EQ(sent[0].data, build_status_pulse_data(5, config, phase, 0, 0)) << ms;
      EXPECT_EQ(reads, 1u) << ms;
    } else {
      EXPECT_EQ(sent[0].data, Bytes(15, 0)) << ms;
      EXPECT_EQ(reads, 2u) << ms;  // the black-out reads the segment afresh
    }
  }
  EXPECT_EQ(pulses, 4);  // at 0, 600, 1200 and 1800 ms
  // When the like has run out, the schedule is cleared to 0 and a later like starts a new rhythm
  // at once.
  EXPECT_EQ(strip.status_last_like, 0);
  EXPECT_EQ(strip.status_next_pulse_at, 0);
}

TEST_F(StatusScheduler, AFurtherLikeKeepsTheRhythm) {
  Json config = status_config();
  pass(0, config, {{"lastLikeAt", BASE_MS + 5000}});
  EXPECT_EQ(strip.status_next_pulse_at, static_cast<double>(BASE_MS + 600));
  pass(100, config, {{"lastLikeAt", BASE_MS + 6000}});
  // The newer like extends how long the pulsing lasts but leaves the running pulse and the next
  // start alone. If each like restarted the pulse, quick likes would hold it near its dark
  // beginning.
  EXPECT_EQ(strip.status_last_like, static_cast<double>(BASE_MS + 6000));
  EXPECT_EQ(strip.status_pulse_start_at, static_cast<double>(BASE_MS));
  EXPECT_EQ(strip.status_next_pulse_at, static_cast<double>(BASE_MS + 600));
}

TEST_F(StatusScheduler, NoRecentLikeHoldsTheStripBlack) {
  Json config = status_config();
  for (const Json& state : {Json::object(), Json{{"lastLikeAt", nullptr}}, Json{{"lastLikeAt", 0}},
                            Json{{"lastLikeAt", BASE_MS - 11}}}) {
    for (std::int64_t ms : {0, 50, 100}) {
      auto [sent, reads] = pass(ms, config, state);
      ASSERT_EQ(sent.size(), 1u) << state.dump();
      EXPECT_EQ(sent[0].data, Bytes(15, 0));
      // A value of 0 means that no pulse is scheduled, even though a black frame is sent on each
      // pass.
      EXPECT_EQ(strip.status_pulse_until, 0);
    }
  }
  // Ten milliseconds old still counts as now: the first pulse Frame, dark at phase 0.
  auto [sent, reads] = pass(0, config, {{"lastLikeAt", BASE_MS - 10}});
  // The frame is black here as well, so its bytes cannot tell a pulse from a black-out. The
  // scheduled end and the single state read can.
  EXPECT_EQ(strip.status_pulse_until, static_cast<double>(BASE_MS + 300));
  EXPECT_EQ(reads, 1u);
}

TEST_F(StatusScheduler, NothingIsSentWhileSwitchedOffOrUnconfigured) {
  Json state = {{"lastLikeAt", BASE_MS + 2000}};
  auto with = [](const char* key, Json value) {
    Json c = status_config();
    c[key] = std::move(value);
    return c;
  };
  // In these cases not even a black frame goes out. Segment 8 is a valid number that the device
  // does not have, whereas the text "x" below cannot be read as an id and throws.
  for (const Json& config : {with("enabled", false), with("statusAnimation", "wave"), with("statusSegmentId", ""),
                             with("statusSegmentId", nullptr), with("statusSegmentId", 8)}) {
    auto [sent, reads] = pass(0, config, state);
    EXPECT_TRUE(sent.empty()) << config.dump();
    EXPECT_EQ(strip.status_pulse_until, 0) << config.dump();
  }
  EXPECT_THROW(pass(0, with("statusSegmentId", "x"), state), std::runtime_error);
}

TEST_F(StatusScheduler, PulseAndGapLengthsAreClamped) {
  // Both lengths are held between 5 and 2000 ms, and unreadable or null values become 300. Padded
  // text and fractions are accepted: " 120 " gives 120, and 450.5 is kept.
  struct Case {
    Json pulse, gap;
    double want_pulse, want_gap;
  } cases[] = {
      {1, 1, 5, 5}, {5000, "9999", 2000, 2000}, {"abc", nullptr, 300, 300}, {" 120 ", 450.5, 120, 450.5},
  };
  for (const Case& c : cases) {
    // A new strip for each case, since a used one would keep the pulse already scheduled with the
    // former lengths.
    StatusStrip fresh(devices, devices.manual);
    Json config = status_config();
    config["statusPulseMs"] = c.pulse;
    config["statusPulseGapMs"] = c.gap;
    at(0);
    fresh._render_status(config, {{"lastLikeAt", BASE_MS + 5000}}, "dev");
    EXPECT_EQ(fresh.status_pulse_until - fresh.status_pulse_start_at, c.want_pulse) << c.pulse.dump();
    EXPECT_EQ(fresh.status_next_pulse_at - fresh.status_pulse_until, c.want_gap) << c.gap.dump();
  }
}

TEST_F(StatusScheduler, TheColourFollowsTheBarWhenAsked) {
  Json config = status_config();
  config["statusPulseGradientEnabled"] = true;
  config["targetLikes"] = 10;
  config["ledCount"] = 10;
  // Starts the pulse at 0 ms, so that the pass at 150 ms falls on phase 0.5, where the strip is
  // full and undimmed and its bytes are the blended colour itself.
  pass(0, config, {{"lastLikeAt", BASE_MS + 5000}});
  // 5.5 of 10 likes on 10 LEDs: the LED after the bar is half full, the colour half-way.
  auto [sent, reads] = pass(150, config, {{"lastLikeAt", BASE_MS + 5000}, {"currentLikes", 5.5}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].data.begin(), sent[0].data.begin() + 3), (Bytes{136, 132, 81}));
}

// No segmentId is configured, so the main bar has nothing to draw and the datagrams come from the
// strip. Without a like they are black. The URL lacks a scheme and ends in a slash, yet the
// datagrams must carry the bare host.
TEST_F(GameBar, ThePulseThreadDrawsOnTheCompletedHost) {
  TaptapEngine engine(devices.deps());
  engine.update({{"deviceUrl", "192.168.1.50/"}, {"config", status_config()}});
  // Several datagrams are awaited to show that the strip is redrawn repeatedly and not just once
  // for the update.
  ASSERT_TRUE(devices.wait([&] { return devices.datagrams.size() >= 4; }));
  engine.stop();
  for (const auto& d : devices.sent()) {
    EXPECT_EQ(d.host, "192.168.1.50");
    EXPECT_EQ(d.first_led, 20);
    EXPECT_EQ(d.data, Bytes(15, 0));
  }
}

}  // namespace
