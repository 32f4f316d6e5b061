// Helpers of the measurement-tool tests: marker boards placed in front of a
// camera, renders wrapped as library images and point maps, and the truth
// (where each marker's centre projects, which code the camera reads).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "OXL/Error.h"
#include "OXL/Tools.h"
#include "camera/renderer.h"
#include "data/objects.h"
#include "system/device_description.h"
#include "tools/marker_detector.h"

namespace tools_test {

using namespace oxl::camera;

// A `k1` of exactly 0.0 leaves `camera_model` unset, so the lens is the one MakeRig gives by
// default; any other value is passed on as the model's only entry.
inline Rig ToolsRig(bool two_cameras, int width = 1280, int height = 1024, bool colour = false, double k1 = 0.0) {
  oxl::system::DeviceDescription d;
  d.resolution = {width, height};
  d.cameras = two_cameras ? OXL::CameraID_Both : OXL::CameraID_0;
  d.colour_cameras = colour;
  d.baseline_mm = 200.0;
  if (k1 != 0.0) d.camera_model = {{"k1", k1}};
  return MakeRig(d);
}

// Distinct canonical codes of N bits with 3 .. N - 3 dark sectors and no
// rotational symmetry (so that every one reads back uniquely).
inline std::vector<int> DistinctCodes(int count, int N) {
  // Codes are collected in ascending order, so a shorter list is a prefix of a longer one and an
  // index such as `first_code` names the same code whatever count is asked for. The list may come
  // out shorter than `count` when N bits do not offer enough codes.
  std::vector<int> codes;
  for (int c = 1; c < (1 << N) && static_cast<int>(codes.size()) < count; ++c) {
    // Of all the rotations of a pattern only the canonical one passes, so no two entries are
    // turned copies of each other.
    if (oxl::tools::CanonicalCode(static_cast<unsigned>(c), N) != c) continue;
    const int bits = __builtin_popcount(static_cast<unsigned>(c));
    // For N = 12 this keeps 3 to 9 dark sectors; for N below 6 no code can pass.
    if (bits < 3 || bits > N - 3) continue;
    bool symmetric = false;
    // Rotates the code right by k within N bits and compares. With N = 12, 0x111 turned by k = 4
    // gives 0x11 | 0x11100 = 0x11111, masked to 0x111 again, so it is symmetric and dropped.
    for (int k = 1; k < N && !symmetric; ++k)
      symmetric = (((static_cast<unsigned>(c) >> k) | (static_cast<unsigned>(c) << (N - k))) & ((1u << N) - 1u)) ==
                  static_cast<unsigned>(c);
    if (!symmetric) codes.push_back(c);
  }
  return codes;
}

struct BoardSpec {
  double r0 = 5.0;
  int N = 12;
  double r1_ratio = 2.0, r2_ratio = 3.0;
  double distance = 600.0;  // along the camera's axis
  double tilt_deg = 0.0;    // about the camera's y axis
  double spin_deg = 0.0;    // about the board normal (sector start)
  bool back = false;        // the camera sees the board's back
  int cols = 0, rows = 0;   // 0: as many as fit
  double pitch = 0.0;       // 0: 2.8 r2
  double offset_x = 0.0, offset_y = 0.0;  // board centre off the axis (camera frame)
  int first_code = 0;       // index into DistinctCodes
};

// A board of markers placed in front of camera `camera` of the rig.
inline Shape MarkerBoard(const Rig& rig, int camera, const BoardSpec& b) {
  Shape s;
  s.kind = ShapeKind::Board;
  s.name = "markers";
  s.colour = Eigen::Vector3d::Constant(0.85);
  s.marker_type.N = b.N;
  s.marker_type.r1_to_r0_ratio = b.r1_ratio;
  s.marker_type.r2_to_r0_ratio = b.r2_ratio;
  const Intrinsics& in = rig.cameras[static_cast<size_t>(camera)].intrinsics;
  const double r2 = b.r0 * b.r2_ratio;
  // With the defaults r2 = 5 * 3 = 15 and the pitch is 42, which leaves a gap of 12 between
  // neighbouring outer rings.
  const double pitch = b.pitch > 0.0 ? b.pitch : 2.8 * r2;
  const double cos_tilt = std::cos(b.tilt_deg * std::numbers::pi / 180.0);
  // The width seen at the board's distance, less a fifth as margin. A tilt about y foreshortens
  // the columns only, so just the width is divided by the cosine; the floor of 0.3 keeps a steep
  // tilt from asking for a huge board.
  const double field_w = in.width / in.fx * b.distance * 0.8 / std::max(0.3, cos_tilt);
  const double field_h = in.height / in.fy * b.distance * 0.8;
  // n markers span (n - 1) * pitch + 2 * r2, hence the + 1. A field of 200 with r2 = 15 and pitch
  // 42 gives 170 / 42 = 4 whole steps, so 5 markers spanning 198.
  int cols = b.cols > 0 ? b.cols : std::clamp(static_cast<int>((field_w - 2.0 * r2) / pitch) + 1, 1, 7);
  int rows = b.rows > 0 ? b.rows : std::clamp(static_cast<int>((field_h - 2.0 * r2) / pitch) + 1, 1, 6);
  // Codes before `first_code` are generated too and then skipped, so boards with separate index
  // ranges share no code. If N yields too few, the loop below takes one off the larger dimension
  // (columns on a tie) until the grid fits.
  const std::vector<int> codes = DistinctCodes(b.first_code + cols * rows, b.N);
  while (cols * rows > static_cast<int>(codes.size()) - b.first_code) (rows > cols ? rows : cols) -= 1;
  int k = b.first_code;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      Marker m;
      // Centres the grid on the board's origin: 4 columns lie at -1.5, -0.5, 0.5 and 1.5 pitches,
      // 3 columns at -1, 0 and 1.
      m.x = (c - (cols - 1) / 2.0) * pitch;
      m.y = (r - (rows - 1) / 2.0) * pitch;
      m.code = codes.at(static_cast<size_t>(k++));
      m.radius = b.r0;
      s.markers.push_back(m);
    }
  // One pitch more than the markers span, so half a pitch of plain board surrounds the outermost
  // rings.
  s.size = {cols * pitch + 2.0 * r2, rows * pitch + 2.0 * r2, 0.0};
  const double d2r = std::numbers::pi / 180.0;
  // The spin acts first, in the board's own plane, and the tilt then turns the spun board about
  // the camera's y axis; swapped, the spin would also change the direction of the tilt.
  Eigen::Matrix3d rot = (Eigen::AngleAxisd(b.tilt_deg * d2r, Eigen::Vector3d::UnitY()) *
                         Eigen::AngleAxisd(b.spin_deg * d2r, Eigen::Vector3d::UnitZ()))
                            .toRotationMatrix();
  // Multiplied on the right, the half turn is about the board's own y axis, so the plane keeps its
  // tilt while its normal flips.
  if (b.back) rot = rot * Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d::UnitY()).toRotationMatrix();
  Eigen::Isometry3d camera_from_board = Eigen::Isometry3d::Identity();
  camera_from_board.linear() = rot;
  camera_from_board.translation() = Eigen::Vector3d(b.offset_x, b.offset_y, b.distance);
  // The pose is built in the camera's frame and only here taken to the world, so a BoardSpec means
  // the same for either camera.
  s.world_from_object = rig.cameras[static_cast<size_t>(camera)].world_from_camera * camera_from_board;
  return s;
}

// What a camera should find of a marker.
struct ExpectedMarker {
  Eigen::Vector2d centre;
  int code = 0;
  double minor = 0.0;  // the dot's smallest projected semi-axis (pixels)
  double tilt_deg = 0.0;
  bool inside = false;  // the whole marker lies in the image
};

// Lists the markers of every board in scene order, including those that project outside the image;
// callers must look at `inside` before expecting a detection.
inline std::vector<ExpectedMarker> Expected(const Scene& scene, const Rig& rig, int camera) {
  std::vector<ExpectedMarker> out;
  const Intrinsics& in = rig.cameras[static_cast<size_t>(camera)].intrinsics;
  const Eigen::Vector3d eye = rig.cameras[static_cast<size_t>(camera)].world_from_camera.translation();
  for (const Shape& s : scene.shapes) {
    if (s.kind != ShapeKind::Board) continue;
    const int N = s.marker_type.N;
    for (const Marker& m : s.markers) {
      ExpectedMarker e;
      const Eigen::Vector3d c = s.world_from_object * Eigen::Vector3d(m.x, m.y, 0.0);
      const Eigen::Vector3d normal = s.world_from_object.linear().col(2);
      e.centre = rig.ProjectWorld(camera, c);
      // A board facing the camera has its +z pointing away from the eye, as MarkerBoard builds it
      // without `back`.
      const bool front = normal.dot(c - eye) > 0.0;
      // Seen from behind, the sectors run the other way round, so the camera reads the mirrored
      // code.
      e.code = front ? oxl::tools::CanonicalCode(static_cast<unsigned>(m.code), N)
                     : oxl::tools::MirroredCode(static_cast<unsigned>(m.code), N);
      // The absolute value makes front and back alike, with 0 for a head-on view; the cap at 1.0
      // keeps rounding from giving acos an argument outside its range.
      e.tilt_deg = std::acos(std::min(1.0, std::abs(normal.dot((c - eye).normalized())))) * 180.0 / std::numbers::pi;
      e.minor = 1e300;
      e.inside = true;
      // Walks the circle in 5 degree steps. The nearest projected rim point approximates the
      // smallest semi-axis, and a wider circle at 1.3 times the outer ring tests for room around
      // the marker: with radius 5 and ratio 3 its reach is 19.5.
      for (int k = 0; k < 72; ++k) {
        const double a = 2.0 * std::numbers::pi * k / 72;
        const Eigen::Vector2d p = rig.ProjectWorld(
            camera, s.world_from_object * Eigen::Vector3d(m.x + m.radius * std::cos(a), m.y + m.radius * std::sin(a), 0.0));
        e.minor = std::min(e.minor, (p - e.centre).norm());
        const double reach = 1.3 * s.marker_type.r2_to_r0_ratio * m.radius;
        const Eigen::Vector2d q = rig.ProjectWorld(
            camera, s.world_from_object * Eigen::Vector3d(m.x + reach * std::cos(a), m.y + reach * std::sin(a), 0.0));
        // Written as a negated conjunction so that a NaN projection also counts as outside.
        if (!(q.x() >= 2.0 && q.y() >= 2.0 && q.x() <= in.width - 3.0 && q.y() <= in.height - 3.0)) e.inside = false;
      }
      out.push_back(e);
    }
  }
  return out;
}

// A library image holding a copy of `pixels` (Mono8 for 1 channel, BGR8 for 3).
inline OXL::Image MakeImage(const std::vector<std::uint8_t>& pixels, int width, int height, int channels,
                            OXL::ImageType::Enum type = OXL::ImageType::None) {
  // None stands for "choose by channel count"; a caller giving a type must pass the matching
  // `channels`, since the copy below sizes the image by it.
  if (type == OXL::ImageType::None) type = channels == 3 ? OXL::ImageType::BGR8 : OXL::ImageType::Mono8;
  auto object = oxl::data::NewImage(type, {width, height});
  if (!object) return {};
  // The smaller of the two sizes bounds the copy, so a short buffer fills only the first rows.
  std::memcpy(object->pixels, pixels.data(), std::min(pixels.size(), static_cast<size_t>(width) * height * channels));
  return oxl::data::AddImage(object);
}

inline OXL::PointMap MakePointMap(const std::vector<double>& points, int width, int height) {
  auto object = oxl::data::NewPointMap(OXL::PointMapType::PointsOnly, {width, height});
  if (!object) return {};
  // Three doubles of 8 bytes per pixel, again bounded by the shorter side.
  std::memcpy(object->points, points.data(), std::min(points.size(), static_cast<size_t>(width) * height * 3) * 8);
  return oxl::data::AddPointMap(object);
}

inline OXL::CodedCircleMarkerType TypeOf(int N, double r1 = 2.0, double r2 = 3.0) {
  OXL::CodedCircleMarkerType t;
  t.N = N;
  t.r1_to_r0_ratio = r1;
  t.r2_to_r0_ratio = r2;
  return t;
}

// Detection through the library entry.
inline std::vector<OXL::CodedCircleMarker> Detect(const OXL::Image& image, const OXL::CodedCircleMarkerType& type,
                                                  bool* ok = nullptr) {
  std::vector<OXL::CodedCircleMarker> block(1000);
  // Starts at -1 so that a call reporting success without setting the count fails the check below.
  int count = -1;
  const bool result = OXL::DetectCodedCircleMarker(image, type, &count, block.data());
  if (ok) *ok = result;
  // A failed call and an image without markers both give an empty list; only `ok` tells them
  // apart.
  if (!result) return {};
  EXPECT_GE(count, 0);
  EXPECT_LE(count, 1000);
  // The EXPECTs above do not stop the function, so a wrong count is clamped before it sizes the
  // block.
  block.resize(static_cast<size_t>(std::clamp(count, 0, 1000)));
  return block;
}

}  // namespace tools_test
