#include "base/version.hpp"

namespace oskrel {

// Only this file sees the definition, so a version bump recompiles one file.
std::string_view relay_version() noexcept { return RELAY_VERSION; }

}  // namespace oskrel
