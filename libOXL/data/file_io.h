// Whole-file reading, JSON documents with limits, and files written beside
// their target and renamed into place, with clear failure reasons.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace oxl::data {

// Largest point map file the library reads into memory.
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 30;
// Largest image file (the decoded size has its own limit, see codec.h).
inline constexpr std::size_t kMaxImageFileBytes = std::size_t{1} << 30;
// Largest JSON document (settings, device and scene files).
inline constexpr std::size_t kMaxJsonFileBytes = std::size_t{16} << 20;
// Deepest nesting of arrays and objects in a JSON document.
inline constexpr int kMaxJsonDepth = 32;

// False, with the last error set, for a null or empty path.
bool CheckPath(const char* call, const char* path);

// The path's extension after its last dot, in lower case ("" if none).
std::string LowerExtension(const char* path);

// The bytes of a file read into memory.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view View() const { return {data.get(), size}; }
};

// The whole file; nothing, with the last error set, if it is missing
// (kNotFound), unreadable, not a regular file (a directory, pipe or device),
// larger than `max_bytes` (kFileError), or empty (kFormatError). Never blocks
// on a pipe and never throws.
std::optional<FileBytes> ReadFile(const char* call, const char* path, std::size_t max_bytes = kMaxFileBytes);

// Why a file was not read: an error code of core/last_error.h and a reason
// to follow the file's name ("is a pipe, not a regular file").
struct FileProblem {
  int code = 0;
  std::string reason;
};
// As ReadFile, but leaves the last error alone and says why in `problem`.
std::optional<FileBytes> ReadFileQuietly(const char* path, std::size_t max_bytes, FileProblem& problem);

// Parses a JSON document (comments allowed when asked). Refuses, with the
// place named in `error`: malformed text, nesting deeper than kMaxJsonDepth
// and a key given twice in one object. Never throws.
std::optional<nlohmann::json> ParseJson(std::string_view text, bool allow_comments, std::string& error);

// Writes a file without ever leaving a damaged or partial one: the bytes go
// to a new temporary file beside the target (".<name>.<pid>.<n>.tmp.<ext>"), which
// Finish renames onto the target only when everything was written. Until
// then, and whenever anything fails, the target is exactly as it was. A
// target that exists and is not a regular file (directory, device, pipe,
// socket; a symbolic link counts as what it leads to) is refused. Through a
// link, the file the link leads to is replaced and the link stays. A file
// replaced keeps its permission bits.
class FileWriter {
 public:
  FileWriter(const char* call, const char* path);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // False once opening or a write failed (the last error says why).
  bool ok() const { return fd_ >= 0 && !failed_; }

  void Write(const void* data, std::size_t n);
  void Write(const std::string& text) { Write(text.data(), text.size()); }
  // Room for `n` bytes in the buffer; Commit tells how many were used.
  char* Reserve(std::size_t n);
  void Commit(std::size_t n) { used_ += n; }

  // Reserves disk space for about `bytes` more bytes from here on, and
  // keeps reserving ahead of the writes beyond that; Finish gives back what
  // was not used. Large files are then written into space already held
  // (on Linux file systems that delay allocation this spares the work of
  // allocating at write-back and the flush that replacing the target by
  // rename would otherwise start). Only a hint: nothing fails without it.
  void Preallocate(std::size_t bytes);

  // The temporary file, for writers that open it by name (nothing buffered
  // here may be mixed with theirs).
  const std::string& TemporaryPath() const { return temp_; }

  // Writes what is buffered, closes the file and renames it onto the
  // target; false (target untouched, temporary file removed) if anything failed.
  bool Finish();

 private:
  void Flush();
  void WriteOut(const char* data, std::size_t size);  // straight to the file
  void HoldSpace(std::size_t offset, std::size_t bytes);
  void Fail(const std::string& what, int error);

  std::string call_;
  std::string path_;    // as given, for messages
  std::string target_;  // the file replaced (a link's destination)
  std::string temp_;
  int fd_ = -1;
  bool failed_ = false;
  bool finished_ = false;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::size_t written_ = 0;    // bytes in the file
  std::size_t reserved_ = 0;   // disk space held from the start of the file
  bool reserving_ = false;     // Preallocate was asked for and works here
  bool trimming_ = false;      // Preallocate was asked for: Finish trims the file
};

}  // namespace oxl::data
