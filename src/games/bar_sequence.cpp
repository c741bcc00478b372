#include "games/bar_sequence.hpp"

#include <algorithm>

namespace velarix::games {

bool for_each_bar_step(std::int64_t length, std::int64_t last, std::int64_t lit, bool drop,
                       const std::function<bool(const BarStep&)>& visit) {
  if (drop && lit > last) {
    std::int64_t top = std::max<std::int64_t>(0, length - 1);
    std::int64_t final_count = std::min(lit, length);
    // k is the lit count once this LED has landed; its last position already looks like k lit.
    for (std::int64_t k = std::max<std::int64_t>(0, last) + 1; k <= final_count; ++k) {
      for (std::int64_t m = top; m >= k - 1; --m) {
        if (!visit(BarStep{k - 1, m})) return false;
      }
    }
  }
  return visit(BarStep{lit, std::nullopt});
}

std::int64_t bar_step_count(std::int64_t length, std::int64_t last, std::int64_t lit, bool drop) {
  std::int64_t steps = 1;  // the final Frame
  if (!drop || lit <= last) return steps;
  std::int64_t first = std::max<std::int64_t>(0, last) + 1;
  std::int64_t final_count = std::min(lit, length);
  if (final_count < first) return steps;
  // Here 1 <= k <= length, so the LED landing as the k-th lit one is seen at length - k + 1
  // positions: one fewer for each k, a run summed as an arithmetic series.
  std::int64_t longest = length - first + 1;
  std::int64_t shortest = length - final_count + 1;
  return steps + (final_count - first + 1) * (longest + shortest) / 2;
}

}  // namespace velarix::games
