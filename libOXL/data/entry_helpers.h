// What the captured-data entries share: journal encoders and the failure
// for a handle that names nothing (scripted results decode through
// testing/hooks.h, as in every entry).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "OXL/Types.h"
#include "core/last_error.h"

namespace oxl::data {

inline nlohmann::json SizeJson(OXL::Size size) { return {{"width", size.width}, {"height", size.height}}; }

// Sets the thread's last error for a zero, destroyed or foreign handle.
inline void NoObject(const char* call, const char* what) {
  core::SetError(core::kInvalidHandle,
                 std::string(call) + ": invalid " + what + " handle (zero, destroyed or of another kind)");
}

}  // namespace oxl::data
