// Per-pixel result maps of a 3D capture. Values are doubles in library
// memory, packed rows.
#pragma once

#include "Export.h"
#include "Handle.h"
#include "Types.h"

namespace OXL {

// Depth (z in millimetres, NaN where invalid), one value per pixel.
class OXL_API DepthMap : public detail::HandleWords {
 public:
  bool IsValid();
  Size GetSize();
  double* GetDataPtr();
  // Writes a 32-bit float TIFF of millimetres; with `as_png16` true, a
  // 16-bit PNG of whole millimetres instead (0 where invalid or out of range).
  bool SaveDepthMap(const char* path, bool as_png16);
};

// Confidence in [0, 1], one value per pixel.
class OXL_API ConfidenceMap : public detail::HandleWords {
 public:
  bool IsValid();
  Size GetSize();
  double* GetDataPtr();
};

// For each left-camera pixel, the (x, y) right-camera coordinates of the same
// surface point; NaN where there is none.
class OXL_API CorrespondMap : public detail::HandleWords {
 public:
  bool IsValid();
  Size GetSize();
  double* GetDataPtr();
};

static_assert(sizeof(DepthMap) == 8);
static_assert(sizeof(ConfidenceMap) == 8);
static_assert(sizeof(CorrespondMap) == 8);

}  // namespace OXL
