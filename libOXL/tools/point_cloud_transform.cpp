// TransformPointCloud: p' = R p + t for the valid points of a point map, in
// place, in double precision; normals (PointsNormals maps) rotated with R
// (with the inverse transpose of R, renormalised, when R is not a
// rotation); invalid points (any coordinate NaN) stay as they are.
//
// Test interface: "TransformPointCloud" {rotation: [9 values] or null,
// translation: [3 values] or null, map}; a scripted result (any "return")
// skips the work.
//
// Failures (nothing changed, last error set): a null pointer, a value that
// is not finite, an invalid map handle.
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include <Eigen/Dense>

#include "OXL/Tools.h"
#include "core/last_error.h"
#include "data/entry_helpers.h"
#include "data/objects.h"
#include "testing/call_trace.h"
#include "testing/hooks.h"
#include "tools/point_transform.h"

namespace oxl::tools {

void MovePointMap(oxl::data::PointMapObject& map, const Eigen::Matrix3d& R, const Eigen::Vector3d& T) {
  if (map.points == nullptr) return;
  const size_t n = static_cast<size_t>(map.size.width) * static_cast<size_t>(map.size.height);
  double* p = map.points;
  const double r00 = R(0, 0), r01 = R(0, 1), r02 = R(0, 2), r10 = R(1, 0), r11 = R(1, 1), r12 = R(1, 2),
               r20 = R(2, 0), r21 = R(2, 1), r22 = R(2, 2), tx = T.x(), ty = T.y(), tz = T.z();
  // Without a branch, so that the loop vectorises: an invalid point (NaN)
  // gives NaN in every coordinate, as 0 x NaN and NaN + x are NaN.
  double* __restrict q = p;
  for (size_t i = 0; i < n; ++i) {
    const double x = q[3 * i], y = q[3 * i + 1], z = q[3 * i + 2];
    const bool valid = x == x && y == y && z == z;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    q[3 * i] = valid ? r00 * x + r01 * y + r02 * z + tx : nan;
    q[3 * i + 1] = valid ? r10 * x + r11 * y + r12 * z + ty : nan;
    q[3 * i + 2] = valid ? r20 * x + r21 * y + r22 * z + tz : nan;
  }
  if (map.normals.size() == 3 * n) {
    const bool rotation = (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-9 &&
                          R.determinant() > 0.0;
    const Eigen::Matrix3d M = rotation ? R : Eigen::Matrix3d(R.inverse().transpose());
    if (!M.allFinite()) return;
    double* nn = map.normals.data();
    for (size_t i = 0; i < n; ++i) {
      double* q = nn + 3 * i;
      if (std::isnan(p[3 * i]) || std::isnan(q[0]) || std::isnan(q[1]) || std::isnan(q[2])) continue;
      Eigen::Vector3d v = M * Eigen::Vector3d(q[0], q[1], q[2]);
      if (!rotation) {
        const double len = v.norm();
        if (len > 0.0) v /= len;
      }
      q[0] = v.x();
      q[1] = v.y();
      q[2] = v.z();
    }
  }
}

}  // namespace oxl::tools

namespace OXL {

void TransformPointCloud(const double* rotation9, const double* translation3, PointMap& map) {
  constexpr const char* kCall = "TransformPointCloud";
  namespace t = oxl::testing;
  oxl::testing::Traced(kCall, [&]() -> void {
    try {
      if (t::Enabled()) {
        nlohmann::json r = nullptr, tr = nullptr;
        if (rotation9 != nullptr) r = std::vector<double>(rotation9, rotation9 + 9);
        if (translation3 != nullptr) tr = std::vector<double>(translation3, translation3 + 3);
        t::Record(kCall, {{"rotation", r}, {"translation", tr}, {"map", t::HandleJson(map)}});
        if (t::TakeResult(kCall)) return;
      }
      if (rotation9 == nullptr || translation3 == nullptr)
        return oxl::core::SetError(oxl::core::kInvalidArgument,
                                   std::string(kCall) + ": the rotation or translation pointer is null");
      Eigen::Matrix3d R;
      Eigen::Vector3d T;
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) R(i, j) = rotation9[3 * i + j];
        T(i) = translation3[i];
      }
      if (!R.allFinite() || !T.allFinite())
        return oxl::core::SetError(oxl::core::kInvalidArgument,
                                   std::string(kCall) + ": the rotation or translation holds a value that is not finite");
      const auto object = oxl::data::FindPointMap(map);
      if (!object) return oxl::data::NoObject(kCall, "point map");
      oxl::tools::MovePointMap(*object, R, T);
    } catch (const std::exception& e) {
      oxl::core::SetError(oxl::core::kInternal, std::string(kCall) + ": " + e.what());
    }
  });
}

}  // namespace OXL
