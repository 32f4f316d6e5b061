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
#include <numbers>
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
#include "tools/robust_plane.h"

namespace t = oxl::testing;

namespace oxl::tools {

namespace {

constexpr int kMarkerCapacity = 1000;
// Residual (mm) up to which a marker's centre counts as agreeing with the
// rigid motion of the others.
constexpr double kMarkerAgreementMm = 1.5;

nlohmann::json MarkerTypeJson(const OXL::CodedCircleMarkerType& type) {
  return {{"N", type.N}, {"r1_to_r0_ratio", type.r1_to_r0_ratio}, {"r2_to_r0_ratio", type.r2_to_r0_ratio}};
}

}  // namespace

// The pieces below are shared with the other marker tools (tools/marker_centres.h).

// The grey image of a library image (a view for Mono8, a conversion for
// BGR8 and RGB8); empty with the last error set otherwise.
cv::Mat MarkerGrey(const char* call, const OXL::Image& image, const char* what) {
  const auto object = oxl::data::FindImage(image);
  if (!object) {
    oxl::data::NoObject(call, what);
    return {};
  }
  const int w = object->size.width, h = object->size.height;
  if (w < 1 || h < 1 || object->pixels == nullptr) {
    core::SetError(core::kInvalidArgument, std::string(call) + ": the " + what + " is empty");
    return {};
  }
  switch (object->type) {
    case OXL::ImageType::Mono8: return cv::Mat(h, w, CV_8UC1, object->pixels);
    case OXL::ImageType::BGR8:
    case OXL::ImageType::RGB8: {
      cv::Mat grey;
      cv::cvtColor(cv::Mat(h, w, CV_8UC3, object->pixels), grey,
                   object->type == OXL::ImageType::BGR8 ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY);
      return grey;
    }
    default:
      core::SetError(core::kNotSupported, std::string(call) + ": the " + what +
                                              " has an unsupported type (Mono8, BGR8 or RGB8 needed)");
      return {};
  }
}

bool MarkerTypeOk(const char* call, const OXL::CodedCircleMarkerType& type) {
  const std::string why = CheckMarkerType(type);
  if (why.empty()) return true;
  core::SetError(core::kInvalidArgument, std::string(call) + ": bad marker type: " + why);
  return false;
}

// A marker's centre in 3D: a robust plane through the valid points of its
// light gap and surround, and the point of that plane seen at the marker's
// centre pixel (a homography from pixels to the plane, fitted to the same
// points, so that neither the camera's intrinsics nor the frame of the
// points is needed). False when too few points are valid.
bool MarkerCentre3D(const DetectedMarker& m, const OXL::CodedCircleMarkerType& type, const double* points, int w,
                    int h, Eigen::Vector3d& centre, int max_points) {
  const double k1 = type.r1_to_r0_ratio, k2 = type.r2_to_r0_ratio;
  const double gap0 = 1.3, gap1 = k1 - 0.2;
  const double out0 = k2 + 0.15, out1 = k2 + std::min(0.28 * k2, 0.6 * (k2 - k1));
  const double c = std::cos(m.angle), s = std::sin(m.angle);
  const double reach = out1 * m.a + 1.0;
  const int u0 = std::max(0, static_cast<int>(std::floor(m.ellipse_x - reach)));
  const int u1 = std::min(w - 1, static_cast<int>(std::ceil(m.ellipse_x + reach)));
  const int v0 = std::max(0, static_cast<int>(std::floor(m.ellipse_y - reach)));
  const int v1 = std::min(h - 1, static_cast<int>(std::ceil(m.ellipse_y + reach)));
  std::vector<Eigen::Vector2d> px;
  std::vector<Eigen::Vector3d> pts;
  // With a cap, every step-th pixel of every step-th row, so that about
  // max_points pixels of the two rings are taken.
  const double ring_pixels = std::numbers::pi * m.a * m.b * ((gap1 * gap1 - gap0 * gap0) + (out1 * out1 - out0 * out0));
  const int step = max_points > 0 ? std::max(1, static_cast<int>(std::ceil(std::sqrt(ring_pixels / max_points)))) : 1;
  px.reserve(static_cast<size_t>(16.0 * m.a * m.b / (step * step)) + 64);
  pts.reserve(px.capacity());
  const double ia2 = 1.0 / (m.a * m.a), ib2 = 1.0 / (m.b * m.b);
  const double gap0_2 = gap0 * gap0, gap1_2 = gap1 * gap1, out0_2 = out0 * out0, out1_2 = out1 * out1;
  for (int v = v0; v <= v1; v += step) {
    for (int u = u0; u <= u1; u += step) {
      const double dx = u - m.ellipse_x, dy = v - m.ellipse_y;
      const double p = dx * c + dy * s, q = -dx * s + dy * c;
      const double rho2 = p * p * ia2 + q * q * ib2;  // squared elliptic radius
      if (!((rho2 >= gap0_2 && rho2 <= gap1_2) || (rho2 >= out0_2 && rho2 <= out1_2))) continue;
      const double* point = points + 3 * (static_cast<size_t>(v) * w + u);
      if (!(std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]))) continue;
      px.emplace_back(u, v);
      pts.emplace_back(point[0], point[1], point[2]);
    }
  }
  std::vector<char> use;
  RobustPlane plane;
  if (!FitRobustPlane(pts, 3, 16, use, plane)) return false;
  const Eigen::Vector3d &origin = plane.origin, &e1 = plane.e1, &e2 = plane.e2;
  // Homography from normalised pixels to plane coordinates (h33 = 1),
  // linear least squares.
  const double scale_px = std::max(1.0, m.a), scale_mm = [&] {
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = 0; i < pts.size(); ++i)
      if (use[i]) {
        sum += (pts[i] - origin).norm();
        ++n;
      }
    return n ? std::max(1e-9, sum / static_cast<double>(n)) : 1.0;
  }();
  // The normal equations of the rows r1 = [x, y, 1, 0, 0, 0, -s x, -s y]
  // (right side s) and r2 = [0, 0, 0, x, y, 1, -t x, -t y] (right side t),
  // assembled from sums of their products (q = [x, y, 1], w = [x, y]).
  Eigen::Matrix3d qq = Eigen::Matrix3d::Zero();    // sum q q^T
  Eigen::Matrix<double, 3, 2> sqw = Eigen::Matrix<double, 3, 2>::Zero(), tqw = sqw;  // sum s q w^T, t q w^T
  Eigen::Matrix2d uww = Eigen::Matrix2d::Zero();   // sum (s^2 + t^2) w w^T
  Eigen::Vector3d sq = Eigen::Vector3d::Zero(), tq = Eigen::Vector3d::Zero();  // sum s q, t q
  Eigen::Vector2d uw = Eigen::Vector2d::Zero();    // sum (s^2 + t^2) w
  size_t used = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    if (!use[i]) continue;
    const double x = (px[i].x() - m.x) / scale_px, y = (px[i].y() - m.y) / scale_px;
    const Eigen::Vector3d d = pts[i] - origin;
    const double sp = d.dot(e1) / scale_mm, tp = d.dot(e2) / scale_mm;
    const Eigen::Vector3d q(x, y, 1.0);
    const Eigen::Vector2d wv(x, y);
    qq.noalias() += q * q.transpose();
    sqw.noalias() += (sp * q) * wv.transpose();
    tqw.noalias() += (tp * q) * wv.transpose();
    const double u = sp * sp + tp * tp;
    uww.noalias() += (u * wv) * wv.transpose();
    sq += sp * q;
    tq += tp * q;
    uw += u * wv;
    ++used;
  }
  Eigen::Matrix<double, 8, 8> A = Eigen::Matrix<double, 8, 8>::Zero();
  Eigen::Matrix<double, 8, 1> b;
  A.block<3, 3>(0, 0) = qq;
  A.block<3, 3>(3, 3) = qq;
  A.block<3, 2>(0, 6) = -sqw;
  A.block<3, 2>(3, 6) = -tqw;
  A.block<2, 3>(6, 0) = -sqw.transpose();
  A.block<2, 3>(6, 3) = -tqw.transpose();
  A.block<2, 2>(6, 6) = uww;
  b << sq, tq, -uw;
  if (used < 16) return false;
  const Eigen::Matrix<double, 8, 1> hvec = A.ldlt().solve(b);
  if (!hvec.allFinite()) return false;
  // The centre pixel is the origin of the normalised pixels: (h3, h6) / 1.
  const double sp = hvec(2) * scale_mm, tp = hvec(5) * scale_mm;
  centre = origin + sp * e1 + tp * e2;
  return centre.allFinite();
}

bool MarkerSideOf(const char* call, const OXL::PointMap& points, const OXL::Image& image, const char* which,
                  MarkerSide& side) {
  side.map = oxl::data::FindPointMap(points);
  if (!side.map) {
    oxl::data::NoObject(call, (std::string(which) + " point map").c_str());
    return false;
  }
  side.grey = MarkerGrey(call, image, (std::string(which) + " image").c_str());
  if (side.grey.empty()) return false;
  if (side.map->points == nullptr || side.map->size.width != side.grey.cols ||
      side.map->size.height != side.grey.rows) {
    core::SetError(core::kInvalidArgument, std::string(call) + ": the " + which +
                                               " image and point map differ in size (" +
                                               std::to_string(side.grey.cols) + "x" + std::to_string(side.grey.rows) +
                                               " and " + std::to_string(side.map->size.width) + "x" +
                                               std::to_string(side.map->size.height) + ")");
    return false;
  }
  return true;
}

// The 3D centres of the markers of one side, by code; codes seen twice are left out.
std::map<int, Eigen::Vector3d> MarkerCentres(const MarkerSide& side, const OXL::CodedCircleMarkerType& type) {
  const std::vector<DetectedMarker> found = DetectMarkers(side.grey, type);
  std::map<int, int> seen;
  for (const DetectedMarker& m : found) ++seen[m.code];
  std::map<int, Eigen::Vector3d> centres;
  for (const DetectedMarker& m : found) {
    if (seen[m.code] != 1) continue;
    Eigen::Vector3d c;
    if (MarkerCentre3D(m, type, side.map->points, side.map->size.width, side.map->size.height, c))
      centres[m.code] = c;
  }
  return centres;
}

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
