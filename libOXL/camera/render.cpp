// Rendering of the virtual structured-light camera.
//
// Per pixel of the reference camera: the nearest surface along the pixel's
// ray; the projector lights it unless it faces away, lies outside the
// projector's field or another shape is in the way; a point is measured when
// it is lit, not too steep, the pattern's modulation reaches the contrast
// threshold and it is not overexposed beyond decoding (any exposure of an
// HDR set will do; the most confident one counts). Range noise is added
// along the ray from a counter-based generator keyed by seed and pixel, so
// results do not depend on how rows are spread over threads. Filters and
// thinning follow, then the output transform.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <unordered_set>


#include <opencv2/imgproc.hpp>

#include "camera/parallel.h"
#include "camera/raycast.h"
#include "camera/renderer.h"

namespace oxl::camera {

namespace detail {

PreparedShape PrepareShape(const Shape& shape, const Eigen::Vector3d& offset_world) {
  PreparedShape p;
  p.kind = shape.kind;
  p.source = &shape;
  Eigen::Isometry3d world_from_object = shape.world_from_object;
  world_from_object.translation() += offset_world;
  p.world_from_object_r = world_from_object.linear();
  p.object_from_world_r = p.world_from_object_r.transpose();
  p.object_from_world_t = -(p.object_from_world_r * world_from_object.translation());
  p.centre_world = world_from_object.translation();
  switch (shape.kind) {
    case ShapeKind::Plane:
      p.bound_radius = std::numeric_limits<double>::infinity();
      break;
    case ShapeKind::Board:
      p.hx = std::abs(shape.size.x()) / 2.0;
      p.hy = std::abs(shape.size.y()) / 2.0;
      p.bound_radius = std::hypot(p.hx, p.hy);
      for (const Marker& m : shape.markers)
        p.marker_reach = std::max(p.marker_reach, m.radius * shape.marker_type.r2_to_r0_ratio);
      break;
    case ShapeKind::Box:
      p.hx = std::abs(shape.size.x()) / 2.0;
      p.hy = std::abs(shape.size.y()) / 2.0;
      p.hz = std::abs(shape.size.z()) / 2.0;
      p.bound_radius = std::sqrt(p.hx * p.hx + p.hy * p.hy + p.hz * p.hz);
      break;
    case ShapeKind::Sphere:
      p.r = std::abs(shape.radius);
      p.r2 = p.r * p.r;
      p.bound_radius = p.r;
      break;
    case ShapeKind::Cylinder:
      p.r = std::abs(shape.radius);
      p.r2 = p.r * p.r;
      p.hz = std::abs(shape.size.z()) / 2.0;
      p.bound_radius = std::hypot(p.r, p.hz);
      break;
  }
  const auto positive = [](double v) { return v > 0.0 && std::isfinite(v); };
  const Eigen::Vector3d& size = shape.size;
  switch (shape.kind) {
    case ShapeKind::Plane: p.degenerate = false; break;
    case ShapeKind::Board: p.degenerate = !positive(size.x()) || !positive(size.y()); break;
    case ShapeKind::Box: p.degenerate = !positive(size.x()) || !positive(size.y()) || !positive(size.z()); break;
    case ShapeKind::Sphere: p.degenerate = !positive(shape.radius); break;
    case ShapeKind::Cylinder: p.degenerate = !positive(shape.radius) || !positive(size.z()); break;
  }
  if (!world_from_object.matrix().allFinite()) p.degenerate = true;
  return p;
}

View PrepareView(const Eigen::Isometry3d& world_from_view, const std::vector<PreparedShape>& shapes) {
  View v;
  v.world_from_view_r = world_from_view.linear();
  v.view_from_world_r = v.world_from_view_r.transpose();
  v.origin_world = world_from_view.translation();
  v.view_from_world_t = -(v.view_from_world_r * v.origin_world);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (const PreparedShape& s : shapes) {
    ViewShape vs;
    const Eigen::Vector3d o = s.object_from_world_r * v.origin_world + s.object_from_world_t;
    const Eigen::Matrix3d m = s.object_from_world_r * v.world_from_view_r;
    for (int i = 0; i < 3; ++i) vs.o[i] = o[i];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) vs.m[r * 3 + c] = m(r, c);
    vs.x0 = vs.y0 = -kInf;
    vs.x1 = vs.y1 = kInf;
    if (s.degenerate) {  // bounds that hold no ray
      vs.x0 = vs.y0 = kInf;
      vs.x1 = vs.y1 = -kInf;
      v.shapes.push_back(vs);
      continue;
    }
    const Eigen::Vector3d c = v.view_from_world_r * s.centre_world + v.view_from_world_t;
    const double radius = s.bound_radius * (1.0 + 1e-9) + 1e-6;
    double lo_x = 0.0, hi_x = 0.0, lo_y = 0.0, hi_y = 0.0;
    bool bounded = false;
    if (s.kind == ShapeKind::Box || s.kind == ShapeKind::Board || s.kind == ShapeKind::Cylinder) {
      // The corners of the shape's box, if all lie in front of the view.
      const double ex = s.kind == ShapeKind::Cylinder ? s.r : s.hx;
      const double ey = s.kind == ShapeKind::Cylinder ? s.r : s.hy;
      const double ez = s.hz;
      bounded = true;
      lo_x = lo_y = std::numeric_limits<double>::infinity();
      hi_x = hi_y = -std::numeric_limits<double>::infinity();
      const Eigen::Matrix3d view_from_object = v.view_from_world_r * s.world_from_object_r;
      for (int k = 0; k < 8 && bounded; ++k) {
        const Eigen::Vector3d corner((k & 1) ? ex : -ex, (k & 2) ? ey : -ey, (k & 4) ? ez : -ez);
        const Eigen::Vector3d q = c + view_from_object * corner;
        if (!(q.z() > 1e-3)) {
          bounded = false;
          break;
        }
        lo_x = std::min(lo_x, q.x() / q.z());
        hi_x = std::max(hi_x, q.x() / q.z());
        lo_y = std::min(lo_y, q.y() / q.z());
        hi_y = std::max(hi_y, q.y() / q.z());
      }
    }
    if (!bounded && std::isfinite(radius) && c.z() - radius > 1e-3) {
      // Tangent planes of the bounding sphere through the viewpoint.
      const auto range = [&](double a, double& lo, double& hi) {
        const double dist = std::hypot(a, c.z());
        const double centre = std::atan2(a, c.z()), half = std::asin(std::min(1.0, radius / dist));
        lo = std::tan(centre - half);
        hi = std::tan(centre + half);
      };
      range(c.x(), lo_x, hi_x);
      range(c.y(), lo_y, hi_y);
      bounded = true;
    }
    if (bounded) {
      const auto widen = [](double& lo, double& hi) {
        const double margin = 1e-5 * (1.0 + std::abs(lo) + std::abs(hi));
        lo -= margin;
        hi += margin;
      };
      widen(lo_x, hi_x);
      widen(lo_y, hi_y);
      vs.x0 = static_cast<float>(lo_x);
      vs.x1 = static_cast<float>(hi_x);
      vs.y0 = static_cast<float>(lo_y);
      vs.y1 = static_cast<float>(hi_y);
    }
    v.shapes.push_back(vs);
  }
  return v;
}

}  // namespace detail

namespace {

using detail::Hit;
using detail::PreparedShape;
using detail::View;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Near-Gaussian deviate (mean 0, variance 1, bounded by +-3.47) from a key.
inline double Deviate(std::uint64_t key) {
  const std::uint64_t h = Mix(key);
  const double sum = static_cast<double>(h & 0xffff) + static_cast<double>((h >> 16) & 0xffff) +
                     static_cast<double>((h >> 32) & 0xffff) + static_cast<double>(h >> 48);
  return (sum / 65535.0 - 2.0) * 1.7320508075688772;
}

inline double Luminance(const Eigen::Vector3d& c) { return 0.299 * c.x() + 0.587 * c.y() + 0.114 * c.z(); }

double ProjectorReflectance(const Eigen::Vector3d& c, OXL::ProjectorColor colour) {
  switch (colour) {
    case OXL::ProjectorColor_Red: return c.x();
    case OXL::ProjectorColor_Green: return c.y();
    case OXL::ProjectorColor_Blue: return c.z();
    default: return Luminance(c);
  }
}

// Colour of a shape at an object-frame point (markers printed on boards).
inline const Eigen::Vector3d& SurfaceColour(const PreparedShape& s, double x, double y) {
  const Shape& src = *s.source;
  if (s.kind != ShapeKind::Board || src.markers.empty()) return src.colour;
  const MarkerType& type = src.marker_type;
  for (const Marker& m : src.markers) {
    const double r0 = m.radius, r2 = r0 * type.r2_to_r0_ratio;
    const double dx = x - m.x, dy = y - m.y;
    if (std::abs(dx) > r2 || std::abs(dy) > r2) continue;
    const double rr = dx * dx + dy * dy;
    if (rr < r0 * r0) return src.marker_colour;
    const double r1 = r0 * type.r1_to_r0_ratio;
    if (rr < r1 * r1 || rr >= r2 * r2) return src.colour;
    double angle = std::atan2(dy, dx);
    if (angle < 0.0) angle += 2.0 * std::numbers::pi;
    const int n = std::max(1, type.N);
    int sector = static_cast<int>(angle / (2.0 * std::numbers::pi) * n);
    sector = std::clamp(sector, 0, n - 1);
    return ((static_cast<unsigned>(m.code) >> sector) & 1u) ? src.marker_colour : src.colour;
  }
  return src.colour;
}

struct ExposureScale {
  double modulation;  // grey levels per unit reflectance at full, head-on projector light
  double offset;      // grey levels per unit reflectance from ambient light
};

struct Context {
  const Rig* rig = nullptr;
  const RenderSettings* settings = nullptr;
  std::vector<PreparedShape> shapes;
  std::vector<View> cameras;
  View projector;
  double tan_px = 0.0, tan_py = 0.0;
  std::vector<std::shared_ptr<const RayTable>> rays;
  std::vector<ExposureScale> exposures;  // 3D: single or HDR set
  double image_scale = 0.0;               // 2D grey levels per unit reflectance and light
  double image_projector = 0.0;           // 2D projector light (0 when off)
  std::vector<std::uint8_t> gamma_lut;    // 2D, pre-gamma level * 8 -> byte
  double cos_max_incidence = 0.0;
  double contrast_threshold = 0.0;
  double reference_distance = 600.0;
  std::uint64_t seed_key = 0;
};

// Surfaces seen along a run of rays of one view, in arrays (one entry per
// ray), computed stage by stage so that the work of neighbouring pixels
// overlaps in the processor.
struct Batch {
  int n = 0;
  std::vector<double> x, y;  // ray (x, y, 1) in the view
  std::vector<double> t;     // hit depth (view z)
  std::vector<int> shape, face;
  std::vector<double> wx, wy, wz;  // world point
  std::vector<double> nx, ny, nz;  // world normal, facing the viewer
  std::vector<double> cos_view, range;
  std::vector<double> light;       // projector irradiance relative to head-on at the reference distance
  std::vector<double> px, py, pz;  // projector: normalised x, y and depth
  std::vector<const Eigen::Vector3d*> colour;
  std::vector<double> grey, reflectance;  // reflectance seen in grey and under the projector
  std::vector<std::uint8_t> lit;
  std::vector<std::uint8_t> seen;  // by the other camera
  std::vector<double> ox, oy, oz;  // other camera: normalised x, y and depth

  void Reserve(int count) {
    for (auto* v : {&x, &y, &t, &grey, &reflectance, &wx, &wy, &wz, &nx, &ny, &nz, &cos_view, &range, &light, &px, &py, &pz, &ox, &oy, &oz})
      v->resize(static_cast<size_t>(count));
    shape.resize(static_cast<size_t>(count));
    face.resize(static_cast<size_t>(count));
    colour.resize(static_cast<size_t>(count));
    lit.resize(static_cast<size_t>(count));
    seen.resize(static_cast<size_t>(count));
  }
};

constexpr int kBatch = 256;

// Whether a shape's bounds in a view can hold rays of the box [x0, x1] x [y0, y1]
// (0: none, 1: some, 2: all of them).
inline int Overlap(const detail::ViewShape& vs, double x0, double x1, double y0, double y1) {
  if (x1 < vs.x0 || x0 > vs.x1 || y1 < vs.y0 || y0 > vs.y1) return 0;
  return (x0 >= vs.x0 && x1 <= vs.x1 && y0 >= vs.y0 && y1 <= vs.y1) ? 2 : 1;
}

inline bool InBounds(const detail::ViewShape& vs, double x, double y) {
  const float xf = static_cast<float>(x), yf = static_cast<float>(y);
  return !(xf < vs.x0 || xf > vs.x1 || yf < vs.y0 || yf > vs.y1);
}

// Nearest hits of one shape for the rays [0, n), kept where nearer than t.
template <bool kCheckBounds>
void NearestHits(const PreparedShape& shape, const detail::ViewShape& vs, int index, int n, const double* __restrict x,
                 const double* __restrict y, double* __restrict t, int* __restrict hit_shape, int* __restrict face) {
  for (int i = 0; i < n; ++i) {
    if (kCheckBounds && !InBounds(vs, x[i], y[i])) continue;
    const double d[3] = {vs.m[0] * x[i] + vs.m[1] * y[i] + vs.m[2], vs.m[3] * x[i] + vs.m[4] * y[i] + vs.m[5],
                         vs.m[6] * x[i] + vs.m[7] * y[i] + vs.m[8]};
    Hit h;
    if (detail::Intersect(shape, vs.o, d, 1e-6, t[i], h, index)) {
      t[i] = h.t;
      hit_shape[i] = index;
      face[i] = h.face;
    }
  }
}

// Clears `open[i]` where the shape lies on the ray before depth z[i].
template <bool kCheckBounds>
void Shadows(const PreparedShape& shape, const detail::ViewShape& vs, int index, int n, const double* __restrict x,
             const double* __restrict y, const double* __restrict z, const int* __restrict own,
             std::uint8_t* __restrict open) {
  for (int i = 0; i < n; ++i) {
    if (!open[i] || own[i] == index) continue;
    if (kCheckBounds && !InBounds(vs, x[i], y[i])) continue;
    const double d[3] = {vs.m[0] * x[i] + vs.m[1] * y[i] + vs.m[2], vs.m[3] * x[i] + vs.m[4] * y[i] + vs.m[5],
                         vs.m[6] * x[i] + vs.m[7] * y[i] + vs.m[8]};
    Hit h;
    if (detail::Intersect(shape, vs.o, d, 1e-9 * z[i], z[i] * (1.0 - 1e-9), h, index)) open[i] = 0;
  }
}

// Shadow rays of a view for the entries with open[i] set; (x, y) the
// normalised ray, z the depth of the point, own the point's shape.
void CastShadows(const Context& ctx, const View& view, int n, const double* x, const double* y, const double* z,
                 const int* own, std::uint8_t* open, double x0, double x1, double y0, double y1) {
  if (!(x0 <= x1)) return;  // nothing open
  const int shapes = static_cast<int>(ctx.shapes.size());
  for (int s = 0; s < shapes; ++s) {
    const detail::ViewShape& vs = view.shapes[static_cast<size_t>(s)];
    const int overlap = Overlap(vs, x0, x1, y0, y1);
    if (overlap == 0) continue;
    if (overlap == 2)
      Shadows<false>(ctx.shapes[static_cast<size_t>(s)], vs, s, n, x, y, z, own, open);
    else
      Shadows<true>(ctx.shapes[static_cast<size_t>(s)], vs, s, n, x, y, z, own, open);
  }
}

void TraceBatch(const Context& ctx, int camera, Batch& b) {
  const int n = b.n;
  const View& view = ctx.cameras[static_cast<size_t>(camera)];
  const int shapes = static_cast<int>(ctx.shapes.size());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double* __restrict xs = b.x.data();
  const double* __restrict ys = b.y.data();
  double* __restrict ts = b.t.data();
  int* __restrict hit = b.shape.data();
  int* __restrict faces = b.face.data();
  double bx0 = kInf, bx1 = -kInf, by0 = kInf, by1 = -kInf;
  for (int i = 0; i < n; ++i) {
    ts[i] = kInf;
    hit[i] = -1;
    bx0 = std::min(bx0, xs[i]);
    bx1 = std::max(bx1, xs[i]);
    by0 = std::min(by0, ys[i]);
    by1 = std::max(by1, ys[i]);
  }
  // Nearest surface.
  for (int s = 0; s < shapes; ++s) {
    const detail::ViewShape& vs = view.shapes[static_cast<size_t>(s)];
    const int overlap = Overlap(vs, bx0, bx1, by0, by1);
    if (overlap == 0) continue;
    if (overlap == 2)
      NearestHits<false>(ctx.shapes[static_cast<size_t>(s)], vs, s, n, xs, ys, ts, hit, faces);
    else
      NearestHits<true>(ctx.shapes[static_cast<size_t>(s)], vs, s, n, xs, ys, ts, hit, faces);
  }
  // Point, normal, colour; whether the projector can reach it.
  const Eigen::Matrix3d& r = view.world_from_view_r;
  const Eigen::Vector3d& origin = view.origin_world;
  const View& pv = ctx.projector;
  const Eigen::Matrix3d& pr = pv.view_from_world_r;
  const Eigen::Vector3d& pt = pv.view_from_world_t;
  const Eigen::Vector3d& pc = pv.origin_world;
  double* __restrict wxs = b.wx.data();
  double* __restrict wys = b.wy.data();
  double* __restrict wzs = b.wz.data();
  double* __restrict nxs = b.nx.data();
  double* __restrict nys = b.ny.data();
  double* __restrict nzs = b.nz.data();
  double* __restrict cos_view = b.cos_view.data();
  double* __restrict range = b.range.data();
  double* __restrict light = b.light.data();
  double* __restrict pxs = b.px.data();
  double* __restrict pys = b.py.data();
  double* __restrict pzs = b.pz.data();
  double* __restrict refl_grey = b.grey.data();
  double* __restrict refl_projector = b.reflectance.data();
  const Eigen::Vector3d** __restrict colours = b.colour.data();
  std::uint8_t* __restrict lit = b.lit.data();
  double lx0 = kInf, lx1 = -kInf, ly0 = kInf, ly1 = -kInf;
  const double ref2 = ctx.reference_distance * ctx.reference_distance;
  for (int i = 0; i < n; ++i) {
    lit[i] = 0;
    light[i] = 0.0;
    const int s = hit[i];
    if (s < 0) {
      colours[i] = nullptr;
      refl_grey[i] = refl_projector[i] = 0.0;
      continue;
    }
    const PreparedShape& shape = ctx.shapes[static_cast<size_t>(s)];
    const double x = xs[i], y = ys[i], t = ts[i];
    const double dx = r(0, 0) * x + r(0, 1) * y + r(0, 2), dy = r(1, 0) * x + r(1, 1) * y + r(1, 2),
                 dz = r(2, 0) * x + r(2, 1) * y + r(2, 2);
    const double wx = origin.x() + t * dx, wy = origin.y() + t * dy, wz = origin.z() + t * dz;
    const Eigen::Matrix3d& axes = shape.world_from_object_r;
    double nx, ny, nz;
    switch (shape.kind) {
      case ShapeKind::Sphere: {
        const double k = 1.0 / shape.r;
        nx = (wx - shape.centre_world.x()) * k;
        ny = (wy - shape.centre_world.y()) * k;
        nz = (wz - shape.centre_world.z()) * k;
        break;
      }
      case ShapeKind::Box: {
        const int f = faces[i];
        const int a = std::abs(f) - 1;
        const double sign = f > 0 ? 1.0 : -1.0;
        nx = sign * axes(0, a);
        ny = sign * axes(1, a);
        nz = sign * axes(2, a);
        break;
      }
      case ShapeKind::Cylinder:
        if (faces[i] != 0) {
          const double sign = faces[i] > 0 ? 1.0 : -1.0;
          nx = sign * axes(0, 2);
          ny = sign * axes(1, 2);
          nz = sign * axes(2, 2);
        } else {
          const Eigen::Vector3d rel(wx - shape.centre_world.x(), wy - shape.centre_world.y(), wz - shape.centre_world.z());
          const Eigen::Vector3d radial = (rel - rel.dot(axes.col(2)) * axes.col(2)).normalized();
          nx = radial.x();
          ny = radial.y();
          nz = radial.z();
        }
        break;
      default:  // plane, board
        nx = axes(0, 2);
        ny = axes(1, 2);
        nz = axes(2, 2);
        break;
    }
    double facing_view = nx * dx + ny * dy + nz * dz;
    if (facing_view > 0.0) {
      nx = -nx;
      ny = -ny;
      nz = -nz;
      facing_view = -facing_view;
    }
    const double d_norm = std::sqrt(x * x + y * y + 1.0);
    wxs[i] = wx;
    wys[i] = wy;
    wzs[i] = wz;
    nxs[i] = nx;
    nys[i] = ny;
    nzs[i] = nz;
    cos_view[i] = -facing_view / d_norm;
    range[i] = t * d_norm;
    if (shape.kind == ShapeKind::Board && !shape.source->markers.empty()) {
      const double rx = wx - shape.centre_world.x(), ry = wy - shape.centre_world.y(), rz = wz - shape.centre_world.z();
      const Eigen::Vector3d& c = SurfaceColour(shape, rx * axes(0, 0) + ry * axes(1, 0) + rz * axes(2, 0),
                                               rx * axes(0, 1) + ry * axes(1, 1) + rz * axes(2, 1));
      colours[i] = &c;
      const bool marker = &c != &shape.source->colour;
      refl_grey[i] = marker ? shape.marker_grey : shape.grey;
      refl_projector[i] = marker ? shape.marker_reflectance : shape.reflectance;
    } else {
      colours[i] = &shape.source->colour;
      refl_grey[i] = shape.grey;
      refl_projector[i] = shape.reflectance;
    }
    const double qx = pr(0, 0) * wx + pr(0, 1) * wy + pr(0, 2) * wz + pt.x();
    const double qy = pr(1, 0) * wx + pr(1, 1) * wy + pr(1, 2) * wz + pt.y();
    const double qz = pr(2, 0) * wx + pr(2, 1) * wy + pr(2, 2) * wz + pt.z();
    const double lx = pc.x() - wx, ly = pc.y() - wy, lz = pc.z() - wz;
    const double facing = nx * lx + ny * ly + nz * lz;
    if (qz > 0.0 && std::abs(qx) <= ctx.tan_px * qz && std::abs(qy) <= ctx.tan_py * qz && facing > 0.0) {
      lit[i] = 1;
      const double inv = 1.0 / qz;
      const double px = qx * inv, py = qy * inv;
      pxs[i] = px;
      pys[i] = py;
      pzs[i] = qz;
      lx0 = std::min(lx0, px);
      lx1 = std::max(lx1, px);
      ly0 = std::min(ly0, py);
      ly1 = std::max(ly1, py);
      // cos(incidence) * (reference distance / distance)^2
      const double dist2 = lx * lx + ly * ly + lz * lz;
      light[i] = facing * ref2 / (dist2 * std::sqrt(dist2));
    }
  }
  // Shadows: anything between the projector and the point.
  CastShadows(ctx, pv, n, pxs, pys, pzs, hit, lit, lx0, lx1, ly0, ly1);
  for (int i = 0; i < n; ++i)
    if (!lit[i]) light[i] = 0.0;
}

// Whether camera `camera` sees the batch's points (in its image, facing it,
// unoccluded); only entries with `b.seen[i]` set on entry are examined.
void SeenBatch(const Context& ctx, int camera, Batch& b) {
  const int n = b.n;
  const View& v = ctx.cameras[static_cast<size_t>(camera)];
  const Intrinsics& in = ctx.rig->cameras[static_cast<size_t>(camera)].intrinsics;
  const Eigen::Matrix3d& r = v.view_from_world_r;
  const Eigen::Vector3d& t = v.view_from_world_t;
  const Eigen::Vector3d& c = v.origin_world;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double x0 = kInf, x1 = -kInf, y0 = kInf, y1 = -kInf;
  for (int i = 0; i < n; ++i) {
    if (!b.seen[i]) continue;
    b.seen[i] = 0;
    const double wx = b.wx[i], wy = b.wy[i], wz = b.wz[i];
    const double qz = r(2, 0) * wx + r(2, 1) * wy + r(2, 2) * wz + t.z();
    if (!(qz > 0.0)) continue;
    const double lx = c.x() - wx, ly = c.y() - wy, lz = c.z() - wz;
    const double facing = b.nx[i] * lx + b.ny[i] * ly + b.nz[i] * lz;
    if (facing <= 0.0 || facing * facing < ctx.cos_max_incidence * ctx.cos_max_incidence * (lx * lx + ly * ly + lz * lz))
      continue;
    const double qx = r(0, 0) * wx + r(0, 1) * wy + r(0, 2) * wz + t.x();
    const double qy = r(1, 0) * wx + r(1, 1) * wy + r(1, 2) * wz + t.y();
    const Eigen::Vector2d p = in.Project({qx, qy, qz});
    if (!(p.x() >= -0.5 && p.x() < in.width - 0.5 && p.y() >= -0.5 && p.y() < in.height - 0.5)) continue;
    b.seen[i] = 1;
    const double ox = qx / qz, oy = qy / qz;
    b.ox[i] = ox;
    b.oy[i] = oy;
    b.oz[i] = qz;
    x0 = std::min(x0, ox);
    x1 = std::max(x1, ox);
    y0 = std::min(y0, oy);
    y1 = std::max(y1, oy);
  }
  CastShadows(ctx, v, n, b.ox.data(), b.oy.data(), b.oz.data(), b.shape.data(), b.seen.data(), x0, x1, y0, y1);
}

inline std::uint8_t ImageLevel(const std::uint8_t* lut, double level) {
  // The table has 8 entries per grey level over [0, 255]; NaN counts as dark.
  const double i = level * 8.0 + 0.5;
  return lut[i >= 2040.0 ? 2040 : i > 0.0 ? static_cast<int>(i) : 0];
}

// The 2D pixels of a batch (black where nothing is hit) into out[0 .. n * channels).
void ShadeBatch(const Context& ctx, const Batch& b, int channels, std::uint64_t noise_key, std::uint8_t* __restrict out) {
  const int n = b.n;
  const std::uint8_t* lut = ctx.gamma_lut.data();
  const double ambient = ctx.rig->radiometry.ambient, projector = ctx.image_projector, scale = ctx.image_scale;
  const double noise_scale = ctx.settings->noise_scale;
  const bool noisy = noise_scale > 0.0;
  for (int i = 0; i < n; ++i) {
    const double exposure = b.shape[i] < 0 ? 0.0 : scale * (ambient + projector * b.light[i]);
    const double noise = noisy ? noise_scale * Deviate(noise_key + static_cast<std::uint64_t>(i)) : 0.0;
    if (channels == 1) {
      out[i] = ImageLevel(lut, exposure * b.grey[i] + noise);
    } else if (b.shape[i] < 0) {
      out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = ImageLevel(lut, noise);
    } else {
      const Eigen::Vector3d& c = *b.colour[i];
      out[3 * i] = ImageLevel(lut, exposure * c.z() + noise);
      out[3 * i + 1] = ImageLevel(lut, exposure * c.y() + noise);
      out[3 * i + 2] = ImageLevel(lut, exposure * c.x() + noise);
    }
  }
}

// The pattern data of a batch into entries [first, first + n) of `p`.
void PatternBatch(const Context& ctx, const Batch& b, PatternData& p, size_t first) {
  const ExposureScale& e = ctx.exposures.front();
  const double column_scale = 0.5 / ctx.tan_px * ctx.rig->projector.columns;
  const double column_offset = 0.5 * ctx.rig->projector.columns - 0.5;
  float* __restrict column = p.column.data() + first;
  std::uint8_t* __restrict offset = p.offset.data() + first;
  std::uint8_t* __restrict modulation = p.modulation.data() + first;
  for (int i = 0; i < b.n; ++i) {
    const double refl = b.reflectance[i];
    const double dark = std::min(255.0, e.offset * refl);
    const double bright = std::min(255.0, e.offset * refl + e.modulation * refl * b.light[i]);
    column[i] = b.lit[i] ? static_cast<float>(b.px[i] * column_scale + column_offset)
                         : std::numeric_limits<float>::quiet_NaN();
    modulation[i] = static_cast<std::uint8_t>(bright - dark + 0.5);
    offset[i] = static_cast<std::uint8_t>(dark + 0.5);
  }
}

// Loads the rays of pixels [u0, u0 + count) of row v into the batch.
inline void LoadRays(const float* rays, int w, int v, int u0, int count, Batch& b) {
  b.n = count;
  const float* r = rays + (static_cast<size_t>(v) * w + u0) * 2;
  for (int i = 0; i < count; ++i) {
    b.x[i] = r[2 * i];
    b.y[i] = r[2 * i + 1];
  }
}

void ResizePattern(PatternData& p, size_t n) {
  p.column.resize(n);
  p.offset.resize(n);
  p.modulation.resize(n);
}

Context MakeContext(const Scene& scene, const Rig& rig, const RenderSettings& settings, const Eigen::Vector3d& offset) {
  Context ctx;
  ctx.rig = &rig;
  ctx.settings = &settings;
  for (const Shape& s : scene.shapes) {
    PreparedShape p = detail::PrepareShape(s, offset);
    p.grey = Luminance(s.colour);
    p.reflectance = ProjectorReflectance(s.colour, settings.projector_colour);
    p.marker_grey = Luminance(s.marker_colour);
    p.marker_reflectance = ProjectorReflectance(s.marker_colour, settings.projector_colour);
    ctx.shapes.push_back(p);
  }
  for (const CameraModel& c : rig.cameras) {
    ctx.cameras.push_back(detail::PrepareView(c.world_from_camera, ctx.shapes));
    if (c.rays && c.rays->intrinsics == c.intrinsics)
      ctx.rays.push_back(c.rays);
    else
      ctx.rays.push_back(MakeRayTable(c.intrinsics));
  }
  ctx.projector = detail::PrepareView(rig.projector.world_from_projector, ctx.shapes);
  const double k = std::numbers::pi / 360.0;
  ctx.tan_px = std::tan(std::clamp(rig.projector.fov_x_deg, 0.1, 179.0) * k);
  ctx.tan_py = std::tan(std::clamp(rig.projector.fov_y_deg, 0.1, 179.0) * k);
  const Radiometry& radio = rig.radiometry;
  ctx.reference_distance = radio.reference_distance_mm;
  ctx.cos_max_incidence = std::cos(std::clamp(radio.max_incidence_deg, 0.0, 90.0) * std::numbers::pi / 180.0);
  const auto amplification = [](double gain_db) { return std::pow(10.0, std::clamp(gain_db, -100.0, 100.0) / 20.0); };
  const auto add = [&](const Exposure& e) {
    const double g = radio.sensor_response * std::max(0.0, e.exposure_ms) * amplification(e.gain_db);
    ctx.exposures.push_back({g * std::clamp(e.brightness, 0, 240) / 240.0, g * radio.ambient});
  };
  if (settings.hdr_3d.size() >= 2) {
    for (const Exposure& e : settings.hdr_3d) add(e);
  } else {
    add(settings.exposure_3d);
  }
  const Exposure& e2 = settings.exposure_2d;
  ctx.image_scale = radio.sensor_response * std::max(0.0, e2.exposure_ms) * amplification(e2.gain_db);
  ctx.image_projector = settings.projector_for_2d ? std::clamp(e2.brightness, 0, 240) / 240.0 : 0.0;
  const double gamma = e2.gamma > 0.0 && std::isfinite(e2.gamma) ? e2.gamma : 1.0;
  ctx.gamma_lut.resize(255 * 8 + 1);
  for (size_t i = 0; i < ctx.gamma_lut.size(); ++i) {
    const double level = 255.0 * std::pow(static_cast<double>(i) / (255.0 * 8.0), 1.0 / gamma);
    ctx.gamma_lut[i] = static_cast<std::uint8_t>(std::clamp(level + 0.5, 0.0, 255.0));
  }
  ctx.contrast_threshold = std::max(0, settings.contrast_threshold) *
                           (settings.capture_mode == OXL::CaptureMode_Robust ? 0.5 : 1.0);
  ctx.seed_key = Mix(settings.seed ^ 0x5eedull);
  return ctx;
}

// Image of one camera, rows [row0, row1) into `image` (row 0 = row0).
void ImagePass(const Context& ctx, int camera, int row0, int row1, std::vector<std::uint8_t>& image,
               PatternData* pattern, std::uint64_t stream) {
  const Intrinsics& in = ctx.rig->cameras[static_cast<size_t>(camera)].intrinsics;
  const int w = in.width, channels = ctx.rig->colour ? 3 : 1;
  const float* rays = ctx.rays[static_cast<size_t>(camera)]->xy.data();
  image.resize(static_cast<size_t>(w) * (row1 - row0) * channels);
  if (pattern) ResizePattern(*pattern, static_cast<size_t>(w) * (row1 - row0));
  const std::uint64_t key = ctx.seed_key ^ Mix(stream);
  ParallelRows(row1 - row0, [&](int b0, int b1) {
    Batch b;
    b.Reserve(kBatch);
    for (int r = b0; r < b1; ++r) {
      const int v = row0 + r;
      for (int u0 = 0; u0 < w; u0 += kBatch) {
        LoadRays(rays, w, v, u0, std::min(kBatch, w - u0), b);
        TraceBatch(ctx, camera, b);
        const size_t pix = static_cast<size_t>(v) * w + u0;
        const size_t out = static_cast<size_t>(r) * w + u0;
        ShadeBatch(ctx, b, channels, key + pix, image.data() + out * channels);
        if (pattern) PatternBatch(ctx, b, *pattern, out);
      }
    }
  });
}

void Invalidate(Frame& f, size_t i) {
  f.points[3 * i] = f.points[3 * i + 1] = f.points[3 * i + 2] = kNaN;
  f.depth[i] = kNaN;
  f.confidence[i] = 0.0;
  if (!f.normals.empty()) f.normals[3 * i] = f.normals[3 * i + 1] = f.normals[3 * i + 2] = kNaN;
}

// Depth filters on the reference-camera z (valid pixels only); points follow.
void FilterDepth(const Context& ctx, Frame& f, int row0) {
  const RenderSettings& st = *ctx.settings;
  const int w = f.width, h = f.height;
  if (st.smoothness == Smoothness::Off && st.bilateral_kernel <= 0) return;
  cv::Mat z(h, w, CV_32F);
  for (int v = 0; v < h; ++v) {
    float* row = z.ptr<float>(v);
    for (int u = 0; u < w; ++u) {
      const double d = f.depth[static_cast<size_t>(v) * w + u];
      row[u] = std::isnan(d) ? 0.0f : static_cast<float>(d);
    }
  }
  const double sigma_noise = DepthNoiseSigma(*ctx.rig, st, ctx.reference_distance);
  const double auto_depth_sigma = 2.0 + 6.0 * sigma_noise;
  if (st.smoothness != Smoothness::Off) {
    const int level = static_cast<int>(st.smoothness);
    const int diameter = level == 1 ? 3 : level == 2 ? 5 : 9;
    const double base = st.smooth_sigma > 0.0 && std::isfinite(st.smooth_sigma) ? st.smooth_sigma : 1.75;
    const double space = base * (level == 1 ? 0.6 : level == 2 ? 1.0 : 1.6);
    cv::Mat out;
    cv::bilateralFilter(z, out, diameter, auto_depth_sigma, space);
    z = out;
  }
  if (st.bilateral_kernel > 0) {
    const double depth_sigma = st.bilateral_depth_sigma > 0.0 && std::isfinite(st.bilateral_depth_sigma)
                                   ? st.bilateral_depth_sigma
                                   : auto_depth_sigma;
    const double space_sigma = st.bilateral_space_sigma > 0.0 && std::isfinite(st.bilateral_space_sigma)
                                   ? st.bilateral_space_sigma
                                   : std::max(0.5, st.bilateral_kernel / 2.0);
    cv::Mat out;
    cv::bilateralFilter(z, out, st.bilateral_kernel, depth_sigma, space_sigma);
    z = out;
  }
  const float* rays = ctx.rays[static_cast<size_t>(f.reference_camera)]->xy.data();
  for (int v = 0; v < h; ++v) {
    const float* row = z.ptr<float>(v);
    for (int u = 0; u < w; ++u) {
      const size_t i = static_cast<size_t>(v) * w + u;
      if (std::isnan(f.depth[i])) continue;
      const double zz = row[u];
      const size_t pix = static_cast<size_t>(v + row0) * w + u;
      f.depth[i] = zz;
      f.points[3 * i] = zz * rays[2 * pix];
      f.points[3 * i + 1] = zz * rays[2 * pix + 1];
      f.points[3 * i + 2] = zz;
    }
  }
}

// Drops points near depth jumps.
void RemoveEdges(const Context& ctx, Frame& f) {
  const int n = ctx.settings->edge_removal_pixels;
  if (n <= 0) return;
  const int w = f.width, h = f.height;
  const double fx = ctx.rig->cameras[static_cast<size_t>(f.reference_camera)].intrinsics.fx;
  cv::Mat jumps = cv::Mat::zeros(h, w, CV_8U);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const double z = f.depth[static_cast<size_t>(v) * w + u];
      if (std::isnan(z)) continue;
      const double limit = std::max(2.0, 20.0 * z / fx);
      const int nu[2] = {u + 1, u}, nv[2] = {v, v + 1};
      for (int k = 0; k < 2; ++k) {
        if (nu[k] >= w || nv[k] >= h) continue;
        const double z2 = f.depth[static_cast<size_t>(nv[k]) * w + nu[k]];
        if (!std::isnan(z2) && std::abs(z2 - z) > limit) {
          jumps.at<std::uint8_t>(v, u) = 1;
          jumps.at<std::uint8_t>(nv[k], nu[k]) = 1;
        }
      }
    }
  }
  cv::Mat grown;
  cv::dilate(jumps, grown, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * n + 1, 2 * n + 1)));
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u)
      if (grown.at<std::uint8_t>(v, u)) Invalidate(f, static_cast<size_t>(v) * w + u);
}

// Outlier removal (see RenderSettings).
void RemoveNoise(const Context& ctx, Frame& f) {
  const RenderSettings& st = *ctx.settings;
  const bool manual = st.noise_removal_distance > 0.0 && std::isfinite(st.noise_removal_distance);
  if (!manual && !st.auto_noise_removal) return;
  const int w = f.width, h = f.height;
  const double fx = ctx.rig->cameras[static_cast<size_t>(f.reference_camera)].intrinsics.fx;
  const double sigma = DepthNoiseSigma(*ctx.rig, st, ctx.reference_distance);
  std::vector<std::uint8_t> drop(static_cast<size_t>(w) * h, 0);
  const double* depth = f.depth.data();
  const double* points = f.points.data();
  if (!manual) {
    // Automatic: a point needs two of its four direct neighbours at a depth
    // the surface could reach (steep surfaces included).
    ParallelRows(h, [&](int r0, int r1) {
      for (int v = r0; v < r1; ++v) {
        for (int u = 0; u < w; ++u) {
          const size_t i = static_cast<size_t>(v) * w + u;
          const double z = depth[i];
          if (std::isnan(z)) continue;
          const double limit = 12.0 * z / fx + 6.0 * sigma;
          int count = 0;
          if (u > 0) count += std::abs(depth[i - 1] - z) <= limit;  // NaN compares false
          if (u + 1 < w) count += std::abs(depth[i + 1] - z) <= limit;
          if (v > 0) count += std::abs(depth[i - w] - z) <= limit;
          if (v + 1 < h) count += std::abs(depth[i + w] - z) <= limit;
          drop[i] = count < 2;
        }
      }
    });
  } else {
    // Manual: enough points of the neighbourhood within the distance.
    const int need = std::max(0, st.noise_removal_points);
    int radius = 1;
    while (radius < 5 && (2 * radius + 1) * (2 * radius + 1) - 1 < need) ++radius;
    const double limit2 = st.noise_removal_distance * st.noise_removal_distance;
    ParallelRows(h, [&](int r0, int r1) {
      for (int v = r0; v < r1; ++v) {
        for (int u = 0; u < w; ++u) {
          const size_t i = static_cast<size_t>(v) * w + u;
          if (std::isnan(depth[i])) continue;
          const double* p = points + 3 * i;
          int count = 0;
          for (int dv = std::max(-radius, -v); dv <= std::min(radius, h - 1 - v) && count < need; ++dv) {
            for (int du = std::max(-radius, -u); du <= std::min(radius, w - 1 - u); ++du) {
              if (du == 0 && dv == 0) continue;
              const double* q = points + 3 * (i + static_cast<std::ptrdiff_t>(dv) * w + du);
              const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
              count += dx * dx + dy * dy + dz * dz <= limit2;  // NaN compares false
            }
          }
          drop[i] = count < need;
        }
      }
    });
  }
  ParallelRows(h, [&](int r0, int r1) {
    for (size_t i = static_cast<size_t>(r0) * w; i < static_cast<size_t>(r1) * w; ++i)
      if (drop[i]) Invalidate(f, i);
  });
}

void Downsample(const RenderSettings& st, Frame& f) {
  const double d = st.downsample_distance;
  if (!(d > 0.0) || !std::isfinite(d)) return;
  std::unordered_set<std::uint64_t> cells;
  cells.reserve(static_cast<size_t>(f.valid_points) + 16);
  const size_t n = static_cast<size_t>(f.width) * f.height;
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(f.depth[i])) continue;
    std::uint64_t key = 0;
    for (int k = 0; k < 3; ++k) {
      const double c = std::floor(f.points[3 * i + k] / d);
      const std::int64_t clamped = static_cast<std::int64_t>(std::clamp(c, -1048576.0, 1048575.0)) + 1048576;
      key = (key << 21) | static_cast<std::uint64_t>(clamped);
    }
    if (!cells.insert(key).second) Invalidate(f, i);
  }
}

Frame RenderImpl(const Scene& scene, const Rig& rig, const RenderSettings& settings, int row0, int rows,
                 const Eigen::Vector3d& offset_world, std::uint64_t stream_salt) {
  Frame f;
  const int cams = rig.CameraCount();
  if (cams <= 0) return f;
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  const Intrinsics& in = rig.cameras[static_cast<size_t>(ref)].intrinsics;
  if (in.width <= 0 || in.height <= 0) return f;
  row0 = std::clamp(row0, 0, in.height);
  rows = std::clamp(rows, 0, in.height - row0);
  const Context ctx = MakeContext(scene, rig, settings, offset_world);
  const int w = in.width;
  f.width = w;
  f.height = rows;
  f.reference_camera = ref;
  f.channels = rig.colour ? 3 : 1;
  f.images.resize(static_cast<size_t>(cams));
  f.capture_time_factor = CaptureTimeFactor(settings);
  const size_t n = static_cast<size_t>(w) * rows;

  if (!settings.enable_3d) {
    if (settings.enable_2d) ImagePass(ctx, ref, row0, row0 + rows, f.images[static_cast<size_t>(ref)], nullptr, stream_salt + 1 + ref);
    return f;
  }

  f.points.resize(n * 3);
  f.depth.resize(n);
  f.confidence.resize(n);
  if (settings.calc_normals) f.normals.resize(n * 3);
  if (settings.enable_2d) f.images[static_cast<size_t>(ref)].resize(n * f.channels);
  if (settings.keep_pattern_data) {
    f.patterns.resize(static_cast<size_t>(cams));
    ResizePattern(f.patterns[static_cast<size_t>(ref)], n);
  }
  const int other = cams == 2 ? 1 - ref : -1;
  const bool want_corr = cams == 2 && ref == 0 && settings.correspondence;
  const bool check_other = other >= 0 && (settings.require_all_cameras || want_corr);
  std::vector<std::uint8_t> seen(check_other ? n : 0, 0);

  OXL::ROI roi = settings.roi;
  int rx0 = 0, ry0 = 0, rx1 = w, ry1 = in.height;
  if (roi.width > 0 && roi.height > 0) {
    rx0 = std::clamp(roi.x, 0, w);
    ry0 = std::clamp(roi.y, 0, in.height);
    rx1 = std::clamp(roi.x + std::min(roi.width, w), 0, w);
    ry1 = std::clamp(roi.y + std::min(roi.height, in.height), 0, in.height);
  }
  const Eigen::Matrix3d cam_from_world = ctx.cameras[static_cast<size_t>(ref)].view_from_world_r;
  const float* rays = ctx.rays[static_cast<size_t>(ref)]->xy.data();
  const std::uint64_t depth_key = ctx.seed_key ^ Mix(stream_salt);
  const double sigma_at_1mm = DepthNoiseSigma(rig, settings, 1.0);
  const std::uint64_t image_key = ctx.seed_key ^ Mix(stream_salt + 1 + ref);

  std::uint8_t* image = settings.enable_2d ? f.images[static_cast<size_t>(ref)].data() : nullptr;
  PatternData* pattern = settings.keep_pattern_data ? &f.patterns[static_cast<size_t>(ref)] : nullptr;
  const double saturation = rig.radiometry.saturation_limit * 255.0;
  ParallelRows(rows, [&](int b0, int b1) {
    Batch b;
    b.Reserve(kBatch);
    double confidence[kBatch];
    for (int r = b0; r < b1; ++r) {
      const int v = row0 + r;
      const bool row_in_roi = v >= ry0 && v < ry1;
      for (int u0 = 0; u0 < w; u0 += kBatch) {
        LoadRays(rays, w, v, u0, std::min(kBatch, w - u0), b);
        TraceBatch(ctx, ref, b);
        const size_t pix0 = static_cast<size_t>(v) * w + u0;
        const size_t out0 = static_cast<size_t>(r) * w + u0;
        if (image) ShadeBatch(ctx, b, f.channels, image_key + pix0, image + out0 * f.channels);
        if (pattern) PatternBatch(ctx, b, *pattern, out0);
        bool any_other = false;
        for (int k = 0; k < b.n; ++k) {
          const int u = u0 + k;
          bool valid = b.lit[k] && row_in_roi && u >= rx0 && u < rx1 && b.cos_view[k] >= ctx.cos_max_incidence;
          double best = 0.0;
          if (valid) {
            const double refl = b.reflectance[k];
            valid = false;
            for (const ExposureScale& e : ctx.exposures) {
              const double dark = e.offset * refl, swing = e.modulation * refl * b.light[k];
              const double bright = dark + swing;
              if (swing < ctx.contrast_threshold || bright > saturation) continue;
              const double modulation = std::min(bright, 255.0) - std::min(dark, 255.0);
              double c = modulation / (modulation + 24.0) * (0.25 + 0.75 * b.cos_view[k]);
              if (bright > 255.0) c *= 255.0 / bright;
              if (c > best) best = c;
              valid = true;
            }
            if (valid && best < settings.confidence_threshold) valid = false;
          }
          confidence[k] = valid ? std::min(1.0, best) : -1.0;
          b.seen[k] = valid && check_other;
          any_other = any_other || b.seen[k];
        }
        if (any_other) SeenBatch(ctx, other, b);
        for (int k = 0; k < b.n; ++k) {
          const size_t pix = static_cast<size_t>(v) * w + u0 + k;
          const size_t i = static_cast<size_t>(r) * w + u0 + k;
          bool valid = confidence[k] >= 0.0;
          if (check_other) {
            seen[i] = valid && b.seen[k];
            if (settings.require_all_cameras && !b.seen[k]) valid = false;
          }
          if (!valid) {
            f.points[3 * i] = f.points[3 * i + 1] = f.points[3 * i + 2] = kNaN;
            f.depth[i] = kNaN;
            f.confidence[i] = 0.0;
            if (settings.calc_normals) f.normals[3 * i] = f.normals[3 * i + 1] = f.normals[3 * i + 2] = kNaN;
            continue;
          }
          double z = b.t[k];
          // Range noise along the ray; sigma grows with the square of the range.
          if (sigma_at_1mm > 0.0) z *= 1.0 + sigma_at_1mm * b.range[k] * Deviate(depth_key + pix);
          f.points[3 * i] = z * b.x[k];
          f.points[3 * i + 1] = z * b.y[k];
          f.points[3 * i + 2] = z;
          f.depth[i] = z;
          f.confidence[i] = confidence[k];
          if (settings.calc_normals) {
            const Eigen::Vector3d nc = cam_from_world * Eigen::Vector3d(b.nx[k], b.ny[k], b.nz[k]);
            f.normals[3 * i] = nc.x();
            f.normals[3 * i + 1] = nc.y();
            f.normals[3 * i + 2] = nc.z();
          }
        }
      }
    }
  });

  if (other >= 0 && settings.images_all_cameras && settings.enable_2d && rows == in.height && row0 == 0) {
    PatternData* p = settings.keep_pattern_data ? &f.patterns[static_cast<size_t>(other)] : nullptr;
    const Intrinsics& oin = rig.cameras[static_cast<size_t>(other)].intrinsics;
    ImagePass(ctx, other, 0, oin.height, f.images[static_cast<size_t>(other)], p, stream_salt + 1 + other);
  }

  FilterDepth(ctx, f, row0);
  RemoveEdges(ctx, f);
  RemoveNoise(ctx, f);

  if (want_corr) {
    f.correspondence.resize(n * 2);
    const auto& c0 = rig.cameras[0];
    const auto& c1 = rig.cameras[1];
    const Eigen::Isometry3d c1_from_c0 = c1.world_from_camera.inverse() * c0.world_from_camera;
    ParallelRows(rows, [&](int b0, int b1) {
      for (size_t i = static_cast<size_t>(b0) * w; i < static_cast<size_t>(b1) * w; ++i) {
        if (std::isnan(f.depth[i]) || !seen[i]) {
          f.correspondence[2 * i] = f.correspondence[2 * i + 1] = kNaN;
          continue;
        }
        const Eigen::Vector3d p(f.points[3 * i], f.points[3 * i + 1], f.points[3 * i + 2]);
        const Eigen::Vector2d px = c1.intrinsics.Project(c1_from_c0 * p);
        f.correspondence[2 * i] = px.x();
        f.correspondence[2 * i + 1] = px.y();
      }
    });
  }

  // Output frame: coordinate camera, sweep offset undone, custom transform.
  const int coord = settings.coordinate_camera < 0 ? ref : std::clamp(settings.coordinate_camera, 0, cams - 1);
  Eigen::Isometry3d out_from_ref = rig.cameras[static_cast<size_t>(coord)].world_from_camera.inverse() *
                                   rig.cameras[static_cast<size_t>(ref)].world_from_camera;
  Eigen::Matrix4d transform = settings.custom_transform * out_from_ref.matrix();
  if (offset_world.squaredNorm() > 0.0) {
    // Points were taken with the scene moved by the offset: move them back.
    Eigen::Matrix4d back = Eigen::Matrix4d::Identity();
    back.block<3, 1>(0, 3) = -(cam_from_world * offset_world);
    transform = transform * back;
  }
  const bool identity = transform == Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d normal_map = transform.block<3, 3>(0, 0).inverse().transpose();
  const bool finite_transform = transform.allFinite();
  ParallelRows(rows, [&](int b0, int b1) {
    for (size_t i = static_cast<size_t>(b0) * w; i < static_cast<size_t>(b1) * w; ++i) {
      if (std::isnan(f.depth[i])) continue;
      if (!identity) {
        const Eigen::Vector4d p(f.points[3 * i], f.points[3 * i + 1], f.points[3 * i + 2], 1.0);
        const Eigen::Vector4d q = transform * p;
        const double wq = q.w() != 0.0 && finite_transform ? q.w() : kNaN;
        for (int k = 0; k < 3; ++k) f.points[3 * i + k] = q[k] / wq;
        if (!f.normals.empty()) {
          const Eigen::Vector3d nn =
              (normal_map * Eigen::Vector3d(f.normals[3 * i], f.normals[3 * i + 1], f.normals[3 * i + 2])).normalized();
          for (int k = 0; k < 3; ++k) f.normals[3 * i + k] = nn[k];
        }
        f.depth[i] = f.points[3 * i + 2];
      }
      const double z = f.depth[i];
      if (!(z >= settings.truncate_z_min && z <= settings.truncate_z_max)) Invalidate(f, i);
    }
  });
  f.valid_points = 0;
  for (size_t i = 0; i < n; ++i) f.valid_points += std::isnan(f.depth[i]) ? 0 : 1;
  if (settings.downsample_distance > 0.0) {
    Downsample(settings, f);
    f.valid_points = 0;
    for (size_t i = 0; i < n; ++i) f.valid_points += std::isnan(f.depth[i]) ? 0 : 1;
  }
  if (want_corr) {
    for (size_t i = 0; i < n; ++i)
      if (std::isnan(f.depth[i])) f.correspondence[2 * i] = f.correspondence[2 * i + 1] = kNaN;
  }
  return f;
}

}  // namespace

Frame Render(const Scene& scene, const Rig& rig, const RenderSettings& settings) {
  const int cams = rig.CameraCount();
  if (cams <= 0) return {};
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  return RenderImpl(scene, rig, settings, 0, rig.cameras[static_cast<size_t>(ref)].intrinsics.height,
                    Eigen::Vector3d::Zero(), 0);
}

std::vector<std::uint8_t> Render2D(const Scene& scene, const Rig& rig, const RenderSettings& settings, int camera) {
  if (camera < 0 || camera >= rig.CameraCount()) return {};
  const Intrinsics& in = rig.cameras[static_cast<size_t>(camera)].intrinsics;
  if (in.width <= 0 || in.height <= 0) return {};
  const Context ctx = MakeContext(scene, rig, settings, Eigen::Vector3d::Zero());
  std::vector<std::uint8_t> image;
  ImagePass(ctx, camera, 0, in.height, image, nullptr, 1 + static_cast<std::uint64_t>(camera));
  return image;
}

Frame RenderLineScanBand(const Scene& scene, const Rig& rig, const RenderSettings& settings, double sweep_position_mm,
                         int band_rows) {
  const int cams = rig.CameraCount();
  if (cams <= 0 || band_rows <= 0 || !std::isfinite(sweep_position_mm)) return {};
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  const int h = rig.cameras[static_cast<size_t>(ref)].intrinsics.height;
  band_rows = std::min(band_rows, h);
  const int row0 = (h - band_rows) / 2;
  Eigen::Vector3d direction = rig.scan_direction;
  if (!(direction.norm() > 0.0) || !direction.allFinite()) direction = Eigen::Vector3d::UnitY();
  std::uint64_t salt;
  std::memcpy(&salt, &sweep_position_mm, sizeof salt);
  RenderSettings band = settings;
  band.images_all_cameras = false;
  return RenderImpl(scene, rig, band, row0, band_rows, direction.normalized() * sweep_position_mm, Mix(salt) << 4);
}

std::vector<std::vector<std::uint8_t>> EncodePatternImages(const Frame& frame, int camera) {
  std::vector<std::vector<std::uint8_t>> out;
  if (camera < 0 || static_cast<size_t>(camera) >= frame.patterns.size()) return out;
  const PatternData& p = frame.patterns[static_cast<size_t>(camera)];
  const size_t n = p.column.size();
  if (n == 0 || p.offset.size() != n || p.modulation.size() != n) return out;
  constexpr int kGrayBits = 11;
  constexpr double kFringePeriod = 16.0;
  for (int bit = kGrayBits - 1; bit >= 0; --bit) {
    std::vector<std::uint8_t> image(n);
    for (size_t i = 0; i < n; ++i) {
      const float c = p.column[i];
      unsigned on = 0;
      if (!std::isnan(c)) {
        const unsigned column = static_cast<unsigned>(std::clamp(std::lround(c), 0l, (1l << kGrayBits) - 1));
        on = ((column ^ (column >> 1)) >> bit) & 1u;
      }
      image[i] = static_cast<std::uint8_t>(std::min(255, p.offset[i] + static_cast<int>(on) * p.modulation[i]));
    }
    out.push_back(std::move(image));
  }
  for (int k = 0; k < 4; ++k) {
    std::vector<std::uint8_t> image(n);
    for (size_t i = 0; i < n; ++i) {
      const float c = p.column[i];
      double level = p.offset[i];
      if (!std::isnan(c))
        level += p.modulation[i] * (0.5 + 0.5 * std::cos(2.0 * std::numbers::pi * c / kFringePeriod + k * std::numbers::pi / 2.0));
      image[i] = static_cast<std::uint8_t>(std::clamp(level + 0.5, 0.0, 255.0));
    }
    out.push_back(std::move(image));
  }
  return out;
}

}  // namespace oxl::camera
