// Opt-in call tracing: with OXL_LOG=stderr or OXL_LOG=<path> set when the
// library loads, every library entry writes one line (a JSON object) with
// its name, arguments, result, error and duration. See docs/tracing.md.
//
// An entry runs its body through Traced(); the body's hook (Record) hands
// the arguments to the innermost open trace of the thread. When tracing is
// off, Traced() costs one relaxed atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "OXL/Handle.h"
#include "OXL/Types.h"
#include "core/handle_access.h"

namespace oxl::testing {

// Which hooks are on: bits of g_hooks.
inline constexpr unsigned kJournalHook = 1;  // call journal and scripts (test interface)
inline constexpr unsigned kTraceHook = 2;    // call tracing (OXL_LOG)
extern std::atomic<unsigned> g_hooks;

inline bool Tracing() { return (g_hooks.load(std::memory_order_relaxed) & kTraceHook) != 0; }

// Starts logging to "stderr" or to the file at `target` (appended to).
// Returns false, after one warning on stderr, when the file cannot be opened;
// nothing is logged then. Null or empty: stops logging.
bool StartTrace(const char* target);
void StopTrace();

// Limits of the logged values: longer texts are cut (at a character
// boundary), longer arrays keep their first items, deeper nesting is cut.
inline constexpr std::size_t kTraceTextBytes = 256;
inline constexpr std::size_t kTraceArrayItems = 16;
inline constexpr int kTraceDepth = 6;

// `value` with long texts and arrays cut and invalid UTF-8 replaced.
nlohmann::json TraceCut(const nlohmann::json& value, int depth = 0);

// A call being traced on this thread: stamps the start, keeps the arguments
// that the entry's Record gives, and writes the line when finished.
class CallTrace {
 public:
  explicit CallTrace(std::string_view call);
  ~CallTrace();
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;

  void Finish(nlohmann::json result);

  // The innermost unfinished trace of this thread, when its call is `call`.
  static CallTrace* Open(std::string_view call);
  void SetArguments(const nlohmann::json& args);

 private:
  std::string_view call_;
  nlohmann::json args_ = nlohmann::json::object();
  std::chrono::steady_clock::time_point start_;
  int saved_code_;
  std::string saved_message_;
  CallTrace* outer_;
  bool finished_ = false;
};

// Logs a call that was not run through Traced (arguments only).
void TraceUntimed(std::string_view call, const nlohmann::json& args);

// A result as it is logged.
std::string TracePointer(const void* p);
template <typename T>
nlohmann::json TraceValue(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return value;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (value == nullptr) return nullptr;
    return std::string(value);
  } else if constexpr (std::is_pointer_v<T>) {
    return TracePointer(value);
  } else if constexpr (std::is_base_of_v<OXL::detail::HandleWords, T>) {
    const core::HandleId id = core::IdOf(value);
    return nlohmann::json::array({id.slot, id.generation});
  } else if constexpr (std::is_same_v<T, OXL::Size>) {
    return {{"width", value.width}, {"height", value.height}};
  } else if constexpr (std::is_same_v<T, OXL::ROI>) {
    return {{"x", value.x}, {"y", value.y}, {"width", value.width}, {"height", value.height}};
  } else {
    static_assert(sizeof(T) == 0, "no traced form for this result type");
  }
}

// A trace of `call` just started (out of line: only when tracing is on).
std::unique_ptr<CallTrace> StartCallTrace(const char* call);

// Runs an entry's body; traces it when tracing is on. The body has one call
// site, so that it is inlined as it would be without tracing; the trace's
// work is out of line.
template <typename Body>
auto Traced(const char* call, Body&& body) -> decltype(body()) {
  using R = decltype(body());
  std::unique_ptr<CallTrace> trace;
  if (Tracing()) [[unlikely]]
    trace = StartCallTrace(call);
  if constexpr (std::is_void_v<R>) {
    body();
    if (trace) [[unlikely]]
      trace->Finish(nullptr);
  } else {
    R result = body();
    if (trace) [[unlikely]]
      trace->Finish(TraceValue(result));
    return result;
  }
}

}  // namespace oxl::testing
