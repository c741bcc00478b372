/*
 * Wraps each engine's update as a named command handler that ignores its first argument, forwards
 * the second and returns a default Json once update returns.
 */
#include "games/game_actions.hpp"

namespace velarix::games {

CommandActions game_actions(ContadorEngine& contador, TaptapEngine& taptap) {
  return {
      {"contador_update", CommandTarget::game,
       [&contador](const Json*, const Json& c) {
         contador.update(c);
         return Json();
       }},
      {"taptap_update", CommandTarget::game,
       [&taptap](const Json*, const Json& c) {
         taptap.update(c);
         return Json();
       }},
  };
}

}  // namespace velarix::games
