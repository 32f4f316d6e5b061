// The external camera's point map: what its plain loops
// (external_point_map.cpp) and its AVX2 loops (external_point_map_avx2.cpp)
// share: the constants, the lens, a grid row's points, and the AVX2 steps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace oxl::tools::extmap {

constexpr double kExtMapJumpCos = 0.99756405025982424;  // cos(4 deg)
constexpr double kExtMapMinZ = 1e-3;                    // mm in front of the external camera
constexpr double kExtMapOccluderMargin = 1e-4;          // relative depth an occluder must be nearer by
constexpr double kExtMapInsideEps = 1e-9;               // barycentric tolerance (no cracks between triangles)
constexpr float kExtMapInsideEpsSingle = 1e-5f;         // the same in single precision
constexpr float kExtMapMinZSingle = 1e-3f;              // kExtMapMinZ in single precision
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

// One row of the grid's points, one value per column in each array (so
// that whole rows are projected and tested for jumps in loops the compiler
// vectorises).
struct ExtMapRow {
  // p NaN: no point (neither measured nor standing in); u NaN: not
  // projected into the usable field.
  // (A point's q is found from p where needed, as the projection does: few
  // are.)
  std::vector<double> p[3], range;
  // The points (fp) and their projections in single precision, for the
  // depth jumps, the cells' kinds and the small cells' step (eight cells at
  // a time with AVX2): a pixel's point to about 1e-7 of its distance.
  std::vector<float> fp[3], u, v, nx, ny, iz;  // iz: 1 / q[2]
  const double* m;  // the extrinsic matrix's first three rows
  std::vector<std::uint8_t> gap;
  ExtMapRow(size_t n, const double* m12) : m(m12) {
    for (int k = 0; k < 3; ++k) p[k].resize(n);
    range.resize(n);
    for (auto* a : {&fp[0], &fp[1], &fp[2], &u, &v, &iz, &nx, &ny}) a->resize(n);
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
    for (int k = 0; k < 3; ++k) {
      p[k][c] = vx.valid ? vx.p[k] : nan;
      fp[k][c] = static_cast<float>(p[k][c]);
    }
    u[c] = static_cast<float>(vx.ok ? vx.u : nan);
    v[c] = static_cast<float>(vx.v);
    nx[c] = static_cast<float>(vx.nx);
    ny[c] = static_cast<float>(vx.ny);
    iz[c] = static_cast<float>(1.0 / vx.q[2]);
    range[c] = vx.range;
    gap[c] = vx.gap;
  }
};

// A cell's kind: 0 the general walk (a point missing or unusable, a
// stand-in among measured points, a depth jump); otherwise two triangles
// drawn together (kExtMapQuad), along a-d where kExtMapAlongAd is set, else
// along b-c (the diagonal that does not jump, the shorter where neither
// does): two surface triangles, or, where kExtMapStandIns is set, a cell of
// four stand-ins, whose triangles are occluders at the stand-ins' own
// places (where the space the 3D camera saw empty ends).
constexpr std::uint8_t kExtMapQuad = 1, kExtMapAlongAd = 2, kExtMapStandIns = 4;

// What the cell loop needs of a row pair to tell the kind of its cells.
// Jumps (> 0) along the top and bottom rows' edges to the right, down, and
// along the diagonals a-d and b-c of cell c.
struct ExtMapKindInput {
  const ExtMapRow& top;
  const ExtMapRow& bottom;
  const float *right_top, *right_bottom, *down, *diag_ad, *diag_bc;
};

// cos^2 of the depth jumps' angle, in single precision.
constexpr float kExtMapJumpCos2Single = static_cast<float>(kExtMapJumpCos * kExtMapJumpCos);

// What the AVX2 cell loop leaves to the general code: general(context,
// cell) for a cell that is not common, or common but too large for the
// four-at-a-time step.
struct ExtMapCellCalls {
  const void* context;
  void (*general)(const void* context, std::size_t cell);
};

#if defined(__x86_64__)
// (Taken only where the processor has AVX2.)
//
// For a row pair: the jumps along the bottom row's edges to the right, down
// and along the diagonals, and the kinds of the cells, for cells 0 .. n - 1
// eight at a time while eight are left; the number of cells done.
__attribute__((target("avx2"))) std::size_t ExtMapJumpsKindsAvx2(const ExtMapKindInput& in, float* right_bottom,
                                                                  float* down, float* diag_ad, float* diag_bc,
                                                                  std::size_t n, std::uint8_t* kind);

// Where the pixels of drawn cells go: surfaces' points into `out` (width x
// height points, the nearest kept), occluders' depths into `occluder` (the
// nearest kept), each row's first and last column an occluder reached into
// `occluded_span`.
struct ExtMapTarget {
  int width, height;
  double* out;
  float* occluder;
  int* occluded_span;
};

// Pixel `index`'s point (x, y, z) where z is nearer than the point it has
// (NaN, nothing yet, compares false).
[[gnu::always_inline]] inline void ExtMapKeepPoint(const ExtMapTarget& to, std::size_t index, double x, double y,
                                                   double z) {
  double* o = to.out + 3 * index;
  if (o[2] <= z) return;
  o[0] = x;
  o[1] = y;
  o[2] = z;
}

// The nearer of an occluder's depth z and what pixel `index` of row y has.
[[gnu::always_inline]] inline void ExtMapOccludePixel(const ExtMapTarget& to, std::size_t index, int y, double z) {
  if (!(z > kExtMapMinZ)) return;
  float& o = to.occluder[index];
  o = std::min(o, static_cast<float>(z));
  int* span = to.occluded_span + 2 * static_cast<std::size_t>(y);
  const int x = static_cast<int>(index - static_cast<std::size_t>(y) * static_cast<std::size_t>(to.width));
  span[0] = std::min(span[0], x);
  span[1] = std::max(span[1], x);
}

// The cells 0 .. w - 2 of a row pair (of kinds `kind`) eight at a time while
// nine columns are left: the drawn cells' pixels into `to`, the others to
// calls.general, in the plain loop's order; the number of cells done.
__attribute__((target("avx2"))) std::size_t ExtMapCellsAvx2(const ExtMapRow& top, const ExtMapRow& bottom,
                                                             const std::uint8_t* kind, std::size_t w,
                                                             const ExtMapTarget& to, const ExtMapCellCalls& calls);

// An occluded triangle's lid and side corners (see ExtMapMake's `occlude`),
// the three corners at once, to the same values as the scalar loop.
__attribute__((target("avx2"))) void ExtMapOccluderCornersAvx2(const ExtMapVertex* const t[3], int n, double near,
                                                               double far, bool with_sides, const double m[12],
                                                               const ExtMapLens& lens, ExtMapVertex lid[3],
                                                               ExtMapVertex side[3]);
#endif

}  // namespace oxl::tools::extmap
