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
#include <exception>
#include <string>

#include <Eigen/Dense>

#include "OXL/Tools.h"
#include "core/last_error.h"
#include "data/entry_helpers.h"
#include "data/objects.h"
#include "testing/call_trace.h"
#include "testing/hooks.h"
#include "tools/point_transform.h"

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
