// Fuzz target: PLY or PCD point map files (OXL_FUZZ_PCD picks PCD), read
// into a 64 x 48 map as PointMap::CreateFromFile reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/point_files.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#ifdef OXL_FUZZ_PCD
  constexpr auto kFormat = oxl::data::PointFileFormat::Pcd;
#else
  constexpr auto kFormat = oxl::data::PointFileFormat::Ply;
#endif
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto map = oxl::data::ReadPointFile("PointMap::CreateFromFile", bytes, kFormat, {64, 48}, 1.0);
  if (!map) oxl::fuzz::RequireReadableError();
  return 0;
}
