// Fuzz target: device files, checked as SystemInit checks the file named by
// OXL_DEVICE_FILE (scene files are looked for beside it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "system/device_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto set = oxl::system::ParseDeviceFile(text, "/nonexistent/fuzz/devices.json");
  if (!set.ok) oxl::fuzz::RequireReadable(oxl::core::kDeviceFile, "SystemInit: " + set.error);
  return 0;
}
