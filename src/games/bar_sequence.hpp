#pragma once
// The order in which one pass of a game bar sends its Frames, apart from how they are drawn
// and paced, so that the engines and the effects lab step through the very same sequence.
#include <cstdint>
#include <functional>
#include <optional>

namespace velarix::games {

// One Frame of a bar pass: how many LEDs are lit, and the falling LED of the drop animation.
struct BarStep {
  std::int64_t lit = 0;
  std::optional<std::int64_t> moving;  // set on drop-animation Frames only
};

// The Frames of one pass over a `length`-LED segment that last showed `last` lit LEDs and now
// shows `lit`. With `drop` and a gain, each gained LED enters at the far end and falls one LED
// per Frame until it lands next to the lit run (the run grows by one after each landing);
// the final Frame, `lit` LEDs and nothing falling, always comes last. `visit` returning false
// ends the sequence there, and the result is then false.
bool for_each_bar_step(std::int64_t length, std::int64_t last, std::int64_t lit, bool drop,
                       const std::function<bool(const BarStep&)>& visit);

// How many Frames that sequence has when nothing ends it early, the final one included; worked
// out without stepping through it, so a caller can refuse a pass too long to draw beforehand.
std::int64_t bar_step_count(std::int64_t length, std::int64_t last, std::int64_t lit, bool drop);

}  // namespace velarix::games
