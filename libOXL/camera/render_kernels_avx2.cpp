// The renderer's row kernels for AVX2. This file alone is built with
// -mavx2 (and -fno-trapping-math; see CMakeLists.txt), outside unity builds
// and precompiled headers, and is called only on processors with AVX2
// (ChosenKernels). It includes nothing that defines functions which could be
// emitted out of line (only render_kernels.h, whose functions are always
// inlined, and the intrinsics), so no AVX2 code reaches the baseline paths.
#if defined(__x86_64__)

#include <immintrin.h>

#include "camera/render_kernels.h"

namespace oxl::camera::render {

// The plain loops, built for AVX2 (the compiler vectorises them for it).
void RunPointsAvx2(const Row3D& r, const Params3D& p) {
  p.sigma_at_1mm > 0.0 ? PointsKernel<true>(r, p) : PointsKernel<false>(r, p);
}
void RunNoiseRowAvx2(const double* row, const double* up, const double* down, int w, double fx, double limit,
                     std::int64_t* drop) {
  NoiseRowKernel(row, up, down, w, fx, limit, drop);
}
int RunFinishAvx2(const RowFinish& f) { return FinishKernel(f); }
void RunEdgeJumpsAvx2(const double* z, const double* below, int w, double fx, double* limit, std::int64_t* right,
                      std::int64_t* down) {
  EdgeJumpsKernel(z, below, w, fx, limit, right, down);
}
void RunHdrConfidenceAvx2(const Row3D& r, const Params3D& p, const ExposureScale* exposures, int count) {
  HdrConfidenceKernel(r, p, exposures, count);
}

// The same row kernels written out in AVX2 (8 pixels a step: noise hashes
// in 32-bit lanes, the rest in two halves of 4 doubles). Every value goes
// through the same IEEE operations in the same order as in the loops above
// (no contraction, selects written as the same comparisons), so the results
// are the same, bit for bit; a row's last width % 8 pixels are left to those
// loops.
#define OXL_AVX2 [[gnu::always_inline]] inline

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

// A 3D row: confidence of a single exposure (Develop3DKernel), or of a set
// of exposures (kHdr: HdrConfidenceKernel, the most confident one counts),
// then depth and confidence (and points).
template <bool kNoisy, bool kHdr>
void Develop3DAvx2Rows(const Row3D& r, const Params3D& p, const ExposureScale* exposures, int count) {
  const int n8 = r.n & ~7;
  const __m256i surface = _mm256_set1_epi32(static_cast<int>(kSurfaceBits));
  const __m256i need = _mm256_set1_epi32(static_cast<int>(p.need));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i u0 = _mm256_set1_epi32(p.u0 - 1), u1 = _mm256_set1_epi32(p.u1);
  const __m256d offset = _mm256_set1_pd(p.e.offset), modulation_scale = _mm256_set1_pd(p.e.modulation);
  const __m256d full = _mm256_set1_pd(kFullScale), knee = _mm256_set1_pd(kConfidenceKnee),
                base = _mm256_set1_pd(kIncidenceBase), slope = _mm256_set1_pd(kIncidenceSlope), one = _mm256_set1_pd(1.0),
                none = _mm256_set1_pd(kNoPoint),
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
  // Confidence (before the thresholds) of one exposure; clipped pixels are
  // few: their division only where a lane has one.
  const auto measure = [&](__m256d dark, __m256d swing, __m256d bright, __m256d incidence) {
    const __m256d modulation = _mm256_sub_pd(_mm256_min_pd(full, bright), _mm256_min_pd(full, dark));
    __m256d c = _mm256_mul_pd(_mm256_div_pd(modulation, _mm256_add_pd(modulation, knee)), incidence);
    const __m256d clipped = _mm256_cmp_pd(bright, full, _CMP_GT_OQ);
    if (_mm256_movemask_pd(clipped)) c = _mm256_blendv_pd(c, _mm256_mul_pd(c, _mm256_div_pd(full, bright)), clipped);
    (void)swing;
    return c;
  };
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
      __m256d ok = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(candidate4));
      ok = _mm256_and_pd(ok, _mm256_cmp_pd(cv, cos_max, _CMP_GE_OQ));
      if (!_mm256_movemask_pd(ok)) {  // no lane can have a point (background, shadow, outside the ROI)
        _mm256_storeu_pd(depth + k, nan);
        _mm256_storeu_pd(confidence + k, zero);
        continue;
      }
      const __m256d reflectance = Gather4(palette, index4);
      const __m256d incidence = _mm256_add_pd(base, _mm256_mul_pd(slope, cv));
      __m256d conf;
      if constexpr (kHdr) {
        // Any exposure will do (swing not below the contrast, bright not
        // above saturation; NaN passes, as in the plain loop); the most
        // confident counts.
        __m256d best = zero, any = zero;
        for (int e = 0; e < count; ++e) {
          const __m256d dark = _mm256_mul_pd(_mm256_set1_pd(exposures[e].offset), reflectance);
          const __m256d swing = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(exposures[e].modulation), reflectance), l);
          const __m256d bright = _mm256_add_pd(dark, swing);
          const __m256d usable =
              _mm256_and_pd(_mm256_cmp_pd(swing, contrast, _CMP_NLT_UQ), _mm256_cmp_pd(bright, saturation, _CMP_NGT_UQ));
          if (!_mm256_movemask_pd(usable)) continue;  // no lane takes this exposure
          const __m256d c = measure(dark, swing, bright, incidence);
          best = _mm256_blendv_pd(best, c, _mm256_and_pd(usable, _mm256_cmp_pd(c, best, _CMP_GT_OQ)));
          any = _mm256_or_pd(any, usable);
        }
        ok = _mm256_and_pd(ok, _mm256_and_pd(any, _mm256_cmp_pd(best, min_confidence, _CMP_NLT_UQ)));
        conf = _mm256_blendv_pd(none, _mm256_min_pd(best, one), ok);
      } else {
        const __m256d dark = _mm256_mul_pd(offset, reflectance);
        const __m256d swing = _mm256_mul_pd(_mm256_mul_pd(modulation_scale, reflectance), l);
        const __m256d bright = _mm256_add_pd(dark, swing);
        const __m256d c = measure(dark, swing, bright, incidence);
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(swing, contrast, _CMP_GE_OQ));
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(bright, saturation, _CMP_LE_OQ));
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(c, min_confidence, _CMP_GE_OQ));
        conf = _mm256_blendv_pd(none, _mm256_min_pd(c, one), ok);
      }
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
    if constexpr (kHdr) {
      for (int u = 0; u < tail.n; ++u) tail.reflectance[u] = palette[SurfaceOf(tail.code[u])];
      HdrConfidenceKernel(tail, q, exposures, count);
      PointsKernel<kNoisy>(tail, q);
    } else {
      Develop3DKernel(tail, q);
    }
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

void RunDevelop3DAvx2(const Row3D& r, const Params3D& p) {
  p.sigma_at_1mm > 0.0 ? Develop3DAvx2Rows<true, false>(r, p, nullptr, 0)
                       : Develop3DAvx2Rows<false, false>(r, p, nullptr, 0);
}

void RunDevelop3DHdrAvx2(const Row3D& r, const Params3D& p, const ExposureScale* exposures, int count) {
  p.sigma_at_1mm > 0.0 ? Develop3DAvx2Rows<true, true>(r, p, exposures, count)
                       : Develop3DAvx2Rows<false, true>(r, p, exposures, count);
}

// Depth and confidence from a kept confidence (see KeptPointsKernel), 8
// pixels a step.
template <bool kNoisy>
void KeptPointsAvx2Rows(const Row3D& r, const Params3D& p) {
  const int n8 = r.n & ~7;
  const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd(), nan = _mm256_set1_pd(kNaN),
                sigma = _mm256_set1_pd(p.sigma_at_1mm);
  const double* __restrict ts = r.t;
  const double* __restrict conf = r.kept_conf;
  const double* __restrict xs = r.x;
  const double* __restrict ys = r.y;
  double* __restrict depth = r.depth;
  double* __restrict confidence = r.confidence;
  for (int u = 0; u < n8; u += 8) {
    __m256i sums = _mm256_setzero_si256();
    if constexpr (kNoisy) sums = ByteSums8(p.noise, r.first_pixel + static_cast<std::uint32_t>(u));
    for (int half = 0; half < 2; ++half) {
      const int k = u + 4 * half;
      const __m256d c = _mm256_loadu_pd(conf + k);
      const __m256d valid = _mm256_cmp_pd(c, zero, _CMP_GE_OQ);
      const __m256d t = _mm256_loadu_pd(ts + k);
      __m256d z = t;
      if constexpr (kNoisy) {
        const __m256d x = _mm256_loadu_pd(xs + k), y = _mm256_loadu_pd(ys + k);
        const __m256d distance = _mm256_mul_pd(
            t, _mm256_sqrt_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y)), one)));
        const __m128i sums4 = half ? _mm256_extracti128_si256(sums, 1) : _mm256_castsi256_si128(sums);
        z = _mm256_mul_pd(t, _mm256_add_pd(one, _mm256_mul_pd(_mm256_mul_pd(sigma, distance), Deviates4(sums4))));
      }
      _mm256_storeu_pd(depth + k, _mm256_blendv_pd(nan, z, valid));
      _mm256_storeu_pd(confidence + k, _mm256_blendv_pd(zero, c, valid));
    }
  }
  if (n8 < r.n) {  // the rest, by the plain loop
    Row3D tail = r;
    tail.n = r.n - n8;
    tail.first_pixel = r.first_pixel + static_cast<std::uint32_t>(n8);
    tail.t = r.t + n8;
    tail.x = r.x + n8;
    tail.y = r.y + n8;
    tail.kept_conf = r.kept_conf + n8;
    tail.depth = r.depth + n8;
    tail.confidence = r.confidence + n8;
    KeptPointsKernel<kNoisy>(tail, p);
  }
}

void RunKeptPointsAvx2(const Row3D& r, const Params3D& p) {
  p.sigma_at_1mm > 0.0 ? KeptPointsAvx2Rows<true>(r, p) : KeptPointsAvx2Rows<false>(r, p);
}

void RunSplitRaysAvx2(const float* xy, int n, double* x, double* y) {
  const int n4 = n & ~3;
  const __m256i apart = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);  // x0..x3 | y0..y3
  for (int u = 0; u < n4; u += 4) {
    const __m256 rays = _mm256_permutevar8x32_ps(_mm256_loadu_ps(xy + 2 * u), apart);
    _mm256_storeu_pd(x + u, _mm256_cvtps_pd(_mm256_castps256_ps128(rays)));
    _mm256_storeu_pd(y + u, _mm256_cvtps_pd(_mm256_extractf128_ps(rays, 1)));
  }
  SplitRaysKernel(xy + 2 * n4, n - n4, x + n4, y + n4);
}

// The table's bytes at 8 entries (16-bit words, none above kLutLastEntry),
// as 16-bit words. Where the entries lie within kLutWindow of the lowest (as
// the levels of neighbouring pixels mostly do), the bytes come from the
// kLutWindow bytes of the table from there (the table is followed by
// kLutWindow bytes), by byte shuffles: a shuffle index's low 4 bits choose a
// byte of one 16-byte quarter of the window, bits 4 and 5 the quarter. Else
// each entry's 4 bytes are gathered and the first kept.
OXL_AVX2 __m128i TableWords8(const std::uint8_t* lut, __m128i entries) {
  const int low = _mm_cvtsi128_si32(_mm_minpos_epu16(entries)) & 0xffff;
  const __m128i offset = _mm_sub_epi16(entries, _mm_set1_epi16(static_cast<short>(low)));
  if (!_mm_testz_si128(offset, _mm_set1_epi16(-kLutWindow))) [[unlikely]] {
    const __m256i bytes = _mm256_and_si256(
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(lut), _mm256_cvtepu16_epi32(entries), 1),
        _mm256_set1_epi32(0xff));
    return _mm_packus_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
  }
  const __m128i offset8 = _mm_packus_epi16(offset, offset);
  const __m256i index = _mm256_broadcastsi128_si256(offset8);
  const std::uint8_t* const window = lut + low;
  // Quarters 0 | 1 and 2 | 3 in the two 128-bit lanes; bit 5 (moved to the
  // top of its byte) takes quarters 2 and 3, then bit 4 the upper lane.
  const __m256i quarters01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
  const __m256i quarters23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 32));
  const __m256i halves = _mm256_blendv_epi8(_mm256_shuffle_epi8(quarters01, index),
                                            _mm256_shuffle_epi8(quarters23, index), _mm256_slli_epi16(index, 2));
  return _mm_cvtepu8_epi16(_mm_blendv_epi8(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1),
                                           _mm_slli_epi16(offset8, 3)));
}

// The gamma table bytes of 8 levels (4 and 4) with their noise, as 16-bit
// words. A level's entry is level x 8 + 0.5, clamped to the last entry and
// truncated: a level below the first entry, or NaN (the clamp keeps NaN,
// min's second operand), truncates to a negative number, which the unsigned
// saturation of the packing makes entry 0, as the plain loop's lower clamp.
// With a rounding table (kRounding: the table holds (entry + 4) / 8) the
// bytes are worked out rather than looked up.
template <bool kNoisy, bool kRounding>
OXL_AVX2 __m128i LevelWords8(const std::uint8_t* lut, const __m256d (&level)[2], const __m256d (&noise)[2]) {
  const __m256d steps = _mm256_set1_pd(kLutStepsPerLevel), half_entry = _mm256_set1_pd(0.5),
                last = _mm256_set1_pd(kLutLastEntry);
  __m128i entries[2];
  for (int half = 0; half < 2; ++half) {
    __m256d l = level[half];
    if constexpr (kNoisy) l = _mm256_add_pd(l, noise[half]);
    const __m256d i = _mm256_add_pd(_mm256_mul_pd(l, steps), half_entry);
    entries[half] = _mm256_cvttpd_epi32(_mm256_min_pd(last, i));
  }
  const __m128i words = _mm_packus_epi32(entries[0], entries[1]);
  if constexpr (kRounding) return _mm_srli_epi16(_mm_add_epi16(words, _mm_set1_epi16(4)), 3);
  return TableWords8(lut, words);
}

// The noise of 8 pixels (4 and 4), scaled.
OXL_AVX2 void ImageNoise8(NoiseStream stream, double scale, std::uint32_t first, __m256d (&noise)[2]) {
  const __m256d noise_scale = _mm256_set1_pd(scale);
  const __m256i sums = ByteSums8(stream, first);
  noise[0] = _mm256_mul_pd(noise_scale, Deviates4(_mm256_castsi256_si128(sums)));
  noise[1] = _mm256_mul_pd(noise_scale, Deviates4(_mm256_extracti128_si256(sums, 1)));
}

// Stores 8 BGR8 pixels from each channel's bytes as 16-bit words (blue,
// green, red): byte c of pixel k goes to 3k + c, from the blue and green
// bytes (one register, green in the high half) and the red ones (another).
OXL_AVX2 void StoreBgr8(std::uint8_t* out, const __m128i (&words)[3]) {
  const __m128i blue_green_lo = _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
  const __m128i red_lo = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
  const __m128i blue_green_hi = _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i red_hi = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i blue_green = _mm_packus_epi16(words[0], words[1]), red = _mm_packus_epi16(words[2], words[2]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_or_si128(_mm_shuffle_epi8(blue_green, blue_green_lo), _mm_shuffle_epi8(red, red_lo)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16),
                   _mm_or_si128(_mm_shuffle_epi8(blue_green, blue_green_hi), _mm_shuffle_epi8(red, red_hi)));
}

// Mono8 and BGR8 rows: a pixel's exposure and noise once, then each channel.
template <bool kNoisy, int kChannels, bool kRounding>
void ImageAvx2Rows(const RowImage& r, const ParamsImage& p) {
  const int n8 = r.n & ~7;
  const __m256i surface = _mm256_set1_epi32(static_cast<int>(kSurfaceBits));
  const __m256d scale = _mm256_set1_pd(p.scale), ambient = _mm256_set1_pd(p.ambient),
                projector = _mm256_set1_pd(p.projector), zero = _mm256_setzero_pd();
  const std::uint32_t* const code = r.code;
  const float* const light = r.light;
  const double* const palette[3] = {r.palette[0], r.palette[1], r.palette[2]};
  const std::uint8_t* const lut = r.lut;
  const std::uint32_t first = r.first_pixel;
  std::uint8_t* const out_row = r.out;
  for (int u = 0; u < n8; u += 8) {
    const __m256i index = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(code + u)), surface);
    __m256d noise[2] = {zero, zero};
    if constexpr (kNoisy) ImageNoise8(p.noise, p.noise_scale, first + static_cast<std::uint32_t>(u), noise);
    const __m256 light8 = _mm256_loadu_ps(light + u);
    __m256d exposure[2];
    const __m128i index4[2] = {_mm256_castsi256_si128(index), _mm256_extracti128_si256(index, 1)};
    for (int half = 0; half < 2; ++half) {
      const __m256d l = _mm256_cvtps_pd(half ? _mm256_extractf128_ps(light8, 1) : _mm256_castps256_ps128(light8));
      exposure[half] = _mm256_mul_pd(scale, _mm256_add_pd(ambient, _mm256_mul_pd(projector, l)));
    }
    __m128i words[kChannels];
    for (int c = 0; c < kChannels; ++c) {
      const __m256d level[2] = {_mm256_mul_pd(exposure[0], Gather4(palette[c], index4[0])),
                                _mm256_mul_pd(exposure[1], Gather4(palette[c], index4[1]))};
      words[c] = LevelWords8<kNoisy, kRounding>(lut, level, noise);
    }
    if constexpr (kChannels == 1)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out_row + u), _mm_packus_epi16(words[0], words[0]));
    else
      StoreBgr8(out_row + 3 * static_cast<size_t>(u), words);
  }
  if (n8 < r.n) {  // the rest, by the plain loops
    RowImage tail = r;
    tail.n = r.n - n8;
    tail.first_pixel = first + static_cast<std::uint32_t>(n8);
    tail.light = light + n8;
    tail.code = code + n8;
    tail.out = out_row + static_cast<size_t>(n8) * kChannels;
    ImageRowKernel(tail, p);
  }
}

// The same from what an earlier development kept (see KeptImageKernel):
// mono from each pixel's level; colour (BGR8) from each pixel's exposure,
// each run of 8 pixels taking its three reflectances from the palette once
// when they share a surface (and working out one channel for all three when
// the surface is grey), else gathering them by the run's surfaces from the
// list of mixed runs. (What the loop reads of the row's record is taken into
// locals first: its byte stores could alias it.)
template <bool kNoisy, bool kRounding, int kChannels>
void KeptImageAvx2Rows(const RowImage& r, const ParamsImage& p) {
  static_assert(kKeptRun == 8);
  const int n = r.n, n8 = n & ~7;
  const __m256d zero = _mm256_setzero_pd();
  const double* const kept = r.kept_level;
  const std::int32_t* const shared_surface = r.kept_surface;
  const std::int32_t* mixed = r.kept_mixed;
  const double* const palette[3] = {r.palette[0], r.palette[1], r.palette[2]};
  const std::uint8_t* const lut = r.lut;
  const std::uint32_t first = r.first_pixel;
  std::uint8_t* const out_row = r.out;
  for (int u = 0; u < n8; u += 8) {
    __m256d noise[2] = {zero, zero};
    if constexpr (kNoisy) ImageNoise8(p.noise, p.noise_scale, first + static_cast<std::uint32_t>(u), noise);
    const __m256d level_or_exposure[2] = {_mm256_loadu_pd(kept + u), _mm256_loadu_pd(kept + u + 4)};
    if constexpr (kChannels == 1) {
      const __m128i words = LevelWords8<kNoisy, kRounding>(lut, level_or_exposure, noise);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out_row + u), _mm_packus_epi16(words, words));
      continue;
    }
    const __m256d(&exposure)[2] = level_or_exposure;
    __m128i words[3];
    const std::int32_t shared = shared_surface[u / kKeptRun];
    if (shared >= 0 && (shared & kKeptGrey) != 0) {  // one channel's numbers are all three's
      const __m256d reflectance = _mm256_broadcast_sd(palette[0] + (shared & ~kKeptGrey));
      const __m256d level[2] = {_mm256_mul_pd(exposure[0], reflectance), _mm256_mul_pd(exposure[1], reflectance)};
      words[0] = words[1] = words[2] = LevelWords8<kNoisy, kRounding>(lut, level, noise);
    } else {
      __m256d reflectance[3][2];
      if (shared >= 0) {
        for (int c = 0; c < 3; ++c) reflectance[c][0] = reflectance[c][1] = _mm256_broadcast_sd(palette[c] + shared);
      } else {
        const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mixed));
        mixed += kKeptRun;
        for (int c = 0; c < 3; ++c) {
          reflectance[c][0] = Gather4(palette[c], _mm256_castsi256_si128(index));
          reflectance[c][1] = Gather4(palette[c], _mm256_extracti128_si256(index, 1));
        }
      }
      for (int c = 0; c < 3; ++c) {
        const __m256d level[2] = {_mm256_mul_pd(exposure[0], reflectance[c][0]),
                                  _mm256_mul_pd(exposure[1], reflectance[c][1])};
        words[c] = LevelWords8<kNoisy, kRounding>(lut, level, noise);
      }
    }
    StoreBgr8(out_row + 3 * static_cast<size_t>(u), words);
  }
  if (n8 < n) {  // the rest, by the plain loop
    RowImage tail = r;
    tail.n = n - n8;
    tail.first_pixel = first + static_cast<std::uint32_t>(n8);
    tail.kept_level = kept + n8;
    if constexpr (kChannels == 3) tail.code = r.code + n8;
    tail.out = out_row + static_cast<size_t>(n8) * kChannels;
    KeptImageKernel<kNoisy, kChannels>(tail, p);
  }
}

// An image kernel for the row's noise and gamma table.
template <template <bool, bool> class Kernel>
void RunImageKernel(const RowImage& r, const ParamsImage& p) {
  const bool noisy = p.noise_scale > 0.0;
  if (r.rounding_lut)
    noisy ? Kernel<true, true>::Run(r, p) : Kernel<false, true>::Run(r, p);
  else
    noisy ? Kernel<true, false>::Run(r, p) : Kernel<false, false>::Run(r, p);
}

template <bool kNoisy, bool kRounding>
struct KeptMono {
  static void Run(const RowImage& r, const ParamsImage& p) { KeptImageAvx2Rows<kNoisy, kRounding, 1>(r, p); }
};

template <bool kNoisy, bool kRounding>
struct KeptColour {
  static void Run(const RowImage& r, const ParamsImage& p) { KeptImageAvx2Rows<kNoisy, kRounding, 3>(r, p); }
};

void RunKeptImageAvx2(const RowImage& r, const ParamsImage& p) {
  if (r.channels == 3) return RunImageKernel<KeptColour>(r, p);
  if (r.channels != 1) return KeptImageRowKernel(r, p);
  RunImageKernel<KeptMono>(r, p);
}

template <bool kNoisy, bool kRounding>
struct ImageMono {
  static void Run(const RowImage& r, const ParamsImage& p) { ImageAvx2Rows<kNoisy, 1, kRounding>(r, p); }
};

template <bool kNoisy, bool kRounding>
struct ImageColour {
  static void Run(const RowImage& r, const ParamsImage& p) { ImageAvx2Rows<kNoisy, 3, kRounding>(r, p); }
};

void RunImageAvx2(const RowImage& r, const ParamsImage& p) {
  if (r.channels == 3) return RunImageKernel<ImageColour>(r, p);
  if (r.channels != 1) return ImageRowKernel(r, p);
  RunImageKernel<ImageMono>(r, p);
}

// White balance of BGR bytes (see BalanceKernel), 8 pixels a step: the
// 24 bytes as three vectors of 8 floats (channels 0 1 2 0 1 2 0 1, then
// 2 0 1 2 0 1 2 0, then 1 2 0 1 2 0 1 2), each through the same single
// precision operations as the table's bytes.
void RunBalanceAvx2(const float* gains, std::uint8_t* pixels, size_t bytes) {
  const float b = gains[0], g = gains[1], r = gains[2];
  const __m256 gain[3] = {_mm256_setr_ps(b, g, r, b, g, r, b, g), _mm256_setr_ps(r, b, g, r, b, g, r, b),
                          _mm256_setr_ps(g, r, b, g, r, b, g, r)};
  const __m256 half = _mm256_set1_ps(0.5f), top = _mm256_set1_ps(255.0f);
  const size_t steps = bytes / 24;
  for (size_t k = 0; k < steps; ++k) {
    std::uint8_t* at = pixels + 24 * k;
    __m128i words[3];
    for (int j = 0; j < 3; ++j) {
      const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 8 * j));
      const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight));
      // min's second operand where the first is NaN, as the table's (x < 255 ? x : 255).
      const __m256i x = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_add_ps(_mm256_mul_ps(v, gain[j]), half), top));
      words[j] = _mm_packus_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_packus_epi16(words[0], words[1]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), _mm_packus_epi16(words[2], words[2]));
  }
  BalanceKernel(gains, pixels + 24 * steps, bytes - 24 * steps);
}

// The correspondence of one point (see RowFinishDirect), in plain code.
[[gnu::always_inline]] inline void CorrespondPixel(const double* c, const double* k, double px, double py, double pz,
                                                   double* at) {
  double o[3];
  for (int i = 0; i < 3; ++i) o[i] = ((c[4 * i] * px + c[4 * i + 1] * py) + c[4 * i + 2] * pz) + c[4 * i + 3];
  const double x = o[0] / o[2], y = o[1] / o[2];
  const double r2 = x * x + y * y;
  const double radial = 1.0 + r2 * (k[4] + r2 * (k[5] + r2 * k[8]));
  const double xd = x * radial + 2.0 * k[6] * x * y + k[7] * (r2 + 2.0 * x * x);
  const double yd = y * radial + k[6] * (r2 + 2.0 * y * y) + 2.0 * k[7] * x * y;
  at[0] = k[0] * xd + k[2];
  at[1] = k[1] * yd + k[3];
}

// One pixel of FinishDirectAvx2 at u, in plain code (the row's ends).
[[gnu::always_inline]] inline int FinishPixel(const RowFinishDirect& f, int u, double per_z) {
  const double z = f.depth[u];
  const double left = u > 0 ? f.depth[u - 1] : kNaN, right = u + 1 < f.n ? f.depth[u + 1] : kNaN;
  const bool drop = f.remove_outliers && DropPoint(z, left, right, f.up[u], f.down[u], z * per_z + f.noise_limit);
  const double px = z * f.x[u], py = z * f.y[u];
  double q[3] = {px, py, z};
  bool finite = true;
  if (f.transform) {
    for (int i = 0; i < 3; ++i) q[i] = ((f.m[4 * i] * px + f.m[4 * i + 1] * py) + f.m[4 * i + 2] * z) + f.m[4 * i + 3];
    finite = Magnitude(z) < __builtin_inf();
  }
  const bool keep = !drop & finite & (q[2] >= f.z_min) & (q[2] <= f.z_max);
  f.depth_out[u] = keep ? q[2] : kNaN;
  f.confidence_out[u] = keep ? f.conf[u] : 0.0;
  if (f.correspondence) {
    double at[2] = {kNaN, kNaN};
    if (keep && (f.code[u] & kSeen)) CorrespondPixel(f.c, f.lens, px, py, z, at);
    f.correspondence[2 * u] = at[0];
    f.correspondence[2 * u + 1] = at[1];
  }
  if (f.transform) {
    for (int i = 0; i < 3; ++i) f.points[3 * u + i] = keep ? q[i] : kNaN;
  } else {
    const double out = keep ? z : kNaN;
    f.points[3 * u] = out * f.x[u];
    f.points[3 * u + 1] = out * f.y[u];
    f.points[3 * u + 2] = out;
  }
  return keep;
}

// x, y, z of 4 points into 12 doubles (x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3).
OXL_AVX2 void Interleave3(__m256d x, __m256d y, __m256d z, __m256d& p0, __m256d& p1, __m256d& p2) {
  const __m256d a = _mm256_permute4x64_pd(x, _MM_SHUFFLE(1, 2, 3, 0));
  const __m256d b = _mm256_permute_pd(y, 0b0101);
  const __m256d c = _mm256_permute4x64_pd(z, _MM_SHUFFLE(3, 0, 1, 2));
  p0 = _mm256_blend_pd(_mm256_blend_pd(a, b, 0b0010), c, 0b0100);
  p1 = _mm256_blend_pd(_mm256_blend_pd(b, c, 0b0010), a, 0b0100);
  p2 = _mm256_blend_pd(_mm256_blend_pd(c, a, 0b0010), b, 0b0100);
}

// Pixels [u0, u1) of the row (u0 >= 1, u1 <= n - 1, u1 - u0 a multiple of 4).
// The correspondence of 4 pixels (see RowFinishDirect), NaN where `seen` is clear.
OXL_AVX2 void Correspond4(const RowCorrespondence& f, __m256d px, __m256d py, __m256d pz, __m256d seen, double* to) {
  const auto coefficient = [&](const double* v, int i) { return _mm256_broadcast_sd(v + i); };
  const auto moved = [&](int i) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(coefficient(f.c, 4 * i), px),
                                                     _mm256_mul_pd(coefficient(f.c, 4 * i + 1), py)),
                                       _mm256_mul_pd(coefficient(f.c, 4 * i + 2), pz)),
                         coefficient(f.c, 4 * i + 3));
  };
  const __m256d ox = moved(0), oy = moved(1), oz = moved(2);
  const __m256d x = _mm256_div_pd(ox, oz), y = _mm256_div_pd(oy, oz);
  const __m256d one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0);
  const double* k = f.lens;
  const __m256d r2 = _mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y));
  const __m256d radial = _mm256_add_pd(
      one, _mm256_mul_pd(r2, _mm256_add_pd(coefficient(k, 4),
                                           _mm256_mul_pd(r2, _mm256_add_pd(coefficient(k, 5),
                                                                           _mm256_mul_pd(r2, coefficient(k, 8)))))));
  const __m256d p1 = coefficient(k, 6), p2 = coefficient(k, 7);
  const __m256d xd = _mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(x, radial), _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(two, p1), x), y)),
      _mm256_mul_pd(p2, _mm256_add_pd(r2, _mm256_mul_pd(_mm256_mul_pd(two, x), x))));
  const __m256d yd = _mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(y, radial), _mm256_mul_pd(p1, _mm256_add_pd(r2, _mm256_mul_pd(_mm256_mul_pd(two, y), y)))),
      _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(two, p2), x), y));
  const __m256d nan = _mm256_set1_pd(kNaN);
  const __m256d u = _mm256_blendv_pd(nan, _mm256_add_pd(_mm256_mul_pd(coefficient(k, 0), xd), coefficient(k, 2)), seen);
  const __m256d v = _mm256_blendv_pd(nan, _mm256_add_pd(_mm256_mul_pd(coefficient(k, 1), yd), coefficient(k, 3)), seen);
  const __m256d lo = _mm256_unpacklo_pd(u, v), hi = _mm256_unpackhi_pd(u, v);  // u0 v0 u2 v2 | u1 v1 u3 v3
  _mm256_storeu_pd(to, _mm256_permute2f128_pd(lo, hi, 0x20));
  _mm256_storeu_pd(to + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

void RunCorrespondAvx2(const RowCorrespondence& r) {
  const int n4 = r.n & ~3;
  for (int u = 0; u < n4; u += 4) {
    // x, y, z of 4 points from 12 doubles (x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3).
    const double* p = r.points + 3 * static_cast<size_t>(u);
    const __m256d p0 = _mm256_loadu_pd(p), p1 = _mm256_loadu_pd(p + 4), p2 = _mm256_loadu_pd(p + 8);
    const __m256d x = _mm256_permute4x64_pd(_mm256_blend_pd(_mm256_blend_pd(p0, p1, 0b0100), p2, 0b0010),
                                            _MM_SHUFFLE(1, 2, 3, 0));
    const __m256d y = _mm256_permute4x64_pd(_mm256_blend_pd(_mm256_blend_pd(p0, p1, 0b1001), p2, 0b0100),
                                            _MM_SHUFFLE(2, 3, 0, 1));
    const __m256d z = _mm256_permute4x64_pd(_mm256_blend_pd(_mm256_blend_pd(p0, p1, 0b0010), p2, 0b1001),
                                            _MM_SHUFFLE(3, 0, 1, 2));
    const __m256d depth = _mm256_loadu_pd(r.depth + u);
    const __m128i flags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.code + u));
    const __m128i seen4 = _mm_cmpeq_epi32(_mm_and_si128(flags, _mm_set1_epi32(static_cast<int>(kSeen))),
                                          _mm_set1_epi32(static_cast<int>(kSeen)));
    const __m256d seen =
        _mm256_and_pd(_mm256_cmp_pd(depth, depth, _CMP_ORD_Q), _mm256_castsi256_pd(_mm256_cvtepi32_epi64(seen4)));
    Correspond4(r, x, y, z, seen, r.out + 2 * static_cast<size_t>(u));
  }
  for (int u = n4; u < r.n; ++u) {
    double at[2] = {kNaN, kNaN};
    if (!(r.depth[u] != r.depth[u]) && (r.code[u] & kSeen))
      CorrespondPixel(r.c, r.lens, r.points[3 * u], r.points[3 * u + 1], r.points[3 * u + 2], at);
    r.out[2 * u] = at[0];
    r.out[2 * u + 1] = at[1];
  }
}

template <bool kRemove, bool kTransform, bool kCorrespondence>
int FinishDirectAvx2Span(const RowFinishDirect& f, int u0, int u1, double per_z) {
  const __m256d sign = _mm256_set1_pd(-0.0), per = _mm256_set1_pd(per_z), extra = _mm256_set1_pd(f.noise_limit),
                z_min = _mm256_set1_pd(f.z_min), z_max = _mm256_set1_pd(f.z_max), nan = _mm256_set1_pd(kNaN),
                zero = _mm256_setzero_pd(), infinity = _mm256_set1_pd(__builtin_inf());
  __m256d m[12];
  for (int i = 0; i < 12; ++i) m[i] = _mm256_set1_pd(f.m[i]);
  const __m256i lone = _mm256_set1_epi64x(-2);
  __m256i kept = _mm256_setzero_si256();  // per lane, minus the points kept
  RowCorrespondence lens;
  for (int i = 0; i < 12; ++i) lens.c[i] = f.c[i];
  for (int i = 0; i < 9; ++i) lens.lens[i] = f.lens[i];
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
    __m256d x = _mm256_loadu_pd(xs + u), y = _mm256_loadu_pd(ys + u), out_z = z;
    const __m256d px = _mm256_mul_pd(z, x), py = _mm256_mul_pd(z, y);
    if constexpr (kTransform) {
      const auto row = [&](int i) {
        return _mm256_add_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m[4 * i], px), _mm256_mul_pd(m[4 * i + 1], py)),
                          _mm256_mul_pd(m[4 * i + 2], z)),
            m[4 * i + 3]);
      };
      x = row(0);
      y = row(1);
      out_z = row(2);
    }
    __m256d keep = _mm256_and_pd(_mm256_cmp_pd(out_z, z_min, _CMP_GE_OQ), _mm256_cmp_pd(out_z, z_max, _CMP_LE_OQ));
    if constexpr (kTransform) keep = _mm256_and_pd(keep, _mm256_cmp_pd(_mm256_andnot_pd(sign, z), infinity, _CMP_LT_OQ));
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
    const __m256d out = _mm256_blendv_pd(nan, out_z, keep);
    kept = _mm256_add_epi64(kept, _mm256_castpd_si256(keep));
    _mm256_storeu_pd(depth_out + u, out);
    _mm256_storeu_pd(confidence_out + u, _mm256_blendv_pd(zero, _mm256_loadu_pd(conf + u), keep));
    __m256d p0, p1, p2;
    if constexpr (kTransform)
      Interleave3(_mm256_blendv_pd(nan, x, keep), _mm256_blendv_pd(nan, y, keep), out, p0, p1, p2);
    else
      Interleave3(_mm256_mul_pd(out, x), _mm256_mul_pd(out, y), out, p0, p1, p2);
    if constexpr (kCorrespondence) {
      const __m128i flags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.code + u));
      const __m128i seen4 = _mm_cmpeq_epi32(_mm_and_si128(flags, _mm_set1_epi32(static_cast<int>(kSeen))),
                                            _mm_set1_epi32(static_cast<int>(kSeen)));
      const __m256d seen = _mm256_and_pd(keep, _mm256_castsi256_pd(_mm256_cvtepi32_epi64(seen4)));
      Correspond4(lens, px, py, z, seen, f.correspondence + 2 * static_cast<size_t>(u));
    }
    double* p = points + 3 * static_cast<size_t>(u);
    _mm256_storeu_pd(p, p0);
    _mm256_storeu_pd(p + 4, p1);
    _mm256_storeu_pd(p + 8, p2);
  }
  alignas(32) std::int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), kept);
  return static_cast<int>(-(lanes[0] + lanes[1] + lanes[2] + lanes[3]));
}

// The maps are written with ordinary stores. Stores that bypass the caches
// were tried here and did not pay in a whole render: the maps a unit renders
// into again stay partly in the last-level cache between captures, and with
// streaming stores the loop's every load of a constant from the stack (the
// transform's coefficients do not all fit in registers) could trail a
// waiting store modulo 4 KiB (see ClearOfStreaming); the render took up to
// 1.5x as long. Ordinary stores have no such cliff.
int RunFinishDirectAvx2(const RowFinishDirect& f) {
  const double per_z = kNeighbourDepthPixels / f.fx;
  int valid = 0;
  const int u0 = f.n < 4 ? f.n : 4;
  const int u1 = f.n > 8 ? u0 + ((f.n - 1 - u0) & ~3) : u0;
  for (int u = 0; u < u0; ++u) valid += FinishPixel(f, u, per_z);
  const auto span = [&]<bool kTransform, bool kCorrespondence>() {
    return f.remove_outliers ? FinishDirectAvx2Span<true, kTransform, kCorrespondence>(f, u0, u1, per_z)
                             : FinishDirectAvx2Span<false, kTransform, kCorrespondence>(f, u0, u1, per_z);
  };
  if (f.correspondence)
    valid += f.transform ? span.operator()<true, true>() : span.operator()<false, true>();
  else
    valid += f.transform ? span.operator()<true, false>() : span.operator()<false, false>();
  for (int u = u1; u < f.n; ++u) valid += FinishPixel(f, u, per_z);
  return valid;
}
#undef OXL_AVX2

}  // namespace oxl::camera::render

#endif  // __x86_64__
