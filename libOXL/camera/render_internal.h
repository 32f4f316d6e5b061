// What the renderer's sources share: the context of a render, the traced
// geometry, the palette and the maps, and the steps of a render (tracing,
// the geometry cache, development, filters), each in its own source.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "camera/raycast.h"
#include "camera/render_kernels.h"
#include "camera/renderer.h"
#include "core/large_pages.h"

namespace oxl::camera {

// Outside the render namespace: RenderCache keeps it.
namespace detail {
// What the 3D development of a geometry works out from the settings alone
// (no noise drawn), kept with the geometry for the last settings that asked
// (see Develop3DRows::UseKept).
struct Develop3DKept {
  std::vector<double> key;     // the settings it holds for (bit patterns compared)
  core::UnsetVector<double> conf;  // per pixel: confidence, kNoPoint where no point
};

// The same for a 2D image of the geometry (see DevelopImageRows::UseKept).
// A mono image keeps each pixel's level before noise (exposure x
// reflectance); a colour image keeps each pixel's exposure and, for each run
// of eight pixels of a row, the surface they share, so that the kernels take
// the three reflectances from the palette (a third of the bytes of three
// levels a pixel). The few runs that mix surfaces have theirs listed apart.
struct DevelopImageKept {
  std::vector<double> key;
  core::UnsetVector<double> level;                 // mono: per pixel, the level; colour: the exposure
  core::UnsetVector<std::int32_t> shared_surface;  // colour: per row, per run (see kKeptRun), or -1: mixed
  core::UnsetVector<std::int32_t> mixed_surface;   // colour: the mixed runs' surfaces, kKeptRun each, in order
  std::vector<size_t> mixed_row_start;             // colour: where each row's mixed runs start (rows + 1)
};

// The kept development of the last two settings asked for, the latest
// first (so that captures taking turns between two settings keep both), or
// of the last one only (`kKeepTwo` false).
template <typename Kept, bool kKeepTwo = true>
struct KeptSlots {
  std::shared_ptr<const Kept> latest, earlier;

  // The one kept for `key` (bit patterns compared), made by make(key) when
  // neither is.
  template <typename Make>
  std::shared_ptr<const Kept> For(std::vector<double> key, Make&& make) {
    const auto holds = [&](const std::shared_ptr<const Kept>& k) {
      return k && k->key.size() == key.size() &&
             std::memcmp(k->key.data(), key.data(), key.size() * sizeof(double)) == 0;
    };
    if (holds(latest)) return latest;
    if (holds(earlier)) {
      std::swap(latest, earlier);
      return latest;
    }
    earlier.reset();  // (freed before the next is made)
    if (!kKeepTwo) latest.reset();
    std::shared_ptr<const Kept> made = make(std::move(key));
    earlier = std::move(latest);
    latest = std::move(made);
    return latest;
  }
};

// What rows [row0, row0 + rows) of a camera see, one entry per pixel
// (row-major, entry 0 = pixel (0, row0)); independent of the settings.
struct Geometry {
  int camera = 0;
  int width = 0, row0 = 0, rows = 0;
  bool with_seen = false;  // kSeen was worked out (two-camera rigs only)
  std::shared_ptr<const RayTable> rays;
  // (Written in full by the trace before they are read.)
  core::UnsetVector<double> t;         // depth of the hit along the ray (x, y, 1)
  core::UnsetVector<float> cos_view;   // cos(incidence) to the camera
  core::UnsetVector<float> light;      // projector light after shadows (0 where unlit)
  core::UnsetVector<std::uint32_t> code;
  // The development kept for the last settings (guarded by kept_mutex).
  mutable std::mutex kept_mutex;
  mutable KeptSlots<Develop3DKept> kept;
  // (An image's kept development takes 8 bytes a pixel: one set is kept.
  // Settings that take turns mostly differ in their 3D part, HDR above all.)
  mutable KeptSlots<DevelopImageKept, false> kept_image;
};

}  // namespace detail

namespace render {

using detail::Geometry;
using detail::Hit;
using detail::PreparedShape;
using detail::View;

// Shapes beyond this many are not rendered (a pixel's code holds 24 bits of
// surface index).
inline constexpr size_t kMaxShapes = (1u << 23) - 1;

inline std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

inline NoiseStream MakeNoiseStream(std::uint64_t key) {
  const std::uint64_t h = Mix(key);
  return {static_cast<std::uint32_t>(h >> 32) | 1u, static_cast<std::uint32_t>(h)};
}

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

// Per surface index of a geometry: colour, grey and projector reflectance.
struct Palette {
  std::vector<const Eigen::Vector3d*> colour;
  std::vector<double> grey, reflectance;
};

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
    const double modulation = std::min(bright, kFullScale) - std::min(dark, kFullScale);
    double c = modulation / (modulation + kConfidenceKnee) * (kIncidenceBase + kIncidenceSlope * cos_view);
    if (bright > kFullScale) c *= kFullScale / bright;
    if (c > best) best = c;
    valid = true;
  }
  if (!valid || best < ctx.settings->confidence_threshold) return kNoPoint;
  return std::min(1.0, best);
}

// ---- tracing (render_trace.cpp)

Context MakeContext(const Scene& scene, const Rig& rig, const RenderSettings& settings, const Eigen::Vector3d& offset);
// What rows [row0, row0 + rows) of a camera see (over all cores).
std::shared_ptr<const Geometry> TraceGeometry(const Context& ctx, int camera, int row0, int rows, bool with_seen);
// The surface index (as in a geometry's code) and the projector light of
// arbitrary rays of a camera, given as (x/z, y/z) in its frame.
void TraceRays(const Context& ctx, int camera, int n, const double* x, const double* y, std::uint32_t* surface,
               float* light);
// Outward normal (world) of a shape at a world point on face `face`.
void ShapeNormal(const PreparedShape& shape, int face, double wx, double wy, double wz, double& nx, double& ny,
                 double& nz);

// ---- the geometry cache (render_cache.cpp)

// The geometry of a camera's full frame, from the cache when it holds it.
std::shared_ptr<const Geometry> FullGeometry(const Context& ctx, const Scene& scene, int camera, bool with_seen,
                                             RenderCache* cache);

// ---- development (render_develop.cpp)

Palette MakePalette(const Context& ctx);
// Copies a developed row to its place in the maps. The maps are far larger
// than the caches and are not read back soon, so the copy bypasses the
// caches (sparing the reads of the lines it overwrites); FinishStreaming
// orders these stores before anything the thread does next.
void StreamDoubles(double* __restrict to, const double* __restrict from, size_t n);
void FinishStreaming();

// The rays of a camera's rows as the development reads them: x and y apart,
// each the single-precision value of the ray table. Without distortion they
// are worked out ((u - cx) / fx, (v - cy) / fy: what the table holds), so
// that no table is read. The last two rows loaded are kept (a row is
// developed, then finished once the next one is developed), so that each row
// is loaded once.
class RowRays {
 public:
  RowRays(const Geometry& g, const Intrinsics& in) : rays_(g.rays->xy.data()), w_(g.width) {
    plain_ = in.k1 == 0.0 && in.k2 == 0.0 && in.p1 == 0.0 && in.p2 == 0.0 && in.k3 == 0.0;
    cx_ = in.cx;
    fx_ = in.fx;
    cy_ = in.cy;
    fy_ = in.fy;
    Keep(2);
  }
  // Keeps the last `rows` rows loaded (at least two).
  void Keep(int rows) {
    const size_t n = static_cast<size_t>(std::max(rows, 2));
    const size_t w = static_cast<size_t>(w_);
    for (auto* v : {&x_, &y_}) v->assign(n, std::vector<double>(w));
    row_.assign(n, -1);
    if (plain_)
      for (auto& x : x_)
        for (size_t u = 0; u < w; ++u) x[u] = static_cast<float>((static_cast<double>(u) - cx_) / fx_);
  }
  // Loads camera row v (unless it is kept).
  void Load(int v) {
    const size_t s = Slot(v);
    if (row_[s] == v) return;
    row_[s] = v;
    if (plain_) {
      std::fill(y_[s].begin(), y_[s].end(), static_cast<double>(static_cast<float>((v - cy_) / fy_)));
      return;
    }
    ChosenKernels().split_rays(rays_ + static_cast<size_t>(v) * w_ * 2, w_, x_[s].data(), y_[s].data());
  }
  // The rays of camera row v, which must have been loaded (and be one of
  // the rows kept).
  const double* x(int v) const { return x_[Slot(v)].data(); }
  const double* y(int v) const { return y_[Slot(v)].data(); }

 private:
  size_t Slot(int v) const { return static_cast<size_t>(v) % row_.size(); }

  const float* rays_;
  int w_;
  bool plain_ = false;
  double cx_ = 0.0, fx_ = 1.0, cy_ = 0.0, fy_ = 1.0;
  std::vector<int> row_;
  std::vector<std::vector<double>> x_, y_;
};

// Depth and confidence (and points) of the geometry's rows, one at a time,
// in the reference camera's frame.
class Develop3DRows {
 public:
  Develop3DRows(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise);
  // Row `row` of the geometry (camera row g.row0 + row): depth (NaN for no
  // point), confidence (0 for none) and, when `points` is given, the points.
  void Row(int row, double* points, double* depth, double* confidence);

  // The rays of the rows developed (see RowRays): camera row v, of the last
  // two developed (or as many as KeepRays asks).
  const RowRays& Rays() const { return rays_; }
  void KeepRays(int rows) { rays_.Keep(rows); }

  // From now on, rows take the confidence (which depends on the settings
  // alone) from what the geometry keeps for these settings (worked out now
  // when it keeps none for them), and only draw the noise:
  // the same numbers, bit for bit, in a fraction of the time. For geometry
  // that later renders share (the cache's).
  void UseKept();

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
  // A row's working arrays (one set per thread that develops rows).
  struct Scratch {
    std::vector<double> reflectance, conf, range;
    explicit Scratch(int width)
        : reflectance(static_cast<size_t>(width)), conf(static_cast<size_t>(width)), range(static_cast<size_t>(width)) {}
  };
  Scratch scratch_;
  std::shared_ptr<const detail::Develop3DKept> kept_;

  Row3D Inputs(int row, RowRays& rays, Params3D& p, Scratch& s) const;
  std::vector<double> KeptKey() const;
  std::shared_ptr<const detail::Develop3DKept> MakeKept(std::vector<double> key);
};

// Points, depth, confidence (and normals) of the geometry's rows.
// `use_kept`: for geometry that later renders share (see Develop3DRows::UseKept).
void Develop3D(const Context& ctx, const Geometry& g, const Palette& pal, const Maps& m, NoiseStream noise,
               bool use_kept = false);

// The 2D image of the geometry's rows (black where nothing is hit), one row
// at a time.
class DevelopImageRows {
 public:
  DevelopImageRows(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise);
  // Row `row` of the geometry into `out` (width * channels bytes).
  void Row(int row, std::uint8_t* __restrict out);
  // From now on, colour rows take this white balance (see BalanceBgr) as
  // they are developed.
  void Balance(const float (&gains)[3]);

  int Channels() const { return channels_; }

  // As Develop3DRows::UseKept: the levels before noise from what the
  // geometry keeps for these settings.
  void UseKept();

 private:
  const Geometry& g_;
  const Kernels& kernels_;
  int channels_;
  ParamsImage p_;
  std::vector<double> palette_[3];
  std::vector<double> reflectance_[3];
  std::vector<std::int32_t> index_;
  std::vector<double> exposure_, noise_;
  std::vector<std::uint8_t> lut_;  // the gamma table, then kLutWindow bytes (RowImage::lut)
  bool rounding_lut_ = false;
  bool balance_ = false;
  float gains_[3] = {1.0f, 1.0f, 1.0f};
  std::shared_ptr<const detail::DevelopImageKept> kept_;

  void Develop(int row, std::uint8_t* __restrict out);

  // Runs of kKeptRun pixels a row (the last may be shorter).
  size_t RunsPerRow() const { return (static_cast<size_t>(g_.width) + kKeptRun - 1) / kKeptRun; }
};

// `use_kept`: for geometry that later renders share (see DevelopImageRows::UseKept);
// `gains`: a white balance for a colour image (three gains, as BalanceBgr), or null.
void DevelopImage(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise, std::uint8_t* out,
                  bool use_kept = false, const float (*gains)[3] = nullptr);
// The pattern data of the geometry's rows.
void DevelopPattern(const Context& ctx, const Geometry& g, const Palette& pal, PatternData& p);

// Anti-aliasing (render_antialias.cpp): the image pixels of the geometry
// that lie on an edge of surface or print, worked out again from 4 x 4 rays.
void AntialiasImage(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise, std::uint8_t* out);

// ---- filters (render_filters.cpp)

// Edge removal's marks from a row's jumps (see EdgeJumpsKernel): a jump to
// the right marks both pixels, a jump down (`down` null: none) marks the
// pixel and the one below in `next`, which this sets (the next row's marks
// start from them).
inline void MarkEdgeJumps(const std::int64_t* __restrict right, const std::int64_t* __restrict down, int n,
                          std::uint8_t* __restrict marks, std::uint8_t* __restrict next) {
  if (n > 1) {
    marks[0] |= static_cast<std::uint8_t>(right[0]);
    for (int u = 1; u + 1 < n; ++u) marks[u] |= static_cast<std::uint8_t>(right[u] | right[u - 1]);
    marks[n - 1] |= static_cast<std::uint8_t>(right[n - 2]);
  }
  if (down)
    for (int u = 0; u < n; ++u) {
      marks[u] |= static_cast<std::uint8_t>(down[u]);
      next[u] = static_cast<std::uint8_t>(down[u]);
    }
}

// Calls fn(u) for every u in [0, n) whose flag is set; flags are few, and
// eight clear ones are passed over at a time.
template <typename Fn>
void ForEachFlagged(const std::uint8_t* flags, int n, Fn&& fn) {
  for (int u0 = 0; u0 < n; u0 += 8) {
    if (u0 + 8 <= n) {
      std::uint64_t eight;
      std::memcpy(&eight, flags + u0, 8);
      if (eight == 0) continue;
    }
    for (int u = u0; u < std::min(n, u0 + 8); ++u)
      if (flags[u]) fn(u);
  }
}

// Depth filters on the reference-camera z (valid pixels only); points follow.
void FilterDepth(const Context& ctx, const Geometry& g, const Maps& m);
// Drops points near depth jumps.
void RemoveEdges(const Context& ctx, const Maps& m);
// Outlier removal (see RenderSettings).
void RemoveNoise(const Context& ctx, const Maps& m);
// Voxel thinning of the output points.
void Downsample(const RenderSettings& st, const Maps& m, int valid);
int CountValid(const Maps& m);

}  // namespace render
}  // namespace oxl::camera
