// Call tracing: the log sink (OXL_LOG) and the lines it writes.
#include "call_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/last_error.h"

namespace oxl::testing {

namespace {

// Where lines go: a file descriptor (stderr or a file opened for appending).
struct TraceSink {
  std::mutex mutex;
  int fd = -1;
  bool owned = false;  // the descriptor is a file of ours
};

TraceSink& trace_sink() {
  static TraceSink sink;
  return sink;
}

thread_local CallTrace* t_trace_open = nullptr;
thread_local int t_trace_thread = 0;
std::atomic<int> g_trace_threads{0};

// The error code that marks "no failure yet" while a traced body runs.
constexpr int kTraceNoFailure = INT_MIN;

int TraceThreadNumber() {
  if (t_trace_thread == 0) t_trace_thread = g_trace_threads.fetch_add(1, std::memory_order_relaxed) + 1;
  return t_trace_thread;
}

std::string TraceTimestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%06ldZ", static_cast<long>(ts.tv_nsec / 1000));
  return text;
}

// Length of the longest prefix of `s`, at most `limit` bytes, that ends at a
// character boundary.
std::size_t TraceCutPoint(const std::string& s, std::size_t limit) {
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

void TraceWrite(const std::string& line) {
  TraceSink& sink = trace_sink();
  std::lock_guard lock(sink.mutex);  // whole lines, one writer at a time
  if (sink.fd < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(sink.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk or a closed stream: the line is dropped
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Invalid UTF-8 (left in texts from elsewhere) becomes U+FFFD; control
// characters are escaped, so a value never breaks its line.
std::string TraceDump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The start of a line: {"time": ..., "thread": ..., "call": ..., "args": ...
std::string TraceLineStart(std::string_view call, const nlohmann::json& args) {
  return "{\"time\":\"" + TraceTimestamp() + "\",\"thread\":" + std::to_string(TraceThreadNumber()) +
         ",\"call\":" + TraceDump(std::string(call)) + ",\"args\":" + TraceDump(args);
}

// Reads OXL_LOG when the library loads.
struct TraceFromEnvironment {
  TraceFromEnvironment() { StartTrace(std::getenv("OXL_LOG")); }
} g_trace_from_environment;

}  // namespace

bool StartTrace(const char* target) {
  StopTrace();
  if (target == nullptr || *target == '\0') return true;
  TraceSink& sink = trace_sink();
  int fd = -1;
  bool owned = false;
  if (std::strcmp(target, "stderr") == 0) {
    fd = STDERR_FILENO;
  } else {
    fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      const std::string warning = std::string("libOXL: OXL_LOG: cannot open \"") + target +
                                  "\" for writing (" + std::strerror(errno) + "); library calls are not logged\n";
      (void)!::write(STDERR_FILENO, warning.data(), warning.size());
      return false;
    }
    owned = true;
  }
  {
    std::lock_guard lock(sink.mutex);
    sink.fd = fd;
    sink.owned = owned;
  }
  g_hooks.fetch_or(kTraceHook);
  return true;
}

void StopTrace() {
  g_hooks.fetch_and(~kTraceHook);
  TraceSink& sink = trace_sink();
  std::lock_guard lock(sink.mutex);
  if (sink.owned && sink.fd >= 0) ::close(sink.fd);
  sink.fd = -1;
  sink.owned = false;
}

nlohmann::json TraceCut(const nlohmann::json& value, int depth) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.size() <= kTraceTextBytes) return value;
    return s.substr(0, TraceCutPoint(s, kTraceTextBytes)) + "...(" + std::to_string(s.size()) + " bytes)";
  }
  if (!value.is_structured()) return value;
  if (depth >= kTraceDepth) return "...";
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < value.size() && i < kTraceArrayItems; ++i) out.push_back(TraceCut(value[i], depth + 1));
    if (value.size() > kTraceArrayItems) out.push_back("...(" + std::to_string(value.size()) + " items)");
    return out;
  }
  nlohmann::json out = nlohmann::json::object();
  for (auto it = value.begin(); it != value.end(); ++it)
    out[TraceCut(it.key()).get<std::string>()] = TraceCut(*it, depth + 1);
  return out;
}

std::string TracePointer(const void* p) {
  if (p == nullptr) return "null";
  char text[24];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

CallTrace::CallTrace(std::string_view call)
    : call_(call),
      start_(std::chrono::steady_clock::now()),
      saved_code_(core::LastErrorCode()),
      saved_message_(core::LastErrorMessage()),
      outer_(t_trace_open) {
  t_trace_open = this;
  // Marks the last error, to tell afterwards whether this call failed.
  core::SetError(kTraceNoFailure, {});
}

std::unique_ptr<CallTrace> StartCallTrace(const char* call) { return std::make_unique<CallTrace>(call); }

CallTrace::~CallTrace() {
  if (!finished_) {  // left by an exception: nothing is logged
    if (core::LastErrorCode() == kTraceNoFailure) core::SetError(saved_code_, std::move(saved_message_));
    t_trace_open = outer_;
  }
}

CallTrace* CallTrace::Open(std::string_view call) {
  CallTrace* open = t_trace_open;
  return open != nullptr && open->call_ == call ? open : nullptr;
}

void CallTrace::SetArguments(const nlohmann::json& args) { args_ = TraceCut(args); }

void CallTrace::Finish(nlohmann::json result) {
  const auto end = std::chrono::steady_clock::now();
  finished_ = true;
  t_trace_open = outer_;
  std::string line = TraceLineStart(call_, args_) + ",\"result\":" + TraceDump(TraceCut(result));
  const int code = core::LastErrorCode();
  if (code == kTraceNoFailure) {
    core::SetError(saved_code_, std::move(saved_message_));  // a success leaves the last error as it was
  } else {
    line += ",\"error\":" + TraceDump({{"code", code}, {"message", TraceCut(std::string(core::LastErrorMessage()))}});
  }
  char duration[48];
  std::snprintf(duration, sizeof duration, ",\"duration_ms\":%.3f}\n",
                std::chrono::duration<double, std::milli>(end - start_).count());
  TraceWrite(line + duration);
}

void TraceUntimed(std::string_view call, const nlohmann::json& args) {
  TraceWrite(TraceLineStart(call, TraceCut(args)) + "}\n");
}

}  // namespace oxl::testing
