// Development for the renderer: the traced geometry turned into points,
// depth, confidence, normals, 2D images and pattern data with a render's
// settings, row by row through the row kernels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "camera/parallel.h"
#include "camera/render_internal.h"
#include "core/large_pages.h"

namespace oxl::camera::render {

// Numbers the surfaces: shape s has 2s + 1 for its body and 2s + 2 for its markers, so shape 1 has
// 3 and 4. Entry 0 belongs to no shape; its reflectance is 0 and its colour pointer null, so loops
// that read colours start at 1. The colours are pointers into the shapes' sources, which must
// outlive the palette.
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

// Normals (reference camera frame) of the valid points of the geometry's rows.
void DevelopNormals(const Context& ctx, const Geometry& g, const Maps& m) {
  const int w = g.width;
  const View& view = ctx.cameras[static_cast<size_t>(g.camera)];
  const Eigen::Matrix3d& r = view.world_from_view_r;
  const Eigen::Vector3d& origin = view.origin_world;
  const Eigen::Matrix3d& cam_from_world = view.view_from_world_r;
  const float* rays = g.rays->xy.data();
  for (int row = 0; row < g.rows; ++row) {
    // The rays are indexed by pixel of the full frame, but t, code and the maps by row of this
    // geometry. With w = 10 and row0 = 100, row 2 starts at ray 1020 and at map entry 20.
    const size_t pix_base = static_cast<size_t>(g.row0 + row) * w;
    for (int u = 0; u < w; ++u) {
      const size_t i = static_cast<size_t>(row) * w + u;
      double* normal = m.normals + 3 * i;
      // Reads the depth map, so the depth of these rows must be written before. The test also
      // keeps pixels without a surface away from the shape lookup below, where surface 0 has no
      // shape.
      if (std::isnan(m.depth[i])) {
        normal[0] = normal[1] = normal[2] = kNaN;
        continue;
      }
      const double x = rays[2 * (pix_base + u)], y = rays[2 * (pix_base + u) + 1], t = g.t[i];
      // The ray is (x, y, 1) in the camera frame, hence the third column without a factor. Since
      // its z is 1, t is the depth along the camera's axis as well as the factor along the ray.
      const double dx = r(0, 0) * x + r(0, 1) * y + r(0, 2), dy = r(1, 0) * x + r(1, 1) * y + r(1, 2),
                   dz = r(2, 0) * x + r(2, 1) * y + r(2, 2);
      const double wx = origin.x() + t * dx, wy = origin.y() + t * dy, wz = origin.z() + t * dz;
      // Undoes the numbering of MakePalette: surfaces 3 and 4 both give shape 1.
      const int shape = static_cast<int>((SurfaceOf(g.code[i]) - 1) / 2);
      double nx, ny, nz;
      ShapeNormal(ctx.shapes[static_cast<size_t>(shape)], FaceOf(g.code[i]), wx, wy, wz, nx, ny, nz);
      // A positive product with the viewing direction means that the normal points away from the
      // camera. For a ray (0, 0, 1) the normal (0, 0, 1) gives 1 and is turned to (0, 0, -1).
      if (nx * dx + ny * dy + nz * dz > 0.0) {
        nx = -nx;
        ny = -ny;
        nz = -nz;
      }
      // A normal is a direction, so it is rotated but not shifted.
      const Eigen::Vector3d nc = cam_from_world * Eigen::Vector3d(nx, ny, nz);
      normal[0] = nc.x();
      normal[1] = nc.y();
      normal[2] = nc.z();
    }
  }
}

namespace {

#if defined(__SSE2__)
// Streams n doubles from `from` to `to` (to 16-byte aligned, or the first
// element stored plainly).
inline void StreamRun(double* __restrict to, const double* __restrict from, size_t n) {
  size_t i = 0;
  // _mm_stream_pd needs a 16-byte aligned address, and a double lies on a multiple of 8, so one
  // plain store is enough to get there. With `to` 8 bytes off and n = 4, element 0 is stored
  // plainly, 1 and 2 are streamed and 3 is left to the last loop.
  if (n > 0 && (reinterpret_cast<std::uintptr_t>(to) & 15u) != 0) {
    to[0] = from[0];
    i = 1;
  }
  for (; i + 2 <= n; i += 2) _mm_stream_pd(to + i, _mm_loadu_pd(from + i));
  for (; i < n; ++i) to[i] = from[i];
}
#endif

}  // namespace

// Copies n doubles past the cache where SSE2 is there, and with memcpy elsewhere. The two ranges
// must not overlap. Streamed stores are weakly ordered, so the caller has to call FinishStreaming
// on the same thread before other threads are told that the data is ready.
void StreamDoubles(double* __restrict to, const double* __restrict from, size_t n) {
#if defined(__SSE2__)
  if (ClearOfStreaming(to, from)) return StreamRun(to, from, n);
  // The source lies just behind the destination (see ClearOfStreaming):
  // copied a page at a time through a buffer half a page from the source
  // (modulo 4 KiB: as far from the destination, and aligned as the source,
  // so that neither copy splits its loads over cache lines more than the
  // source does), then streamed from there. (Ordinary stores would not do:
  // a load just behind a store modulo 4 KiB waits for it as well, if less.)
  constexpr size_t kChunk = kAliasPage / sizeof(double);
  // Room for one page that may start nearly a page into the array, wherever the stack puts it.
  alignas(16) double bounce[2 * kChunk + 2];
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(bounce);
  const std::uintptr_t want = (reinterpret_cast<std::uintptr_t>(from) + kAliasPage / 2) % kAliasPage;
  // Moves forward from the start to the first address with the wanted remainder. With 4096-byte
  // pages, a source at remainder 256 wants 2304; a start at remainder 3072 gives a shift of 3328,
  // and 3072 + 3328 = 6400 has remainder 2304. The unsigned difference may wrap below zero without
  // harm, because the page size divides the range of the type.
  double* const buffer = reinterpret_cast<double*>(start + (want - start % kAliasPage) % kAliasPage);
  // A step is a whole page, so source and destination keep their remainders from chunk to chunk
  // and the one buffer position fits them all.
  for (size_t i = 0; i < n; i += kChunk) {
    const size_t count = std::min(kChunk, n - i);
    std::memcpy(buffer, from + i, count * sizeof(double));
    StreamRun(to + i, buffer, count);
  }
#else
  std::memcpy(to, from, n * sizeof(double));
#endif
}

// Orders the streamed stores before the stores that follow, such as a flag that hands the maps to
// another thread. One call after the last StreamDoubles is enough; without SSE2 there is nothing
// to do.
void FinishStreaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Turns the settings into the numbers the row kernels read, once for all rows. Row changes p_,
// rays_ and scratch_ as it goes, so an object can serve one thread at a time; parallel work needs
// its own copies, as in MakeKept.
Develop3DRows::Develop3DRows(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise)
    : ctx_(ctx), g_(g), pal_(pal), kernels_(ChosenKernels()),
      rays_(g, ctx.rig->cameras[static_cast<size_t>(g.camera)].intrinsics), scratch_(g.width) {
  const RenderSettings& st = *ctx.settings;
  const Rig& rig = *ctx.rig;
  const int w = g.width;
  const Intrinsics& in = rig.cameras[static_cast<size_t>(g.camera)].intrinsics;
  rx1_ = w;
  ry1_ = in.height;
  // An ROI without width or height leaves the full-frame limits set above. Otherwise it is cut to
  // the frame: with w = 640, x = 600 and width 100 give columns 600 to 640 (end excluded), and x =
  // -20 gives 0 to 80. Taking the smaller of width and w first keeps a huge width from overflowing
  // the sum.
  if (st.roi.width > 0 && st.roi.height > 0) {
    rx0_ = std::clamp(st.roi.x, 0, w);
    ry0_ = std::clamp(st.roi.y, 0, in.height);
    rx1_ = std::clamp(st.roi.x + std::min(st.roi.width, w), 0, w);
    ry1_ = std::clamp(st.roi.y + std::min(st.roi.height, in.height), 0, in.height);
  }
  saturation_ = rig.radiometry.saturation_limit * 255.0;
  // kSeen is demanded only of geometry that was traced for it. FullGeometry drops that request
  // unless the rig has two cameras, and the flag would then be asked of pixels for which it was
  // not worked out.
  p_.need = kLit | (st.require_all_cameras && g.with_seen ? kSeen : 0u);
  p_.cos_max = ctx.cos_max_incidence;
  // The first exposure serves the single-exposure kernels; the HDR kernels are handed the whole
  // list.
  p_.e = ctx.exposures.front();
  p_.contrast = ctx.contrast_threshold;
  p_.saturation = saturation_;
  p_.min_confidence = st.confidence_threshold;
  p_.sigma_at_1mm = DepthNoiseSigma(rig, st, 1.0);
  p_.noise = noise;
  single_ = ctx.exposures.size() == 1;
}

// The settings that tell one kept confidence from another. The noise stream and sigma_at_1mm are
// left out on purpose, so that renders differing just in their noise share an entry. The geometry
// needs no place here because the kept data hangs on it. A new setting that changes the confidence
// must be added, or a render would get the numbers of another.
std::vector<double> Develop3DRows::KeptKey() const {
  std::vector<double> k = {static_cast<double>(p_.need), p_.cos_max, p_.contrast, p_.saturation, p_.min_confidence,
                           static_cast<double>(rx0_), static_cast<double>(ry0_),
                           static_cast<double>(rx1_), static_cast<double>(ry1_),
                           static_cast<double>(ctx_.exposures.size())};
  for (const ExposureScale& e : ctx_.exposures) k.insert(k.end(), {e.modulation, e.offset});
  k.insert(k.end(), pal_.reflectance.begin(), pal_.reflectance.end());
  return k;
}

// The confidence of every row, by the plain loops (the numbers of every
// kernel path, bit for bit); bands of rows over all cores (a new unit's
// first capture waits for this).
std::shared_ptr<const detail::Develop3DKept> Develop3DRows::MakeKept(std::vector<double> key) {
  auto kept = std::make_shared<detail::Develop3DKept>();
  kept->key = std::move(key);
  const int w = g_.width;
  const size_t n = static_cast<size_t>(w) * g_.rows;
  // Sized before the bands start, so that they write to separate rows of one fixed block and need
  // no lock.
  core::ResizeLarge(kept->conf, n);
  const Intrinsics& in = ctx_.rig->cameras[static_cast<size_t>(g_.camera)].intrinsics;
  ParallelRows(g_.rows, [&](int row0, int row1) {
    // Inputs writes to the rays, the parameters (the ROI columns) and the scratch, so each band
    // has its own.
    RowRays rays(g_, in);
    Params3D p = p_;
    Scratch s(w);
    for (int row = row0; row < row1; ++row) {
      Row3D r = Inputs(row, rays, p, s);
      // Has to follow Inputs, which points conf at the scratch; the kernel now writes straight
      // into the kept block.
      r.conf = kept->conf.data() + static_cast<size_t>(row) * w;
      for (int u = 0; u < w; ++u) s.reflectance[static_cast<size_t>(u)] = pal_.reflectance[SurfaceOf(r.code[u])];
      if (single_)
        ConfidenceKernel(r, p);
      else
        HdrConfidenceKernel(r, p, ctx_.exposures.data(), static_cast<int>(ctx_.exposures.size()));
    }
  });
  return kept;
}

// To be called before the first Row, which takes the kept path from then on. The lock is held
// while MakeKept runs, so a second render of this geometry with the same settings waits and then
// finds the result instead of working it out again.
void Develop3DRows::UseKept() {
  std::lock_guard lock(g_.kept_mutex);
  kept_ = g_.kept.For(KeptKey(), [&](std::vector<double> key) { return MakeKept(std::move(key)); });
}

// What row `row` of the geometry reads (the rays loaded into `rays`), the
// row scratch, and the ROI's columns of the row in `p`.
Row3D Develop3DRows::Inputs(int row, RowRays& rays, Params3D& p, Scratch& s) const {
  const int w = g_.width;
  const int v = g_.row0 + row;
  const size_t base = static_cast<size_t>(row) * w;
  const bool row_in_roi = v >= ry0_ && v < ry1_;
  // A row outside the ROI gets the empty column range 0 to 0, so the kernels need no test of their
  // own for rows.
  p.u0 = row_in_roi ? rx0_ : 0;
  p.u1 = row_in_roi ? rx1_ : 0;
  rays.Load(v);
  Row3D r;
  r.n = w;
  // The index in the full frame, not in the band, so that a pixel is numbered the same whichever
  // band holds it. With w = 640, row0 = 100 and row = 2 it is 65280.
  r.first_pixel = static_cast<std::uint32_t>(static_cast<size_t>(v) * w);
  r.x = rays.x(v);
  r.y = rays.y(v);
  r.t = g_.t.data() + base;
  r.cos_view = g_.cos_view.data() + base;
  r.light = g_.light.data() + base;
  r.code = g_.code.data() + base;
  r.palette = pal_.reflectance.data();
  r.reflectance = s.reflectance.data();
  r.conf = s.conf.data();
  r.range = s.range.data();
  return r;
}

// Develops one row into the caller's buffers of w values (3w for points, which may be null when
// the confidence is kept). The way depends on the state: kept confidence, one exposure, a joined
// HDR kernel, or HDR in separate steps.
void Develop3DRows::Row(int row, double* points, double* depth, double* confidence) {
  const int w = g_.width;
  Row3D r = Inputs(row, rays_, p_, scratch_);
  r.depth = depth;
  r.confidence = confidence;
  if (kept_) {
    r.kept_conf = kept_->conf.data() + static_cast<size_t>(row) * w;
    kernels_.kept_points(r, p_);
    // r.points is not set on this way, so the points are made here as depth times the ray (x, y,
    // 1). An invalid pixel's NaN depth spreads to all three coordinates by itself.
    if (points)
      for (int u = 0; u < w; ++u) {
        points[3 * u] = depth[u] * r.x[u];
        points[3 * u + 1] = depth[u] * r.y[u];
        points[3 * u + 2] = depth[u];
      }
    return;
  }
  r.points = points;
  if (single_) {
    kernels_.develop3d(r, p_);
  } else if (kernels_.develop3d_hdr) {  // HDR: the most confident exposure counts
    kernels_.develop3d_hdr(r, p_, ctx_.exposures.data(), static_cast<int>(ctx_.exposures.size()));
  } else {
    // Without a joined HDR kernel the steps depend on each other: the reflectances are gathered
    // first, the confidence is worked out from them, and the points kernel then uses that
    // confidence.
    const std::uint32_t* code = r.code;
    const double* palette = r.palette;
    double* reflectance = scratch_.reflectance.data();
    for (int u = 0; u < w; ++u) reflectance[u] = palette[SurfaceOf(code[u])];
    kernels_.hdr_confidence(r, p_, ctx_.exposures.data(), static_cast<int>(ctx_.exposures.size()));
    kernels_.points(r, p_);
  }
}

// Points, depth, confidence (and normals) of the geometry's rows.
void Develop3D(const Context& ctx, const Geometry& g, const Palette& pal, const Maps& m, NoiseStream noise,
               bool use_kept) {
  const int w = g.width;
  Develop3DRows rows(ctx, g, pal, noise);
  // Comes before the loop because it changes which way Row takes.
  if (use_kept) rows.UseKept();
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
  // One fence for all rows, before the maps go back to a caller who may pass them to other
  // threads.
  FinishStreaming();
  // Last, because DevelopNormals tells valid points by the finished depth map.
  if (m.normals) DevelopNormals(ctx, g, m);
}

DevelopImageRows::DevelopImageRows(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise)
    : g_(g), kernels_(ChosenKernels()), channels_(ctx.rig->colour ? 3 : 1) {
  p_.scale = ctx.image_scale;
  p_.ambient = ctx.rig->radiometry.ambient;
  p_.projector = ctx.image_projector;
  p_.noise_scale = ctx.settings->noise_scale;
  p_.noise = noise;
  // Reflectance per channel (BGR order) of each surface.
  for (int c = 0; c < 3; ++c) palette_[c].assign(pal.grey.size(), 0.0);
  // Starts at 1 because colour[0] is null. The colour vector holds red, green, blue in x, y, z, so
  // it is read backwards for BGR. In mono the grey fills the first palette and the other two stay
  // zero.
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
  exposure_.resize(static_cast<size_t>(g.width));
  noise_.resize(static_cast<size_t>(g.width));
  lut_.assign(ctx.gamma_lut.begin(), ctx.gamma_lut.end());
  rounding_lut_ = true;
  // True when the table does nothing but round eighths of a level to whole levels: entry 11 must
  // be 1 and entry 12 must be 2. One entry that differs, as with a real gamma curve, clears it. It
  // has to be tested before the padding below, whose repeated entries do not follow the formula.
  for (size_t i = 0; i < lut_.size(); ++i) rounding_lut_ = rounding_lut_ && static_cast<size_t>(lut_[i]) == (i + 4) / 8;
  // Repeats the last entry kLutWindow times, so that a read of several entries starting near the
  // end stays inside the table and finds the last level.
  lut_.resize(lut_.size() + kLutWindow, lut_.back());
}

// Makes Row start from levels worked out before the noise. The key holds the light scales, the
// channels and the palettes but neither noise_scale nor the noise stream, so renders with other
// noise share the entry. The bands of DevelopImage each call this on the same geometry: the first
// makes the levels under the lock and the others then find them.
void DevelopImageRows::UseKept() {
  std::vector<double> key = {p_.scale, p_.ambient, p_.projector, static_cast<double>(channels_)};
  for (int c = 0; c < channels_; ++c) key.insert(key.end(), palette_[c].begin(), palette_[c].end());
  std::lock_guard lock(g_.kept_mutex);
  kept_ = g_.kept_image.For(std::move(key), [&](std::vector<double> k) {
    auto kept = std::make_shared<detail::DevelopImageKept>();
    kept->key = std::move(k);
    const size_t w = static_cast<size_t>(g_.width), runs = RunsPerRow();
    core::ResizeLarge(kept->level, w * g_.rows);
    if (channels_ == 3) core::ResizeLarge(kept->shared_surface, runs * g_.rows);
    // The exposure (and, in mono, the level) as the image kernels work them
    // out (bands of rows over all cores).
    ParallelRows(g_.rows, [&](int row0, int row1) {
      for (int row = row0; row < row1; ++row) {
        const size_t base = static_cast<size_t>(row) * w;
        const float* light = g_.light.data() + base;
        const std::uint32_t* code = g_.code.data() + base;
        double* level = kept->level.data() + base;
        for (size_t u = 0; u < w; ++u) {
          const double exposure = p_.scale * (p_.ambient + p_.projector * light[u]);
          // Stays at one double per pixel. In mono the reflectance is already in it; in colour it
          // differs by channel, so the exposure alone is kept and the surfaces are stored beside
          // it.
          level[u] = channels_ == 1 ? exposure * palette_[0][SurfaceOf(code[u])] : exposure;
        }
        if (channels_ != 3) continue;
        std::int32_t* shared = kept->shared_surface.data() + static_cast<size_t>(row) * runs;
        const double* const palette[3] = {palette_[0].data(), palette_[1].data(), palette_[2].data()};
        for (size_t k = 0; k < runs; ++k) {
          const size_t u0 = k * kKeptRun;
          // One number per run of kKeptRun pixels: a surface that stands for the whole run, or -1
          // for a mixed one. The last run is cut at the row's end; if runs had 8 pixels, a row of
          // 20 would have a third run of 4.
          shared[k] = KeptRun(code + u0, std::min(w - u0, static_cast<size_t>(kKeptRun)), palette);
        }
      }
    });
    if (channels_ == 3) {
      // The surfaces of the mixed runs, in the order the kernels meet them:
      // read as one stream rather than where the code lies.
      kept->mixed_row_start.assign(static_cast<size_t>(g_.rows) + 1, 0);
      // Running sums, so that a row can find its part of the mixed surfaces without the rows
      // before it. Rows with 2, 0 and 1 mixed runs give the starts 0, 2, 2 and 3, each times
      // kKeptRun; the last one is the total size.
      for (int row = 0; row < g_.rows; ++row) {
        const std::int32_t* shared = kept->shared_surface.data() + static_cast<size_t>(row) * runs;
        kept->mixed_row_start[static_cast<size_t>(row) + 1] =
            kept->mixed_row_start[static_cast<size_t>(row)] +
            kKeptRun * static_cast<size_t>(std::count(shared, shared + runs, -1));
      }
      core::ResizeLarge(kept->mixed_surface, kept->mixed_row_start.back());
      for (int row = 0; row < g_.rows; ++row) {
        const std::int32_t* shared = kept->shared_surface.data() + static_cast<size_t>(row) * runs;
        const std::uint32_t* code = g_.code.data() + static_cast<size_t>(row) * w;
        std::int32_t* mixed = kept->mixed_surface.data() + kept->mixed_row_start[static_cast<size_t>(row)];
        for (size_t k = 0; k < runs; ++k) {
          if (shared[k] >= 0) continue;
          // A mixed run takes kKeptRun entries even at the end of a row, where the last pixel is
          // repeated. Writing fewer would break the starts counted above.
          for (size_t j = 0; j < kKeptRun; ++j)
            *mixed++ = static_cast<std::int32_t>(SurfaceOf(code[std::min(w - 1, k * kKeptRun + j)]));
        }
      }
    }
    return std::shared_ptr<const detail::DevelopImageKept>(std::move(kept));
  });
}

// Gains that change nothing, and mono images, leave balance_ off, so Row skips the step
// altogether.
void DevelopImageRows::Balance(const float (&gains)[3]) {
  std::copy(std::begin(gains), std::end(gains), gains_);
  balance_ = channels_ == 3 && !UnitGains(gains);
}

void DevelopImageRows::Row(int row, std::uint8_t* __restrict out) {
  Develop(row, out);
  // Works in place on the finished bytes, after noise and gamma table. The factor 3 holds because
  // balance_ needs three channels.
  if (balance_) kernels_.balance(gains_, out, static_cast<size_t>(g_.width) * 3);
}

void DevelopImageRows::Develop(int row, std::uint8_t* __restrict out) {
  const int w = g_.width;
  const size_t base = static_cast<size_t>(row) * w;
  // With kept levels the kernel has the noise and the table left to do, so the light and the
  // exposure scratch are not handed over.
  if (kept_) {
    RowImage r;
    r.n = w;
    r.channels = channels_;
    r.first_pixel = static_cast<std::uint32_t>(static_cast<size_t>(g_.row0 + row) * w);
    r.kept_level = kept_->level.data() + base;
    if (channels_ == 3) {
      r.kept_surface = kept_->shared_surface.data() + static_cast<size_t>(row) * RunsPerRow();
      // The row's own start in the mixed surfaces; the kernel moves on from there as it meets runs
      // marked -1.
      r.kept_mixed = kept_->mixed_surface.data() + kept_->mixed_row_start[static_cast<size_t>(row)];
      r.code = g_.code.data() + base;
      for (int c = 0; c < 3; ++c) r.palette[c] = palette_[c].data();
    }
    r.index = index_.data();
    r.noise = noise_.data();
    r.lut = lut_.data();
    r.rounding_lut = rounding_lut_;
    r.out = out;
    kernels_.kept_image(r, p_);
    return;
  }
  const std::uint32_t* code = g_.code.data() + base;
  RowImage r;
  r.n = w;
  r.channels = channels_;
  r.first_pixel = static_cast<std::uint32_t>(static_cast<size_t>(g_.row0 + row) * w);
  // Without kept levels the kernel works from light and codes, with the exposure, reflectance,
  // index and noise rows of this object as its scratch.
  r.light = g_.light.data() + base;
  r.code = code;
  r.index = index_.data();
  r.exposure = exposure_.data();
  r.noise = noise_.data();
  for (int c = 0; c < channels_; ++c) {
    r.palette[c] = palette_[c].data();
    r.reflectance[c] = reflectance_[c].data();
  }
  r.lut = lut_.data();
  r.rounding_lut = rounding_lut_;
  r.out = out;
  kernels_.image(r, p_);
}

// Writes the rows one after another without padding, so out needs g.rows times row_bytes bytes. A
// null gains means no colour balance.
void DevelopImage(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise, std::uint8_t* out,
                  bool use_kept, const float (*gains)[3]) {
  // Over all cores, in eight bands or so (each its own row scratch; a
  // pixel's value does not depend on which band makes it).
  const size_t row_bytes = static_cast<size_t>(g.width) * (ctx.rig->colour ? 3 : 1);
  ParallelRows(
      g.rows,
      [&](int row0, int row1) {
        // Building this copies the palettes and the gamma table, a cost paid once per band; this
        // is why the bands have a least height. 1200 rows ask for 150 at a time, 100 rows for 16.
        DevelopImageRows rows(ctx, g, pal, noise);
        if (use_kept) rows.UseKept();
        if (gains) rows.Balance(*gains);
        for (int row = row0; row < row1; ++row) rows.Row(row, out + row * row_bytes);
      },
      std::max(16, g.rows / 8));
}

// Keeps the three arrays at one length, since they share the pixel index.
void ResizePattern(PatternData& p, size_t n) {
  p.column.resize(n);
  p.offset.resize(n);
  p.modulation.resize(n);
}

// The pattern data of the geometry's rows.
void DevelopPattern(const Context& ctx, const Geometry& g, const Palette& pal, PatternData& p) {
  const int w = g.width;
  ResizePattern(p, static_cast<size_t>(w) * g.rows);
  const ExposureScale& e = ctx.exposures.front();
  // Maps the projector's normalised x from -tan_px to tan_px onto the columns, with whole numbers
  // at column centres. For 1024 columns, x = 0 gives 511.5 and the two edges give -0.5 and 1023.5.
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
      // Dark and bright are clipped separately, as a sensor would, so saturation eats into the
      // modulation. An offset part of 200 and a lit part of 100 give 255 - 200 = 55. The 0.5 added
      // below rounds to the nearest level, and 255.5 still becomes 255.
      const double bright = std::min(255.0, e.offset * refl + e.modulation * refl * g.light[i]);
      p.modulation[i] = static_cast<std::uint8_t>(bright - dark + 0.5);
      p.offset[i] = static_cast<std::uint8_t>(dark + 0.5);
      // A point the projector does not light has no column, but its modulation and offset are
      // already stored above.
      if (!(g.code[i] & kLit)) {
        p.column[i] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      // The projector's normalised x of the point.
      const double x = rays[2 * (pix_base + u)], y = rays[2 * (pix_base + u) + 1], t = g.t[i];
      const double dx = r(0, 0) * x + r(0, 1) * y + r(0, 2), dy = r(1, 0) * x + r(1, 1) * y + r(1, 2),
                   dz = r(2, 0) * x + r(2, 1) * y + r(2, 2);
      const double wx = origin.x() + t * dx, wy = origin.y() + t * dy, wz = origin.z() + t * dz;
      // Just x and z in the projector frame are needed, since a column does not depend on the
      // height.
      const double qx = pr(0, 0) * wx + pr(0, 1) * wy + pr(0, 2) * wz + pt.x();
      const double qz = pr(2, 0) * wx + pr(2, 1) * wy + pr(2, 2) * wz + pt.z();
      p.column[i] = static_cast<float>(qx * (1.0 / qz) * column_scale + column_offset);
    }
  }
}

}  // namespace oxl::camera::render
