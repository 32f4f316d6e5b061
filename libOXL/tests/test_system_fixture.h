// Shared helpers of the system and device tests: a fixture that leaves the
// library stopped, without a device file and without scripts, temporary
// device files, and short-hands for listing and reading devices.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OXL/Device.h"
#include "OXL/Error.h"
#include "OXL/System.h"
#include "core/handle_access.h"
#include "core/last_error.h"
#include "testing/test_interface.h"

namespace oxl_test {

// Serials of the two built-in devices, which are present when no device file is in use.
inline constexpr const char* kGigE = "OXLV-G-0001";
inline constexpr const char* kUsb = "OXLV-U-0001";

// A file in the temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content, const std::string& suffix = ".json") {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test processes apart and the counter keeps files within one
    // process apart.
    path_ = (std::filesystem::temp_directory_path() /
             ("oxl_sysdev_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + suffix))
                .string();
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // test can name the path.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() {
    // With an error code, remove does not throw from the destructor when the file is already gone.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A copy would remove the same file a second time, or while the other object still needs it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }

  static void Clean() {
    // Comes first, since a leftover script for SystemShutdown would swallow the stop below. It
    // also turns recording on, so the switch-off must follow it.
    oxl_test_reset();  // no leftover scripts
    oxl_test_enable(0);
    OXL::SystemShutdown();
    ::unsetenv("OXL_DEVICE_FILE");
  }

  // Call it while the library is stopped and before SystemInit.
  static void UseDeviceFile(const std::string& path) { ::setenv("OXL_DEVICE_FILE", path.c_str(), 1); }

  struct Listing {
    int result = 1;
    unsigned long count = 999;
    std::vector<OXL::Device> devices;
  };

  static Listing List(OXL::SystemListDeviceType::Enum type = OXL::SystemListDeviceType::All,
                      unsigned long capacity = 16) {
    Listing l;
    l.devices.resize(capacity);
    l.result = OXL::SystemListDevices(l.devices.data(), capacity, &l.count, type);
    // Keeps only the written entries: capacity 1 with count 2 leaves one, and a failed call leaves
    // none.
    l.devices.resize(std::min(capacity, l.result == 0 ? l.count : 0ul));
    return l;
  }

  static std::string Serial(OXL::Device device) {
    OXL::DeviceInfo info;
    if (!device.GetDeviceInfo(&info)) return "<failed>";
    return std::string(info.sn, strnlen(info.sn, sizeof info.sn));
  }

  static std::string Message() { return OXL::GetLastErrorMessage(); }
};

inline bool SameHandle(const OXL::Device& a, const OXL::Device& b) {
  return oxl::core::IdOf(a).slot == oxl::core::IdOf(b).slot &&
         oxl::core::IdOf(a).generation == oxl::core::IdOf(b).generation;
}

}  // namespace oxl_test
