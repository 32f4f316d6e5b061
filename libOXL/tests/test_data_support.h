// Helpers of the captured-data tests: a scratch folder, raw file access and
// the calling thread's last error.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "OXL/Error.h"

namespace oxl_data_test {

// NaN never compares equal to itself, so tests that expect it in a result must use std::isnan and
// not EXPECT_EQ.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The folder lives exactly as long as the object, so paths obtained from File must not be used
// after it goes out of scope.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // path_ can only be taken after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "oxl-data-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a scratch folder";
    path_ = pattern;
  }
  ~ScratchDir() {
    // Passing an error code keeps remove_all from throwing out of the destructor; a failed cleanup
    // does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened yields an empty string, the same as an empty file.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The calling thread's last failure.
struct Failure {
  int code;
  std::string message;
};
// The message is copied into a std::string, so later library calls cannot change a Failure already
// taken.
inline Failure LastFailure() { return {OXL::GetLastError(), OXL::GetLastErrorMessage()}; }

}  // namespace oxl_data_test
