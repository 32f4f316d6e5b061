// Registries of images and maps, buffer reuse, and the object checks shared
// by every way an object enters the library.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "core/handle_access.h"
#include "core/large_pages.h"
#include "core/last_error.h"
#include "data/internal.h"
#include "data/objects.h"

namespace oxl::data {
namespace {

using core::HandleKind;
using core::HandleRegistry;

// Deleters of library-made objects: when the object ends after MarkForReuse,
// its owned buffers go to the pool instead of back to the allocator.
struct ImageRecycler {
  // Stays false until MarkForReuse sets it, so an object that is simply dropped gives its memory
  // back to the allocator.
  bool reuse = false;
  void operator()(ImageObject* image) const {
    // The pool takes the buffer only while `pixels` still points at its start. If `pixels` was
    // aimed at other memory, `owned` is freed together with the image.
    if (reuse && !image->owned.empty() && image->pixels == image->owned.data())
      PixelPool().Give(std::move(image->owned));
    // With a custom deleter the shared_ptr no longer deletes by itself, so this must run on both
    // paths. After a Give it destroys only the moved-from vector.
    delete image;
  }
};

// Same scheme as ImageRecycler, but with two buffers that are handed back independently: a map
// over the caller's points can still return its normals.
struct PointMapRecycler {
  bool reuse = false;
  void operator()(PointMapObject* map) const {
    if (reuse) {
      if (!map->owned_points.empty() && map->points == map->owned_points.data())
        PointPool().Give(std::move(map->owned_points));
      // No separate pointer to the normals exists, so there is nothing to compare first. For a
      // PointsOnly map the vector is empty, so Give is also called with empty buffers.
      PointPool().Give(std::move(map->normals));
    }
    delete map;
  }
};

// Building a std::string from a null pointer is undefined, so a missing call name becomes "?" in
// the messages.
std::string Text(const char* call) { return call ? call : "?"; }

// A buffer of `count` elements, from the pool when one of that count is kept,
// set to `fill`. False (with the last error set) when memory runs out.
template <typename T>
bool FillBuffer(const char* call, BufferPool<T>& pool, std::vector<T>& buffer, std::size_t count, T fill) {
  try {
    buffer = pool.Take(count);
    // An empty result means the pool had nothing of this count, so new memory is allocated and
    // filled in one step. A pooled buffer still holds values of its previous owner, which is why
    // the other branch overwrites every element.
    if (buffer.empty())
      core::AssignLarge(buffer, count, fill);
    else
      std::fill(buffer.begin(), buffer.end(), fill);
    return true;
  } catch (const std::exception&) {
    // Leaves the caller's vector empty, so a half-finished fill is not taken for a usable buffer.
    buffer = {};
    core::SetError(core::kOutOfMemory, Text(call) + ": out of memory for " + std::to_string(count * sizeof(T)) +
                                           " bytes");
    return false;
  }
}

// Checks that the number of values agrees with the map's size. With two values per pixel, a 4x3
// map needs exactly 4 * 3 * 2 = 24; 23 or 25 are both refused.
bool CheckValueMap(const char* call, ValueMapObject& map, std::size_t per_pixel) {
  // When ElementCount refuses the size it has already set the last error, so control falls through
  // to the final return without replacing that message.
  if (auto count = ElementCount(call, map.size, per_pixel, sizeof(double))) {
    if (map.values.size() == *count) return true;
    core::SetError(core::kInvalidArgument, Text(call) + ": " + std::to_string(map.values.size()) +
                                               " values given for a " + std::to_string(map.size.width) + "x" +
                                               std::to_string(map.size.height) + " map, " +
                                               std::to_string(*count) + " needed");
  }
  return false;
}

// `Handle` comes first because callers must name it, while `Object` is deduced from the registry.
// The caller's checks have to be done by now, since nothing about the object is looked at here.
template <typename Handle, typename Object>
Handle Register(const char* call, HandleRegistry<Object>& registry, std::shared_ptr<Object> object) {
  const core::HandleId id = registry.Add(std::move(object));
  // A zero id means the registry did not take the object. The handle built from it is still
  // returned, so callers learn of the failure from that handle and the last error.
  if (id.IsZero()) core::SetError(core::kOutOfMemory, Text(call) + ": too many live objects of this kind");
  return core::MakeHandle<Handle>(id);
}

}  // namespace

// The registries and pools live until the process ends (never destroyed), so
// other parts of the library may still release objects while it exits.
HandleRegistry<ImageObject>& Images() {
  // A function-local static is built on first use, and C++ guarantees that this happens once even
  // when several threads arrive together. Code running during static initialization can therefore
  // call this too.
  static auto* registry = new HandleRegistry<ImageObject>(HandleKind::Image);
  return *registry;
}
HandleRegistry<PointMapObject>& PointMaps() {
  static auto* registry = new HandleRegistry<PointMapObject>(HandleKind::PointMap);
  return *registry;
}
HandleRegistry<ValueMapObject>& DepthMaps() {
  // Depth, confidence and correspondence maps share the type ValueMapObject, so the compiler would
  // not notice one registry used in place of another. The kind given here and the typed Find and
  // Remove functions below keep them apart.
  static auto* registry = new HandleRegistry<ValueMapObject>(HandleKind::DepthMap);
  return *registry;
}
HandleRegistry<ValueMapObject>& ConfidenceMaps() {
  static auto* registry = new HandleRegistry<ValueMapObject>(HandleKind::ConfidenceMap);
  return *registry;
}
HandleRegistry<ValueMapObject>& CorrespondMaps() {
  static auto* registry = new HandleRegistry<ValueMapObject>(HandleKind::CorrespondMap);
  return *registry;
}

// Reuse serves scripts that release and create images of one size in a loop;
// a few buffers are enough for that and bound the memory held back.
BufferPool<unsigned char>& PixelPool() {
  static auto* pool = new BufferPool<unsigned char>(8, std::size_t{256} << 20);
  return *pool;
}
// Points and normals both take three doubles per pixel, so one pool serves both: a buffer returned
// as normals can come back as the points of another map of that size.
BufferPool<double>& PointPool() {
  static auto* pool = new BufferPool<double>(4, std::size_t{512} << 20);
  return *pool;
}

// Returns a count of elements, not bytes, while the limit applies to bytes. A 64x48 point map has
// 3072 pixels, so the result is 9216 and 9216 * 8 = 73728 bytes are compared with the limit. On
// refusal the last error is set and the result is empty.
std::optional<std::size_t> ElementCount(const char* call, OXL::Size size, std::size_t per_pixel,
                                        std::size_t element_bytes) {
  // Must come before the casts to unsigned below, where a width of -1 would turn into a huge
  // positive number.
  if (size.width < 1 || size.height < 1) {
    core::SetError(core::kInvalidArgument, Text(call) + ": size " + std::to_string(size.width) + "x" +
                                               std::to_string(size.height) + " is not positive");
    return std::nullopt;
  }
  // Both factors are below 2^31, so the products below cannot overflow 64 bits
  // before the limit check (per_pixel and element_bytes are small).
  const std::uint64_t pixels = static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
  // The bare pixel count is tested first. Two sides near 2^31 give almost 2^62 pixels, and
  // multiplying that by 24 bytes per point would wrap around; `||` skips the product once the
  // pixels alone are over the limit.
  if (pixels > kMaxBufferBytes || pixels * per_pixel * element_bytes > kMaxBufferBytes) {
    core::SetError(core::kInvalidArgument, Text(call) + ": size " + std::to_string(size.width) + "x" +
                                               std::to_string(size.height) + " exceeds the library's limit of " +
                                               std::to_string(kMaxBufferBytes >> 20) + " MiB per buffer");
    return std::nullopt;
  }
  return static_cast<std::size_t>(pixels * per_pixel);
}

// An enum argument can carry a number that matches none of its names, so the type is tested before
// PixelSize or any other code relies on it.
bool IsKnownImageType(OXL::ImageType::Enum type) {
  return type == OXL::ImageType::Mono8 || type == OXL::ImageType::RGB8 || type == OXL::ImageType::BGR8;
}

bool IsKnownPointMapType(OXL::PointMapType::Enum type) {
  return type == OXL::PointMapType::PointsOnly || type == OXL::PointMapType::PointsNormals;
}

// The deleter's type matters: MarkForReuse finds it by asking for exactly ImageRecycler. An image
// from std::make_shared has no such deleter and its buffer is never pooled.
std::shared_ptr<ImageObject> MakeRecyclableImage() {
  return std::shared_ptr<ImageObject>(new ImageObject, ImageRecycler{});
}

std::shared_ptr<PointMapObject> MakeRecyclablePointMap() {
  return std::shared_ptr<PointMapObject>(new PointMapObject, PointMapRecycler{});
}

// The caller holds a reference while it sets the flag; the deleter reads it
// only after the last reference is gone, so the two never overlap.
void MarkForReuse(const std::shared_ptr<ImageObject>& image) {
  // get_deleter answers null for an object created any other way, and the call then does nothing.
  // The deleter is shared by all copies of the pointer, so marking through one copy counts for
  // all, and the buffer moves only when the last copy goes.
  if (auto* recycler = std::get_deleter<ImageRecycler>(image)) recycler->reuse = true;
}

void MarkForReuse(const std::shared_ptr<PointMapObject>& map) {
  if (auto* recycler = std::get_deleter<PointMapRecycler>(map)) recycler->reuse = true;
}

// Makes a black image that owns its pixels but has no handle yet; AddImage supplies that. Null
// means failure, with the last error set.
std::shared_ptr<ImageObject> NewImage(OXL::ImageType::Enum type, OXL::Size size, const char* call) {
  if (!IsKnownImageType(type))
    return core::Fail(std::shared_ptr<ImageObject>(), core::kInvalidArgument,
                      Text(call) + ": image type " + std::to_string(static_cast<unsigned>(type)) +
                          " is not Mono8, RGB8 or BGR8");
  const auto count = ElementCount(call, size, PixelSize(type), 1);
  if (!count) return nullptr;
  auto image = MakeRecyclableImage();
  image->type = type;
  image->size = size;
  // The element type is spelled out because the literal 0 is an int and would conflict with the
  // pool's unsigned char during deduction.
  if (!FillBuffer<unsigned char>(call, PixelPool(), image->owned, *count, 0)) return nullptr;
  // Taken only after the fill, which may replace the vector's storage. ImageRecycler later
  // compares these same two pointers.
  image->pixels = image->owned.data();
  return image;
}

std::shared_ptr<PointMapObject> NewPointMap(OXL::PointMapType::Enum type, OXL::Size size, const char* call) {
  return MakePointMap(type, size, nullptr, call);
}

// A non-null `points` is borrowed: it must hold width * height * 3 doubles and outlive the map,
// and its length cannot be checked here. Null makes the map own its points. Normals are owned by
// the map in both cases.
std::shared_ptr<PointMapObject> MakePointMap(OXL::PointMapType::Enum type, OXL::Size size, double* points,
                                             const char* call) {
  if (!IsKnownPointMapType(type))
    return core::Fail(std::shared_ptr<PointMapObject>(), core::kInvalidArgument,
                      Text(call) + ": point map type " + std::to_string(static_cast<unsigned>(type)) +
                          " is not PointsOnly or PointsNormals");
  const auto count = ElementCount(call, size, 3, sizeof(double));
  if (!count) return nullptr;
  auto map = MakeRecyclablePointMap();
  map->type = type;
  map->size = size;
  // NaN marks a point as invalid, so a new map starts with no valid points. Borrowed points are
  // left as the caller filled them.
  if (points == nullptr && !FillBuffer(call, PointPool(), map->owned_points, *count, kNaN)) return nullptr;
  if (type == OXL::PointMapType::PointsNormals && !FillBuffer(call, PointPool(), map->normals, *count, kNaN))
    return nullptr;
  // For borrowed points `owned_points` stays empty, which keeps PointMapRecycler from pooling the
  // caller's memory.
  map->points = points != nullptr ? points : map->owned_points.data();
  return map;
}

OXL::Image AddImage(std::shared_ptr<ImageObject> image) {
  const char* call = "AddImage";
  if (!image) return core::Fail(OXL::Image{}, core::kInvalidArgument, "AddImage: no image given");
  if (!IsKnownImageType(image->type))
    return core::Fail(OXL::Image{}, core::kInvalidArgument,
                      "AddImage: image type " + std::to_string(static_cast<unsigned>(image->type)) +
                          " is not Mono8, RGB8 or BGR8");
  const auto count = ElementCount(call, image->size, PixelSize(image->type), 1);
  if (!count) return {};
  // Only an owned buffer has a known length to check. For borrowed pixels the caller vouches for
  // the size.
  if (!image->owned.empty() && image->owned.size() != *count)
    return core::Fail(OXL::Image{}, core::kInvalidArgument,
                      "AddImage: " + std::to_string(image->owned.size()) + " pixel bytes for an image of " +
                          std::to_string(*count));
  // Lets a caller fill only `owned` and leave `pixels` null. A pointer that is already set is
  // kept, even when `owned` has data too.
  if (image->pixels == nullptr) image->pixels = image->owned.empty() ? nullptr : image->owned.data();
  if (image->pixels == nullptr) return core::Fail(OXL::Image{}, core::kInvalidArgument, "AddImage: no pixels");
  return Register<OXL::Image>(call, Images(), std::move(image));
}

OXL::PointMap AddPointMap(std::shared_ptr<PointMapObject> map) {
  const char* call = "AddPointMap";
  if (!map) return core::Fail(OXL::PointMap{}, core::kInvalidArgument, "AddPointMap: no point map given");
  if (!IsKnownPointMapType(map->type))
    return core::Fail(OXL::PointMap{}, core::kInvalidArgument,
                      "AddPointMap: point map type " + std::to_string(static_cast<unsigned>(map->type)) +
                          " is not PointsOnly or PointsNormals");
  const auto count = ElementCount(call, map->size, 3, sizeof(double));
  if (!count) return {};
  if (!map->owned_points.empty() && map->owned_points.size() != *count)
    return core::Fail(OXL::PointMap{}, core::kInvalidArgument,
                      "AddPointMap: " + std::to_string(map->owned_points.size()) +
                          " point values for a map of " + std::to_string(*count));
  // Normals must match the type exactly: a 64x48 PointsNormals map needs 9216 values, and a
  // PointsOnly map must have none.
  const std::size_t normals = map->type == OXL::PointMapType::PointsNormals ? *count : 0;
  if (map->normals.size() != normals)
    return core::Fail(OXL::PointMap{}, core::kInvalidArgument,
                      "AddPointMap: " + std::to_string(map->normals.size()) + " normal values for a " +
                          (normals ? "PointsNormals" : "PointsOnly") + " map of " + std::to_string(*count) +
                          " values");
  if (map->points == nullptr) map->points = map->owned_points.empty() ? nullptr : map->owned_points.data();
  if (map->points == nullptr) return core::Fail(OXL::PointMap{}, core::kInvalidArgument, "AddPointMap: no points");
  return Register<OXL::PointMap>(call, PointMaps(), std::move(map));
}

OXL::DepthMap AddDepthMap(std::shared_ptr<ValueMapObject> map) {
  if (!map) return core::Fail(OXL::DepthMap{}, core::kInvalidArgument, "AddDepthMap: no map given");
  if (!CheckValueMap("AddDepthMap", *map, 1)) return {};
  return Register<OXL::DepthMap>("AddDepthMap", DepthMaps(), std::move(map));
}

OXL::ConfidenceMap AddConfidenceMap(std::shared_ptr<ValueMapObject> map) {
  if (!map) return core::Fail(OXL::ConfidenceMap{}, core::kInvalidArgument, "AddConfidenceMap: no map given");
  if (!CheckValueMap("AddConfidenceMap", *map, 1)) return {};
  return Register<OXL::ConfidenceMap>("AddConfidenceMap", ConfidenceMaps(), std::move(map));
}

OXL::CorrespondMap AddCorrespondMap(std::shared_ptr<ValueMapObject> map) {
  if (!map) return core::Fail(OXL::CorrespondMap{}, core::kInvalidArgument, "AddCorrespondMap: no map given");
  // Two values per pixel here, against one for depth and confidence maps.
  if (!CheckValueMap("AddCorrespondMap", *map, 2)) return {};
  return Register<OXL::CorrespondMap>("AddCorrespondMap", CorrespondMaps(), std::move(map));
}

// The result shares ownership, so the object stays usable while the caller holds it, even if its
// handle is removed meanwhile.
std::shared_ptr<ImageObject> FindImage(const OXL::Image& image) { return Images().Find(core::IdOf(image)); }
std::shared_ptr<PointMapObject> FindPointMap(const OXL::PointMap& map) {
  return PointMaps().Find(core::IdOf(map));
}
std::shared_ptr<ValueMapObject> FindDepthMap(const OXL::DepthMap& map) { return DepthMaps().Find(core::IdOf(map)); }
std::shared_ptr<ValueMapObject> FindConfidenceMap(const OXL::ConfidenceMap& map) {
  return ConfidenceMaps().Find(core::IdOf(map));
}
std::shared_ptr<ValueMapObject> FindCorrespondMap(const OXL::CorrespondMap& map) {
  return CorrespondMaps().Find(core::IdOf(map));
}

void RemoveDepthMap(const OXL::DepthMap& map) { DepthMaps().Remove(core::IdOf(map)); }
void RemoveConfidenceMap(const OXL::ConfidenceMap& map) { ConfidenceMaps().Remove(core::IdOf(map)); }
void RemoveCorrespondMap(const OXL::CorrespondMap& map) { CorrespondMaps().Remove(core::IdOf(map)); }
// Drops the registry's reference only; the image ends when the last holder lets go. To have its
// buffer pooled, get the object with FindImage first and mark it while holding that reference,
// because a removed handle no longer leads to it.
void RemoveImage(const OXL::Image& image) { Images().Remove(core::IdOf(image)); }
void RemovePointMap(const OXL::PointMap& map) { PointMaps().Remove(core::IdOf(map)); }

}  // namespace oxl::data
