// Test-interface makers of images and maps (see test_maps.h).
#include "test_maps.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/handle_access.h"
#include "core/last_error.h"
#include "data/internal.h"
#include "data/objects.h"

namespace {

// Each thread has its own reason, so a test reads the failure of its own call while other threads
// make maps. A success does not clear the text: it tells something only after a call that returned
// -1.
thread_local std::string t_error;

// Keeps the library's last error of the calling thread as it was: these
// functions are no library calls.
class KeepLastError {
 public:
  KeepLastError() : code_(oxl::core::LastErrorCode()), message_(oxl::core::LastErrorMessage()) {}
  // Runs on each way out of a maker, after its return expression is worked out. FailedInLibrary
  // has therefore already copied the library's message into t_error when the old error is put
  // back.
  ~KeepLastError() { oxl::core::SetError(code_, message_); }

 private:
  int code_;
  std::string message_;
};

// Stores the reason and gives -1, so a caller can record a failure and leave in one return
// statement.
int Failed(std::string why) {
  t_error = std::move(why);
  return -1;
}

// The library's reason for a failure it reported while making an object.
int FailedInLibrary() { return Failed(oxl::core::LastErrorMessage()); }

// Last step of the makers: splits the new object's handle into the two words a script passes on. A
// zero id means the Add call gave no object, and the reason is then the library's last error. The
// outputs are written only on success.
int Hand(const OXL::detail::HandleWords& handle, unsigned* slot, unsigned* generation) {
  const oxl::core::HandleId id = oxl::core::IdOf(handle);
  if (id.IsZero()) return FailedInLibrary();
  *slot = id.slot;
  *generation = id.generation;
  return 0;
}

// Asked before anything is made: an object whose handle cannot be handed back would stay live with
// no way for the test to name it.
bool OutputsGiven(unsigned* slot, unsigned* generation) { return slot != nullptr && generation != nullptr; }

}  // namespace

extern "C" {

int oxl_test_make_value_map(int kind, int width, int height, const double* values, unsigned* slot,
                            unsigned* generation) {
  KeepLastError keep;
  if (!OutputsGiven(slot, generation)) return Failed("slot and generation must not be null");
  // Lets only 0, 1 and 2 through; images (3) and point maps (4) have makers of their own. The
  // switch below relies on this when its default case takes the map for a correspondence map.
  if (kind < OXL_TEST_DEPTH_MAP || kind > OXL_TEST_CORRESPOND_MAP)
    return Failed("kind " + std::to_string(kind) + " is not 0 (depth), 1 (confidence) or 2 (correspondence)");
  const std::size_t per_pixel = kind == OXL_TEST_CORRESPOND_MAP ? 2 : 1;
  // The count is in doubles, not bytes: 4 x 3 pixels give 12 for a depth map and 24 for a
  // correspondence map. An empty result means the size was refused, before any memory is taken.
  const auto count = oxl::data::ElementCount("oxl_test_make_value_map", {width, height}, per_pixel, sizeof(double));
  if (!count) return FailedInLibrary();
  auto map = std::make_shared<oxl::data::ValueMapObject>();
  map->size = {width, height};
  map->values.assign(*count, 0.0);
  // The values are copied, so the caller keeps its array, which must hold at least *count doubles.
  if (values != nullptr) std::copy(values, values + *count, map->values.begin());
  switch (kind) {
    case OXL_TEST_DEPTH_MAP: return Hand(oxl::data::AddDepthMap(std::move(map)), slot, generation);
    case OXL_TEST_CONFIDENCE_MAP: return Hand(oxl::data::AddConfidenceMap(std::move(map)), slot, generation);
    default: return Hand(oxl::data::AddCorrespondMap(std::move(map)), slot, generation);
  }
}

int oxl_test_remove_value_map(int kind, unsigned slot, unsigned generation) {
  const oxl::core::HandleId id{slot, generation};
  std::shared_ptr<oxl::data::ValueMapObject> removed;
  switch (kind) {
    case OXL_TEST_DEPTH_MAP: removed = oxl::data::DepthMaps().Remove(id); break;
    case OXL_TEST_CONFIDENCE_MAP: removed = oxl::data::ConfidenceMaps().Remove(id); break;
    case OXL_TEST_CORRESPOND_MAP: removed = oxl::data::CorrespondMaps().Remove(id); break;
    default: return Failed("kind " + std::to_string(kind) + " is not 0 (depth), 1 (confidence) or 2 (correspondence)");
  }
  return removed ? 0 : Failed("no live map of kind " + std::to_string(kind) + " has that handle");
}

int oxl_test_make_image(int type, int width, int height, const unsigned char* pixels, unsigned* slot,
                        unsigned* generation) {
  KeepLastError keep;
  if (!OutputsGiven(slot, generation)) return Failed("slot and generation must not be null");
  auto image = oxl::data::NewImage(static_cast<OXL::ImageType::Enum>(type), {width, height}, "oxl_test_make_image");
  if (!image) return FailedInLibrary();
  // The length comes from the image's own buffer, so `pixels` must hold at least that many bytes.
  if (pixels != nullptr) std::memcpy(image->pixels, pixels, image->owned.size());
  return Hand(oxl::data::AddImage(std::move(image)), slot, generation);
}

int oxl_test_make_point_map(int width, int height, const double* points, const double* normals, unsigned* slot,
                            unsigned* generation) {
  KeepLastError keep;
  if (!OutputsGiven(slot, generation)) return Failed("slot and generation must not be null");
  const auto type = normals != nullptr ? OXL::PointMapType::PointsNormals : OXL::PointMapType::PointsOnly;
  auto map = oxl::data::NewPointMap(type, {width, height}, "oxl_test_make_point_map");
  if (!map) return FailedInLibrary();
  if (points != nullptr) std::copy(points, points + map->owned_points.size(), map->owned_points.begin());
  if (normals != nullptr) std::copy(normals, normals + map->normals.size(), map->normals.begin());
  return Hand(oxl::data::AddPointMap(std::move(map)), slot, generation);
}

// Reads the size of one registry. 0 is a valid count and only -1 is a failure, so a test can
// compare counts before and after a step.
int oxl_test_count_data_objects(int kind) {
  switch (kind) {
    case OXL_TEST_DEPTH_MAP: return static_cast<int>(oxl::data::DepthMaps().Size());
    case OXL_TEST_CONFIDENCE_MAP: return static_cast<int>(oxl::data::ConfidenceMaps().Size());
    case OXL_TEST_CORRESPOND_MAP: return static_cast<int>(oxl::data::CorrespondMaps().Size());
    case OXL_TEST_IMAGE: return static_cast<int>(oxl::data::Images().Size());
    case OXL_TEST_POINT_MAP: return static_cast<int>(oxl::data::PointMaps().Size());
    default: return Failed("kind " + std::to_string(kind) + " is not 0 to 4");
  }
}

// The pointer leads into the calling thread's string: copy the text if it is needed after that
// thread's next failure.
const char* oxl_test_data_error(void) { return t_error.c_str(); }

}  // extern "C"
