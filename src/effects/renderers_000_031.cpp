// Effects 0-31 of the catalogue.
#include "effects/renderers.hpp"

namespace velarix::effects {

std::span<const RendererEntry> renderers_000_031() { return {}; }

}  // namespace velarix::effects
