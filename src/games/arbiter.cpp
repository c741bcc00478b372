/*
 * Keeps a list of joined games and finds out whether a device is taken by asking the other games'
 * holds callbacks.
 */
#include "games/arbiter.hpp"

#include <algorithm>
#include <mutex>

namespace velarix::games {

void GameArbiter::join(std::string game, Holds holds) {
  std::unique_lock lock(mutex_);
  games_.push_back({std::move(game), std::move(holds)});
}

void GameArbiter::leave(std::string_view game) {
  std::unique_lock lock(mutex_);
  // join accepts duplicate names, so this drops all entries that match; an unknown name changes
  // nothing.
  std::erase_if(games_, [&](const Game& g) { return g.name == game; });
}

bool GameArbiter::is_device_in_use_by_other(const std::string& device_url, std::string_view exclude_game) const {
  if (device_url.empty()) return false;
  // Stays held while the callbacks run, so a holds callback must not call join or leave, which
  // need this mutex exclusively.
  std::shared_lock lock(mutex_);
  // One game's lock at a time, never two together.
  for (const auto& g : games_)
    if (g.name != exclude_game && g.holds(device_url)) return true;
  return false;
}

}  // namespace velarix::games
