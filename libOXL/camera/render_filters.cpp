// Filters of the renderer's maps: depth smoothing, edge removal, outlier
// removal and voxel thinning.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include <opencv2/imgproc.hpp>

#include "camera/parallel.h"
#include "camera/render_internal.h"

namespace oxl::camera::render {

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
      // Pixels without a point enter as 0. A real depth normally lies many sigmas away, so they
      // hardly weigh on their neighbours: at depth 600 with a depth sigma of 5, the weight is
      // exp(-7200).
      row[u] = std::isnan(d) ? 0.0f : static_cast<float>(d);
    }
  }
  const double sigma_noise = DepthNoiseSigma(*ctx.rig, st, ctx.reference_distance);
  const double auto_depth_sigma = 2.0 + 6.0 * sigma_noise;
  if (st.smoothness != Smoothness::Off) {
    const int level = static_cast<int>(st.smoothness);
    // With the default base of 1.75, levels 1, 2 and above pair diameters 3, 5 and 9 with spatial
    // sigmas 1.05, 1.75 and 2.8.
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
      // m.depth still tells which pixels have a point; z no longer does, as its holes were filled
      // with 0 and filtered.
      if (std::isnan(m.depth[i])) continue;
      const double zz = row[u];
      // The ray table starts at camera row 0 but the maps at row0: with row0 = 100, map row 0
      // takes the rays of camera row 100.
      const size_t pix = static_cast<size_t>(v + m.row0) * w + u;
      // Scaling the ray (x, y, 1) by the new depth keeps the point on its pixel's line of sight.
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
  // A jump between a pixel and its right or lower neighbour marks both: the
  // difference beyond max(2, 20 z / fx) of the pixel's own z (NaN compares
  // false, so pixels without a point never jump), in loops without branches.
  // (Kept per thread from capture to capture: fresh pages each time would
  // cost more than the work.)
  thread_local cv::Mat jumps, grown;
  jumps.create(h, w, CV_8U);
  // create keeps the old buffer when the size is unchanged, and MarkEdgeJumps ORs into row 0
  // before anything sets it, so stale marks would survive there.
  jumps.setTo(0);
  // (Masks as wide as the depths, so that the comparisons vectorise.)
  const auto jumps_of_row = ChosenKernels().edge_jumps;
  std::vector<double> limits(static_cast<size_t>(w));
  std::vector<std::int64_t> right(static_cast<size_t>(w), 0), down(static_cast<size_t>(w), 0);
  for (int v = 0; v < h; ++v) {
    const double* __restrict z = m.depth + static_cast<size_t>(v) * w;
    const double* __restrict below = v + 1 < h ? z + w : nullptr;
    jumps_of_row(z, below, w, fx, limits.data(), right.data(), down.data());
    // Rows must go top to bottom: each call overwrites the next row's marks with its downward
    // jumps, and the next call ORs its own into them.
    MarkEdgeJumps(right.data(), below ? down.data() : nullptr, w, jumps.ptr<std::uint8_t>(v),
                  below ? jumps.ptr<std::uint8_t>(v + 1) : nullptr);
  }
  cv::dilate(jumps, grown, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * n + 1, 2 * n + 1)));
  // Points go only after all rows were compared: a depth already set to NaN would hide the jumps
  // beside it.
  for (int v = 0; v < h; ++v)
    ForEachFlagged(grown.ptr<std::uint8_t>(v), w, [&](int u) { Invalidate(m, static_cast<size_t>(v) * w + u); });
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
      // Row v was the last to read row v - 1, so that row's drops can now be applied.
      if (v > 0)
        for (int u = 0; u < w; ++u)
          if (previous[u]) Invalidate(m, static_cast<size_t>(v - 1) * w + u);
      std::swap(previous, current);
    }
    // No later row triggers the last row's drops; the final swap left them in previous.
    if (h > 0)
      for (int u = 0; u < w; ++u)
        if (previous[u]) Invalidate(m, static_cast<size_t>(h - 1) * w + u);
    return;
  }
  // Manual: enough points of the neighbourhood within the distance.
  std::vector<std::uint8_t> drop(static_cast<size_t>(w) * h, 0);
  const int need = std::max(0, st.noise_removal_points);
  // The window grows until it has at least need neighbours: 10 takes radius 2 (24 neighbours),
  // since radius 1 has 8. It stops at radius 5 with 120, so a higher need drops every point.
  int radius = 1;
  while (radius < 5 && (2 * radius + 1) * (2 * radius + 1) - 1 < need) ++radius;
  const double limit2 = st.noise_removal_distance * st.noise_removal_distance;
  // Workers read neighbours across row bounds but write only their own bytes of drop, so no point
  // may be invalidated until all are done.
  ParallelRows(h, [&](int r0, int r1) {
    for (int v = r0; v < r1; ++v) {
      for (int u = 0; u < w; ++u) {
        const size_t i = static_cast<size_t>(v) * w + u;
        if (std::isnan(depth[i])) continue;
        const double* p = points + 3 * i;
        int count = 0;
        // The window is cut at the image borders: at radius 1 a corner has just 3 neighbours, so
        // it is dropped when need is 4 or more.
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

// Keeps the first point, in row-major order, of each cube of side d and invalidates later ones;
// nothing is averaged, so survivors keep their position. valid only sizes the hash set.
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
      // Truncation would merge the cells on both sides of zero; with floor and d = 2, -1 falls in
      // cell -1 and 1 in cell 0.
      const double c = std::floor(m.points[3 * i + k] / d);
      // Shifts the index into 21 bits, 0 to 2097151, so that three fit the 64-bit key without
      // overlap. Cells beyond the range share the outermost index.
      const std::int64_t clamped = static_cast<std::int64_t>(std::clamp(c, -1048576.0, 1048575.0)) + 1048576;
      key = (key << 21) | static_cast<std::uint64_t>(clamped);
    }
    if (!cells.insert(key).second) Invalidate(m, i);
  }
}

// Depth alone decides, as Invalidate sets it to NaN; a count taken before a filter can be out of
// date after it.
int CountValid(const Maps& m) {
  int valid = 0;
  const size_t n = static_cast<size_t>(m.w) * m.h;
  for (size_t i = 0; i < n; ++i) valid += std::isnan(m.depth[i]) ? 0 : 1;
  return valid;
}

}  // namespace oxl::camera::render
