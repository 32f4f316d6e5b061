// What the marker tools share (see marker_centres.h).
#include "tools/marker_centres.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/imgproc.hpp>

#include "core/last_error.h"
#include "data/entry_helpers.h"

namespace oxl::tools {

// Turns one camera's image and point map into 3D marker centres keyed by code. MarkerSideOf fills
// a MarkerSide with a grey image and a map of equal size; MarkerCentres depends on that, since it
// dereferences the map and reads its points by image pixel. It then runs the detector and passes
// each marker with a unique code to MarkerCentre3D. Bad handles, images or marker types set the
// last error, whereas a marker whose centre cannot be fitted is just absent from the result.
nlohmann::json MarkerTypeJson(const OXL::CodedCircleMarkerType& type) {
  return {{"N", type.N}, {"r1_to_r0_ratio", type.r1_to_r0_ratio}, {"r2_to_r0_ratio", type.r2_to_r0_ratio}};
}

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
    // A Mat built on outside memory neither copies nor owns it, so a Mono8 result is valid only
    // while the library image keeps its pixels. The converted results below own theirs.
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
                    int h, Eigen::Vector3d& centre) {
  const double k1 = type.r1_to_r0_ratio, k2 = type.r2_to_r0_ratio;
  // Ring limits in units of the dot's radius, kept off the printed edges. With ratios 2 and 3 the
  // gap ring is 1.3 to 1.8 and the surround 3.15 to 3.6. With a first ratio below 1.5 the gap ring
  // is empty and only the surround supplies points.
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
  for (int v = v0; v <= v1; ++v) {
    for (int u = u0; u <= u1; ++u) {
      const double dx = u - m.ellipse_x, dy = v - m.ellipse_y;
      const double p = dx * c + dy * s, q = -dx * s + dy * c;
      // Elliptical radius: 1 on the dot's edge, whatever the tilt. With a = 10 and b = 5, a pixel
      // 15 away along the minor axis has rho 3.
      const double rho = std::sqrt(p * p / (m.a * m.a) + q * q / (m.b * m.b));
      if (!((rho >= gap0 && rho <= gap1) || (rho >= out0 && rho <= out1))) continue;
      const double* point = points + 3 * (static_cast<size_t>(v) * w + u);
      if (!(std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]))) continue;
      px.emplace_back(u, v);
      pts.emplace_back(point[0], point[1], point[2]);
    }
  }
  if (pts.size() < 16) return false;
  std::vector<char> use(pts.size(), 1);
  Eigen::Vector3d origin, normal, e1, e2;
  // Each round fits a plane to the points in use, then tests all points against it, so one dropped
  // earlier can return. It ends early once the selection is stable.
  for (int round = 0; round < 3; ++round) {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    size_t used = 0;
    for (size_t i = 0; i < pts.size(); ++i)
      if (use[i]) {
        mean += pts[i];
        ++used;
      }
    if (used < 16) return false;
    mean /= static_cast<double>(used);
    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < pts.size(); ++i)
      if (use[i]) cov += (pts[i] - mean) * (pts[i] - mean).transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(cov);
    origin = mean;
    // Eigenvalues come in ascending order: column 0 is the direction of least spread, hence the
    // normal, and column 2 the widest. With e2 they form an orthonormal frame.
    normal = eig.eigenvectors().col(0);
    e1 = eig.eigenvectors().col(2);
    e2 = normal.cross(e1);
    std::vector<double> d;
    for (size_t i = 0; i < pts.size(); ++i)
      if (use[i]) d.push_back(std::abs((pts[i] - origin).dot(normal)));
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    // 1.4826 times the median absolute distance estimates a standard deviation. A median of 0.01
    // gives a limit of about 0.059; one of 0.002 would give 0.012, so the floor of 0.02 applies
    // and a very flat patch does not shed good points.
    const double limit = std::max(0.02, 4.0 * 1.4826 * d[d.size() / 2]);
    bool changed = false;
    for (size_t i = 0; i < pts.size(); ++i) {
      const bool keep = std::abs((pts[i] - origin).dot(normal)) <= limit;
      changed = changed || (keep != static_cast<bool>(use[i]));
      use[i] = keep;
    }
    if (!changed) break;
  }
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
  Eigen::Matrix<double, 8, 8> A = Eigen::Matrix<double, 8, 8>::Zero();
  Eigen::Matrix<double, 8, 1> b = Eigen::Matrix<double, 8, 1>::Zero();
  size_t used = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    if (!use[i]) continue;
    // Measured from the marker's centre (m.x, m.y), not from the ellipse's centre that placed the
    // rings; the read-out after the solve depends on this origin.
    const double x = (px[i].x() - m.x) / scale_px, y = (px[i].y() - m.y) / scale_px;
    const Eigen::Vector3d d = pts[i] - origin;
    const double sp = d.dot(e1) / scale_mm, tp = d.dot(e2) / scale_mm;
    Eigen::Matrix<double, 8, 1> r1, r2;
    // From sp = (h1 x + h2 y + h3) / (h7 x + h8 y + 1), multiplied out to be linear in the eight
    // unknowns; r2 does the same for tp.
    r1 << x, y, 1.0, 0.0, 0.0, 0.0, -sp * x, -sp * y;
    r2 << 0.0, 0.0, 0.0, x, y, 1.0, -tp * x, -tp * y;
    A += r1 * r1.transpose() + r2 * r2.transpose();
    b += r1 * sp + r2 * tp;
    ++used;
  }
  // Checked again because the last round may have dropped points after its own count.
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
  // `side` is written before the checks finish, so its contents are not to be used after a false
  // return.
  side.map = oxl::data::FindPointMap(points);
  if (!side.map) {
    oxl::data::NoObject(call, (std::string(which) + " point map").c_str());
    return false;
  }
  side.grey = MarkerGrey(call, image, (std::string(which) + " image").c_str());
  if (side.grey.empty()) return false;
  // MarkerCentre3D indexes the points as v * width + u with image pixels, so both sizes must match
  // exactly.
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
    // Counted over all detections before any 3D fit, so a repeated code is left out even if only
    // one of its markers has enough valid points.
    if (seen[m.code] != 1) continue;
    Eigen::Vector3d c;
    if (MarkerCentre3D(m, type, side.map->points, side.map->size.width, side.map->size.height, c))
      centres[m.code] = c;
  }
  return centres;
}

}  // namespace oxl::tools
