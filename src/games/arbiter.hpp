#pragma once
// Which game holds which device. A game that holds a device draws on it alone: the other game
// then only switches on its default effect there, and an effect the server applies to it is
// rendered by the connector instead of being sent to the device. The games join when they
// start and leave before they end; the effects only ask.
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velarix::games {

class Arbiter {
 public:
  // Whether the game holds the device at exactly this URL text. Called while other games ask,
  // so it must take only the game's own lock, and never ask the arbiter back.
  using Holds = std::function<bool(const std::string& device_url)>;

  virtual ~Arbiter() = default;
  virtual void join(std::string game, Holds holds) = 0;
  // After this returns, `holds` of that game is not running and is never called again.
  virtual void leave(std::string_view game) = 0;
  // Whether a game other than `exclude_game` ("contador", "taptap", or "" for none) holds the
  // device at exactly this URL text.
  virtual bool is_device_in_use_by_other(const std::string& device_url, std::string_view exclude_game) const = 0;
};

// The arbiter of the running connector: the games that joined, asked in turn.
class GameArbiter final : public Arbiter {
 public:
  void join(std::string game, Holds holds) override;
  void leave(std::string_view game) override;
  bool is_device_in_use_by_other(const std::string& device_url, std::string_view exclude_game) const override;

 private:
  struct Game {
    std::string name;
    Holds holds;
  };
  mutable std::shared_mutex mutex_;
  std::vector<Game> games_;
};

}  // namespace velarix::games
