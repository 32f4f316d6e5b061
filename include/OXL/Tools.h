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

// Finds markers in `image`; writes their number to `*count` and the markers
// to `markers`, which must have room for 1000 of them.
OXL_API bool DetectCodedCircleMarker(const Image& image, const CodedCircleMarkerType& type,
                                     int* count, CodedCircleMarker* markers);

// Rotation (3x3 row-major, 9 values) and translation (3 values, mm) that map
// points of the first camera's frame into the second camera's frame, from
// markers seen by both. Returns 0 on success, a non-zero code otherwise.
OXL_API int GetTwoCameraTransformByCodedCircleMarker(const PointMap& first_points,
                                                     const Image& first_image,
                                                     const PointMap& second_points,
                                                     const Image& second_image,
                                                     const CodedCircleMarkerType& type,
                                                     double* rotation9, double* translation3);

OXL_API int GetExternalCameraExtrinsicMatrix(
    const Image& image1, const PointMap& points1, const unsigned char* mask1,
    const Image& image2, const PointMap& points2, const unsigned char* mask2,
    const Image& image3, const PointMap& points3, const unsigned char* mask3, int width,
    int height, const float* camera_matrix9, const float* distortion5, float* extrinsic16,
    double& reprojection_error);

OXL_API PointMap GetExternalCameraPointMap(const PointMap& points, int width, int height,
                                           const float* camera_matrix9,
                                           const float* distortion5,
                                           const float* extrinsic16);

// Applies p' = R p + t to every valid point of `map` in place.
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
