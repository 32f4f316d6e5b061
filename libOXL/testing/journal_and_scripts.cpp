// Journal of library entries and scripted results of the test interface.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "hooks.h"
#include "test_interface.h"

namespace oxl::testing {

// Keeps the calls that library entries report in a JSON journal and hands queued scripts back to
// them, both held in one State behind one mutex. Record appends a call; TakeResult then takes the
// front script under that call's name, sleeps its delay and returns it only if it has a "return".
// The extern "C" functions switch the journal bit of g_hooks, fill the queues and read the journal
// out. g_hooks is constant-initialized, so a bit that StartTrace sets while the library loads is
// not overwritten later.
std::atomic<unsigned> g_hooks{0};

namespace {
bool JournalOn() { return (g_hooks.load(std::memory_order_relaxed) & kJournalHook) != 0; }
}  // namespace

namespace {

// The mutex guards both members. std::less<> lets TakeResult look up a string_view without
// building a string.
struct State {
  std::mutex mutex;
  nlohmann::json journal = nlohmann::json::array();
  std::map<std::string, std::deque<nlohmann::json>, std::less<>> scripts;
};

// Built on first use, so it does not depend on the order in which static objects are initialized.
State& state() {
  static State s;
  return s;
}

thread_local std::string t_journal_text;
thread_local std::string t_error;
thread_local std::string t_scripted_text;

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes are expected. A stray
    // continuation byte gives 0 and is rejected.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

// Pairs up hex digits and skips other characters: "4f 4B" gives 4*16+15 = 79 and 4*16+11 = 75, the
// text "OK". An unpaired last digit is dropped.
std::string FromHex(const std::string& hex) {
  std::string out;
  int high = -1;
  for (char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else continue;  // spaces and separators
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

}  // namespace

void Record(std::string_view call, nlohmann::json args) {
  // Must come before the journal step, which moves args away.
  if (Tracing()) {
    if (CallTrace* trace = CallTrace::Open(call))
      trace->SetArguments(args);
    else
      TraceUntimed(call, args);  // an entry that is not traced as a whole
  }
  if (!JournalOn()) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.journal.push_back({{"call", std::string(call)}, {"args", std::move(args)}});
}

std::optional<nlohmann::json> TakeResult(std::string_view call) {
  if (!JournalOn()) return std::nullopt;
  // Filled with a copy under the lock, because the queued script may be popped and the delay must
  // run after the lock is released; otherwise one delayed call would block the others.
  nlohmann::json script;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.scripts.find(call);
    if (it == s.scripts.end() || it->second.empty()) return std::nullopt;
    nlohmann::json& front = it->second.front();
    script = front;
    const auto times_field = front.find("times");
    const int times = times_field == front.end() ? 1 : ScriptedNumber<int>(*times_field);
    // "times" of 3 is stored back as 2, then 1, and the third call pops the script. With -1 the
    // script stays at the front until a reset, so later scripts of that name wait behind it.
    if (times > 0) {
      if (times == 1)
        it->second.pop_front();
      else
        front["times"] = times - 1;
    }
  }
  if (const auto delay = script.find("delay_ms"); delay != script.end())
    std::this_thread::sleep_for(std::chrono::milliseconds(ScriptedNumber<int>(*delay)));
  // A script that only delays has still used up one of its times here.
  if (!script.contains("return")) return std::nullopt;
  return script;
}

nlohmann::json HandleJson(const OXL::detail::HandleWords& handle) {
  const core::HandleId id = core::IdOf(handle);
  return nlohmann::json::array({id.slot, id.generation});
}

nlohmann::json TextJson(const char* text) {
  if (text == nullptr) return nullptr;
  std::string_view view(text);
  if (IsValidUtf8(view)) return std::string(view);
  return {{"hex", ToHex(view)}};
}

std::string ScriptedBytes(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    const auto hex = value.find("hex");
    if (hex != value.end() && hex->is_string()) return FromHex(hex->get<std::string>());
  }
  return {};
}

const char* ScriptedText(const nlohmann::json& value) {
  if (value.is_null()) return nullptr;
  // A value that is neither a string nor a hex object gives an empty text, not a null pointer.
  t_scripted_text = ScriptedBytes(value);
  return t_scripted_text.c_str();
}

void WriteCharField(const nlohmann::json& value, char* field, std::size_t capacity) {
  const std::string bytes = ScriptedBytes(value);
  const std::size_t n = bytes.size() < capacity ? bytes.size() : capacity;
  // Fills the whole field: with capacity 4, "ab" is followed by two NULs, while "abcd" leaves no
  // room for one.
  for (std::size_t i = 0; i < capacity; ++i) field[i] = i < n ? bytes[i] : '\0';
}

}  // namespace oxl::testing

using oxl::testing::state;

extern "C" {

void oxl_test_enable(int on) {
  if (on != 0)
    oxl::testing::g_hooks.fetch_or(oxl::testing::kJournalHook);
  else
    oxl::testing::g_hooks.fetch_and(~oxl::testing::kJournalHook);
}

void oxl_test_reset(void) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.journal = nlohmann::json::array();
    s.scripts.clear();
  }
  oxl::testing::g_hooks.fetch_or(oxl::testing::kJournalHook);
}

const char* oxl_test_journal(void) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The copy is made under the lock, so later calls cannot change the text the caller reads.
  // Invalid UTF-8 is replaced, where the default handler would throw.
  oxl::testing::t_journal_text = s.journal.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return oxl::testing::t_journal_text.c_str();
}

int oxl_test_script(const char* call, const char* spec_json) {
  if (call == nullptr || spec_json == nullptr) {
    oxl::testing::t_error = "call name and spec must not be null";
    return -1;
  }
  // With exceptions off, a syntax error gives a discarded value, which the check below turns into
  // -1.
  nlohmann::json spec = nlohmann::json::parse(spec_json, nullptr, false);
  if (spec.is_discarded() || !spec.is_object()) {
    oxl::testing::t_error = std::string("spec is not a JSON object: ") + spec_json;
    return -1;
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.scripts[call].push_back(std::move(spec));
  return 0;
}

const char* oxl_test_error(void) { return oxl::testing::t_error.c_str(); }

}  // extern "C"
