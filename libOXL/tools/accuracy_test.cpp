// Accuracy test: a chessboard of known spacing, measured in an image and its
// point map, against the ideal grid.
//
// Test interface (journal arguments; scripted results):
//   "TestAccuracy" {image, points, camera_matrix: [9 values] or null, distortion: [5 values] or null,
//                   rows, cols, spacing_mm, corners2d: bool, corners3d: bool}
//       return: int; out: {"corners2d": [2 rows cols values], "corners3d": [3 rows cols values],
//                          "mean_error": number, "max_error": number}
//       (list values beyond rows x cols features, and lists for a null pointer, are not written)
//
// The target: a flat chessboard whose inner corners form `rows` x `cols`
// features (both at least 3, as the detector needs), `spacing_mm` apart.
// Circle grids are not measured.
//
// Method:
// 1. The corners are found (OpenCV's chessboard detector; on a reduced copy
//    of a large image, falling back to the full image) and refined to a
//    fraction of a pixel on the full image (cornerSubPix, window sized by
//    the squares' size in the image), then replaced by the smooth image of
//    the ideal grid fitted to all of them (see AccuracySmoothGrid), which
//    takes out most of each corner's own error. Without intrinsics the
//    lens model for that comes from the point map itself (its points lie on
//    their pixels' rays; see AccuracyLensFromPoints).
// 2. Each corner's 3D position comes from the valid points of the point map
//    around it (a disc of about one square): a plane is fitted to them
//    (robustly, outliers beyond four robust sigmas left out), and
//    - with intrinsics, the ray through the corner (distortion undone) is
//      cut with that plane; this needs a point map in the frame of the camera
//      whose matrix is given;
//    - without, the points' plane coordinates are fitted as quadratic
//      functions of their pixel coordinates and taken at the corner; this
//      works in any frame of the points.
//    A corner with too few valid points around it is not measured (its 3D
//    position is written as NaN).
// 3. The ideal grid (spacing x column, spacing x row, 0) is fitted to the
//    measured corners by the least-squares rigid motion (Umeyama, no scale).
//    mean_error and max_error are the mean and largest distance (mm) between
//    a measured corner and its fitted ideal place.
//
// Results: the number of corners measured in 3D (at least 3, spread over
// the board) on success, with corners2d (x, y in pixels, row by row, cols per
// row, in the detector's order), corners3d (x, y, z in mm, the point map's
// frame, same order) and the two measures written. On failure the result is
// the (negative) error code that GetLastError reports, the last error is set
// and nothing is written:
//   kInvalidHandle     the image or point map handle names nothing
//   kInvalidArgument   rows or cols below 3 or too many features, spacing not
//                      finite and positive, a null output, a camera matrix
//                      that is not finite or has no positive focal lengths,
//                      distortion without a camera matrix or not finite,
//                      image and point map of different sizes, an empty image
//   kNotSupported      an image type other than Mono8, BGR8 or RGB8
//   kInternal          an unexpected failure (nothing escapes the entry)
//   kNotFound          no chessboard of that size found, or fewer than 3
//                      corners (or only collinear ones) measured in 3D
// The camera matrix is 9 values, row-major; the distortion 5 (k1, k2, p1, p2,
// k3). Distortion may be null with a camera matrix (no distortion).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "OXL/Tools.h"
#include "core/last_error.h"
#include "data/entry_helpers.h"
#include "data/objects.h"
#include "testing/call_trace.h"
#include "testing/hooks.h"
#include "tools/robust_plane.h"

namespace t = oxl::testing;

namespace oxl::tools {

namespace {

constexpr int kAccuracyMinSide = 3;
constexpr std::int64_t kAccuracyMaxFeatures = 1 << 20;
// Largest image side on which the board is searched directly; larger images
// are searched at a reduced size first.
constexpr int kAccuracySearchSide = 1000;
constexpr size_t kAccuracyMinPoints = 24;
// Half-size of the corner refinement window: this fraction of the smallest
// square side in the image (the 10th percentile), 2 to kAccuracyWindowMax px.
constexpr double kAccuracyWindowFraction = 0.35;
constexpr int kAccuracyWindowMax = 12;

// A failure of the measurement: code and message.
struct AccuracyFailure {
  int code = core::kOk;
  std::string message;
};

// The grey image of a library image (a view for Mono8, a conversion for
// BGR8 and RGB8); `object` keeps the pixels alive while the view is used.
bool AccuracyGrey(const OXL::Image& image, std::shared_ptr<oxl::data::ImageObject>& object, cv::Mat& grey,
                  AccuracyFailure& why) {
  object = oxl::data::FindImage(image);
  if (!object) {
    why = {core::kInvalidHandle, "invalid image handle (zero, destroyed or of another kind)"};
    return false;
  }
  const int w = object->size.width, h = object->size.height;
  if (w < 1 || h < 1 || object->pixels == nullptr) {
    why = {core::kInvalidArgument, "the image is empty"};
    return false;
  }
  switch (object->type) {
    case OXL::ImageType::Mono8: grey = cv::Mat(h, w, CV_8UC1, object->pixels); return true;
    case OXL::ImageType::BGR8:
    case OXL::ImageType::RGB8:
      cv::cvtColor(cv::Mat(h, w, CV_8UC3, object->pixels), grey,
                   object->type == OXL::ImageType::BGR8 ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY);
      return true;
    default:
      why = {core::kNotSupported, "the image has an unsupported type (Mono8, BGR8 or RGB8 needed)"};
      return false;
  }
}

// Distances between neighbouring corners (pixels): the smallest one around
// each corner, for window sizes.
std::vector<double> AccuracyNeighbourSpacing(const std::vector<cv::Point2f>& c, int rows, int cols) {
  std::vector<double> out(c.size(), std::numeric_limits<double>::infinity());
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < cols; ++k) {
      const size_t i = static_cast<size_t>(r) * cols + k;
      const auto link = [&](size_t j) {
        const double d = std::hypot(c[i].x - c[j].x, c[i].y - c[j].y);
        out[i] = std::min(out[i], d);
        out[j] = std::min(out[j], d);
      };
      if (k + 1 < cols) link(i + 1);
      if (r + 1 < rows) link(i + static_cast<size_t>(cols));
    }
  return out;
}

struct AccuracyCamera {
  bool given = false;
  cv::Matx33d matrix;
  cv::Vec<double, 5> distortion;
};

// The corners of a flat board lie on a smooth image of the ideal grid
// (perspective and lens distortion). Fitting that image to all corners by
// least squares removes most of each corner's own detection error (edges
// quantised by the sensor's pixels):
// - with intrinsics, exactly: distortion undone, a homography from the grid,
//   distortion applied again;
// - without, the same with a camera fitted to the corners of this view
//   (OpenCV's calibration: one focal length, principal point at the image's
//   centre, k1 and k2); where that fit fails, a homography from the grid plus
//   a bivariate polynomial for what it leaves (quartic; quadratic for boards
//   of fewer than 30 corners).
// Used only when it fits the detected corners to within
// kAccuracySmoothRmsPx; otherwise the detected corners stay.
constexpr double kAccuracySmoothRmsPx = 0.25;

// One view's camera fitted to matching object and image points: square
// pixels, principal point at the image's centre, radial distortion k1, k2.
// Returns the RMS reprojection error (px); `matrix` and `distortion` hold the
// fit, `rotation` and `translation` the view's pose.
double AccuracyFitCentredCamera(const std::vector<cv::Point3f>& object, const std::vector<cv::Point2f>& image,
                                cv::Size size, int iterations, cv::Mat& matrix, cv::Mat& distortion,
                                std::vector<cv::Mat>& rotations, std::vector<cv::Mat>& translations) {
  const double f = std::max(size.width, size.height);
  matrix = cv::Mat(cv::Matx33d(f, 0.0, (size.width - 1) / 2.0, 0.0, f, (size.height - 1) / 2.0, 0.0, 0.0, 1.0));
  distortion = cv::Mat::zeros(5, 1, CV_64F);
  return cv::calibrateCamera(
      std::vector<std::vector<cv::Point3f>>{object}, std::vector<std::vector<cv::Point2f>>{image}, size, matrix,
      distortion, rotations, translations,
      cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_PRINCIPAL_POINT | cv::CALIB_FIX_ASPECT_RATIO |
          cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3,
      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, iterations, 1e-10));
}

void AccuracySmoothGrid(std::vector<cv::Point2f>& corners, int rows, int cols, const AccuracyCamera& camera,
                        cv::Size size) {
  const size_t n = corners.size();
  std::vector<cv::Point2f> grid(n);
  for (size_t i = 0; i < n; ++i)
    grid[i] = cv::Point2f(static_cast<float>(static_cast<int>(i) % cols), static_cast<float>(static_cast<int>(i) / cols));
  const auto accept = [&](const std::vector<cv::Point2f>& smooth) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double dx = smooth[i].x - corners[i].x, dy = smooth[i].y - corners[i].y;
      if (!(std::isfinite(dx) && std::isfinite(dy))) return;
      sum += dx * dx + dy * dy;
    }
    if (std::sqrt(sum / static_cast<double>(n)) <= kAccuracySmoothRmsPx) corners = smooth;
  };
  if (camera.given) {
    std::vector<cv::Point2f> normalised, ideal;
    cv::undistortPoints(corners, normalised, camera.matrix, camera.distortion);
    const cv::Mat h = cv::findHomography(grid, normalised, 0);
    if (h.empty()) return;
    cv::perspectiveTransform(grid, ideal, h);
    std::vector<cv::Point3f> rays(n);
    for (size_t i = 0; i < n; ++i) rays[i] = cv::Point3f(ideal[i].x, ideal[i].y, 1.0f);
    std::vector<cv::Point2f> smooth;
    cv::projectPoints(rays, cv::Vec3d(0.0, 0.0, 0.0), cv::Vec3d(0.0, 0.0, 0.0), camera.matrix, camera.distortion,
                      smooth);
    accept(smooth);
    return;
  }
  // Without intrinsics: a camera fitted to this one view (square pixels,
  // principal point at the image's centre, radial distortion k1, k2); the
  // view's grid must be seen well enough for it (checked by the fit).
  try {
    std::vector<cv::Point3f> object(n);
    for (size_t i = 0; i < n; ++i) object[i] = cv::Point3f(grid[i].x, grid[i].y, 0.0f);
    cv::Mat matrix, distortion;
    std::vector<cv::Mat> rotations, translations;
    const double rms =
        AccuracyFitCentredCamera(object, corners, size, 60, matrix, distortion, rotations, translations);
    if (std::isfinite(rms) && rms <= kAccuracySmoothRmsPx && rotations.size() == 1) {
      std::vector<cv::Point2f> smooth;
      cv::projectPoints(object, rotations[0], translations[0], matrix, distortion, smooth);
      const std::vector<cv::Point2f> before = corners;
      accept(smooth);
      if (corners != before) return;
    }
  } catch (const cv::Exception&) {
    // a view the fit cannot take: the polynomial below
  }
  const int degree = n >= 30 ? 4 : 2;
  if (n < 16) return;
  const cv::Mat h = cv::findHomography(grid, corners, 0);
  if (h.empty()) return;
  std::vector<cv::Point2f> base;
  cv::perspectiveTransform(grid, base, h);
  const int terms = (degree + 1) * (degree + 2) / 2;
  Eigen::MatrixXd a(static_cast<Eigen::Index>(n), terms);
  Eigen::MatrixXd b(static_cast<Eigen::Index>(n), 2);
  const double hx = std::max(1.0, (cols - 1) / 2.0), hy = std::max(1.0, (rows - 1) / 2.0);
  for (size_t i = 0; i < n; ++i) {
    const double x = (grid[i].x - hx) / hx, y = (grid[i].y - hy) / hy;
    int t = 0;
    for (int d = 0; d <= degree; ++d)
      for (int k = 0; k <= d; ++k) a(static_cast<Eigen::Index>(i), t++) = std::pow(x, d - k) * std::pow(y, k);
    b(static_cast<Eigen::Index>(i), 0) = corners[i].x - base[i].x;
    b(static_cast<Eigen::Index>(i), 1) = corners[i].y - base[i].y;
  }
  const Eigen::MatrixXd coef = a.colPivHouseholderQr().solve(b);
  if (!coef.allFinite()) return;
  const Eigen::MatrixXd fit = a * coef;
  std::vector<cv::Point2f> smooth(n);
  for (size_t i = 0; i < n; ++i)
    smooth[i] = cv::Point2f(static_cast<float>(base[i].x + fit(static_cast<Eigen::Index>(i), 0)),
                            static_cast<float>(base[i].y + fit(static_cast<Eigen::Index>(i), 1)));
  accept(smooth);
}

// Without intrinsics, the camera as the point map shows it: every valid
// point lies on its pixel's ray, whatever the points' frame, so the points
// of the board (inside the quadrilateral of the outer corners, on one
// plane) and their pixels calibrate the view: one focal length, principal
// point at the image's centre, k1 and k2, from a few hundred
// correspondences. This is the lens model the 2D corners are smoothed
// with; it leaves the point map's own scale untouched (a scaled map gives
// the same pixels-to-rays model). False when the points are too few, not
// on one plane or do not fit such a camera to a small fraction of a pixel.
constexpr size_t kAccuracyLensSamples = 400;
constexpr double kAccuracyLensRmsPx = 0.35;

bool AccuracyLensFromPoints(const std::vector<cv::Point2f>& corners, int rows, int cols, const double* points,
                            int w, int h, AccuracyCamera& lens) {
  const std::vector<cv::Point2f> quad{corners.front(), corners[static_cast<size_t>(cols) - 1], corners.back(),
                                      corners[static_cast<size_t>(rows - 1) * cols]};
  const double area = std::abs(cv::contourArea(quad));
  if (!(area > 100.0)) return false;
  const int step = std::max(1, static_cast<int>(std::sqrt(area / static_cast<double>(kAccuracyLensSamples))));
  const cv::Rect box = cv::boundingRect(quad) & cv::Rect(0, 0, w, h);
  std::vector<Eigen::Vector3d> pts;
  std::vector<cv::Point2f> px;
  for (int v = box.y; v < box.y + box.height; v += step)
    for (int u = box.x; u < box.x + box.width; u += step) {
      if (cv::pointPolygonTest(quad, cv::Point2f(static_cast<float>(u), static_cast<float>(v)), false) < 0) continue;
      const double* p = points + 3 * (static_cast<size_t>(v) * w + u);
      if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) continue;
      pts.emplace_back(p[0], p[1], p[2]);
      px.emplace_back(static_cast<float>(u), static_cast<float>(v));
    }
  std::vector<char> use;
  RobustPlane plane;
  if (!FitRobustPlane(pts, 4, kAccuracyLensSamples / 10, use, plane)) return false;
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
  for (size_t i = 0; i < pts.size(); ++i) {
    if (!use[i]) continue;
    const Eigen::Vector3d d = pts[i] - plane.origin;
    object.emplace_back(static_cast<float>(d.dot(plane.e1)), static_cast<float>(d.dot(plane.e2)), 0.0f);
    image.push_back(px[i]);
  }
  if (object.size() < kAccuracyLensSamples / 10) return false;
  try {
    cv::Mat matrix, distortion;
    std::vector<cv::Mat> rotations, translations;
    const double rms =
        AccuracyFitCentredCamera(object, image, cv::Size(w, h), 40, matrix, distortion, rotations, translations);
    if (!(std::isfinite(rms) && rms <= kAccuracyLensRmsPx)) return false;
    if (!cv::checkRange(matrix) || !cv::checkRange(distortion)) return false;
    lens.given = true;
    lens.matrix = cv::Matx33d(matrix);
    for (int i = 0; i < 5; ++i) lens.distortion[i] = distortion.at<double>(i);
    return true;
  } catch (const cv::Exception&) {
    return false;
  }
}

bool AccuracyFindBoard(const cv::Mat& grey, int rows, int cols, const AccuracyCamera& camera, const double* points,
                       std::vector<cv::Point2f>& corners) {
  const cv::Size pattern(cols, rows);
  const int flags = cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK;
  const int side = std::max(grey.cols, grey.rows);
  bool found = false;
  if (side > kAccuracySearchSide) {
    const int factor = (side + kAccuracySearchSide - 1) / kAccuracySearchSide;
    cv::Mat small;
    cv::resize(grey, small, cv::Size(grey.cols / factor, grey.rows / factor), 0, 0, cv::INTER_AREA);
    found = cv::findChessboardCorners(small, pattern, corners, flags);
    if (found) {
      // Pixel centres of the reduced image back to the full one, then a
      // first refinement with a window that covers the reduction's error.
      for (cv::Point2f& p : corners) p = (p + cv::Point2f(0.5f, 0.5f)) * static_cast<float>(factor) - cv::Point2f(0.5f, 0.5f);
      const std::vector<double> spacing = AccuracyNeighbourSpacing(corners, rows, cols);
      const double least = *std::min_element(spacing.begin(), spacing.end());
      const int half = std::clamp(static_cast<int>(least * 0.3), 2, 3 * factor);
      cv::cornerSubPix(grey, corners, cv::Size(half, half), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 20, 0.05));
    }
  }
  if (!found) found = cv::findChessboardCorners(grey, pattern, corners, flags);
  if (!found || corners.size() != static_cast<size_t>(rows) * cols) return false;
  // Final refinement, one window for all corners.
  const std::vector<double> spacing = AccuracyNeighbourSpacing(corners, rows, cols);
  std::vector<double> sorted = spacing;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10), sorted.end());
  const int half = std::clamp(static_cast<int>(sorted[sorted.size() / 10] * kAccuracyWindowFraction), 2, kAccuracyWindowMax);
  cv::cornerSubPix(grey, corners, cv::Size(half, half), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 60, 1e-4));
  for (const cv::Point2f& p : corners)
    if (!(std::isfinite(p.x) && std::isfinite(p.y))) return false;
  AccuracyCamera lens = camera;
  if (!lens.given) AccuracyLensFromPoints(corners, rows, cols, points, grey.cols, grey.rows, lens);
  AccuracySmoothGrid(corners, rows, cols, lens, grey.size());
  return true;
}

// One corner's 3D position from the point map around it; false when too
// few points are valid or the geometry degenerates.
bool AccuracyCorner3D(const cv::Point2f& corner, double radius, const double* points, int w, int h,
                      const AccuracyCamera& camera, Eigen::Vector3d& out) {
  const double cu = corner.x, cv_ = corner.y;
  const int step = std::max(1, static_cast<int>(radius / 14.0));
  const int u0 = std::max(0, static_cast<int>(std::ceil(cu - radius)));
  const int u1 = std::min(w - 1, static_cast<int>(std::floor(cu + radius)));
  const int v0 = std::max(0, static_cast<int>(std::ceil(cv_ - radius)));
  const int v1 = std::min(h - 1, static_cast<int>(std::floor(cv_ + radius)));
  std::vector<Eigen::Vector2d> px;
  std::vector<Eigen::Vector3d> pts;
  const double r2 = radius * radius;
  for (int v = v0; v <= v1; v += step)
    for (int u = u0; u <= u1; u += step) {
      const double du = u - cu, dv = v - cv_;
      if (du * du + dv * dv > r2) continue;
      const double* p = points + 3 * (static_cast<size_t>(v) * w + u);
      if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) continue;
      px.emplace_back(du / radius, dv / radius);
      pts.emplace_back(p[0], p[1], p[2]);
    }
  // Robust plane: points beyond four robust sigmas left out, a few rounds.
  std::vector<char> use;
  RobustPlane plane;
  if (!FitRobustPlane(pts, 4, kAccuracyMinPoints, use, plane)) return false;
  const Eigen::Vector3d &origin = plane.origin, &normal = plane.normal, &e1 = plane.e1, &e2 = plane.e2;
  if (!normal.allFinite()) return false;
  if (camera.given) {
    // The ray through the corner, distortion undone, cut with the plane.
    std::vector<cv::Point2d> in{cv::Point2d(cu, cv_)}, undistorted;
    cv::undistortPoints(in, undistorted, camera.matrix, camera.distortion);
    const Eigen::Vector3d ray(undistorted[0].x, undistorted[0].y, 1.0);
    const double along = normal.dot(ray);
    if (!(std::abs(along) > 1e-9 * ray.norm())) return false;
    out = ray * (normal.dot(origin) / along);
    return out.allFinite() && out.z() > 0.0;
  }
  // The plane coordinates as quadratic functions of the (scaled) pixel
  // offsets from the corner, least squares; the constant terms are the
  // corner's place in the plane.
  Eigen::Matrix<double, 6, 6> A = Eigen::Matrix<double, 6, 6>::Zero();
  Eigen::Matrix<double, 6, 2> b = Eigen::Matrix<double, 6, 2>::Zero();
  size_t used = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    if (!use[i]) continue;
    const double x = px[i].x(), y = px[i].y();
    Eigen::Matrix<double, 6, 1> row;
    row << 1.0, x, y, x * x, x * y, y * y;
    const Eigen::Vector3d d = pts[i] - origin;
    A += row * row.transpose();
    b.col(0) += row * d.dot(e1);
    b.col(1) += row * d.dot(e2);
    ++used;
  }
  if (used < kAccuracyMinPoints) return false;
  const Eigen::LDLT<Eigen::Matrix<double, 6, 6>> solver(A);
  if (solver.info() != Eigen::Success) return false;
  const Eigen::Matrix<double, 6, 2> coef = solver.solve(b);
  if (!coef.allFinite()) return false;
  out = origin + coef(0, 0) * e1 + coef(0, 1) * e2;
  return out.allFinite();
}

struct AccuracyResult {
  std::vector<float> corners2d, corners3d;
  float mean_error = 0.0f, max_error = 0.0f;
  int measured = 0;
};

bool AccuracyCheckCamera(const float* camera_matrix9, const float* distortion5, AccuracyCamera& camera,
                         AccuracyFailure& why) {
  if (camera_matrix9 == nullptr) {
    if (distortion5 != nullptr) {
      why = {core::kInvalidArgument, "distortion given without a camera matrix"};
      return false;
    }
    return true;
  }
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(camera_matrix9[i])) {
      why = {core::kInvalidArgument, "camera matrix value " + std::to_string(i) + " is not finite"};
      return false;
    }
  if (distortion5 != nullptr)
    for (int i = 0; i < 5; ++i)
      if (!std::isfinite(distortion5[i])) {
        why = {core::kInvalidArgument, "distortion value " + std::to_string(i) + " is not finite"};
        return false;
      }
  const auto& m = camera_matrix9;
  if (!(m[0] > 0.0f && m[4] > 0.0f) || m[3] != 0.0f || m[6] != 0.0f || m[7] != 0.0f || m[8] != 1.0f) {
    why = {core::kInvalidArgument,
           "the camera matrix must be [fx s cx; 0 fy cy; 0 0 1] with positive focal lengths"};
    return false;
  }
  camera.given = true;
  for (int i = 0; i < 9; ++i) camera.matrix.val[i] = m[i];
  for (int i = 0; i < 5; ++i) camera.distortion[i] = distortion5 != nullptr ? distortion5[i] : 0.0;
  return true;
}

bool AccuracyMeasure(const OXL::Image& image, const OXL::PointMap& points, const float* camera_matrix9,
                     const float* distortion5, int rows, int cols, float spacing_mm, const float* corners2d,
                     const float* corners3d, AccuracyResult& result, AccuracyFailure& why) {
  if (rows < kAccuracyMinSide || cols < kAccuracyMinSide) {
    why = {core::kInvalidArgument, "the board must have at least 3 x 3 features (rows " + std::to_string(rows) +
                                       ", cols " + std::to_string(cols) + ")"};
    return false;
  }
  if (static_cast<std::int64_t>(rows) * cols > kAccuracyMaxFeatures) {
    why = {core::kInvalidArgument, "the board has too many features (" + std::to_string(rows) + " x " +
                                       std::to_string(cols) + ")"};
    return false;
  }
  if (!(std::isfinite(spacing_mm) && spacing_mm > 0.0f)) {
    why = {core::kInvalidArgument, "the spacing must be a positive finite number of millimetres"};
    return false;
  }
  if (corners2d == nullptr || corners3d == nullptr) {
    why = {core::kInvalidArgument, "an output pointer is null"};
    return false;
  }
  AccuracyCamera camera;
  if (!AccuracyCheckCamera(camera_matrix9, distortion5, camera, why)) return false;
  const auto map = oxl::data::FindPointMap(points);
  if (!map) {
    why = {core::kInvalidHandle, "invalid point map handle (zero, destroyed or of another kind)"};
    return false;
  }
  std::shared_ptr<oxl::data::ImageObject> image_object;
  cv::Mat grey;
  if (!AccuracyGrey(image, image_object, grey, why)) return false;
  if (map->points == nullptr || map->size.width != grey.cols || map->size.height != grey.rows) {
    why = {core::kInvalidArgument, "the image and point map differ in size (" + std::to_string(grey.cols) + "x" +
                                       std::to_string(grey.rows) + " and " + std::to_string(map->size.width) + "x" +
                                       std::to_string(map->size.height) + ")"};
    return false;
  }
  std::vector<cv::Point2f> corners;
  if (!AccuracyFindBoard(grey, rows, cols, camera, map->points, corners)) {
    why = {core::kNotFound, "no chessboard of " + std::to_string(rows) + " x " + std::to_string(cols) +
                                " inner corners found in the image"};
    return false;
  }
  const size_t n = corners.size();
  const std::vector<double> spacing = AccuracyNeighbourSpacing(corners, rows, cols);
  std::vector<Eigen::Vector3d> measured, ideal;
  result.corners2d.assign(2 * n, 0.0f);
  result.corners3d.assign(3 * n, std::numeric_limits<float>::quiet_NaN());
  std::vector<int> index;
  for (size_t i = 0; i < n; ++i) {
    result.corners2d[2 * i] = corners[i].x;
    result.corners2d[2 * i + 1] = corners[i].y;
    const double radius = std::clamp(0.9 * spacing[i], 6.0, 60.0);
    Eigen::Vector3d p;
    if (!AccuracyCorner3D(corners[i], radius, map->points, map->size.width, map->size.height, camera, p)) continue;
    for (int k = 0; k < 3; ++k) result.corners3d[3 * i + static_cast<size_t>(k)] = static_cast<float>(p(k));
    measured.push_back(p);
    const int r = static_cast<int>(i) / cols, c = static_cast<int>(i) % cols;
    ideal.emplace_back(c * static_cast<double>(spacing_mm), r * static_cast<double>(spacing_mm), 0.0);
  }
  // Enough corners, spread in two directions of the board.
  bool spread = false;
  if (ideal.size() >= 3) {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto& g : ideal) mean += g;
    mean /= static_cast<double>(ideal.size());
    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    for (const auto& g : ideal) cov += (g - mean) * (g - mean).transpose();
    const Eigen::Vector3d s = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(cov).eigenvalues();
    spread = s(2) > 0.0 && s(1) > 1e-6 * s(2);
  }
  if (!spread) {
    why = {core::kNotFound, "too few corners measured in 3D (" + std::to_string(measured.size()) + " of " +
                                std::to_string(n) + "; the point map lacks valid points around them)"};
    return false;
  }
  Eigen::Matrix3Xd from(3, static_cast<Eigen::Index>(ideal.size())), to(3, static_cast<Eigen::Index>(ideal.size()));
  for (size_t k = 0; k < ideal.size(); ++k) {
    from.col(static_cast<Eigen::Index>(k)) = ideal[k];
    to.col(static_cast<Eigen::Index>(k)) = measured[k];
  }
  const Eigen::Matrix4d motion = Eigen::umeyama(from, to, false);
  if (!motion.allFinite()) {
    why = {core::kInternal, "the ideal grid could not be fitted"};
    return false;
  }
  double sum = 0.0, largest = 0.0;
  for (size_t k = 0; k < ideal.size(); ++k) {
    const Eigen::Vector3d fitted = motion.block<3, 3>(0, 0) * ideal[k] + motion.block<3, 1>(0, 3);
    const double e = (fitted - measured[k]).norm();
    sum += e;
    largest = std::max(largest, e);
  }
  result.mean_error = static_cast<float>(sum / static_cast<double>(ideal.size()));
  result.max_error = static_cast<float>(largest);
  result.measured = static_cast<int>(ideal.size());
  return true;
}

// The number of features a call's sizes describe; 0 for a negative size or
// one that overflows.
size_t AccuracyFeatureCount(int rows, int cols) {
  if (rows <= 0 || cols <= 0) return 0;
  const std::int64_t n = static_cast<std::int64_t>(rows) * cols;
  return n > kAccuracyMaxFeatures ? 0 : static_cast<size_t>(n);
}

nlohmann::json AccuracyFloats(const float* values, int n) {
  if (values == nullptr) return nullptr;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i) list.push_back(values[i]);
  return list;
}

}  // namespace

}  // namespace oxl::tools

namespace OXL {

int TestAccuracy(const Image& image, const PointMap& points, const float* camera_matrix9, const float* distortion5,
                 int rows, int cols, float square_size_mm, float* corners2d, float* corners3d, float& mean_error,
                 float& max_error) {
  constexpr const char* kCall = "TestAccuracy";
  return oxl::testing::Traced(kCall, [&]() -> int {
    try {
      if (t::Enabled()) {
        t::Record(kCall, {{"image", t::HandleJson(image)},
                          {"points", t::HandleJson(points)},
                          {"camera_matrix", oxl::tools::AccuracyFloats(camera_matrix9, 9)},
                          {"distortion", oxl::tools::AccuracyFloats(distortion5, 5)},
                          {"rows", rows},
                          {"cols", cols},
                          {"spacing_mm", square_size_mm},
                          {"corners2d", t::PointerJson(corners2d)},
                          {"corners3d", t::PointerJson(corners3d)}});
        if (auto s = t::TakeResult(kCall)) {
          const size_t features = oxl::tools::AccuracyFeatureCount(rows, cols);
          const auto write = [&](const char* name, float* target, size_t n) {
            const nlohmann::json* values = t::ScriptedOut(*s, name);
            if (values == nullptr || !values->is_array() || target == nullptr) return;
            for (size_t i = 0; i < n && i < values->size(); ++i)
              if ((*values)[i].is_number()) target[i] = t::ScriptedValue<float>((*values)[i]);
          };
          write("corners2d", corners2d, 2 * features);
          write("corners3d", corners3d, 3 * features);
          t::WriteScriptedOut(*s, "mean_error", &mean_error);
          t::WriteScriptedOut(*s, "max_error", &max_error);
          return t::ScriptedReturn<int>(*s);
        }
      }
      oxl::tools::AccuracyResult result;
      oxl::tools::AccuracyFailure why;
      if (!oxl::tools::AccuracyMeasure(image, points, camera_matrix9, distortion5, rows, cols, square_size_mm,
                                       corners2d, corners3d, result, why))
        return oxl::core::Fail(why.code, why.code, std::string(kCall) + ": " + why.message);
      std::copy(result.corners2d.begin(), result.corners2d.end(), corners2d);
      std::copy(result.corners3d.begin(), result.corners3d.end(), corners3d);
      mean_error = result.mean_error;
      max_error = result.max_error;
      return result.measured;
    } catch (const std::exception& e) {
      return oxl::core::Fail(static_cast<int>(oxl::core::kInternal), oxl::core::kInternal,
                             std::string(kCall) + ": " + e.what());
    }
  });
}

}  // namespace OXL
