/*
 * Works out which image regions a resolution allows, tests a region against those limits and
 * changes one to fit them. RoiRangeFor builds the limits; RoiProblem uses them to explain a
 * refusal and AdjustRoi to correct the region. Both let four zeros, meaning the whole image,
 * through ahead of the other tests.
 */
#include "units/roi.h"

#include <algorithm>
#include <cstdint>

namespace oxl::units {
namespace {

constexpr int kXStep = 8, kYStep = 2, kMinExtent = 64;

// Rounds down below zero too, where plain division would round towards it: with step 8, 13 gives 8
// and -5 gives -8. The step must be positive.
std::int64_t FloorTo(std::int64_t v, std::int64_t step) { return v >= 0 ? v / step * step : -((-v + step - 1) / step * step); }
std::int64_t RoundTo(std::int64_t v, std::int64_t step) { return FloorTo(v + step / 2, step); }

std::string Text(const OXL::ROI& r) {
  return "(x " + std::to_string(r.x) + ", y " + std::to_string(r.y) + ", width " + std::to_string(r.width) +
         ", height " + std::to_string(r.height) + ")";
}

}  // namespace

OXL::ROIRange RoiRangeFor(OXL::Size resolution) {
  OXL::ROIRange r;
  r.x_step = kXStep;
  r.width_step = kXStep;
  r.y_step = kYStep;
  r.height_step = kYStep;
  r.width_max = resolution.width;
  r.height_max = resolution.height;
  // A small image lowers the minimum: a width of 50 gives 48, not 64. The minimum thus never
  // exceeds the largest multiple that fits, which std::clamp in AdjustRoi needs.
  r.width_min = static_cast<std::int32_t>(std::min<std::int64_t>(kMinExtent, FloorTo(resolution.width, kXStep)));
  r.height_min = static_cast<std::int32_t>(std::min<std::int64_t>(kMinExtent, FloorTo(resolution.height, kYStep)));
  return r;
}

bool IsWholeImage(const OXL::ROI& roi) { return roi.x == 0 && roi.y == 0 && roi.width == 0 && roi.height == 0; }

std::optional<std::string> RoiProblem(const OXL::ROI& roi, const OXL::ROIRange& range) {
  if (IsWholeImage(roi)) return std::nullopt;
  const std::string what = "region " + Text(roi);
  // The step tests would not catch this, since -8 % 8 is 0.
  if (roi.x < 0 || roi.y < 0) return what + ": x and y must not be negative";
  if (roi.x % range.x_step != 0) return what + ": x must be a multiple of " + std::to_string(range.x_step);
  if (roi.y % range.y_step != 0) return what + ": y must be a multiple of " + std::to_string(range.y_step);
  if (roi.width % range.width_step != 0)
    return what + ": width must be a multiple of " + std::to_string(range.width_step);
  if (roi.height % range.height_step != 0)
    return what + ": height must be a multiple of " + std::to_string(range.height_step);
  if (roi.width < range.width_min || roi.height < range.height_min)
    return what + ": width and height must be at least " + std::to_string(range.width_min) + " and " +
           std::to_string(range.height_min);
  // The sums use 64 bits because x near the 32-bit maximum plus a width would overflow. Ending
  // exactly at the image edge is allowed.
  if (std::int64_t{roi.x} + roi.width > range.width_max || std::int64_t{roi.y} + roi.height > range.height_max)
    return what + ": does not lie inside the " + std::to_string(range.width_max) + "x" +
           std::to_string(range.height_max) + " image";
  return std::nullopt;
}

OXL::ROI AdjustRoi(const OXL::ROI& roi, const OXL::ROIRange& range) {
  if (IsWholeImage(roi)) return roi;
  const std::int64_t wmax = FloorTo(range.width_max, range.width_step);
  const std::int64_t hmax = FloorTo(range.height_max, range.height_step);
  // Size is settled before position because the last possible start depends on it. In a 1280x1024
  // image, x 1250, y 11, width 101, height 30 gets width 104 and height 64; x then drops from 1248
  // to 1176, which is 1280 - 104, and y becomes 10.
  const std::int64_t w = std::clamp<std::int64_t>(RoundTo(roi.width, range.width_step), range.width_min, wmax);
  const std::int64_t h = std::clamp<std::int64_t>(RoundTo(roi.height, range.height_step), range.height_min, hmax);
  const std::int64_t x = std::clamp<std::int64_t>(FloorTo(roi.x, range.x_step), 0, FloorTo(range.width_max - w, range.x_step));
  const std::int64_t y = std::clamp<std::int64_t>(FloorTo(roi.y, range.y_step), 0, FloorTo(range.height_max - h, range.y_step));
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(w),
          static_cast<std::int32_t>(h)};
}

}  // namespace oxl::units
