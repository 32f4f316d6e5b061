// Rendering of the virtual structured-light camera.
//
// Per pixel of the reference camera: the nearest surface along the pixel's
// ray; the projector lights it unless it faces away, lies outside the
// projector's field or another shape is in the way; a point is measured when
// it is lit, not too steep, the pattern's modulation reaches the contrast
// threshold and it is not overexposed beyond decoding (any exposure of an
// HDR set will do; the most confident one counts). Range noise is added
// along the ray from a counter-based generator keyed by seed and pixel, so
// results do not depend on how rows are spread over threads. Filters and
// thinning follow, then the output transform.
//
// A render traces the geometry first (what each pixel sees, independent of
// the settings; over all cores, and kept in a RenderCache for the next
// full-frame render of the same scene and rig), then develops it with the
// settings on the calling thread, row by row, in loops that vectorise.
//
// The steps live in their own sources: render_trace.cpp (tracing),
// render_cache.cpp (the geometry cache), render_kernels*.cpp (the row
// kernels, plain and AVX2), render_develop.cpp (development) and
// render_filters.cpp (filters); this file has the public entries.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>

#include "camera/parallel.h"
#include "camera/render_internal.h"

namespace oxl::camera {

namespace render {
namespace {

std::atomic<bool> g_separate_passes{false};

// Output of a render of rows [row0, row0 + rows) of the reference camera;
// `patterns` (per rig camera) is filled when given and the settings keep them.
RenderSummary RenderRows(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache,
                         int row0, int rows, const Eigen::Vector3d& offset_world, std::uint64_t stream_salt,
                         const FrameTarget& target, std::vector<PatternData>* patterns) {
  RenderSummary summary;
  const int cams = rig.CameraCount();
  if (cams <= 0) return summary;
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  const Intrinsics& in = rig.cameras[static_cast<size_t>(ref)].intrinsics;
  if (in.width <= 0 || in.height <= 0) return summary;
  row0 = std::clamp(row0, 0, in.height);
  rows = std::clamp(rows, 0, in.height - row0);
  const auto image_target = [&](int camera) {
    return static_cast<size_t>(camera) < target.images.size() ? target.images[static_cast<size_t>(camera)] : nullptr;
  };
  if (settings.enable_3d && !(target.points && target.depth && target.confidence)) return summary;
  const Context ctx = MakeContext(scene, rig, settings, offset_world);
  const Palette palette = MakePalette(ctx);
  const int w = in.width;
  summary.ok = true;
  summary.width = w;
  summary.height = rows;
  const bool full = row0 == 0 && rows == in.height && offset_world.squaredNorm() == 0.0;
  const int other = cams == 2 ? 1 - ref : -1;
  const bool want_corr = RendersCorrespondence(rig, settings) && target.correspondence;
  const bool need_seen = other >= 0 && settings.enable_3d && (settings.require_all_cameras || want_corr);
  const std::shared_ptr<const Geometry> geometry = full ? FullGeometry(ctx, scene, ref, need_seen, cache)
                                                         : TraceGeometry(ctx, ref, row0, rows, need_seen);
  const Geometry& g = *geometry;
  // The cache's geometry (the other camera's too, when its image is made):
  // later renders reuse what the development keeps with it.
  const bool use_kept = full && cache;
  const bool manual_noise = settings.noise_removal_distance > 0.0 && std::isfinite(settings.noise_removal_distance);
  // Without filters that need the whole map, the maps are made in one pass
  // over the rows (the reference image with them); else map by map.
  const bool one_pass = settings.enable_3d && !g_separate_passes.load(std::memory_order_relaxed) &&
                        settings.smoothness == Smoothness::Off && settings.bilateral_kernel <= 0 && !manual_noise &&
                        !(settings.calc_normals && target.normals);
  const NoiseStream image_noise = MakeNoiseStream(ctx.seed_key ^ Mix(stream_salt + 1 + ref));
  std::uint8_t* const ref_image = settings.enable_2d ? image_target(ref) : nullptr;
  // A colour image takes the target's white balance row by row as it is
  // developed; where anti-aliasing works its edge pixels out again
  // afterwards, over the whole image after that.
  const bool balance = rig.colour && !UnitGains(target.image_gains);
  const float(*const row_gains)[3] = balance && !settings.antialias_2d ? &target.image_gains : nullptr;
  const auto antialias = [&](const Geometry& geometry, NoiseStream noise, std::uint8_t* image) {
    if (!settings.antialias_2d) return;
    AntialiasImage(ctx, geometry, palette, noise, image);
    if (balance) BalanceBgr(target.image_gains, image, static_cast<size_t>(geometry.width) * geometry.rows * 3);
  };
  if (ref_image) {
    if (!one_pass) {
      DevelopImage(ctx, g, palette, image_noise, ref_image, use_kept, row_gains);
      antialias(g, image_noise, ref_image);
    }
    summary.image_cameras.push_back(ref);
  }
  if (!settings.enable_3d) return summary;

  if (patterns && settings.keep_pattern_data) {
    patterns->resize(static_cast<size_t>(cams));
    DevelopPattern(ctx, g, palette, (*patterns)[static_cast<size_t>(ref)]);
  }
  if (other >= 0 && settings.images_all_cameras && settings.enable_2d && full) {
    const std::shared_ptr<const Geometry> og = FullGeometry(ctx, scene, other, false, cache);
    if (image_target(other)) {
      const NoiseStream other_noise = MakeNoiseStream(ctx.seed_key ^ Mix(stream_salt + 1 + other));
      DevelopImage(ctx, *og, palette, other_noise, image_target(other), use_kept, row_gains);
      antialias(*og, other_noise, image_target(other));
      summary.image_cameras.push_back(other);
    }
    if (patterns && settings.keep_pattern_data) DevelopPattern(ctx, *og, palette, (*patterns)[static_cast<size_t>(other)]);
  }

  Maps m;
  m.w = w;
  m.h = rows;
  m.row0 = row0;
  m.ref = ref;
  m.points = target.points;
  m.normals = settings.calc_normals ? target.normals : nullptr;
  m.depth = target.depth;
  m.confidence = target.confidence;

  // Output frame: coordinate camera, sweep offset undone, custom transform.
  const Eigen::Matrix3d& cam_from_world = ctx.cameras[static_cast<size_t>(ref)].view_from_world_r;
  const int coord = settings.coordinate_camera < 0 ? ref : std::clamp(settings.coordinate_camera, 0, cams - 1);
  Eigen::Isometry3d out_from_ref = rig.cameras[static_cast<size_t>(coord)].world_from_camera.inverse() *
                                   rig.cameras[static_cast<size_t>(ref)].world_from_camera;
  Eigen::Matrix4d transform = settings.custom_transform * out_from_ref.matrix();
  if (offset_world.squaredNorm() > 0.0) {
    // Points were taken with the scene moved by the offset: move them back.
    Eigen::Matrix4d back = Eigen::Matrix4d::Identity();
    back.block<3, 1>(0, 3) = -(cam_from_world * offset_world);
    transform = transform * back;
  }
  const bool identity = transform == Eigen::Matrix4d::Identity();
  const bool finite_transform = transform.allFinite();
  const bool affine = finite_transform && transform(3, 0) == 0.0 && transform(3, 1) == 0.0 &&
                      transform(3, 2) == 0.0 && transform(3, 3) == 1.0;
  const double z_min = settings.truncate_z_min, z_max = settings.truncate_z_max;
  // Correspondence: points of camera 0 projected into camera 1.
  Eigen::Isometry3d c1_from_c0 = Eigen::Isometry3d::Identity();
  if (want_corr) c1_from_c0 = rig.cameras[1].world_from_camera.inverse() * rig.cameras[0].world_from_camera;
  const Intrinsics& in1 = rig.cameras[static_cast<size_t>(cams - 1)].intrinsics;
  // The same as the row kernels take them (see RowFinishDirect).
  const auto correspondence_numbers = [&](double* c, double* lens) {
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 3; ++k) c[4 * i + k] = c1_from_c0.linear()(i, k);
      c[4 * i + 3] = c1_from_c0.translation()(i);
    }
    const double numbers[9] = {in1.fx, in1.fy, in1.cx, in1.cy, in1.k1, in1.k2, in1.p1, in1.p2, in1.k3};
    std::copy(numbers, numbers + 9, lens);
  };
  const size_t n = static_cast<size_t>(w) * rows;
  int valid = 0;
  // The correspondence of the maps' points, still in the reference frame,
  // over all cores (the kernel's numbers, as the one-pass finish takes them).
  const auto correspond_over_cores = [&] {
    RowCorrespondence row;
    row.n = w;
    correspondence_numbers(row.c, row.lens);
    const auto correspond = ChosenKernels().correspond;
    ParallelRows(rows, [&](int b0, int b1) {
      RowCorrespondence r = row;
      for (int v = b0; v < b1; ++v) {
        const size_t base = static_cast<size_t>(v) * w;
        r.points = m.points + 3 * base;
        r.depth = m.depth + base;
        r.code = g.code.data() + base;
        r.out = target.correspondence + 2 * base;
        correspond(r);
      }
    });
  };

  if (one_pass) {
    // Row r is finished once row r + 1 is developed: outlier removal looks
    // at the rows above and below. The last three rows of depth and
    // confidence stay in the cache; the outputs go straight to the maps
    // (finish_direct), or through row buffers copied past the caches.
    const Kernels& kernels = ChosenKernels();
    // The correspondence after the rows, over all cores, where the points
    // stay in the reference frame; else as each row is finished.
    const bool correspond_after = want_corr && identity && kernels.correspond && kernels.finish_direct;
    Develop3DRows develop(ctx, g, palette, MakeNoiseStream(ctx.seed_key ^ Mix(stream_salt)));
    if (use_kept) develop.UseKept();
    std::optional<DevelopImageRows> image;
    if (ref_image) {
      image.emplace(ctx, g, palette, image_noise);
      if (use_kept) image->UseKept();
      if (row_gains) image->Balance(*row_gains);
    }

    const size_t wz = static_cast<size_t>(w);
    // Edge removal (n > 0) drops the points within n pixels of a depth jump
    // before the outlier removal looks at them: a row is finished once the
    // rows n + 2 below it are developed. The rows kept in the cache: from
    // the one above the next to finish to the last developed (n + 3), and
    // the jump rows of the n rows on each side of the next to clear.
    const int edge = std::max(0, settings.edge_removal_pixels);
    const int ring = edge > 0 ? edge + 4 : 3, jump_ring = 2 * edge + 3;
    std::vector<double> depth_rows(static_cast<size_t>(ring) * wz), conf_rows(static_cast<size_t>(ring) * wz),
        none(wz, kNaN);
    std::vector<double> out_points(3 * wz), out_depth(wz), out_confidence(wz), out_z;
    if (!identity) out_z.resize(wz);
    std::vector<std::int64_t> drop(wz, 0);
    const double fx = in.fx;
    const double noise_limit = 6.0 * DepthNoiseSigma(rig, settings, ctx.reference_distance);
    // The development keeps the rays of the rows still to finish.
    develop.KeepRays(ring);
    const RowRays& rays = develop.Rays();
    const auto depth_row = [&](int r) { return depth_rows.data() + static_cast<size_t>(r % ring) * wz; };
    const auto conf_row = [&](int r) { return conf_rows.data() + static_cast<size_t>(r % ring) * wz; };
    const auto finish = [&](int r) {
      const double* z = depth_row(r);
      if (kernels.finish_direct && (identity || affine)) {
        const size_t base = static_cast<size_t>(r) * wz;
        RowFinishDirect f;
        f.n = w;
        f.x = rays.x(row0 + r);
        f.y = rays.y(row0 + r);
        f.depth = z;
        f.up = r > 0 ? depth_row(r - 1) : none.data();
        f.down = r + 1 < rows ? depth_row(r + 1) : none.data();
        f.conf = conf_row(r);
        f.remove_outliers = settings.auto_noise_removal;
        f.fx = fx;
        f.noise_limit = noise_limit;
        f.z_min = z_min;
        f.z_max = z_max;
        f.transform = !identity;
        if (f.transform)
          for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 4; ++k) f.m[4 * i + k] = transform(i, k);
        if (want_corr && !correspond_after) {
          f.correspondence = target.correspondence + 2 * base;
          f.code = g.code.data() + base;
          correspondence_numbers(f.c, f.lens);
        }
        f.points = m.points + 3 * base;
        f.depth_out = m.depth + base;
        f.confidence_out = m.confidence + base;
        valid += kernels.finish_direct(f);
        return;
      }
      if (settings.auto_noise_removal)
        kernels.noise_row(z, r > 0 ? depth_row(r - 1) : none.data(), r + 1 < rows ? depth_row(r + 1) : none.data(),
                          w, fx, noise_limit, drop.data());
      RowFinish f;
      f.n = w;
      f.x = rays.x(row0 + r);
      f.y = rays.y(row0 + r);
      f.depth = z;
      f.conf = conf_row(r);
      f.drop = drop.data();
      f.z_min = z_min;
      f.z_max = z_max;
      f.points = out_points.data();
      f.depth_out = out_depth.data();
      f.confidence_out = out_confidence.data();
      if (!identity) {
        for (int u = 0; u < w; ++u) {
          if (std::isnan(z[u]) || drop[static_cast<size_t>(u)]) {
            out_z[static_cast<size_t>(u)] = kNaN;
            continue;
          }
          const Eigen::Vector4d p(z[u] * f.x[u], z[u] * f.y[u], z[u], 1.0);
          const Eigen::Vector4d q = transform * p;
          double* out = out_points.data() + 3 * static_cast<size_t>(u);
          if (affine && std::isfinite(z[u])) {
            // w is exactly 1 (0 x finite + 1): the division would change nothing.
            out[0] = q[0];
            out[1] = q[1];
            out[2] = q[2];
          } else {
            const double wq = q.w() != 0.0 && finite_transform ? q.w() : kNaN;
            for (int k = 0; k < 3; ++k) out[k] = q[k] / wq;
          }
          out_z[static_cast<size_t>(u)] = out[2];
        }
        f.depth = out_z.data();
        f.reference_frame = false;
      }
      valid += kernels.finish(f);
      const size_t base = static_cast<size_t>(r) * wz;
      if (want_corr) {
        double* corr = target.correspondence + 2 * base;
        for (int u = 0; u < w; ++u) {
          if (std::isnan(out_depth[static_cast<size_t>(u)]) || !(g.code[base + u] & kSeen)) {
            corr[2 * u] = corr[2 * u + 1] = kNaN;
            continue;
          }
          const Eigen::Vector3d p(z[u] * f.x[u], z[u] * f.y[u], z[u]);
          const Eigen::Vector2d px = in1.Project(c1_from_c0 * p);
          corr[2 * u] = px.x();
          corr[2 * u + 1] = px.y();
        }
      }
      StreamDoubles(m.points + 3 * base, out_points.data(), out_points.size());
      StreamDoubles(m.depth + base, out_depth.data(), out_depth.size());
      StreamDoubles(m.confidence + base, out_confidence.data(), out_confidence.size());
    };
    // Edge removal as the whole-map filter does it (RemoveEdges): a jump
    // between a pixel and its right or lower neighbour marks both; a point
    // goes where a mark lies within n pixels (a square window).
    std::vector<std::uint8_t> jump_rows(edge > 0 ? static_cast<size_t>(jump_ring) * wz : 0),
        spread_rows(jump_rows.size()), near(edge > 0 ? wz : 0);
    std::vector<double> limits(edge > 0 ? wz : 0);
    std::vector<std::int64_t> right(edge > 0 ? wz : 0), down(edge > 0 ? wz : 0);
    const auto jump_row = [&](int r) { return jump_rows.data() + static_cast<size_t>(r % jump_ring) * wz; };
    const auto spread_row = [&](int r) { return spread_rows.data() + static_cast<size_t>(r % jump_ring) * wz; };
    int developed = 0, jumps_done = 0, cleared = 0, finished = 0;
    // Row r's jumps to its right and to the row below (when developed);
    // row r's marks are then complete, and are spread along the row.
    // (The loops work on local copies and restrict pointers: byte stores
    // may alias anything, and would otherwise reload every captured value.)
    const auto complete_jumps = [&](int r) {
      const int n = w;
      const double* below = r + 1 < rows ? depth_row(r + 1) : nullptr;
      kernels.edge_jumps(depth_row(r), below, n, in.fx, limits.data(), right.data(), down.data());
      std::uint8_t* __restrict marks = jump_row(r);
      MarkEdgeJumps(right.data(), below ? down.data() : nullptr, n, marks, below ? jump_row(r + 1) : nullptr);
      std::uint8_t* __restrict spread = spread_row(r);
      for (int u = 0; u < n; ++u) spread[u] = marks[u];
      for (int d = 1; d <= edge && d < n; ++d) {
        for (int u = d; u < n; ++u) spread[u] |= marks[u - d];
        for (int u = 0; u + d < n; ++u) spread[u] |= marks[u + d];
      }
    };
    // Row v's points within n pixels of a mark go.
    const auto clear_near_jumps = [&](int v) {
      const int n = w;
      std::uint8_t* __restrict any = near.data();
      std::fill(any, any + n, std::uint8_t{0});
      for (int j = std::max(0, v - edge); j <= std::min(rows - 1, v + edge); ++j) {
        const std::uint8_t* __restrict spread = spread_row(j);
        for (int u = 0; u < n; ++u) any[u] |= spread[u];
      }
      double* __restrict z = depth_row(v);
      double* __restrict c = conf_row(v);
      ForEachFlagged(any, n, [&](int u) {
        z[u] = kNaN;
        c[u] = 0.0;
      });
    };
    // Everything that the rows developed so far allow.
    const auto advance = [&] {
      if (edge > 0) {
        for (; jumps_done < developed - 1 || (developed == rows && jumps_done < rows); ++jumps_done)
          complete_jumps(jumps_done);
        for (; cleared < rows && jumps_done >= std::min(cleared + edge + 1, rows); ++cleared) clear_near_jumps(cleared);
      } else {
        cleared = developed;
      }
      for (; finished < rows && cleared >= std::min(finished + 2, rows); ++finished) finish(finished);
    };
    const size_t image_row = wz * (rig.colour ? 3 : 1);
    for (int r = 0; r < rows; ++r) {
      develop.Row(r, nullptr, depth_row(r), conf_row(r));
      if (edge > 0) std::fill(jump_row(r), jump_row(r) + w, std::uint8_t{0});
      if (image) image->Row(r, ref_image + static_cast<size_t>(r) * image_row);
      developed = r + 1;
      advance();
    }
    FinishStreaming();
    if (correspond_after) correspond_over_cores();
    if (image) antialias(g, image_noise, ref_image);
  } else {
    Develop3D(ctx, g, palette, m, MakeNoiseStream(ctx.seed_key ^ Mix(stream_salt)), use_kept);
    FilterDepth(ctx, g, m);
    RemoveEdges(ctx, m);
    RemoveNoise(ctx, m);
    if (want_corr && ChosenKernels().correspond) {
      correspond_over_cores();
    } else if (want_corr) {
      double* corr = target.correspondence;
      ParallelRows(rows, [&](int b0, int b1) {
        for (size_t i = static_cast<size_t>(b0) * w; i < static_cast<size_t>(b1) * w; ++i) {
          if (std::isnan(m.depth[i]) || !(g.code[i] & kSeen)) {
            corr[2 * i] = corr[2 * i + 1] = kNaN;
            continue;
          }
          const Eigen::Vector3d p(m.points[3 * i], m.points[3 * i + 1], m.points[3 * i + 2]);
          const Eigen::Vector2d px = in1.Project(c1_from_c0 * p);
          corr[2 * i] = px.x();
          corr[2 * i + 1] = px.y();
        }
      });
    }
    const Eigen::Matrix3d normal_map = transform.block<3, 3>(0, 0).inverse().transpose();
    for (size_t i = 0; i < n; ++i) {
      if (std::isnan(m.depth[i])) continue;
      if (!identity) {
        const Eigen::Vector4d p(m.points[3 * i], m.points[3 * i + 1], m.points[3 * i + 2], 1.0);
        const Eigen::Vector4d q = transform * p;
        const double wq = q.w() != 0.0 && finite_transform ? q.w() : kNaN;
        for (int k = 0; k < 3; ++k) m.points[3 * i + k] = q[k] / wq;
        if (m.normals) {
          const Eigen::Vector3d nn =
              (normal_map * Eigen::Vector3d(m.normals[3 * i], m.normals[3 * i + 1], m.normals[3 * i + 2])).normalized();
          for (int k = 0; k < 3; ++k) m.normals[3 * i + k] = nn[k];
        }
        m.depth[i] = m.points[3 * i + 2];
      }
      const double z = m.depth[i];
      if (!(z >= z_min && z <= z_max)) {
        Invalidate(m, i);
        if (want_corr) target.correspondence[2 * i] = target.correspondence[2 * i + 1] = kNaN;
      } else {
        ++valid;
      }
    }
  }
  if (settings.downsample_distance > 0.0) {
    Downsample(settings, m, valid);
    valid = CountValid(m);
  }
  if (want_corr) {
    // Points dropped after the correspondence was made: by the output
    // transform and truncation (done above) and by thinning.
    if (settings.downsample_distance > 0.0)
      for (size_t i = 0; i < n; ++i)
        if (std::isnan(m.depth[i])) target.correspondence[2 * i] = target.correspondence[2 * i + 1] = kNaN;
    summary.correspondence = true;
  }
  summary.valid_points = valid;
  return summary;
}

Frame RenderFrame(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache, int row0,
                  int rows, const Eigen::Vector3d& offset_world, std::uint64_t stream_salt) {
  Frame f;
  const int cams = rig.CameraCount();
  if (cams <= 0) return f;
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  const Intrinsics& in = rig.cameras[static_cast<size_t>(ref)].intrinsics;
  if (in.width <= 0 || in.height <= 0) return f;
  row0 = std::clamp(row0, 0, in.height);
  rows = std::clamp(rows, 0, in.height - row0);
  const int w = in.width;
  const size_t n = static_cast<size_t>(w) * rows;
  f.width = w;
  f.height = rows;
  f.reference_camera = ref;
  f.channels = rig.colour ? 3 : 1;
  f.images.resize(static_cast<size_t>(cams));
  f.capture_time_factor = CaptureTimeFactor(settings);
  FrameTarget target;
  target.images.assign(static_cast<size_t>(cams), nullptr);
  if (settings.enable_2d) {
    f.images[static_cast<size_t>(ref)].resize(n * f.channels);
    target.images[static_cast<size_t>(ref)] = f.images[static_cast<size_t>(ref)].data();
  }
  const int other = cams == 2 ? 1 - ref : -1;
  if (settings.enable_3d) {
    f.points.resize(n * 3);
    f.depth.resize(n);
    f.confidence.resize(n);
    target.points = f.points.data();
    target.depth = f.depth.data();
    target.confidence = f.confidence.data();
    if (settings.calc_normals) {
      f.normals.resize(n * 3);
      target.normals = f.normals.data();
    }
    if (RendersCorrespondence(rig, settings)) {
      f.correspondence.resize(n * 2);
      target.correspondence = f.correspondence.data();
    }
    if (other >= 0 && settings.images_all_cameras && settings.enable_2d && row0 == 0 && rows == in.height &&
        offset_world.squaredNorm() == 0.0) {
      const Intrinsics& oin = rig.cameras[static_cast<size_t>(other)].intrinsics;
      f.images[static_cast<size_t>(other)].resize(static_cast<size_t>(oin.width) * oin.height * f.channels);
      target.images[static_cast<size_t>(other)] = f.images[static_cast<size_t>(other)].data();
    }
  }
  const RenderSummary s = RenderRows(scene, rig, settings, cache, row0, rows, offset_world, stream_salt, target,
                                     settings.enable_3d && settings.keep_pattern_data ? &f.patterns : nullptr);
  f.valid_points = s.valid_points;
  return f;
}

}  // namespace
}  // namespace render

void UseSeparatePassesForTesting(bool separate) { render::g_separate_passes.store(separate); }
void UsePlainKernelsForTesting(bool plain) { render::UsePlainKernels(plain); }

bool RendersCorrespondence(const Rig& rig, const RenderSettings& settings) {
  const int cams = rig.CameraCount();
  return cams == 2 && std::clamp(settings.reference_camera, 0, cams - 1) == 0 && settings.correspondence;
}

std::vector<int> ImageCameras(const Rig& rig, const RenderSettings& settings) {
  std::vector<int> cameras;
  const int cams = rig.CameraCount();
  if (cams <= 0 || !settings.enable_2d) return cameras;
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  cameras.push_back(ref);
  if (cams == 2 && settings.enable_3d && settings.images_all_cameras) cameras.push_back(1 - ref);
  return cameras;
}

Frame Render(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache) {
  const int cams = rig.CameraCount();
  if (cams <= 0) return {};
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  return render::RenderFrame(scene, rig, settings, cache, 0, rig.cameras[static_cast<size_t>(ref)].intrinsics.height,
                     Eigen::Vector3d::Zero(), 0);
}

RenderSummary RenderInto(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache,
                         const FrameTarget& target) {
  const int cams = rig.CameraCount();
  if (cams <= 0) return {};
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  return render::RenderRows(scene, rig, settings, cache, 0, rig.cameras[static_cast<size_t>(ref)].intrinsics.height,
                    Eigen::Vector3d::Zero(), 0, target, nullptr);
}

std::vector<std::uint8_t> Render2D(const Scene& scene, const Rig& rig, const RenderSettings& settings, int camera,
                                   RenderCache* cache) {
  if (camera < 0 || camera >= rig.CameraCount()) return {};
  const Intrinsics& in = rig.cameras[static_cast<size_t>(camera)].intrinsics;
  if (in.width <= 0 || in.height <= 0) return {};
  const render::Context ctx = render::MakeContext(scene, rig, settings, Eigen::Vector3d::Zero());
  const std::shared_ptr<const detail::Geometry> g = render::FullGeometry(ctx, scene, camera, false, cache);
  std::vector<std::uint8_t> image(static_cast<size_t>(in.width) * in.height * (rig.colour ? 3 : 1));
  const render::Palette palette = render::MakePalette(ctx);
  const render::NoiseStream noise = render::MakeNoiseStream(ctx.seed_key ^ render::Mix(1 + static_cast<std::uint64_t>(camera)));
  render::DevelopImage(ctx, *g, palette, noise, image.data());
  if (settings.antialias_2d) render::AntialiasImage(ctx, *g, palette, noise, image.data());
  return image;
}

PatternData MakePatternData(const Scene& scene, const Rig& rig, const RenderSettings& settings, int camera,
                            RenderCache* cache) {
  PatternData p;
  if (camera < 0 || camera >= rig.CameraCount()) return p;
  const Intrinsics& in = rig.cameras[static_cast<size_t>(camera)].intrinsics;
  if (in.width <= 0 || in.height <= 0) return p;
  const render::Context ctx = render::MakeContext(scene, rig, settings, Eigen::Vector3d::Zero());
  const std::shared_ptr<const detail::Geometry> g = render::FullGeometry(ctx, scene, camera, false, cache);
  render::DevelopPattern(ctx, *g, render::MakePalette(ctx), p);
  return p;
}

Frame RenderLineScanBand(const Scene& scene, const Rig& rig, const RenderSettings& settings, double sweep_position_mm,
                         int band_rows) {
  const int cams = rig.CameraCount();
  if (cams <= 0 || band_rows <= 0 || !std::isfinite(sweep_position_mm)) return {};
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  const int h = rig.cameras[static_cast<size_t>(ref)].intrinsics.height;
  band_rows = std::min(band_rows, h);
  const int row0 = (h - band_rows) / 2;
  Eigen::Vector3d direction = rig.scan_direction;
  if (!(direction.norm() > 0.0) || !direction.allFinite()) direction = Eigen::Vector3d::UnitY();
  std::uint64_t salt;
  std::memcpy(&salt, &sweep_position_mm, sizeof salt);
  RenderSettings band = settings;
  band.images_all_cameras = false;
  return render::RenderFrame(scene, rig, band, nullptr, row0, band_rows, direction.normalized() * sweep_position_mm,
                     render::Mix(salt) << 4);
}

std::vector<std::vector<std::uint8_t>> EncodePatternImages(const Frame& frame, int camera) {
  std::vector<std::vector<std::uint8_t>> out;
  if (camera < 0 || static_cast<size_t>(camera) >= frame.patterns.size()) return out;
  const PatternData& p = frame.patterns[static_cast<size_t>(camera)];
  const size_t n = p.column.size();
  if (n == 0 || p.offset.size() != n || p.modulation.size() != n) return out;
  constexpr int kGrayBits = 11;
  constexpr double kFringePeriod = 16.0;
  for (int bit = kGrayBits - 1; bit >= 0; --bit) {
    std::vector<std::uint8_t> image(n);
    for (size_t i = 0; i < n; ++i) {
      const float c = p.column[i];
      unsigned on = 0;
      if (!std::isnan(c)) {
        const unsigned column = static_cast<unsigned>(std::clamp(std::lround(c), 0l, (1l << kGrayBits) - 1));
        on = ((column ^ (column >> 1)) >> bit) & 1u;
      }
      image[i] = static_cast<std::uint8_t>(std::min(255, p.offset[i] + static_cast<int>(on) * p.modulation[i]));
    }
    out.push_back(std::move(image));
  }
  for (int k = 0; k < 4; ++k) {
    std::vector<std::uint8_t> image(n);
    for (size_t i = 0; i < n; ++i) {
      const float c = p.column[i];
      double level = p.offset[i];
      if (!std::isnan(c))
        level += p.modulation[i] * (0.5 + 0.5 * std::cos(2.0 * std::numbers::pi * c / kFringePeriod + k * std::numbers::pi / 2.0));
      image[i] = static_cast<std::uint8_t>(std::clamp(level + 0.5, 0.0, 255.0));
    }
    out.push_back(std::move(image));
  }
  return out;
}

}  // namespace oxl::camera
