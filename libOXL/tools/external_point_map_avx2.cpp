// The external camera's point map: the steps taken with AVX2 where the
// processor has it (the method is described in external_point_map.cpp).
// Each works out the same values as the plain loops, with the same
// operations in the same order and no fused multiply-adds, so that the map
// is the same to the bit either way.
#include "tools/external_point_map_parts.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace oxl::tools::extmap {

namespace {

// The pixels of eight cells drawn as two triangles each (kind non-zero) at
// a time, as ExtMapRaster::DrawQuad finds them, in the same order and with
// the same single-precision arithmetic (no fused multiply-adds), so that
// the values are the same to the bit: each cell's pixel centres lie in a
// 2 x 2 block from (x0, y0), candidate j at (x0 + (j & 1), y0 + (j >> 1)). A
// cell whose box is larger, or that spans 6 pixels or more, is left to
// DrawQuad (`fallback`). Most cells (about a pixel across) have one or two
// candidates in their box, so a cell's candidates are packed into slots in
// the order of j: slot s is worked out for the eight cells together only
// while one of them has an s-th candidate.
struct ExtMapQuadBatch {
  alignas(32) float x[4][8];  // [slot][cell]: the point, where `hit`
  alignas(32) float y[4][8];
  alignas(32) float z[4][8];
  alignas(32) float x0[8];
  alignas(32) float y0[8];
  alignas(32) std::int32_t index[4][8];  // [slot][cell]: the pixel's index, where `hit`
  unsigned hit[4];     // per slot, bit k: cell k's pixel is inside one of its triangles, in front
  std::uint32_t hits;  // the same, bit 4 k + slot
  unsigned fallback;   // bit k: cell k takes DrawQuad
  unsigned occluder;   // bit k: cell k's triangles are occluders
};

// Bits 0 .. 3 moved to bits 0, 4, 8 and 12.
constexpr std::uint16_t kExtMapSpread[16] = {0x0000, 0x0001, 0x0010, 0x0011, 0x0100, 0x0101, 0x0110, 0x0111,
                                             0x1000, 0x1001, 0x1010, 0x1011, 0x1100, 0x1101, 0x1110, 0x1111};

// ExtMapJumps of eight edges at a time: a (top row, columns c ..) to b
// (bottom row, columns c + i ..), the same operations in the same order;
// the edges' squared lengths into `length2` where asked for.
__attribute__((target("avx2"), always_inline)) inline __m256 ExtMapJumpAvx2(const __m256 a[3], const __m256 b[3],
                                                                         __m256* length2 = nullptr) {
  const __m256 dx = _mm256_sub_ps(b[0], a[0]), dy = _mm256_sub_ps(b[1], a[1]), dz = _mm256_sub_ps(b[2], a[2]);
  const __m256 mx = _mm256_add_ps(b[0], a[0]), my = _mm256_add_ps(b[1], a[1]), mz = _mm256_add_ps(b[2], a[2]);
  const __m256 dm = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, mx), _mm256_mul_ps(dy, my)), _mm256_mul_ps(dz, mz));
  const __m256 d2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
  const __m256 m2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(mx, mx), _mm256_mul_ps(my, my)), _mm256_mul_ps(mz, mz));
  if (length2 != nullptr) *length2 = d2;
  return _mm256_sub_ps(_mm256_mul_ps(dm, dm),
                       _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(kExtMapJumpCos2Single), d2), m2));
}

// Four cells' kinds as bytes (cell k in byte k), from the masks of cells
// drawn as two triangles (bits 0 .. 3) and of those along a-d (bits 4 .. 7);
// and the bytes 1 of a mask's bits (to be told stand-in cells by).
constexpr std::array<std::uint32_t, 256> kExtMapKinds = [] {
  std::array<std::uint32_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    t[i] = 0;
    for (unsigned k = 0; k < 4; ++k)
      if (i >> k & 1u)
        t[i] |= static_cast<std::uint32_t>(kExtMapQuad | ((i >> (k + 4) & 1u) ? kExtMapAlongAd : 0)) << (8 * k);
  }
  return t;
}();
constexpr std::array<std::uint32_t, 16> kExtMapBytes = [] {
  std::array<std::uint32_t, 16> t{};
  for (unsigned i = 0; i < 16; ++i)
    for (unsigned k = 0; k < 4; ++k) t[i] |= (i >> k & 1u) << (8 * k);
  return t;
}();

// All bits set in lane k where byte k of `bytes` is not zero.
__attribute__((target("avx2"), always_inline)) inline __m256 ExtMapNonZeroBytesAvx2(std::uint64_t bytes) {
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(
      _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes))), _mm256_setzero_si256()));
}

// A value at the corners of triangle 0 (a, b, X) and 1 (Y, d, c) of eight
// cells, from the top row at t and the bottom row at b.
__attribute__((target("avx2"), always_inline)) inline void ExtMapCornersAvx2(const float* t, const float* b,
                                                                          __m256 ad, __m256 q[6]) {
  const __m256 pa = _mm256_loadu_ps(t), pb = _mm256_loadu_ps(t + 1);
  const __m256 pc = _mm256_loadu_ps(b), pd = _mm256_loadu_ps(b + 1);
  q[0] = pa;
  q[1] = pb;
  q[2] = _mm256_blendv_ps(pc, pd, ad);
  q[3] = _mm256_blendv_ps(pb, pa, ad);
  q[4] = pd;
  q[5] = pc;
}

// (p - xy) x (q - xy) in each lane: twice the signed area of the triangle
// (xy, p, q), the weight of the corner opposite edge p-q.
__attribute__((target("avx2"), always_inline)) inline __m256 ExtMapEdgeAvx2(__m256 pu, __m256 pv, __m256 qu,
                                                                             __m256 qv, __m256 x, __m256 y) {
  return _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(pu, x), _mm256_sub_ps(qv, y)),
                       _mm256_mul_ps(_mm256_sub_ps(qu, x), _mm256_sub_ps(pv, y)));
}

// Whether a pixel with the weights e0, e1 (and area - e0 - e1) lies inside a
// usable triangle of that area and side `s`, to the tolerance `tol`.
__attribute__((target("avx2"), always_inline)) inline __m256 ExtMapInsideAvx2(__m256 e0, __m256 e1, __m256 area,
                                                                               __m256 s, __m256 tol, __m256 usable) {
  return _mm256_and_ps(
      _mm256_and_ps(usable, _mm256_cmp_ps(_mm256_mul_ps(e0, s), tol, _CMP_GE_OQ)),
      _mm256_and_ps(_mm256_cmp_ps(_mm256_mul_ps(e1, s), tol, _CMP_GE_OQ),
                    _mm256_cmp_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_sub_ps(area, e0), e1), s), tol, _CMP_GE_OQ)));
}

// e0 q_a + e1 q_b + e2 q_c over the triangle each lane's pixel is in.
__attribute__((target("avx2"), always_inline)) inline __m256 ExtMapWeighAvx2(__m256 e0, __m256 e1, __m256 e2,
                                                                              __m256 in0, const __m256 q[6]) {
  const __m256 qa = _mm256_blendv_ps(q[3], q[0], in0), qb = _mm256_blendv_ps(q[4], q[1], in0),
               qc = _mm256_blendv_ps(q[5], q[2], in0);
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(e0, qa), _mm256_mul_ps(e1, qb)), _mm256_mul_ps(e2, qc));
}

// Cells c .. c + 7 of rows T (a b) and B (c d); kind[c + k] as in the cell
// loop (0: not drawn as two triangles, left alone).
__attribute__((target("avx2"), always_inline)) inline void ExtMapQuadsAvx2(const ExtMapRow& T, const ExtMapRow& B,
                                                                          std::size_t c, const std::uint8_t* kind,
                                                                          int width, int height,
                                                                          ExtMapQuadBatch& out) {
  const __m256 ua = _mm256_loadu_ps(T.u.data() + c), ub = _mm256_loadu_ps(T.u.data() + c + 1);
  const __m256 uc = _mm256_loadu_ps(B.u.data() + c), ud = _mm256_loadu_ps(B.u.data() + c + 1);
  const __m256 va = _mm256_loadu_ps(T.v.data() + c), vb = _mm256_loadu_ps(T.v.data() + c + 1);
  const __m256 vc = _mm256_loadu_ps(B.v.data() + c), vd = _mm256_loadu_ps(B.v.data() + c + 1);
  long long kinds;
  std::memcpy(&kinds, kind + c, 8);
  const __m256i k = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(kinds));
  const __m256i along_ad = _mm256_set1_epi32(kExtMapAlongAd), stand_ins = _mm256_set1_epi32(kExtMapStandIns);
  const __m256 ad = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(k, along_ad), along_ad));
  out.occluder = static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(k, stand_ins), stand_ins))));
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 common = _mm256_castsi256_ps(
      _mm256_xor_si256(_mm256_cmpeq_epi32(k, _mm256_setzero_si256()), _mm256_set1_epi32(-1)));
  const __m256 umin = _mm256_min_ps(_mm256_min_ps(ua, ub), _mm256_min_ps(uc, ud));
  const __m256 umax = _mm256_max_ps(_mm256_max_ps(ua, ub), _mm256_max_ps(uc, ud));
  const __m256 vmin = _mm256_min_ps(_mm256_min_ps(va, vb), _mm256_min_ps(vc, vd));
  const __m256 vmax = _mm256_max_ps(_mm256_max_ps(va, vb), _mm256_max_ps(vc, vd));
  const __m256 x0 = _mm256_blendv_ps(_mm256_ceil_ps(umin), zero, _mm256_cmp_ps(umin, zero, _CMP_LE_OQ));
  const __m256 y0 = _mm256_blendv_ps(_mm256_ceil_ps(vmin), zero, _mm256_cmp_ps(vmin, zero, _CMP_LE_OQ));
  const __m256 x1 = _mm256_min_ps(_mm256_set1_ps(static_cast<float>(width - 1)), _mm256_floor_ps(umax));
  const __m256 y1 = _mm256_min_ps(_mm256_set1_ps(static_cast<float>(height - 1)), _mm256_floor_ps(vmax));
  const __m256 span = _mm256_add_ps(_mm256_sub_ps(umax, umin), _mm256_sub_ps(vmax, vmin));
  const __m256 big = _mm256_or_ps(_mm256_cmp_ps(span, _mm256_set1_ps(6.0f), _CMP_GE_OQ),
                                  _mm256_or_ps(_mm256_cmp_ps(_mm256_sub_ps(x1, x0), one, _CMP_GT_OQ),
                                               _mm256_cmp_ps(_mm256_sub_ps(y1, y0), one, _CMP_GT_OQ)));
  const __m256 fallback = _mm256_and_ps(big, common);
  const __m256 walk = _mm256_andnot_ps(big, common);
  out.fallback = static_cast<unsigned>(_mm256_movemask_ps(fallback));
  _mm256_store_ps(out.x0, x0);
  _mm256_store_ps(out.y0, y0);
  out.hits = 0;
  // The slots' pixels: a box two columns wide has its candidates j = s in
  // slots s = 0 .. 3 (the second row's only where the box is two rows
  // high), one a column wide j = 2 s in slots 0 and 1.
  const __m256 wide = _mm256_cmp_ps(_mm256_add_ps(x0, one), x1, _CMP_LE_OQ);
  const __m256i row_length = _mm256_set1_epi32(width);
  __m256 slot_x[4], slot_y[4], inside_box[4];
  int slots = 0;
  for (; slots < 4; ++slots) {
    const int sl = slots;
    const __m256 dx = _mm256_and_ps(wide, _mm256_set1_ps(static_cast<float>(sl & 1)));
    const __m256 dy =
        _mm256_blendv_ps(_mm256_set1_ps(static_cast<float>(sl)), _mm256_set1_ps(static_cast<float>(sl >> 1)), wide);
    slot_x[sl] = _mm256_add_ps(x0, dx);
    slot_y[sl] = _mm256_add_ps(y0, dy);
    inside_box[sl] = _mm256_and_ps(walk, _mm256_and_ps(_mm256_cmp_ps(slot_x[sl], x1, _CMP_LE_OQ),
                                                      _mm256_cmp_ps(slot_y[sl], y1, _CMP_LE_OQ)));
    out.hit[sl] = 0;
    if (_mm256_movemask_ps(inside_box[sl]) == 0) break;
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.index[sl]),
                       _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvttps_epi32(slot_y[sl]), row_length),
                                        _mm256_cvttps_epi32(slot_x[sl])));
  }
  for (int sl = slots + 1; sl < 4; ++sl) out.hit[sl] = 0;
  if (slots == 0) return;
  // The triangles (a, b, X) and (Y, d, c): X = d, Y = a along a-d; X = c,
  // Y = b along b-c.
  const __m256 xu = _mm256_blendv_ps(uc, ud, ad), xv = _mm256_blendv_ps(vc, vd, ad);
  const __m256 yu = _mm256_blendv_ps(ub, ua, ad), yv = _mm256_blendv_ps(vb, va, ad);
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 area0 = ExtMapEdgeAvx2(ub, vb, xu, xv, ua, va), area1 = ExtMapEdgeAvx2(ud, vd, uc, vc, yu, yv);
  const __m256 abs0 = _mm256_andnot_ps(sign_bit, area0), abs1 = _mm256_andnot_ps(sign_bit, area1);
  const __m256 s0 = _mm256_blendv_ps(_mm256_set1_ps(-1.0f), one, _mm256_cmp_ps(area0, zero, _CMP_GT_OQ));
  const __m256 s1 = _mm256_blendv_ps(_mm256_set1_ps(-1.0f), one, _mm256_cmp_ps(area1, zero, _CMP_GT_OQ));
  const __m256 neg_eps = _mm256_set1_ps(-kExtMapInsideEpsSingle), tiny = _mm256_set1_ps(1e-12f);
  const __m256 tol0 = _mm256_mul_ps(neg_eps, abs0), tol1 = _mm256_mul_ps(neg_eps, abs1);
  const __m256 usable0 = _mm256_cmp_ps(abs0, tiny, _CMP_GT_OQ), usable1 = _mm256_cmp_ps(abs1, tiny, _CMP_GT_OQ);
  // The corners' 1 / z and rays: triangle 0 (a, b, X), triangle 1 (Y, d, c).
  __m256 iz[6], nx[6], ny[6];
  ExtMapCornersAvx2(T.iz.data() + c, B.iz.data() + c, ad, iz);
  ExtMapCornersAvx2(T.nx.data() + c, B.nx.data() + c, ad, nx);
  ExtMapCornersAvx2(T.ny.data() + c, B.ny.data() + c, ad, ny);
  const __m256 min_z = _mm256_set1_ps(kExtMapMinZSingle);
  for (int j = 0; j < slots; ++j) {
    const __m256 x = slot_x[j], y = slot_y[j];
    const __m256 e0 = ExtMapEdgeAvx2(ub, vb, xu, xv, x, y), e1 = ExtMapEdgeAvx2(xu, xv, ua, va, x, y);
    const __m256 in0 = ExtMapInsideAvx2(e0, e1, area0, s0, tol0, usable0);
    const __m256 f0 = ExtMapEdgeAvx2(ud, vd, uc, vc, x, y), f1 = ExtMapEdgeAvx2(uc, vc, yu, yv, x, y);
    const __m256 in1 = ExtMapInsideAvx2(f0, f1, area1, s1, tol1, usable1);
    const __m256 E0 = _mm256_blendv_ps(f0, e0, in0), E1 = _mm256_blendv_ps(f1, e1, in0);
    const __m256 A = _mm256_blendv_ps(area1, area0, in0);
    const __m256 E2 = _mm256_sub_ps(_mm256_sub_ps(A, E0), E1);
    const __m256 r = _mm256_div_ps(one, ExtMapWeighAvx2(E0, E1, E2, in0, iz));
    const __m256 px = _mm256_mul_ps(ExtMapWeighAvx2(E0, E1, E2, in0, nx), r);
    const __m256 py = _mm256_mul_ps(ExtMapWeighAvx2(E0, E1, E2, in0, ny), r);
    const __m256 z = _mm256_mul_ps(A, r);
    const __m256 hit =
        _mm256_and_ps(_mm256_and_ps(inside_box[j], _mm256_or_ps(in0, in1)), _mm256_cmp_ps(z, min_z, _CMP_GT_OQ));
    out.hit[j] = static_cast<unsigned>(_mm256_movemask_ps(hit));
    out.hits |= (static_cast<std::uint32_t>(kExtMapSpread[out.hit[j] & 15u]) |
                 static_cast<std::uint32_t>(kExtMapSpread[out.hit[j] >> 4]) << 16)
                << j;
    _mm256_store_ps(out.x[j], px);
    _mm256_store_ps(out.y[j], py);
    _mm256_store_ps(out.z[j], z);
  }
}

// Cell k's pixel in slot j of a batch: a surface's point, or an occluder's
// depth.
[[gnu::always_inline]] inline void ExtMapKeepHit(const ExtMapTarget& to, const ExtMapQuadBatch& batch, unsigned k,
                                                 unsigned j) {
  const std::int32_t index = batch.index[j][k];
  if (batch.occluder >> k & 1u)
    ExtMapOccludePixel(to, static_cast<std::size_t>(index), index / to.width, batch.z[j][k]);
  else
    ExtMapKeepPoint(to, static_cast<std::size_t>(index), batch.x[j][k], batch.y[j][k], batch.z[j][k]);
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

}  // namespace

// For a row pair: the jumps along the bottom row's edges to the right, down
// and along the diagonals (what the four ExtMapJumps calls give), and the
// kinds of the cells (ExtMapKind), for cells 0 .. n - 1 eight at a time while
// eight are left; the number of cells done. in.right_top is read; the other
// jump arrays of `in` are written.
__attribute__((target("avx2"))) std::size_t ExtMapJumpsKindsAvx2(const ExtMapKindInput& in, float* right_bottom,
                                                                  float* down, float* diag_ad, float* diag_bc,
                                                                  std::size_t n, std::uint8_t* kind) {
  const float *tu = in.top.u.data(), *bu = in.bottom.u.data();
  const std::uint8_t *tg = in.top.gap.data(), *bg = in.bottom.gap.data();
  const __m256 zero = _mm256_setzero_ps();
  const __m256i rotate = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  std::size_t c = 0;
  // The jumps down at columns c + 1 .. c + 8 of the last eight cells
  // (rotated: column c + 8 in lane 0), so that each edge down is worked out
  // once: lane 0 is column c of the next eight.
  __m256 down_carry = zero;
  if (n >= 8) {
    __m256 t0[3], b0[3];
    for (int k = 0; k < 3; ++k) {
      t0[k] = _mm256_loadu_ps(in.top.fp[k].data());
      b0[k] = _mm256_loadu_ps(in.bottom.fp[k].data());
    }
    down_carry = ExtMapJumpAvx2(t0, b0);
  }
  for (; c + 8 <= n; c += 8) {
    __m256 t0[3], t1[3], b0[3], b1[3];
    for (int k = 0; k < 3; ++k) {
      t0[k] = _mm256_loadu_ps(in.top.fp[k].data() + c);
      t1[k] = _mm256_loadu_ps(in.top.fp[k].data() + c + 1);
      b0[k] = _mm256_loadu_ps(in.bottom.fp[k].data() + c);
      b1[k] = _mm256_loadu_ps(in.bottom.fp[k].data() + c + 1);
    }
    // (The diagonals' squared lengths choose the shorter one.)
    __m256 dad, dbc;
    const __m256 j_rb = ExtMapJumpAvx2(b0, b1), j_down1 = ExtMapJumpAvx2(t1, b1);
    const __m256 j_ad = ExtMapJumpAvx2(t0, b1, &dad), j_bc = ExtMapJumpAvx2(t1, b0, &dbc);
    const __m256 rotated = _mm256_permutevar8x32_ps(j_down1, rotate);
    const __m256 j_down = _mm256_blend_ps(rotated, down_carry, 0x1);
    down_carry = rotated;
    _mm256_storeu_ps(right_bottom + c, j_rb);
    _mm256_storeu_ps(down + c, j_down);
    _mm256_storeu_ps(diag_ad + c, j_ad);
    _mm256_storeu_ps(diag_bc + c, j_bc);
    const __m256 ok = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(_mm256_loadu_ps(tu + c), _mm256_loadu_ps(tu + c + 1), _CMP_ORD_Q),
                      _mm256_cmp_ps(_mm256_loadu_ps(bu + c), _mm256_loadu_ps(bu + c + 1), _CMP_ORD_Q)),
        _mm256_cmp_ps(_mm256_loadu_ps(tu + c), _mm256_loadu_ps(bu + c), _CMP_ORD_Q));
    std::uint64_t g0, g1, g2, g3;
    std::memcpy(&g0, tg + c, 8);
    std::memcpy(&g1, tg + c + 1, 8);
    std::memcpy(&g2, bg + c, 8);
    std::memcpy(&g3, bg + c + 1, 8);
    const __m256 gap = ExtMapNonZeroBytesAvx2(g0 | g1 | g2 | g3);
    const __m256 jump = _mm256_or_ps(
        _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(in.right_top + c), zero, _CMP_GT_OQ),
                     _mm256_cmp_ps(j_rb, zero, _CMP_GT_OQ)),
        _mm256_or_ps(_mm256_cmp_ps(j_down, zero, _CMP_GT_OQ), _mm256_cmp_ps(j_down1, zero, _CMP_GT_OQ)));
    const __m256 jad = _mm256_cmp_ps(j_ad, zero, _CMP_GT_OQ), jbc = _mm256_cmp_ps(j_bc, zero, _CMP_GT_OQ);
    const __m256 use_ad = _mm256_or_ps(jbc, _mm256_andnot_ps(jad, _mm256_cmp_ps(dad, dbc, _CMP_LE_OQ)));
    const __m256 common = _mm256_andnot_ps(_mm256_or_ps(_mm256_or_ps(gap, jump), _mm256_and_ps(jad, jbc)), ok);
    // (Four stand-ins: a cell whose triangles are occluders.)
    const __m256 stand_ins = _mm256_and_ps(ExtMapNonZeroBytesAvx2(g0 & g1 & g2 & g3), ok);
    const unsigned quad = static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(common, stand_ins)));
    const unsigned sm = static_cast<unsigned>(_mm256_movemask_ps(stand_ins));
    const unsigned am = static_cast<unsigned>(_mm256_movemask_ps(use_ad));
    const auto half = [&](unsigned shift) {
      return kExtMapKinds[(quad >> shift & 15u) | (am >> shift & 15u) << 4] |
             kExtMapBytes[sm >> shift & 15u] * kExtMapStandIns;
    };
    const std::uint64_t kinds = half(0) | static_cast<std::uint64_t>(half(4)) << 32;
    std::memcpy(kind + c, &kinds, 8);
  }
  return c;
}

// (Common cells with ExtMapQuadsAvx2, the others and those too large for it
// to the general code.)
__attribute__((target("avx2"))) std::size_t ExtMapCellsAvx2(const ExtMapRow& top, const ExtMapRow& bottom,
                                                             const std::uint8_t* kind, std::size_t w,
                                                             const ExtMapTarget& to, const ExtMapCellCalls& calls) {
  const int width = to.width, height = to.height;
  double* out = to.out;
  ExtMapQuadBatch batch;
  std::size_t c = 0;
  for (; c + 9 <= w; c += 8) {
    std::uint64_t kinds;
    std::memcpy(&kinds, kind + c, 8);
    if (kinds == 0) {
      for (std::size_t k = 0; k < 8; ++k) calls.general(calls.context, c + k);
      continue;
    }
    ExtMapQuadsAvx2(top, bottom, c, kind, width, height, batch);
    if (batch.y0[0] >= 0.0f && batch.y0[0] + 1.0f < height && batch.x0[0] + 48.0f < width) {
      // (The output rows a little ahead, asked for early.)
      const std::size_t ahead = static_cast<std::size_t>(batch.y0[0]) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(batch.x0[0]) + 48;
      for (std::size_t row = 0; row < 2; ++row) {
        const char* at = reinterpret_cast<const char*>(out + 3 * (ahead + row * static_cast<std::size_t>(width)));
        _mm_prefetch(at, _MM_HINT_T0);
        _mm_prefetch(at + 64, _MM_HINT_T0);
        _mm_prefetch(at + 128, _MM_HINT_T0);
      }
    }
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    if (((kinds - kOnes) & ~kinds & kHighs) == 0 && batch.fallback == 0) {
      // Eight cells drawn as two triangles each: their pixels in the same
      // order, one loop.
      for (std::uint32_t m = batch.hits; m != 0; m &= m - 1) {
        const unsigned b = static_cast<unsigned>(__builtin_ctz(m)), k = b >> 2, j = b & 3u;
        ExtMapKeepHit(to, batch, k, j);
      }
      continue;
    }
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t cell = c + k;
      if (kind[cell] == 0 || (batch.fallback >> k & 1u)) {
        calls.general(calls.context, cell);
      } else {
        for (unsigned j = 0; j < 4; ++j)
          if (batch.hit[j] >> k & 1u) ExtMapKeepHit(to, batch, static_cast<unsigned>(k), j);
      }
    }
  }
  return c;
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

}  // namespace oxl::tools::extmap

#endif
