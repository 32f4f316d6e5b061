// Journal and scripted results at the units' library entries: the shell that
// every X1 and X2 entry runs in, and the encoders of its journal arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "testing/hooks.h"
#include "units/records_json.h"
#include "units/unit.h"

namespace oxl::units::entry {

using nlohmann::json;
using oxl::testing::Hook;

inline json H(const OXL::detail::HandleWords& handle) { return oxl::testing::HandleJson(handle); }
inline json P(const void* pointer) { return oxl::testing::PointerJson(pointer); }
inline json Text(const char* text) { return oxl::testing::TextJson(text); }
template <typename E>
json Enum(E value) {
  return static_cast<std::uint32_t>(value);
}

// The scripted out-value of that name, or null.
inline const json* Out(const json& script, const char* name) { return oxl::testing::ScriptedOut(script, name); }

// Writers of scripted out-values; a value of the wrong kind writes nothing.
template <typename T>
void Write(const json* value, T& target) {
  if (!value) return;
  if (auto decoded = oxl::testing::DecodeScripted<T>(*value)) target = *decoded;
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
    if ((*value)[i].is_number()) target[i] = oxl::testing::ScriptedNumber<float>((*value)[i]);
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

// The scripted "return" as the entry's result: the library-wide decoding
// (bool, handles, ...), a ROI record for AutoAdjustRoi, nothing for void.
template <typename R>
R ScriptedResult(const json& script) {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, OXL::ROI>) {
    OXL::ROI roi{};
    WriteRecord(&script.at("return"), roi);
    return roi;
  } else {
    return oxl::testing::ScriptedReturn<R>(script);
  }
}

// Arguments and out-value writers of entries that have none besides the unit.
inline json NoArgs() { return json::object(); }
inline void NoOuts(const json&) {}

// The shell of a unit entry. It records `call` with the unit's handle as
// "unit" and the arguments that `args()` gives; a scripted result is answered
// after `outs(script)` wrote the scripted out-values. Otherwise it finds the
// unit (R{} with the thread's last error set when the handle names none) and
// returns `work(unit)`.
// The whole call is traced when call tracing is on.
template <typename R, typename Handle, typename Args, typename Outs, typename Work>
R Shell(const char* call, const Handle& self, Args&& args, Outs&& outs, Work&& work) {
  return oxl::testing::Traced(call, [&]() -> R {
    if (auto s = Hook(call, [&] {
          json a = args();
          a["unit"] = H(self);
          return a;
        })) {
      outs(*s);
      return ScriptedResult<R>(*s);
    }
    auto unit = Find(self, call);
    if (!unit) {
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    return work(*unit);
  });
}

}  // namespace oxl::units::entry
