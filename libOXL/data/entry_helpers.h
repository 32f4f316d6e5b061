// What the captured-data entries share: journal encoders, decoders of
// scripted results, and the failure for a handle that names nothing.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "OXL/Types.h"
#include "core/last_error.h"

namespace oxl::data {

inline nlohmann::json SizeJson(OXL::Size size) { return {{"width", size.width}, {"height", size.height}}; }

// {"width": w, "height": h}
inline OXL::Size ScriptedSize(const nlohmann::json& value) {
  return {value.at("width").get<std::int32_t>(), value.at("height").get<std::int32_t>()};
}

// An integer address (0 or null: a null pointer).
template <typename T>
T* ScriptedPointer(const nlohmann::json& value) {
  if (value.is_null()) return nullptr;
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(value.get<std::uint64_t>()));
}

// Sets the thread's last error for a zero, destroyed or foreign handle.
inline void NoObject(const char* call, const char* what) {
  core::SetError(core::kInvalidHandle,
                 std::string(call) + ": invalid " + what + " handle (zero, destroyed or of another kind)");
}

}  // namespace oxl::data
