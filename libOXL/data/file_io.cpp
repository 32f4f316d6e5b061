/*
 * Reads whole files and checked JSON into memory, and writes files so that the old content stays
 * until the new one is complete. Reading opens the path, accepts only regular files up to a size
 * limit, and reports either through a problem record or through the last error. JSON is parsed
 * twice, first for its limits and then to build the document. FileWriter collects data in a
 * buffer, writes it to a temporary file beside the target, and renames that over the target in
 * Finish. Its first failure is remembered, and Finish then removes the temporary file and returns
 * false.
 */
#include "data/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "core/last_error.h"

namespace oxl::data {
namespace {

constexpr std::size_t kFileBufferBytes = std::size_t{4} << 20;
constexpr std::size_t kFileDirectBytes = std::size_t{64} << 10;  // written without the buffer from this size on
constexpr std::size_t kFileReserveStep = std::size_t{16} << 20;  // least space reserved ahead at a time

// Takes the error number as an argument, so a caller can save errno before other calls change it.
std::string FileReason(int error) { return std::error_code(error, std::generic_category()).message(); }

const char* FileKindName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Begins a message with the call and the path, cut to 1024 characters by Excerpt's limit.
std::string FileQuoted(const char* call, const std::string& path) {
  return std::string(call) + ": '" + core::Excerpt(path, 1024) + "'";
}

// Checks nesting depth and repeated keys while a document is parsed; knows
// the place of the value being read ("devices[2].camera_model").
class JsonLimits : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;
  // Set just before a handler returns false, which stops the parser. ParseJson shows it to the
  // caller.
  std::string error;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    // A key can only occur inside an object, so there is an open frame and it is that object's.
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) {
      // Prefix(false) names the object that holds the repeated key, not the member read before it.
      error = Prefix(false) + "the key \"" + core::Excerpt(name) + "\" appears more than once";
      return false;
    }
    frame.key = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    // The library's messages begin with an identifier in square brackets; the text after the
    // bracket is kept.
    const auto bracket = what.find("] ");
    if (what.rfind("[json.exception", 0) == 0 && bracket != std::string::npos) what = what.substr(bracket + 2);
    error = "not valid JSON: " + core::Excerpt(what, 300);
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string key;
    std::size_t index = 0;  // of the next array item
    bool started = false;   // an array item was begun
  };

  // A value starts: advances the array index of the enclosing array.
  bool Value() {
    if (!frames_.empty() && !frames_.back().object) {
      Frame& frame = frames_.back();
      if (frame.started) ++frame.index;
      frame.started = true;
    }
    return true;
  }
  bool Open(bool object) {
    // Counts the new container as an item of its parent before its own frame is pushed, so the
    // depth message below points at the container that goes too deep.
    Value();
    if (static_cast<int>(frames_.size()) >= kMaxJsonDepth) {
      error = Prefix() + "arrays and objects are nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    frames_.push_back(Frame{object, {}, {}, 0, false});
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return true;
  }
  // "place: " of the value being read ("" at the top); without
  // `value_key`, of the innermost object itself.
  std::string Prefix(bool value_key = true) const {
    std::string place;
    // Joins the frames from the outside in. With key "devices", array index 2 and key
    // "camera_model" the result is "devices[2].camera_model: ".
    for (const Frame& frame : frames_) {
      if (frame.object) {
        if (&frame == &frames_.back() && (frame.key.empty() || !value_key)) continue;
        place += (place.empty() ? "" : ".") + core::Excerpt(frame.key, 40);
      } else {
        place += "[" + std::to_string(frame.index) + "]";
      }
    }
    return place.empty() ? std::string() : place + ": ";
  }

  std::vector<Frame> frames_;
};

}  // namespace

bool CheckPath(const char* call, const char* path) {
  if (path == nullptr) return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is null");
  if (*path == '\0') return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is empty");
  return true;
}

// Gives the text after the last dot in lower case and without the dot: "scan.TIFF" gives "tiff". A
// dot in a folder name does not count, so "a.b/scan" gives an empty string, as do a null path and
// a name ending in a dot.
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

// Leaves the last error alone and describes a failure in `problem`, whose reason is worded to
// follow a quoted path.
std::optional<FileBytes> ReadFileQuietly(const char* path, std::size_t max_bytes, FileProblem& problem) {
  auto fail = [&](int code, std::string why) {
    problem.code = code;
    problem.reason = std::move(why);
    return std::nullopt;
  };
  if (path == nullptr) return fail(core::kInvalidArgument, "the path is null");
  if (*path == '\0') return fail(core::kInvalidArgument, "the path is empty");
  try {
    // Non-blocking, so that opening a pipe without a writer returns at once;
    // only regular files are read.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      // Saved at once, because building the message may change errno.
      const int error = errno;
      return fail(error == ENOENT ? core::kNotFound : core::kFileError, "cannot be opened: " + FileReason(error));
    }
    // Closes the descriptor on every way out below, exceptions included.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Examines the open descriptor and not the path, so the checks hold for the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) return fail(core::kFileError, "cannot be examined: " + FileReason(errno));
    if (!S_ISREG(info.st_mode))
      return fail(core::kFileError, std::string("is ") + FileKindName(info.st_mode) + ", not a regular file");
    const std::string too_large =
        "is larger than the " + std::to_string(max_bytes >> 20) + " MiB that the library reads from such a file";
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return fail(core::kFileError, too_large);
    // Read in one go into a buffer of the file's size (one byte more, to see
    // a file that grew); grown up to the limit if it keeps growing.
    FileBytes file;
    // The extra byte lets an unchanged file reach its end with room to spare, so the buffer is not
    // grown just to find that out.
    std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
    file.data = std::make_unique_for_overwrite<char[]>(capacity);
    for (;;) {
      if (file.size == capacity) {
        // A full buffer larger than the limit means at least one byte too many was read. With a
        // limit of 100 and a file of 60 bytes that keeps growing, the capacity goes from 61 to
        // 101, and filling it is the failure.
        if (capacity > max_bytes) return fail(core::kFileError, too_large);
        const std::size_t larger_capacity = std::min(capacity * 2, max_bytes + 1);
        auto larger = std::make_unique_for_overwrite<char[]>(larger_capacity);
        std::memcpy(larger.get(), file.data.get(), file.size);
        file.data = std::move(larger);
        capacity = larger_capacity;
      }
      const ssize_t n = ::read(fd, file.data.get() + file.size, capacity - file.size);
      if (n < 0) {
        // A signal interrupted the read before any data arrived; it is simply tried again.
        if (errno == EINTR) continue;
        return fail(core::kFileError, "cannot be read: " + FileReason(errno));
      }
      if (n == 0) break;
      file.size += static_cast<std::size_t>(n);
    }
    // An empty file is treated as a format error, so callers that get a result have at least one
    // byte.
    if (file.size == 0) return fail(core::kFormatError, "is empty");
    return file;
  } catch (const std::exception&) {
    return fail(core::kOutOfMemory, "cannot be read: out of memory");
  }
}

// The same read, with the failure put in the last error under the caller's name and path.
std::optional<FileBytes> ReadFile(const char* call, const char* path, std::size_t max_bytes) {
  if (!CheckPath(call, path)) return std::nullopt;
  FileProblem problem;
  auto file = ReadFileQuietly(path, max_bytes, problem);
  if (!file) core::SetError(problem.code, FileQuoted(call, path) + " " + problem.reason);
  return file;
}

std::optional<nlohmann::json> ParseJson(std::string_view text, bool allow_comments, std::string& error) {
  try {
    // A first pass checks the limits without building anything, so that no
    // deep document is ever built (or later printed recursively).
    JsonLimits limits;
    // The true argument demands that nothing but whitespace follows the document. Both passes get
    // the same comment setting, so they accept the same text.
    if (!nlohmann::json::sax_parse(text, &limits, nlohmann::json::input_format_t::json, true, allow_comments)) {
      error = limits.error.empty() ? "not valid JSON" : limits.error;
      return std::nullopt;
    }
    // Exceptions for syntax are turned off here; a failure shows as a discarded value, tested
    // below.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false, allow_comments);
    if (doc.is_discarded()) {
      error = "not valid JSON";
      return std::nullopt;
    }
    return doc;
  } catch (const std::bad_alloc&) {
    error = "out of memory reading the JSON document";
  } catch (const std::exception& e) {
    error = "not valid JSON: " + core::Excerpt(e.what(), 300);
  }
  return std::nullopt;
}

// On failure nothing is thrown: the last error is set and failed_ makes the later steps do nothing
// useful, so the caller may go on and learn the outcome from Finish.
FileWriter::FileWriter(const char* call, const char* path) : call_(call) {
  if (!CheckPath(call, path)) {
    failed_ = true;
    return;
  }
  try {
    path_ = path;
    target_ = path;
    const std::string where = FileQuoted(call, path_);
    auto refuse = [&](int code, const std::string& why) {
      failed_ = true;
      core::SetError(code, where + why);
    };
    struct stat info {};
    bool exists = false;
    if (::stat(path, &info) == 0) {  // follows links
      if (!S_ISREG(info.st_mode))
        {
        refuse(core::kFileError, std::string(" is ") + FileKindName(info.st_mode) +
                                            ", not a regular file; it is left as it is");
        return;
      }
      // Renaming needs write permission only on the folder, so without this test a read-only file
      // would be replaced.
      if (::access(path, W_OK) != 0) {
        refuse(core::kFileError, " cannot be written: " + FileReason(errno));
        return;
      }
      exists = true;
      struct stat link {};
      if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        // Resolves the link so that the file it points to is replaced; a rename over the path
        // itself would destroy the link. The buffer comes from malloc, hence the free.
        char* real = ::realpath(path, nullptr);
        if (real == nullptr) {
        refuse(core::kFileError, " cannot be followed: " + FileReason(errno));
        return;
      }
        target_ = real;
        std::free(real);
      }
    } else if (errno != ENOENT) {
      {
        refuse(core::kFileError, " cannot be examined: " + FileReason(errno));
        return;
      }
    } else {
      // stat found nothing at the end of the path. If lstat still finds an entry, it is a dangling
      // link, which the rename would overwrite.
      struct stat link {};
      if (::lstat(path, &link) == 0)
        {
        refuse(core::kFileError, " is a symbolic link to a missing file; it is left as it is");
        return;
      }
    }
    const std::size_t slash = target_.find_last_of('/');
    // The temporary file goes in the target's own folder, because a rename works only within one
    // file system. An empty `dir` means the current directory.
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (name.empty()) {
        refuse(core::kInvalidArgument, " names a folder, not a file");
        return;
      }
    // Shared by all writers in the process; together with the process id it keeps temporary names
    // apart, also between threads.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      // The target's extension comes last, for writers that choose the format by it.
      const std::size_t dot = name.find_last_of('.');
      // A leading dot alone is no extension, so ".config" has none. For "scan.tiff" the temporary
      // name looks like ".scan.tiff.1234.0.tmp.tiff". The cuts to 160 and 16 characters keep it
      // below the usual limit of 255 bytes.
      const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot).substr(0, 16);
      temp_ = dir + "." + name.substr(0, 160) + "." + std::to_string(::getpid()) + "." +
              std::to_string(counter.fetch_add(1)) + ".tmp" + ext;
      // O_EXCL refuses a name that already exists, so no other file is opened or truncated. Only
      // that case is worth another try with the next counter value.
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      const int error = errno;
      temp_.clear();
      {
        refuse(core::kFileError, " cannot be written: " + FileReason(error));
        return;
      }
    }
    // Set explicitly because the mode given to open is reduced by the umask and knows nothing of
    // the old file.
    if (exists) ::fchmod(fd_, info.st_mode & 07777);  // the replaced file's permissions
    buffer_.resize(kFileBufferBytes);
  } catch (const std::exception&) {
    failed_ = true;
    core::SetError(core::kOutOfMemory, std::string(call) + ": out of memory preparing the file");
  }
}

// A writer dropped without Finish leaves the target untouched and removes its temporary file.
FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!finished_ && !temp_.empty()) ::unlink(temp_.c_str());
}

// Keeps the first failure; later ones are often mere consequences and would hide its cause in the
// last error.
void FileWriter::Fail(const std::string& what, int error) {
  if (failed_) return;
  failed_ = true;
  core::SetError(core::kFileError, FileQuoted(call_.c_str(), path_) + " " + what + ": " + FileReason(error));
}

void FileWriter::Preallocate(std::size_t bytes) {
  if (!ok() || bytes == 0) return;
  // Buffered bytes are written first, so that written_ is the true end of the file and the
  // reservation starts there.
  Flush();
  // reserving_ may be switched off later when a reservation fails, but trimming_ stays on, so
  // Finish still gives back whatever space was obtained.
  reserving_ = trimming_ = true;
  HoldSpace(written_, bytes);
}

// Holds space for [offset, offset + bytes) without changing the file's size.
void FileWriter::HoldSpace(std::size_t offset, std::size_t bytes) {
  if (!reserving_ || offset + bytes <= reserved_) return;
  // Asks only for the part not yet held. With 16 MiB reserved, a request for 10 MiB at offset 10
  // MiB reserves the 4 MiB from 16 to 20.
  const std::size_t from = std::max(offset, reserved_), length = offset + bytes - from;
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(length)) != 0) {
    reserving_ = false;  // not supported here, or no space: the writes say so if it matters
    return;
  }
  reserved_ = from + length;
}

void FileWriter::WriteOut(const char* data, std::size_t size) {
  // Past what was reserved: reserve ahead again, a quarter of the file so far at least.
  if (reserving_ && written_ + size > reserved_) HoldSpace(written_, std::max({size, written_ / 4, kFileReserveStep}));
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. written_
  // counts only what the system accepted, which HoldSpace and the truncation in Finish depend on.
  std::size_t done = 0;
  while (done < size && ok()) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot be written", errno);
    } else {
      done += static_cast<std::size_t>(n);
      written_ += static_cast<std::size_t>(n);
    }
  }
}

void FileWriter::Flush() {
  WriteOut(buffer_.data(), used_);
  // Emptied even when writing failed; the file is given up then, and the buffer can be used again.
  used_ = 0;
}

// Returns room for n bytes in the buffer but does not count them: the caller fills them and then
// adds to used_, as Write does. The pointer is good only until the next call that flushes or
// resizes the buffer.
char* FileWriter::Reserve(std::size_t n) {
  if (buffer_.size() - used_ < n) Flush();
  if (buffer_.size() < n) {
    try {
      // The flush above has emptied the buffer, so growing it loses nothing.
      buffer_.resize(n);
    } catch (const std::exception&) {
      failed_ = true;
      core::SetError(core::kOutOfMemory, call_ + ": out of memory writing the file");
      buffer_.clear();
      used_ = 0;
      static thread_local char scratch[4096];  // room for the caller's record, never written out
      // Larger records get null, so callers that ask for more than 4096 bytes must check for it.
      return n <= sizeof scratch ? scratch : nullptr;
    }
  }
  return buffer_.data() + used_;
}

void FileWriter::Write(const void* data, std::size_t n) {
  if (!ok()) return;
  if (n >= kFileDirectBytes) {  // large pieces go to the file as they are
    // What is already buffered must go out first, or the pieces would land in the file in the
    // wrong order.
    Flush();
    WriteOut(static_cast<const char*>(data), n);
    return;
  }
  char* room = Reserve(n);
  if (!ok() || room == nullptr) return;
  std::memcpy(room, data, n);
  used_ += n;
}

// Works once; a second call returns false. The order matters: flush, trim, close, and rename only
// if all of that succeeded, so the target never receives an incomplete file.
bool FileWriter::Finish() {
  if (finished_) return false;
  finished_ = true;
  if (fd_ < 0) {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    return false;
  }
  if (ok()) Flush();
  // Space reserved beyond the end is given back (a truncation to the
  // file's own size frees it; also after a reservation that failed half-way).
  if (ok() && trimming_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0)
    Fail("cannot be written", errno);
  const int fd = fd_;
  // Cleared before closing, so that the destructor does not close the same number again, which
  // might by then belong to another file.
  fd_ = -1;
  // Some file systems report a failed write only on close, so its result counts before the rename.
  if (::close(fd) != 0) Fail("cannot be written", errno);
  if (!failed_ && ::rename(temp_.c_str(), target_.c_str()) != 0) Fail("cannot be replaced", errno);
  if (failed_) ::unlink(temp_.c_str());
  return !failed_;
}

}  // namespace oxl::data
