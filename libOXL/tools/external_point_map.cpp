// The point map an external camera would see, made from the 3D camera's
// organised point map.
//
// Method: the organised grid is triangulated, two triangles per 2x2 cell of
// valid points (one where only three are valid), never across a depth jump
// (an edge that runs within 4 degrees of the 3D camera's line of sight, the
// point map's origin being the 3D camera); where the cell has all four
// points the diagonal that leaves more triangles, then the shorter one, is
// taken. The points are moved into the external camera's frame and
// projected with its distortion once each, and the triangles rasterised
// with a depth buffer, so that the nearest surface wins; the two triangles
// of a small cell are drawn together. Each pixel's point is the hit of the
// pixel's own ray (undistorted) with the triangle's plane: the ray
// interpolated over the triangle where it spans less than a few pixels (the
// distortion is affine there to far below a micrometre), Newton-refined
// elsewhere.
//
// What the 3D camera could not see must not show what lies behind it. The
// triangles that span a depth jump, and those over a run of up to
// kExtMapMaxGap unmeasured pixels of a row or column between measured ones
// (standing in at the nearer end's range along the interpolated rays), are
// not drawn: the space between their corners' rays is unknown from the
// nearest corner's range on, and is closed by occluders instead, a lid at
// that range and sides along the corners' rays out to the farthest corner's
// range (each farther corner's ray taken a sample further out: the nearer
// surface may reach to the next sample). Sides are drawn only along edges
// that border a drawn surface; across the others the unknown space goes on
// into the next occluded triangle. Where an occluder lies in front of the
// surface found for a pixel, that pixel becomes invalid, so that a pixel
// whose ray passes through unknown space shows nothing behind it (space
// outside the 3D camera's field counts as empty). Occluders take their
// pixels' rays from a coarse grid of undistorted rays (their depth is only
// compared, with a margin). Points are projected only within 1.2 times the
// image's radius in normalised coordinates (where the distortion model
// still grows monotonically), so that the model's fold-back far outside the
// field cannot place them in the image.
//
// Speed (one thread): the grid is walked a row pair at a time. A row's
// points are projected in one vectorised pass; the depth jumps of the row
// pair's edges and the kind of each cell (two plain surface triangles, or
// the general walk) in another. The common cells, about a pixel each, are
// rasterised four at a time with AVX2 where the processor has it, with the
// plain loop's arithmetic (no fused multiply-adds) so that the map is the
// same to the bit; cells spanning more pixels, and all other cells, take the
// general walk. Occluders are walked with barycentric weights and depth
// denominators affine in the pixel position.
//
// Test interface (journal arguments; scripted results):
//   "GetExternalCameraPointMap" {points, width, height, camera_matrix: [9 values] or null,
//       distortion: [5 values] or null, extrinsic: [16 values] or null}
//       return: [slot, generation] (the point map handed back)
//
// Results: a new PointsOnly map of width x height, points in the external
// camera's frame (mm), NaN where nothing is seen; the zero handle with the
// last error set for an invalid point map handle, a null pointer, a size that
// is not positive or too large, intrinsics that are not finite or not
// positive, an extrinsic matrix that is not finite or whose last row is not
// (0, 0, 0, 1).
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "OXL/Tools.h"
#include "core/last_error.h"
#include "data/entry_helpers.h"
#include "data/objects.h"
#include "testing/call_trace.h"
#include "testing/hooks.h"
#include "tools/external_camera.h"
#include "tools/external_point_map.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace oxl::tools {

namespace {
constexpr double kExtMapJumpCos = 0.99756405025982424;  // cos(4 deg)
constexpr double kExtMapMinZ = 1e-3;                    // mm in front of the external camera
constexpr double kExtMapOccluderMargin = 1e-4;          // relative depth an occluder must be nearer by
constexpr double kExtMapInsideEps = 1e-9;               // barycentric tolerance (no cracks between triangles)
constexpr double kExtMapWiden = 1.0;                    // occluders reach this many samples past their farther corners
constexpr double kExtMapPullIn = 0.0;                   // and their lids this much (relative range) nearer
constexpr int kExtMapMaxGap = 160;                      // longest run of unmeasured pixels bridged by occluders
constexpr int kExtMapRayStep = 8;                       // pixels between the occluders' coarse rays

struct ExtMapLens {
  double fx, fy, cx, cy, skew, k1, k2, p1, p2, k3;
  double r2_max = 0.0;

  void Distort(double x, double y, double& xd, double& yd) const {
    const double r2 = x * x + y * y;
    const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    xd = x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
    yd = y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
  }
  // Newton steps from (x, y) towards the undistorted point whose distortion
  // is (xd, yd).
  void Undistort(double xd, double yd, double& x, double& y, int steps) const {
    for (int i = 0; i < steps; ++i) {
      const double r2 = x * x + y * y;
      const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
      const double dradial = k1 + r2 * (2.0 * k2 + 3.0 * r2 * k3);
      const double ex = x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x) - xd;
      const double ey = y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y - yd;
      const double j00 = radial + 2.0 * x * x * dradial + 2.0 * p1 * y + 6.0 * p2 * x;
      const double j01 = 2.0 * x * y * dradial + 2.0 * p1 * x + 2.0 * p2 * y;
      const double j11 = radial + 2.0 * y * y * dradial + 6.0 * p1 * y + 2.0 * p2 * x;
      const double det = j00 * j11 - j01 * j01;
      if (!(std::abs(det) > 1e-12)) return;
      const double sx = (j11 * ex - j01 * ey) / det, sy = (-j01 * ex + j00 * ey) / det;
      x -= sx;
      y -= sy;
      if (std::abs(sx) + std::abs(sy) < 1e-14) return;
    }
  }
  void PixelToDistorted(double u, double v, double& xd, double& yd) const {
    yd = (v - cy) / fy;
    xd = (u - cx - skew * yd) / fx;
  }
};

struct ExtMapVertex {
  double p[3];    // 3D camera's frame
  double q[3];    // external camera's frame
  double u, v;    // pixel (distorted)
  double nx, ny;  // normalised, undistorted
  double range;   // distance from the 3D camera
  bool valid;     // a point (measured, or standing in for a gap)
  bool ok;        // projected into the usable field
  bool gap;       // stands in for an unmeasured pixel between measured ones
};

// The largest squared normalised radius worth projecting: 1.2 times the
// image's own, cut where the radial distortion stops growing.
double ExtMapRadiusLimit(const ExtMapLens& lens, int width, int height) {
  double r2 = 0.0;
  const double us[] = {-0.5, (width - 1) / 2.0, width - 0.5}, vs[] = {-0.5, (height - 1) / 2.0, height - 0.5};
  for (double u : us)
    for (double v : vs) {
      double xd, yd;
      lens.PixelToDistorted(u, v, xd, yd);
      double x = xd, y = yd;
      lens.Undistort(xd, yd, x, y, 30);
      double cx, cy;
      lens.Distort(x, y, cx, cy);
      const double miss = std::abs(cx - xd) + std::abs(cy - yd);
      // Where the model cannot reach the corner, the distorted radius bounds it.
      r2 = std::max(r2, miss < 1e-9 ? x * x + y * y : xd * xd + yd * yd);
    }
  r2 *= 1.44;
  const double r_max = std::sqrt(r2);
  for (int i = 1; i <= 400; ++i) {
    const double r = r_max * i / 400.0, s = r * r;
    const double slope = 1.0 + s * (3.0 * lens.k1 + s * (5.0 * lens.k2 + 7.0 * s * lens.k3));
    if (slope < 0.05) return std::pow(r_max * (i - 1) / 400.0, 2);
  }
  return r2;
}

[[gnu::always_inline]] inline bool ExtMapJump(const ExtMapVertex& a, const ExtMapVertex& b) {
  const double dx = b.p[0] - a.p[0], dy = b.p[1] - a.p[1], dz = b.p[2] - a.p[2];
  const double mx = b.p[0] + a.p[0], my = b.p[1] + a.p[1], mz = b.p[2] + a.p[2];
  const double dm = dx * mx + dy * my + dz * mz;
  return dm * dm > kExtMapJumpCos * kExtMapJumpCos * (dx * dx + dy * dy + dz * dz) * (mx * mx + my * my + mz * mz);
}

double ExtMapDistance2(const ExtMapVertex& a, const ExtMapVertex& b) {
  const double dx = b.p[0] - a.p[0], dy = b.p[1] - a.p[1], dz = b.p[2] - a.p[2];
  return dx * dx + dy * dy + dz * dz;
}

// A triangle's plane n . q = d in the external camera's frame.
struct ExtMapPlane {
  double nx = 0.0, ny = 0.0, nz = 0.0, d = 0.0, n2 = -1.0;
  bool Make(const ExtMapVertex& A, const ExtMapVertex& B, const ExtMapVertex& C) { return Make(A.q, B.q, C.q); }
  bool Make(const double* a, const double* b, const double* c) {
    const double e1x = b[0] - a[0], e1y = b[1] - a[1], e1z = b[2] - a[2];
    const double e2x = c[0] - a[0], e2y = c[1] - a[1], e2z = c[2] - a[2];
    nx = e1y * e2z - e1z * e2y;
    ny = e1z * e2x - e1x * e2z;
    nz = e1x * e2y - e1y * e2x;
    d = nx * a[0] + ny * a[1] + nz * a[2];
    n2 = nx * nx + ny * ny + nz * nz;
    return n2 > 0.0;
  }
  // The depth at which the ray (xn, yn, 1) meets the plane (0 where it runs
  // along it).
  double Depth(double xn, double yn) const {
    const double den = nx * xn + ny * yn + nz;
    return den * den > 1e-24 * n2 ? d / den : 0.0;
  }
};

// One row of the grid's points, one value per column in each array (so
// that whole rows are projected and tested for jumps in loops the compiler
// vectorises).
struct ExtMapRow {
  // p NaN: no point (neither measured nor standing in); u NaN: not
  // projected into the usable field.
  // (A point's q is found from p where needed, as the projection does: few
  // are.)
  std::vector<double> p[3], u, v, nx, ny, iz, range;  // iz: 1 / q[2]
  const double* m;  // the extrinsic matrix's first three rows
  std::vector<std::uint8_t> gap;
  ExtMapRow(size_t n, const double* m12) : m(m12) {
    for (int k = 0; k < 3; ++k) p[k].resize(n);
    for (auto* a : {&u, &v, &nx, &ny, &iz, &range}) a->resize(n);
    gap.resize(n);
  }
  bool Valid(size_t c) const { return p[0][c] == p[0][c]; }
  bool Ok(size_t c) const { return u[c] == u[c]; }
  ExtMapVertex Get(size_t c) const {
    ExtMapVertex vx;
    for (int k = 0; k < 3; ++k) vx.p[k] = p[k][c];
    for (int k = 0; k < 3; ++k)
      vx.q[k] = m[4 * k] * vx.p[0] + m[4 * k + 1] * vx.p[1] + m[4 * k + 2] * vx.p[2] + m[4 * k + 3];
    vx.u = u[c];
    vx.v = v[c];
    vx.nx = nx[c];
    vx.ny = ny[c];
    // (A measured point's range is found here, where it is needed: few are.)
    vx.range = gap[c] ? range[c] : std::sqrt(vx.p[0] * vx.p[0] + vx.p[1] * vx.p[1] + vx.p[2] * vx.p[2]);
    vx.valid = Valid(c);
    vx.ok = Ok(c);
    vx.gap = gap[c];
    return vx;
  }
  void Put(size_t c, const ExtMapVertex& vx) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    for (int k = 0; k < 3; ++k) p[k][c] = vx.valid ? vx.p[k] : nan;
    u[c] = vx.ok ? vx.u : nan;
    v[c] = vx.v;
    nx[c] = vx.nx;
    ny[c] = vx.ny;
    iz[c] = 1.0 / vx.q[2];
    range[c] = vx.range;
    gap[c] = vx.gap;
  }
};

// Moves a row of measured points (x, y, z per column; NaN where unmeasured)
// into the external camera's frame and projects them, as the general
// projection does one vertex.
[[gnu::always_inline]] inline void ExtMapProjectRowBody(const double* __restrict src, size_t n, const double m[12],
                                                        const ExtMapLens& lens, ExtMapRow& row) {
  double* __restrict px = row.p[0].data();
  double* __restrict py = row.p[1].data();
  double* __restrict pz = row.p[2].data();
  double* __restrict us = row.u.data();
  double* __restrict vs = row.v.data();
  double* __restrict nxs = row.nx.data();
  double* __restrict nys = row.ny.data();
  double* __restrict izs = row.iz.data();
  const double fx = lens.fx, fy = lens.fy, cx = lens.cx, cy = lens.cy, skew = lens.skew;
  const double k1 = lens.k1, k2 = lens.k2, k3 = lens.k3, p1 = lens.p1, p2 = lens.p2, r2_max = lens.r2_max;
  const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7], m8 = m[8],
               m9 = m[9], m10 = m[10], m11 = m[11];
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // (The arrays are distinct: no dependence between iterations.)
#pragma GCC ivdep
  for (size_t c = 0; c < n; ++c) {
    const double sx = src[3 * c], sy = src[3 * c + 1], sz = src[3 * c + 2];
    // A point with a coordinate that is not finite is unmeasured: NaN
    // throughout (bad is 0, or NaN), and NaN compares false.
    const double bad = (sx - sx) + (sy - sy) + (sz - sz);
    const double x = sx + bad, y = sy + bad, z = sz + bad;
    px[c] = x;
    py[c] = y;
    pz[c] = z;
    const double a = m0 * x + m1 * y + m2 * z + m3;
    const double b = m4 * x + m5 * y + m6 * z + m7;
    const double d = m8 * x + m9 * y + m10 * z + m11;
    const double iz = 1.0 / d;
    const double xn = a * iz, yn = b * iz;
    nxs[c] = xn;
    nys[c] = yn;
    izs[c] = iz;
    const double r2 = xn * xn + yn * yn;
    const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double xd = xn * radial + 2.0 * p1 * xn * yn + p2 * (r2 + 2.0 * xn * xn);
    const double yd = yn * radial + p1 * (r2 + 2.0 * yn * yn) + 2.0 * p2 * xn * yn;
    const double unusable = (d > kExtMapMinZ) & (r2 <= r2_max) ? 0.0 : nan;
    us[c] = fx * xd + skew * yd + cx + unusable;
    vs[c] = fy * yd + cy;
  }
  std::fill(row.gap.begin(), row.gap.end(), std::uint8_t{0});
}

#if defined(__x86_64__)
bool ExtMapUseAvx2();

// The same loop vectorised with AVX2 (no fused multiply-adds: the same
// values).
__attribute__((target("avx2"))) void ExtMapProjectRowAvx2(const double* src, size_t n, const double m[12],
                                                          const ExtMapLens& lens, ExtMapRow& row) {
  ExtMapProjectRowBody(src, n, m, lens, row);
}
#endif

void ExtMapProjectRow(const double* src, size_t n, const double m[12], const ExtMapLens& lens, ExtMapRow& row) {
#if defined(__x86_64__)
  if (ExtMapUseAvx2()) return ExtMapProjectRowAvx2(src, n, m, lens, row);
#endif
  ExtMapProjectRowBody(src, n, m, lens, row);
}

// The columns c < n where x[c] is NaN (no point) into `missing`, in order;
// row into last_row[c] elsewhere. The number of missing columns.
// (Without branches: most rows have few or none.)
[[gnu::always_inline]] inline size_t ExtMapMissingBody(const double* x, int c, int n, int row, int* last_row,
                                                       int* missing, size_t n_missing) {
  for (; c < n; ++c) {
    const bool valid = x[c] == x[c];
    missing[n_missing] = c;
    n_missing += !valid;
    last_row[c] = valid ? row : last_row[c];
  }
  return n_missing;
}

#if defined(__x86_64__)
// The same, four columns at a time where all four have points.
__attribute__((target("avx2"))) size_t ExtMapMissingAvx2(const double* x, int n, int row, int* last_row,
                                                         int* missing) {
  const __m128i rows = _mm_set1_epi32(row);
  size_t n_missing = 0;
  int c = 0;
  for (; c + 4 <= n; c += 4) {
    const __m256d v = _mm256_loadu_pd(x + c);
    if (_mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)) == 0)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(last_row + c), rows);
    else
      n_missing = ExtMapMissingBody(x, c, c + 4, row, last_row, missing, n_missing);
  }
  return ExtMapMissingBody(x, c, n, row, last_row, missing, n_missing);
}
#endif

size_t ExtMapMissing(const double* x, int n, int row, int* last_row, int* missing) {
#if defined(__x86_64__)
  if (ExtMapUseAvx2()) return ExtMapMissingAvx2(x, n, row, last_row, missing);
#endif
  return ExtMapMissingBody(x, 0, n, row, last_row, missing, 0);
}

// Depth jumps between column i + k of row A and column j + k of row B,
// k < n: positive where both points are valid (an invalid point's
// coordinates are NaN, and a stand-in's are set) and the edge between them
// jumps.
void ExtMapJumps(const ExtMapRow& A, size_t i, const ExtMapRow& B, size_t j, size_t n, double* out) {
  const double* __restrict ax = A.p[0].data() + i;
  const double* __restrict ay = A.p[1].data() + i;
  const double* __restrict az = A.p[2].data() + i;
  const double* __restrict bx = B.p[0].data() + j;
  const double* __restrict by = B.p[1].data() + j;
  const double* __restrict bz = B.p[2].data() + j;
  constexpr double c2 = kExtMapJumpCos * kExtMapJumpCos;
  for (size_t k = 0; k < n; ++k) {
    const double dx = bx[k] - ax[k], dy = by[k] - ay[k], dz = bz[k] - az[k];
    const double mx = bx[k] + ax[k], my = by[k] + ay[k], mz = bz[k] + az[k];
    const double dm = dx * mx + dy * my + dz * mz;
    out[k] = dm * dm - c2 * (dx * dx + dy * dy + dz * dz) * (mx * mx + my * my + mz * mz);
  }
}

// The pixels' undistorted rays on a coarse grid (every kExtMapRayStep
// pixels), interpolated bilinearly between: within a few tenths of a
// micrometre at a metre over a grid cell, which is all an occluder's depth
// needs.
class ExtMapRays {
 public:
  ExtMapRays(const ExtMapLens& lens, int width, int height)
      : nodes_x_((width - 1) / kExtMapRayStep + 2), nodes_y_((height - 1) / kExtMapRayStep + 2),
        rays_(2 * static_cast<size_t>(nodes_x_) * nodes_y_) {
    for (int j = 0; j < nodes_y_; ++j)
      for (int i = 0; i < nodes_x_; ++i) {
        double xd, yd;
        lens.PixelToDistorted(i * kExtMapRayStep, j * kExtMapRayStep, xd, yd);
        double x = xd, y = yd;
        lens.Undistort(xd, yd, x, y, 20);
        double* r = &rays_[2 * (static_cast<size_t>(j) * nodes_x_ + i)];
        r[0] = x;
        r[1] = y;
      }
  }
  // The ray at node column i, interpolated between node rows j and j + 1
  // (fraction fy); along a pixel row the rays are interpolated linearly
  // between two of these.
  void Column(int i, int j, double fy, double& xn, double& yn) const {
    const double* r0 = &rays_[2 * (static_cast<size_t>(j) * nodes_x_ + i)];
    const double* r1 = r0 + 2 * static_cast<size_t>(nodes_x_);
    xn = (1.0 - fy) * r0[0] + fy * r1[0];
    yn = (1.0 - fy) * r0[1] + fy * r1[1];
  }

 private:
  int nodes_x_, nodes_y_;
  std::vector<double> rays_;
};

class ExtMapRaster {
 public:
  ExtMapRaster(const ExtMapLens& lens, const ExtMapRays& rays, int width, int height, double* out, float* occluder,
               int* occluded_span)
      : lens_(lens), rays_(rays), width_(width), height_(height), out_(out), occluder_(occluder),
        occluded_span_(occluded_span) {
#if defined(__x86_64__)
    avx2_ = ExtMapUseAvx2();
#endif
  }

  // occluder false: a surface (nearest wins); true: an occluder (the
  // nearest occluder's depth is kept per pixel).
  template <bool kOccluder>
  void Draw(const ExtMapVertex& A, const ExtMapVertex& B, const ExtMapVertex& C) const {
    const double umin = std::min({A.u, B.u, C.u}), umax = std::max({A.u, B.u, C.u});
    const double vmin = std::min({A.v, B.v, C.v}), vmax = std::max({A.v, B.v, C.v});
    int x0, x1, y0, y1;
    if (!Box(umin, umax, vmin, vmax, x0, x1, y0, y1)) return;
    const double area = (B.u - A.u) * (C.v - A.v) - (C.u - A.u) * (B.v - A.v);
    if (!(std::abs(area) > 1e-12)) return;
    const double inv = 1.0 / area;
    ExtMapPlane plane;
    // Newton steps from the interpolated ray: none for small triangles (the
    // distortion is affine to far below a micrometre over a few pixels),
    // more the wider the triangle (the interpolated ray is off by about the
    // square of its span, and each step squares that again). An occluder's
    // depth needs less: it is compared with the surfaces' with a margin, and
    // takes the ray from the coarse grid beyond a few pixels.
    const double span = (umax - umin) + (vmax - vmin);
    const int steps = span < 6.0 ? 0 : span < 64.0 ? 1 : span < 400.0 ? 2 : 3;
    // Wide triangles (long slivers across a depth jump, mostly) are walked
    // row by row over the span their edges leave (a pixel wider on each
    // side, the exact test below deciding), not over their bounding box.
    const bool spans = x1 - x0 > 3;
    if constexpr (kOccluder) {
      OccluderWalk(A, B, C, x0, x1, y0, y1, inv, steps, spans);
      return;
    }
    const double sa[3] = {-(C.v - B.v) * inv, -(A.v - C.v) * inv, -(B.v - A.v) * inv};
    for (int y = y0; y <= y1; ++y) {
      int xa = x0, xb = x1;
      if (spans && !RowSpan(A, B, C, x0, x1, y, inv, sa, xa, xb)) continue;
      for (int x = xa; x <= xb; ++x) {
        const double w0 = ((B.u - x) * (C.v - y) - (C.u - x) * (B.v - y)) * inv;
        const double w1 = ((C.u - x) * (A.v - y) - (A.u - x) * (C.v - y)) * inv;
        const double w2 = 1.0 - w0 - w1;
        if (w0 < -kExtMapInsideEps || w1 < -kExtMapInsideEps || w2 < -kExtMapInsideEps) continue;
        double xn = w0 * A.nx + w1 * B.nx + w2 * C.nx;
        double yn = w0 * A.ny + w1 * B.ny + w2 * C.ny;
        if (steps > 0) {
          double xd, yd;
          lens_.PixelToDistorted(x, y, xd, yd);
          lens_.Undistort(xd, yd, xn, yn, steps);
        }
        if (plane.n2 < 0.0 && !plane.Make(A, B, C)) return;
        Surface(static_cast<size_t>(y) * width_ + x, xn, yn, plane);
      }
    }
  }

  // The columns xa .. xb of row y where the triangle may have pixels (a
  // pixel wider on each side of where its edges leave, the exact test
  // deciding); false where it has none.
  static bool RowSpan(const ExtMapVertex& A, const ExtMapVertex& B, const ExtMapVertex& C, int x0, int x1, int y,
                      double inv, const double sa[3], int& xa, int& xb) {
    const double sb[3] = {(B.u * (C.v - y) - C.u * (B.v - y)) * inv, (C.u * (A.v - y) - A.u * (C.v - y)) * inv,
                          1.0 - ((B.u * (C.v - y) - C.u * (B.v - y)) + (C.u * (A.v - y) - A.u * (C.v - y))) * inv};
    const double sa2 = -(sa[0] + sa[1]);
    const double slopes[3] = {sa[0], sa[1], sa2};
    double lo = x0, hi = x1;
    for (int k = 0; k < 3; ++k) {
      // slopes[k] * x + sb[k] >= 0
      if (slopes[k] > 0.0)
        lo = std::max(lo, -sb[k] / slopes[k]);
      else if (slopes[k] < 0.0)
        hi = std::min(hi, -sb[k] / slopes[k]);
      else if (sb[k] < -1e-6)
        hi = lo - 10.0;
    }
    if (!(lo <= hi + 2.0)) return false;
    xa = std::max(x0, static_cast<int>(std::floor(lo)) - 1);
    xb = std::min(x1, static_cast<int>(std::ceil(hi)) + 1);
    return true;
  }

  // Draw<true>'s walk. The barycentric weights are affine in the pixel's
  // position, taken from the box's corner (so that no large terms cancel);
  // so is the denominator of the depth where the ray is interpolated over
  // the triangle (small triangles): per pixel a few additions, and a
  // division where the pixel is inside. With AVX2 a row's pixels are taken
  // four at a time, to the same depths.
  void OccluderWalk(const ExtMapVertex& A, const ExtMapVertex& B, const ExtMapVertex& C, int x0, int x1, int y0,
                    int y1, double inv, int steps, bool spans) const {
    ExtMapOccluderSetup s;
    if (!s.Make(A, B, C, x0, x1, y0, y1, inv, steps, spans)) return;
#if defined(__x86_64__)
    if (avx2_) return OccluderRowsAvx2(s);
#endif
    for (int y = y0; y <= y1; ++y) {
      ExtMapOccluderRow r;
      if (!s.Row(y, r)) continue;
      float* occ = occluder_ + static_cast<size_t>(y) * width_;
      Reached(y, r);
      int node = -1;
      double den_lo = 0.0, den_hi = 0.0;
      for (int x = r.xa; x <= r.xb; ++x) {
        const double rx = x - x0;
        const double w0 = r.w0r + s.a0 * rx, w1 = r.w1r + s.a1 * rx, w2 = 1.0 - w0 - w1;
        if (w0 < -kExtMapInsideEps || w1 < -kExtMapInsideEps || w2 < -kExtMapInsideEps) continue;
        double den;
        if (s.coarse) {
          const int i = x / kExtMapRayStep;
          if (i != node) {
            den_lo = CoarseDen(s.plane, i, r);
            den_hi = CoarseDen(s.plane, i + 1, r);
            node = i;
          }
          const double fx = static_cast<double>(x - i * kExtMapRayStep) / kExtMapRayStep;
          den = (1.0 - fx) * den_lo + fx * den_hi;
        } else {
          den = r.dr + s.da * rx;
        }
        const double z = den * den > s.lim ? s.plane.d / den : 0.0;
        if (z > kExtMapMinZ) occ[x] = std::min(occ[x], static_cast<float>(z));
      }
    }
  }

  // An occluder triangle's walk: w0 = k0 + a0 x' + b0 y', w1 likewise
  // (x' = x - x0, y' = y - y0), and the depth's denominator where the ray
  // is interpolated over the triangle, dk + da x' + db y'; wide triangles
  // (long slivers) take the depth's denominator from the coarse rays, and
  // are walked per row over the columns their weights leave.
  struct ExtMapOccluderRow {
    int xa, xb;           // the row's columns to test
    double w0r, w1r, dr;  // w0, w1 and the denominator at x0
    int node_row;         // the coarse rays' node row above, and the fraction of the way to the next
    double fy;
  };
  struct ExtMapOccluderSetup {
    ExtMapPlane plane;
    double lim = 0.0;
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    double k0 = 0.0, a0 = 0.0, b0 = 0.0, k1 = 0.0, a1 = 0.0, b1 = 0.0, dk = 0.0, da = 0.0, db = 0.0;
    double slope[3] = {0.0, 0.0, 0.0}, ia[3] = {0.0, 0.0, 0.0};
    bool spans = false, coarse = false;

    bool Make(const ExtMapVertex& A, const ExtMapVertex& B, const ExtMapVertex& C, int x0_, int x1_, int y0_,
              int y1_, double inv, int steps, bool spans_) {
      if (!plane.Make(A, B, C)) return false;
      x0 = x0_, x1 = x1_, y0 = y0_, y1 = y1_, spans = spans_, coarse = steps > 0;
      lim = 1e-24 * plane.n2;
      const double au = A.u - x0, av = A.v - y0, bu = B.u - x0, bv = B.v - y0, cu = C.u - x0, cv = C.v - y0;
      k0 = (bu * cv - cu * bv) * inv, a0 = (bv - cv) * inv, b0 = (cu - bu) * inv;
      k1 = (cu * av - au * cv) * inv, a1 = (cv - av) * inv, b1 = (au - cu) * inv;
      // The ray interpolated over the triangle, xn = C.nx + w0 (A.nx - C.nx) +
      // w1 (B.nx - C.nx) and yn alike, through the plane's normal.
      const double ex0 = A.nx - C.nx, ex1 = B.nx - C.nx, ey0 = A.ny - C.ny, ey1 = B.ny - C.ny;
      dk = plane.nx * (C.nx + k0 * ex0 + k1 * ex1) + plane.ny * (C.ny + k0 * ey0 + k1 * ey1) + plane.nz;
      da = plane.nx * (a0 * ex0 + a1 * ex1) + plane.ny * (a0 * ey0 + a1 * ey1);
      db = plane.nx * (b0 * ex0 + b1 * ex1) + plane.ny * (b0 * ey0 + b1 * ey1);
      slope[0] = a0, slope[1] = a1, slope[2] = -(a0 + a1);
      if (spans)
        for (int k = 0; k < 3; ++k) ia[k] = slope[k] != 0.0 ? 1.0 / slope[k] : 0.0;
      return true;
    }
    // Row y's start values and columns; false where it has no pixel to test.
    // Wide triangles: the columns where each weight is at least
    // -kExtMapInsideEps, from the weights' slopes along the row (a
    // thousandth of a pixel wider on each side, for the rounding; the exact
    // test decides).
    [[gnu::always_inline]] bool Row(int y, ExtMapOccluderRow& r) const {
      const double ry = y - y0;
      r.w0r = k0 + b0 * ry, r.w1r = k1 + b1 * ry, r.dr = dk + db * ry;
      r.xa = x0, r.xb = x1;
      if (spans) {
        const double at[3] = {r.w0r, r.w1r, 1.0 - r.w0r - r.w1r};
        double lo = 0.0, hi = x1 - x0;
        for (int k = 0; k < 3; ++k) {
          // at[k] + slope[k] * x' >= -kExtMapInsideEps
          if (slope[k] > 0.0)
            lo = std::max(lo, (-kExtMapInsideEps - at[k]) * ia[k]);
          else if (slope[k] < 0.0)
            hi = std::min(hi, (-kExtMapInsideEps - at[k]) * ia[k]);
          else if (at[k] < -1e-6)
            hi = lo - 10.0;
        }
        if (!(lo <= hi + 0.002)) return false;
        r.xa = std::max(x0, x0 + static_cast<int>(std::ceil(lo - 0.001)));
        r.xb = std::min(x1, x0 + static_cast<int>(std::floor(hi + 0.001)));
        if (r.xa > r.xb) return false;
      }
      // (The coarse rays are linear along the row between its nodes.)
      r.node_row = y / kExtMapRayStep;
      r.fy = static_cast<double>(y - r.node_row * kExtMapRayStep) / kExtMapRayStep;
      return true;
    }
  };
  // Row y's columns r.xa .. r.xb may have an occluder's depth.
  [[gnu::always_inline]] void Reached(int y, const ExtMapOccluderRow& r) const {
    int* span = occluded_span_ + 2 * static_cast<size_t>(y);
    span[0] = std::min(span[0], r.xa);
    span[1] = std::max(span[1], r.xb);
  }
  // The depth's denominator along the coarse ray at node column i of row r.
  [[gnu::always_inline]] double CoarseDen(const ExtMapPlane& plane, int i, const ExtMapOccluderRow& r) const {
    double xn, yn;
    rays_.Column(i, r.node_row, r.fy, xn, yn);
    return plane.nx * xn + plane.ny * yn + plane.nz;
  }

#if defined(__x86_64__)
  // OccluderWalk for a small triangle at most two columns wide (most are):
  // two rows at a time, the same depths as the scalar loop's.
  __attribute__((target("avx2"))) void OccluderNarrowAvx2(const ExtMapOccluderSetup& s) const {
    const __m256d one = _mm256_set1_pd(1.0), neg_eps = _mm256_set1_pd(-kExtMapInsideEps);
    const __m256d rx = _mm256_set_pd(1.0, 0.0, 1.0, 0.0), lower = _mm256_set_pd(1.0, 1.0, 0.0, 0.0);
    const __m256d in_box = _mm256_cmp_pd(rx, _mm256_set1_pd(s.x1 - s.x0), _CMP_LE_OQ);
    const __m256i pack = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    for (int y = s.y0; y <= s.y1; y += 2) {
      const bool pair = y + 1 <= s.y1;
      // (The rows' start values as ExtMapOccluderSetup::Row has them.)
      const __m256d ry = _mm256_add_pd(_mm256_set1_pd(y - s.y0), lower);
      const __m256d w0r = _mm256_add_pd(_mm256_set1_pd(s.k0), _mm256_mul_pd(_mm256_set1_pd(s.b0), ry));
      const __m256d w1r = _mm256_add_pd(_mm256_set1_pd(s.k1), _mm256_mul_pd(_mm256_set1_pd(s.b1), ry));
      const __m256d dr = _mm256_add_pd(_mm256_set1_pd(s.dk), _mm256_mul_pd(_mm256_set1_pd(s.db), ry));
      const __m256d w0 = _mm256_add_pd(w0r, _mm256_mul_pd(_mm256_set1_pd(s.a0), rx));
      const __m256d w1 = _mm256_add_pd(w1r, _mm256_mul_pd(_mm256_set1_pd(s.a1), rx));
      const __m256d w2 = _mm256_sub_pd(_mm256_sub_pd(one, w0), w1);
      const __m256d den = _mm256_add_pd(dr, _mm256_mul_pd(_mm256_set1_pd(s.da), rx));
      const __m256d z = _mm256_and_pd(_mm256_div_pd(_mm256_set1_pd(s.plane.d), den),
                                      _mm256_cmp_pd(_mm256_mul_pd(den, den), _mm256_set1_pd(s.lim), _CMP_GT_OQ));
      __m256d keep = _mm256_and_pd(
          _mm256_and_pd(in_box, _mm256_cmp_pd(z, _mm256_set1_pd(kExtMapMinZ), _CMP_GT_OQ)),
          _mm256_and_pd(
              _mm256_and_pd(_mm256_cmp_pd(w0, neg_eps, _CMP_NLT_UQ), _mm256_cmp_pd(w1, neg_eps, _CMP_NLT_UQ)),
              _mm256_cmp_pd(w2, neg_eps, _CMP_NLT_UQ)));
      if (!pair) keep = _mm256_blend_pd(keep, _mm256_setzero_pd(), 0xc);
      const ExtMapOccluderRow reach{s.x0, s.x1, 0.0, 0.0, 0.0, 0, 0.0};
      Reached(y, reach);
      if (pair) Reached(y + 1, reach);
      if (_mm256_movemask_pd(keep) == 0) continue;
      const __m128 mask = _mm_castsi128_ps(
          _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(keep), pack)));
      // (min(z, kept) is the kept value where z is infinite.)
      const __m128 depth =
          _mm_blendv_ps(_mm_set1_ps(std::numeric_limits<float>::infinity()), _mm256_cvtpd_ps(z), mask);
      float* occ = occluder_ + static_cast<size_t>(y) * width_ + s.x0;
      __m128 kept = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(occ));
      if (pair) kept = _mm_loadh_pi(kept, reinterpret_cast<const __m64*>(occ + width_));
      const __m128 nearer = _mm_min_ps(depth, kept);
      _mm_storel_pi(reinterpret_cast<__m64*>(occ), nearer);
      if (pair) _mm_storeh_pi(reinterpret_cast<__m64*>(occ + width_), nearer);
    }
  }

  // OccluderWalk's rows with their pixels four at a time, with the scalar
  // loop's arithmetic (no fused multiply-adds): the same depths. With the
  // coarse rays the blocks of four start at a multiple of 4, so that a block
  // lies between two of their nodes (every kExtMapRayStep pixels); otherwise
  // at the row's first column (most occluders are small).
  __attribute__((target("avx2"))) void OccluderRowsAvx2(const ExtMapOccluderSetup& s) const {
    if (!s.spans && !s.coarse && s.x1 - s.x0 <= 1 && s.x0 + 2 <= width_) return OccluderNarrowAvx2(s);
    static_assert(kExtMapRayStep % 4 == 0, "a block of four pixels lies between two coarse rays");
    const __m256d lane = _mm256_set_pd(3.0, 2.0, 1.0, 0.0), one = _mm256_set1_pd(1.0);
    const __m256d neg_eps = _mm256_set1_pd(-kExtMapInsideEps), min_z = _mm256_set1_pd(kExtMapMinZ);
    const __m256d origin = _mm256_set1_pd(s.x0), a0 = _mm256_set1_pd(s.a0), a1 = _mm256_set1_pd(s.a1);
    const __m256d da = _mm256_set1_pd(s.da), d = _mm256_set1_pd(s.plane.d), lim = _mm256_set1_pd(s.lim);
    const __m256d step = _mm256_set1_pd(1.0 / kExtMapRayStep);
    const __m256i pack = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    for (int y = s.y0; y <= s.y1; ++y) {
      ExtMapOccluderRow r;
      if (!s.Row(y, r)) continue;
      float* occ = occluder_ + static_cast<size_t>(y) * width_;
      Reached(y, r);
      const __m256d first = _mm256_set1_pd(r.xa), last = _mm256_set1_pd(r.xb);
      const __m256d w0r = _mm256_set1_pd(r.w0r), w1r = _mm256_set1_pd(r.w1r), dr = _mm256_set1_pd(r.dr);
      int node = -1;
      __m256d den_lo = one, den_hi = one;
      for (int xs = s.coarse ? r.xa & ~3 : r.xa; xs <= r.xb; xs += 4) {
        const __m256d x = _mm256_add_pd(_mm256_set1_pd(xs), lane);
        const __m256d rx = _mm256_sub_pd(x, origin);
        const __m256d w0 = _mm256_add_pd(w0r, _mm256_mul_pd(a0, rx)), w1 = _mm256_add_pd(w1r, _mm256_mul_pd(a1, rx));
        const __m256d w2 = _mm256_sub_pd(_mm256_sub_pd(one, w0), w1);
        const __m256d inside = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(x, first, _CMP_GE_OQ), _mm256_cmp_pd(x, last, _CMP_LE_OQ)),
            _mm256_and_pd(
                _mm256_and_pd(_mm256_cmp_pd(w0, neg_eps, _CMP_NLT_UQ), _mm256_cmp_pd(w1, neg_eps, _CMP_NLT_UQ)),
                _mm256_cmp_pd(w2, neg_eps, _CMP_NLT_UQ)));
        if (_mm256_movemask_pd(inside) == 0) continue;
        __m256d den;
        if (s.coarse) {
          const int i = xs / kExtMapRayStep;
          if (i != node) {
            den_lo = _mm256_set1_pd(CoarseDen(s.plane, i, r));
            den_hi = _mm256_set1_pd(CoarseDen(s.plane, i + 1, r));
            node = i;
          }
          // (x - i kExtMapRayStep) / kExtMapRayStep, exactly.
          const __m256d fx = _mm256_mul_pd(_mm256_sub_pd(x, _mm256_set1_pd(i * kExtMapRayStep)), step);
          den = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(one, fx), den_lo), _mm256_mul_pd(fx, den_hi));
        } else {
          den = _mm256_add_pd(dr, _mm256_mul_pd(da, rx));
        }
        const __m256d z = _mm256_and_pd(_mm256_div_pd(d, den), _mm256_cmp_pd(_mm256_mul_pd(den, den), lim, _CMP_GT_OQ));
        const __m256d keep = _mm256_and_pd(inside, _mm256_cmp_pd(z, min_z, _CMP_GT_OQ));
        if (_mm256_movemask_pd(keep) == 0) continue;
        const __m128 mask = _mm_castsi128_ps(
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(keep), pack)));
        // (min(z, kept) is the kept value where z is infinite.)
        const __m128 depth = _mm_blendv_ps(infinity, _mm256_cvtpd_ps(z), mask);
        if (xs + 4 <= width_) {
          _mm_storeu_ps(occ + xs, _mm_min_ps(depth, _mm_loadu_ps(occ + xs)));
        } else {  // (the row's last pixels: none past it)
          alignas(16) float f[4];
          _mm_store_ps(f, depth);
          for (int k = 0; xs + k < width_; ++k) occ[xs + k] = std::min(occ[xs + k], f[k]);
        }
      }
    }
  }
#endif

  // The two surface triangles of the grid cell between columns c and c + 1
  // of rows T (a b) and B (c d), split along a-d or b-c: pixels are visited
  // once for both. Cells spanning more than a few pixels take the general
  // walk (with Newton steps).
  void DrawQuad(const ExtMapRow& T, const ExtMapRow& B, size_t c, int use_ad) const {
    const double us[4] = {T.u[c], T.u[c + 1], B.u[c], B.u[c + 1]};
    const double vs[4] = {T.v[c], T.v[c + 1], B.v[c], B.v[c + 1]};
    const double umin = std::min(std::min(us[0], us[1]), std::min(us[2], us[3]));
    const double umax = std::max(std::max(us[0], us[1]), std::max(us[2], us[3]));
    const double vmin = std::min(std::min(vs[0], vs[1]), std::min(vs[2], vs[3]));
    const double vmax = std::max(std::max(vs[0], vs[1]), std::max(vs[2], vs[3]));
    int x0, x1, y0, y1;
    if (!Box(umin, umax, vmin, vmax, x0, x1, y0, y1)) return;
    if ((umax - umin) + (vmax - vmin) >= 6.0) {
      const ExtMapVertex a = T.Get(c), b = T.Get(c + 1), cc = B.Get(c), d = B.Get(c + 1);
      if (use_ad) {
        Draw<false>(a, b, d);
        Draw<false>(a, d, cc);
      } else {
        Draw<false>(a, b, cc);
        Draw<false>(b, d, cc);
      }
      return;
    }
    // The triangles (a, b, x) and (y, d, c): x = d, y = a along a-d, x = c,
    // y = b along b-c.
    const double xu = use_ad ? us[3] : us[2], xv = use_ad ? vs[3] : vs[2];
    const double yu = use_ad ? us[0] : us[1], yv = use_ad ? vs[0] : vs[1];
    const double area0 = (us[1] - us[0]) * (xv - vs[0]) - (xu - us[0]) * (vs[1] - vs[0]);
    const double area1 = (us[3] - yu) * (vs[2] - yv) - (us[2] - yu) * (vs[3] - yv);
    const double s0 = area0 > 0.0 ? 1.0 : -1.0, tol0 = -kExtMapInsideEps * std::abs(area0);
    const double s1 = area1 > 0.0 ? 1.0 : -1.0, tol1 = -kExtMapInsideEps * std::abs(area1);
    const bool usable0 = std::abs(area0) > 1e-12, usable1 = std::abs(area1) > 1e-12;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        // The barycentric weights e0 / area, e1 / area and the rest, each at
        // least -kExtMapInsideEps (the general walk's test).
        double e0 = ((us[1] - x) * (xv - y) - (xu - x) * (vs[1] - y));
        double e1 = ((xu - x) * (vs[0] - y) - (us[0] - x) * (xv - y));
        double area = area0;
        const ExtMapRow *ra = &T, *rb = &T, *rc = &B;
        size_t ca = c, cb = c + 1, cc = use_ad ? c + 1 : c;
        if (!(usable0 && e0 * s0 >= tol0 && e1 * s0 >= tol0 && (area0 - e0 - e1) * s0 >= tol0)) {
          e0 = ((us[3] - x) * (vs[2] - y) - (us[2] - x) * (vs[3] - y));
          e1 = ((us[2] - x) * (yv - y) - (yu - x) * (vs[2] - y));
          if (!(usable1 && e0 * s1 >= tol1 && e1 * s1 >= tol1 && (area1 - e0 - e1) * s1 >= tol1)) continue;
          area = area1;
          ra = &T;
          ca = use_ad ? c : c + 1;
          rb = &B;
          cb = c + 1;
          rc = &B;
          cc = c;
        }
        // The interpolated ray (the corners' rays weighted by e0, e1, e2 over
        // the area) meets the triangle's plane where 1 / z is interpolated
        // alike (each corner's ray meets it at the corner): one division.
        const double e2 = area - e0 - e1;
        const double r = 1.0 / (e0 * ra->iz[ca] + e1 * rb->iz[cb] + e2 * rc->iz[cc]);
        const double px = (e0 * ra->nx[ca] + e1 * rb->nx[cb] + e2 * rc->nx[cc]) * r;
        const double py = (e0 * ra->ny[ca] + e1 * rb->ny[cb] + e2 * rc->ny[cc]) * r;
        const double z = area * r;
        if (!(z > kExtMapMinZ)) continue;
        double* o = out_ + 3 * (static_cast<size_t>(y) * width_ + x);
        if (o[2] <= z) continue;  // NaN (nothing yet) compares false
        o[0] = px;
        o[1] = py;
        o[2] = z;
      }
  }

 private:
  // The pixel centres inside [umin, umax] x [vmin, vmax] and the image.
  bool Box(double umin, double umax, double vmin, double vmax, int& x0, int& x1, int& y0, int& y1) const {
    if (!(umax >= 0.0 && vmax >= 0.0 && umin <= width_ - 1.0 && vmin <= height_ - 1.0)) return false;
    // (umax, vmax >= 0 here, where truncation is the floor; below 0 the
    // first column or row is 0 whatever the ceiling.)
    x0 = umin <= 0.0 ? 0 : static_cast<int>(umin) + (static_cast<int>(umin) < umin);
    y0 = vmin <= 0.0 ? 0 : static_cast<int>(vmin) + (static_cast<int>(vmin) < vmin);
    x1 = std::min(width_ - 1, static_cast<int>(umax));
    y1 = std::min(height_ - 1, static_cast<int>(vmax));
    return x0 <= x1 && y0 <= y1;
  }
  // The pixel's ray (xn, yn, 1) meets the plane: kept where nearer.
  void Surface(size_t index, double xn, double yn, const ExtMapPlane& plane) const {
    const double z = plane.Depth(xn, yn);
    if (!(z > kExtMapMinZ)) return;
    double* o = out_ + 3 * index;
    if (o[2] <= z) return;  // NaN (nothing yet) compares false
    o[0] = z * xn;
    o[1] = z * yn;
    o[2] = z;
  }

  const ExtMapLens& lens_;
  const ExtMapRays& rays_;
  int width_, height_;
  double* out_;
  float* occluder_;
  int* occluded_span_;  // per row, the first and the last column an occluder may have reached
  bool avx2_ = false;            // occluders' rows four pixels at a time
};

// What the cell loop needs of a row pair to tell the kind of its cells:
// 0 the general walk (a point missing or unusable, a stand-in, a depth
// jump), 1 two surface triangles along b-c, 2 along a-d (the diagonal that
// does not jump, the shorter where neither does). Jumps (> 0) along the top
// and bottom rows' edges to the right, down, and along the diagonals a-d and
// b-c of cell c.
struct ExtMapKindInput {
  const ExtMapRow& top;
  const ExtMapRow& bottom;
  const double *right_top, *right_bottom, *down, *diag_ad, *diag_bc;
};

inline std::uint8_t ExtMapKind(const ExtMapKindInput& in, size_t c) {
  const double *tu = in.top.u.data(), *bu = in.bottom.u.data();
  const std::uint8_t *tg = in.top.gap.data(), *bg = in.bottom.gap.data();
  const bool ok = (tu[c] == tu[c]) & (tu[c + 1] == tu[c + 1]) & (bu[c] == bu[c]) & (bu[c + 1] == bu[c + 1]);
  const bool no_gap = (tg[c] | tg[c + 1] | bg[c] | bg[c + 1]) == 0;
  const bool no_jump = !(in.right_top[c] > 0.0) & !(in.right_bottom[c] > 0.0) & !(in.down[c] > 0.0) &
                       !(in.down[c + 1] > 0.0);
  const bool jad = in.diag_ad[c] > 0.0, jbc = in.diag_bc[c] > 0.0;
  const double e0 = in.bottom.p[0][c + 1] - in.top.p[0][c], e1 = in.bottom.p[1][c + 1] - in.top.p[1][c],
               e2 = in.bottom.p[2][c + 1] - in.top.p[2][c];
  const double f0 = in.bottom.p[0][c] - in.top.p[0][c + 1], f1 = in.bottom.p[1][c] - in.top.p[1][c + 1],
               f2 = in.bottom.p[2][c] - in.top.p[2][c + 1];
  const bool shorter_ad = e0 * e0 + e1 * e1 + e2 * e2 <= f0 * f0 + f1 * f1 + f2 * f2;
  const bool use_ad = jbc | (!jad & shorter_ad);
  return static_cast<std::uint8_t>((ok & no_gap & no_jump & !(jad & jbc)) * (1 + use_ad));
}

// The pixels of four common cells (kind 1 or 2) at a time, as
// ExtMapRaster::DrawQuad finds them, in the same order and with the same
// arithmetic (no fused multiply-adds), so that the values are the same to
// the bit: each cell's pixel centres lie in a 2 x 2 block from (x0, y0),
// candidate j at (x0 + (j & 1), y0 + (j >> 1)). A cell whose box is larger,
// or that spans 6 pixels or more, is left to DrawQuad (`fallback`).
// Most cells (about a pixel across) have one or two candidates in their box,
// so a cell's candidates are packed into slots in the order of j: slot s is
// worked out for the four cells together only while one of them has an
// s-th candidate.
struct ExtMapQuadBatch {
  alignas(32) double x[4][4];  // [slot][cell]: the point, where `hit`
  alignas(32) double y[4][4];
  alignas(32) double z[4][4];
  alignas(32) double x0[4];
  alignas(32) double y0[4];
  alignas(16) std::int32_t index[4][4];  // [slot][cell]: the pixel's index, where `hit`
  unsigned hit[4];    // per slot, bit k: cell k's pixel is inside one of its triangles, in front
  unsigned hits;      // the same, bit 4 k + slot
  unsigned fallback;  // bit k: cell k takes DrawQuad
};

// Bits 0 .. 3 moved to bits 0, 4, 8 and 12.
constexpr std::uint16_t kExtMapSpread[16] = {0x0000, 0x0001, 0x0010, 0x0011, 0x0100, 0x0101, 0x0110, 0x0111,
                                             0x1000, 0x1001, 0x1010, 0x1011, 0x1100, 0x1101, 0x1110, 0x1111};

std::atomic<bool> g_ext_map_plain{false};

#if defined(__x86_64__)
bool ExtMapUseAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has && !g_ext_map_plain.load(std::memory_order_relaxed);
}

// ExtMapJumps of four edges at a time: a (top row, columns c ..) to b
// (bottom row, columns c + i ..), the same operations in the same order;
// the edges' squared lengths into `length2` where asked for.
__attribute__((target("avx2"), always_inline)) inline __m256d ExtMapJumpAvx2(const __m256d a[3], const __m256d b[3],
                                                                          __m256d* length2 = nullptr) {
  const __m256d dx = _mm256_sub_pd(b[0], a[0]), dy = _mm256_sub_pd(b[1], a[1]), dz = _mm256_sub_pd(b[2], a[2]);
  const __m256d mx = _mm256_add_pd(b[0], a[0]), my = _mm256_add_pd(b[1], a[1]), mz = _mm256_add_pd(b[2], a[2]);
  const __m256d dm =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, mx), _mm256_mul_pd(dy, my)), _mm256_mul_pd(dz, mz));
  const __m256d d2 =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
  const __m256d m2 =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(mx, mx), _mm256_mul_pd(my, my)), _mm256_mul_pd(mz, mz));
  constexpr double c2 = kExtMapJumpCos * kExtMapJumpCos;
  if (length2 != nullptr) *length2 = d2;
  return _mm256_sub_pd(_mm256_mul_pd(dm, dm), _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(c2), d2), m2));
}

// Four cells' kinds as bytes (cell k in byte k), from the masks of common
// cells (bits 0 .. 3) and of those along a-d (bits 4 .. 7).
constexpr std::array<std::uint32_t, 256> kExtMapKinds = [] {
  std::array<std::uint32_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint8_t bytes[4];
    for (unsigned k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>((i >> k & 1u) * (1u + (i >> (k + 4) & 1u)));
    t[i] = 0;
    for (unsigned k = 0; k < 4; ++k) t[i] |= static_cast<std::uint32_t>(bytes[k]) << (8 * k);
  }
  return t;
}();

// For a row pair: the jumps along the bottom row's edges to the right, down
// and along the diagonals (what the four ExtMapJumps calls give), and the
// kinds of the cells (ExtMapKind), for cells 0 .. n - 1 four at a time while
// four are left; the number of cells done. in.right_top is read; the other
// jump arrays of `in` are written.
__attribute__((target("avx2"))) size_t ExtMapJumpsKindsAvx2(const ExtMapKindInput& in, double* right_bottom,
                                                             double* down, double* diag_ad, double* diag_bc,
                                                             size_t n, std::uint8_t* kind) {
  const double *tu = in.top.u.data(), *bu = in.bottom.u.data();
  const std::uint8_t *tg = in.top.gap.data(), *bg = in.bottom.gap.data();
  const __m256d zero = _mm256_setzero_pd();
  size_t c = 0;
  // The jumps down at columns c + 1 .. c + 4 of the last four cells
  // (rotated: column c + 4 in lane 0), so that each edge down is worked out
  // once: lane 0 is column c of the next four.
  __m256d down_carry = zero;
  if (n >= 4) {
    __m256d t0[3], b0[3];
    for (int k = 0; k < 3; ++k) {
      t0[k] = _mm256_loadu_pd(in.top.p[k].data());
      b0[k] = _mm256_loadu_pd(in.bottom.p[k].data());
    }
    down_carry = ExtMapJumpAvx2(t0, b0);
  }
  for (; c + 4 <= n; c += 4) {
    __m256d t0[3], t1[3], b0[3], b1[3];
    for (int k = 0; k < 3; ++k) {
      t0[k] = _mm256_loadu_pd(in.top.p[k].data() + c);
      t1[k] = _mm256_loadu_pd(in.top.p[k].data() + c + 1);
      b0[k] = _mm256_loadu_pd(in.bottom.p[k].data() + c);
      b1[k] = _mm256_loadu_pd(in.bottom.p[k].data() + c + 1);
    }
    // (The diagonals' squared lengths choose the shorter one.)
    __m256d dad, dbc;
    const __m256d j_rb = ExtMapJumpAvx2(b0, b1), j_down1 = ExtMapJumpAvx2(t1, b1);
    const __m256d j_ad = ExtMapJumpAvx2(t0, b1, &dad), j_bc = ExtMapJumpAvx2(t1, b0, &dbc);
    const __m256d rotated = _mm256_permute4x64_pd(j_down1, _MM_SHUFFLE(2, 1, 0, 3));
    const __m256d j_down = _mm256_blend_pd(rotated, down_carry, 0x1);
    down_carry = rotated;
    _mm256_storeu_pd(right_bottom + c, j_rb);
    _mm256_storeu_pd(down + c, j_down);
    _mm256_storeu_pd(diag_ad + c, j_ad);
    _mm256_storeu_pd(diag_bc + c, j_bc);
    const __m256d ok = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(_mm256_loadu_pd(tu + c), _mm256_loadu_pd(tu + c + 1), _CMP_ORD_Q),
                      _mm256_cmp_pd(_mm256_loadu_pd(bu + c), _mm256_loadu_pd(bu + c + 1), _CMP_ORD_Q)),
        _mm256_cmp_pd(_mm256_loadu_pd(tu + c), _mm256_loadu_pd(bu + c), _CMP_ORD_Q));
    std::uint32_t g0, g1, g2, g3;
    std::memcpy(&g0, tg + c, 4);
    std::memcpy(&g1, tg + c + 1, 4);
    std::memcpy(&g2, bg + c, 4);
    std::memcpy(&g3, bg + c + 1, 4);
    const __m256i gaps = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(g0 | g1 | g2 | g3)));
    const __m256d gap = _mm256_castsi256_pd(_mm256_cmpgt_epi64(gaps, _mm256_setzero_si256()));
    const __m256d jump = _mm256_or_pd(
        _mm256_or_pd(_mm256_cmp_pd(_mm256_loadu_pd(in.right_top + c), zero, _CMP_GT_OQ),
                     _mm256_cmp_pd(j_rb, zero, _CMP_GT_OQ)),
        _mm256_or_pd(_mm256_cmp_pd(j_down, zero, _CMP_GT_OQ), _mm256_cmp_pd(j_down1, zero, _CMP_GT_OQ)));
    const __m256d jad = _mm256_cmp_pd(j_ad, zero, _CMP_GT_OQ), jbc = _mm256_cmp_pd(j_bc, zero, _CMP_GT_OQ);
    const __m256d use_ad = _mm256_or_pd(jbc, _mm256_andnot_pd(jad, _mm256_cmp_pd(dad, dbc, _CMP_LE_OQ)));
    const __m256d common =
        _mm256_andnot_pd(_mm256_or_pd(_mm256_or_pd(gap, jump), _mm256_and_pd(jad, jbc)), ok);
    const unsigned cm = static_cast<unsigned>(_mm256_movemask_pd(common));
    const unsigned am = static_cast<unsigned>(_mm256_movemask_pd(use_ad));
    std::memcpy(kind + c, &kExtMapKinds[cm | am << 4], 4);
  }
  return c;
}

// A value at the corners of triangle 0 (a, b, X) and 1 (Y, d, c) of four
// cells, from the top row at t and the bottom row at b.
__attribute__((target("avx2"), always_inline)) inline void ExtMapCornersAvx2(const double* t, const double* b,
                                                                          __m256d ad, __m256d q[6]) {
  const __m256d pa = _mm256_loadu_pd(t), pb = _mm256_loadu_pd(t + 1);
  const __m256d pc = _mm256_loadu_pd(b), pd = _mm256_loadu_pd(b + 1);
  q[0] = pa;
  q[1] = pb;
  q[2] = _mm256_blendv_pd(pc, pd, ad);
  q[3] = _mm256_blendv_pd(pb, pa, ad);
  q[4] = pd;
  q[5] = pc;
}

// e0 q_a + e1 q_b + e2 q_c over the triangle each lane's pixel is in.
__attribute__((target("avx2"), always_inline)) inline __m256d ExtMapWeighAvx2(__m256d e0, __m256d e1, __m256d e2,
                                                                           __m256d in0, const __m256d q[6]) {
  const __m256d qa = _mm256_blendv_pd(q[3], q[0], in0), qb = _mm256_blendv_pd(q[4], q[1], in0),
                qc = _mm256_blendv_pd(q[5], q[2], in0);
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(e0, qa), _mm256_mul_pd(e1, qb)), _mm256_mul_pd(e2, qc));
}

// Cells c .. c + 3 of rows T (a b) and B (c d); kind[c + k] as in the cell
// loop (0: not a common cell, left alone).
__attribute__((target("avx2"), always_inline)) inline void ExtMapQuadsAvx2(const ExtMapRow& T, const ExtMapRow& B,
                                                                          size_t c,
                                                     const std::uint8_t* kind, int width, int height,
                                                     ExtMapQuadBatch& out) {
  const __m256d ua = _mm256_loadu_pd(T.u.data() + c), ub = _mm256_loadu_pd(T.u.data() + c + 1);
  const __m256d uc = _mm256_loadu_pd(B.u.data() + c), ud = _mm256_loadu_pd(B.u.data() + c + 1);
  const __m256d va = _mm256_loadu_pd(T.v.data() + c), vb = _mm256_loadu_pd(T.v.data() + c + 1);
  const __m256d vc = _mm256_loadu_pd(B.v.data() + c), vd = _mm256_loadu_pd(B.v.data() + c + 1);
  std::int32_t kinds;
  std::memcpy(&kinds, kind + c, 4);
  const __m256i k = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(kinds));
  const __m256d ad = _mm256_castsi256_pd(_mm256_cmpeq_epi64(k, _mm256_set1_epi64x(2)));
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  const __m256d common = _mm256_andnot_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(k, _mm256_setzero_si256())),
                                          _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
  const __m256d umin = _mm256_min_pd(_mm256_min_pd(ua, ub), _mm256_min_pd(uc, ud));
  const __m256d umax = _mm256_max_pd(_mm256_max_pd(ua, ub), _mm256_max_pd(uc, ud));
  const __m256d vmin = _mm256_min_pd(_mm256_min_pd(va, vb), _mm256_min_pd(vc, vd));
  const __m256d vmax = _mm256_max_pd(_mm256_max_pd(va, vb), _mm256_max_pd(vc, vd));
  const __m256d x0 = _mm256_blendv_pd(_mm256_ceil_pd(umin), zero, _mm256_cmp_pd(umin, zero, _CMP_LE_OQ));
  const __m256d y0 = _mm256_blendv_pd(_mm256_ceil_pd(vmin), zero, _mm256_cmp_pd(vmin, zero, _CMP_LE_OQ));
  const __m256d x1 = _mm256_min_pd(_mm256_set1_pd(width - 1.0), _mm256_floor_pd(umax));
  const __m256d y1 = _mm256_min_pd(_mm256_set1_pd(height - 1.0), _mm256_floor_pd(vmax));
  const __m256d span = _mm256_add_pd(_mm256_sub_pd(umax, umin), _mm256_sub_pd(vmax, vmin));
  const __m256d big = _mm256_or_pd(_mm256_cmp_pd(span, _mm256_set1_pd(6.0), _CMP_GE_OQ),
                                   _mm256_or_pd(_mm256_cmp_pd(_mm256_sub_pd(x1, x0), one, _CMP_GT_OQ),
                                                _mm256_cmp_pd(_mm256_sub_pd(y1, y0), one, _CMP_GT_OQ)));
  const __m256d fallback = _mm256_and_pd(big, common);
  const __m256d walk = _mm256_andnot_pd(big, common);
  out.fallback = static_cast<unsigned>(_mm256_movemask_pd(fallback));
  _mm256_store_pd(out.x0, x0);
  _mm256_store_pd(out.y0, y0);
  out.hits = 0;
  // The slots' pixels: a box two columns wide has its candidates j = s in
  // slots s = 0 .. 3 (the second row's only where the box is two rows
  // high), one a column wide j = 2 s in slots 0 and 1.
  const __m256d wide = _mm256_cmp_pd(_mm256_add_pd(x0, one), x1, _CMP_LE_OQ);
  __m256d slot_x[4], slot_y[4], inside_box[4];
  int slots = 0;
  for (; slots < 4; ++slots) {
    const int sl = slots;
    const __m256d dx = _mm256_and_pd(wide, _mm256_set1_pd(sl & 1));
    const __m256d dy = _mm256_blendv_pd(_mm256_set1_pd(sl), _mm256_set1_pd(sl >> 1), wide);
    slot_x[sl] = _mm256_add_pd(x0, dx);
    slot_y[sl] = _mm256_add_pd(y0, dy);
    inside_box[sl] = _mm256_and_pd(walk, _mm256_and_pd(_mm256_cmp_pd(slot_x[sl], x1, _CMP_LE_OQ),
                                                       _mm256_cmp_pd(slot_y[sl], y1, _CMP_LE_OQ)));
    out.hit[sl] = 0;
    if (_mm256_movemask_pd(inside_box[sl]) == 0) break;
    // (Exact: pixel indices are below 2^26.)
    _mm_store_si128(reinterpret_cast<__m128i*>(out.index[sl]),
                    _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(slot_y[sl], _mm256_set1_pd(width)), slot_x[sl])));
  }
  for (int sl = slots + 1; sl < 4; ++sl) out.hit[sl] = 0;
  if (slots == 0) return;
  // The triangles (a, b, X) and (Y, d, c): X = d, Y = a along a-d; X = c,
  // Y = b along b-c.
  const __m256d xu = _mm256_blendv_pd(uc, ud, ad), xv = _mm256_blendv_pd(vc, vd, ad);
  const __m256d yu = _mm256_blendv_pd(ub, ua, ad), yv = _mm256_blendv_pd(vb, va, ad);
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  const __m256d area0 = _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(ub, ua), _mm256_sub_pd(xv, va)),
                                      _mm256_mul_pd(_mm256_sub_pd(xu, ua), _mm256_sub_pd(vb, va)));
  const __m256d area1 = _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(ud, yu), _mm256_sub_pd(vc, yv)),
                                      _mm256_mul_pd(_mm256_sub_pd(uc, yu), _mm256_sub_pd(vd, yv)));
  const __m256d abs0 = _mm256_andnot_pd(sign_bit, area0), abs1 = _mm256_andnot_pd(sign_bit, area1);
  const __m256d s0 = _mm256_blendv_pd(_mm256_set1_pd(-1.0), one, _mm256_cmp_pd(area0, zero, _CMP_GT_OQ));
  const __m256d s1 = _mm256_blendv_pd(_mm256_set1_pd(-1.0), one, _mm256_cmp_pd(area1, zero, _CMP_GT_OQ));
  const __m256d neg_eps = _mm256_set1_pd(-kExtMapInsideEps), tiny = _mm256_set1_pd(1e-12);
  const __m256d tol0 = _mm256_mul_pd(neg_eps, abs0), tol1 = _mm256_mul_pd(neg_eps, abs1);
  const __m256d usable0 = _mm256_cmp_pd(abs0, tiny, _CMP_GT_OQ), usable1 = _mm256_cmp_pd(abs1, tiny, _CMP_GT_OQ);
  // The corners' 1 / z and rays: triangle 0 (a, b, X), triangle 1 (Y, d, c).
  __m256d iz[6], nx[6], ny[6];
  ExtMapCornersAvx2(T.iz.data() + c, B.iz.data() + c, ad, iz);
  ExtMapCornersAvx2(T.nx.data() + c, B.nx.data() + c, ad, nx);
  ExtMapCornersAvx2(T.ny.data() + c, B.ny.data() + c, ad, ny);
  const __m256d min_z = _mm256_set1_pd(kExtMapMinZ);
  for (int j = 0; j < slots; ++j) {
    const __m256d x = slot_x[j], y = slot_y[j];
    const __m256d e0 = _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(ub, x), _mm256_sub_pd(xv, y)),
                                     _mm256_mul_pd(_mm256_sub_pd(xu, x), _mm256_sub_pd(vb, y)));
    const __m256d e1 = _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(xu, x), _mm256_sub_pd(va, y)),
                                     _mm256_mul_pd(_mm256_sub_pd(ua, x), _mm256_sub_pd(xv, y)));
    const __m256d in0 = _mm256_and_pd(
        _mm256_and_pd(usable0, _mm256_cmp_pd(_mm256_mul_pd(e0, s0), tol0, _CMP_GE_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(_mm256_mul_pd(e1, s0), tol0, _CMP_GE_OQ),
                      _mm256_cmp_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_sub_pd(area0, e0), e1), s0), tol0, _CMP_GE_OQ)));
    const __m256d f0 = _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(ud, x), _mm256_sub_pd(vc, y)),
                                     _mm256_mul_pd(_mm256_sub_pd(uc, x), _mm256_sub_pd(vd, y)));
    const __m256d f1 = _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(uc, x), _mm256_sub_pd(yv, y)),
                                     _mm256_mul_pd(_mm256_sub_pd(yu, x), _mm256_sub_pd(vc, y)));
    const __m256d in1 = _mm256_and_pd(
        _mm256_and_pd(usable1, _mm256_cmp_pd(_mm256_mul_pd(f0, s1), tol1, _CMP_GE_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(_mm256_mul_pd(f1, s1), tol1, _CMP_GE_OQ),
                      _mm256_cmp_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_sub_pd(area1, f0), f1), s1), tol1, _CMP_GE_OQ)));
    const __m256d E0 = _mm256_blendv_pd(f0, e0, in0), E1 = _mm256_blendv_pd(f1, e1, in0);
    const __m256d A = _mm256_blendv_pd(area1, area0, in0);
    const __m256d E2 = _mm256_sub_pd(_mm256_sub_pd(A, E0), E1);
    const __m256d r = _mm256_div_pd(one, ExtMapWeighAvx2(E0, E1, E2, in0, iz));
    const __m256d px = _mm256_mul_pd(ExtMapWeighAvx2(E0, E1, E2, in0, nx), r);
    const __m256d py = _mm256_mul_pd(ExtMapWeighAvx2(E0, E1, E2, in0, ny), r);
    const __m256d z = _mm256_mul_pd(A, r);
    const __m256d hit =
        _mm256_and_pd(_mm256_and_pd(inside_box[j], _mm256_or_pd(in0, in1)), _mm256_cmp_pd(z, min_z, _CMP_GT_OQ));
    out.hit[j] = static_cast<unsigned>(_mm256_movemask_pd(hit));
    out.hits |= static_cast<unsigned>(kExtMapSpread[out.hit[j]]) << j;
    _mm256_store_pd(out.x[j], px);
    _mm256_store_pd(out.y[j], py);
    _mm256_store_pd(out.z[j], z);
  }
}

// A pixel's point where it is nearer than what the pixel has.
[[gnu::always_inline]] inline void ExtMapKeepNearer(double* out, std::int32_t index, double x, double y, double z) {
  double* o = out + 3 * static_cast<size_t>(index);
  if (o[2] <= z) return;  // NaN (nothing yet) compares false
  o[0] = x;
  o[1] = y;
  o[2] = z;
}

// The cells 0 .. w - 2 of a row pair (of kinds `kind`) four at a time while
// five columns are left, common cells with ExtMapQuadsAvx2, the others with
// other(cell) and raster.DrawQuad, in the plain loop's order; the number of
// cells done.
template <class Other>
__attribute__((target("avx2"))) size_t ExtMapCellsAvx2(const ExtMapRow& top, const ExtMapRow& bottom,
                                                       const std::uint8_t* kind, size_t w, int width, int height,
                                                       double* out, const ExtMapRaster& raster, Other& other) {
  ExtMapQuadBatch batch;
  size_t c = 0;
  for (; c + 5 <= w; c += 4) {
    std::uint32_t kinds;
    std::memcpy(&kinds, kind + c, 4);
    if (kinds == 0) {
      for (size_t k = 0; k < 4; ++k) other(c + k);
      continue;
    }
    ExtMapQuadsAvx2(top, bottom, c, kind, width, height, batch);
    if (batch.y0[0] >= 0.0 && batch.y0[0] + 1.0 < height && batch.x0[0] + 48.0 < width) {
      // (The output rows a little ahead, asked for early.)
      const size_t ahead =
          static_cast<size_t>(batch.y0[0]) * static_cast<size_t>(width) + static_cast<size_t>(batch.x0[0]) + 48;
      _mm_prefetch(reinterpret_cast<const char*>(out + 3 * ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(out + 3 * (ahead + static_cast<size_t>(width))), _MM_HINT_T0);
    }
    if (((kinds - 0x01010101u) & ~kinds & 0x80808080u) == 0 && batch.fallback == 0) {
      // Four common cells: their pixels in the same order, one loop.
      for (unsigned m = batch.hits; m != 0; m &= m - 1) {
        const unsigned b = static_cast<unsigned>(__builtin_ctz(m)), k = b >> 2, j = b & 3u;
        ExtMapKeepNearer(out, batch.index[j][k], batch.x[j][k], batch.y[j][k], batch.z[j][k]);
      }
      continue;
    }
    for (size_t k = 0; k < 4; ++k) {
      const size_t cell = c + k;
      if (kind[cell] == 0) {
        other(cell);
      } else if (batch.fallback >> k & 1u) {
        raster.DrawQuad(top, bottom, cell, kind[cell] == 2);
      } else {
        for (int j = 0; j < 4; ++j)
          if (batch.hit[j] >> k & 1u)
            ExtMapKeepNearer(out, batch.index[j][k], batch.x[j][k], batch.y[j][k], batch.z[j][k]);
      }
    }
  }
  return c;
}

// Four points' q, (nx, ny) and (u, v), with the operations of ExtMapMake's
// `project` in the same order (no fused multiply-adds): the same values.
// ok: all bits set where the point is projected into the usable field.
typedef double ExtMapV4 __attribute__((vector_size(32)));
typedef long long ExtMapM4 __attribute__((vector_size(32)));
struct ExtMapProjected4 {
  ExtMapV4 q[3], nx, ny, u, v;
  ExtMapM4 ok;
};
__attribute__((target("avx2"), always_inline)) inline ExtMapProjected4 ExtMapProject4(const ExtMapV4 p[3],
                                                                                   const double m[12],
                                                                                   const ExtMapLens& lens) {
  ExtMapProjected4 r;
  for (int k = 0; k < 3; ++k) r.q[k] = m[4 * k] * p[0] + m[4 * k + 1] * p[1] + m[4 * k + 2] * p[2] + m[4 * k + 3];
  const ExtMapV4 iz = 1.0 / r.q[2];
  const ExtMapV4 x = r.q[0] * iz, y = r.q[1] * iz;
  r.nx = x;
  r.ny = y;
  const ExtMapV4 r2 = x * x + y * y;
  r.ok = (r.q[2] > kExtMapMinZ) & (r2 <= lens.r2_max);
  const ExtMapV4 radial = 1.0 + r2 * (lens.k1 + r2 * (lens.k2 + r2 * lens.k3));
  const ExtMapV4 xd = x * radial + 2.0 * lens.p1 * x * y + lens.p2 * (r2 + 2.0 * x * x);
  const ExtMapV4 yd = y * radial + lens.p1 * (r2 + 2.0 * y * y) + 2.0 * lens.p2 * x * y;
  r.u = lens.fx * xd + lens.skew * yd + lens.cx;
  r.v = lens.fy * yd + lens.cy;
  return r;
}

// Lane i of a projection into vertex `vx` (p given).
inline void ExtMapTakeLane(const ExtMapProjected4& r, int i, ExtMapVertex& vx) {
  for (int k = 0; k < 3; ++k) vx.q[k] = r.q[k][i];
  vx.nx = r.nx[i];
  vx.ny = r.ny[i];
  vx.u = r.u[i];
  vx.v = r.v[i];
  vx.ok = r.ok[i] != 0;
}

// An occluded triangle's lid and side corners (see ExtMapMake's
// `occlude`), the three corners at once: corner i's ray (from t[i], taken
// a sample further out than the nearest corner n's but for n itself) at
// the nearest range `near` for the lid and at the farthest `far` for the
// sides (where `with_sides`; else side[] is left alone), with the scalar
// loop's operations in the same order.
__attribute__((target("avx2"))) void ExtMapOccluderCornersAvx2(const ExtMapVertex* const t[3], int n, double near,
                                                               double far, bool with_sides, const double m[12],
                                                               const ExtMapLens& lens, ExtMapVertex lid[3],
                                                               ExtMapVertex side[3]) {
  ExtMapV4 own[3];
  const ExtMapV4 range = {t[0]->range, t[1]->range, t[2]->range, t[0]->range};
  const ExtMapV4 inv_range = 1.0 / range;
  const double inv_near = 1.0 / near;
  const ExtMapM4 is_near = ExtMapM4{0, 1, 2, 3} == n;
  ExtMapV4 d[3];
  for (int k = 0; k < 3; ++k) {
    own[k] = ExtMapV4{t[0]->p[k], t[1]->p[k], t[2]->p[k], t[0]->p[k]} * inv_range;
    const double nd = t[n]->p[k] * inv_near;
    const ExtMapV4 widened = own[k] + kExtMapWiden * (own[k] - nd);
    d[k] = is_near ? own[k] : widened;
  }
  const ExtMapV4 len = _mm256_sqrt_pd(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const ExtMapV4 to_lid = near * (1.0 - kExtMapPullIn) / len, to_side = far / len;
  ExtMapV4 lp[3], sp[3];
  for (int k = 0; k < 3; ++k) {
    lp[k] = d[k] * to_lid;
    sp[k] = d[k] * to_side;
  }
  const ExtMapProjected4 l = ExtMapProject4(lp, m, lens);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) lid[i].p[k] = lp[k][i];
    ExtMapTakeLane(l, i, lid[i]);
  }
  if (!with_sides) return;
  const ExtMapProjected4 s = ExtMapProject4(sp, m, lens);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) side[i].p[k] = sp[k][i];
    ExtMapTakeLane(s, i, side[i]);
  }
}
#endif

}  // namespace

void UsePlainExternalPointMap(bool plain) { g_ext_map_plain.store(plain); }

namespace {

// The point map into `out`, which holds NaN already where `out_is_nan`.
bool ExtMapMake(const char* call, const oxl::data::PointMapObject& points, int width, int height,
                const float* camera_matrix9, const float* distortion5, const float* extrinsic16, double* out,
                bool out_is_nan) {
  if (std::string why = CheckExternalSize(width, height); !why.empty())
    return core::Fail(false, core::kInvalidArgument, std::string(call) + ": " + why);
  if (std::string why = CheckExternalIntrinsics(camera_matrix9, distortion5); !why.empty())
    return core::Fail(false, core::kInvalidArgument, std::string(call) + ": " + why);
  if (extrinsic16 == nullptr)
    return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the extrinsic pointer is null");
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(extrinsic16[i]))
      return core::Fail(false, core::kInvalidArgument,
                        std::string(call) + ": the extrinsic matrix holds a value that is not finite");
  if (extrinsic16[12] != 0.0f || extrinsic16[13] != 0.0f || extrinsic16[14] != 0.0f || extrinsic16[15] != 1.0f)
    return core::Fail(false, core::kInvalidArgument,
                      std::string(call) + ": the extrinsic matrix's last row must be (0, 0, 0, 1)");
  ExtMapLens lens{camera_matrix9[0], camera_matrix9[4], camera_matrix9[2], camera_matrix9[5], camera_matrix9[1],
                  distortion5[0],    distortion5[1],    distortion5[2],    distortion5[3],    distortion5[4]};
  lens.r2_max = ExtMapRadiusLimit(lens, width, height);
  double m[12];
  for (int i = 0; i < 12; ++i) m[i] = extrinsic16[i];

  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (!out_is_nan) std::fill(out, out + 3 * pixels, std::numeric_limits<double>::quiet_NaN());
  const int W = points.size.width, H = points.size.height;
  if (points.points == nullptr || W < 2 || H < 2) return true;

  // q, (nx, ny) and (u, v) of a vertex whose p is set.
  const auto project = [&](ExtMapVertex& vx) {
    vx.ok = false;
    const double x = vx.p[0], y = vx.p[1], z = vx.p[2];
    vx.q[0] = m[0] * x + m[1] * y + m[2] * z + m[3];
    vx.q[1] = m[4] * x + m[5] * y + m[6] * z + m[7];
    vx.q[2] = m[8] * x + m[9] * y + m[10] * z + m[11];
    if (!(vx.q[2] > kExtMapMinZ)) return;
    const double iz = 1.0 / vx.q[2];
    vx.nx = vx.q[0] * iz;
    vx.ny = vx.q[1] * iz;
    if (!(vx.nx * vx.nx + vx.ny * vx.ny <= lens.r2_max)) return;
    double xd, yd;
    lens.Distort(vx.nx, vx.ny, xd, yd);
    vx.u = lens.fx * xd + lens.skew * yd + lens.cx;
    vx.v = lens.fy * yd + lens.cy;
    vx.ok = true;
  };
  // A stand-in for an unmeasured pixel between measured points a and b
  // (fraction t of the way): on the interpolated ray, at the nearer one's
  // range, from where on the space along that ray is unknown.
  const auto stand_in = [&](const double* a, const double* b, double t, ExtMapVertex& gv) {
    const double ra = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double rb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const double range = std::min(ra, rb);
    if (gv.gap && gv.range <= range) return;
    // (Reciprocals: stand-ins are only ever an occluder's corners.)
    const double ia = (1.0 - t) / ra, ib = t / rb;
    double d[3], len = 0.0;
    for (int k = 0; k < 3; ++k) {
      d[k] = a[k] * ia + b[k] * ib;
      len += d[k] * d[k];
    }
    len = std::sqrt(len);
    if (!(len > 0.0) || !(range > 0.0)) return;
    const double scale = range / len;
    for (int k = 0; k < 3; ++k) gv.p[k] = d[k] * scale;
    gv.range = range;
    gv.valid = true;
    gv.gap = true;
    project(gv);
  };
  const auto measured = [&](size_t i) {
    const double* q = points.points + 3 * i;
    return std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]);
  };
  // Per column: the last row with a point so far, and the next one below
  // (found by scanning down when a gap needs it, at most kExtMapMaxGap rows
  // past the last; `scanned` is how far the scan has gone).
  std::vector<int> last_row(static_cast<size_t>(W), -1), next_row(static_cast<size_t>(W), -1),
      scanned(static_cast<size_t>(W), -1);
  const auto below_of = [&](int row, int c, int above) {
    if (next_row[static_cast<size_t>(c)] > row) return next_row[static_cast<size_t>(c)];
    const int limit = std::min(H - 1, above + kExtMapMaxGap);
    int r = std::max(row + 1, scanned[static_cast<size_t>(c)] + 1);
    while (r <= limit && !measured(static_cast<size_t>(r) * W + c)) ++r;
    scanned[static_cast<size_t>(c)] = std::max(scanned[static_cast<size_t>(c)], std::min(r, limit));
    if (r > limit) return -1;
    next_row[static_cast<size_t>(c)] = r;
    return r;
  };
  std::vector<int> missing(static_cast<size_t>(W));
  const auto fill_row = [&](int row, ExtMapRow& dst) {
    const double* src = points.points + 3 * static_cast<size_t>(row) * W;
    ExtMapProjectRow(src, static_cast<size_t>(W), m, lens, dst);
    // The row's unmeasured columns; a measured point is the last in its
    // column so far.
    const size_t n_missing = ExtMapMissing(dst.p[0].data(), W, row, last_row.data(), missing.data());
    // Runs of up to kExtMapMaxGap - 1 unmeasured pixels between measured
    // ones in the row.
    for (size_t i = 0; i < n_missing;) {
      size_t j = i;
      while (j + 1 < n_missing && missing[j + 1] == missing[j] + 1) ++j;
      const int before = missing[i] - 1, after = missing[j] + 1;
      if (before >= 0 && after < W && after - before <= kExtMapMaxGap)
        for (int g = before + 1; g < after; ++g) {
          ExtMapVertex gv = dst.Get(static_cast<size_t>(g));
          stand_in(src + 3 * before, src + 3 * after, static_cast<double>(g - before) / (after - before), gv);
          dst.Put(static_cast<size_t>(g), gv);
        }
      i = j + 1;
    }
    // And in the column.
    for (size_t i = 0; i < n_missing; ++i) {
      const int c = missing[i];
      const int above = last_row[static_cast<size_t>(c)];
      if (above < 0) continue;
      const int below = below_of(row, c, above);
      if (below < 0 || below - above > kExtMapMaxGap) continue;
      ExtMapVertex gv = dst.Get(static_cast<size_t>(c));
      stand_in(points.points + 3 * (static_cast<size_t>(above) * W + c),
               points.points + 3 * (static_cast<size_t>(below) * W + c),
               static_cast<double>(row - above) / (below - above), gv);
      dst.Put(static_cast<size_t>(c), gv);
    }
  };

  std::vector<float> occluder(pixels, std::numeric_limits<float>::infinity());
  const ExtMapRays rays(lens, width, height);
  // (Per row: the first and the last column an occluder may have reached.)
  std::vector<int> occluded_span(2 * static_cast<size_t>(height));
  for (size_t y = 0; y < static_cast<size_t>(height); ++y) occluded_span[2 * y] = width, occluded_span[2 * y + 1] = -1;
  const ExtMapRaster raster(lens, rays, width, height, out, occluder.data(), occluded_span.data());
  // A triangle across a depth jump or over unmeasured pixels: the space
  // between its corners' rays is unknown from the nearest corner's range
  // on. That space (each farther corner's ray taken a sample further out)
  // is closed by occluders: a lid at the nearest corner's range and the
  // sides along the rays out to the farthest corner's range, so that a
  // pixel whose ray enters it from any side shows nothing behind it.
  // Sides are drawn only along the edges in `sides` (bit i: corner i to
  // i + 1): an edge across a depth jump or with a stand-in corner is shared
  // with another occluded triangle, whose space continues past it.
  // The lid, and the sides along the edges in `sides` (side[i]: corner i's
  // far point, ok only where a side along an edge from it is drawn).
  const auto draw_occluder = [&](const ExtMapVertex lid[3], const ExtMapVertex side[3], unsigned sides) {
    if (lid[0].ok && lid[1].ok && lid[2].ok) raster.Draw<true>(lid[0], lid[1], lid[2]);
    for (int i = 0; i < 3; ++i) {
      const int j = (i + 1) % 3;
      if (!(sides >> i & 1u) || !(lid[i].ok && side[j].ok)) continue;
      if (lid[j].ok) raster.Draw<true>(lid[i], lid[j], side[j]);
      if (side[i].ok) raster.Draw<true>(lid[i], side[j], side[i]);
    }
  };
  const auto occlude = [&](const ExtMapVertex& a, const ExtMapVertex& b, const ExtMapVertex& c, unsigned sides) {
    const ExtMapVertex* t[3] = {&a, &b, &c};
    const double near = std::min({a.range, b.range, c.range}), far = std::max({a.range, b.range, c.range});
    if (!(near > 0.0)) return;
    if (far <= near * (1.0 + kExtMapOccluderMargin)) {
      raster.Draw<true>(a, b, c);
      return;
    }
    const int n = a.range == near ? 0 : (b.range == near ? 1 : 2);
    ExtMapVertex lid[3], side[3];
#if defined(__x86_64__)
    if (ExtMapUseAvx2()) {
      ExtMapOccluderCornersAvx2(t, n, near, far, sides != 0, m, lens, lid, side);
      draw_occluder(lid, side, sides);
      return;
    }
#endif
    double nd[3];
    // (Reciprocals: the occluders' corners need no last bit.)
    const double inv_near = 1.0 / near;
    for (int k = 0; k < 3; ++k) nd[k] = t[n]->p[k] * inv_near;
    for (int i = 0; i < 3; ++i) {
      double d[3], len = 0.0;
      const double inv_range = 1.0 / t[i]->range;
      for (int k = 0; k < 3; ++k) {
        const double own = t[i]->p[k] * inv_range;
        d[k] = i == n ? own : own + kExtMapWiden * (own - nd[k]);
        len += d[k] * d[k];
      }
      len = std::sqrt(len);
      const double to_lid = near * (1.0 - kExtMapPullIn) / len, to_side = far / len;
      for (int k = 0; k < 3; ++k) lid[i].p[k] = d[k] * to_lid;
      project(lid[i]);
      // (A far corner only where a side along an edge from it is drawn.)
      side[i].ok = false;
      if (!((sides >> i & 1u) || (sides >> (i + 2) % 3 & 1u))) continue;
      for (int k = 0; k < 3; ++k) side[i].p[k] = d[k] * to_side;
      project(side[i]);
    }
    draw_occluder(lid, side, sides);
  };
  // A triangle whose edges jump where jab, jbc, jca say; `open_ca` false:
  // its edge c-a is shared with the cell's other triangle, and that is
  // occluded too. Surfaces are drawn, the others occluded.
  const auto emit = [&](const ExtMapVertex& a, const ExtMapVertex& b, const ExtMapVertex& c, bool jab, bool jbc,
                        bool jca, bool open_ca) {
    if (!(a.ok && b.ok && c.ok)) return;
    const bool occluded = jab || jbc || jca || a.gap || b.gap || c.gap;
    if (!occluded) {
      raster.Draw<false>(a, b, c);
      return;
    }
    const unsigned sides = (!jab && !a.gap && !b.gap ? 1u : 0u) | (!jbc && !b.gap && !c.gap ? 2u : 0u) |
                           (open_ca && !jca && !c.gap && !a.gap ? 4u : 0u);
    occlude(a, b, c, sides);
  };
  const auto surface = [](const ExtMapVertex& a, const ExtMapVertex& b, const ExtMapVertex& c, bool jab, bool jbc,
                          bool jca) { return !(jab || jbc || jca || a.gap || b.gap || c.gap); };
  ExtMapRow top(static_cast<size_t>(W), m), bottom(static_cast<size_t>(W), m);
  fill_row(0, top);
  // Each edge between grid neighbours is tested for a depth jump once: the
  // row's edges to the right when the row is filled, the edges down to the
  // next row and the cells' diagonals before its cells are walked.
  const size_t w = static_cast<size_t>(W);
  std::vector<double> right_top(w, 0.0), right_bottom(w, 0.0), down(w, 0.0), diag_ad(w, 0.0), diag_bc(w, 0.0);
  ExtMapJumps(top, 0, top, 1, w - 1, right_top.data());
  std::vector<std::uint8_t> kind(w, 0);
  // A cell that is not two plain surface triangles: the general walk.
  const auto other_cell = [&](size_t c) {
      const bool oka = top.Ok(c), okb = top.Ok(c + 1), okc = bottom.Ok(c), okd = bottom.Ok(c + 1);
      const bool jab = right_top[c] > 0.0, jcd = right_bottom[c] > 0.0, jac = down[c] > 0.0, jbd = down[c + 1] > 0.0;
      const bool jad = diag_ad[c] > 0.0, jbc = diag_bc[c] > 0.0;
      const int count = top.Valid(c) + top.Valid(c + 1) + bottom.Valid(c) + bottom.Valid(c + 1);
      if (count < 3 || !(oka || okb || okc || okd)) return;
      const ExtMapVertex a = top.Get(c), b = top.Get(c + 1), cc = bottom.Get(c), d = bottom.Get(c + 1);
      if (count == 4) {
        const bool abd = !jab && !jbd && !jad, adc = !jad && !jcd && !jac;
        const bool abc = !jab && !jbc && !jac, bdc = !jbc && !jbd && !jcd;  // no jump in the triangle
        const int n_ad = abd + adc, n_bc = abc + bdc;
        const bool use_ad = n_ad != n_bc ? n_ad > n_bc : ExtMapDistance2(a, d) <= ExtMapDistance2(b, cc);
        if (use_ad) {
          // (a, b, d) and (d, c, a) share their edges d-a and a-d.
          emit(a, b, d, jab, jbd, jad, surface(cc, a, d, jac, jad, jcd));
          emit(d, cc, a, jcd, jac, jad, surface(a, b, d, jab, jbd, jad));
        } else {
          // (b, c, a) and (c, b, d) share b-c.
          emit(cc, a, b, jac, jab, jbc, surface(b, d, cc, jbd, jcd, jbc));
          emit(b, d, cc, jbd, jcd, jbc, surface(cc, a, b, jac, jab, jbc));
        }
      } else {
        const ExtMapVertex* v[3];
        int k = 0;
        for (const ExtMapVertex* p : {&a, &b, &d, &cc})
          if (p->valid) v[k++] = p;
        emit(*v[0], *v[1], *v[2], ExtMapJump(*v[0], *v[1]), ExtMapJump(*v[1], *v[2]), ExtMapJump(*v[2], *v[0]), true);
      }
      };
  for (int r = 0; r + 1 < H; ++r) {
    fill_row(r + 1, bottom);
    // Each cell's kind: 0 the general walk (a point missing or unusable, a
    // stand-in, a depth jump), 1 two surface triangles along b-c, 2 along
    // a-d (the diagonal that does not jump, the shorter where neither does).
    {
      const ExtMapKindInput in{top, bottom, right_top.data(), right_bottom.data(), down.data(), diag_ad.data(),
                               diag_bc.data()};
      size_t c = 0;
#if defined(__x86_64__)
      if (ExtMapUseAvx2())
        c = ExtMapJumpsKindsAvx2(in, right_bottom.data(), down.data(), diag_ad.data(), diag_bc.data(), w - 1,
                                 kind.data());
#endif
      ExtMapJumps(bottom, c, bottom, c + 1, w - 1 - c, right_bottom.data() + c);
      ExtMapJumps(top, c, bottom, c, w - c, down.data() + c);
      ExtMapJumps(top, c, bottom, c + 1, w - 1 - c, diag_ad.data() + c);
      ExtMapJumps(top, c + 1, bottom, c, w - 1 - c, diag_bc.data() + c);
      for (; c + 1 < w; ++c) kind[c] = ExtMapKind(in, c);
    }
    size_t c = 0;
#if defined(__x86_64__)
    if (ExtMapUseAvx2()) c = ExtMapCellsAvx2(top, bottom, kind.data(), w, width, height, out, raster, other_cell);
#endif
    for (; c + 1 < w; ++c) {
      if (kind[c] != 0)
        raster.DrawQuad(top, bottom, c, kind[c] == 2);
      else
        other_cell(c);
    }
    std::swap(top, bottom);
    std::swap(right_top, right_bottom);
  }
  // A surface behind an occluder is not seen (nor known to be seen).
  for (int y = 0; y < height; ++y) {
    const int first = occluded_span[2 * static_cast<size_t>(y)], last = occluded_span[2 * static_cast<size_t>(y) + 1];
    if (last < first) continue;  // no occluder in the row
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
    for (size_t i = row + static_cast<size_t>(first); i <= row + static_cast<size_t>(last); ++i) {
      if (occluder[i] == std::numeric_limits<float>::infinity()) continue;
      double* o = out + 3 * i;
      if (static_cast<double>(occluder[i]) < o[2] * (1.0 - kExtMapOccluderMargin))
        o[0] = o[1] = o[2] = std::numeric_limits<double>::quiet_NaN();
    }
  }
  return true;
}

}  // namespace

bool ExternalPointMap(const char* call, const oxl::data::PointMapObject& points, int width, int height,
                      const float* camera_matrix9, const float* distortion5, const float* extrinsic16, double* out) {
  return ExtMapMake(call, points, width, height, camera_matrix9, distortion5, extrinsic16, out, false);
}

}  // namespace oxl::tools

namespace OXL {

PointMap GetExternalCameraPointMap(const PointMap& points, int width, int height, const float* camera_matrix9,
                                   const float* distortion5, const float* extrinsic16) {
  constexpr const char* kCall = "GetExternalCameraPointMap";
  namespace t = oxl::testing;
  return oxl::testing::Traced(kCall, [&]() -> PointMap {
    try {
      if (t::Enabled()) {
        const auto floats = [](const float* p, int n) -> nlohmann::json {
          if (p == nullptr) return nullptr;
          return std::vector<double>(p, p + n);
        };
        t::Record(kCall, {{"points", t::HandleJson(points)},
                          {"width", width},
                          {"height", height},
                          {"camera_matrix", floats(camera_matrix9, 9)},
                          {"distortion", floats(distortion5, 5)},
                          {"extrinsic", floats(extrinsic16, 16)}});
        if (auto s = t::TakeResult(kCall)) return t::ScriptedReturn<PointMap>(*s);
      }
      const auto source = oxl::data::FindPointMap(points);
      if (!source) {
        oxl::data::NoObject(kCall, "point map");
        return PointMap{};
      }
      if (std::string why = oxl::tools::CheckExternalSize(width, height); !why.empty())
        return oxl::core::Fail(PointMap{}, oxl::core::kInvalidArgument, std::string(kCall) + ": " + why);
      auto map = oxl::data::NewPointMap(PointMapType::PointsOnly, {width, height}, kCall);
      if (!map) return PointMap{};
      // (A new map's points are NaN.)
      if (!oxl::tools::ExtMapMake(kCall, *source, width, height, camera_matrix9, distortion5, extrinsic16,
                                  map->points, true))
        return PointMap{};
      return oxl::data::AddPointMap(map);
    } catch (const std::exception& e) {
      return oxl::core::Fail(PointMap{}, oxl::core::kInternal, std::string(kCall) + ": " + e.what());
    }
  });
}

}  // namespace OXL
