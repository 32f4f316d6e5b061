// Regions of interest of a unit's camera: the permitted steps and limits, the
// check, and the snapping of any region into them.
//
// A region whose four values are all 0 means the whole image and is always
// accepted. Otherwise x and width step by 8 pixels, y and height by 2; width
// and height are at least 64 pixels (less on a smaller sensor) and the
// region lies inside the image.
#pragma once

#include <optional>
#include <string>

#include "OXL/Types.h"

namespace oxl::units {

OXL::ROIRange RoiRangeFor(OXL::Size resolution);

bool IsWholeImage(const OXL::ROI& roi);

// Why the region does not fit the range (nothing when it fits).
std::optional<std::string> RoiProblem(const OXL::ROI& roi, const OXL::ROIRange& range);

// The nearest region that fits: width and height rounded to their steps and
// clamped to [min, max], x and y rounded down to their steps and moved so
// that the region lies inside the image. The whole-image region stays so.
OXL::ROI AdjustRoi(const OXL::ROI& roi, const OXL::ROIRange& range);

}  // namespace oxl::units
