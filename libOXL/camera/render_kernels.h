// Row kernels of the renderer's development: what one row of the 3D maps
// or of a 2D image reads and writes, the plain loops that work it out, and
// the table of kernels chosen for the processor.
//
// The plain loops are written without branches so that the compiler
// vectorises them; render_kernels_avx2.cpp has the same kernels written out
// in AVX2. Both give the same numbers, bit for bit: every value goes through
// the same IEEE operations in the same order, neither contracts
// multiplications and additions, and the constants below are shared.
//
// This header is also compiled into the AVX2 source (with its own
// instruction-set flags), so it holds plain records, constants and
// always-inlined functions only, and includes nothing but the C++ core
// headers: no function defined here may be emitted out of line, or the
// linker could pick an AVX2 build of it for the baseline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oxl::camera::render {

inline constexpr double kNaN = __builtin_nan("");

// Numbers both kernel paths use.
// Confidence of a measurement: m / (m + kConfidenceKnee) x (kIncidenceBase +
// kIncidenceSlope x cos(incidence)), m the modulation clipped at kFullScale.
inline constexpr double kFullScale = 255.0;
inline constexpr double kConfidenceKnee = 24.0;
inline constexpr double kIncidenceBase = 0.25;
inline constexpr double kIncidenceSlope = 0.75;
inline constexpr double kNoPoint = -1.0;  // confidence of a pixel without a point
// The 2D gamma table: kLutStepsPerLevel entries per grey level over [0, 255].
inline constexpr double kLutStepsPerLevel = 8.0;
inline constexpr double kLutLastEntry = 2040.0;  // 255 x kLutStepsPerLevel
inline constexpr int kLutEntries = 2041;
// The bytes that follow a row kernel's gamma table (see RowImage::lut): the
// processor kernels read kLutWindow entries from any entry at once.
inline constexpr int kLutWindow = 64;
// Automatic outlier removal: a point's direct neighbours lie up to this many
// pixels' width apart in depth (plus the noise limit).
inline constexpr double kNeighbourDepthPixels = 12.0;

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

// Mean and standard deviation of a sum of four uniform bytes.
inline constexpr double kByteSumMean = 510.0;
inline constexpr double kByteSumScale = 1.0 / 147.80054127099718;  // 1 / sqrt(4 (256^2 - 1) / 12)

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

struct ExposureScale {
  double modulation;  // grey levels per unit reflectance at full, head-on projector light
  double offset;      // grey levels per unit reflectance from ambient light
};

// A geometry pixel's code: the surface index in the low bits (0: nothing
// hit; else 2 * shape + 1, plus 1 on a marker's print), the face (+3),
// lit by the projector, seen by the other camera.
inline constexpr std::uint32_t kSurfaceBits = 0x00ffffffu, kFaceShift = 24, kFaceBits = 0x7u << kFaceShift,
                        kLit = 1u << 27, kSeen = 1u << 28;

[[gnu::always_inline]] inline std::uint32_t SurfaceOf(std::uint32_t code) { return code & kSurfaceBits; }
[[gnu::always_inline]] inline int FaceOf(std::uint32_t code) { return static_cast<int>((code & kFaceBits) >> kFaceShift) - 3; }

// std::min and std::abs, always inlined (see above).
[[gnu::always_inline]] inline double Least(double a, double b) { return b < a ? b : a; }
[[gnu::always_inline]] inline double Magnitude(double a) { return __builtin_fabs(a); }

// Stores that bypass the caches (streaming stores) wait in the store queue
// until they leave for memory. A later load whose address matches a waiting
// store's in the low 12 bits is held until that store has left (the
// processor takes the two for the same address), so a loop that reads an
// array lying a few cache lines behind an array it streams to, counted
// modulo 4 KiB, runs many times slower: where the allocator put the arrays
// would decide the speed. Loops stream only when every array they read lies
// outside that range of every array they write at the same pace; else they
// use ordinary stores (a little slower at best, never the cliff).
inline constexpr std::uintptr_t kAliasPage = 4096;  // addresses are compared modulo this
// The range of `written - read` (bytes, modulo kAliasPage) kept clear, with
// a margin over the range measured (about -16..+208 bytes).
inline constexpr std::uintptr_t kAliasBefore = 256, kAliasAfter = 384;

[[gnu::always_inline]] inline bool ClearOfStreaming(const void* written, const void* read) {
  const std::uintptr_t d =
      (reinterpret_cast<std::uintptr_t>(written) - reinterpret_cast<std::uintptr_t>(read) + kAliasBefore) % kAliasPage;
  return d > kAliasBefore + kAliasAfter;
}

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
  // Kept from an earlier development of the same geometry and settings
  // (Develop3DKept): the confidence, -1 for none.
  const double* kept_conf = nullptr;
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
    const double modulation = Least(bright, kFullScale) - Least(dark, kFullScale);
    double c = modulation / (modulation + kConfidenceKnee) * (kIncidenceBase + kIncidenceSlope * cv);
    c = bright > kFullScale ? c * (kFullScale / bright) : c;
    const bool ok = ((flags[u] & p.need) == p.need) & (u >= p.u0) & (u < p.u1) & (cv >= p.cos_max) &
                    (swing >= p.contrast) & (bright <= p.saturation) & (c >= p.min_confidence);
    conf[u] = ok ? Least(1.0, c) : kNoPoint;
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

// The same written straight to the maps (ordinary stores; see
// RunFinishDirectAvx2), in the reference frame or an affine output frame,
// with the automatic outlier removal worked out on the way: `depth` is the
// row, `up` and `down` the rows above and below (all NaN where there is none).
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
  // An affine output transform (finite; rows 0-2 of the 4x4 matrix, row
  // major), applied to the point p = z (x, y, 1) of every pixel with a finite
  // depth: out_i = ((m_i0 p_x + m_i1 p_y) + m_i2 p_z) + m_i3, the operations
  // and order of the matrix product the plain path takes. Truncation and the
  // depth written are then on the output z; pixels of infinite depth get no
  // point (as a division by the NaN w of the plain path gives).
  bool transform = false;
  double m[12] = {};
  // Two-camera rigs: the correspondence row (null: none), x and y of the
  // pixel of the other camera that sees each kept point whose code has kSeen
  // (NaN elsewhere): the point z (x, y, 1) of the reference frame moved by
  // `c` (rows 0-2 of a rigid motion, row major: ((c_i0 p_x + c_i1 p_y) +
  // c_i2 p_z) + c_i3, as the plain path's product takes them), then
  // projected as Intrinsics::Project does, with the lens `lens` (fx, fy, cx,
  // cy, k1, k2, p1, p2, k3).
  double* correspondence = nullptr;
  const std::uint32_t* code = nullptr;
  double c[12] = {};
  double lens[9] = {};
  double* points = nullptr;  // the maps' row
  double* depth_out = nullptr;
  double* confidence_out = nullptr;
};

// The correspondence of a row of the maps (two-camera rigs, see
// RowFinishDirect), from its points in the reference frame: NaN where the
// depth is NaN or the code lacks kSeen.
struct RowCorrespondence {
  int n = 0;
  const double* points = nullptr;
  const double* depth = nullptr;
  const std::uint32_t* code = nullptr;
  double c[12] = {};
  double lens[9] = {};
  double* out = nullptr;  // 2 per pixel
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
  double* exposure = nullptr;     // scratch: n
  double* noise = nullptr;        // scratch: n
  const std::uint8_t* lut = nullptr;     // gamma table (2041 entries), followed by kLutWindow readable bytes
  bool rounding_lut = false;             // the table holds (entry + 4) / 8 (gamma 1)
  std::uint8_t* out = nullptr;           // n * channels bytes
  // Kept from an earlier development of the same geometry and settings
  // (DevelopImageKept). Mono: each pixel's level before noise, exposure x
  // reflectance. Colour: each pixel's exposure, and per run of kKeptRun
  // pixels (from the row's first) its record (see KeptRun): the surface
  // index all of them share, or -1 (the reflectances then come from
  // `palette` by the run's surfaces, listed in `kept_mixed`, kKeptRun a
  // mixed run in order, or by `code`).
  const double* kept_level = nullptr;
  const std::int32_t* kept_surface = nullptr;
  const std::int32_t* kept_mixed = nullptr;
};

// The pixels of a run of a colour image's kept development.
inline constexpr int kKeptRun = 8;
// Marks a kept run whose surface reflects the three channels alike (the
// same numbers): one channel is worked out for all three.
inline constexpr std::int32_t kKeptGrey = std::int32_t{1} << 30;

// The kept record of the `count` pixels of a run (their codes): the surface
// all of them share, with kKeptGrey where its three reflectances in
// `palette` are the same numbers, or -1 where they mix surfaces.
[[gnu::always_inline]] inline std::int32_t KeptRun(const std::uint32_t* code, size_t count,
                                                   const double* const (&palette)[3]) {
  const std::uint32_t s = code[0] & kSurfaceBits;
  for (size_t u = 1; u < count; ++u)
    if ((code[u] & kSurfaceBits) != s) return -1;
  const auto same = [](double a, double b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; };
  const bool grey = same(palette[0][s], palette[1][s]) && same(palette[0][s], palette[2][s]);
  return static_cast<std::int32_t>(s) | (grey ? kKeptGrey : 0);
}

struct ParamsImage {
  double scale = 0.0, ambient = 0.0, projector = 0.0, noise_scale = 0.0;
  NoiseStream noise;
};

template <bool kNoisy, int kChannels>
[[gnu::always_inline]] inline void ImageKernel(const RowImage& r, const ParamsImage& p) {
  const float* __restrict light = r.light;
  std::int32_t* __restrict index = r.index;
  const int n = r.n;
  // A pixel's exposure and noise are the same for all its channels: worked
  // out once (the same values as per channel, bit for bit).
  double* __restrict exposures = r.exposure;
  double* __restrict noise = r.noise;
  const double scale = p.scale, ambient = p.ambient, projector = p.projector, noise_scale = p.noise_scale;
  for (int u = 0; u < n; ++u) {
    exposures[u] = scale * (ambient + projector * light[u]);
    if constexpr (kNoisy) noise[u] = noise_scale * Deviate(p.noise, r.first_pixel + static_cast<std::uint32_t>(u));
  }
  for (int c = 0; c < kChannels; ++c) {
    const double* __restrict refl = r.reflectance[c];
    for (int u = 0; u < n; ++u) {
      double level = exposures[u] * refl[u];
      if constexpr (kNoisy) level += noise[u];
      // The table has 8 entries per grey level over [0, 255]; NaN counts as dark.
      const double i = level * kLutStepsPerLevel + 0.5;
      const double positive = i > 0.0 ? i : 0.0;
      const double entry = positive < kLutLastEntry ? positive : kLutLastEntry;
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
  const double per_z = kNeighbourDepthPixels / fx;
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

// Confidence of a row under a set of exposures (HDR): any exposure will do
// and the most confident one counts. The same numbers as working out each
// pixel's exposures in turn (Measure in render_internal.h), bit for bit:
// the same operations in the same order, with the pixel's best so far and
// whether any exposure qualified kept in the scratch arrays `r.conf` and
// `r.range`. The reflectance must be gathered into `r.reflectance` first.
[[gnu::always_inline]] inline void HdrConfidenceKernel(const Row3D& r, const Params3D& p, const ExposureScale* exposures,
                                                       int count) {
  const float* __restrict cos_view = r.cos_view;
  const float* __restrict light = r.light;
  const std::uint32_t* __restrict flags = r.code;
  const double* __restrict refl = r.reflectance;
  double* __restrict best = r.conf;
  double* __restrict any = r.range;  // 1 where an exposure qualified
  const int n = r.n;
  const double contrast = p.contrast, saturation = p.saturation, min_confidence = p.min_confidence,
               cos_max = p.cos_max;
  const std::uint32_t need = p.need;
  const int u0 = p.u0, u1 = p.u1;
  for (int u = 0; u < n; ++u) {
    best[u] = 0.0;
    any[u] = 0.0;
  }
  for (int k = 0; k < count; ++k) {
    const double offset = exposures[k].offset, modulation_scale = exposures[k].modulation;
    for (int u = 0; u < n; ++u) {
      const double cv = cos_view[u], l = light[u], reflectance = refl[u];
      const double dark = offset * reflectance, swing = modulation_scale * reflectance * l;
      const double bright = dark + swing;
      const double modulation = Least(bright, kFullScale) - Least(dark, kFullScale);
      double c = modulation / (modulation + kConfidenceKnee) * (kIncidenceBase + kIncidenceSlope * cv);
      c = bright > kFullScale ? c * (kFullScale / bright) : c;
      const bool ok = !(swing < contrast) & !(bright > saturation);
      const double so_far = best[u];
      best[u] = (ok & (c > so_far)) ? c : so_far;
      any[u] = ok ? 1.0 : any[u];
    }
  }
  for (int u = 0; u < n; ++u) {
    const bool candidate = ((flags[u] & need) == need) & (u >= u0) & (u < u1) &
                           (static_cast<double>(cos_view[u]) >= cos_max);
    const bool valid = candidate & (any[u] != 0.0) & !(best[u] < min_confidence);
    best[u] = valid ? Least(1.0, best[u]) : kNoPoint;
  }
}

// Depth and confidence of a row from the confidence an earlier development
// of the same geometry and settings kept (r.kept_conf): the numbers of
// PointsKernel after the confidence kernels, bit for bit (the same
// operations on the same values), without working out the confidence again.
template <bool kNoisy>
[[gnu::always_inline]] inline void KeptPointsKernel(const Row3D& r, const Params3D& p) {
  const double* __restrict ts = r.t;
  const double* __restrict conf = r.kept_conf;
  const double* __restrict xs = r.x;
  const double* __restrict ys = r.y;
  double* __restrict depth = r.depth;
  double* __restrict confidence = r.confidence;
  const double nan = kNaN;
  for (int u = 0; u < r.n; ++u) {
    const bool valid = conf[u] >= 0.0;
    double z = ts[u];
    if constexpr (kNoisy) {
      const double distance = ts[u] * __builtin_sqrt(xs[u] * xs[u] + ys[u] * ys[u] + 1.0);
      z = ts[u] * (1.0 + p.sigma_at_1mm * distance * Deviate(p.noise, r.first_pixel + static_cast<std::uint32_t>(u)));
    }
    depth[u] = valid ? z : nan;
    confidence[u] = valid ? conf[u] : 0.0;
  }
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

// A whole image row from what an earlier development of the same geometry
// and settings kept (r.kept_level): the numbers of ImageRowKernel, bit for
// bit (the same operations on the same values), without the exposure (nor,
// in mono, the reflectance) worked out again.
template <bool kNoisy, int kChannels>
[[gnu::always_inline]] inline void KeptImageKernel(const RowImage& r, const ParamsImage& p) {
  std::int32_t* __restrict index = r.index;
  double* __restrict noise = r.noise;
  const int n = r.n;
  if constexpr (kNoisy)
    for (int u = 0; u < n; ++u) noise[u] = p.noise_scale * Deviate(p.noise, r.first_pixel + static_cast<std::uint32_t>(u));
  const double* __restrict kept = r.kept_level;
  const std::uint32_t* __restrict code = r.code;
  for (int c = 0; c < kChannels; ++c) {
    const double* __restrict palette = r.palette[c];
    for (int u = 0; u < n; ++u) {
      double level = kChannels == 1 ? kept[u] : kept[u] * palette[SurfaceOf(code[u])];
      if constexpr (kNoisy) level += noise[u];
      const double i = level * kLutStepsPerLevel + 0.5;
      const double positive = i > 0.0 ? i : 0.0;
      const double entry = positive < kLutLastEntry ? positive : kLutLastEntry;
      index[u * kChannels + c] = static_cast<std::int32_t>(entry);
    }
  }
  const size_t count = static_cast<size_t>(n) * kChannels;
  const std::uint8_t* __restrict lut = r.lut;
  std::uint8_t* __restrict out = r.out;
  for (size_t k = 0; k < count; ++k) out[k] = lut[index[k]];
}

[[gnu::always_inline]] inline void KeptImageRowKernel(const RowImage& r, const ParamsImage& p) {
  if (r.channels == 3)
    p.noise_scale > 0.0 ? KeptImageKernel<true, 3>(r, p) : KeptImageKernel<false, 3>(r, p);
  else
    p.noise_scale > 0.0 ? KeptImageKernel<true, 1>(r, p) : KeptImageKernel<false, 1>(r, p);
}

// A row of a ray table (x/z, y/z interleaved, single precision) split into
// its x and y, as doubles.
[[gnu::always_inline]] inline void SplitRaysKernel(const float* __restrict xy, int n, double* __restrict x,
                                                   double* __restrict y) {
  for (int u = 0; u < n; ++u) {
    x[u] = xy[2 * u];
    y[u] = xy[2 * u + 1];
  }
}

// White balance of BGR bytes in place (see BalanceBgr): each channel's 256
// bytes worked out once into a table, then looked up.
[[gnu::always_inline]] inline void BalanceKernel(const float* gains, std::uint8_t* __restrict pixels, size_t bytes) {
  if (bytes == 0) return;  // (an AVX2 row's tail mostly: no table to make)
  std::uint8_t table[3][256];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) {
      const float x = static_cast<float>(v) * gains[c] + 0.5f;
      table[c][v] = static_cast<std::uint8_t>(x < 255.0f ? x : 255.0f);
    }
  const size_t whole = bytes - bytes % 3;
  for (size_t i = 0; i < whole; i += 3) {
    pixels[i] = table[0][pixels[i]];
    pixels[i + 1] = table[1][pixels[i + 1]];
    pixels[i + 2] = table[2][pixels[i + 2]];
  }
  for (size_t i = whole; i < bytes; ++i) pixels[i] = table[i % 3][pixels[i]];
}

// Depth jumps of a row for edge removal: right[u] = 1 where pixel u and
// u + 1 differ in depth by more than max(2, 20 z / fx) of pixel u's z, and
// down[u] the same for the pixel below (`below` the next row, or null: no
// row below). NaN compares false: pixels without a point never jump.
[[gnu::always_inline]] inline void EdgeJumpsKernel(const double* __restrict z, const double* __restrict below, int w,
                                                   double fx, double* __restrict limit, std::int64_t* __restrict right,
                                                   std::int64_t* __restrict down) {
  for (int u = 0; u < w; ++u) {
    const double l = 20.0 * z[u] / fx;
    limit[u] = 2.0 < l ? l : 2.0;  // std::max(2.0, l)
  }
  for (int u = 0; u + 1 < w; ++u) right[u] = Magnitude(z[u + 1] - z[u]) > limit[u] ? 1 : 0;
  if (below)
    for (int u = 0; u < w; ++u) down[u] = Magnitude(below[u] - z[u]) > limit[u] ? 1 : 0;
}

// The plain kernels (render_kernels.cpp).
void RunDevelop3D(const Row3D& r, const Params3D& p);
void RunKeptPoints(const Row3D& r, const Params3D& p);
void RunPoints(const Row3D& r, const Params3D& p);
void RunHdrConfidence(const Row3D& r, const Params3D& p, const ExposureScale* exposures, int count);
void RunImage(const RowImage& r, const ParamsImage& p);
void RunSplitRays(const float* xy, int n, double* x, double* y);
void RunEdgeJumps(const double* z, const double* below, int w, double fx, double* limit, std::int64_t* right,
                  std::int64_t* down);
void RunKeptImage(const RowImage& r, const ParamsImage& p);
void RunNoiseRow(const double* row, const double* up, const double* down, int w, double fx, double limit,
                 std::int64_t* drop);
int RunFinish(const RowFinish& f);
void RunBalance(const float* gains, std::uint8_t* pixels, size_t bytes);

#if defined(__x86_64__)
// The AVX2 kernels (render_kernels_avx2.cpp): the plain loops built for
// AVX2, and the kernels written out in AVX2 intrinsics.
void RunPointsAvx2(const Row3D& r, const Params3D& p);
void RunHdrConfidenceAvx2(const Row3D& r, const Params3D& p, const ExposureScale* exposures, int count);
void RunNoiseRowAvx2(const double* row, const double* up, const double* down, int w, double fx, double limit,
                     std::int64_t* drop);
int RunFinishAvx2(const RowFinish& f);
void RunDevelop3DAvx2(const Row3D& r, const Params3D& p);
void RunKeptPointsAvx2(const Row3D& r, const Params3D& p);
void RunDevelop3DHdrAvx2(const Row3D& r, const Params3D& p, const ExposureScale* exposures, int count);
void RunImageAvx2(const RowImage& r, const ParamsImage& p);
void RunSplitRaysAvx2(const float* xy, int n, double* x, double* y);
void RunEdgeJumpsAvx2(const double* z, const double* below, int w, double fx, double* limit, std::int64_t* right,
                      std::int64_t* down);
void RunKeptImageAvx2(const RowImage& r, const ParamsImage& p);
int RunFinishDirectAvx2(const RowFinishDirect& f);
void RunCorrespondAvx2(const RowCorrespondence& r);
void RunBalanceAvx2(const float* gains, std::uint8_t* pixels, size_t bytes);
#endif

// The kernels for this processor.
struct Kernels {
  void (*develop3d)(const Row3D&, const Params3D&) = RunDevelop3D;
  // Depth and confidence from a kept confidence (r.kept_conf).
  void (*kept_points)(const Row3D&, const Params3D&) = RunKeptPoints;
  void (*points)(const Row3D&, const Params3D&) = RunPoints;
  void (*hdr_confidence)(const Row3D&, const Params3D&, const ExposureScale*, int) = RunHdrConfidence;
  void (*image)(const RowImage&, const ParamsImage&) = RunImage;
  void (*split_rays)(const float*, int, double*, double*) = RunSplitRays;
  void (*edge_jumps)(const double*, const double*, int, double, double*, std::int64_t*, std::int64_t*) = RunEdgeJumps;
  // An image row from kept levels (r.kept_level).
  void (*kept_image)(const RowImage&, const ParamsImage&) = RunKeptImage;
  void (*noise_row)(const double*, const double*, const double*, int, double, double, std::int64_t*) = RunNoiseRow;
  int (*finish)(const RowFinish&) = RunFinish;
  // A whole 3D row under a set of exposures (HDR). Null: the reflectance
  // gathered, then hdr_confidence and points.
  void (*develop3d_hdr)(const Row3D&, const Params3D&, const ExposureScale*, int) = nullptr;
  // The correspondence of a row of the maps. Null: per pixel by the
  // rig's projection.
  void (*correspond)(const RowCorrespondence&) = nullptr;
  // Null: finish with noise_row, finish and a copy to the maps.
  int (*finish_direct)(const RowFinishDirect&) = nullptr;
  // White balance of BGR bytes in place.
  void (*balance)(const float*, std::uint8_t*, size_t) = RunBalance;
};

// The kernels for this processor (the plain ones under UsePlainKernelsForTesting).
const Kernels& ChosenKernels();
void UsePlainKernels(bool plain);

}  // namespace oxl::camera::render
