// What library entries use to record their arguments and take scripted results.
// An entry runs its body through Traced (call tracing, see call_trace.h) and
// starts the body with its hook:
//
//   bool X1::Open() {
//     return oxl::testing::Traced("X1::Open", [&]() -> bool {
//       if (auto s = oxl::testing::Hook("X1::Open", [&] { return json{{"unit", HandleJson(*this)}}; }))
//         return oxl::testing::ScriptedReturn<bool>(*s);
//       ...
//     });
//   }
//
// Scripted values are decoded by one set of rules for every entry (see
// DecodeScripted): a result of the wrong kind decodes to the type's zero, an
// out-value of the wrong kind writes nothing; nothing throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "OXL/Handle.h"
#include "OXL/Types.h"
#include "core/handle_access.h"
#include "testing/call_trace.h"

namespace oxl::testing {

// Whether an entry must record its arguments: the call journal or call
// tracing is on (one relaxed atomic load when both are off).
inline bool Enabled() { return g_hooks.load(std::memory_order_relaxed) != 0; }

// Journals the call (test interface on) and gives its arguments to the
// call's trace (tracing on).
void Record(std::string_view call, nlohmann::json args);

// Sleeps the next script's delay for `call`, if any; returns its spec when
// it scripts a result ("return" present), otherwise nothing. Nothing while
// the test interface is off.
std::optional<nlohmann::json> TakeResult(std::string_view call);

// Argument encoders for the journal.
nlohmann::json HandleJson(const OXL::detail::HandleWords& handle);
nlohmann::json TextJson(const char* text);
inline nlohmann::json PointerJson(const void* p) { return p != nullptr; }

// Decoders for scripted values.
// A text: null -> nullptr, "abc" -> "abc", {"hex": "..."} -> raw bytes with a
// terminating NUL. The text stays valid until the thread's next ScriptedText.
const char* ScriptedText(const nlohmann::json& value);
// Raw bytes of a text value (string or {"hex"}), without a terminating NUL.
std::string ScriptedBytes(const nlohmann::json& value);
// Copies a text value into a fixed char field: at most `capacity` bytes, NUL
// after them only when shorter.
void WriteCharField(const nlohmann::json& value, char* field, std::size_t capacity);
// [slot, generation] -> handle; anything else -> the zero handle.
template <typename Handle>
Handle ScriptedHandle(const nlohmann::json& value) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned() || !value[1].is_number_unsigned())
    return Handle{};
  return core::MakeHandle<Handle>({value[0].get<std::uint32_t>(), value[1].get<std::uint32_t>()});
}

// Records the call with the arguments that `args()` builds (only when the
// test interface is on) and returns its script when that scripts a result.
template <typename ArgsFn>
std::optional<nlohmann::json> Hook(const char* call, ArgsFn&& args) {
  if (!Enabled()) return std::nullopt;
  Record(call, args());
  return TakeResult(call);
}

// A scripted number as T (bool: non-zero is true, true is 1), clamped to T's
// range; zero for anything that is not a number or bool.
template <typename T>
T ScriptedNumber(const nlohmann::json& value) {
  if (value.is_boolean()) return static_cast<T>(value.get<bool>() ? 1 : 0);
  if (!value.is_number()) return T{};
  if constexpr (std::is_same_v<T, bool>) {
    return value.get<double>() != 0.0;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(value.get<double>());
  } else {
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      return v > static_cast<std::uint64_t>(Limits::max()) ? Limits::max() : static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if (v < 0 && !Limits::is_signed) return T{};
      if (Limits::is_signed && v < static_cast<std::int64_t>(Limits::min())) return Limits::min();
      if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max())) return Limits::max();
      return static_cast<T>(v);
    }
    const double v = value.get<double>();  // a float for an integer: truncated, clamped
    if (!(v == v)) return T{};
    if (v <= static_cast<double>(Limits::min())) return Limits::min();
    if (v >= static_cast<double>(Limits::max())) return Limits::max();
    return static_cast<T>(v);
  }
}

// One scripted value as the entry's type, or nothing when the value is of
// another kind:
//   bool, integers, floats   a number or bool (see ScriptedNumber)
//   enumerations             their integer value
//   handles                  [slot, generation]
//   OXL::Size                {"width", "height"} (a missing field is 0)
//   T* (data pointers)       an integer address; 0 or null: a null pointer
//   const char*              a text: null, a string or {"hex": "..."}
template <typename T>
std::optional<T> DecodeScripted(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, const char*>) {
    if (!value.is_null() && !value.is_string() && !value.is_object()) return std::nullopt;
    return ScriptedText(value);
  } else if constexpr (std::is_pointer_v<T>) {
    if (value.is_null()) return static_cast<T>(nullptr);
    if (!value.is_number()) return std::nullopt;
    return reinterpret_cast<T>(static_cast<std::uintptr_t>(ScriptedNumber<std::uint64_t>(value)));
  } else if constexpr (std::is_enum_v<T>) {
    if (!value.is_number()) return std::nullopt;
    return static_cast<T>(ScriptedNumber<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (!value.is_number() && !value.is_boolean()) return std::nullopt;
    return ScriptedNumber<T>(value);
  } else if constexpr (std::is_base_of_v<OXL::detail::HandleWords, T>) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned() || !value[1].is_number_unsigned())
      return std::nullopt;
    return ScriptedHandle<T>(value);
  } else {
    static_assert(std::is_same_v<T, OXL::Size>, "no scripted form for this type");
    if (!value.is_object()) return std::nullopt;
    const auto field = [&](const char* name) {
      auto it = value.find(name);
      return it == value.end() ? std::int32_t{0} : ScriptedNumber<std::int32_t>(*it);
    };
    return OXL::Size{field("width"), field("height")};
  }
}

// The same, with the type's zero for a value of another kind.
template <typename T>
T ScriptedValue(const nlohmann::json& value) {
  return DecodeScripted<T>(value).value_or(T{});
}

// The script's "return" as the entry's result type.
template <typename T>
T ScriptedReturn(const nlohmann::json& script) {
  auto it = script.find("return");
  return it == script.end() ? T{} : ScriptedValue<T>(*it);
}

// The script's out-value of that name, or null.
inline const nlohmann::json* ScriptedOut(const nlohmann::json& script, const char* name) {
  auto out = script.find("out");
  if (out == script.end() || !out->is_object()) return nullptr;
  auto it = out->find(name);
  return it == out->end() ? nullptr : &*it;
}

// Writes the named out-value into `*target` when the script has one of the
// right kind and the target is not null; otherwise the target stays as it was.
template <typename T>
void WriteScriptedOut(const nlohmann::json& script, const char* name, T* target) {
  const nlohmann::json* value = ScriptedOut(script, name);
  if (!value || !target) return;
  if (auto decoded = DecodeScripted<T>(*value)) *target = *decoded;
}

}  // namespace oxl::testing
