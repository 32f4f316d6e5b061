// A plane fitted to measured points, robust to points off it (shared by the
// marker centres and the accuracy test's corners).
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace oxl::tools {

struct RobustPlane {
  Eigen::Vector3d origin;  // mean of the points kept
  Eigen::Vector3d normal;  // unit normal (least principal axis)
  Eigen::Vector3d e1, e2;  // in-plane axes (e1 the main principal axis, e2 = normal x e1)
};

// Principal axes of the points kept, then points farther from the plane than
// four robust sigmas (at least 0.02 mm) left out, for up to `rounds` rounds
// (fewer once the kept set stops changing). `use` (one flag per point, all
// set on entry) holds the points kept. False when fewer than `min_points`
// remain.
bool FitRobustPlane(const std::vector<Eigen::Vector3d>& pts, int rounds, std::size_t min_points,
                    std::vector<char>& use, RobustPlane& plane);

}  // namespace oxl::tools
