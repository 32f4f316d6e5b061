// Moving a point map in place (used by TransformPointCloud and the
// fixed-marker compensator).
#pragma once

#include <Eigen/Core>

#include "data/objects.h"

namespace oxl::tools {

// p' = R p + T for every valid point of `map`, in double precision; invalid
// points (any coordinate NaN) stay NaN. Normals (when the map has them) are
// rotated with R, or with the inverse transpose of R, renormalised, when R is
// not a rotation.
// On processors with AVX2 and FMA four points are moved per step; the
// results equal the plain loop's up to the rounding of fused multiply-adds.
void MovePointMap(oxl::data::PointMapObject& map, const Eigen::Matrix3d& R, const Eigen::Vector3d& T);

// For tests: true makes MovePointMap use the plain loop on every processor.
void UsePlainPointMove(bool plain);

}  // namespace oxl::tools
