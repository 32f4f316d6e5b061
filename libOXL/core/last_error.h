// The calling thread's last failure, and storage for texts the library returns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace oxl::core {

// Failure codes reported through OXL::GetLastError().
enum ErrorCode : int {
  kOk = 0,
  kNotInitialized = -1,   // the library is not started
  kInvalidHandle = -2,    // zero, stale, destroyed or foreign handle
  kInvalidArgument = -3,  // null pointer, bad value, bad size
  kNotFound = -4,         // no such device, file or setting
  kFileError = -5,        // a file could not be read or written
  kFormatError = -6,      // a file or text is malformed
  kNotSupported = -7,     // the device or object cannot do this
  kDeviceState = -8,      // wrong state: not open, busy, scanning, ...
  kOutOfMemory = -9,
  kDeviceFile = -10,      // the device file is missing or malformed
  kInternal = -99,
};

// Longest message kept (in bytes); longer ones are cut at a character boundary.
inline constexpr std::size_t kMaxMessageBytes = 4096;

// Records a failure for the calling thread. The message is kept as valid
// UTF-8 whatever it holds: bytes that are not part of a UTF-8 character
// (e.g. from a file) are written as \xNN, and a message longer than
// kMaxMessageBytes is cut at a character boundary and ends in "...".
void SetError(int code, std::string message);

// `text` as valid UTF-8 (foreign bytes as \xNN, control characters as \n,
// \t, \xNN), cut at a character boundary to at most about `max_bytes` bytes
// with "..." marking a cut: for quoting names and values read from files in
// messages without making them unbounded.
std::string Excerpt(std::string_view text, std::size_t max_bytes = 80);

// Records a failure and returns `result`, for one-line failure returns.
template <typename T>
T Fail(T result, int code, std::string message) {
  SetError(code, std::move(message));
  return result;
}

int LastErrorCode();
const char* LastErrorMessage();

// Keeps a text for the calling thread until its next KeepText and returns it.
const char* KeepText(std::string text);

}  // namespace oxl::core
