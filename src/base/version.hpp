#pragma once

#include <string_view>

namespace oskrel {

/** The relay's version, from the CMake project version (e.g. "0.1.0"). */
std::string_view relay_version() noexcept;

}  // namespace oskrel
