// What library entries use to record their arguments and take scripted results.
//
//   if (oxl::testing::Enabled()) {
//     oxl::testing::Record("X1::Open", {{"unit", oxl::testing::HandleJson(*this)}});
//     if (auto s = oxl::testing::TakeResult("X1::Open")) return s->at("return").get<bool>();
//   }
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "OXL/Handle.h"
#include "core/handle_access.h"

namespace oxl::testing {

extern std::atomic<bool> g_enabled;

inline bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

void Record(std::string_view call, nlohmann::json args);

// Sleeps the next script's delay for `call`, if any; returns its spec when
// it scripts a result ("return" present), otherwise nothing.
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
// [slot, generation] -> handle.
template <typename Handle>
Handle ScriptedHandle(const nlohmann::json& value) {
  return core::MakeHandle<Handle>({value.at(0).get<std::uint32_t>(), value.at(1).get<std::uint32_t>()});
}

}  // namespace oxl::testing
