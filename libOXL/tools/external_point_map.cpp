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
// elsewhere. Cells spanning a few pixels at most (nearly all) are worked out
// in single precision: their points to about 1e-7 of their distance.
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
// into the next occluded triangle. A cell of four stand-ins is closed by
// its own two triangles as occluders, each stand-in where the space its ray
// crossed empty ends (they share their corners with the cells around: no
// gap between them). Where an occluder lies in front of the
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
// pair's edges and the kind of each cell (two plain surface triangles, two
// occluder triangles between four stand-ins, or the general walk) in
// another. The cells of two triangles, about a pixel each, are rasterised
// eight at a time with AVX2 where the processor has it, with the plain
// loop's arithmetic (no fused multiply-adds) so that the map is the same to
// the bit (only as many of a cell's candidate pixels as its box holds);
// cells spanning more pixels, and all other cells, take the general walk.
// Occluders are walked with barycentric weights and depth denominators
// affine in the pixel position, with AVX2 a row's pixels four at a time
// (small occluders two rows at a time), their corners three at a time. The
// AVX2 steps are in external_point_map_avx2.cpp, what they share with this
// file in external_point_map_parts.h.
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
#include "core/cpu_features.h"
#include "core/large_pages.h"
#include "core/last_error.h"
#include "data/entry_helpers.h"
#include "data/objects.h"
#include "testing/call_trace.h"
#include "testing/hooks.h"
#include "tools/external_camera.h"
#include "tools/external_point_map.h"
#include "tools/external_point_map_parts.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace oxl::tools {

namespace {
using extmap::ExtMapCellCalls;
using extmap::ExtMapKindInput;
using extmap::ExtMapLens;
using extmap::ExtMapRow;
using extmap::ExtMapTarget;
using extmap::ExtMapVertex;
using extmap::kExtMapAlongAd;
using extmap::kExtMapQuad;
using extmap::kExtMapStandIns;
using extmap::kExtMapInsideEps;
using extmap::kExtMapInsideEpsSingle;
using extmap::kExtMapJumpCos;
using extmap::kExtMapMaxGap;
using extmap::kExtMapMinZ;
using extmap::kExtMapMinZSingle;
using extmap::kExtMapOccluderMargin;
using extmap::kExtMapPullIn;
using extmap::kExtMapRayStep;
using extmap::kExtMapWiden;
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

// Moves a row of measured points (x, y, z per column; NaN where unmeasured)
// into the external camera's frame and projects them, as the general
// projection does one vertex, but in single precision (to about 1e-7).
[[gnu::always_inline]] inline void ExtMapProjectRowBody(const double* __restrict src, size_t n, const double m[12],
                                                        const ExtMapLens& lens, ExtMapRow& row) {
  double* __restrict px = row.p[0].data();
  double* __restrict py = row.p[1].data();
  double* __restrict pz = row.p[2].data();
  float* __restrict fpx = row.fp[0].data();
  float* __restrict fpy = row.fp[1].data();
  float* __restrict fpz = row.fp[2].data();
  float* __restrict us = row.u.data();
  float* __restrict vs = row.v.data();
  float* __restrict nxs = row.nx.data();
  float* __restrict nys = row.ny.data();
  float* __restrict izs = row.iz.data();
  const auto single = [](double value) { return static_cast<float>(value); };
  const float fx = single(lens.fx), fy = single(lens.fy), cx = single(lens.cx), cy = single(lens.cy),
              skew = single(lens.skew);
  const float k1 = single(lens.k1), k2 = single(lens.k2), k3 = single(lens.k3), p1 = single(lens.p1),
              p2 = single(lens.p2), r2_max = single(lens.r2_max);
  const float m0 = single(m[0]), m1 = single(m[1]), m2 = single(m[2]), m3 = single(m[3]), m4 = single(m[4]),
              m5 = single(m[5]), m6 = single(m[6]), m7 = single(m[7]), m8 = single(m[8]), m9 = single(m[9]),
              m10 = single(m[10]), m11 = single(m[11]);
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // (The arrays are distinct: no dependence between iterations.)
#pragma GCC ivdep
  for (size_t c = 0; c < n; ++c) {
    const double sx = src[3 * c], sy = src[3 * c + 1], sz = src[3 * c + 2];
    // A point with a coordinate that is not finite is unmeasured: NaN
    // throughout (bad is 0, or NaN), and NaN compares false.
    const double bad = (sx - sx) + (sy - sy) + (sz - sz);
    px[c] = sx + bad;
    py[c] = sy + bad;
    pz[c] = sz + bad;
    const float x = static_cast<float>(sx + bad), y = static_cast<float>(sy + bad), z = static_cast<float>(sz + bad);
    fpx[c] = x;
    fpy[c] = y;
    fpz[c] = z;
    const float a = m0 * x + m1 * y + m2 * z + m3;
    const float b = m4 * x + m5 * y + m6 * z + m7;
    const float d = m8 * x + m9 * y + m10 * z + m11;
    const float iz = 1.0f / d;
    const float xn = a * iz, yn = b * iz;
    nxs[c] = xn;
    nys[c] = yn;
    izs[c] = iz;
    const float r2 = xn * xn + yn * yn;
    const float radial = 1.0f + r2 * (k1 + r2 * (k2 + r2 * k3));
    const float xd = xn * radial + 2.0f * p1 * xn * yn + p2 * (r2 + 2.0f * xn * xn);
    const float yd = yn * radial + p1 * (r2 + 2.0f * yn * yn) + 2.0f * p2 * xn * yn;
    const float unusable = (d > kExtMapMinZSingle) & (r2 <= r2_max) ? 0.0f : nan;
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
// jumps. (In single precision: an edge's angle to a few thousandths of a
// degree.)
void ExtMapJumps(const ExtMapRow& A, size_t i, const ExtMapRow& B, size_t j, size_t n, float* out) {
  const float* __restrict ax = A.fp[0].data() + i;
  const float* __restrict ay = A.fp[1].data() + i;
  const float* __restrict az = A.fp[2].data() + i;
  const float* __restrict bx = B.fp[0].data() + j;
  const float* __restrict by = B.fp[1].data() + j;
  const float* __restrict bz = B.fp[2].data() + j;
  constexpr float c2 = extmap::kExtMapJumpCos2Single;
  for (size_t k = 0; k < n; ++k) {
    const float dx = bx[k] - ax[k], dy = by[k] - ay[k], dz = bz[k] - az[k];
    const float mx = bx[k] + ax[k], my = by[k] + ay[k], mz = bz[k] + az[k];
    const float dm = dx * mx + dy * my + dz * mz;
    out[k] = dm * dm - c2 * (dx * dx + dy * dy + dz * dz) * (mx * mx + my * my + mz * mz);
  }
}

// The pixels' undistorted rays on a coarse grid (every kExtMapRayStep
// pixels), interpolated bilinearly between: within a few tenths of a
// micrometre at a metre over a grid cell, which is all an occluder's depth
// needs. A node's ray is worked out when it is first needed (only wide
// occluders need them, near depth jumps).
class ExtMapRays {
 public:
  ExtMapRays(const ExtMapLens& lens, int width, int height)
      : lens_(lens), nodes_x_((width - 1) / kExtMapRayStep + 2), nodes_y_((height - 1) / kExtMapRayStep + 2),
        rays_(2 * static_cast<size_t>(nodes_x_) * nodes_y_), known_(static_cast<size_t>(nodes_x_) * nodes_y_, 0) {}
  // The ray at node column i, interpolated between node rows j and j + 1
  // (fraction fy); along a pixel row the rays are interpolated linearly
  // between two of these.
  void Column(int i, int j, double fy, double& xn, double& yn) const {
    const double* r0 = Node(i, j);
    const double* r1 = Node(i, j + 1);
    xn = (1.0 - fy) * r0[0] + fy * r1[0];
    yn = (1.0 - fy) * r0[1] + fy * r1[1];
  }

 private:
  const double* Node(int i, int j) const {
    const size_t at = static_cast<size_t>(j) * nodes_x_ + i;
    double* r = &rays_[2 * at];
    if (!known_[at]) {
      double xd, yd;
      lens_.PixelToDistorted(i * kExtMapRayStep, j * kExtMapRayStep, xd, yd);
      double x = xd, y = yd;
      lens_.Undistort(xd, yd, x, y, 20);
      r[0] = x;
      r[1] = y;
      known_[at] = 1;
    }
    return r;
  }

  const ExtMapLens& lens_;
  int nodes_x_, nodes_y_;
  mutable std::vector<double> rays_;
  mutable std::vector<std::uint8_t> known_;
};

class ExtMapRaster {
 public:
  ExtMapRaster(const ExtMapLens& lens, const ExtMapRays& rays, const ExtMapTarget& to)
      : lens_(lens), rays_(rays), to_(to) {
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
        Surface(static_cast<size_t>(y) * to_.width + x, xn, yn, plane);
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
      float* occ = to_.occluder + static_cast<size_t>(y) * to_.width;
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
    int* span = to_.occluded_span + 2 * static_cast<size_t>(y);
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
  // two rows at a time, the same depths as the scalar loop's. (Pixels that
  // keep their depth are written back unchanged: that costs less than a
  // branch that is hard to predict.)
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
      const __m128 mask = _mm_castsi128_ps(
          _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(keep), pack)));
      // (min(z, kept) is the kept value where z is infinite.)
      const __m128 depth =
          _mm_blendv_ps(_mm_set1_ps(std::numeric_limits<float>::infinity()), _mm256_cvtpd_ps(z), mask);
      float* occ = to_.occluder + static_cast<size_t>(y) * to_.width + s.x0;
      __m128 kept = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(occ));
      if (pair) kept = _mm_loadh_pi(kept, reinterpret_cast<const __m64*>(occ + to_.width));
      const __m128 nearer = _mm_min_ps(depth, kept);
      _mm_storel_pi(reinterpret_cast<__m64*>(occ), nearer);
      if (pair) _mm_storeh_pi(reinterpret_cast<__m64*>(occ + to_.width), nearer);
    }
  }

  // OccluderWalk's rows with their pixels four at a time, with the scalar
  // loop's arithmetic (no fused multiply-adds): the same depths. With the
  // coarse rays the blocks of four start at a multiple of 4, so that a block
  // lies between two of their nodes (every kExtMapRayStep pixels); otherwise
  // at the row's first column (most occluders are small). (Blocks are
  // written whether or not a pixel changes, the unchanged ones back as they
  // were: that costs less than branches that are hard to predict.)
  __attribute__((target("avx2"))) void OccluderRowsAvx2(const ExtMapOccluderSetup& s) const {
    if (!s.spans && !s.coarse && s.x1 - s.x0 <= 1 && s.x0 + 2 <= to_.width) return OccluderNarrowAvx2(s);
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
      float* occ = to_.occluder + static_cast<size_t>(y) * to_.width;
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
        const __m128 mask = _mm_castsi128_ps(
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(keep), pack)));
        // (min(z, kept) is the kept value where z is infinite.)
        const __m128 depth = _mm_blendv_ps(infinity, _mm256_cvtpd_ps(z), mask);
        if (xs + 4 <= to_.width) {
          _mm_storeu_ps(occ + xs, _mm_min_ps(depth, _mm_loadu_ps(occ + xs)));
        } else {  // (the row's last pixels: none past it)
          alignas(16) float f[4];
          _mm_store_ps(f, depth);
          for (int k = 0; xs + k < to_.width; ++k) occ[xs + k] = std::min(occ[xs + k], f[k]);
        }
      }
    }
  }
#endif

  // The two triangles of the grid cell between columns c and c + 1 of rows
  // T (a b) and B (c d), of kind `kind` (split along a-d or b-c; surfaces,
  // or occluders where the corners are stand-ins): pixels are visited once
  // for both. Cells spanning more than a few pixels take the general walk
  // (with Newton steps); the others are worked out in single precision (a
  // point to about 1e-7 of its distance; the inside test's tolerance wider
  // than the general walk's, so that no pixel falls between two cells).
  void DrawQuad(const ExtMapRow& T, const ExtMapRow& B, size_t c, std::uint8_t kind) const {
    const bool use_ad = (kind & kExtMapAlongAd) != 0, occluders = (kind & kExtMapStandIns) != 0;
    const float us[4] = {T.u[c], T.u[c + 1], B.u[c], B.u[c + 1]};
    const float vs[4] = {T.v[c], T.v[c + 1], B.v[c], B.v[c + 1]};
    const float umin = std::min(std::min(us[0], us[1]), std::min(us[2], us[3]));
    const float umax = std::max(std::max(us[0], us[1]), std::max(us[2], us[3]));
    const float vmin = std::min(std::min(vs[0], vs[1]), std::min(vs[2], vs[3]));
    const float vmax = std::max(std::max(vs[0], vs[1]), std::max(vs[2], vs[3]));
    int x0, x1, y0, y1;
    if (!Box(umin, umax, vmin, vmax, x0, x1, y0, y1)) return;
    if ((umax - umin) + (vmax - vmin) >= 6.0f) {
      const ExtMapVertex a = T.Get(c), b = T.Get(c + 1), cc = B.Get(c), d = B.Get(c + 1);
      const auto draw = [&](const ExtMapVertex& p, const ExtMapVertex& q, const ExtMapVertex& r) {
        if (occluders)
          Draw<true>(p, q, r);
        else
          Draw<false>(p, q, r);
      };
      if (use_ad) {
        draw(a, b, d);
        draw(a, d, cc);
      } else {
        draw(a, b, cc);
        draw(b, d, cc);
      }
      return;
    }
    // The triangles (a, b, x) and (y, d, c): x = d, y = a along a-d, x = c,
    // y = b along b-c.
    const float xu = use_ad ? us[3] : us[2], xv = use_ad ? vs[3] : vs[2];
    const float yu = use_ad ? us[0] : us[1], yv = use_ad ? vs[0] : vs[1];
    const float area0 = (us[1] - us[0]) * (xv - vs[0]) - (xu - us[0]) * (vs[1] - vs[0]);
    const float area1 = (us[3] - yu) * (vs[2] - yv) - (us[2] - yu) * (vs[3] - yv);
    const float s0 = area0 > 0.0f ? 1.0f : -1.0f, tol0 = -kExtMapInsideEpsSingle * std::abs(area0);
    const float s1 = area1 > 0.0f ? 1.0f : -1.0f, tol1 = -kExtMapInsideEpsSingle * std::abs(area1);
    const bool usable0 = std::abs(area0) > 1e-12f, usable1 = std::abs(area1) > 1e-12f;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        // The barycentric weights e0 / area, e1 / area and the rest, each at
        // least -kExtMapInsideEpsSingle.
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        float e0 = ((us[1] - fx) * (xv - fy) - (xu - fx) * (vs[1] - fy));
        float e1 = ((xu - fx) * (vs[0] - fy) - (us[0] - fx) * (xv - fy));
        float area = area0;
        const ExtMapRow *ra = &T, *rb = &T, *rc = &B;
        size_t ca = c, cb = c + 1, cc = use_ad ? c + 1 : c;
        if (!(usable0 && e0 * s0 >= tol0 && e1 * s0 >= tol0 && (area0 - e0 - e1) * s0 >= tol0)) {
          e0 = ((us[3] - fx) * (vs[2] - fy) - (us[2] - fx) * (vs[3] - fy));
          e1 = ((us[2] - fx) * (yv - fy) - (yu - fx) * (vs[2] - fy));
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
        const float e2 = area - e0 - e1;
        const float r = 1.0f / (e0 * ra->iz[ca] + e1 * rb->iz[cb] + e2 * rc->iz[cc]);
        const float px = (e0 * ra->nx[ca] + e1 * rb->nx[cb] + e2 * rc->nx[cc]) * r;
        const float py = (e0 * ra->ny[ca] + e1 * rb->ny[cb] + e2 * rc->ny[cc]) * r;
        const float z = area * r;
        if (!(z > kExtMapMinZSingle)) continue;
        if (occluders) {
          extmap::ExtMapOccludePixel(to_, static_cast<size_t>(y) * to_.width + x, y, z);
          continue;
        }
        extmap::ExtMapKeepPoint(to_, static_cast<size_t>(y) * to_.width + x, px, py, z);
      }
  }

 private:
  // The pixel centres inside [umin, umax] x [vmin, vmax] and the image.
  bool Box(double umin, double umax, double vmin, double vmax, int& x0, int& x1, int& y0, int& y1) const {
    if (!(umax >= 0.0 && vmax >= 0.0 && umin <= to_.width - 1.0 && vmin <= to_.height - 1.0)) return false;
    // (umax, vmax >= 0 here, where truncation is the floor; below 0 the
    // first column or row is 0 whatever the ceiling.)
    x0 = umin <= 0.0 ? 0 : static_cast<int>(umin) + (static_cast<int>(umin) < umin);
    y0 = vmin <= 0.0 ? 0 : static_cast<int>(vmin) + (static_cast<int>(vmin) < vmin);
    x1 = std::min(to_.width - 1, static_cast<int>(umax));
    y1 = std::min(to_.height - 1, static_cast<int>(vmax));
    return x0 <= x1 && y0 <= y1;
  }
  // The pixel's ray (xn, yn, 1) meets the plane: kept where nearer.
  void Surface(size_t index, double xn, double yn, const ExtMapPlane& plane) const {
    const double z = plane.Depth(xn, yn);
    if (!(z > kExtMapMinZ)) return;
    extmap::ExtMapKeepPoint(to_, index, z * xn, z * yn, z);
  }

  const ExtMapLens& lens_;
  const ExtMapRays& rays_;
  ExtMapTarget to_;  // (occluded_span: per row, the first and the last column an occluder may have reached)
  bool avx2_ = false;  // occluders' rows four pixels at a time
};

inline std::uint8_t ExtMapKind(const ExtMapKindInput& in, size_t c) {
  const float *tu = in.top.u.data(), *bu = in.bottom.u.data();
  const std::uint8_t *tg = in.top.gap.data(), *bg = in.bottom.gap.data();
  const bool ok = (tu[c] == tu[c]) & (tu[c + 1] == tu[c + 1]) & (bu[c] == bu[c]) & (bu[c + 1] == bu[c + 1]);
  const bool no_gap = (tg[c] | tg[c + 1] | bg[c] | bg[c + 1]) == 0;
  const bool no_jump = !(in.right_top[c] > 0.0f) & !(in.right_bottom[c] > 0.0f) & !(in.down[c] > 0.0f) &
                       !(in.down[c + 1] > 0.0f);
  const bool all_gaps = (tg[c] & tg[c + 1] & bg[c] & bg[c + 1]) != 0;
  const bool jad = in.diag_ad[c] > 0.0f, jbc = in.diag_bc[c] > 0.0f;
  const float e0 = in.bottom.fp[0][c + 1] - in.top.fp[0][c], e1 = in.bottom.fp[1][c + 1] - in.top.fp[1][c],
              e2 = in.bottom.fp[2][c + 1] - in.top.fp[2][c];
  const float f0 = in.bottom.fp[0][c] - in.top.fp[0][c + 1], f1 = in.bottom.fp[1][c] - in.top.fp[1][c + 1],
              f2 = in.bottom.fp[2][c] - in.top.fp[2][c + 1];
  const bool shorter_ad = e0 * e0 + e1 * e1 + e2 * e2 <= f0 * f0 + f1 * f1 + f2 * f2;
  const bool use_ad = jbc | (!jad & shorter_ad);
  const bool surfaces = ok & no_gap & no_jump & !(jad & jbc), stand_ins = ok & all_gaps;
  if (!(surfaces | stand_ins)) return 0;
  return static_cast<std::uint8_t>(kExtMapQuad | (use_ad ? kExtMapAlongAd : 0) | (stand_ins ? kExtMapStandIns : 0));
}

std::atomic<bool> g_ext_map_plain{false};

#if defined(__x86_64__)
bool ExtMapUseAvx2() { return core::CpuHasAvx2() && !g_ext_map_plain.load(std::memory_order_relaxed); }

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
  // ra, rb: their ranges. False where gv (with its gap and range set) is
  // left as it is: a nearer stand-in is there already, or there is no ray.
  const auto range_of = [](const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); };
  const auto stand_in = [&](const double* a, const double* b, double ra, double rb, double t, ExtMapVertex& gv) {
    const double range = std::min(ra, rb);
    if (gv.gap && gv.range <= range) return false;
    // (Reciprocals: stand-ins are only ever an occluder's corners.)
    const double ia = (1.0 - t) / ra, ib = t / rb;
    double d[3], len = 0.0;
    for (int k = 0; k < 3; ++k) {
      d[k] = a[k] * ia + b[k] * ib;
      len += d[k] * d[k];
    }
    len = std::sqrt(len);
    if (!(len > 0.0) || !(range > 0.0)) return false;
    const double scale = range / len;
    for (int k = 0; k < 3; ++k) gv.p[k] = d[k] * scale;
    gv.range = range;
    gv.valid = true;
    gv.gap = true;
    project(gv);
    return true;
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
      if (before >= 0 && after < W && after - before <= kExtMapMaxGap) {
        // (An unmeasured pixel has no stand-in yet: the row was just projected.
        // What a stand-in leaves unset is never read where it is not `ok`.)
        const double ra = range_of(src + 3 * before), rb = range_of(src + 3 * after);
        for (int g = before + 1; g < after; ++g) {
          ExtMapVertex gv{};
          if (stand_in(src + 3 * before, src + 3 * after, ra, rb, static_cast<double>(g - before) / (after - before),
                       gv))
            dst.Put(static_cast<size_t>(g), gv);
        }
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
      ExtMapVertex gv{};
      gv.gap = dst.gap[static_cast<size_t>(c)];
      gv.range = dst.range[static_cast<size_t>(c)];
      const double* a = points.points + 3 * (static_cast<size_t>(above) * W + c);
      const double* b = points.points + 3 * (static_cast<size_t>(below) * W + c);
      if (stand_in(a, b, range_of(a), range_of(b), static_cast<double>(row - above) / (below - above), gv))
        dst.Put(static_cast<size_t>(c), gv);
    }
  };

  // (Tens of megabytes at large sizes: on huge pages, which a fresh buffer
  // takes from the kernel several times faster.)
  std::vector<float> occluder;
  oxl::core::AssignLarge(occluder, pixels, std::numeric_limits<float>::infinity());
  const ExtMapRays rays(lens, width, height);
  // (Per row: the first and the last column an occluder may have reached.)
  std::vector<int> occluded_span(2 * static_cast<size_t>(height));
  for (size_t y = 0; y < static_cast<size_t>(height); ++y) occluded_span[2 * y] = width, occluded_span[2 * y + 1] = -1;
  const ExtMapTarget target{width, height, out, occluder.data(), occluded_span.data()};
  const ExtMapRaster raster(lens, rays, target);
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
      extmap::ExtMapOccluderCornersAvx2(t, n, near, far, sides != 0, m, lens, lid, side);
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
  std::vector<float> right_top(w, 0.0f), right_bottom(w, 0.0f), down(w, 0.0f), diag_ad(w, 0.0f), diag_bc(w, 0.0f);
  ExtMapJumps(top, 0, top, 1, w - 1, right_top.data());
  std::vector<std::uint8_t> kind(w, 0);
  // A cell that is not two plain surface triangles: the general walk.
  const auto other_cell = [&](size_t c) {
      const bool oka = top.Ok(c), okb = top.Ok(c + 1), okc = bottom.Ok(c), okd = bottom.Ok(c + 1);
      const bool jab = right_top[c] > 0.0f, jcd = right_bottom[c] > 0.0f, jac = down[c] > 0.0f,
                 jbd = down[c + 1] > 0.0f;
      const bool jad = diag_ad[c] > 0.0f, jbc = diag_bc[c] > 0.0f;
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
  // A cell by the general code: common cells with DrawQuad, the others with
  // other_cell (the AVX2 cell loop leaves these to it).
  const auto general_cell = [&](size_t c) {
    if (kind[c] != 0)
      raster.DrawQuad(top, bottom, c, kind[c]);
    else
      other_cell(c);
  };
  const ExtMapCellCalls general_calls{&general_cell, [](const void* context, size_t c) {
                                        (*static_cast<const decltype(general_cell)*>(context))(c);
                                      }};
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
        c = extmap::ExtMapJumpsKindsAvx2(in, right_bottom.data(), down.data(), diag_ad.data(), diag_bc.data(), w - 1,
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
    if (ExtMapUseAvx2()) c = extmap::ExtMapCellsAvx2(top, bottom, kind.data(), w, target, general_calls);
#endif
    for (; c + 1 < w; ++c) general_cell(c);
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
