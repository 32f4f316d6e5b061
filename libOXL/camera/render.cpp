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
//
// A render traces the geometry first (what each pixel sees, independent of
// the settings; over all cores, and kept in a RenderCache for the next
// full-frame render of the same scene and rig), then develops it with the
// settings on the calling thread, row by row, in loops that vectorise.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <atomic>
#include <unordered_set>


#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#endif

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

std::atomic<bool> g_separate_passes{false};
std::atomic<bool> g_plain_kernels{false};
// Shapes beyond this many are not rendered (a pixel's code holds 24 bits of
// surface index).
constexpr size_t kMaxShapes = (1u << 23) - 1;

inline std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A stream of noise, one near-Gaussian deviate per pixel index: the index
// is mapped by an affine bijection of 32-bit integers chosen by the stream's
// key, then hashed; the four bytes of the hash are summed (a sum of four
// uniform variables, close to Gaussian) and scaled to mean 0, variance 1,
// which bounds the deviate by +-3.4507. Pure integer arithmetic on 32-bit
// lanes, so that the loops drawing it vectorise; a deviate depends only on
// the key and the index, never on threads.
struct NoiseStream {
  std::uint32_t mul = 1, add = 0;
};

inline NoiseStream MakeNoiseStream(std::uint64_t key) {
  const std::uint64_t h = Mix(key);
  return {static_cast<std::uint32_t>(h >> 32) | 1u, static_cast<std::uint32_t>(h)};
}

// Mean and standard deviation of a sum of four uniform bytes.
constexpr double kByteSumMean = 510.0;
constexpr double kByteSumScale = 1.0 / 147.80054127099718;  // 1 / sqrt(4 (256^2 - 1) / 12)

[[gnu::always_inline]] inline std::uint32_t NoiseBits(NoiseStream s, std::uint32_t index) {
  std::uint32_t x = index * s.mul + s.add;
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

[[gnu::always_inline]] inline double Deviate(NoiseStream s, std::uint32_t index) {
  const std::uint32_t h = NoiseBits(s, index);
  const std::uint32_t pairs = (h & 0x00ff00ffu) + ((h >> 8) & 0x00ff00ffu);
  const std::int32_t sum = static_cast<std::int32_t>((pairs & 0xffffu) + (pairs >> 16));
  return (static_cast<double>(sum) - kByteSumMean) * kByteSumScale;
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
  std::vector<std::uint8_t> marker;  // the surface is a marker's print
  std::vector<std::uint8_t> lit;
  std::vector<std::uint8_t> seen;  // by the other camera
  std::vector<double> ox, oy, oz;  // other camera: normalised x, y and depth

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

// Outward normal (world) of a shape at a world point on face `face`.
inline void ShapeNormal(const PreparedShape& shape, int face, double wx, double wy, double wz, double& nx, double& ny,
                        double& nz) {
  const Eigen::Matrix3d& axes = shape.world_from_object_r;
  switch (shape.kind) {
    case ShapeKind::Sphere: {
      const double k = 1.0 / shape.r;
      nx = (wx - shape.centre_world.x()) * k;
      ny = (wy - shape.centre_world.y()) * k;
      nz = (wz - shape.centre_world.z()) * k;
      break;
    }
    case ShapeKind::Box: {
      const int f = face;
      const int a = std::abs(f) - 1;
      const double sign = f > 0 ? 1.0 : -1.0;
      nx = sign * axes(0, a);
      ny = sign * axes(1, a);
      nz = sign * axes(2, a);
      break;
    }
    case ShapeKind::Cylinder:
      if (face != 0) {
        const double sign = face > 0 ? 1.0 : -1.0;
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
  std::uint8_t* __restrict marker = b.marker.data();
  std::uint8_t* __restrict lit = b.lit.data();
  double lx0 = kInf, lx1 = -kInf, ly0 = kInf, ly1 = -kInf;
  const double ref2 = ctx.reference_distance * ctx.reference_distance;
  for (int i = 0; i < n; ++i) {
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
      marker[i] = &c != &shape.source->colour;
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

void ResizePattern(PatternData& p, size_t n) {
  p.column.resize(n);
  p.offset.resize(n);
  p.modulation.resize(n);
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

Context MakeContext(const Scene& scene, const Rig& rig, const RenderSettings& settings, const Eigen::Vector3d& offset) {
  Context ctx;
  ctx.rig = &rig;
  ctx.settings = &settings;
  for (const Shape& s : scene.shapes) {
    if (ctx.shapes.size() == kMaxShapes) break;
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


// ------------------------------------------------------------ geometry

// A geometry pixel's code: the surface index in the low bits (0: nothing
// hit; else 2 * shape + 1, plus 1 on a marker's print), the face (+3),
// lit by the projector, seen by the other camera.
constexpr std::uint32_t kSurfaceBits = 0x00ffffffu, kFaceShift = 24, kFaceBits = 0x7u << kFaceShift,
                        kLit = 1u << 27, kSeen = 1u << 28;

inline std::uint32_t SurfaceOf(std::uint32_t code) { return code & kSurfaceBits; }
inline int FaceOf(std::uint32_t code) { return static_cast<int>((code & kFaceBits) >> kFaceShift) - 3; }

}  // namespace

// Outside the unnamed namespace: RenderCache keeps it.
namespace detail {

// What rows [row0, row0 + rows) of a camera see, one entry per pixel
// (row-major, entry 0 = pixel (0, row0)); independent of the settings.
struct Geometry {
  int camera = 0;
  int width = 0, row0 = 0, rows = 0;
  bool with_seen = false;  // kSeen was worked out (two-camera rigs only)
  std::shared_ptr<const RayTable> rays;
  std::vector<double> t;               // depth of the hit along the ray (x, y, 1)
  std::vector<float> cos_view;         // cos(incidence) to the camera
  std::vector<float> light;            // projector light after shadows (0 where unlit)
  std::vector<std::uint32_t> code;
};

}  // namespace detail

namespace {

using detail::Geometry;

std::shared_ptr<const Geometry> TraceGeometry(const Context& ctx, int camera, int row0, int rows, bool with_seen) {
  auto g = std::make_shared<Geometry>();
  const Intrinsics& in = ctx.rig->cameras[static_cast<size_t>(camera)].intrinsics;
  const int w = in.width;
  const int other = ctx.rig->CameraCount() == 2 ? 1 - camera : -1;
  g->camera = camera;
  g->width = w;
  g->row0 = row0;
  g->rows = rows;
  g->with_seen = with_seen && other >= 0;
  g->rays = ctx.rays[static_cast<size_t>(camera)];
  const size_t n = static_cast<size_t>(w) * rows;
  g->t.resize(n);
  g->cos_view.resize(n);
  g->light.resize(n);
  g->code.resize(n);
  const float* rays = g->rays->xy.data();
  Geometry& out = *g;
  ParallelRows(rows, [&](int b0, int b1) {
    Batch b;
    b.Reserve(kBatch);
    for (int r = b0; r < b1; ++r) {
      for (int u0 = 0; u0 < w; u0 += kBatch) {
        LoadRays(rays, w, row0 + r, u0, std::min(kBatch, w - u0), b);
        TraceBatch(ctx, camera, b);
        if (out.with_seen) {
          bool any = false;
          for (int k = 0; k < b.n; ++k) {
            b.seen[k] = b.shape[k] >= 0 && b.lit[k];
            any = any || b.seen[k];
          }
          if (any) SeenBatch(ctx, other, b);
        }
        const size_t i0 = static_cast<size_t>(r) * w + u0;
        for (int k = 0; k < b.n; ++k) {
          const size_t i = i0 + k;
          const int s = b.shape[k];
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
          out.code[i] = static_cast<std::uint32_t>(2 * s + (b.marker[k] ? 1 : 0) + 1) |
                        ((static_cast<std::uint32_t>(b.face[k] + 3) << kFaceShift) & kFaceBits) |
                        (b.lit[k] ? kLit : 0u) | (out.with_seen && b.seen[k] ? kSeen : 0u);
        }
      }
    }
  });
  return g;
}

// Numbers that fix the geometry of a scene and rig (bit patterns compared).
std::vector<double> GeometryKey(const Scene& scene, const Rig& rig) {
  std::vector<double> k;
  const auto pose = [&](const Eigen::Isometry3d& m) {
    for (int i = 0; i < 16; ++i) k.push_back(m.matrix().data()[i]);
  };
  const auto vec = [&](const Eigen::Vector3d& v) { k.insert(k.end(), {v.x(), v.y(), v.z()}); };
  k.push_back(static_cast<double>(scene.shapes.size()));
  for (const Shape& s : scene.shapes) {
    k.push_back(static_cast<double>(s.kind));
    pose(s.world_from_object);
    vec(s.size);
    k.push_back(s.radius);
    vec(s.colour);
    vec(s.marker_colour);
    k.insert(k.end(), {static_cast<double>(s.marker_type.N), s.marker_type.r1_to_r0_ratio,
                       s.marker_type.r2_to_r0_ratio, static_cast<double>(s.markers.size())});
    for (const Marker& m : s.markers) k.insert(k.end(), {m.x, m.y, static_cast<double>(m.code), m.radius});
  }
  k.push_back(static_cast<double>(rig.cameras.size()));
  for (const CameraModel& c : rig.cameras) {
    const Intrinsics& in = c.intrinsics;
    k.insert(k.end(), {static_cast<double>(in.width), static_cast<double>(in.height), in.fx, in.fy, in.cx, in.cy, in.k1,
                       in.k2, in.p1, in.p2, in.k3});
    pose(c.world_from_camera);
  }
  pose(rig.projector.world_from_projector);
  k.insert(k.end(), {rig.projector.fov_x_deg, rig.projector.fov_y_deg, static_cast<double>(rig.projector.columns)});
  const Radiometry& r = rig.radiometry;
  k.insert(k.end(), {r.sensor_response, r.ambient, r.reference_distance_mm, r.noise_mm_at_1m, r.saturation_limit,
                     r.max_incidence_deg});
  return k;
}

bool SameKey(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

struct RenderCache::Impl {
  mutable std::mutex mutex;
  std::vector<double> key;
  std::vector<std::shared_ptr<const Geometry>> views;  // by camera
  int traces = 0;
};

RenderCache::RenderCache() : impl_(std::make_unique<Impl>()) {}
RenderCache::~RenderCache() = default;

int RenderCache::Traces() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->traces;
}

void RenderCache::Clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->key.clear();
  impl_->views.clear();
}

struct RenderCacheAccess {
  static RenderCache::Impl& Of(RenderCache& cache) { return *cache.impl_; }
};

namespace {

// The geometry of a camera's full frame, from the cache when it holds it.
std::shared_ptr<const Geometry> FullGeometry(const Context& ctx, const Scene& scene, int camera, bool with_seen,
                                             RenderCache* cache) {
  const Rig& rig = *ctx.rig;
  const int height = rig.cameras[static_cast<size_t>(camera)].intrinsics.height;
  with_seen = with_seen && rig.CameraCount() == 2;
  if (!cache) return TraceGeometry(ctx, camera, 0, height, with_seen);
  RenderCache::Impl& c = RenderCacheAccess::Of(*cache);
  std::vector<double> key = GeometryKey(scene, rig);
  std::lock_guard lock(c.mutex);
  if (!SameKey(key, c.key)) {
    c.views.clear();
    c.key = std::move(key);
  }
  c.views.resize(rig.cameras.size());
  auto& slot = c.views[static_cast<size_t>(camera)];
  if (!slot || (with_seen && !slot->with_seen)) {
    slot = TraceGeometry(ctx, camera, 0, height, with_seen);
    ++c.traces;
  }
  return slot;
}

// Per surface index of a geometry: colour, grey and projector reflectance.
struct Palette {
  std::vector<const Eigen::Vector3d*> colour;
  std::vector<double> grey, reflectance;
};

Palette MakePalette(const Context& ctx) {
  Palette p;
  const size_t n = 2 * ctx.shapes.size() + 1;
  p.colour.assign(n, nullptr);
  p.grey.assign(n, 0.0);
  p.reflectance.assign(n, 0.0);
  for (size_t s = 0; s < ctx.shapes.size(); ++s) {
    const PreparedShape& shape = ctx.shapes[s];
    p.colour[2 * s + 1] = &shape.source->colour;
    p.grey[2 * s + 1] = shape.grey;
    p.reflectance[2 * s + 1] = shape.reflectance;
    p.colour[2 * s + 2] = &shape.source->marker_colour;
    p.grey[2 * s + 2] = shape.marker_grey;
    p.reflectance[2 * s + 2] = shape.marker_reflectance;
  }
  return p;
}

// ------------------------------------------------------------ development

// The maps a 3D render fills: `h` rows of width `w`, row 0 = camera row `row0`.
struct Maps {
  int w = 0, h = 0, row0 = 0, ref = 0;
  double* points = nullptr;
  double* normals = nullptr;  // null: not asked for
  double* depth = nullptr;
  double* confidence = nullptr;
};

inline void Invalidate(const Maps& m, size_t i) {
  m.points[3 * i] = m.points[3 * i + 1] = m.points[3 * i + 2] = kNaN;
  m.depth[i] = kNaN;
  m.confidence[i] = 0.0;
  if (m.normals) m.normals[3 * i] = m.normals[3 * i + 1] = m.normals[3 * i + 2] = kNaN;
}

// The measurement of a pixel: confidence in [0, 1], or -1 for none.
inline double Measure(const Context& ctx, double reflectance, double light, double cos_view, double saturation) {
  double best = 0.0;
  bool valid = false;
  for (const ExposureScale& e : ctx.exposures) {
    const double dark = e.offset * reflectance, swing = e.modulation * reflectance * light;
    const double bright = dark + swing;
    if (swing < ctx.contrast_threshold || bright > saturation) continue;
    const double modulation = std::min(bright, 255.0) - std::min(dark, 255.0);
    double c = modulation / (modulation + 24.0) * (0.25 + 0.75 * cos_view);
    if (bright > 255.0) c *= 255.0 / bright;
    if (c > best) best = c;
    valid = true;
  }
  if (!valid || best < ctx.settings->confidence_threshold) return -1.0;
  return std::min(1.0, best);
}

// ---- row kernels: plain loops without branches, written so that the
// compiler vectorises them (and built twice: for the baseline instruction
// set and for AVX2, chosen at run time; both give the same numbers, as
// neither contracts multiplications and additions).

// Neither option changes a result: square roots that set no errno, and
// selects that may compute both sides (no trap is enabled).
#pragma GCC push_options
#pragma GCC optimize("no-math-errno", "no-trapping-math")

// std::min and std::abs, inlined here (functions built with other options are not).
[[gnu::always_inline]] inline double Least(double a, double b) { return b < a ? b : a; }
[[gnu::always_inline]] inline double Magnitude(double a) { return __builtin_fabs(a); }

// What one row of the 3D development reads and writes (n pixels).
struct Row3D {
  int n = 0;
  std::uint32_t first_pixel = 0;  // camera pixel index of the row's first pixel
  const double* x = nullptr;      // the row's rays (x/z, y/z), as single-precision values
  const double* y = nullptr;
  const double* t = nullptr;
  const float* cos_view = nullptr;
  const float* light = nullptr;
  const std::uint32_t* code = nullptr;
  const double* palette = nullptr;      // projector reflectance per surface index
  double* reflectance = nullptr;        // scratch: per pixel (gathered)
  double* conf = nullptr;               // scratch: confidence, -1 for none
  double* range = nullptr;              // scratch: distance of the hit
  double* points = nullptr;             // null: not made here
  double* depth = nullptr;
  double* confidence = nullptr;
};

struct Params3D {
  std::uint32_t need = kLit;  // flags a point needs
  int u0 = 0, u1 = 0;        // ROI columns (rows outside give u0 = u1 = 0)
  double cos_max = 0.0;
  ExposureScale e{};          // the single exposure
  double contrast = 0.0, saturation = 0.0, min_confidence = 0.0;
  double sigma_at_1mm = 0.0;  // 0: no range noise
  NoiseStream noise;
};

[[gnu::always_inline]] inline void ConfidenceKernel(const Row3D& r, const Params3D& p) {
  const float* __restrict cos_view = r.cos_view;
  const float* __restrict light = r.light;
  const std::uint32_t* __restrict flags = r.code;
  const double* __restrict refl = r.reflectance;
  double* __restrict conf = r.conf;
  for (int u = 0; u < r.n; ++u) {
    const double cv = cos_view[u], l = light[u], reflectance = refl[u];
    const double dark = p.e.offset * reflectance, swing = p.e.modulation * reflectance * l;
    const double bright = dark + swing;
    const double modulation = Least(bright, 255.0) - Least(dark, 255.0);
    double c = modulation / (modulation + 24.0) * (0.25 + 0.75 * cv);
    c = bright > 255.0 ? c * (255.0 / bright) : c;
    const bool ok = ((flags[u] & p.need) == p.need) & (u >= p.u0) & (u < p.u1) & (cv >= p.cos_max) &
                    (swing >= p.contrast) & (bright <= p.saturation) & (c >= p.min_confidence);
    conf[u] = ok ? Least(1.0, c) : -1.0;
  }
}

template <bool kNoisy>
[[gnu::always_inline]] inline void PointsKernel(const Row3D& r, const Params3D& p) {
  const double* __restrict ts = r.t;
  const double* __restrict conf = r.conf;
  double* __restrict points = r.points;
  double* __restrict depth = r.depth;
  double* __restrict confidence = r.confidence;
  double* __restrict range = r.range;
  const double* __restrict xs = r.x;
  const double* __restrict ys = r.y;
  const int n = r.n;
  const double nan = kNaN;
  // Depth (with range noise along the ray; sigma grows with the square of
  // the range), then the points.
  if constexpr (kNoisy) {
    for (int u = 0; u < n; ++u) {
      const double distance = ts[u] * __builtin_sqrt(xs[u] * xs[u] + ys[u] * ys[u] + 1.0);
      range[u] = 1.0 + p.sigma_at_1mm * distance * Deviate(p.noise, r.first_pixel + static_cast<std::uint32_t>(u));
    }
  }
  for (int u = 0; u < n; ++u) {
    const bool valid = conf[u] >= 0.0;
    const double z = kNoisy ? ts[u] * range[u] : ts[u];
    depth[u] = valid ? z : nan;
    confidence[u] = valid ? conf[u] : 0.0;
  }
  if (!points) return;
  for (int u = 0; u < n; ++u) {
    const double z = depth[u];
    points[3 * u] = z * xs[u];
    points[3 * u + 1] = z * ys[u];
    points[3 * u + 2] = z;
  }
}

// The last step of a row when no filter needs the whole map: outlier drops
// (drop[u] set), truncation, then the outputs. depth and conf come from
// PointsKernel; returns the row's valid points.
struct RowFinish {
  int n = 0;
  const double* x = nullptr;
  const double* y = nullptr;
  const double* depth = nullptr;  // z in the output frame, NaN for none
  const double* conf = nullptr;
  const std::int64_t* drop = nullptr;
  double z_min = 0.0, z_max = 0.0;
  bool reference_frame = true;  // points are z * (x, y, 1); else given in `points`
  double* points = nullptr;     // in: the transformed points (when !reference_frame); out
  double* depth_out = nullptr;
  double* confidence_out = nullptr;
};

// The same for a row in the reference frame, written straight to the maps
// (past the caches), with the automatic outlier removal worked out on the
// way: `depth` is the row, `up` and `down` the rows above and below (all NaN
// where there is none).
struct RowFinishDirect {
  int n = 0;
  const double* x = nullptr;
  const double* y = nullptr;
  const double* depth = nullptr;
  const double* up = nullptr;
  const double* down = nullptr;
  const double* conf = nullptr;
  bool remove_outliers = true;
  double fx = 1.0, noise_limit = 0.0;
  double z_min = 0.0, z_max = 0.0;
  double* points = nullptr;  // the maps' row
  double* depth_out = nullptr;
  double* confidence_out = nullptr;
};

[[gnu::always_inline]] inline int FinishKernel(const RowFinish& f) {
  const double* __restrict xs = f.x;
  const double* __restrict ys = f.y;
  const double* __restrict depth = f.depth;
  const double* __restrict conf = f.conf;
  const std::int64_t* __restrict drop = f.drop;
  double* __restrict points = f.points;
  double* __restrict depth_out = f.depth_out;
  double* __restrict confidence_out = f.confidence_out;
  const double nan = kNaN;
  const int n = f.n;
  int valid = 0;
  for (int u = 0; u < n; ++u) {
    const double z = depth[u];
    const bool keep = (drop[u] == 0) & (z >= f.z_min) & (z <= f.z_max);  // NaN compares false
    depth_out[u] = keep ? z : nan;
    confidence_out[u] = keep ? conf[u] : 0.0;
    valid += keep;
  }
  if (f.reference_frame) {
    for (int u = 0; u < n; ++u) {
      const double z = depth_out[u];
      points[3 * u] = z * xs[u];
      points[3 * u + 1] = z * ys[u];
      points[3 * u + 2] = z;
    }
  } else {
    for (int u = 0; u < n; ++u) {
      const bool keep = depth_out[u] == depth_out[u];
      points[3 * u] = keep ? points[3 * u] : nan;
      points[3 * u + 1] = keep ? points[3 * u + 1] : nan;
      points[3 * u + 2] = keep ? points[3 * u + 2] : nan;
    }
  }
  return valid;
}

// One row of a 2D image (n pixels, per channel: reflectance of the pixel's
// surface, 0 where nothing is hit).
struct RowImage {
  int n = 0;
  int channels = 1;
  std::uint32_t first_pixel = 0;
  const float* light = nullptr;
  const std::uint32_t* code = nullptr;
  const double* palette[3] = {nullptr, nullptr, nullptr};  // per channel, reflectance per surface index
  double* reflectance[3] = {nullptr, nullptr, nullptr};    // scratch: per channel, per pixel (gathered)
  std::int32_t* index = nullptr;  // scratch: gamma table entries, n * channels
  const std::uint8_t* lut = nullptr;     // gamma table (2041 entries)
  const std::int32_t* lut32 = nullptr;   // the same, one entry per 32-bit word
  bool rounding_lut = false;             // the table holds (entry + 4) / 8 (gamma 1)
  std::uint8_t* out = nullptr;           // n * channels bytes
};

struct ParamsImage {
  double scale = 0.0, ambient = 0.0, projector = 0.0, noise_scale = 0.0;
  NoiseStream noise;
};

template <bool kNoisy, int kChannels>
[[gnu::always_inline]] inline void ImageKernel(const RowImage& r, const ParamsImage& p) {
  const float* __restrict light = r.light;
  std::int32_t* __restrict index = r.index;
  const int n = r.n;
  for (int c = 0; c < kChannels; ++c) {
    const double* __restrict refl = r.reflectance[c];
    for (int u = 0; u < n; ++u) {
      const double exposure = p.scale * (p.ambient + p.projector * light[u]);
      double level = exposure * refl[u];
      if constexpr (kNoisy) level += p.noise_scale * Deviate(p.noise, r.first_pixel + static_cast<std::uint32_t>(u));
      // The table has 8 entries per grey level over [0, 255]; NaN counts as dark.
      const double i = level * 8.0 + 0.5;
      const double positive = i > 0.0 ? i : 0.0;
      const double entry = positive < 2040.0 ? positive : 2040.0;
      index[u * kChannels + c] = static_cast<std::int32_t>(entry);
    }
  }
}

template <int kChannels>
[[gnu::always_inline]] inline void ImageKernelFor(const RowImage& r, const ParamsImage& p) {
  p.noise_scale > 0.0 ? ImageKernel<true, kChannels>(r, p) : ImageKernel<false, kChannels>(r, p);
}

// Automatic outlier removal of one depth row: drop where fewer than two of
// the four direct neighbours lie at a depth the surface could reach. `up`
// and `down` are the rows above and below (all NaN where there is none).
[[gnu::always_inline]] inline bool DropPoint(double z, double left, double right, double up, double down,
                                             double limit) {
  // NaN compares false.
  const int count = (Magnitude(left - z) <= limit) + (Magnitude(right - z) <= limit) +
                    (Magnitude(up - z) <= limit) + (Magnitude(down - z) <= limit);
  return z == z && count < 2;
}

[[gnu::always_inline]] inline void NoiseRowKernel(const double* row, const double* up, const double* down, int w,
                                                  double fx, double noise_limit, std::int64_t* drop) {
  const double* __restrict z0 = row;
  const double* __restrict zu = up;
  const double* __restrict zd = down;
  std::int64_t* __restrict out = drop;
  const double per_z = 12.0 / fx;  // a point's neighbours lie up to 12 pixels' width apart in depth
  if (w <= 0) return;
  if (w == 1) {
    out[0] = DropPoint(z0[0], kNaN, kNaN, zu[0], zd[0], z0[0] * per_z + noise_limit);
    return;
  }
  out[0] = DropPoint(z0[0], kNaN, z0[1], zu[0], zd[0], z0[0] * per_z + noise_limit);
  // The inner pixels without a test for the row's ends, so that the loop
  // vectorises with plain loads.
  for (int u = 1; u < w - 1; ++u) {
    const double z = z0[u];
    out[u] = DropPoint(z, z0[u - 1], z0[u + 1], zu[u], zd[u], z * per_z + noise_limit);
  }
  out[w - 1] = DropPoint(z0[w - 1], z0[w - 2], kNaN, zu[w - 1], zd[w - 1], z0[w - 1] * per_z + noise_limit);
}

// A whole 3D row (single exposure): reflectance gathered, confidence, then
// depth and confidence (and points).
[[gnu::always_inline]] inline void Develop3DKernel(const Row3D& r, const Params3D& p) {
  const std::uint32_t* __restrict code = r.code;
  const double* __restrict palette = r.palette;
  double* __restrict reflectance = r.reflectance;
  for (int u = 0; u < r.n; ++u) reflectance[u] = palette[SurfaceOf(code[u])];
  ConfidenceKernel(r, p);
  p.sigma_at_1mm > 0.0 ? PointsKernel<true>(r, p) : PointsKernel<false>(r, p);
}

// A whole image row: reflectance gathered, levels, then the gamma table.
[[gnu::always_inline]] inline void ImageRowKernel(const RowImage& r, const ParamsImage& p) {
  const std::uint32_t* __restrict code = r.code;
  for (int c = 0; c < r.channels; ++c) {
    const double* __restrict from = r.palette[c];
    double* __restrict to = r.reflectance[c];
    for (int u = 0; u < r.n; ++u) to[u] = from[SurfaceOf(code[u])];
  }
  r.channels == 3 ? ImageKernelFor<3>(r, p) : ImageKernelFor<1>(r, p);
  const size_t count = static_cast<size_t>(r.n) * r.channels;
  const std::int32_t* __restrict index = r.index;
  const std::uint8_t* __restrict lut = r.lut;
  std::uint8_t* __restrict out = r.out;
  for (size_t k = 0; k < count; ++k) out[k] = lut[index[k]];
}

void RunDevelop3D(const Row3D& r, const Params3D& p) { Develop3DKernel(r, p); }
void RunPoints(const Row3D& r, const Params3D& p) {
  p.sigma_at_1mm > 0.0 ? PointsKernel<true>(r, p) : PointsKernel<false>(r, p);
}
void RunImage(const RowImage& r, const ParamsImage& p) { ImageRowKernel(r, p); }
void RunNoiseRow(const double* row, const double* up, const double* down, int w, double fx, double limit,
                 std::int64_t* drop) {
  NoiseRowKernel(row, up, down, w, fx, limit, drop);
}
int RunFinish(const RowFinish& f) { return FinishKernel(f); }

#if defined(__x86_64__) && !defined(__AVX2__)
#define OXL_AVX2_KERNELS 1
[[gnu::target("avx2")]] void RunPointsAvx2(const Row3D& r, const Params3D& p) {
  p.sigma_at_1mm > 0.0 ? PointsKernel<true>(r, p) : PointsKernel<false>(r, p);
}
[[gnu::target("avx2")]] void RunNoiseRowAvx2(const double* row, const double* up, const double* down, int w,
                                             double fx, double limit, std::int64_t* drop) {
  NoiseRowKernel(row, up, down, w, fx, limit, drop);
}
[[gnu::target("avx2")]] int RunFinishAvx2(const RowFinish& f) { return FinishKernel(f); }
#endif

#if defined(__x86_64__)
#define OXL_AVX2_INTRINSICS 1
// The same row kernels written out in AVX2 (8 pixels a step: noise hashes
// in 32-bit lanes, the rest in two halves of 4 doubles). Every value goes
// through the same IEEE operations in the same order as in the loops above
// (no contraction, selects written as the same comparisons), so the results
// are the same, bit for bit; a row's last width % 8 pixels are left to those
// loops.
#define OXL_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

// Four doubles gathered by 32-bit indices (the masked form: the unmasked
// one starts from an undefined register that GCC 12 reports as uninitialised).
OXL_AVX2 __m256d Gather4(const double* base, __m128i index) {
  return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, index, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
}

// The byte sums of NoiseBits(s, first + lane) for 8 lanes (Deviate before scaling).
OXL_AVX2 __m256i ByteSums8(NoiseStream s, std::uint32_t first) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i x = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first)), lanes);
  x = _mm256_add_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(static_cast<int>(s.mul))),
                       _mm256_set1_epi32(static_cast<int>(s.add)));
  x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
  x = _mm256_mullo_epi32(x, _mm256_set1_epi32(0x7feb352d));
  x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 15));
  x = _mm256_mullo_epi32(x, _mm256_set1_epi32(static_cast<int>(0x846ca68bu)));
  x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
  const __m256i bytes = _mm256_set1_epi32(0x00ff00ff);
  const __m256i pairs = _mm256_add_epi32(_mm256_and_si256(x, bytes), _mm256_and_si256(_mm256_srli_epi32(x, 8), bytes));
  return _mm256_add_epi32(_mm256_and_si256(pairs, _mm256_set1_epi32(0xffff)), _mm256_srli_epi32(pairs, 16));
}

OXL_AVX2 __m256d Deviates4(__m128i sums) {
  return _mm256_mul_pd(_mm256_sub_pd(_mm256_cvtepi32_pd(sums), _mm256_set1_pd(kByteSumMean)),
                       _mm256_set1_pd(kByteSumScale));
}

template <bool kNoisy>
[[gnu::target("avx2")]] void Develop3DAvx2Rows(const Row3D& r, const Params3D& p) {
  const int n8 = r.n & ~7;
  const __m256i surface = _mm256_set1_epi32(static_cast<int>(kSurfaceBits));
  const __m256i need = _mm256_set1_epi32(static_cast<int>(p.need));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i u0 = _mm256_set1_epi32(p.u0 - 1), u1 = _mm256_set1_epi32(p.u1);
  const __m256d offset = _mm256_set1_pd(p.e.offset), modulation_scale = _mm256_set1_pd(p.e.modulation);
  const __m256d full = _mm256_set1_pd(255.0), knee = _mm256_set1_pd(24.0), base = _mm256_set1_pd(0.25),
                slope = _mm256_set1_pd(0.75), one = _mm256_set1_pd(1.0), none = _mm256_set1_pd(-1.0),
                zero = _mm256_setzero_pd(), nan = _mm256_set1_pd(kNaN);
  const __m256d cos_max = _mm256_set1_pd(p.cos_max), contrast = _mm256_set1_pd(p.contrast),
                saturation = _mm256_set1_pd(p.saturation), min_confidence = _mm256_set1_pd(p.min_confidence),
                sigma = _mm256_set1_pd(p.sigma_at_1mm);
  const std::uint32_t* __restrict codes = r.code;
  const float* __restrict cos_view = r.cos_view;
  const float* __restrict light = r.light;
  const double* __restrict palette = r.palette;
  const double* __restrict ts = r.t;
  const double* __restrict xs = r.x;
  const double* __restrict ys = r.y;
  double* __restrict depth = r.depth;
  double* __restrict confidence = r.confidence;
  for (int u = 0; u < n8; u += 8) {
    const __m256i code = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + u));
    const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(u), lanes);
    const __m256i candidate =
        _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_and_si256(code, need), need),
                         _mm256_and_si256(_mm256_cmpgt_epi32(at, u0), _mm256_cmpgt_epi32(u1, at)));
    const __m256i index = _mm256_and_si256(code, surface);
    __m256i sums = _mm256_setzero_si256();
    if constexpr (kNoisy) sums = ByteSums8(p.noise, r.first_pixel + static_cast<std::uint32_t>(u));
    const __m256 cos8 = _mm256_loadu_ps(cos_view + u), light8 = _mm256_loadu_ps(light + u);
    for (int half = 0; half < 2; ++half) {
      const int k = u + 4 * half;
      const __m128i index4 = half ? _mm256_extracti128_si256(index, 1) : _mm256_castsi256_si128(index);
      const __m128i candidate4 = half ? _mm256_extracti128_si256(candidate, 1) : _mm256_castsi256_si128(candidate);
      const __m256d cv = _mm256_cvtps_pd(half ? _mm256_extractf128_ps(cos8, 1) : _mm256_castps256_ps128(cos8));
      const __m256d l = _mm256_cvtps_pd(half ? _mm256_extractf128_ps(light8, 1) : _mm256_castps256_ps128(light8));
      const __m256d reflectance = Gather4(palette, index4);
      const __m256d dark = _mm256_mul_pd(offset, reflectance);
      const __m256d swing = _mm256_mul_pd(_mm256_mul_pd(modulation_scale, reflectance), l);
      const __m256d bright = _mm256_add_pd(dark, swing);
      const __m256d modulation = _mm256_sub_pd(_mm256_min_pd(full, bright), _mm256_min_pd(full, dark));
      __m256d c = _mm256_mul_pd(_mm256_div_pd(modulation, _mm256_add_pd(modulation, knee)),
                                _mm256_add_pd(base, _mm256_mul_pd(slope, cv)));
      c = _mm256_blendv_pd(c, _mm256_mul_pd(c, _mm256_div_pd(full, bright)), _mm256_cmp_pd(bright, full, _CMP_GT_OQ));
      __m256d ok = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(candidate4));
      ok = _mm256_and_pd(ok, _mm256_cmp_pd(cv, cos_max, _CMP_GE_OQ));
      ok = _mm256_and_pd(ok, _mm256_cmp_pd(swing, contrast, _CMP_GE_OQ));
      ok = _mm256_and_pd(ok, _mm256_cmp_pd(bright, saturation, _CMP_LE_OQ));
      ok = _mm256_and_pd(ok, _mm256_cmp_pd(c, min_confidence, _CMP_GE_OQ));
      const __m256d conf = _mm256_blendv_pd(none, _mm256_min_pd(c, one), ok);
      const __m256d t = _mm256_loadu_pd(ts + k);
      __m256d z = t;
      if constexpr (kNoisy) {
        const __m256d x = _mm256_loadu_pd(xs + k), y = _mm256_loadu_pd(ys + k);
        const __m256d distance = _mm256_mul_pd(
            t, _mm256_sqrt_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y)), one)));
        const __m128i sums4 = half ? _mm256_extracti128_si256(sums, 1) : _mm256_castsi256_si128(sums);
        z = _mm256_mul_pd(t, _mm256_add_pd(one, _mm256_mul_pd(_mm256_mul_pd(sigma, distance), Deviates4(sums4))));
      }
      const __m256d valid = _mm256_cmp_pd(conf, zero, _CMP_GE_OQ);
      _mm256_storeu_pd(depth + k, _mm256_blendv_pd(nan, z, valid));
      _mm256_storeu_pd(confidence + k, _mm256_blendv_pd(zero, conf, valid));
    }
  }
  if (n8 < r.n) {  // the rest, by the plain loops
    Row3D tail = r;
    tail.n = r.n - n8;
    tail.first_pixel = r.first_pixel + static_cast<std::uint32_t>(n8);
    tail.x = r.x + n8;
    tail.y = r.y + n8;
    tail.t = r.t + n8;
    tail.cos_view = r.cos_view + n8;
    tail.light = r.light + n8;
    tail.code = r.code + n8;
    tail.points = nullptr;
    tail.depth = r.depth + n8;
    tail.confidence = r.confidence + n8;
    Params3D q = p;
    q.u0 = p.u0 - n8;
    q.u1 = p.u1 - n8;
    Develop3DKernel(tail, q);
  }
  if (!r.points) return;
  double* __restrict points = r.points;
  for (int u = 0; u < r.n; ++u) {
    const double z = depth[u];
    points[3 * u] = z * xs[u];
    points[3 * u + 1] = z * ys[u];
    points[3 * u + 2] = z;
  }
}

[[gnu::target("avx2")]] void RunDevelop3DAvx2(const Row3D& r, const Params3D& p) {
  p.sigma_at_1mm > 0.0 ? Develop3DAvx2Rows<true>(r, p) : Develop3DAvx2Rows<false>(r, p);
}

template <bool kNoisy>
[[gnu::target("avx2")]] void MonoImageAvx2Rows(const RowImage& r, const ParamsImage& p) {
  const int n8 = r.n & ~7;
  const __m256i surface = _mm256_set1_epi32(static_cast<int>(kSurfaceBits));
  const __m256d scale = _mm256_set1_pd(p.scale), ambient = _mm256_set1_pd(p.ambient),
                projector = _mm256_set1_pd(p.projector), noise_scale = _mm256_set1_pd(p.noise_scale),
                eight = _mm256_set1_pd(8.0), half_entry = _mm256_set1_pd(0.5), zero = _mm256_setzero_pd(),
                last = _mm256_set1_pd(2040.0);
  for (int u = 0; u < n8; u += 8) {
    const __m256i index = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.code + u)), surface);
    __m256i sums = _mm256_setzero_si256();
    if constexpr (kNoisy) sums = ByteSums8(p.noise, r.first_pixel + static_cast<std::uint32_t>(u));
    const __m256 light8 = _mm256_loadu_ps(r.light + u);
    __m128i entries[2];
    for (int half = 0; half < 2; ++half) {
      const __m256d l = _mm256_cvtps_pd(half ? _mm256_extractf128_ps(light8, 1) : _mm256_castps256_ps128(light8));
      const __m256d reflectance =
          Gather4(r.palette[0], half ? _mm256_extracti128_si256(index, 1) : _mm256_castsi256_si128(index));
      const __m256d exposure = _mm256_mul_pd(scale, _mm256_add_pd(ambient, _mm256_mul_pd(projector, l)));
      __m256d level = _mm256_mul_pd(exposure, reflectance);
      if constexpr (kNoisy)
        level = _mm256_add_pd(level, _mm256_mul_pd(noise_scale, Deviates4(half ? _mm256_extracti128_si256(sums, 1)
                                                                                  : _mm256_castsi256_si128(sums))));
      const __m256d i = _mm256_add_pd(_mm256_mul_pd(level, eight), half_entry);
      entries[half] = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(i, zero), last));
    }
    const __m256i entry8 = _mm256_set_m128i(entries[1], entries[0]);
    const __m256i bytes = r.rounding_lut ? _mm256_srli_epi32(_mm256_add_epi32(entry8, _mm256_set1_epi32(4)), 3)
                                         : _mm256_i32gather_epi32(r.lut32, entry8, 4);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(r.out + u), _mm_packus_epi16(words, words));
  }
  if (n8 < r.n) {  // the rest, by the plain loops
    RowImage tail = r;
    tail.n = r.n - n8;
    tail.first_pixel = r.first_pixel + static_cast<std::uint32_t>(n8);
    tail.light = r.light + n8;
    tail.code = r.code + n8;
    tail.out = r.out + n8;
    ImageRowKernel(tail, p);
  }
}

[[gnu::target("avx2")]] void RunImageAvx2(const RowImage& r, const ParamsImage& p) {
  if (r.channels != 1) return ImageRowKernel(r, p);
  p.noise_scale > 0.0 ? MonoImageAvx2Rows<true>(r, p) : MonoImageAvx2Rows<false>(r, p);
}
// One pixel of FinishDirectAvx2 at u, in plain code (the row's ends).
[[gnu::always_inline]] inline int FinishPixel(const RowFinishDirect& f, int u, double per_z) {
  const double z = f.depth[u];
  const double left = u > 0 ? f.depth[u - 1] : kNaN, right = u + 1 < f.n ? f.depth[u + 1] : kNaN;
  const bool drop = f.remove_outliers && DropPoint(z, left, right, f.up[u], f.down[u], z * per_z + f.noise_limit);
  const bool keep = !drop & (z >= f.z_min) & (z <= f.z_max);
  const double out = keep ? z : kNaN;
  f.depth_out[u] = out;
  f.confidence_out[u] = keep ? f.conf[u] : 0.0;
  f.points[3 * u] = out * f.x[u];
  f.points[3 * u + 1] = out * f.y[u];
  f.points[3 * u + 2] = out;
  return keep;
}

enum class Store { Stream32, Stream16, Plain };

template <Store kStore>
OXL_AVX2 void Put(double* to, __m256d v) {
  if constexpr (kStore == Store::Stream32) {
    _mm256_stream_pd(to, v);
  } else if constexpr (kStore == Store::Stream16) {
    _mm_stream_pd(to, _mm256_castpd256_pd128(v));
    _mm_stream_pd(to + 2, _mm256_extractf128_pd(v, 1));
  } else {
    _mm256_storeu_pd(to, v);
  }
}

// Pixels [u0, u1) of the row (u0 >= 1, u1 <= n - 1, u1 - u0 a multiple of 4).
template <Store kStore, bool kRemove>
[[gnu::target("avx2")]] int FinishDirectAvx2Span(const RowFinishDirect& f, int u0, int u1, double per_z) {
  const __m256d sign = _mm256_set1_pd(-0.0), per = _mm256_set1_pd(per_z), extra = _mm256_set1_pd(f.noise_limit),
                z_min = _mm256_set1_pd(f.z_min), z_max = _mm256_set1_pd(f.z_max), nan = _mm256_set1_pd(kNaN),
                zero = _mm256_setzero_pd();
  const __m256i lone = _mm256_set1_epi64x(-2);
  __m256i kept = _mm256_setzero_si256();  // per lane, minus the points kept
  const double* __restrict depth = f.depth;
  const double* __restrict up = f.up;
  const double* __restrict down = f.down;
  const double* __restrict conf = f.conf;
  const double* __restrict xs = f.x;
  const double* __restrict ys = f.y;
  double* __restrict depth_out = f.depth_out;
  double* __restrict confidence_out = f.confidence_out;
  double* __restrict points = f.points;
  for (int u = u0; u < u1; u += 4) {
    const __m256d z = _mm256_loadu_pd(depth + u);
    __m256d keep = _mm256_and_pd(_mm256_cmp_pd(z, z_min, _CMP_GE_OQ), _mm256_cmp_pd(z, z_max, _CMP_LE_OQ));
    if constexpr (kRemove) {
      const __m256d limit = _mm256_add_pd(_mm256_mul_pd(z, per), extra);
      const auto near = [&](const double* at) {
        return _mm256_castpd_si256(
            _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(at), z)), limit, _CMP_LE_OQ));
      };
      // Each near neighbour counts -1: fewer than two is a sum above -2.
      const __m256i count = _mm256_add_epi64(_mm256_add_epi64(near(depth + u - 1), near(depth + u + 1)),
                                             _mm256_add_epi64(near(up + u), near(down + u)));
      const __m256d drop =
          _mm256_and_pd(_mm256_cmp_pd(z, z, _CMP_EQ_OQ), _mm256_castsi256_pd(_mm256_cmpgt_epi64(count, lone)));
      keep = _mm256_andnot_pd(drop, keep);
    }
    const __m256d out = _mm256_blendv_pd(nan, z, keep);
    kept = _mm256_add_epi64(kept, _mm256_castpd_si256(keep));
    Put<kStore>(depth_out + u, out);
    Put<kStore>(confidence_out + u, _mm256_blendv_pd(zero, _mm256_loadu_pd(conf + u), keep));
    // Points x, y, z of 4 pixels into 12 doubles.
    const __m256d a = _mm256_permute4x64_pd(_mm256_mul_pd(out, _mm256_loadu_pd(xs + u)), _MM_SHUFFLE(1, 2, 3, 0));
    const __m256d b = _mm256_permute_pd(_mm256_mul_pd(out, _mm256_loadu_pd(ys + u)), 0b0101);
    const __m256d c = _mm256_permute4x64_pd(out, _MM_SHUFFLE(3, 0, 1, 2));
    double* p = points + 3 * static_cast<size_t>(u);
    Put<kStore>(p, _mm256_blend_pd(_mm256_blend_pd(a, b, 0b0010), c, 0b0100));
    Put<kStore>(p + 4, _mm256_blend_pd(_mm256_blend_pd(b, c, 0b0010), a, 0b0100));
    Put<kStore>(p + 8, _mm256_blend_pd(_mm256_blend_pd(c, a, 0b0010), b, 0b0100));
  }
  alignas(32) std::int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), kept);
  return static_cast<int>(-(lanes[0] + lanes[1] + lanes[2] + lanes[3]));
}

template <Store kStore>
[[gnu::target("avx2")]] int FinishDirectAvx2Stored(const RowFinishDirect& f, int u0, int u1, double per_z) {
  return f.remove_outliers ? FinishDirectAvx2Span<kStore, true>(f, u0, u1, per_z)
                           : FinishDirectAvx2Span<kStore, false>(f, u0, u1, per_z);
}

[[gnu::target("avx2")]] int RunFinishDirectAvx2(const RowFinishDirect& f) {
  const double per_z = 12.0 / f.fx;
  int valid = 0;
  const int u0 = std::min(f.n, 4);
  const int u1 = f.n > 8 ? u0 + ((f.n - 1 - u0) & ~3) : u0;
  for (int u = 0; u < u0; ++u) valid += FinishPixel(f, u, per_z);
  const auto aligned = [&](std::uintptr_t to) {
    return (reinterpret_cast<std::uintptr_t>(f.depth_out + u0) | reinterpret_cast<std::uintptr_t>(f.confidence_out + u0) |
            reinterpret_cast<std::uintptr_t>(f.points + 3 * u0)) % to == 0;
  };
  if (aligned(32))
    valid += FinishDirectAvx2Stored<Store::Stream32>(f, u0, u1, per_z);
  else if (aligned(16))
    valid += FinishDirectAvx2Stored<Store::Stream16>(f, u0, u1, per_z);
  else
    valid += FinishDirectAvx2Stored<Store::Plain>(f, u0, u1, per_z);
  for (int u = u1; u < f.n; ++u) valid += FinishPixel(f, u, per_z);
  return valid;
}
#undef OXL_AVX2
#endif

#pragma GCC pop_options

// The kernels for this processor.
struct Kernels {
  void (*develop3d)(const Row3D&, const Params3D&) = RunDevelop3D;
  void (*points)(const Row3D&, const Params3D&) = RunPoints;
  void (*image)(const RowImage&, const ParamsImage&) = RunImage;
  void (*noise_row)(const double*, const double*, const double*, int, double, double, std::int64_t*) = RunNoiseRow;
  int (*finish)(const RowFinish&) = RunFinish;
  // Null: finish with noise_row, finish and a copy to the maps.
  int (*finish_direct)(const RowFinishDirect&) = nullptr;
};

const Kernels& ChosenKernels() {
  static const Kernels plain;
  static const Kernels kernels = [] {
    Kernels k;
#ifdef OXL_AVX2_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      k.points = RunPointsAvx2;
      k.noise_row = RunNoiseRowAvx2;
      k.finish = RunFinishAvx2;
    }
#endif
#ifdef OXL_AVX2_INTRINSICS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      k.develop3d = RunDevelop3DAvx2;
      k.image = RunImageAvx2;
      k.finish_direct = RunFinishDirectAvx2;
    }
#endif
    return k;
  }();
  return g_plain_kernels.load(std::memory_order_relaxed) ? plain : kernels;
}

// Normals (reference camera frame) of the valid points of the geometry's rows.
void DevelopNormals(const Context& ctx, const Geometry& g, const Maps& m) {
  const int w = g.width;
  const View& view = ctx.cameras[static_cast<size_t>(g.camera)];
  const Eigen::Matrix3d& r = view.world_from_view_r;
  const Eigen::Vector3d& origin = view.origin_world;
  const Eigen::Matrix3d& cam_from_world = view.view_from_world_r;
  const float* rays = g.rays->xy.data();
  for (int row = 0; row < g.rows; ++row) {
    const size_t pix_base = static_cast<size_t>(g.row0 + row) * w;
    for (int u = 0; u < w; ++u) {
      const size_t i = static_cast<size_t>(row) * w + u;
      double* normal = m.normals + 3 * i;
      if (std::isnan(m.depth[i])) {
        normal[0] = normal[1] = normal[2] = kNaN;
        continue;
      }
      const double x = rays[2 * (pix_base + u)], y = rays[2 * (pix_base + u) + 1], t = g.t[i];
      const double dx = r(0, 0) * x + r(0, 1) * y + r(0, 2), dy = r(1, 0) * x + r(1, 1) * y + r(1, 2),
                   dz = r(2, 0) * x + r(2, 1) * y + r(2, 2);
      const double wx = origin.x() + t * dx, wy = origin.y() + t * dy, wz = origin.z() + t * dz;
      const int shape = static_cast<int>((SurfaceOf(g.code[i]) - 1) / 2);
      double nx, ny, nz;
      ShapeNormal(ctx.shapes[static_cast<size_t>(shape)], FaceOf(g.code[i]), wx, wy, wz, nx, ny, nz);
      if (nx * dx + ny * dy + nz * dz > 0.0) {
        nx = -nx;
        ny = -ny;
        nz = -nz;
      }
      const Eigen::Vector3d nc = cam_from_world * Eigen::Vector3d(nx, ny, nz);
      normal[0] = nc.x();
      normal[1] = nc.y();
      normal[2] = nc.z();
    }
  }
}

// Copies a developed row to its place in the maps. The maps are far larger
// than the caches and are not read back soon, so the copy bypasses the
// caches (sparing the reads of the lines it overwrites); FinishStreaming
// orders these stores before anything the thread does next.
void StreamDoubles(double* __restrict to, const double* __restrict from, size_t n) {
#if defined(__SSE2__)
  size_t i = 0;
  if (n > 0 && (reinterpret_cast<std::uintptr_t>(to) & 15u) != 0) {
    to[0] = from[0];
    i = 1;
  }
  for (; i + 2 <= n; i += 2) _mm_stream_pd(to + i, _mm_loadu_pd(from + i));
  for (; i < n; ++i) to[i] = from[i];
#else
  std::memcpy(to, from, n * sizeof(double));
#endif
}

void FinishStreaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// The rays of a camera's rows as the development reads them: x and y apart,
// each the single-precision value of the ray table. Without distortion they
// are worked out ((u - cx) / fx, (v - cy) / fy: what the table holds), so
// that no table is read.
class RowRays {
 public:
  RowRays(const Geometry& g, const Intrinsics& in)
      : rays_(g.rays->xy.data()), w_(g.width), x_(static_cast<size_t>(g.width)), y_(static_cast<size_t>(g.width)) {
    plain_ = in.k1 == 0.0 && in.k2 == 0.0 && in.p1 == 0.0 && in.p2 == 0.0 && in.k3 == 0.0;
    cy_ = in.cy;
    fy_ = in.fy;
    if (plain_)
      for (int u = 0; u < w_; ++u) x_[static_cast<size_t>(u)] = static_cast<float>((u - in.cx) / in.fx);
  }
  // Loads camera row v.
  void Load(int v) {
    if (plain_) {
      std::fill(y_.begin(), y_.end(), static_cast<double>(static_cast<float>((v - cy_) / fy_)));
      return;
    }
    const float* r = rays_ + static_cast<size_t>(v) * w_ * 2;
    for (int u = 0; u < w_; ++u) {
      x_[static_cast<size_t>(u)] = r[2 * u];
      y_[static_cast<size_t>(u)] = r[2 * u + 1];
    }
  }
  const double* x() const { return x_.data(); }
  const double* y() const { return y_.data(); }

 private:
  const float* rays_;
  int w_;
  bool plain_ = false;
  double cy_ = 0.0, fy_ = 1.0;
  std::vector<double> x_, y_;
};

// Depth and confidence (and points) of the geometry's rows, one at a time,
// in the reference camera's frame.
class Develop3DRows {
 public:
  Develop3DRows(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise)
      : ctx_(ctx), g_(g), pal_(pal), kernels_(ChosenKernels()),
        rays_(g, ctx.rig->cameras[static_cast<size_t>(g.camera)].intrinsics) {
    const RenderSettings& st = *ctx.settings;
    const Rig& rig = *ctx.rig;
    const int w = g.width;
    const Intrinsics& in = rig.cameras[static_cast<size_t>(g.camera)].intrinsics;
    rx1_ = w;
    ry1_ = in.height;
    if (st.roi.width > 0 && st.roi.height > 0) {
      rx0_ = std::clamp(st.roi.x, 0, w);
      ry0_ = std::clamp(st.roi.y, 0, in.height);
      rx1_ = std::clamp(st.roi.x + std::min(st.roi.width, w), 0, w);
      ry1_ = std::clamp(st.roi.y + std::min(st.roi.height, in.height), 0, in.height);
    }
    saturation_ = rig.radiometry.saturation_limit * 255.0;
    p_.need = kLit | (st.require_all_cameras && g.with_seen ? kSeen : 0u);
    p_.cos_max = ctx.cos_max_incidence;
    p_.e = ctx.exposures.front();
    p_.contrast = ctx.contrast_threshold;
    p_.saturation = saturation_;
    p_.min_confidence = st.confidence_threshold;
    p_.sigma_at_1mm = DepthNoiseSigma(rig, st, 1.0);
    p_.noise = noise;
    single_ = ctx.exposures.size() == 1;
    for (auto* v : {&reflectance_, &conf_, &range_}) v->resize(static_cast<size_t>(w));
  }

  // Row `row` of the geometry (camera row g.row0 + row): depth (NaN for no
  // point), confidence (0 for none) and, when `points` is given, the points.
  void Row(int row, double* points, double* depth, double* confidence) {
    const int w = g_.width;
    const int v = g_.row0 + row;
    const size_t base = static_cast<size_t>(row) * w;
    const bool row_in_roi = v >= ry0_ && v < ry1_;
    rays_.Load(v);
    Row3D r;
    r.n = w;
    r.first_pixel = static_cast<std::uint32_t>(static_cast<size_t>(v) * w);
    r.x = rays_.x();
    r.y = rays_.y();
    r.t = g_.t.data() + base;
    r.cos_view = g_.cos_view.data() + base;
    r.light = g_.light.data() + base;
    r.code = g_.code.data() + base;
    r.palette = pal_.reflectance.data();
    r.reflectance = reflectance_.data();
    r.conf = conf_.data();
    r.range = range_.data();
    r.points = points;
    r.depth = depth;
    r.confidence = confidence;
    if (single_) {
      p_.u0 = row_in_roi ? rx0_ : 0;
      p_.u1 = row_in_roi ? rx1_ : 0;
      kernels_.develop3d(r, p_);
    } else {  // HDR: the most confident exposure counts
      const std::uint32_t* code = r.code;
      const double* palette = r.palette;
      double* reflectance = reflectance_.data();
      for (int u = 0; u < w; ++u) reflectance[u] = palette[SurfaceOf(code[u])];
      for (int u = 0; u < w; ++u) {
        const bool candidate = (code[u] & p_.need) == p_.need && row_in_roi && u >= rx0_ && u < rx1_ &&
                               r.cos_view[u] >= p_.cos_max;
        conf_[static_cast<size_t>(u)] =
            candidate ? Measure(ctx_, reflectance[u], r.light[u], r.cos_view[u], saturation_) : -1.0;
      }
      kernels_.points(r, p_);
    }
  }

  // The rays of the row last developed.
  const double* x() const { return rays_.x(); }
  const double* y() const { return rays_.y(); }

 private:
  const Context& ctx_;
  const Geometry& g_;
  const Palette& pal_;
  const Kernels& kernels_;
  RowRays rays_;
  int rx0_ = 0, ry0_ = 0, rx1_ = 0, ry1_ = 0;
  double saturation_ = 0.0;
  bool single_ = true;
  Params3D p_;
  std::vector<double> reflectance_, conf_, range_;
};

// Points, depth, confidence (and normals) of the geometry's rows.
void Develop3D(const Context& ctx, const Geometry& g, const Palette& pal, const Maps& m, NoiseStream noise) {
  const int w = g.width;
  Develop3DRows rows(ctx, g, pal, noise);
  // The row's outputs, made in the cache and then streamed to the maps.
  std::vector<double> row_points(3 * static_cast<size_t>(w)), row_depth(static_cast<size_t>(w)),
      row_confidence(static_cast<size_t>(w));
  for (int row = 0; row < g.rows; ++row) {
    const size_t base = static_cast<size_t>(row) * w;
    rows.Row(row, row_points.data(), row_depth.data(), row_confidence.data());
    StreamDoubles(m.points + 3 * base, row_points.data(), row_points.size());
    StreamDoubles(m.depth + base, row_depth.data(), row_depth.size());
    StreamDoubles(m.confidence + base, row_confidence.data(), row_confidence.size());
  }
  FinishStreaming();
  if (m.normals) DevelopNormals(ctx, g, m);
}

// The 2D image of the geometry's rows (black where nothing is hit), one row
// at a time.
class DevelopImageRows {
 public:
  DevelopImageRows(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise)
      : g_(g), lut_(ctx.gamma_lut.data()), kernels_(ChosenKernels()), channels_(ctx.rig->colour ? 3 : 1) {
    p_.scale = ctx.image_scale;
    p_.ambient = ctx.rig->radiometry.ambient;
    p_.projector = ctx.image_projector;
    p_.noise_scale = ctx.settings->noise_scale;
    p_.noise = noise;
    // Reflectance per channel (BGR order) of each surface.
    for (int c = 0; c < 3; ++c) palette_[c].assign(pal.grey.size(), 0.0);
    for (size_t s = 1; s < pal.grey.size(); ++s) {
      if (channels_ == 1) {
        palette_[0][s] = pal.grey[s];
      } else {
        palette_[0][s] = pal.colour[s]->z();
        palette_[1][s] = pal.colour[s]->y();
        palette_[2][s] = pal.colour[s]->x();
      }
    }
    for (int c = 0; c < channels_; ++c) reflectance_[c].resize(static_cast<size_t>(g.width));
    index_.resize(static_cast<size_t>(g.width) * channels_);
    lut32_.assign(ctx.gamma_lut.begin(), ctx.gamma_lut.end());
    rounding_lut_ = true;
    for (size_t i = 0; i < lut32_.size(); ++i) rounding_lut_ = rounding_lut_ && lut32_[i] == static_cast<int>((i + 4) / 8);
  }

  // Row `row` of the geometry into `out` (width * channels bytes).
  void Row(int row, std::uint8_t* __restrict out) {
    const int w = g_.width;
    const size_t base = static_cast<size_t>(row) * w;
    const std::uint32_t* code = g_.code.data() + base;
    RowImage r;
    r.n = w;
    r.channels = channels_;
    r.first_pixel = static_cast<std::uint32_t>(static_cast<size_t>(g_.row0 + row) * w);
    r.light = g_.light.data() + base;
    r.code = code;
    r.index = index_.data();
    for (int c = 0; c < channels_; ++c) {
      r.palette[c] = palette_[c].data();
      r.reflectance[c] = reflectance_[c].data();
    }
    r.lut = lut_;
    r.lut32 = lut32_.data();
    r.rounding_lut = rounding_lut_;
    r.out = out;
    kernels_.image(r, p_);
  }

  int Channels() const { return channels_; }

 private:
  const Geometry& g_;
  const std::uint8_t* lut_;
  const Kernels& kernels_;
  int channels_;
  ParamsImage p_;
  std::vector<double> palette_[3];
  std::vector<double> reflectance_[3];
  std::vector<std::int32_t> index_;
  std::vector<std::int32_t> lut32_;
  bool rounding_lut_ = false;
};

void DevelopImage(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise, std::uint8_t* out) {
  DevelopImageRows rows(ctx, g, pal, noise);
  const size_t row_bytes = static_cast<size_t>(g.width) * rows.Channels();
  for (int row = 0; row < g.rows; ++row) rows.Row(row, out + row * row_bytes);
}

// The pattern data of the geometry's rows.
void DevelopPattern(const Context& ctx, const Geometry& g, const Palette& pal, PatternData& p) {
  const int w = g.width;
  ResizePattern(p, static_cast<size_t>(w) * g.rows);
  const ExposureScale& e = ctx.exposures.front();
  const double column_scale = 0.5 / ctx.tan_px * ctx.rig->projector.columns;
  const double column_offset = 0.5 * ctx.rig->projector.columns - 0.5;
  const View& view = ctx.cameras[static_cast<size_t>(g.camera)];
  const Eigen::Matrix3d& r = view.world_from_view_r;
  const Eigen::Vector3d& origin = view.origin_world;
  const Eigen::Matrix3d& pr = ctx.projector.view_from_world_r;
  const Eigen::Vector3d& pt = ctx.projector.view_from_world_t;
  const float* rays = g.rays->xy.data();
  for (int row = 0; row < g.rows; ++row) {
    const size_t base = static_cast<size_t>(row) * w;
    const size_t pix_base = static_cast<size_t>(g.row0 + row) * w;
    for (int u = 0; u < w; ++u) {
      const size_t i = base + u;
      const double refl = pal.reflectance[SurfaceOf(g.code[i])];
      const double dark = std::min(255.0, e.offset * refl);
      const double bright = std::min(255.0, e.offset * refl + e.modulation * refl * g.light[i]);
      p.modulation[i] = static_cast<std::uint8_t>(bright - dark + 0.5);
      p.offset[i] = static_cast<std::uint8_t>(dark + 0.5);
      if (!(g.code[i] & kLit)) {
        p.column[i] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      // The projector's normalised x of the point.
      const double x = rays[2 * (pix_base + u)], y = rays[2 * (pix_base + u) + 1], t = g.t[i];
      const double dx = r(0, 0) * x + r(0, 1) * y + r(0, 2), dy = r(1, 0) * x + r(1, 1) * y + r(1, 2),
                   dz = r(2, 0) * x + r(2, 1) * y + r(2, 2);
      const double wx = origin.x() + t * dx, wy = origin.y() + t * dy, wz = origin.z() + t * dz;
      const double qx = pr(0, 0) * wx + pr(0, 1) * wy + pr(0, 2) * wz + pt.x();
      const double qz = pr(2, 0) * wx + pr(2, 1) * wy + pr(2, 2) * wz + pt.z();
      p.column[i] = static_cast<float>(qx * (1.0 / qz) * column_scale + column_offset);
    }
  }
}

// ------------------------------------------------------------ filters

// Depth filters on the reference-camera z (valid pixels only); points follow.
void FilterDepth(const Context& ctx, const Geometry& g, const Maps& m) {
  const RenderSettings& st = *ctx.settings;
  const int w = m.w, h = m.h;
  if (st.smoothness == Smoothness::Off && st.bilateral_kernel <= 0) return;
  cv::Mat z(h, w, CV_32F);
  for (int v = 0; v < h; ++v) {
    float* row = z.ptr<float>(v);
    for (int u = 0; u < w; ++u) {
      const double d = m.depth[static_cast<size_t>(v) * w + u];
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
  const float* rays = g.rays->xy.data();
  for (int v = 0; v < h; ++v) {
    const float* row = z.ptr<float>(v);
    for (int u = 0; u < w; ++u) {
      const size_t i = static_cast<size_t>(v) * w + u;
      if (std::isnan(m.depth[i])) continue;
      const double zz = row[u];
      const size_t pix = static_cast<size_t>(v + m.row0) * w + u;
      m.depth[i] = zz;
      m.points[3 * i] = zz * rays[2 * pix];
      m.points[3 * i + 1] = zz * rays[2 * pix + 1];
      m.points[3 * i + 2] = zz;
    }
  }
}

// Drops points near depth jumps.
void RemoveEdges(const Context& ctx, const Maps& m) {
  const int n = ctx.settings->edge_removal_pixels;
  if (n <= 0) return;
  const int w = m.w, h = m.h;
  const double fx = ctx.rig->cameras[static_cast<size_t>(m.ref)].intrinsics.fx;
  cv::Mat jumps = cv::Mat::zeros(h, w, CV_8U);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const double z = m.depth[static_cast<size_t>(v) * w + u];
      if (std::isnan(z)) continue;
      const double limit = std::max(2.0, 20.0 * z / fx);
      const int nu[2] = {u + 1, u}, nv[2] = {v, v + 1};
      for (int k = 0; k < 2; ++k) {
        if (nu[k] >= w || nv[k] >= h) continue;
        const double z2 = m.depth[static_cast<size_t>(nv[k]) * w + nu[k]];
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
      if (grown.at<std::uint8_t>(v, u)) Invalidate(m, static_cast<size_t>(v) * w + u);
}

// Outlier removal (see RenderSettings).
void RemoveNoise(const Context& ctx, const Maps& m) {
  const RenderSettings& st = *ctx.settings;
  const bool manual = st.noise_removal_distance > 0.0 && std::isfinite(st.noise_removal_distance);
  if (!manual && !st.auto_noise_removal) return;
  const int w = m.w, h = m.h;
  const double fx = ctx.rig->cameras[static_cast<size_t>(m.ref)].intrinsics.fx;
  const double sigma = DepthNoiseSigma(*ctx.rig, st, ctx.reference_distance);
  const double* depth = m.depth;
  const double* points = m.points;
  if (!manual) {
    // Automatic, row by row: a row's drops are applied once the next row's
    // are known, as that one still needs the row's own depths.
    std::vector<std::int64_t> drops(2 * static_cast<size_t>(w));
    std::int64_t* previous = drops.data();
    std::int64_t* current = drops.data() + w;
    const std::vector<double> none(static_cast<size_t>(w), kNaN);
    const Kernels& kernels = ChosenKernels();
    for (int v = 0; v < h; ++v) {
      const double* row = depth + static_cast<size_t>(v) * w;
      kernels.noise_row(row, v > 0 ? row - w : none.data(), v + 1 < h ? row + w : none.data(), w, fx, 6.0 * sigma,
                        current);
      if (v > 0)
        for (int u = 0; u < w; ++u)
          if (previous[u]) Invalidate(m, static_cast<size_t>(v - 1) * w + u);
      std::swap(previous, current);
    }
    if (h > 0)
      for (int u = 0; u < w; ++u)
        if (previous[u]) Invalidate(m, static_cast<size_t>(h - 1) * w + u);
    return;
  }
  // Manual: enough points of the neighbourhood within the distance.
  std::vector<std::uint8_t> drop(static_cast<size_t>(w) * h, 0);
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
  for (size_t i = 0; i < drop.size(); ++i)
    if (drop[i]) Invalidate(m, i);
}

void Downsample(const RenderSettings& st, const Maps& m, int valid) {
  const double d = st.downsample_distance;
  if (!(d > 0.0) || !std::isfinite(d)) return;
  std::unordered_set<std::uint64_t> cells;
  cells.reserve(static_cast<size_t>(valid) + 16);
  const size_t n = static_cast<size_t>(m.w) * m.h;
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(m.depth[i])) continue;
    std::uint64_t key = 0;
    for (int k = 0; k < 3; ++k) {
      const double c = std::floor(m.points[3 * i + k] / d);
      const std::int64_t clamped = static_cast<std::int64_t>(std::clamp(c, -1048576.0, 1048575.0)) + 1048576;
      key = (key << 21) | static_cast<std::uint64_t>(clamped);
    }
    if (!cells.insert(key).second) Invalidate(m, i);
  }
}

int CountValid(const Maps& m) {
  int valid = 0;
  const size_t n = static_cast<size_t>(m.w) * m.h;
  for (size_t i = 0; i < n; ++i) valid += std::isnan(m.depth[i]) ? 0 : 1;
  return valid;
}

// Output of a render of rows [row0, row0 + rows) of the reference camera;
// `patterns` (per rig camera) is filled when given and the settings keep them.
RenderSummary RenderRows(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache,
                         int row0, int rows, const Eigen::Vector3d& offset_world, std::uint64_t stream_salt,
                         const FrameTarget& target, std::vector<PatternData>* patterns) {
  RenderSummary summary;
  const int cams = rig.CameraCount();
  if (cams <= 0) return summary;
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  const Intrinsics& in = rig.cameras[static_cast<size_t>(ref)].intrinsics;
  if (in.width <= 0 || in.height <= 0) return summary;
  row0 = std::clamp(row0, 0, in.height);
  rows = std::clamp(rows, 0, in.height - row0);
  const auto image_target = [&](int camera) {
    return static_cast<size_t>(camera) < target.images.size() ? target.images[static_cast<size_t>(camera)] : nullptr;
  };
  if (settings.enable_3d && !(target.points && target.depth && target.confidence)) return summary;
  const Context ctx = MakeContext(scene, rig, settings, offset_world);
  const Palette palette = MakePalette(ctx);
  const int w = in.width;
  summary.ok = true;
  summary.width = w;
  summary.height = rows;
  const bool full = row0 == 0 && rows == in.height && offset_world.squaredNorm() == 0.0;
  const int other = cams == 2 ? 1 - ref : -1;
  const bool want_corr = RendersCorrespondence(rig, settings) && target.correspondence;
  const bool need_seen = other >= 0 && settings.enable_3d && (settings.require_all_cameras || want_corr);
  const std::shared_ptr<const Geometry> geometry = full ? FullGeometry(ctx, scene, ref, need_seen, cache)
                                                         : TraceGeometry(ctx, ref, row0, rows, need_seen);
  const Geometry& g = *geometry;
  const bool manual_noise = settings.noise_removal_distance > 0.0 && std::isfinite(settings.noise_removal_distance);
  // Without filters that need the whole map, the maps are made in one pass
  // over the rows (the reference image with them); else map by map.
  const bool one_pass = settings.enable_3d && !g_separate_passes.load(std::memory_order_relaxed) &&
                        settings.smoothness == Smoothness::Off && settings.bilateral_kernel <= 0 &&
                        settings.edge_removal_pixels <= 0 && !manual_noise &&
                        !(settings.calc_normals && target.normals);
  const NoiseStream image_noise = MakeNoiseStream(ctx.seed_key ^ Mix(stream_salt + 1 + ref));
  std::uint8_t* const ref_image = settings.enable_2d ? image_target(ref) : nullptr;
  if (ref_image) {
    if (!one_pass) DevelopImage(ctx, g, palette, image_noise, ref_image);
    summary.image_cameras.push_back(ref);
  }
  if (!settings.enable_3d) return summary;

  if (patterns && settings.keep_pattern_data) {
    patterns->resize(static_cast<size_t>(cams));
    DevelopPattern(ctx, g, palette, (*patterns)[static_cast<size_t>(ref)]);
  }
  if (other >= 0 && settings.images_all_cameras && settings.enable_2d && full) {
    const std::shared_ptr<const Geometry> og = FullGeometry(ctx, scene, other, false, cache);
    if (image_target(other)) {
      DevelopImage(ctx, *og, palette, MakeNoiseStream(ctx.seed_key ^ Mix(stream_salt + 1 + other)), image_target(other));
      summary.image_cameras.push_back(other);
    }
    if (patterns && settings.keep_pattern_data) DevelopPattern(ctx, *og, palette, (*patterns)[static_cast<size_t>(other)]);
  }

  Maps m;
  m.w = w;
  m.h = rows;
  m.row0 = row0;
  m.ref = ref;
  m.points = target.points;
  m.normals = settings.calc_normals ? target.normals : nullptr;
  m.depth = target.depth;
  m.confidence = target.confidence;

  // Output frame: coordinate camera, sweep offset undone, custom transform.
  const Eigen::Matrix3d& cam_from_world = ctx.cameras[static_cast<size_t>(ref)].view_from_world_r;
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
  const bool finite_transform = transform.allFinite();
  const double z_min = settings.truncate_z_min, z_max = settings.truncate_z_max;
  // Correspondence: points of camera 0 projected into camera 1.
  Eigen::Isometry3d c1_from_c0 = Eigen::Isometry3d::Identity();
  if (want_corr) c1_from_c0 = rig.cameras[1].world_from_camera.inverse() * rig.cameras[0].world_from_camera;
  const Intrinsics& in1 = rig.cameras[static_cast<size_t>(cams - 1)].intrinsics;
  const size_t n = static_cast<size_t>(w) * rows;
  int valid = 0;

  if (one_pass) {
    // Row r is finished once row r + 1 is developed: outlier removal looks
    // at the rows above and below. The last three rows of depth and
    // confidence stay in the cache; the outputs are streamed to the maps.
    const Kernels& kernels = ChosenKernels();
    Develop3DRows develop(ctx, g, palette, MakeNoiseStream(ctx.seed_key ^ Mix(stream_salt)));
    std::optional<DevelopImageRows> image;
    if (ref_image) image.emplace(ctx, g, palette, image_noise);
    RowRays rays(g, in);
    const size_t wz = static_cast<size_t>(w);
    std::vector<double> depth_rows(3 * wz), conf_rows(3 * wz), none(wz, kNaN);
    std::vector<double> out_points(3 * wz), out_depth(wz), out_confidence(wz), out_z;
    if (!identity) out_z.resize(wz);
    std::vector<std::int64_t> drop(wz, 0);
    const double fx = in.fx;
    const double noise_limit = 6.0 * DepthNoiseSigma(rig, settings, ctx.reference_distance);
    const auto depth_row = [&](int r) { return depth_rows.data() + static_cast<size_t>(r % 3) * wz; };
    const auto finish = [&](int r) {
      const double* z = depth_row(r);
      if (kernels.finish_direct && identity && !want_corr) {
        rays.Load(row0 + r);
        const size_t base = static_cast<size_t>(r) * wz;
        RowFinishDirect f;
        f.n = w;
        f.x = rays.x();
        f.y = rays.y();
        f.depth = z;
        f.up = r > 0 ? depth_row(r - 1) : none.data();
        f.down = r + 1 < rows ? depth_row(r + 1) : none.data();
        f.conf = conf_rows.data() + static_cast<size_t>(r % 3) * wz;
        f.remove_outliers = settings.auto_noise_removal;
        f.fx = fx;
        f.noise_limit = noise_limit;
        f.z_min = z_min;
        f.z_max = z_max;
        f.points = m.points + 3 * base;
        f.depth_out = m.depth + base;
        f.confidence_out = m.confidence + base;
        valid += kernels.finish_direct(f);
        return;
      }
      if (settings.auto_noise_removal)
        kernels.noise_row(z, r > 0 ? depth_row(r - 1) : none.data(), r + 1 < rows ? depth_row(r + 1) : none.data(),
                          w, fx, noise_limit, drop.data());
      rays.Load(row0 + r);
      RowFinish f;
      f.n = w;
      f.x = rays.x();
      f.y = rays.y();
      f.depth = z;
      f.conf = conf_rows.data() + static_cast<size_t>(r % 3) * wz;
      f.drop = drop.data();
      f.z_min = z_min;
      f.z_max = z_max;
      f.points = out_points.data();
      f.depth_out = out_depth.data();
      f.confidence_out = out_confidence.data();
      if (!identity) {
        for (int u = 0; u < w; ++u) {
          if (std::isnan(z[u]) || drop[static_cast<size_t>(u)]) {
            out_z[static_cast<size_t>(u)] = kNaN;
            continue;
          }
          const Eigen::Vector4d p(z[u] * f.x[u], z[u] * f.y[u], z[u], 1.0);
          const Eigen::Vector4d q = transform * p;
          const double wq = q.w() != 0.0 && finite_transform ? q.w() : kNaN;
          for (int k = 0; k < 3; ++k) out_points[3 * static_cast<size_t>(u) + k] = q[k] / wq;
          out_z[static_cast<size_t>(u)] = out_points[3 * static_cast<size_t>(u) + 2];
        }
        f.depth = out_z.data();
        f.reference_frame = false;
      }
      valid += kernels.finish(f);
      const size_t base = static_cast<size_t>(r) * wz;
      if (want_corr) {
        double* corr = target.correspondence + 2 * base;
        for (int u = 0; u < w; ++u) {
          if (std::isnan(out_depth[static_cast<size_t>(u)]) || !(g.code[base + u] & kSeen)) {
            corr[2 * u] = corr[2 * u + 1] = kNaN;
            continue;
          }
          const Eigen::Vector3d p(z[u] * f.x[u], z[u] * f.y[u], z[u]);
          const Eigen::Vector2d px = in1.Project(c1_from_c0 * p);
          corr[2 * u] = px.x();
          corr[2 * u + 1] = px.y();
        }
      }
      StreamDoubles(m.points + 3 * base, out_points.data(), out_points.size());
      StreamDoubles(m.depth + base, out_depth.data(), out_depth.size());
      StreamDoubles(m.confidence + base, out_confidence.data(), out_confidence.size());
    };
    const size_t image_row = wz * (rig.colour ? 3 : 1);
    for (int r = 0; r < rows; ++r) {
      develop.Row(r, nullptr, depth_row(r), conf_rows.data() + static_cast<size_t>(r % 3) * wz);
      if (image) image->Row(r, ref_image + static_cast<size_t>(r) * image_row);
      if (r > 0) finish(r - 1);
    }
    if (rows > 0) finish(rows - 1);
    FinishStreaming();
  } else {
    Develop3D(ctx, g, palette, m, MakeNoiseStream(ctx.seed_key ^ Mix(stream_salt)));
    FilterDepth(ctx, g, m);
    RemoveEdges(ctx, m);
    RemoveNoise(ctx, m);
    if (want_corr) {
      double* corr = target.correspondence;
      ParallelRows(rows, [&](int b0, int b1) {
        for (size_t i = static_cast<size_t>(b0) * w; i < static_cast<size_t>(b1) * w; ++i) {
          if (std::isnan(m.depth[i]) || !(g.code[i] & kSeen)) {
            corr[2 * i] = corr[2 * i + 1] = kNaN;
            continue;
          }
          const Eigen::Vector3d p(m.points[3 * i], m.points[3 * i + 1], m.points[3 * i + 2]);
          const Eigen::Vector2d px = in1.Project(c1_from_c0 * p);
          corr[2 * i] = px.x();
          corr[2 * i + 1] = px.y();
        }
      });
    }
    const Eigen::Matrix3d normal_map = transform.block<3, 3>(0, 0).inverse().transpose();
    for (size_t i = 0; i < n; ++i) {
      if (std::isnan(m.depth[i])) continue;
      if (!identity) {
        const Eigen::Vector4d p(m.points[3 * i], m.points[3 * i + 1], m.points[3 * i + 2], 1.0);
        const Eigen::Vector4d q = transform * p;
        const double wq = q.w() != 0.0 && finite_transform ? q.w() : kNaN;
        for (int k = 0; k < 3; ++k) m.points[3 * i + k] = q[k] / wq;
        if (m.normals) {
          const Eigen::Vector3d nn =
              (normal_map * Eigen::Vector3d(m.normals[3 * i], m.normals[3 * i + 1], m.normals[3 * i + 2])).normalized();
          for (int k = 0; k < 3; ++k) m.normals[3 * i + k] = nn[k];
        }
        m.depth[i] = m.points[3 * i + 2];
      }
      const double z = m.depth[i];
      if (!(z >= z_min && z <= z_max))
        Invalidate(m, i);
      else
        ++valid;
    }
  }
  if (settings.downsample_distance > 0.0) {
    Downsample(settings, m, valid);
    valid = CountValid(m);
  }
  if (want_corr) {
    if (settings.downsample_distance > 0.0 || !one_pass)
      for (size_t i = 0; i < n; ++i)
        if (std::isnan(m.depth[i])) target.correspondence[2 * i] = target.correspondence[2 * i + 1] = kNaN;
    summary.correspondence = true;
  }
  summary.valid_points = valid;
  return summary;
}

Frame RenderFrame(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache, int row0,
                  int rows, const Eigen::Vector3d& offset_world, std::uint64_t stream_salt) {
  Frame f;
  const int cams = rig.CameraCount();
  if (cams <= 0) return f;
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  const Intrinsics& in = rig.cameras[static_cast<size_t>(ref)].intrinsics;
  if (in.width <= 0 || in.height <= 0) return f;
  row0 = std::clamp(row0, 0, in.height);
  rows = std::clamp(rows, 0, in.height - row0);
  const int w = in.width;
  const size_t n = static_cast<size_t>(w) * rows;
  f.width = w;
  f.height = rows;
  f.reference_camera = ref;
  f.channels = rig.colour ? 3 : 1;
  f.images.resize(static_cast<size_t>(cams));
  f.capture_time_factor = CaptureTimeFactor(settings);
  FrameTarget target;
  target.images.assign(static_cast<size_t>(cams), nullptr);
  if (settings.enable_2d) {
    f.images[static_cast<size_t>(ref)].resize(n * f.channels);
    target.images[static_cast<size_t>(ref)] = f.images[static_cast<size_t>(ref)].data();
  }
  const int other = cams == 2 ? 1 - ref : -1;
  if (settings.enable_3d) {
    f.points.resize(n * 3);
    f.depth.resize(n);
    f.confidence.resize(n);
    target.points = f.points.data();
    target.depth = f.depth.data();
    target.confidence = f.confidence.data();
    if (settings.calc_normals) {
      f.normals.resize(n * 3);
      target.normals = f.normals.data();
    }
    if (RendersCorrespondence(rig, settings)) {
      f.correspondence.resize(n * 2);
      target.correspondence = f.correspondence.data();
    }
    if (other >= 0 && settings.images_all_cameras && settings.enable_2d && row0 == 0 && rows == in.height &&
        offset_world.squaredNorm() == 0.0) {
      const Intrinsics& oin = rig.cameras[static_cast<size_t>(other)].intrinsics;
      f.images[static_cast<size_t>(other)].resize(static_cast<size_t>(oin.width) * oin.height * f.channels);
      target.images[static_cast<size_t>(other)] = f.images[static_cast<size_t>(other)].data();
    }
  }
  const RenderSummary s = RenderRows(scene, rig, settings, cache, row0, rows, offset_world, stream_salt, target,
                                     settings.enable_3d && settings.keep_pattern_data ? &f.patterns : nullptr);
  f.valid_points = s.valid_points;
  return f;
}

}  // namespace

void UseSeparatePassesForTesting(bool separate) { g_separate_passes.store(separate); }
void UsePlainKernelsForTesting(bool plain) { g_plain_kernels.store(plain); }

bool RendersCorrespondence(const Rig& rig, const RenderSettings& settings) {
  const int cams = rig.CameraCount();
  return cams == 2 && std::clamp(settings.reference_camera, 0, cams - 1) == 0 && settings.correspondence;
}

std::vector<int> ImageCameras(const Rig& rig, const RenderSettings& settings) {
  std::vector<int> cameras;
  const int cams = rig.CameraCount();
  if (cams <= 0 || !settings.enable_2d) return cameras;
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  cameras.push_back(ref);
  if (cams == 2 && settings.enable_3d && settings.images_all_cameras) cameras.push_back(1 - ref);
  return cameras;
}

Frame Render(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache) {
  const int cams = rig.CameraCount();
  if (cams <= 0) return {};
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  return RenderFrame(scene, rig, settings, cache, 0, rig.cameras[static_cast<size_t>(ref)].intrinsics.height,
                     Eigen::Vector3d::Zero(), 0);
}

RenderSummary RenderInto(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache,
                         const FrameTarget& target) {
  const int cams = rig.CameraCount();
  if (cams <= 0) return {};
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  return RenderRows(scene, rig, settings, cache, 0, rig.cameras[static_cast<size_t>(ref)].intrinsics.height,
                    Eigen::Vector3d::Zero(), 0, target, nullptr);
}

std::vector<std::uint8_t> Render2D(const Scene& scene, const Rig& rig, const RenderSettings& settings, int camera,
                                   RenderCache* cache) {
  if (camera < 0 || camera >= rig.CameraCount()) return {};
  const Intrinsics& in = rig.cameras[static_cast<size_t>(camera)].intrinsics;
  if (in.width <= 0 || in.height <= 0) return {};
  const Context ctx = MakeContext(scene, rig, settings, Eigen::Vector3d::Zero());
  const std::shared_ptr<const Geometry> g = FullGeometry(ctx, scene, camera, false, cache);
  std::vector<std::uint8_t> image(static_cast<size_t>(in.width) * in.height * (rig.colour ? 3 : 1));
  DevelopImage(ctx, *g, MakePalette(ctx), MakeNoiseStream(ctx.seed_key ^ Mix(1 + static_cast<std::uint64_t>(camera))), image.data());
  return image;
}

PatternData MakePatternData(const Scene& scene, const Rig& rig, const RenderSettings& settings, int camera,
                            RenderCache* cache) {
  PatternData p;
  if (camera < 0 || camera >= rig.CameraCount()) return p;
  const Intrinsics& in = rig.cameras[static_cast<size_t>(camera)].intrinsics;
  if (in.width <= 0 || in.height <= 0) return p;
  const Context ctx = MakeContext(scene, rig, settings, Eigen::Vector3d::Zero());
  const std::shared_ptr<const Geometry> g = FullGeometry(ctx, scene, camera, false, cache);
  DevelopPattern(ctx, *g, MakePalette(ctx), p);
  return p;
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
  return RenderFrame(scene, rig, band, nullptr, row0, band_rows, direction.normalized() * sweep_position_mm,
                     Mix(salt) << 4);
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
