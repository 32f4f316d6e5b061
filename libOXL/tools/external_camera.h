// The external-camera tools' internals (the entries are in OXL/Tools.h):
// argument checks shared by both tools, and the two computations without
// the entries' journal and scripted results.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "data/objects.h"

namespace oxl::tools {

// Largest external camera (width x height pixels) the tools accept.
inline constexpr std::int64_t kExternalMaxPixels = std::int64_t{1} << 26;

// Why an external camera's size or intrinsics cannot be used ("" when they
// can): a positive size of at most kExternalMaxPixels; a finite camera
// matrix [fx s cx; 0 fy cy; 0 0 1] with fx, fy > 0; finite distortion.
std::string CheckExternalSize(int width, int height);
std::string CheckExternalIntrinsics(const float* camera_matrix9, const float* distortion5);

// One view: the 3D camera's image and point map, and the external camera's
// grey image (width x height bytes).
struct ExternalView {
  const OXL::Image* image = nullptr;
  const OXL::PointMap* points = nullptr;
  const unsigned char* external = nullptr;
};

// The external camera's pose (extrinsic: 4x4 row-major, 3D camera -> external
// camera) and RMS reprojection error; the number of inliers, or 0 with the
// last error set (naming `call`) and nothing written.
int ExternalCameraExtrinsics(const char* call, const std::array<ExternalView, 3>& views, int width, int height,
                             const float* camera_matrix9, const float* distortion5, double extrinsic[16],
                             double& rms);

// The point map the external camera would see: `out` gets width x height x 3
// values (NaN where nothing is seen), in the external camera's frame. False
// with the last error set (naming `call`) for unusable arguments.
bool ExternalPointMap(const char* call, const oxl::data::PointMapObject& points, int width, int height,
                      const float* camera_matrix9, const float* distortion5, const float* extrinsic16, double* out);

}  // namespace oxl::tools
