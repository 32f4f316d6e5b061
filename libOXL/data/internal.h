// Shared parts of the captured-data sources: registries, buffer pools and the
// size rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "OXL/Types.h"
#include "core/handle_registry.h"
#include "data/buffer_pool.h"
#include "data/objects.h"

namespace oxl::data {

// Marks an invalid point or value.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Largest single buffer the library allocates or wraps for one object.
inline constexpr std::uint64_t kMaxBufferBytes = std::uint64_t{2} << 30;

core::HandleRegistry<ImageObject>& Images();
core::HandleRegistry<PointMapObject>& PointMaps();
core::HandleRegistry<ValueMapObject>& DepthMaps();
core::HandleRegistry<ValueMapObject>& ConfidenceMaps();
core::HandleRegistry<ValueMapObject>& CorrespondMaps();

// Released pixel and point buffers kept for reuse.
BufferPool<unsigned char>& PixelPool();
BufferPool<double>& PointPool();

// The number of elements of `per_pixel` elements of `element_bytes` bytes
// each for `size`; nothing, with the thread's last error set, for a width or
// height below 1 or more than kMaxBufferBytes.
std::optional<std::size_t> ElementCount(const char* call, OXL::Size size, std::size_t per_pixel,
                                        std::size_t element_bytes);

bool IsKnownImageType(OXL::ImageType::Enum type);
// Bytes per pixel (0 for None and unknown types), without a journal entry.
inline unsigned PixelSize(OXL::ImageType::Enum type) {
  return type == OXL::ImageType::Mono8 ? 1 : (type == OXL::ImageType::RGB8 || type == OXL::ImageType::BGR8) ? 3 : 0;
}
bool IsKnownPointMapType(OXL::PointMapType::Enum type);

// Library-made objects whose owned buffers go back to the pool when they end
// after MarkForReuse.
std::shared_ptr<ImageObject> MakeRecyclableImage();
std::shared_ptr<PointMapObject> MakeRecyclablePointMap();
void MarkForReuse(const std::shared_ptr<ImageObject>& image);
void MarkForReuse(const std::shared_ptr<PointMapObject>& map);

// As NewPointMap; with `points` non-null the map wraps the caller's points
// (width * height * 3 doubles) instead of allocating its own.
std::shared_ptr<PointMapObject> MakePointMap(OXL::PointMapType::Enum type, OXL::Size size, double* points,
                                             const char* call);

}  // namespace oxl::data
