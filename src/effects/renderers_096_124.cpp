// Effects 96-124 of the catalogue.
#include "effects/renderers.hpp"

namespace velarix::effects {

std::span<const RendererEntry> renderers_096_124() { return {}; }

}  // namespace velarix::effects
