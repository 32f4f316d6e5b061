/*
 * Holds the version text GetVersion returns unless a test scripts another.
 */
#pragma once

namespace oxl::core {
inline constexpr const char* kVersionText = "OXL virtual camera library 1.0.0";
}
