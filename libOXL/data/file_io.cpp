#include "data/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/last_error.h"

namespace oxl::data {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

std::string Reason(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

bool CheckPath(const char* call, const char* path) {
  if (path == nullptr) return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is null");
  if (*path == '\0') return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is empty");
  return true;
}

std::string LowerExtension(const char* path) {
  if (path == nullptr) return {};
  const std::string text(path);
  const std::size_t slash = text.find_last_of('/');
  const std::size_t dot = text.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = text.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::optional<FileBytes> ReadFile(const char* call, const char* path) {
  if (!CheckPath(call, path)) return std::nullopt;
  const std::string where = std::string(call) + ": '" + path + "'";
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    core::SetError(error == ENOENT ? core::kNotFound : core::kFileError, where + " cannot be opened: " + Reason(error));
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    core::SetError(core::kFileError, where + " cannot be examined: " + Reason(errno));
    return std::nullopt;
  }
  if (S_ISDIR(info.st_mode)) {
    core::SetError(core::kFileError, where + " is a directory");
    return std::nullopt;
  }
  if (info.st_size > static_cast<off_t>(kMaxFileBytes)) {
    core::SetError(core::kFileError, where + " is larger than the library reads (" +
                                         std::to_string(kMaxFileBytes >> 20) + " MiB)");
    return std::nullopt;
  }
  FileBytes file;
  try {
    // A regular file is read in one go into a buffer of its size; other
    // files (pipes) grow the buffer as they go. The buffer is not zeroed first.
    std::size_t capacity = S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1 : 65536;
    file.data = std::make_unique_for_overwrite<char[]>(capacity);
    for (;;) {
      if (file.size == capacity) {
        if (capacity > kMaxFileBytes) {
          core::SetError(core::kFileError, where + " is larger than the library reads");
          return std::nullopt;
        }
        auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
        std::memcpy(larger.get(), file.data.get(), file.size);
        file.data = std::move(larger);
        capacity *= 2;
      }
      const ssize_t n = ::read(fd, file.data.get() + file.size, capacity - file.size);
      if (n < 0) {
        if (errno == EINTR) continue;
        core::SetError(core::kFileError, where + " cannot be read: " + Reason(errno));
        return std::nullopt;
      }
      if (n == 0) break;
      file.size += static_cast<std::size_t>(n);
    }
  } catch (const std::exception&) {
    core::SetError(core::kOutOfMemory, where + ": out of memory reading the file");
    return std::nullopt;
  }
  if (file.size == 0) {
    core::SetError(core::kFormatError, where + " is empty");
    return std::nullopt;
  }
  return file;
}

FileWriter::FileWriter(const char* call, const char* path) : call_(call) {
  if (!CheckPath(call, path)) {
    failed_ = true;
    return;
  }
  path_ = path;
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    failed_ = true;
    core::SetError(core::kFileError, call_ + ": '" + path_ + "' cannot be written: " + Reason(errno));
    return;
  }
  buffer_.resize(kBufferBytes);
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (fd_ >= 0 && !finished_) ::unlink(path_.c_str());
}

void FileWriter::Fail(const std::string& what, int error) {
  if (failed_) return;
  failed_ = true;
  core::SetError(core::kFileError, call_ + ": '" + path_ + "' " + what + ": " + Reason(error));
}

void FileWriter::Flush() {
  std::size_t done = 0;
  while (done < used_ && ok()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot be written", errno);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  used_ = 0;
}

char* FileWriter::Reserve(std::size_t n) {
  if (buffer_.size() - used_ < n) Flush();
  if (buffer_.size() < n) buffer_.resize(n);
  return buffer_.data() + used_;
}

void FileWriter::Write(const void* data, std::size_t n) {
  if (!ok()) return;
  std::memcpy(Reserve(n), data, n);
  used_ += n;
}

bool FileWriter::Finish() {
  if (fd_ < 0) return false;
  if (ok()) Flush();
  if (ok() && ::close(fd_) != 0) Fail("cannot be closed", errno);
  else if (!ok()) ::close(fd_);
  const bool success = !failed_;
  if (!success) ::unlink(path_.c_str());
  fd_ = -1;
  finished_ = true;
  return success;
}

}  // namespace oxl::data
