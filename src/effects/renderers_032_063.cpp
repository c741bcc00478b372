// Effects 32-63 of the catalogue.
#include "effects/renderers.hpp"

namespace velarix::effects {

std::span<const RendererEntry> renderers_032_063() { return {}; }

}  // namespace velarix::effects
