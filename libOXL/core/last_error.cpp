#include "last_error.h"

#include <algorithm>
#include <utility>

#include "OXL/Error.h"
#include "testing/hooks.h"
#include "version.h"

namespace oxl::core {
namespace {
thread_local int t_code = kOk;
thread_local std::string t_message;
thread_local std::string t_text;
}  // namespace

namespace {

// Length of the UTF-8 character at the start of `s` (1 to 4), or 0 if the
// bytes there are not a well-formed character (overlong forms, surrogates
// and values above U+10FFFF are not).
std::size_t MessageUtf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto tail = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void MessageAppendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

// Valid UTF-8 without NUL bytes, of at most `max_bytes` bytes (plus "..." when cut); with
// `controls`, control characters are escaped too.
std::string MessageClean(std::string_view text, std::size_t max_bytes, bool controls) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = MessageUtf8Length(text.substr(i));
    std::string piece;
    if (n == 0 || text[i] == '\0') {
      MessageAppendHex(piece, static_cast<unsigned char>(text[i]));
    } else if (controls && n == 1 && (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f)) {
      if (text[i] == '\n') piece = "\\n";
      else if (text[i] == '\t') piece = "\\t";
      else if (text[i] == '\r') piece = "\\r";
      else MessageAppendHex(piece, static_cast<unsigned char>(text[i]));
    } else {
      piece.assign(text.substr(i, n));
    }
    if (out.size() + piece.size() > max_bytes) {
      out += "...";
      return out;
    }
    out += piece;
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace

std::string Excerpt(std::string_view text, std::size_t max_bytes) { return MessageClean(text, max_bytes, true); }

void SetError(int code, std::string message) {
  t_code = code;
  // Most messages are short ASCII: keep them as they are without a copy.
  bool plain = message.size() <= kMaxMessageBytes;
  for (std::size_t i = 0; plain && i < message.size(); ++i) plain = message[i] != '\0' && static_cast<unsigned char>(message[i]) < 0x80;
  t_message = plain ? std::move(message) : MessageClean(message, kMaxMessageBytes, false);
}

int LastErrorCode() { return t_code; }
const char* LastErrorMessage() { return t_message.c_str(); }

const char* KeepText(std::string text) {
  t_text = std::move(text);
  return t_text.c_str();
}

}  // namespace oxl::core

namespace OXL {

const char* GetVersion() {
  if (oxl::testing::Enabled()) {
    oxl::testing::Record("GetVersion", nlohmann::json::object());
    if (auto s = oxl::testing::TakeResult("GetVersion")) return oxl::testing::ScriptedReturn<const char*>(*s);
  }
  return oxl::core::kVersionText;
}

int GetLastError() {
  if (oxl::testing::Enabled()) {
    oxl::testing::Record("GetLastError", nlohmann::json::object());
    if (auto s = oxl::testing::TakeResult("GetLastError")) return oxl::testing::ScriptedReturn<int>(*s);
  }
  return oxl::core::LastErrorCode();
}

const char* GetLastErrorMessage() {
  if (oxl::testing::Enabled()) {
    oxl::testing::Record("GetLastErrorMessage", nlohmann::json::object());
    if (auto s = oxl::testing::TakeResult("GetLastErrorMessage"))
      return oxl::testing::ScriptedReturn<const char*>(*s);
  }
  return oxl::core::LastErrorMessage();
}

}  // namespace OXL
