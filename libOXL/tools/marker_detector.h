// Detection of coded circle markers in a grey image.
//
// A marker (see camera/scene.h): a dark centre dot of radius r0, a light gap
// to r1 = r1_to_r0_ratio r0, a code ring from r1 to r2 = r2_to_r0_ratio r0
// split into N equal sectors (dark sector = bit set), light background
// beyond r2.
//
// Conventions of the results
// - Pixel coordinates with the centre of the first pixel at (0.0, 0.0).
// - The centre is the image of the dot's centre, corrected for perspective:
//   the centre of the projected dot ellipse is not the projected centre. The
//   images of the concentric circles r0, r1 and r2 lie in one pencil of
//   conics, C_k = D - (k^2 - 1) m m^T with D the dot's conic (normalised to
//   -1 at its centre) and m proportional to the vanishing line of the
//   marker's plane; m is solved from edge points of the code ring's dark
//   sectors (linear least squares), and the projected centre is the pole of
//   the vanishing line, D^-1 m. Without enough ring edges the ellipse centre
//   stays.
// - Codes are read with sector angles increasing in the image's
//   x-towards-y sense, on the images of the marker's circles through the map
//   from its plane (so that neither tilt nor perspective skews the sectors),
//   and reported as the smallest of the N
//   cyclic rotations. A board seen from its printed front (its normal facing
//   away from the camera, as the renderer's boards are laid out) gives the
//   printed code; seen from its back, the code with its bits mirrored.
// - A marker any of whose sectors is ambiguous (neither clearly dark nor
//   clearly light), whose gap or surround is not light, or whose code is 0
//   (a bare dot) is dropped, never guessed.
// - Results are ordered by code, then y, then x.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "OXL/Tools.h"

namespace oxl::tools {

struct DetectedMarker {
  double x = 0.0, y = 0.0;  // corrected centre
  int code = 0;
  // The dot ellipse: centre, semi-axes (a >= b) and the angle of a (radians,
  // from the image x axis towards y).
  double ellipse_x = 0.0, ellipse_y = 0.0, a = 0.0, b = 0.0, angle = 0.0;
  double contrast = 0.0;  // light minus dark level (grey levels)
};

// Why a marker type cannot be detected ("" when it can): N in [3, 30],
// finite ratios with 1.2 <= r1_to_r0_ratio and r1_to_r0_ratio + 0.4 <=
// r2_to_r0_ratio <= 20.
std::string CheckMarkerType(const OXL::CodedCircleMarkerType& type);

// How DetectMarkers searches.
struct MarkerSearch {
  // 2: the candidate dots are looked for in a copy of the image reduced by
  // 2 in each direction (quicker; finds dots whose smaller semi-axis is at
  // least about 3 pixels, where the full search finds them from 1.5); edges,
  // codes and centres are measured on the full image either way.
  int reduction = 1;
  // The candidates are examined largest first, and a candidate whose centre
  // lies in the code band of a marker already found is taken for a piece of
  // that band and not examined (quicker: most candidates of a board are such
  // pieces). The markers found are those of the search without it wherever
  // a real dot is not taken for a piece of a false marker's band; the
  // markers that both find are measured alike.
  bool skip_code_bands = false;
};

// The markers in a single-channel 8-bit image, ordered by code, y, x.
// The type must pass CheckMarkerType. `search_reduction` as
// MarkerSearch::reduction.
std::vector<DetectedMarker> DetectMarkers(const cv::Mat& grey, const OXL::CodedCircleMarkerType& type,
                                          int search_reduction = 1);
std::vector<DetectedMarker> DetectMarkers(const cv::Mat& grey, const OXL::CodedCircleMarkerType& type,
                                          const MarkerSearch& search);

// The smallest of the N cyclic rotations of the N lowest bits of `code`,
// and the code with its N bits in reverse order (a board seen from behind).
int CanonicalCode(unsigned code, int N);
int MirroredCode(unsigned code, int N);

}  // namespace oxl::tools
