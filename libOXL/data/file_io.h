// Whole-file reading and buffered writing with clear failure reasons.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxl::data {

// Largest file the library reads into memory.
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 30;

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
// (kNotFound), unreadable, a directory or too large (kFileError), or empty
// (kFormatError).
std::optional<FileBytes> ReadFile(const char* call, const char* path);

// Writes a file at exactly the given path through a buffer. A file that is
// not finished (Finish not called, or a write failed) is removed when the
// writer ends, so no partial file stays behind.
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

  // Writes what is buffered and closes the file; false if anything failed.
  bool Finish();

 private:
  void Flush();
  void Fail(const std::string& what, int error);

  std::string call_;
  std::string path_;
  int fd_ = -1;
  bool failed_ = false;
  bool finished_ = false;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace oxl::data
