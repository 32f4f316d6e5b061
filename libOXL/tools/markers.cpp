// Coded circle markers: detection in an image and the transform between two
// cameras that see the same markers.
//
// Test interface (journal arguments; scripted results):
//   "DetectCodedCircleMarker"                  {image, type, count: bool, markers: bool}
//       return: bool; out: {"count": int, "markers": [[x, y, code], ...]}
//       (at most 1000 markers are written; the count is written as given)
//   "GetTwoCameraTransformByCodedCircleMarker" {first_points, first_image, second_points, second_image, type,
//                                               rotation: bool, translation: bool}
//       return: int; out: {"rotation": [9 values], "translation": [3 values]}
// type is {"N", "r1_to_r0_ratio", "r2_to_r0_ratio"}.
//
// Results: the detector returns true and writes the number of markers
// written (at most 1000, ordered by code, then y, then x) when the image
// could be searched, even if it holds none; false, with nothing written and
// the last error set, for a bad handle, image type, marker type or null
// pointer. The transform returns the number of markers it used (> 0) and
// writes the rotation (row-major) and translation (mm) that map points of
// the first pair's frame into the second pair's; 0, with nothing written
// and the last error set, on failure.
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/imgproc.hpp>

#include "OXL/Tools.h"
#include "core/last_error.h"
#include "data/entry_helpers.h"
#include "data/objects.h"
#include "testing/call_trace.h"
#include "testing/hooks.h"
#include "tools/marker_centres.h"
#include "tools/marker_detector.h"
#include "tools/rigid_transform.h"

namespace t = oxl::testing;

namespace oxl::tools {

namespace {

constexpr int kMarkerCapacity = 1000;
// Residual (mm) up to which a marker's centre counts as agreeing with the
// rigid motion of the others.
constexpr double kMarkerAgreementMm = 1.5;

}  // namespace

}  // namespace oxl::tools

namespace OXL {

bool DetectCodedCircleMarker(const Image& image, const CodedCircleMarkerType& type, int* count,
                             CodedCircleMarker* markers) {
  constexpr const char* kCall = "DetectCodedCircleMarker";
  return oxl::testing::Traced(kCall, [&]() -> bool {
    try {
      if (t::Enabled()) {
        t::Record(kCall, {{"image", t::HandleJson(image)},
                          {"type", oxl::tools::MarkerTypeJson(type)},
                          {"count", t::PointerJson(count)},
                          {"markers", t::PointerJson(markers)}});
        if (auto s = t::TakeResult(kCall)) {
          t::WriteScriptedOut(*s, "count", count);
          const nlohmann::json* list = t::ScriptedOut(*s, "markers");
          if (list != nullptr && list->is_array() && markers != nullptr) {
            for (size_t i = 0; i < list->size() && i < static_cast<size_t>(oxl::tools::kMarkerCapacity); ++i) {
              const nlohmann::json& m = (*list)[i];
              if (!m.is_array() || m.size() != 3) continue;  // a value of the wrong kind writes nothing
              markers[i] = {t::ScriptedValue<double>(m[0]), t::ScriptedValue<double>(m[1]),
                            t::ScriptedValue<std::int32_t>(m[2])};
            }
          }
          return t::ScriptedReturn<bool>(*s);
        }
      }
      if (count == nullptr || markers == nullptr)
        return oxl::core::Fail(false, oxl::core::kInvalidArgument,
                               std::string(kCall) + ": the count or marker pointer is null");
      if (!oxl::tools::MarkerTypeOk(kCall, type)) return false;
      const cv::Mat grey = oxl::tools::MarkerGrey(kCall, image, "image");
      if (grey.empty()) return false;
      const std::vector<oxl::tools::DetectedMarker> found = oxl::tools::DetectMarkers(grey, type);
      const int n = static_cast<int>(std::min<size_t>(found.size(), oxl::tools::kMarkerCapacity));
      for (int i = 0; i < n; ++i) markers[i] = {found[static_cast<size_t>(i)].x, found[static_cast<size_t>(i)].y,
                                                found[static_cast<size_t>(i)].code};
      *count = n;
      return true;
    } catch (const std::exception& e) {
      return oxl::core::Fail(false, oxl::core::kInternal, std::string(kCall) + ": " + e.what());
    }
  });
}

int GetTwoCameraTransformByCodedCircleMarker(const PointMap& first_points, const Image& first_image,
                                             const PointMap& second_points, const Image& second_image,
                                             const CodedCircleMarkerType& type, double* rotation9,
                                             double* translation3) {
  constexpr const char* kCall = "GetTwoCameraTransformByCodedCircleMarker";
  return oxl::testing::Traced(kCall, [&]() -> int {
    try {
      if (t::Enabled()) {
        t::Record(kCall, {{"first_points", t::HandleJson(first_points)},
                          {"first_image", t::HandleJson(first_image)},
                          {"second_points", t::HandleJson(second_points)},
                          {"second_image", t::HandleJson(second_image)},
                          {"type", oxl::tools::MarkerTypeJson(type)},
                          {"rotation", t::PointerJson(rotation9)},
                          {"translation", t::PointerJson(translation3)}});
        if (auto s = t::TakeResult(kCall)) {
          const auto write = [&](const char* name, double* target, size_t n) {
            const nlohmann::json* values = t::ScriptedOut(*s, name);
            if (values == nullptr || !values->is_array() || target == nullptr) return;
            for (size_t i = 0; i < n && i < values->size(); ++i)
              if ((*values)[i].is_number()) target[i] = t::ScriptedValue<double>((*values)[i]);
          };
          write("rotation", rotation9, 9);
          write("translation", translation3, 3);
          return t::ScriptedReturn<int>(*s);
        }
      }
      if (rotation9 == nullptr || translation3 == nullptr)
        return oxl::core::Fail(0, oxl::core::kInvalidArgument,
                               std::string(kCall) + ": the rotation or translation pointer is null");
      if (!oxl::tools::MarkerTypeOk(kCall, type)) return 0;
      oxl::tools::MarkerSide first, second;
      if (!oxl::tools::MarkerSideOf(kCall, first_points, first_image, "first", first)) return 0;
      if (!oxl::tools::MarkerSideOf(kCall, second_points, second_image, "second", second)) return 0;
      const auto a = oxl::tools::MarkerCentres(first, type);
      const auto b = oxl::tools::MarkerCentres(second, type);
      std::vector<Eigen::Vector3d> from, to;
      for (const auto& [code, p] : a) {
        const auto it = b.find(code);
        if (it == b.end()) continue;
        from.push_back(p);
        to.push_back(it->second);
      }
      oxl::tools::RigidFit fit;
      std::string why;
      if (!oxl::tools::FitRigidRobust(from, to, oxl::tools::kMarkerAgreementMm, fit, why))
        return oxl::core::Fail(0, oxl::core::kNotFound, std::string(kCall) + ": " + why);
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) rotation9[3 * r + c] = fit.rotation(r, c);
        translation3[r] = fit.translation(r);
      }
      return static_cast<int>(fit.inliers.size());
    } catch (const std::exception& e) {
      return oxl::core::Fail(0, oxl::core::kInternal, std::string(kCall) + ": " + e.what());
    }
  });
}

}  // namespace OXL
