// Live updates: what a pass publishes, the bounded queues of the listeners, and what the
// application keeps for the page between two looks.
#include <gtest/gtest.h>

#include "fake_source.hpp"
#include "panel/live.hpp"
#include "panel/recent.hpp"
#include "panel/view_json.hpp"

namespace velarix::panel {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const std::string> event(const std::string& text) { return std::make_shared<const std::string>(text); }

// The events in a text taken from a listener: (name, data) pairs.
std::vector<std::pair<std::string, Json>> events_in(const std::string& text) {
  std::vector<std::pair<std::string, Json>> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string block = text.substr(at, end - at);
    at = end + 2;
    std::string name, data;
    std::size_t line_start = 0;
    while (line_start < block.size()) {
      std::size_t line_end = block.find('\n', line_start);
      if (line_end == std::string::npos) line_end = block.size();
      std::string line = block.substr(line_start, line_end - line_start);
      if (line.rfind("event: ", 0) == 0) name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) data = line.substr(6);
      line_start = line_end + 1;
    }
    out.emplace_back(name, Json::parse(data));
  }
  return out;
}

std::vector<std::pair<std::string, Json>> take_all(LiveSubscriber& s) {
  std::optional<std::string> text = s.take(0ms);
  return text ? events_in(*text) : std::vector<std::pair<std::string, Json>>{};
}

std::vector<std::string> names(const std::vector<std::pair<std::string, Json>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

TEST(LiveSubscriber, ASlowListenerLosesItsOldestEventsCountedAndIsToldSo) {
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  LiveSubscriber s(3, 1 << 20, total);
  for (int i = 1; i <= 5; ++i) s.push(event("event: tiras\ndata: " + std::to_string(i) + "\n\n"));
  EXPECT_EQ(s.dropped(), 2u);
  EXPECT_EQ(total->load(), 2u);
  EXPECT_EQ(*s.take(0ms),
            "event: perdidos\ndata: {\"perdidos\":2}\n\n"
            "event: tiras\ndata: 3\n\nevent: tiras\ndata: 4\n\nevent: tiras\ndata: 5\n\n");
  // Told once; the count goes on from there.
  s.push(event("event: tiras\ndata: 6\n\n"));
  EXPECT_EQ(*s.take(0ms), "event: tiras\ndata: 6\n\n");
  for (int i = 7; i <= 11; ++i) s.push(event("event: tiras\ndata: " + std::to_string(i) + "\n\n"));
  EXPECT_EQ(s.take(0ms)->rfind("event: perdidos\ndata: {\"perdidos\":4}\n\n", 0), 0u);
}

TEST(LiveSubscriber, TheByteBoundKeepsTheNewestEvenWhenItAloneIsOver) {
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  LiveSubscriber s(100, 100, total);
  s.push(event(std::string(60, 'a')));
  s.push(event(std::string(60, 'b')));  // 120 bytes: the first goes
  EXPECT_EQ(s.dropped(), 1u);
  s.push(event(std::string(500, 'c')));  // over the bound alone: kept, what is older goes
  EXPECT_EQ(s.dropped(), 2u);
  std::string text = *s.take(0ms);
  EXPECT_NE(text.find(std::string(500, 'c')), std::string::npos);
  EXPECT_EQ(text.find('b'), std::string::npos);
}

TEST(LiveSubscriber, TakeWaitsForEventsAndEndsOnceClosed) {
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  LiveSubscriber s(10, 1000, total);
  EXPECT_EQ(s.take(1ms), "");  // nothing came: time for a keep-alive comment
  std::thread later([&] { s.push(event("x")); });
  EXPECT_EQ(s.take(10s), "x");
  later.join();
  std::thread closer([&] { s.close(); });
  EXPECT_EQ(s.take(10s), std::nullopt);
  closer.join();
  s.push(event("y"));
  EXPECT_EQ(s.take(0ms), std::nullopt);
}

TEST(LiveHub, BoundsItsListenersAndClosesThemAll) {
  LiveHub hub(2, 10, 1000);
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hub.subscribe(), nullptr);
  hub.publish("registro", "[1]");
  EXPECT_EQ(*a->take(0ms), "event: registro\ndata: [1]\n\n");
  EXPECT_EQ(*b->take(0ms), "event: registro\ndata: [1]\n\n");
  hub.unsubscribe(a);
  auto c = hub.subscribe();
  ASSERT_TRUE(c);
  hub.close();
  EXPECT_EQ(b->take(10s), std::nullopt);
  EXPECT_EQ(c->take(10s), std::nullopt);
  EXPECT_EQ(hub.subscribe(), nullptr);
  EXPECT_FALSE(hub.wait_for_subscriber());
}

// One listener that never reads loses what it cannot hold; the one that reads gets everything,
// and publishing goes on at once whatever the slow one does.
TEST(LiveHub, ASlowListenerCostsTheOthersNothing) {
  LiveHub hub(2, 8, 1 << 20);
  auto fast = hub.subscribe();
  auto slow = hub.subscribe();
  int received = 0;
  for (int i = 0; i < 100; ++i) {
    hub.publish("tiras", "[" + std::to_string(i) + "]");
    received += static_cast<int>(events_in(*fast->take(0ms)).size());
  }
  EXPECT_EQ(received, 100);
  EXPECT_EQ(fast->dropped(), 0u);
  EXPECT_EQ(slow->dropped(), 92u);
  EXPECT_EQ(hub.dropped(), 92u);
  auto kept = events_in(*slow->take(0ms));
  ASSERT_EQ(kept.size(), 9u);
  EXPECT_EQ(kept[0], std::make_pair(std::string("perdidos"), Json{{"perdidos", 92}}));
  EXPECT_EQ(kept[1].second, Json::array({92}));
  EXPECT_EQ(kept[8].second, Json::array({99}));
}

class Feed : public testing::Test {
 protected:
  test::FakeSource source;
  LiveHub hub{4};
  std::shared_ptr<LiveSubscriber> page = hub.subscribe();
  LiveFeed feed{source, hub, 10};
};

TEST_F(Feed, AFramePassesOncePerPassHoweverOftenItWasSent) {
  source.frames.store("a", 0, std::vector<std::uint8_t>{1, 2, 3});
  for (int i = 0; i < 5; ++i) source.frames.store("a", 1, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), 0, 0});
  feed.tick();
  auto events = take_all(*page);
  std::vector<std::pair<std::string, Json>> strips;
  for (auto& e : events)
    if (e.first == "tiras") strips.push_back(e);
  ASSERT_EQ(strips.size(), 1u);
  ASSERT_EQ(strips[0].second.size(), 2u);  // each segment once, its last frame
  EXPECT_EQ(strips[0].second[1]["segmento"], 1);
  EXPECT_EQ(strips[0].second[1]["rgb"], base64({4, 0, 0}));

  feed.tick();  // nothing new
  EXPECT_EQ(names(take_all(*page)), std::vector<std::string>{});
  source.frames.store("a", 0, std::vector<std::uint8_t>{9, 9, 9});
  feed.tick();
  auto next = take_all(*page);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].second.size(), 1u);
  EXPECT_EQ(next[0].second[0]["rgb"], base64({9, 9, 9}));
}

TEST_F(Feed, SnapshotsGoEveryTenthPassAndOnlyWhenChanged) {
  test::fill_demo(source);
  feed.tick();
  std::vector<std::string> first = names(take_all(*page));
  EXPECT_EQ(first, (std::vector<std::string>{"tiras", "registro", "actividad", "estado", "dispositivos", "juegos"}));
  for (int i = 0; i < 9; ++i) feed.tick();
  EXPECT_TRUE(take_all(*page).empty());
  // The tenth pass asks again: only what changed goes.
  std::vector<DeviceView> devices = source.devices();
  devices[1].answers = true;
  devices[1].error.clear();
  source.set_devices(devices);
  source.log.push({0, "Dispositivos actualizados: 3"});
  feed.tick();
  auto events = take_all(*page);
  EXPECT_EQ(names(events), (std::vector<std::string>{"registro", "dispositivos"}));
  EXPECT_EQ(events[0].second.size(), 1u);
  EXPECT_EQ(events[1].second[1]["responde"], true);
}

TEST_F(Feed, ManyFramesGoInEventsOfABoundedSize) {
  // 64 strips of 1000 LEDs: 4 kB of base64 each.
  for (int s = 0; s < 64; ++s) source.frames.store("d", s, std::vector<std::uint8_t>(3000, static_cast<std::uint8_t>(s)));
  feed.tick();
  std::optional<std::string> text = page->take(0ms);
  ASSERT_TRUE(text);
  int frames = 0;
  int events = 0;
  std::size_t at = 0;
  while ((at = text->find("event: tiras\ndata: ", at)) != std::string::npos) {
    std::size_t end = text->find("\n\n", at);
    std::string data = text->substr(at + 19, end - at - 19);
    EXPECT_LE(data.size(), PANEL_FRAMES_EVENT_BYTES + 4096);
    frames += static_cast<int>(Json::parse(data).size());
    ++events;
    at = end;
  }
  EXPECT_EQ(frames, 64);
  EXPECT_GT(events, 1);
}

TEST(FrameBoard, KeepsTheLastFrameOfEachSegmentWithinItsBounds) {
  FrameBoard board(2, 4);
  board.store("a", 0, std::vector<std::uint8_t>{1, 1, 1});
  board.store("a", 1, std::vector<std::uint8_t>(3 * 10, 7));  // 10 LEDs: 4 kept
  board.store("b", 0, std::vector<std::uint8_t>{2, 2, 2});    // a third strip: not kept
  board.store("a", 0, std::vector<std::uint8_t>{3, 3, 3, 4});  // a partial LED is not a LED
  std::vector<StripFrame> all = board.since(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].segment, 1);
  EXPECT_EQ(all[0].rgb.size(), 12u);
  EXPECT_EQ(all[1].rgb, (std::vector<std::uint8_t>{3, 3, 3}));
  EXPECT_GT(all[1].version, all[0].version);
  EXPECT_EQ(board.since(all[1].version).size(), 0u);
  board.forget("a");
  EXPECT_TRUE(board.since(0).empty());
  board.store("b", 0, std::vector<std::uint8_t>{2, 2, 2});
  EXPECT_EQ(board.since(0).size(), 1u);
}

TEST(Recent, NumbersItemsAndKeepsTheNewest) {
  Recent<LogLine> log(3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(log.push({0, "l" + std::to_string(i)}), static_cast<std::uint64_t>(i + 1));
  std::vector<LogLine> kept = log.since(0);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].seq, 3u);
  EXPECT_EQ(kept[0].text, "l2");
  EXPECT_EQ(log.since(4).size(), 1u);
  EXPECT_TRUE(log.since(5).empty());
}

TEST(ViewJson, Base64) {
  EXPECT_EQ(base64({}), "");
  EXPECT_EQ(base64({'f'}), "Zg==");
  EXPECT_EQ(base64({'f', 'o'}), "Zm8=");
  EXPECT_EQ(base64({'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(base64({0xff, 0xef, 0x00, 0x10}), "/+8AEA==");
}

}  // namespace
}  // namespace velarix::panel
