// Moving a point map in place: p' = R p + T for every point, normals rotated.
// The work is bound by memory (a 2448x2048 map is 120 MB of points), so the
// loop must keep up with it: on processors with AVX2 and FMA, four points
// (twelve doubles, three 256-bit registers) are moved per step, deinterleaved
// into x, y and z lanes by blends and one permute each; elsewhere, and for
// the last points, the plain loop. Both give the same points up to the
// rounding of the fused multiply-adds (a few units in the last place).
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>

#include <Eigen/Dense>

#include "core/cpu_features.h"
#include "tools/point_transform.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace oxl::tools {

namespace {

struct PointMoveCoefficients {
  double r[9];
  double t[3];
};

PointMoveCoefficients PointMoveCoefficientsOf(const Eigen::Matrix3d& R, const Eigen::Vector3d& T) {
  PointMoveCoefficients c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) c.r[3 * i + j] = R(i, j);
    c.t[i] = T(i);
  }
  return c;
}

// The plain loop: a point with any coordinate NaN becomes NaN in all three;
// with `keep_invalid`, such a triplet is left as it is (the normals of
// invalid points), and `valid_of` (when given) names the points whose
// triplet is moved (a point map's validity for its normals).
void MoveTripletsPlain(double* q, std::size_t n, const PointMoveCoefficients& c, const double* valid_of) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = q[3 * i], y = q[3 * i + 1], z = q[3 * i + 2];
    if (valid_of != nullptr) {
      if (std::isnan(valid_of[3 * i]) || std::isnan(x) || std::isnan(y) || std::isnan(z)) continue;
    }
    const bool valid = x == x && y == y && z == z;
    q[3 * i] = valid ? c.r[0] * x + c.r[1] * y + c.r[2] * z + c.t[0] : nan;
    q[3 * i + 1] = valid ? c.r[3] * x + c.r[4] * y + c.r[5] * z + c.t[1] : nan;
    q[3 * i + 2] = valid ? c.r[6] * x + c.r[7] * y + c.r[8] * z + c.t[2] : nan;
  }
}

#if defined(__x86_64__)
// Four points a step. In memory: a = [x0 y0 z0 x1], b = [y1 z1 x2 y2],
// c = [z2 x3 y3 z3]. Blends gather each coordinate's four values in some
// order, and a permute (its own inverse) puts them in point order; the way
// back is the same in reverse. Validity as in the plain loop: a lane whose
// point has a NaN gets NaN in all three coordinates (points) or keeps its
// triplet (normals, also where `valid_of`'s point is NaN).
__attribute__((target("avx2,fma"))) std::size_t MoveTripletsAvx2(double* q, std::size_t n,
                                                                  const PointMoveCoefficients& c,
                                                                  const double* valid_of) {
  const __m256d r00 = _mm256_set1_pd(c.r[0]), r01 = _mm256_set1_pd(c.r[1]), r02 = _mm256_set1_pd(c.r[2]);
  const __m256d r10 = _mm256_set1_pd(c.r[3]), r11 = _mm256_set1_pd(c.r[4]), r12 = _mm256_set1_pd(c.r[5]);
  const __m256d r20 = _mm256_set1_pd(c.r[6]), r21 = _mm256_set1_pd(c.r[7]), r22 = _mm256_set1_pd(c.r[8]);
  const __m256d tx = _mm256_set1_pd(c.t[0]), ty = _mm256_set1_pd(c.t[1]), tz = _mm256_set1_pd(c.t[2]);
  const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    double* p = q + 3 * i;
    // The points 1 KiB ahead asked for early (a little quicker than the
    // processor's own prefetching alone; a prefetch past the end is harmless).
    _mm_prefetch(reinterpret_cast<const char*>(p + 128), _MM_HINT_T0);
    const __m256d a = _mm256_loadu_pd(p), b = _mm256_loadu_pd(p + 4), cc = _mm256_loadu_pd(p + 8);
    // [x0 x3 x2 x1], [y1 y0 y3 y2], [z2 z1 z0 z3] -> point order.
    const __m256d x = _mm256_permute4x64_pd(_mm256_blend_pd(_mm256_blend_pd(a, b, 0b0100), cc, 0b0010), 0b01101100);
    const __m256d y = _mm256_permute4x64_pd(_mm256_blend_pd(_mm256_blend_pd(a, b, 0b1001), cc, 0b0100), 0b10110001);
    const __m256d z = _mm256_permute4x64_pd(_mm256_blend_pd(_mm256_blend_pd(a, b, 0b0010), cc, 0b1001), 0b11000110);
    __m256d nx = _mm256_fmadd_pd(r00, x, _mm256_fmadd_pd(r01, y, _mm256_fmadd_pd(r02, z, tx)));
    __m256d ny = _mm256_fmadd_pd(r10, x, _mm256_fmadd_pd(r11, y, _mm256_fmadd_pd(r12, z, ty)));
    __m256d nz = _mm256_fmadd_pd(r20, x, _mm256_fmadd_pd(r21, y, _mm256_fmadd_pd(r22, z, tz)));
    // All bits set where x, y and z are all numbers.
    const __m256d valid = _mm256_and_pd(_mm256_cmp_pd(x, y, _CMP_ORD_Q), _mm256_cmp_pd(z, z, _CMP_ORD_Q));
    if (valid_of == nullptr) {
      nx = _mm256_blendv_pd(nan, nx, valid);
      ny = _mm256_blendv_pd(nan, ny, valid);
      nz = _mm256_blendv_pd(nan, nz, valid);
    } else {
      // The points' x coordinates of these four pixels.
      const double* v = valid_of + 3 * i;
      const __m256d px = _mm256_set_pd(v[9], v[6], v[3], v[0]);
      const __m256d move = _mm256_and_pd(valid, _mm256_cmp_pd(px, px, _CMP_ORD_Q));
      nx = _mm256_blendv_pd(x, nx, move);
      ny = _mm256_blendv_pd(y, ny, move);
      nz = _mm256_blendv_pd(z, nz, move);
    }
    const __m256d xs = _mm256_permute4x64_pd(nx, 0b01101100);  // [x0 x3 x2 x1]
    const __m256d ys = _mm256_permute4x64_pd(ny, 0b10110001);  // [y1 y0 y3 y2]
    const __m256d zs = _mm256_permute4x64_pd(nz, 0b11000110);  // [z2 z1 z0 z3]
    _mm256_storeu_pd(p, _mm256_blend_pd(_mm256_blend_pd(xs, ys, 0b0010), zs, 0b0100));
    _mm256_storeu_pd(p + 4, _mm256_blend_pd(_mm256_blend_pd(ys, zs, 0b0010), xs, 0b0100));
    _mm256_storeu_pd(p + 8, _mm256_blend_pd(_mm256_blend_pd(zs, xs, 0b0010), ys, 0b0100));
  }
  return i;
}

bool PointMoveHasAvx2() { return core::CpuHasAvx2() && core::CpuHasFma(); }
#endif

std::atomic<bool> g_point_move_plain{false};

void MoveTriplets(double* q, std::size_t n, const PointMoveCoefficients& c, const double* valid_of) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (!g_point_move_plain.load() && PointMoveHasAvx2()) done = MoveTripletsAvx2(q, n, c, valid_of);
#endif
  MoveTripletsPlain(q + 3 * done, n - done, c, valid_of == nullptr ? nullptr : valid_of + 3 * done);
}

}  // namespace

void UsePlainPointMove(bool plain) { g_point_move_plain.store(plain); }

void MovePointMap(oxl::data::PointMapObject& map, const Eigen::Matrix3d& R, const Eigen::Vector3d& T) {
  if (map.points == nullptr) return;
  const std::size_t n = static_cast<std::size_t>(map.size.width) * static_cast<std::size_t>(map.size.height);
  double* p = map.points;
  MoveTriplets(p, n, PointMoveCoefficientsOf(R, T), nullptr);
  if (map.normals.size() == 3 * n) {
    const bool rotation = (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-9 &&
                          R.determinant() > 0.0;
    const Eigen::Matrix3d M = rotation ? R : Eigen::Matrix3d(R.inverse().transpose());
    if (!M.allFinite()) return;
    double* nn = map.normals.data();
    if (rotation) {
      // Normals of valid points are rotated; the others stay as they are.
      MoveTriplets(nn, n, PointMoveCoefficientsOf(M, Eigen::Vector3d::Zero()), p);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      double* q = nn + 3 * i;
      if (std::isnan(p[3 * i]) || std::isnan(q[0]) || std::isnan(q[1]) || std::isnan(q[2])) continue;
      Eigen::Vector3d v = M * Eigen::Vector3d(q[0], q[1], q[2]);
      const double len = v.norm();
      if (len > 0.0) v /= len;
      q[0] = v.x();
      q[1] = v.y();
      q[2] = v.z();
    }
  }
}

}  // namespace oxl::tools
