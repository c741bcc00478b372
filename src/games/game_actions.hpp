#pragma once
// The two game commands of the server, "contador_update" and "taptap_update", in that order.
#include "games/contador_engine.hpp"
#include "games/taptap_engine.hpp"
#include "util/command_action.hpp"

namespace velarix::games {

// Both engines must outlive the actions.
CommandActions game_actions(ContadorEngine& contador, TaptapEngine& taptap);

}  // namespace velarix::games
