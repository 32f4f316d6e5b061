// What the marker tools share (defined in markers.cpp): the grey image of a
// library image, an image with its point map checked as one side of a
// measurement, and the 3D centres of the coded markers seen in it.
//
// Every function that can fail sets the thread's last error, naming `call`.
#pragma once

#include <map>
#include <memory>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "OXL/Tools.h"
#include "data/objects.h"
#include "tools/marker_detector.h"

namespace oxl::tools {

// The grey image of a library image (a view of Mono8 pixels, a conversion of
// BGR8 and RGB8); empty with the last error set for an invalid handle, an
// empty image or another type. `what` names the image in the message.
cv::Mat MarkerGrey(const char* call, const OXL::Image& image, const char* what);

// Whether the marker type can be detected; false with the last error set.
bool MarkerTypeOk(const char* call, const OXL::CodedCircleMarkerType& type);

// A marker's centre in 3D, in the frame of `points` (w x h points, 3 values
// each, NaN where invalid): a robust plane through the valid points of its
// light gap and surround, and the point of that plane seen at the marker's
// centre pixel. False when too few points are valid. `max_points` > 0 caps
// the work for large markers: the rings are then sampled on a coarser grid
// of pixels (every k-th pixel of every k-th row) holding about that many.
bool MarkerCentre3D(const DetectedMarker& m, const OXL::CodedCircleMarkerType& type, const double* points, int w,
                    int h, Eigen::Vector3d& centre, int max_points = 0);

// An image and its point map, organised alike.
struct MarkerSide {
  cv::Mat grey;
  std::shared_ptr<oxl::data::PointMapObject> map;
};

// Looks up both handles and checks that image and map have one size; false
// with the last error set otherwise. `which` names the pair in messages
// ("first", "reference", ...).
bool MarkerSideOf(const char* call, const OXL::PointMap& points, const OXL::Image& image, const char* which,
                  MarkerSide& side);

// The 3D centres of the markers of one side, by code; codes seen twice, and
// markers without enough valid points around them, are left out.
std::map<int, Eigen::Vector3d> MarkerCentres(const MarkerSide& side, const OXL::CodedCircleMarkerType& type);

}  // namespace oxl::tools
