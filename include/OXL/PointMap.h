// Organised point clouds: one 3D point (three doubles) per camera pixel,
// optionally one normal per point. Invalid points are NaN.
#pragma once

#include <cstdint>

#include "Export.h"
#include "Handle.h"
#include "Image.h"
#include "Types.h"

namespace OXL {

namespace PointMapType {
enum Enum : std::uint32_t {
  None = 0,
  PointsOnly = 1,
  PointsNormals = 2,
};
OXL_API const char* ToString(Enum type);
}  // namespace PointMapType

namespace PointMapUnit {
enum Enum : std::uint32_t {
  Meter = 0,
  Millimeter = 1,
};
}  // namespace PointMapUnit

class OXL_API PointMap : public detail::HandleWords {
 public:
  // With `allocate` true the library allocates the points (all NaN) and
  // `data` must be null. With `allocate` false the map wraps `data`
  // (width * height * 3 doubles, kept alive by the caller).
  static PointMap Create(PointMapType::Enum type, Size size, double* data, bool allocate);
  // Reads a PLY or PCD file into an organised map of `size`, converting the
  // coordinates from `unit` to millimetres.
  static PointMap CreateFromFile(const char* path, Size size, PointMapUnit::Enum unit);
  static void Destroy(PointMap map, bool no_reuse);

  bool IsValid() const;
  Size GetSize() const;
  PointMapType::Enum GetType() const;
  PointMap Clone() const;
  double* GetPointDataPtr();
  // Null when the map has no normals.
  double* GetNormalDataPtr();
  // Writes a PLY (.ply; binary little-endian when `binary`, ASCII otherwise)
  // or PCD (.pcd) file with the coordinates in `unit`. A valid `image` of the
  // map's size colours the points.
  bool Save(const char* path, PointMapUnit::Enum unit, bool binary, const Image& image);
};

static_assert(sizeof(PointMap) == 8);

}  // namespace OXL
