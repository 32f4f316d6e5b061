// Shared by the fuzz targets: the checks every input must pass besides not
// crashing (the sanitizers watch memory and undefined behaviour).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/last_error.h"

namespace oxl::fuzz {

// True for well-formed UTF-8 (what Python's strict decoding accepts).
inline bool IsUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 >= 0x90))
      return false;
    i += n;
  }
  return true;
}

// A failure must leave a readable reason: a non-empty message of valid UTF-8.
inline void RequireReadableError() {
  const std::string_view message = core::LastErrorMessage();
  if (message.empty() || !IsUtf8(message) || message.size() > core::kMaxMessageBytes + 8) {
    std::fprintf(stderr, "unreadable failure reason (%zu bytes): %.*s\n", message.size(),
                 static_cast<int>(message.size() < 400 ? message.size() : 400), message.data());
    std::abort();
  }
}

// Texts that go into a message through core::SetError.
inline void RequireReadable(int code, const std::string& text) {
  core::SetError(code, text);
  RequireReadableError();
}

}  // namespace oxl::fuzz
