// Library objects behind the captured-data handles, and how other parts of
// the library (devices, tools) make, find and fill them.
//
// An object is shared by everyone who found it: its size, type and data
// pointers do not change once it is registered (only the values behind the
// pointers do). To give a caller new results, register a new object and
// remove the old one.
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

// New objects with library memory of `size`: images zeroed, point maps (and
// their normals for PointsNormals) all NaN. Their buffers may come from
// released objects of the same size. Null, with the thread's last error set
// (naming `call`), for a type of None or an unknown type, a width or height
// below 1 or a buffer beyond the library's limit.
std::shared_ptr<ImageObject> NewImage(OXL::ImageType::Enum type, OXL::Size size, const char* call = "NewImage");
std::shared_ptr<PointMapObject> NewPointMap(OXL::PointMapType::Enum type, OXL::Size size,
                                            const char* call = "NewPointMap");

// Registration: the object is owned by the library from then on.
//
// The object is checked first: a known type (images, point maps), width and
// height of at least 1, a data pointer (a null `pixels` / `points` is set to
// the owned vector when that has the full size), an owned vector that is
// either empty or of the full size (width * height * pixel size bytes;
// width * height * 3 points and normals; width * height values, twice that
// for correspondence maps), normals exactly for PointsNormals. An object that
// fails is not registered: the result is a zero handle and the thread's last
// error says why. A full registry gives a zero handle too.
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

// Release (devices replace their result maps on each capture). A zero or
// stale handle is ignored. Memory goes when the last holder lets go.
void RemoveDepthMap(const OXL::DepthMap& map);
void RemoveConfidenceMap(const OXL::ConfidenceMap& map);
void RemoveCorrespondMap(const OXL::CorrespondMap& map);
// As Image::Destroy and PointMap::Destroy with no_reuse true, without the
// journal and without touching the last error.
void RemoveImage(const OXL::Image& image);
void RemovePointMap(const OXL::PointMap& map);

}  // namespace oxl::data
