// Anti-aliasing of 2D images: a pixel's ray through its centre sees one
// surface, so printed and outline edges come out as hard steps without the
// sub-pixel information a lens and sensor give. With
// RenderSettings::antialias_2d, every pixel on an edge (a direct neighbour
// sees another surface or print) is worked out again from 4 x 4 rays spread
// over the pixel: the grey levels of their surfaces under their light are
// averaged before the pixel's noise and the gamma table, as a sensor
// integrates light over its pixel. Pixels off edges keep their one-ray
// value, which equals the average there.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "camera/parallel.h"
#include "camera/render_internal.h"

namespace oxl::camera::render {

namespace {

constexpr int kAntialiasSide = 4;  // sub-pixel rays per side
constexpr int kAntialiasRays = kAntialiasSide * kAntialiasSide;

}  // namespace

void AntialiasImage(const Context& ctx, const Geometry& g, const Palette& pal, NoiseStream noise, std::uint8_t* out) {
  const int w = g.width, rows = g.rows;
  if (w <= 0 || rows <= 0) return;
  const Intrinsics& in = ctx.rig->cameras[static_cast<size_t>(g.camera)].intrinsics;
  const int channels = ctx.rig->colour ? 3 : 1;
  // The pixels on an edge of surface or print.
  std::vector<std::uint8_t> edge(static_cast<size_t>(w) * rows, 0);
  for (int r = 0; r < rows; ++r)
    for (int u = 0; u < w; ++u) {
      const size_t i = static_cast<size_t>(r) * w + u;
      const std::uint32_t s = SurfaceOf(g.code[i]);
      if (u + 1 < w && SurfaceOf(g.code[i + 1]) != s) edge[i] = edge[i + 1] = 1;
      if (r + 1 < rows && SurfaceOf(g.code[i + static_cast<size_t>(w)]) != s) edge[i] = edge[i + static_cast<size_t>(w)] = 1;
    }
  std::vector<std::uint32_t> pixels;
  for (size_t i = 0; i < edge.size(); ++i)
    if (edge[i]) pixels.push_back(static_cast<std::uint32_t>(i));
  if (pixels.empty()) return;
  // Reflectance per channel (BGR order) of each surface.
  std::vector<double> palette[3];
  for (int c = 0; c < channels; ++c) palette[c].assign(pal.grey.size(), 0.0);
  for (size_t s = 1; s < pal.grey.size(); ++s) {
    if (channels == 1) {
      palette[0][s] = pal.grey[s];
    } else {
      palette[0][s] = pal.colour[s]->z();
      palette[1][s] = pal.colour[s]->y();
      palette[2][s] = pal.colour[s]->x();
    }
  }
  const double scale = ctx.image_scale, ambient = ctx.rig->radiometry.ambient, projector = ctx.image_projector;
  const double noise_scale = ctx.settings->noise_scale;
  const bool plain = in.k1 == 0.0 && in.k2 == 0.0 && in.p1 == 0.0 && in.p2 == 0.0 && in.k3 == 0.0;
  const std::uint8_t* lut = ctx.gamma_lut.data();
  constexpr int kChunk = 64;  // pixels per task
  const int tasks = static_cast<int>((pixels.size() + kChunk - 1) / kChunk);
  ParallelRows(
      tasks,
      [&](int t0, int t1) {
        std::vector<double> x(kChunk * kAntialiasRays), y(kChunk * kAntialiasRays);
        std::vector<std::uint32_t> surface(x.size());
        std::vector<float> light(x.size());
        for (int task = t0; task < t1; ++task) {
          const size_t p0 = static_cast<size_t>(task) * kChunk, p1 = std::min(pixels.size(), p0 + kChunk);
          int n = 0;
          for (size_t p = p0; p < p1; ++p) {
            const int u = static_cast<int>(pixels[p] % static_cast<std::uint32_t>(w));
            const int v = g.row0 + static_cast<int>(pixels[p] / static_cast<std::uint32_t>(w));
            for (int sy = 0; sy < kAntialiasSide; ++sy)
              for (int sx = 0; sx < kAntialiasSide; ++sx, ++n) {
                const double pu = u + (sx + 0.5) / kAntialiasSide - 0.5, pv = v + (sy + 0.5) / kAntialiasSide - 0.5;
                if (plain) {
                  x[static_cast<size_t>(n)] = (pu - in.cx) / in.fx;
                  y[static_cast<size_t>(n)] = (pv - in.cy) / in.fy;
                } else {
                  const Eigen::Vector2d ray = in.Unproject(pu, pv);
                  x[static_cast<size_t>(n)] = ray.x();
                  y[static_cast<size_t>(n)] = ray.y();
                }
              }
          }
          TraceRays(ctx, g.camera, n, x.data(), y.data(), surface.data(), light.data());
          for (size_t p = p0; p < p1; ++p) {
            const size_t k0 = (p - p0) * kAntialiasRays;
            const std::uint32_t pixel_index = static_cast<std::uint32_t>(
                static_cast<size_t>(g.row0) * w + pixels[p]);
            const double deviate = noise_scale > 0.0 ? noise_scale * Deviate(noise, pixel_index) : 0.0;
            for (int c = 0; c < channels; ++c) {
              double sum = 0.0;
              for (int k = 0; k < kAntialiasRays; ++k)
                sum += scale * (ambient + projector * light[k0 + k]) * palette[c][surface[k0 + k]];
              const double level = sum / kAntialiasRays + deviate;
              const double i = level * kLutStepsPerLevel + 0.5;
              const double entry = i > 0.0 ? (i < kLutLastEntry ? i : kLutLastEntry) : 0.0;
              out[static_cast<size_t>(pixels[p]) * channels + c] = lut[static_cast<int>(entry)];
            }
          }
        }
      },
      1);
}

}  // namespace oxl::camera::render
