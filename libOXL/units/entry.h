// Journal and scripted results at the units' library entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "testing/hooks.h"
#include "units/records_json.h"

namespace oxl::units::entry {

using nlohmann::json;

// Records the call with the arguments that `args()` builds (only when the
// test interface is on) and returns its script when that scripts a result.
template <typename ArgsFn>
std::optional<json> Hook(const char* call, ArgsFn&& args) {
  if (!oxl::testing::Enabled()) return std::nullopt;
  oxl::testing::Record(call, args());
  return oxl::testing::TakeResult(call);
}

inline json H(const OXL::detail::HandleWords& handle) { return oxl::testing::HandleJson(handle); }
inline json P(const void* pointer) { return oxl::testing::PointerJson(pointer); }
inline json Text(const char* text) { return oxl::testing::TextJson(text); }
template <typename E>
json Enum(E value) {
  return static_cast<std::uint32_t>(value);
}

// The scripted "return" as a bool (numbers: non-zero is true).
inline bool ReturnBool(const json& script) {
  const json& r = script.at("return");
  if (r.is_boolean()) return r.get<bool>();
  if (r.is_number()) return r.get<double>() != 0.0;
  return false;
}

// The scripted "return" as a handle ([slot, generation]); zero otherwise.
template <typename Handle>
Handle ReturnHandle(const json& script) {
  const json& r = script.at("return");
  if (r.is_array() && r.size() == 2 && r[0].is_number_unsigned() && r[1].is_number_unsigned())
    return oxl::testing::ScriptedHandle<Handle>(r);
  return Handle{};
}

// The scripted out-value of that name, or null.
inline const json* Out(const json& script, const char* name) {
  auto out = script.find("out");
  if (out == script.end() || !out->is_object()) return nullptr;
  auto it = out->find(name);
  return it == out->end() ? nullptr : &*it;
}

// Writers of scripted out-values; a value of the wrong kind writes nothing.
template <typename T>
void Write(const json* value, T& target) {
  if (value && value->is_number()) target = value->get<T>();
}
template <typename T>
void WriteTo(const json* value, T* target) {
  if (target) Write(value, *target);
}
template <typename Record>
void WriteRecord(const json* value, Record& target) {
  if (value) (void)FromJson(*value, target, "out");
}
inline void WriteFloats(const json* value, float* target, std::size_t n) {
  if (!value || !target || !value->is_array()) return;
  for (std::size_t i = 0; i < n && i < value->size(); ++i)
    if ((*value)[i].is_number()) target[i] = (*value)[i].get<float>();
}
template <typename Handle>
void WriteHandle(const json* value, Handle& target) {
  if (value && value->is_array() && value->size() == 2 && (*value)[0].is_number_unsigned() &&
      (*value)[1].is_number_unsigned())
    target = oxl::testing::ScriptedHandle<Handle>(*value);
}
// Incoming values of an out-array (null for a null pointer).
inline json Floats(const float* values, std::size_t n) {
  if (!values) return nullptr;
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<double>(values[i]));
  return out;
}

}  // namespace oxl::units::entry
