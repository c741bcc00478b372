// Effects 64-95 of the catalogue.
#include "effects/renderers.hpp"

namespace velarix::effects {

std::span<const RendererEntry> renderers_064_095() { return {}; }

}  // namespace velarix::effects
