// Library objects behind the captured-data handles, and how other parts of
// the library (devices, tools) make, find and fill them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "OXL/Image.h"
#include "OXL/Maps.h"
#include "OXL/PointMap.h"

namespace oxl::data {

struct ImageObject {
  OXL::ImageType::Enum type = OXL::ImageType::None;
  OXL::Size size;
  std::vector<unsigned char> owned;  // the pixels, unless the image wraps caller memory
  unsigned char* pixels = nullptr;   // owned.data() or the caller's memory
};

struct PointMapObject {
  OXL::PointMapType::Enum type = OXL::PointMapType::None;
  OXL::Size size;
  std::vector<double> owned_points;  // width * height * 3, NaN where invalid
  std::vector<double> normals;       // empty unless PointsNormals
  double* points = nullptr;          // owned_points.data() or the caller's memory
};

// One value per pixel (depth, confidence) or two (correspondence).
struct ValueMapObject {
  OXL::Size size;
  std::vector<double> values;
};

// Registration: the object is owned by the library from then on.
OXL::Image AddImage(std::shared_ptr<ImageObject> image);
OXL::PointMap AddPointMap(std::shared_ptr<PointMapObject> map);
OXL::DepthMap AddDepthMap(std::shared_ptr<ValueMapObject> map);
OXL::ConfidenceMap AddConfidenceMap(std::shared_ptr<ValueMapObject> map);
OXL::CorrespondMap AddCorrespondMap(std::shared_ptr<ValueMapObject> map);

// Lookup: null for a zero, stale or foreign handle (without touching the last error).
std::shared_ptr<ImageObject> FindImage(const OXL::Image& image);
std::shared_ptr<PointMapObject> FindPointMap(const OXL::PointMap& map);
std::shared_ptr<ValueMapObject> FindDepthMap(const OXL::DepthMap& map);
std::shared_ptr<ValueMapObject> FindConfidenceMap(const OXL::ConfidenceMap& map);
std::shared_ptr<ValueMapObject> FindCorrespondMap(const OXL::CorrespondMap& map);

// Release (devices replace their result maps on each capture).
void RemoveDepthMap(const OXL::DepthMap& map);
void RemoveConfidenceMap(const OXL::ConfidenceMap& map);
void RemoveCorrespondMap(const OXL::CorrespondMap& map);

}  // namespace oxl::data
