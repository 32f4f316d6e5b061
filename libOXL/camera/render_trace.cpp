// Tracing for the renderer: shapes and viewpoints prepared for ray casting,
// the nearest surface of each pixel's ray, the projector's light and
// shadows, whether the other camera sees the point; the context of a render.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>

#include "camera/parallel.h"
#include "camera/render_internal.h"
#include "core/large_pages.h"

namespace oxl::camera {

namespace detail {

// The pose is inverted once here so that a ray can be moved into the object frame with one matrix
// and one vector. The offset is added to the translation alone, so it shifts the shape along world
// axes without turning it. `source` points at the caller's shape, which must outlive the result.
PreparedShape PrepareShape(const Shape& shape, const Eigen::Vector3d& offset_world) {
  PreparedShape p;
  p.kind = shape.kind;
  p.source = &shape;
  Eigen::Isometry3d world_from_object = shape.world_from_object;
  world_from_object.translation() += offset_world;
  p.world_from_object_r = world_from_object.linear();
  // The transpose is the inverse only for a pure rotation, so poses must carry no scale or shear.
  p.object_from_world_r = p.world_from_object_r.transpose();
  p.object_from_world_t = -(p.object_from_world_r * world_from_object.translation());
  p.centre_world = world_from_object.translation();
  switch (shape.kind) {
    case ShapeKind::Plane:
      // An infinite radius makes PrepareView leave the plane's bounds open, so it is tested
      // against every ray.
      p.bound_radius = std::numeric_limits<double>::infinity();
      break;
    case ShapeKind::Board:
      p.hx = std::abs(shape.size.x()) / 2.0;
      p.hy = std::abs(shape.size.y()) / 2.0;
      p.bound_radius = std::hypot(p.hx, p.hy);
      // Keeps the largest outer radius of the markers: radii 2 and 3 with a ratio of 3 give 9.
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
      // The points farthest from the centre lie on the rims: a radius of 30 and a height of 80
      // give hypot(30, 40) = 50.
      p.bound_radius = std::hypot(p.r, p.hz);
      break;
  }
  // NaN fails v > 0 and infinity fails isfinite. The signed sizes are tested, not the halved
  // absolute ones above: a width of -5 gives hx = 2.5 but still marks the shape degenerate.
  const auto positive = [](double v) { return v > 0.0 && std::isfinite(v); };
  const Eigen::Vector3d& size = shape.size;
  switch (shape.kind) {
    case ShapeKind::Plane: p.degenerate = false; break;
    case ShapeKind::Board: p.degenerate = !positive(size.x()) || !positive(size.y()); break;
    case ShapeKind::Box: p.degenerate = !positive(size.x()) || !positive(size.y()) || !positive(size.z()); break;
    case ShapeKind::Sphere: p.degenerate = !positive(shape.radius); break;
    case ShapeKind::Cylinder: p.degenerate = !positive(shape.radius) || !positive(size.z()); break;
  }
  // This applies to planes too. PrepareView gives a degenerate shape bounds that hold no ray,
  // which keeps NaN out of the intersections.
  if (!world_from_object.matrix().allFinite()) p.degenerate = true;
  return p;
}

// For each shape, stores the viewpoint (o) and the ray matrix (m) in the object's frame, plus
// bounds of the shape in normalised view coordinates for culling. A ray is o + t m (x, y, 1); as
// it is not normalised, t stays the depth along the view's z and can be compared between shapes.
// Entry i of v.shapes must belong to shapes[i], as the tracing loops index both with one number.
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
    // Open bounds are the fallback: a shape that cannot be bounded below is tested against every
    // ray rather than lost.
    vs.x0 = vs.y0 = -kInf;
    vs.x1 = vs.y1 = kInf;
    // The entry is still pushed, since skipping it would shift the numbers of all later shapes.
    if (s.degenerate) {  // bounds that hold no ray
      vs.x0 = vs.y0 = kInf;
      vs.x1 = vs.y1 = -kInf;
      v.shapes.push_back(vs);
      continue;
    }
    const Eigen::Vector3d c = v.view_from_world_r * s.centre_world + v.view_from_world_t;
    // Slightly enlarged so that rounding cannot cut into the sphere.
    const double radius = s.bound_radius * (1.0 + 1e-9) + 1e-6;
    double lo_x = 0.0, hi_x = 0.0, lo_y = 0.0, hi_y = 0.0;
    bool bounded = false;
    if (s.kind == ShapeKind::Box || s.kind == ShapeKind::Board || s.kind == ShapeKind::Cylinder) {
      // The corners of the shape's box, if all lie in front of the view.
      const double ex = s.kind == ShapeKind::Cylinder ? s.r : s.hx;
      const double ey = s.kind == ShapeKind::Cylinder ? s.r : s.hy;
      const double ez = s.hz;
      // For a convex body wholly in front of the viewpoint, the extremes of x / z and y / z lie at
      // corners of its enclosing box. The bits of k pick the signs: k = 5 gives (+ex, -ey, +ez).
      bounded = true;
      lo_x = lo_y = std::numeric_limits<double>::infinity();
      hi_x = hi_y = -std::numeric_limits<double>::infinity();
      const Eigen::Matrix3d view_from_object = v.view_from_world_r * s.world_from_object_r;
      for (int k = 0; k < 8 && bounded; ++k) {
        const Eigen::Vector3d corner((k & 1) ? ex : -ex, (k & 2) ? ey : -ey, (k & 4) ? ez : -ez);
        const Eigen::Vector3d q = c + view_from_object * corner;
        // A corner at or behind the viewpoint has no usable projection, so the corner bounds are
        // dropped and the sphere below gets its turn. The negated test also catches NaN.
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
    // The whole sphere must lie in front. Then radius < dist and both tangent angles stay within
    // 90 degrees, so their tangents are finite. Planes fail the isfinite test.
    if (!bounded && std::isfinite(radius) && c.z() - radius > 1e-3) {
      // Tangent planes of the bounding sphere through the viewpoint.
      const auto range = [&](double a, double& lo, double& hi) {
        // Works in the plane of one axis and z. With a = 0, depth 1000 and radius 100, half =
        // asin(0.1) and the bounds are +-0.1005, a little wider than radius / depth = 0.1, because
        // the tangent touches the sphere in front of its centre.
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
      // The margin outweighs the rounding to float here and in InBounds, so that a ray grazing the
      // silhouette is not culled. For lo = -0.1 and hi = 0.3 it is 1.4e-5. Bounds that are too
      // wide cost only extra intersection tests.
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

namespace render {

namespace {

// The weights add up to 1, so a grey (c, c, c) keeps the value c.
inline double Luminance(const Eigen::Vector3d& c) { return 0.299 * c.x() + 0.587 * c.y() + 0.114 * c.z(); }

// Light of one primary sees only that channel; any other value, white included, takes the
// luminance. A surface of (0.9, 0.2, 0.1) reflects 0.9 of red, 0.2 of green and about 0.398 of
// white.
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
  // The result refers into the source shape and is either its `colour` or its `marker_colour`.
  // TraceBatch compares the address to tell a marker, so returning a copy or some third colour
  // would break that test.
  const Shape& src = *s.source;
  if (s.kind != ShapeKind::Board) return src.colour;
  // A dark spot of the board's print wins over the markers.
  if (src.print.kind != BoardPrintKind::None && BoardPrintDark(src.print, x, y)) return src.marker_colour;
  if (src.markers.empty()) return src.colour;
  const MarkerType& type = src.marker_type;
  // The first marker whose square of half-side r2 holds the point settles the colour, and later
  // markers are not looked at. The square test spares the rest of the work for distant markers.
  for (const Marker& m : src.markers) {
    const double r0 = m.radius, r2 = r0 * type.r2_to_r0_ratio;
    const double dx = x - m.x, dy = y - m.y;
    if (std::abs(dx) > r2 || std::abs(dy) > r2) continue;
    const double rr = dx * dx + dy * dy;
    // A marker is a disc up to r0, a gap in the board's colour up to r1 and a coded ring up to r2.
    // With r0 = 2 and ratios 2 and 3, a point 3 from the centre lies in the gap and one 5 away on
    // the ring.
    if (rr < r0 * r0) return src.marker_colour;
    const double r1 = r0 * type.r1_to_r0_ratio;
    if (rr < r1 * r1 || rr >= r2 * r2) return src.colour;
    double angle = std::atan2(dy, dx);
    // Moves atan2's negative half to the end of the turn, so that sectors count from the object's
    // +x axis towards +y.
    if (angle < 0.0) angle += 2.0 * std::numbers::pi;
    const int n = std::max(1, type.N);
    // With N = 12, an angle of 100 degrees gives 3.33, hence sector 3 and bit 3 of the code. The
    // clamp below catches an angle that rounds up to a full turn and would give sector n.
    int sector = static_cast<int>(angle / (2.0 * std::numbers::pi) * n);
    sector = std::clamp(sector, 0, n - 1);
    return ((static_cast<unsigned>(m.code) >> sector) & 1u) ? src.marker_colour : src.colour;
  }
  return src.colour;
}

// Surfaces seen along a run of rays of one view, in arrays (one entry per
// ray), computed stage by stage so that the work of neighbouring pixels
// overlaps in the processor.
struct Batch {
  // Only the first n entries belong to the current rays; the arrays are reused, so what lies
  // beyond them is left from earlier batches.
  int n = 0;
  std::vector<double> x, y;  // ray (x, y, 1) in the view
  // Infinity where the ray hits nothing.
  std::vector<double> t;     // hit depth (view z)
  // `shape` is -1 on a miss, and `face` then holds no valid value.
  std::vector<int> shape, face;
  std::vector<double> wx, wy, wz;  // world point
  std::vector<double> nx, ny, nz;  // world normal, facing the viewer
  std::vector<double> cos_view, range;
  std::vector<double> light;       // projector irradiance relative to head-on at the reference distance
  // Written only for points that face the projector within its field; elsewhere old values remain.
  std::vector<double> px, py, pz;  // projector: normalised x, y and depth
  std::vector<std::uint8_t> marker;  // the surface is a marker's print
  std::vector<std::uint8_t> lit;
  // Both input and output of SeenBatch: the caller marks the candidates, and those that pass stay
  // marked.
  std::vector<std::uint8_t> seen;  // by the other camera
  std::vector<double> ox, oy, oz;  // other camera: normalised x, y and depth

  // Resizes rather than reserves, because the stages write by index. Call it once before the first
  // batch.
  void Reserve(int count) {
    for (auto* v : {&x, &y, &t, &wx, &wy, &wz, &nx, &ny, &nz, &cos_view, &range, &light, &px, &py, &pz, &ox, &oy, &oz})
      v->resize(static_cast<size_t>(count));
    shape.resize(static_cast<size_t>(count));
    face.resize(static_cast<size_t>(count));
    marker.resize(static_cast<size_t>(count));
    lit.resize(static_cast<size_t>(count));
    seen.resize(static_cast<size_t>(count));
  }
};

// Rays a batch: its arrays (about 170 bytes a ray) stay in the level-1
// cache from one stage to the next, and the box of its rays, against which
// each shape is culled, is tighter than a longer run of a row's (on a 2 GHz
// Xeon the trace took about a twentieth less than with batches of 256 rays;
// with 32 it took longer again).
constexpr int kBatch = 64;

// Whether a shape's bounds in a view can hold rays of the box [x0, x1] x [y0, y1]
// (0: none, 1: some, 2: all of them).
inline int Overlap(const detail::ViewShape& vs, double x0, double x1, double y0, double y1) {
  // A result of 2 lets the caller skip the test per ray. Against a shape spanning [0, 0.5] on both
  // axes, a ray box of [0.1, 0.2] gives 2, [0.4, 0.6] gives 1 and [0.6, 0.7] gives 0.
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
  // t[i] is both the best depth so far and the far limit of the next test, so each shape has to
  // beat those before it. The caller must set t to infinity and hit_shape to -1 before the first
  // shape.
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
    // The shape kinds are all convex, so a point seen from outside whose normal faces the light
    // cannot be hidden by its own shape. Skipping that shape also avoids false hits at the point
    // itself. `open` must be tested first, as x, y and z are stale for closed entries.
    if (!open[i] || own[i] == index) continue;
    if (kCheckBounds && !InBounds(vs, x[i], y[i])) continue;
    const double d[3] = {vs.m[0] * x[i] + vs.m[1] * y[i] + vs.m[2], vs.m[3] * x[i] + vs.m[4] * y[i] + vs.m[5],
                         vs.m[6] * x[i] + vs.m[7] * y[i] + vs.m[8]};
    Hit h;
    // The limits scale with the depth and leave out both ends of the ray: for z = 1000 the search
    // stops 1e-6 before the point.
    if (detail::Intersect(shape, vs.o, d, 1e-9 * z[i], z[i] * (1.0 - 1e-9), h, index)) open[i] = 0;
  }
}

// Shadow rays of a view for the entries with open[i] set; (x, y) the
// normalised ray, z the depth of the point, own the point's shape.
void CastShadows(const Context& ctx, const View& view, int n, const double* x, const double* y, const double* z,
                 const int* own, std::uint8_t* open, double x0, double x1, double y0, double y1) {
  // The box spans the open rays only and starts out inverted, so it stays inverted when there are
  // none.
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

}  // namespace

// Outward normal (world) of a shape at a world point on face `face`.
void ShapeNormal(const PreparedShape& shape, int face, double wx, double wy, double wz, double& nx, double& ny,
                        double& nz) {
  const Eigen::Matrix3d& axes = shape.world_from_object_r;
  switch (shape.kind) {
    case ShapeKind::Sphere: {
      // The point lies on the surface, so dividing by the radius gives unit length without a
      // square root.
      const double k = 1.0 / shape.r;
      nx = (wx - shape.centre_world.x()) * k;
      ny = (wy - shape.centre_world.y()) * k;
      nz = (wz - shape.centre_world.z()) * k;
      break;
    }
    case ShapeKind::Box: {
      const int f = face;
      // Faces are numbered +-1, +-2 and +-3 for the object's x, y and z axes: face -2 gives a = 1
      // and sign -1, the negative y axis. A face of 0 is not valid for a box.
      const int a = std::abs(f) - 1;
      const double sign = f > 0 ? 1.0 : -1.0;
      nx = sign * axes(0, a);
      ny = sign * axes(1, a);
      nz = sign * axes(2, a);
      break;
    }
    case ShapeKind::Cylinder:
      // A nonzero face is an end cap, its sign giving the end; 0 is the curved side.
      if (face != 0) {
        const double sign = face > 0 ? 1.0 : -1.0;
        nx = sign * axes(0, 2);
        ny = sign * axes(1, 2);
        nz = sign * axes(2, 2);
      } else {
        const Eigen::Vector3d rel(wx - shape.centre_world.x(), wy - shape.centre_world.y(), wz - shape.centre_world.z());
        // Taking away the part along the axis leaves the direction straight out from the axis.
        const Eigen::Vector3d radial = (rel - rel.dot(axes.col(2)) * axes.col(2)).normalized();
        nx = radial.x();
        ny = radial.y();
        nz = radial.z();
      }
      break;
    default:  // plane, board
      // The object's +z on either side of the sheet; TraceBatch turns it towards the viewer.
      nx = axes(0, 2);
      ny = axes(1, 2);
      nz = axes(2, 2);
      break;
  }
}

namespace {

// Needs b.n, b.x and b.y. It finds the nearest surfaces first, then points, normals and projector
// coordinates, and last the shadows, which need the results of both earlier stages. After a miss
// only t, shape, marker, lit and light are valid, so callers must look at `shape` before any other
// field.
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
  // The box around all rays of the batch lets a whole shape be dropped with one test.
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
  std::uint8_t* __restrict marker = b.marker.data();
  std::uint8_t* __restrict lit = b.lit.data();
  double lx0 = kInf, lx1 = -kInf, ly0 = kInf, ly1 = -kInf;
  const double ref2 = ctx.reference_distance * ctx.reference_distance;
  for (int i = 0; i < n; ++i) {
    // Cleared before the miss check: the batch is reused, and a leftover `lit` would send a stale
    // ray to CastShadows.
    lit[i] = 0;
    light[i] = 0.0;
    const int s = hit[i];
    marker[i] = 0;
    if (s < 0) continue;
    const PreparedShape& shape = ctx.shapes[static_cast<size_t>(s)];
    const double x = xs[i], y = ys[i], t = ts[i];
    const double dx = r(0, 0) * x + r(0, 1) * y + r(0, 2), dy = r(1, 0) * x + r(1, 1) * y + r(1, 2),
                 dz = r(2, 0) * x + r(2, 1) * y + r(2, 2);
    const double wx = origin.x() + t * dx, wy = origin.y() + t * dy, wz = origin.z() + t * dz;
    const Eigen::Matrix3d& axes = shape.world_from_object_r;
    double nx, ny, nz;
    ShapeNormal(shape, faces[i], wx, wy, wz, nx, ny, nz);
    // Sheets can be seen from behind and solids from within, so the normal is turned against the
    // ray. From here on facing_view <= 0, which makes cos_view nonnegative.
    double facing_view = nx * dx + ny * dy + nz * dz;
    if (facing_view > 0.0) {
      nx = -nx;
      ny = -ny;
      nz = -nz;
      facing_view = -facing_view;
    }
    // The rotation keeps lengths, so this is also the length of (dx, dy, dz). It turns depth into
    // distance along the ray: x = 0.3, y = 0.4 and t = 1000 give a range of about 1118.
    const double d_norm = std::sqrt(x * x + y * y + 1.0);
    wxs[i] = wx;
    wys[i] = wy;
    wzs[i] = wz;
    nxs[i] = nx;
    nys[i] = ny;
    nzs[i] = nz;
    cos_view[i] = -facing_view / d_norm;
    range[i] = t * d_norm;
    // Only such boards vary in colour; for everything else `marker` stays 0 and the lookup is
    // saved.
    if (shape.kind == ShapeKind::Board &&
        (!shape.source->markers.empty() || shape.source->print.kind != BoardPrintKind::None)) {
      // The dot products with the first two axes give the point's x and y in the board's own
      // frame.
      const double rx = wx - shape.centre_world.x(), ry = wy - shape.centre_world.y(), rz = wz - shape.centre_world.z();
      const Eigen::Vector3d& c = SurfaceColour(shape, rx * axes(0, 0) + ry * axes(1, 0) + rz * axes(2, 0),
                                               rx * axes(0, 1) + ry * axes(1, 1) + rz * axes(2, 1));
      // Compares addresses, not values, so a marker is recognised even if it has the same colour
      // as the board.
      marker[i] = &c != &shape.source->colour;
    }
    const double qx = pr(0, 0) * wx + pr(0, 1) * wy + pr(0, 2) * wz + pt.x();
    const double qy = pr(1, 0) * wx + pr(1, 1) * wy + pr(1, 2) * wz + pt.y();
    const double qz = pr(2, 0) * wx + pr(2, 1) * wy + pr(2, 2) * wz + pt.z();
    const double lx = pc.x() - wx, ly = pc.y() - wy, lz = pc.z() - wz;
    const double facing = nx * lx + ny * ly + nz * lz;
    // The field test multiplies by qz instead of dividing, which is valid only for qz > 0. The
    // normal faces the camera, so a board whose far side alone is turned to the projector has
    // facing < 0 and stays unlit.
    if (qz > 0.0 && std::abs(qx) <= ctx.tan_px * qz && std::abs(qy) <= ctx.tan_py * qz && facing > 0.0) {
      lit[i] = 1;
      const double inv = 1.0 / qz;
      const double px = qx * inv, py = qy * inv;
      pxs[i] = px;
      pys[i] = py;
      pzs[i] = qz;
      // The box takes in only rays that reached this point, which lets CastShadows drop more
      // shapes.
      lx0 = std::min(lx0, px);
      lx1 = std::max(lx1, px);
      ly0 = std::min(ly0, py);
      ly1 = std::max(ly1, py);
      // cos(incidence) * (reference distance / distance)^2
      const double dist2 = lx * lx + ly * ly + lz * lz;
      // `facing` still contains the distance as a factor, hence the division by its cube. Head-on
      // at 2000 mm with a reference of 1000 mm: 2000 x 1e6 / (4e6 x 2000) = 0.25.
      light[i] = facing * ref2 / (dist2 * std::sqrt(dist2));
    }
  }
  // Shadows: anything between the projector and the point.
  CastShadows(ctx, pv, n, pxs, pys, pzs, hit, lit, lx0, lx1, ly0, ly1);
  // CastShadows clears only `lit`, so the light of the shadowed points is removed here.
  for (int i = 0; i < n; ++i)
    if (!lit[i]) light[i] = 0.0;
}

// Whether camera `camera` sees the batch's points (in its image, facing it,
// unoccluded); only entries with `b.seen[i]` set on entry are examined.
void SeenBatch(const Context& ctx, int camera, Batch& b) {
  // TraceBatch must have run on this batch, since its points, normals and shape numbers are read
  // here.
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
    // Cleared first, so that each `continue` below leaves the point unseen; it is set again once
    // all tests but the occlusion have passed.
    b.seen[i] = 0;
    const double wx = b.wx[i], wy = b.wy[i], wz = b.wz[i];
    const double qz = r(2, 0) * wx + r(2, 1) * wy + r(2, 2) * wz + t.z();
    if (!(qz > 0.0)) continue;
    const double lx = c.x() - wx, ly = c.y() - wy, lz = c.z() - wz;
    const double facing = b.nx[i] * lx + b.ny[i] * ly + b.nz[i] * lz;
    // Comparing squares saves a square root, but squaring loses the sign, so facing <= 0 is tested
    // first. With a limit of 60 degrees, a distance of 1000 and facing = 400: 160000 < 0.25 x 1e6,
    // so the point is rejected.
    if (facing <= 0.0 || facing * facing < ctx.cos_max_incidence * ctx.cos_max_incidence * (lx * lx + ly * ly + lz * lz))
      continue;
    const double qx = r(0, 0) * wx + r(0, 1) * wy + r(0, 2) * wz + t.x();
    const double qy = r(1, 0) * wx + r(1, 1) * wy + r(1, 2) * wz + t.y();
    const Eigen::Vector2d p = in.Project({qx, qy, qz});
    // Pixel centres lie at whole numbers, so a width of 1280 covers -0.5 up to but not including
    // 1279.5. The negated form also rejects NaN.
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
  // The point's own shape is skipped here as it is for the projector's shadows.
  CastShadows(ctx, v, n, b.ox.data(), b.oy.data(), b.oz.data(), b.shape.data(), b.seen.data(), x0, x1, y0, y1);
}

// Loads the rays of pixels [u0, u0 + count) of row v into the batch.
inline void LoadRays(const float* rays, int w, int v, int u0, int count, Batch& b) {
  b.n = count;
  // The table holds x, y pairs row by row: with w = 1280, pixel u0 = 2 of row v = 1 starts at
  // element 2564.
  const float* r = rays + (static_cast<size_t>(v) * w + u0) * 2;
  for (int i = 0; i < count; ++i) {
    b.x[i] = r[2 * i];
    b.y[i] = r[2 * i + 1];
  }
}

}  // namespace

// Traces arbitrary normalised rays (x, y, 1) of a camera instead of its pixel grid. `surface` gets
// 0 on a miss, else 2 x shape + marker + 1: shape 3 gives 7, or 8 on a marker's print. `light` is
// 0 where the projector does not reach. Both outputs need room for n entries.
void TraceRays(const Context& ctx, int camera, int n, const double* x, const double* y, std::uint32_t* surface,
               float* light) {
  Batch b;
  b.Reserve(kBatch);
  for (int i0 = 0; i0 < n; i0 += kBatch) {
    const int count = std::min(kBatch, n - i0);
    b.n = count;
    for (int k = 0; k < count; ++k) {
      b.x[static_cast<size_t>(k)] = x[i0 + k];
      b.y[static_cast<size_t>(k)] = y[i0 + k];
    }
    TraceBatch(ctx, camera, b);
    for (int k = 0; k < count; ++k) {
      const int s = b.shape[static_cast<size_t>(k)];
      surface[i0 + k] = s < 0 ? 0u : static_cast<std::uint32_t>(2 * s + (b.marker[static_cast<size_t>(k)] ? 1 : 0) + 1);
      light[i0 + k] = s >= 0 && b.lit[static_cast<size_t>(k)] ? static_cast<float>(b.light[static_cast<size_t>(k)]) : 0.0f;
    }
  }
}

// The context keeps pointers to the rig, the settings and the scene's shapes, so all three must
// outlive it and stay in place. Shapes are prepared before the views, because PrepareView makes
// one entry per shape.
Context MakeContext(const Scene& scene, const Rig& rig, const RenderSettings& settings, const Eigen::Vector3d& offset) {
  Context ctx;
  ctx.rig = &rig;
  ctx.settings = &settings;
  for (const Shape& s : scene.shapes) {
    // Shapes beyond the limit are left out of the render.
    if (ctx.shapes.size() == kMaxShapes) break;
    PreparedShape p = detail::PrepareShape(s, offset);
    // Grey and reflectance are worked out once for both colours of a shape, so that a pixel needs
    // only its marker flag to choose between them.
    p.grey = Luminance(s.colour);
    p.reflectance = ProjectorReflectance(s.colour, settings.projector_colour);
    p.marker_grey = Luminance(s.marker_colour);
    p.marker_reflectance = ProjectorReflectance(s.marker_colour, settings.projector_colour);
    ctx.shapes.push_back(p);
  }
  for (const CameraModel& c : rig.cameras) {
    ctx.cameras.push_back(detail::PrepareView(c.world_from_camera, ctx.shapes));
    // A ray table is shared only if it was made for these very intrinsics; otherwise a new one is
    // built. Either way ctx.rays keeps the order of the cameras.
    if (c.rays && c.rays->intrinsics == c.intrinsics)
      ctx.rays.push_back(c.rays);
    else
      ctx.rays.push_back(MakeRayTable(c.intrinsics));
  }
  ctx.projector = detail::PrepareView(rig.projector.world_from_projector, ctx.shapes);
  // Degrees to radians and halved in one factor: a field of 40 degrees gives tan(20 degrees) =
  // 0.364. The clamp to 179 keeps the tangent finite and positive.
  const double k = std::numbers::pi / 360.0;
  ctx.tan_px = std::tan(std::clamp(rig.projector.fov_x_deg, 0.1, 179.0) * k);
  ctx.tan_py = std::tan(std::clamp(rig.projector.fov_y_deg, 0.1, 179.0) * k);
  const Radiometry& radio = rig.radiometry;
  ctx.reference_distance = radio.reference_distance_mm;
  ctx.cos_max_incidence = std::cos(std::clamp(radio.max_incidence_deg, 0.0, 90.0) * std::numbers::pi / 180.0);
  // 20 dB gives a factor of 10. The clamp holds the factor between 1e-5 and 1e5.
  const auto amplification = [](double gain_db) { return std::pow(10.0, std::clamp(gain_db, -100.0, 100.0) / 20.0); };
  const auto add = [&](const Exposure& e) {
    const double g = radio.sensor_response * std::max(0.0, e.exposure_ms) * amplification(e.gain_db);
    // Brightness scales only the projector's part; ambient light depends on exposure time and gain
    // alone. A brightness of 120 halves the first value and leaves the second.
    ctx.exposures.push_back({g * std::clamp(e.brightness, 0, 240) / 240.0, g * radio.ambient});
  };
  // A list with a single exposure does not count as HDR and is ignored in favour of exposure_3d.
  if (settings.hdr_3d.size() >= 2) {
    for (const Exposure& e : settings.hdr_3d) add(e);
  } else {
    add(settings.exposure_3d);
  }
  const Exposure& e2 = settings.exposure_2d;
  ctx.image_scale = radio.sensor_response * std::max(0.0, e2.exposure_ms) * amplification(e2.gain_db);
  ctx.image_projector = settings.projector_for_2d ? std::clamp(e2.brightness, 0, 240) / 240.0 : 0.0;
  // Zero, negative or non-finite values fall back to 1, since the table needs 1 / gamma.
  const double gamma = e2.gamma > 0.0 && std::isfinite(e2.gamma) ? e2.gamma : 1.0;
  ctx.gamma_lut.resize(kLutEntries);
  // With gamma 2, the entry a quarter of the way up the table gets half of kFullScale. Adding 0.5
  // makes the cast round to the nearest level.
  for (size_t i = 0; i < ctx.gamma_lut.size(); ++i) {
    const double level = kFullScale * std::pow(static_cast<double>(i) / kLutLastEntry, 1.0 / gamma);
    ctx.gamma_lut[i] = static_cast<std::uint8_t>(std::clamp(level + 0.5, 0.0, 255.0));
  }
  // A negative threshold counts as 0, and Robust mode turns 3 into 1.5.
  ctx.contrast_threshold = std::max(0, settings.contrast_threshold) *
                           (settings.capture_mode == OXL::CaptureMode_Robust ? 0.5 : 1.0);
  ctx.seed_key = Mix(settings.seed ^ 0x5eedull);
  return ctx;
}

// Traces image rows [row0, row0 + rows) of one camera into arrays that start at index 0. The
// worker blocks write separate rows, so they need no locks.
std::shared_ptr<const Geometry> TraceGeometry(const Context& ctx, int camera, int row0, int rows, bool with_seen) {
  auto g = std::make_shared<Geometry>();
  const Intrinsics& in = ctx.rig->cameras[static_cast<size_t>(camera)].intrinsics;
  const int w = in.width;
  // Visibility from the other camera exists only in a rig of exactly two; otherwise with_seen is
  // turned off even if it was asked for.
  const int other = ctx.rig->CameraCount() == 2 ? 1 - camera : -1;
  g->camera = camera;
  g->width = w;
  g->row0 = row0;
  g->rows = rows;
  g->with_seen = with_seen && other >= 0;
  g->rays = ctx.rays[static_cast<size_t>(camera)];
  const size_t n = static_cast<size_t>(w) * rows;
  // All arrays get their full size before the parallel part, which only writes elements.
  oxl::core::ResizeLarge(g->t, n);
  oxl::core::ResizeLarge(g->cos_view, n);
  oxl::core::ResizeLarge(g->light, n);
  oxl::core::ResizeLarge(g->code, n);
  const float* rays = g->rays->xy.data();
  Geometry& out = *g;
  ParallelRows(rows, [&](int b0, int b1) {
    // Scratch space of one block of rows, never shared between blocks.
    Batch b;
    b.Reserve(kBatch);
    for (int r = b0; r < b1; ++r) {
      // The last batch of a row may be short: a width of 1000 gives 15 batches of 64 and one of
      // 40.
      for (int u0 = 0; u0 < w; u0 += kBatch) {
        LoadRays(rays, w, row0 + r, u0, std::min(kBatch, w - u0), b);
        TraceBatch(ctx, camera, b);
        if (out.with_seen) {
          bool any = false;
          for (int k = 0; k < b.n; ++k) {
            // Only lit hits are worth asking about, as an unlit point cannot be measured. Each
            // entry is rewritten, which removes the marks of the previous batch.
            b.seen[k] = b.shape[k] >= 0 && b.lit[k];
            any = any || b.seen[k];
          }
          if (any) SeenBatch(ctx, other, b);
        }
        // Output rows count from the start of the strip, while the rays above were loaded from
        // image row row0 + r.
        const size_t i0 = static_cast<size_t>(r) * w + u0;
        for (int k = 0; k < b.n; ++k) {
          const size_t i = i0 + k;
          const int s = b.shape[k];
          // The infinite depth of a miss is stored as 0. A code of 0 means a miss without doubt,
          // as hits start at 1.
          if (s < 0) {
            out.t[i] = 0.0;
            out.cos_view[i] = 0.0f;
            out.light[i] = 0.0f;
            out.code[i] = 0;
            continue;
          }
          out.t[i] = b.t[k];
          out.cos_view[i] = static_cast<float>(b.cos_view[k]);
          out.light[i] = b.lit[k] ? static_cast<float>(b.light[k]) : 0.0f;
          // Packs the surface number as in TraceRays, the face and the flags into one word. Adding
          // 3 makes faces -3..3 nonnegative: shape 2 on a marker with face -1 gives the number 6
          // and a face field of 2. `seen` is read only when with_seen is set, because otherwise
          // nothing fills it.
          out.code[i] = static_cast<std::uint32_t>(2 * s + (b.marker[k] ? 1 : 0) + 1) |
                        ((static_cast<std::uint32_t>(b.face[k] + 3) << kFaceShift) & kFaceBits) |
                        (b.lit[k] ? kLit : 0u) | (out.with_seen && b.seen[k] ? kSeen : 0u);
        }
      }
    }
  });
  return g;
}

}  // namespace render
}  // namespace oxl::camera
