// Fuzz target: unit settings files, loaded into a one-camera and a
// two-camera unit of the built-in devices through LoadSettingFromFile.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OXL/OXL.h"
#include "fuzz/fuzz_support.h"

namespace {

OXL::X1 g_x1;
OXL::X2 g_x2;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("OXL_DEVICE_FILE");  // the built-in pair
  if (!OXL::SystemInit()) return std::fprintf(stderr, "SystemInit failed\n"), std::abort(), 0;
  g_x1 = OXL::X1::Create(OXL::SystemFindDevice("OXLV-U-0001"), OXL::CameraID_Left);
  g_x2 = OXL::X2::Create(OXL::SystemFindDevice("OXLV-G-0001"));
  g_path = "/dev/shm/oxl-fuzz-settings-" + std::to_string(::getpid()) + ".json";
  std::atexit([] { std::remove(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(g_path.c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  if (!g_x1.LoadSettingFromFile(g_path.c_str())) oxl::fuzz::RequireReadableError();
  if (!g_x2.LoadSettingFromFile(g_path.c_str())) oxl::fuzz::RequireReadableError();
  return 0;
}
