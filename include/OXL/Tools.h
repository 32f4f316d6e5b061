// Calibration and measurement tools.
#pragma once

#include <cstdint>

#include "Export.h"
#include "Image.h"
#include "PointMap.h"

namespace OXL {

// Geometry of a coded circle marker: a centre dot of radius r0 and a code
// ring between r1 and r2 split into N sectors.
struct CodedCircleMarkerType {
  std::int32_t N = 12;
  double r1_to_r0_ratio = 2.0;
  double r2_to_r0_ratio = 3.0;
};

// One detected marker: its centre in image pixels and its code.
struct CodedCircleMarker {
  double x = 0.0;
  double y = 0.0;
  std::int32_t code = 0;
};

// Results of the tools: an int result is > 0 on success (the number of
// markers or corners used, or 1 where nothing is counted) and 0 on failure;
// a bool result is true on success. On failure nothing is written and
// GetLastError / GetLastErrorMessage give the reason.

// Finds markers in `image` (Mono8, BGR8 or RGB8); writes their number to
// `*count` and the markers to `markers`, which must have room for 1000 of
// them (at most 1000 are written), ordered by code, then y, then x. Pixel
// coordinates have the centre of the first pixel at (0.0, 0.0); the centre
// is the image of the dot's centre (corrected for perspective). Codes are
// read with sector angles increasing in the image's x-towards-y sense and
// given as the smallest of their N cyclic rotations: a board seen from its
// back gives the mirrored code. A bare dot (code 0) and markers with an
// ambiguous sector are never reported. True when the image was searched
// (also when it holds no marker).
OXL_API bool DetectCodedCircleMarker(const Image& image, const CodedCircleMarkerType& type,
                                     int* count, CodedCircleMarker* markers);

// Rotation (3x3 row-major, 9 values) and translation (3 values, mm) that map
// points of the first camera's frame into the second camera's frame, from
// markers seen by both (the marker centres are taken from the point maps, so
// each image must be organised like its point map). Returns the number of
// markers used (at least 3), or 0 on failure (fewer than 3 common markers,
// a near-collinear set, bad arguments).
OXL_API int GetTwoCameraTransformByCodedCircleMarker(const PointMap& first_points,
                                                     const Image& first_image,
                                                     const PointMap& second_points,
                                                     const Image& second_image,
                                                     const CodedCircleMarkerType& type,
                                                     double* rotation9, double* translation3);

// The placement of an external 2D camera relative to the 3D camera, from
// three views of a coded-marker board (the default CodedCircleMarkerType;
// the board seen from the same side by both cameras), best at different
// distances and tilts. Each view: the 3D camera's image and point map, and
// the external camera's 8-bit grey image of the same board pose
// (width x height bytes, packed rows). camera_matrix9: the external camera's
// [fx s cx; 0 fy cy; 0 0 1], row-major; distortion5: k1, k2, p1, p2, k3 as
// OpenCV orders them. Writes the 4x4 row-major matrix mapping 3D-camera
// coordinates (mm) into the external camera's frame, and the RMS
// reprojection error (px) of the markers used. Returns the number of marker
// correspondences used, or 0 on failure (bad arguments, fewer than 4
// markers seen by both cameras in a view, a view that disagrees with the
// others).
OXL_API int GetExternalCameraExtrinsicMatrix(
    const Image& image1, const PointMap& points1, const unsigned char* external_image1,
    const Image& image2, const PointMap& points2, const unsigned char* external_image2,
    const Image& image3, const PointMap& points3, const unsigned char* external_image3, int width,
    int height, const float* camera_matrix9, const float* distortion5, float* extrinsic16,
    double& reprojection_error);

// The point map (width x height, the external camera's frame, mm; NaN where
// nothing is seen) that an external camera with these intrinsics and this
// extrinsic matrix (as GetExternalCameraExtrinsicMatrix gives them) would
// see of the surfaces of `points` (a map in the 3D camera's frame). The
// zero handle on failure.
OXL_API PointMap GetExternalCameraPointMap(const PointMap& points, int width, int height,
                                           const float* camera_matrix9,
                                           const float* distortion5,
                                           const float* extrinsic16);

// Applies p' = R p + t (R: 9 values, row-major; t: 3 values) to every valid
// point of `map` in place, in double precision; normals are rotated;
// invalid points stay invalid. Null pointers or values that are not finite
// change nothing and set the last error.
OXL_API void TransformPointCloud(const double* rotation9, const double* translation3,
                                 PointMap& map);

OXL_API int TestAccuracy(const Image& image, const PointMap& points, const float* camera_matrix9,
                         const float* distortion5, int rows, int cols, float square_size_mm,
                         float* corners2d, float* corners3d, float& mean_error,
                         float& max_error);

class OXL_API Compensator_FixedMarkers {
 public:
  Compensator_FixedMarkers();
  ~Compensator_FixedMarkers();
  Compensator_FixedMarkers(const Compensator_FixedMarkers&) = delete;
  Compensator_FixedMarkers& operator=(const Compensator_FixedMarkers&) = delete;

  int Initialize(const PointMap& points, const Image& image, int min_markers);
  int Update(const PointMap& points, const Image& image, double& drift_mm);
  int Apply(PointMap& points);

 private:
  struct State;
  State* state_;
};

}  // namespace OXL
