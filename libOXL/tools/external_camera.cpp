// The placement of an external 2D camera relative to the 3D camera, from
// three views of a coded-marker board.
//
// Each view is the 3D camera's image and point map of the board, and the
// external camera's 8-bit grey image of the same board pose (width x height
// bytes, packed rows; exactly that many bytes are read). The markers are
// looked for with the default marker type (CodedCircleMarkerType{}: N 12,
// ratios 2 and 3); the board must face both cameras from the same side (a
// board seen from its back reads mirrored codes).
//
// Method: per view, the markers' 3D centres from the point map (as the
// two-camera transform finds them, with the rings of large markers sampled
// on a coarser grid) and their 2D centres in the external image, matched by
// code; the markers are looked for with the detector's quicker search (dots
// in an image reduced by 2, unless a dot is small or none is found there;
// pieces of code bands skipped), which finds the markers of the full search
// for such dots, centred within a few hundredths of a pixel of its centres.
// The correspondences of the three views pooled
// (the cameras are rigid, only the board moves); SQPnP inside RANSAC, then
// Levenberg-Marquardt refinement over the inliers (a correspondence is an
// inlier when it reprojects within kExtCamInlierPx). A view disagrees with
// the others, and the call fails naming it, when fewer than half of its
// markers are inliers of the pooled pose, or when its inliers reproject
// clearly worse than those of the other views (RMS above
// max(kExtCamViewRmsFloorPx, kExtCamViewRmsRatio x the others' RMS)).
//
// Test interface (journal arguments; scripted results):
//   "GetExternalCameraExtrinsicMatrix" {image1, points1, external_image1: bool, image2, points2,
//       external_image2: bool, image3, points3, external_image3: bool, width, height,
//       camera_matrix: [9 values] or null, distortion: [5 values] or null, extrinsic: bool}
//       return: int; out: {"extrinsic": [16 values], "reprojection_error": number}
//
// Results: the number of inlier correspondences (> 0); the 4x4 row-major
// matrix mapping 3D-camera coordinates (mm) into the external camera's
// frame; the RMS reprojection error (px) over the inliers. 0 on failure
// (bad handles or arguments, fewer than kExtCamMinViewMarkers markers seen
// by both cameras in a view, a view that disagrees), with the last error
// set and nothing written.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>

#include "OXL/Tools.h"
#include "core/last_error.h"
#include "data/entry_helpers.h"
#include "data/objects.h"
#include "testing/call_trace.h"
#include "testing/hooks.h"
#include "tools/external_camera.h"
#include "tools/marker_centres.h"
#include "tools/marker_detector.h"

namespace t = oxl::testing;

namespace oxl::tools {

namespace {

constexpr int kExtCamMinViewMarkers = 4;
constexpr double kExtCamRansacPx = 2.0;
constexpr double kExtCamInlierPx = 1.5;
constexpr double kExtCamViewRmsFloorPx = 0.5;
constexpr double kExtCamViewRmsRatio = 2.5;
// The dots are first looked for in images reduced by 2, which finds every
// marker whose dot's smaller semi-axis measures at least this many pixels
// (as the full search does); an image where the search finds none, or a
// dot smaller than that, is searched again in full.
constexpr double kExtCamReducedSearchPx = 6.0;
// The rings around a marker that give its 3D centre are sampled on a grid
// of about this many pixels (every pixel for small markers).
constexpr int kExtCamCentrePoints = 1000;

struct ExtCamMatch {
  cv::Point3d object;
  cv::Point2d image;
  int view = 0;
  int code = 0;
};

std::string ExtCamView(int view) { return "view " + std::to_string(view + 1); }

// The markers of an image, by the reduced search where it finds them all.
std::vector<DetectedMarker> ExtCamMarkers(const cv::Mat& grey, const OXL::CodedCircleMarkerType& type) {
  MarkerSearch search;
  search.reduction = 2;
  search.skip_code_bands = true;
  std::vector<DetectedMarker> found = DetectMarkers(grey, type, search);
  const bool small = std::any_of(found.begin(), found.end(),
                                 [](const DetectedMarker& m) { return m.b < kExtCamReducedSearchPx; });
  if (found.empty() || small) {
    search.reduction = 1;
    found = DetectMarkers(grey, type, search);
  }
  return found;
}

// The markers of an image with their codes, each code seen once.
std::map<int, const DetectedMarker*> ExtCamUnique(const std::vector<DetectedMarker>& found) {
  std::map<int, const DetectedMarker*> unique;
  std::map<int, int> seen;
  for (const DetectedMarker& m : found) ++seen[m.code];
  for (const DetectedMarker& m : found)
    if (seen[m.code] == 1) unique[m.code] = &m;
  return unique;
}

// Residuals (px) of every match under a pose.
std::vector<double> ExtCamResiduals(const std::vector<ExtCamMatch>& matches, const cv::Mat& rvec, const cv::Mat& tvec,
                                    const cv::Mat& K, const cv::Mat& dist) {
  std::vector<cv::Point3d> object;
  object.reserve(matches.size());
  for (const ExtCamMatch& m : matches) object.push_back(m.object);
  std::vector<cv::Point2d> projected;
  cv::projectPoints(object, rvec, tvec, K, dist, projected);
  std::vector<double> r(matches.size());
  for (size_t i = 0; i < matches.size(); ++i) {
    const cv::Point2d d = projected[i] - matches[i].image;
    r[i] = std::sqrt(d.dot(d));
  }
  return r;
}

void ExtCamRefine(const std::vector<ExtCamMatch>& matches, const std::vector<int>& use, const cv::Mat& K,
                  const cv::Mat& dist, cv::Mat& rvec, cv::Mat& tvec) {
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> image;
  for (int i : use) {
    object.push_back(matches[static_cast<size_t>(i)].object);
    image.push_back(matches[static_cast<size_t>(i)].image);
  }
  cv::solvePnPRefineLM(object, image, K, dist, rvec, tvec,
                       cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 1e-12));
}

}  // namespace

std::string CheckExternalIntrinsics(const float* camera_matrix9, const float* distortion5) {
  if (camera_matrix9 == nullptr || distortion5 == nullptr) return "the camera matrix or distortion pointer is null";
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(camera_matrix9[i])) return "the camera matrix holds a value that is not finite";
  for (int i = 0; i < 5; ++i)
    if (!std::isfinite(distortion5[i])) return "the distortion holds a value that is not finite";
  if (!(camera_matrix9[0] > 0.0f) || !(camera_matrix9[4] > 0.0f))
    return "the focal lengths (camera matrix elements 0 and 4) must be positive";
  if (camera_matrix9[3] != 0.0f || camera_matrix9[6] != 0.0f || camera_matrix9[7] != 0.0f ||
      camera_matrix9[8] != 1.0f)
    return "the camera matrix must be [fx s cx; 0 fy cy; 0 0 1]";
  return {};
}

std::string CheckExternalSize(int width, int height) {
  if (width < 1 || height < 1)
    return "the external camera's size " + std::to_string(width) + "x" + std::to_string(height) +
           " is not positive";
  if (static_cast<std::int64_t>(width) * height > kExternalMaxPixels)
    return "the external camera's size " + std::to_string(width) + "x" + std::to_string(height) +
           " is too large (at most " + std::to_string(kExternalMaxPixels) + " pixels)";
  return {};
}

int ExternalCameraExtrinsics(const char* call, const std::array<ExternalView, 3>& views, int width, int height,
                             const float* camera_matrix9, const float* distortion5, double extrinsic[16],
                             double& rms) {
  const OXL::CodedCircleMarkerType type{};
  if (std::string why = CheckExternalSize(width, height); !why.empty())
    return core::Fail(0, core::kInvalidArgument, std::string(call) + ": " + why);
  if (std::string why = CheckExternalIntrinsics(camera_matrix9, distortion5); !why.empty())
    return core::Fail(0, core::kInvalidArgument, std::string(call) + ": " + why);
  for (int v = 0; v < 3; ++v)
    if (views[static_cast<size_t>(v)].external == nullptr)
      return core::Fail(0, core::kInvalidArgument,
                        std::string(call) + ": the external image of " + ExtCamView(v) + " is null");
  std::array<MarkerSide, 3> sides;
  for (int v = 0; v < 3; ++v) {
    const ExternalView& view = views[static_cast<size_t>(v)];
    if (!MarkerSideOf(call, *view.points, *view.image, ExtCamView(v).c_str(), sides[static_cast<size_t>(v)]))
      return 0;
    const cv::Mat& first = sides[0].grey;
    const cv::Mat& grey = sides[static_cast<size_t>(v)].grey;
    if (grey.cols != first.cols || grey.rows != first.rows)
      return core::Fail(0, core::kInvalidArgument,
                        std::string(call) + ": the views differ in size (" + std::to_string(first.cols) + "x" +
                            std::to_string(first.rows) + " in view 1, " + std::to_string(grey.cols) + "x" +
                            std::to_string(grey.rows) + " in " + ExtCamView(v) +
                            "); the three views must come from one camera");
  }

  std::vector<ExtCamMatch> matches;
  std::array<int, 3> per_view{};
  for (int v = 0; v < 3; ++v) {
    const MarkerSide& side = sides[static_cast<size_t>(v)];
    const std::vector<DetectedMarker> found3d = ExtCamMarkers(side.grey, type);
    // The caller's bytes are only read (the detector does not write its input).
    const cv::Mat external(height, width, CV_8UC1,
                           const_cast<unsigned char*>(views[static_cast<size_t>(v)].external));
    const std::vector<DetectedMarker> found = ExtCamMarkers(external, type);
    // The 3D centres of the markers both cameras see (each code once in each image).
    const std::map<int, const DetectedMarker*> in3d = ExtCamUnique(found3d);
    for (const auto& [code, m] : ExtCamUnique(found)) {
      const auto it = in3d.find(code);
      if (it == in3d.end()) continue;
      Eigen::Vector3d c;
      if (!MarkerCentre3D(*it->second, type, side.map->points, side.map->size.width, side.map->size.height, c,
                          kExtCamCentrePoints))
        continue;
      matches.push_back({cv::Point3d(c.x(), c.y(), c.z()), cv::Point2d(m->x, m->y), v, code});
      ++per_view[static_cast<size_t>(v)];
    }
  }
  for (int v = 0; v < 3; ++v)
    if (per_view[static_cast<size_t>(v)] < kExtCamMinViewMarkers)
      return core::Fail(0, core::kNotFound,
                        std::string(call) + ": " + ExtCamView(v) + ": only " +
                            std::to_string(per_view[static_cast<size_t>(v)]) +
                            " markers seen by both cameras (at least " + std::to_string(kExtCamMinViewMarkers) +
                            " needed)");

  const cv::Mat K = (cv::Mat_<double>(3, 3) << camera_matrix9[0], camera_matrix9[1], camera_matrix9[2],
                     camera_matrix9[3], camera_matrix9[4], camera_matrix9[5], camera_matrix9[6], camera_matrix9[7],
                     camera_matrix9[8]);
  const cv::Mat dist = (cv::Mat_<double>(1, 5) << distortion5[0], distortion5[1], distortion5[2], distortion5[3],
                        distortion5[4]);
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> image;
  for (const ExtCamMatch& m : matches) {
    object.push_back(m.object);
    image.push_back(m.image);
  }
  cv::Mat rvec, tvec;
  std::vector<int> ransac_inliers;
  const bool solved = cv::solvePnPRansac(object, image, K, dist, rvec, tvec, false, 500, kExtCamRansacPx, 0.999,
                                         ransac_inliers, cv::SOLVEPNP_SQPNP);
  if (!solved || ransac_inliers.size() < 6 || rvec.empty() || tvec.empty())
    return core::Fail(0, core::kNotFound, std::string(call) + ": no camera pose fits the markers of the views");
  rvec.convertTo(rvec, CV_64F);
  tvec.convertTo(tvec, CV_64F);
  // Refine, classify anew, refine once more on the final inliers.
  std::vector<int> inliers = ransac_inliers;
  std::vector<double> residuals;
  for (int round = 0; round < 2; ++round) {
    ExtCamRefine(matches, inliers, K, dist, rvec, tvec);
    residuals = ExtCamResiduals(matches, rvec, tvec, K, dist);
    inliers.clear();
    for (size_t i = 0; i < matches.size(); ++i)
      if (residuals[i] <= kExtCamInlierPx) inliers.push_back(static_cast<int>(i));
    if (inliers.size() < 6)
      return core::Fail(0, core::kNotFound, std::string(call) + ": no camera pose fits the markers of the views");
  }

  // Every view must agree with the pose of all.
  std::array<int, 3> view_inliers{};
  std::array<double, 3> view_sum{};
  for (int i : inliers) {
    const int v = matches[static_cast<size_t>(i)].view;
    ++view_inliers[static_cast<size_t>(v)];
    view_sum[static_cast<size_t>(v)] += residuals[static_cast<size_t>(i)] * residuals[static_cast<size_t>(i)];
  }
  for (int v = 0; v < 3; ++v) {
    const int n = per_view[static_cast<size_t>(v)], in = view_inliers[static_cast<size_t>(v)];
    double others_sum = 0.0;
    int others_n = 0;
    for (int o = 0; o < 3; ++o)
      if (o != v) {
        others_sum += view_sum[static_cast<size_t>(o)];
        others_n += view_inliers[static_cast<size_t>(o)];
      }
    const double own_rms = in > 0 ? std::sqrt(view_sum[static_cast<size_t>(v)] / in) : 0.0;
    const double others_rms = others_n > 0 ? std::sqrt(others_sum / others_n) : 0.0;
    const bool few = 2 * in < n || in < 3;
    const bool worse = own_rms > std::max(kExtCamViewRmsFloorPx, kExtCamViewRmsRatio * others_rms);
    if (few || worse) {
      char text[160];
      std::snprintf(text, sizeof text, "%d of its %d markers fit the pose of all views (RMS %.2f px, others %.2f px)",
                    in, n, own_rms, others_rms);
      return core::Fail(0, core::kInvalidArgument,
                        std::string(call) + ": " + ExtCamView(v) + " disagrees with the other views: " + text +
                            "; was the board or a camera moved between its images?");
    }
  }

  cv::Mat R;
  cv::Rodrigues(rvec, R);
  double sum = 0.0;
  for (int i : inliers) {
    const ExtCamMatch& m = matches[static_cast<size_t>(i)];
    const double z = R.at<double>(2, 0) * m.object.x + R.at<double>(2, 1) * m.object.y +
                     R.at<double>(2, 2) * m.object.z + tvec.at<double>(2);
    if (!(z > 0.0))
      return core::Fail(0, core::kNotFound,
                        std::string(call) + ": the fitted pose puts markers behind the external camera");
    sum += residuals[static_cast<size_t>(i)] * residuals[static_cast<size_t>(i)];
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) extrinsic[4 * r + c] = R.at<double>(r, c);
    extrinsic[4 * r + 3] = tvec.at<double>(r);
  }
  extrinsic[12] = extrinsic[13] = extrinsic[14] = 0.0;
  extrinsic[15] = 1.0;
  rms = std::sqrt(sum / static_cast<double>(inliers.size()));
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(extrinsic[i]))
      return core::Fail(0, core::kNotFound, std::string(call) + ": the fitted pose is not finite");
  return static_cast<int>(inliers.size());
}

}  // namespace oxl::tools

namespace OXL {

int GetExternalCameraExtrinsicMatrix(const Image& image1, const PointMap& points1, const unsigned char* external_image1,
                                     const Image& image2, const PointMap& points2, const unsigned char* external_image2,
                                     const Image& image3, const PointMap& points3, const unsigned char* external_image3,
                                     int width, int height, const float* camera_matrix9, const float* distortion5,
                                     float* extrinsic16, double& reprojection_error) {
  constexpr const char* kCall = "GetExternalCameraExtrinsicMatrix";
  return oxl::testing::Traced(kCall, [&]() -> int {
    try {
      if (t::Enabled()) {
        const auto floats = [](const float* p, int n) -> nlohmann::json {
          if (p == nullptr) return nullptr;
          return std::vector<double>(p, p + n);
        };
        t::Record(kCall, {{"image1", t::HandleJson(image1)},
                          {"points1", t::HandleJson(points1)},
                          {"external_image1", t::PointerJson(external_image1)},
                          {"image2", t::HandleJson(image2)},
                          {"points2", t::HandleJson(points2)},
                          {"external_image2", t::PointerJson(external_image2)},
                          {"image3", t::HandleJson(image3)},
                          {"points3", t::HandleJson(points3)},
                          {"external_image3", t::PointerJson(external_image3)},
                          {"width", width},
                          {"height", height},
                          {"camera_matrix", floats(camera_matrix9, 9)},
                          {"distortion", floats(distortion5, 5)},
                          {"extrinsic", t::PointerJson(extrinsic16)}});
        if (auto s = t::TakeResult(kCall)) {
          const nlohmann::json* values = t::ScriptedOut(*s, "extrinsic");
          if (values != nullptr && values->is_array() && extrinsic16 != nullptr)
            for (size_t i = 0; i < 16 && i < values->size(); ++i)
              if ((*values)[i].is_number()) extrinsic16[i] = t::ScriptedValue<float>((*values)[i]);
          t::WriteScriptedOut(*s, "reprojection_error", &reprojection_error);
          return t::ScriptedReturn<int>(*s);
        }
      }
      if (extrinsic16 == nullptr)
        return oxl::core::Fail(0, oxl::core::kInvalidArgument, std::string(kCall) + ": the extrinsic pointer is null");
      const std::array<oxl::tools::ExternalView, 3> views{{{&image1, &points1, external_image1},
                                                           {&image2, &points2, external_image2},
                                                           {&image3, &points3, external_image3}}};
      double matrix[16];
      double rms = 0.0;
      const int n = oxl::tools::ExternalCameraExtrinsics(kCall, views, width, height, camera_matrix9, distortion5,
                                                         matrix, rms);
      if (n <= 0) return 0;
      for (int i = 0; i < 16; ++i) extrinsic16[i] = static_cast<float>(matrix[i]);
      reprojection_error = rms;
      return n;
    } catch (const std::exception& e) {
      return oxl::core::Fail(0, oxl::core::kInternal, std::string(kCall) + ": " + e.what());
    }
  });
}

}  // namespace OXL
