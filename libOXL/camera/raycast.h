// Ray casting against the scene's analytic shapes.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

#include "camera/renderer.h"

namespace oxl::camera::detail {

// A shape ready for intersection: rays are taken into its object frame.
struct PreparedShape {
  ShapeKind kind = ShapeKind::Plane;
  const Shape* source = nullptr;
  Eigen::Matrix3d object_from_world_r;
  Eigen::Vector3d object_from_world_t;
  Eigen::Matrix3d world_from_object_r;
  double hx = 0.0, hy = 0.0, hz = 0.0;  // half extents (box, board, cylinder height)
  double r = 0.0, r2 = 0.0;             // sphere / cylinder radius
  Eigen::Vector3d centre_world;
  double bound_radius = std::numeric_limits<double>::infinity();
  double marker_reach = 0.0;  // largest outer ring radius of its markers
  bool degenerate = false;    // no extent or a pose that is not finite: never hit
  // Reflectance in grey and under the projector's light, of the shape and of its markers.
  double grey = 0.0, reflectance = 0.0, marker_grey = 0.0, marker_reflectance = 0.0;
};

// A shape as seen from one viewpoint (camera or projector).
struct ViewShape {
  double o[3];   // the viewpoint in the object frame
  double m[9];   // object_from_view rotation, row-major: d_object = m * d_view
  float x0, x1, y0, y1;  // normalised (x/z, y/z) bounds of the shape; unbounded: +-inf
};

// A viewpoint: rays are (x, y, 1) in its frame, so the ray parameter is z.
struct View {
  Eigen::Matrix3d view_from_world_r;
  Eigen::Vector3d view_from_world_t;
  Eigen::Matrix3d world_from_view_r;
  Eigen::Vector3d origin_world;
  std::vector<ViewShape> shapes;
};

struct Hit {
  double t = std::numeric_limits<double>::infinity();
  int shape = -1;
  int face = 0;
};

PreparedShape PrepareShape(const Shape& shape, const Eigen::Vector3d& offset_world);
View PrepareView(const Eigen::Isometry3d& world_from_view, const std::vector<PreparedShape>& shapes);

// Nearest hit in (t_min, t_max) of a shape, the ray given in its object frame.
[[gnu::always_inline]] inline bool Intersect(const PreparedShape& s, const double* o, const double* d, double t_min, double t_max, Hit& hit,
                      int index) {
  switch (s.kind) {
    case ShapeKind::Plane:
    case ShapeKind::Board: {
      if (d[2] == 0.0) return false;
      const double t = -o[2] / d[2];
      if (!(t > t_min && t < t_max)) return false;
      if (s.kind == ShapeKind::Board) {
        const double x = o[0] + t * d[0], y = o[1] + t * d[1];
        if (std::abs(x) > s.hx || std::abs(y) > s.hy) return false;
      }
      hit = {t, index, 0};
      return true;
    }
    case ShapeKind::Sphere: {
      const double a = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const double b = o[0] * d[0] + o[1] * d[1] + o[2] * d[2];
      const double c = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - s.r2;
      const double disc = b * b - a * c;
      if (disc < 0.0) return false;
      const double q = -(b + std::copysign(std::sqrt(disc), b));
      if (q == 0.0) return false;
      double t0 = q / a, t1 = c / q;
      if (t0 > t1) std::swap(t0, t1);
      const double t = t0 > t_min ? t0 : t1;
      if (!(t > t_min && t < t_max)) return false;
      hit = {t, index, 0};
      return true;
    }
    case ShapeKind::Box: {
      double t_near = -std::numeric_limits<double>::infinity(), t_far = std::numeric_limits<double>::infinity();
      int face_near = 0, face_far = 0;
      const double h[3] = {s.hx, s.hy, s.hz};
      for (int i = 0; i < 3; ++i) {
        if (d[i] == 0.0) {
          if (std::abs(o[i]) > h[i]) return false;
          continue;
        }
        const double inv = 1.0 / d[i];
        double ta = (-h[i] - o[i]) * inv, tb = (h[i] - o[i]) * inv;
        int fa = -(i + 1), fb = i + 1;
        if (ta > tb) {
          std::swap(ta, tb);
          std::swap(fa, fb);
        }
        if (ta > t_near) {
          t_near = ta;
          face_near = fa;
        }
        if (tb < t_far) {
          t_far = tb;
          face_far = fb;
        }
        if (t_near > t_far) return false;
      }
      if (t_near > t_min && t_near < t_max) {
        hit = {t_near, index, face_near};
        return true;
      }
      if (t_far > t_min && t_far < t_max && t_near <= t_min) {
        hit = {t_far, index, face_far};
        return true;
      }
      return false;
    }
    case ShapeKind::Cylinder: {
      double best = t_max;
      int face = 0;
      bool found = false;
      const double a = d[0] * d[0] + d[1] * d[1];
      if (a > 0.0) {
        const double b = o[0] * d[0] + o[1] * d[1];
        const double c = o[0] * o[0] + o[1] * o[1] - s.r2;
        const double disc = b * b - a * c;
        if (disc >= 0.0) {
          const double q = -(b + std::copysign(std::sqrt(disc), b));
          if (q != 0.0) {
            const double roots[2] = {q / a, c / q};
            for (double t : roots) {
              if (t > t_min && t < best && std::abs(o[2] + t * d[2]) <= s.hz) {
                best = t;
                face = 0;
                found = true;
              }
            }
          }
        }
      }
      if (d[2] != 0.0) {
        for (int side = -1; side <= 1; side += 2) {
          const double t = (side * s.hz - o[2]) / d[2];
          if (t > t_min && t < best) {
            const double x = o[0] + t * d[0], y = o[1] + t * d[1];
            if (x * x + y * y <= s.r2) {
              best = t;
              face = side;
              found = true;
            }
          }
        }
      }
      if (found) hit = {best, index, face};
      return found;
    }
  }
  return false;
}

}  // namespace oxl::camera::detail
