// Small value records shared by every part of the camera library.
#pragma once

#include <cstdint>

namespace OXL {

// An extent in pixels: image and map sizes, camera resolution.
struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A rectangular region of interest in camera pixels.
struct ROI {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The steps and limits that a region of interest must respect on a device.
struct ROIRange {
  std::int32_t x_step = 0;
  std::int32_t y_step = 0;
  std::int32_t width_step = 0;
  std::int32_t height_step = 0;
  std::int32_t width_min = 0;
  std::int32_t height_min = 0;
  std::int32_t width_max = 0;
  std::int32_t height_max = 0;
};

static_assert(sizeof(Size) == 8);
static_assert(sizeof(ROI) == 16);
static_assert(sizeof(ROIRange) == 32);

}  // namespace OXL
