// Helpers of the rendering-engine tests: small rigs, and surface distances
// computed independently of the renderer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "camera/renderer.h"
#include "system/device_description.h"

namespace camera_test {

using namespace oxl::camera;

inline Rig SmallRig(bool two_cameras, int width = 320, int height = 256, bool colour = false) {
  oxl::system::DeviceDescription d;
  d.resolution = {width, height};
  d.cameras = two_cameras ? OXL::CameraID_Both : OXL::CameraID_0;
  d.colour_cameras = colour;
  d.baseline_mm = 200.0;
  return MakeRig(d);
}

inline bool Valid(const Frame& f, size_t i) { return !std::isnan(f.depth[i]); }

inline int CountValid(const Frame& f) {
  int n = 0;
  for (size_t i = 0; i < f.depth.size(); ++i) n += Valid(f, i) ? 1 : 0;
  return n;
}

inline Eigen::Vector3d Point(const Frame& f, size_t i) {
  return {f.points[3 * i], f.points[3 * i + 1], f.points[3 * i + 2]};
}

// Distance of a world point from a shape's surface.
// A world point in a shape's object frame (poses are rigid), written out so
// that checks over whole point maps stay quick in unoptimised builds.
inline Eigen::Vector3d ToObject(const Shape& s, const Eigen::Vector3d& world) {
  const Eigen::Matrix4d& m = s.world_from_object.matrix();
  const double x = world.x() - m(0, 3), y = world.y() - m(1, 3), z = world.z() - m(2, 3);
  return {m(0, 0) * x + m(1, 0) * y + m(2, 0) * z, m(0, 1) * x + m(1, 1) * y + m(2, 1) * z,
          m(0, 2) * x + m(1, 2) * y + m(2, 2) * z};
}

inline double SurfaceDistance(const Shape& s, const Eigen::Vector3d& world) {
  const Eigen::Vector3d l = ToObject(s, world);
  switch (s.kind) {
    case ShapeKind::Plane:
      return std::abs(l.z());
    case ShapeKind::Sphere:
      return std::abs(l.norm() - s.radius);
    case ShapeKind::Box: {
      const Eigen::Vector3d q = l.cwiseAbs() - s.size / 2.0;
      return std::abs(q.cwiseMax(0.0).norm() + std::min(q.maxCoeff(), 0.0));
    }
    case ShapeKind::Cylinder: {
      const double radial = std::hypot(l.x(), l.y()) - s.radius;
      const double axial = std::abs(l.z()) - s.size.z() / 2.0;
      return std::abs(std::hypot(std::max(radial, 0.0), std::max(axial, 0.0)) + std::min(std::max(radial, axial), 0.0));
    }
    case ShapeKind::Board: {
      const double dx = std::max(std::abs(l.x()) - s.size.x() / 2.0, 0.0);
      const double dy = std::max(std::abs(l.y()) - s.size.y() / 2.0, 0.0);
      return std::sqrt(l.z() * l.z() + dx * dx + dy * dy);
    }
  }
  return std::numeric_limits<double>::infinity();
}

// The nearest shape and its distance.
inline std::pair<int, double> NearestShape(const Scene& scene, const Eigen::Vector3d& world) {
  int best = -1;
  double dist = std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < scene.shapes.size(); ++k) {
    const double d = SurfaceDistance(scene.shapes[k], world);
    if (d < dist) {
      dist = d;
      best = static_cast<int>(k);
    }
  }
  return {best, dist};
}

// Outward normal of a shape at a surface point (world).
inline Eigen::Vector3d SurfaceNormal(const Shape& s, const Eigen::Vector3d& world) {
  const Eigen::Vector3d l = ToObject(s, world);
  const Eigen::Matrix3d r = s.world_from_object.linear();
  switch (s.kind) {
    case ShapeKind::Sphere:
      return (r * l).normalized();
    case ShapeKind::Box: {
      const Eigen::Vector3d q = (l.cwiseAbs() - s.size / 2.0).cwiseQuotient(s.size / 2.0);
      int axis;
      q.maxCoeff(&axis);
      Eigen::Vector3d n = Eigen::Vector3d::Zero();
      n[axis] = l[axis] > 0 ? 1.0 : -1.0;
      return r * n;
    }
    case ShapeKind::Cylinder: {
      const double radial = std::hypot(l.x(), l.y()) - s.radius;
      const double axial = std::abs(l.z()) - s.size.z() / 2.0;
      if (std::abs(axial) < std::abs(radial)) return r * Eigen::Vector3d(0, 0, l.z() > 0 ? 1.0 : -1.0);
      return r * Eigen::Vector3d(l.x(), l.y(), 0.0).normalized();
    }
    default:
      return r.col(2);
  }
}

// Bit for bit, NaN patterns included.
// Sizes first; empty vectors (whose data may be null, which memcmp must not
// be given) are equal.
template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The maps, images and valid count of two frames are the same, bit for bit.
inline void ExpectSameMaps(const Frame& a, const Frame& b, const std::string& what) {
  EXPECT_EQ(a.width, b.width) << what;
  EXPECT_EQ(a.height, b.height) << what;
  EXPECT_TRUE(SameBits(a.points, b.points)) << what;
  EXPECT_TRUE(SameBits(a.normals, b.normals)) << what;
  EXPECT_TRUE(SameBits(a.depth, b.depth)) << what;
  EXPECT_TRUE(SameBits(a.confidence, b.confidence)) << what;
  EXPECT_TRUE(SameBits(a.correspondence, b.correspondence)) << what;
  EXPECT_EQ(a.images, b.images) << what;
  EXPECT_EQ(a.valid_points, b.valid_points) << what;
}

}  // namespace camera_test
