// What the marker tools share: the grey image of a library image, the check
// of a marker type, and the 3D centres of the markers that a camera sees in
// its image and point map.
#pragma once

#include <map>
#include <memory>

#include <Eigen/Core>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "OXL/Tools.h"
#include "data/objects.h"
#include "tools/marker_detector.h"

namespace oxl::tools {

// The marker type as the journal records it: {"N", "r1_to_r0_ratio", "r2_to_r0_ratio"}.
nlohmann::json MarkerTypeJson(const OXL::CodedCircleMarkerType& type);

// The grey image of a library image (a view for Mono8, a conversion for
// BGR8 and RGB8); empty with the last error set (naming `call` and `what`)
// otherwise.
cv::Mat MarkerGrey(const char* call, const OXL::Image& image, const char* what);

// True when the detector can look for `type`; else false with the last error set.
bool MarkerTypeOk(const char* call, const OXL::CodedCircleMarkerType& type);

// A marker's centre in 3D: a robust plane through the valid points of its
// light gap and surround, and the point of that plane seen at the marker's
// centre pixel (a homography from pixels to the plane, fitted to the same
// points, so that neither the camera's intrinsics nor the frame of the
// points is needed). False when too few points are valid.
bool MarkerCentre3D(const DetectedMarker& m, const OXL::CodedCircleMarkerType& type, const double* points, int w,
                    int h, Eigen::Vector3d& centre);

// One camera's image (grey) and point map of the same size.
struct MarkerSide {
  cv::Mat grey;
  std::shared_ptr<oxl::data::PointMapObject> map;
};

// Looks up both handles and checks that they are of one size; false with
// the last error set (naming `call` and `which`, e.g. "first") otherwise.
bool MarkerSideOf(const char* call, const OXL::PointMap& points, const OXL::Image& image, const char* which,
                  MarkerSide& side);

// The 3D centres of the markers of one side, by code; codes seen twice are left out.
std::map<int, Eigen::Vector3d> MarkerCentres(const MarkerSide& side, const OXL::CodedCircleMarkerType& type);

}  // namespace oxl::tools
