// The one-pass development of the maps (rows finished as the next one is
// developed) against the map-by-map passes: the same results, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "camera/render_internal.h"
#include "test_camera_support.h"

using namespace camera_test;

namespace {

// Switches every render of the test to the map-by-map passes while it lives.
struct SeparatePassesScope {
  SeparatePassesScope() { UseSeparatePassesForTesting(true); }
  ~SeparatePassesScope() { UseSeparatePassesForTesting(false); }
};

// Switches every render of the test to the plain row loops while it lives.
struct PlainKernelsScope {
  PlainKernelsScope() { UsePlainKernelsForTesting(true); }
  ~PlainKernelsScope() { UsePlainKernelsForTesting(false); }
};

struct DevelopPassCase {
  const char* name;
  bool two_cameras;
  bool colour;
  bool distorted;
  std::function<void(RenderSettings&)> set;
};

const std::vector<DevelopPassCase>& DevelopPassCases() {
  static const std::vector<DevelopPassCase> cases = {
      {"defaults", false, false, false, [](RenderSettings&) {}},
      {"exact", false, false, false, [](RenderSettings& s) { s.noise_scale = 0.0; }},
      {"strong noise", false, false, false, [](RenderSettings& s) { s.noise_scale = 40.0; }},
      {"no outlier removal", false, false, false,
       [](RenderSettings& s) {
         s.auto_noise_removal = false;
         s.noise_scale = 40.0;
       }},
      {"distorted lens", false, false, true, [](RenderSettings&) {}},
      {"edge removal", false, false, false, [](RenderSettings& s) { s.edge_removal_pixels = 2; }},
      {"edge removal, wide, no outlier removal", false, false, true,
       [](RenderSettings& s) {
         s.edge_removal_pixels = 5;
         s.auto_noise_removal = false;
       }},
      {"colour", false, true, false, [](RenderSettings&) {}},
      {"image gamma", false, false, false, [](RenderSettings& s) { s.exposure_2d.gamma = 1.8; }},
      {"no image", false, false, false, [](RenderSettings& s) { s.enable_2d = false; }},
      {"roi and thresholds", false, false, false,
       [](RenderSettings& s) {
         s.roi = {40, 30, 200, 150};
         s.confidence_threshold = 0.4;
         s.contrast_threshold = 20;
       }},
      {"hdr", false, false, false,
       [](RenderSettings& s) { s.hdr_3d = {{3.0, 0.0, 1.0, 240, 1}, {30.0, 6.0, 1.0, 240, 2}}; }},
      {"hdr, three exposures, exact, thresholds and roi", false, false, false,
       [](RenderSettings& s) {
         s.hdr_3d = {{3.0, 0.0, 1.0, 240, 1}, {11.0, 0.0, 1.0, 240, 1}, {30.0, 6.0, 1.0, 240, 1}};
         s.noise_scale = 0.0;
         s.roi = {37, 20, 220, 200};
         s.confidence_threshold = 0.3;
       }},
      {"colour, exact, gamma", false, true, false,
       [](RenderSettings& s) {
         s.noise_scale = 0.0;
         s.exposure_2d.gamma = 1.8;
       }},
      {"colour, strong noise, bright", false, true, false,
       [](RenderSettings& s) {
         s.noise_scale = 40.0;
         s.exposure_2d.exposure_ms = 40.0;
       }},
      {"translation, no outlier removal", false, false, false,
       [](RenderSettings& s) {
         s.custom_transform.block<3, 1>(0, 3) = Eigen::Vector3d(-60, 0, 0);
         s.auto_noise_removal = false;
       }},
      {"transform, exact", false, false, true,
       [](RenderSettings& s) {
         s.custom_transform.block<3, 3>(0, 0) = Eigen::AngleAxisd(-0.2, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
         s.custom_transform.block<3, 1>(0, 3) = Eigen::Vector3d(5, 7, -400);
         s.noise_scale = 0.0;
       }},
      {"truncation", false, false, false,
       [](RenderSettings& s) {
         s.truncate_z_min = 500.0;
         s.truncate_z_max = 800.0;
       }},
      {"transform and truncation", false, false, false,
       [](RenderSettings& s) {
         s.custom_transform.block<3, 1>(0, 3) = Eigen::Vector3d(10, -20, 30);
         s.custom_transform.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
         s.truncate_z_min = 520.0;
         s.truncate_z_max = 780.0;
       }},
      {"projective transform", false, false, false,
       [](RenderSettings& s) { s.custom_transform(3, 2) = 1e-3; }},
      {"downsampling", false, false, false, [](RenderSettings& s) { s.downsample_distance = 3.0; }},
      {"two cameras", true, false, false, [](RenderSettings&) {}},
      {"two cameras, right frame, truncation", true, true, false,
       [](RenderSettings& s) {
         s.coordinate_camera = 1;
         s.truncate_z_max = 700.0;
         s.images_all_cameras = true;
       }},
      {"two cameras, downsampling", true, false, true,
       [](RenderSettings& s) {
         s.require_all_cameras = false;
         s.downsample_distance = 4.0;
       }},
      {"two cameras, right reference", true, false, false, [](RenderSettings& s) { s.reference_camera = 1; }},
      {"two cameras, edge removal, truncation, transform", true, false, true,
       [](RenderSettings& s) {
         s.edge_removal_pixels = 2;
         s.truncate_z_max = 760.0;
         s.custom_transform.block<3, 1>(0, 3) = Eigen::Vector3d(5, 0, -10);
       }},
  };
  return cases;
}

Rig DevelopRig(const DevelopPassCase& c) {
  Rig rig = SmallRig(c.two_cameras, 320, 256, c.colour);
  if (c.distorted) {
    for (CameraModel& camera : rig.cameras) {
      camera.intrinsics.k1 = -0.12;
      camera.intrinsics.k2 = 0.05;
      camera.intrinsics.p1 = 0.002;
    }
    rig.Prepare();
  }
  return rig;
}

TEST(CameraDevelopPasses, OnePassEqualsSeparatePassesForATableOfSettings) {
  const Scene scene = DefaultScene();
  for (const DevelopPassCase& c : DevelopPassCases()) {
    const Rig rig = DevelopRig(c);
    RenderSettings s;
    s.seed = 11;
    s.require_all_cameras = c.two_cameras;
    c.set(s);
    RenderCache cache;
    const Frame one_pass = Render(scene, rig, s, &cache);
    ASSERT_GT(one_pass.valid_points, 1000) << c.name;
    Frame separate;
    {
      SeparatePassesScope scope;
      separate = Render(scene, rig, s, &cache);
    }
    ExpectSameMaps(one_pass, separate, c.name);
  }
}

// The kernels written out for the processor against the plain loops, with
// rows of a width that is not a multiple of the kernels' step, one pass and
// map by map, and with a cache (whose renders reuse the confidence and
// range noise kept with its geometry: both the render that works them out
// and the next one).
TEST(CameraDevelopPasses, ProcessorKernelsEqualPlainLoopsForATableOfSettings) {
  // Without AVX2 the renderer runs the plain loops itself: nothing to compare.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the processor has no AVX2: only the plain loops run here";
  const Scene scene = DefaultScene();
  for (const DevelopPassCase& c : DevelopPassCases()) {
    for (const int width : {320, 331}) {
      for (const int mode : {0, 1, 2}) {  // one pass, map by map, one pass with a cache
        const bool separate = mode == 1, cached = mode == 2;
        // The middle 96 rows are plenty for comparing row kernels (the test
        // runs under ThreadSanitizer too); widths matter for the lane tails.
        Rig rig = DevelopRig(c);
        for (CameraModel& camera : rig.cameras) {
          camera.intrinsics.width = width;
          camera.intrinsics.cy -= (camera.intrinsics.height - 96) / 2.0;
          camera.intrinsics.height = 96;
        }
        rig.Prepare();
        RenderSettings s;
        s.seed = 23;
        s.require_all_cameras = c.two_cameras;
        c.set(s);
        const std::string what = std::string(c.name) + ", width " + std::to_string(width) +
                                 (separate ? ", map by map" : cached ? ", one pass with a cache" : ", one pass");
        UseSeparatePassesForTesting(separate);
        RenderCache chosen_cache, plain_cache;
        const Frame chosen = Render(scene, rig, s, cached ? &chosen_cache : nullptr);
        Frame plain;
        {
          PlainKernelsScope scope;
          plain = Render(scene, rig, s, cached ? &plain_cache : nullptr);
        }
        UseSeparatePassesForTesting(false);
        ASSERT_GT(chosen.valid_points, 1000) << what;
        ExpectSameMaps(chosen, plain, what);
        if (cached) {
          s.seed = 24;  // other noise over the kept confidence and range noise
          const Frame again = Render(scene, rig, s, &chosen_cache);
          PlainKernelsScope scope;
          ExpectSameMaps(again, Render(scene, rig, s, &plain_cache), what + ", again");
          ExpectSameMaps(again, Render(scene, rig, s), what + ", again, without a cache");
        }
      }
    }
  }
}

// The HDR row kernels (plain and for the processor) against the per-pixel
// definition of an HDR measurement (render::Measure), bit for bit, over rows
// that cross every branch: unlit and unseen pixels, the ROI's ends, steep
// incidence, too little contrast, overexposure beyond decoding, clipping,
// the confidence threshold, NaN light; and the processor's whole HDR row
// kernel (gather, confidence, depth) against the same.
TEST(CameraDevelopPasses, HdrKernelsEqualTheMeasurementOfEachPixel) {
  using namespace oxl::camera::render;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int n = 301;  // not a multiple of the kernels' step
  std::vector<float> cos_view(n), light(n);
  std::vector<std::uint32_t> code(n);
  std::vector<double> reflectance(n), conf(n), range(n);
  for (int u = 0; u < n; ++u) {
    cos_view[u] = static_cast<float>(unit(random));
    light[u] = static_cast<float>(u % 53 == 0 ? std::nan("") : 3.0 * unit(random));
    code[u] = (u % 7 == 0 ? 0u : kLit) | (u % 5 == 0 ? kSeen : 0u) | 1u;
    reflectance[u] = u % 11 == 0 ? 0.0 : 1.2 * unit(random);
  }
  struct HdrCase {
    const char* name;
    std::vector<ExposureScale> exposures;
    double contrast, saturation, min_confidence;
    std::uint32_t need;
    int u0, u1;
  };
  const std::vector<HdrCase> cases = {
      {"two exposures", {{40.0, 6.0}, {400.0, 60.0}}, 3.0, 765.0, 0.0, kLit, 0, n},
      {"three, clipping and overexposure", {{20.0, 3.0}, {200.0, 30.0}, {900.0, 140.0}}, 3.0, 500.0, 0.0, kLit, 0, n},
      {"thresholds, seen by both, roi", {{60.0, 9.0}, {600.0, 90.0}}, 25.0, 765.0, 0.45, kLit | kSeen, 17, 250},
      {"no row in the roi", {{60.0, 9.0}, {600.0, 90.0}}, 3.0, 765.0, 0.0, kLit, 0, 0},
  };
  for (const HdrCase& c : cases) {
    RenderSettings settings;
    settings.confidence_threshold = c.min_confidence;
    Context ctx;
    ctx.settings = &settings;
    ctx.exposures = c.exposures;
    ctx.contrast_threshold = c.contrast;
    Params3D p;
    p.need = c.need;
    p.u0 = c.u0;
    p.u1 = c.u1;
    p.cos_max = 0.2;
    p.contrast = c.contrast;
    p.saturation = c.saturation;
    p.min_confidence = c.min_confidence;
    Row3D r;
    r.n = n;
    r.cos_view = cos_view.data();
    r.light = light.data();
    r.code = code.data();
    r.reflectance = reflectance.data();
    r.conf = conf.data();
    r.range = range.data();
    // The whole HDR row kernel (reflectance gathered by surface, then depth
    // and confidence) where the processor has one: each pixel its own surface.
    std::vector<std::uint32_t> own_code(n);
    std::vector<double> palette(n + 1, 0.0), t(n), xs(n, 0.1), ys(n, -0.2), depth(n), confidence(n);
    for (int u = 0; u < n; ++u) {
      own_code[u] = (code[u] & ~kSurfaceBits) | static_cast<std::uint32_t>(u + 1);
      palette[u + 1] = reflectance[u];
      t[u] = 500.0 + u;
    }
    if (const auto whole_row = ChosenKernels().develop3d_hdr) {
      Row3D whole = r;
      whole.code = own_code.data();
      whole.palette = palette.data();
      whole.t = t.data();
      whole.x = xs.data();
      whole.y = ys.data();
      whole.depth = depth.data();
      whole.confidence = confidence.data();
      std::vector<double> scratch(n);
      whole.reflectance = scratch.data();
      whole_row(whole, p, c.exposures.data(), static_cast<int>(c.exposures.size()));
      for (int u = 0; u < n; ++u) {
        const bool candidate = (code[u] & p.need) == p.need && u >= p.u0 && u < p.u1 && cos_view[u] >= p.cos_max;
        const double measured_here =
            candidate ? Measure(ctx, reflectance[u], light[u], cos_view[u], c.saturation) : -1.0;
        const double expected_confidence = measured_here >= 0.0 ? measured_here : 0.0;
        ASSERT_EQ(std::memcmp(&confidence[u], &expected_confidence, sizeof(double)), 0)
            << c.name << ", whole row, pixel " << u << ": " << confidence[u] << " vs " << expected_confidence;
        if (measured_here >= 0.0)
          ASSERT_EQ(depth[u], t[u]) << c.name << ", whole row, pixel " << u;
        else
          ASSERT_TRUE(std::isnan(depth[u])) << c.name << ", whole row, pixel " << u;
      }
    }
    int measured = 0;
    for (const bool plain : {true, false}) {
      const auto run = plain ? RunHdrConfidence : ChosenKernels().hdr_confidence;
      run(r, p, c.exposures.data(), static_cast<int>(c.exposures.size()));
      for (int u = 0; u < n; ++u) {
        const bool candidate = (code[u] & p.need) == p.need && u >= p.u0 && u < p.u1 && cos_view[u] >= p.cos_max;
        const double expected = candidate ? Measure(ctx, reflectance[u], light[u], cos_view[u], c.saturation) : -1.0;
        ASSERT_EQ(std::memcmp(&conf[u], &expected, sizeof(double)), 0)
            << c.name << (plain ? ", plain" : ", processor") << ", pixel " << u << ": " << conf[u] << " vs " << expected;
        measured += expected >= 0.0;
      }
    }
    if (c.u1 > 0) {
      EXPECT_GT(measured, 20) << c.name;  // the rows do measure points
    }
  }
}

// The image row kernels for the processor against the plain loops, bit for
// bit, over levels that cross every clamp: NaN, below the gamma table's
// first entry, far beyond its last, and levels whose entry lands on either
// side of a step; mono and colour (runs of eight pixels on one surface and
// mixed ones), with and without noise, with the rounding table that a
// gamma of 1 gives and with a bent one, on rows whose width leaves a tail.
// The first nine runs spread their levels far apart; the next eight keep
// them close, as neighbouring pixels mostly do (a bent table's bytes then
// come from a window of the table): entries 63 apart (the widest window)
// and 64 apart (one too wide), runs at the table's last entry (the window
// reaches past it) and at its first, and runs on one surface.
TEST(CameraDevelopPasses, ImageKernelsEqualThePlainLoopsAtEveryClamp) {
  using namespace oxl::camera::render;
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the processor has no AVX2: only the plain loops run here";
  const int spread = 8 * 9, n = spread + 8 * 8 + 5;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Exposures (x scale for the live kernel's light) with the edge cases among them.
  const double edges[] = {std::nan(""), -3.0, -1e-9, 0.0, 1e-300, 254.99999999999997, 255.0, 255.06249, 255.0625,
                          4e6, 1e300, HUGE_VAL, 127.4375, 127.43750000000001};
  std::vector<float> light(n);
  std::vector<std::uint32_t> code(n);
  std::vector<double> exposure(n), mono_level(n);
  const double scale = 2.0, ambient = 0.0, projector = 1.0;
  // Reflectances per channel of surfaces 0-4: 1 grey, 3 alike in two channels only.
  const std::vector<double> palette_c[3] = {
      {0.0, 1.0, 0.25, 0.8, 1e-310}, {0.0, 1.0, 0.5, 0.8, 2.0}, {0.0, 1.0, 0.75, 0.1, 0.0}};
  // A close run's lights: entry (16 x light + 0.5 on surface 1) `first`
  // to `first` + `span` over its eight pixels.
  const auto close_light = [](int first, int span, int k) { return (first + span * k / 7.0) / 16.0; };
  for (int u = 0; u < n; ++u) {
    const int run = u / 8, k = u % 8;
    double e = u < static_cast<int>(std::size(edges)) ? edges[u] : 300.0 * unit(random) - 10.0;
    // Runs 0, 2, 4... share a surface, the others mix them.
    std::uint32_t surface = run % 2 == 0 ? 1 + run % 4 : 1 + (u % 4);
    if (u >= spread) {
      const int close = run - spread / 8;
      surface = close < 4 ? 1 : 2 + close % 2;
      e = close == 0   ? close_light(1600, 63, k)
          : close == 1 ? close_light(1600, 64, k)
          : close == 2 ? close_light(2030, 20, k)
          : close == 3 ? close_light(-12, 20, k)
                       : 100.0 * (close - 3) + unit(random);
    }
    light[u] = static_cast<float>(e);
    exposure[u] = scale * (ambient + projector * static_cast<double>(light[u]));
    code[u] = kLit | surface;
    mono_level[u] = exposure[u] * palette_c[0][code[u] & kSurfaceBits];
  }
  // The kept runs: a shared surface (surface 1 grey), or -1 with the run's
  // surfaces listed.
  const double* const palette[3] = {palette_c[0].data(), palette_c[1].data(), palette_c[2].data()};
  std::vector<std::int32_t> shared((n + kKeptRun - 1) / kKeptRun), mixed;
  for (size_t k = 0; k < shared.size(); ++k) {
    const int u0 = static_cast<int>(k) * kKeptRun;
    shared[k] = KeptRun(code.data() + u0, static_cast<size_t>(std::min(kKeptRun, n - u0)), palette);
    for (int j = 0; shared[k] < 0 && j < kKeptRun; ++j)
      mixed.push_back(static_cast<std::int32_t>(code[std::min(n - 1, u0 + j)] & kSurfaceBits));
  }
  ASSERT_GE(std::count(shared.begin(), shared.end(), -1), 3);
  ASSERT_GE(std::count_if(shared.begin(), shared.end(), [](std::int32_t s) { return s >= 0 && !(s & kKeptGrey); }), 1);
  ASSERT_GE(std::count_if(shared.begin(), shared.end(), [](std::int32_t s) { return s >= 0 && (s & kKeptGrey); }), 1);
  // The tables as a row kernel takes them: kLutWindow bytes after the last entry.
  std::vector<std::uint8_t> rounding(kLutEntries + kLutWindow, 255), bent(kLutEntries + kLutWindow, 255);
  for (size_t i = 0; i < static_cast<size_t>(kLutEntries); ++i) {
    rounding[i] = static_cast<std::uint8_t>((i + 4) / 8);
    bent[i] = static_cast<std::uint8_t>(std::lround(255.0 * std::sqrt(static_cast<double>(i) / 2040.0)));
  }
  std::vector<bool> seen(256, false);  // the bytes the rows came to
  for (const int channels : {1, 3}) {
    for (const bool round_table : {true, false}) {
      for (const double noise : {0.0, 3.0}) {
        const std::vector<std::uint8_t>& lut = round_table ? rounding : bent;
        std::vector<std::int32_t> index(static_cast<size_t>(n) * channels);
        std::vector<double> noise_row(n), reflectance[3], scratch_exposure(n);
        ParamsImage p;
        p.scale = scale;
        p.ambient = ambient;
        p.projector = projector;
        p.noise_scale = noise;
        p.noise = MakeNoiseStream(99);
        RowImage r;
        r.n = n;
        r.channels = channels;
        r.first_pixel = 12345;
        r.light = light.data();
        r.code = code.data();
        for (int c = 0; c < 3; ++c) {
          r.palette[c] = palette_c[c].data();
          reflectance[c].resize(n);
          r.reflectance[c] = reflectance[c].data();
        }
        r.index = index.data();
        r.exposure = scratch_exposure.data();
        r.noise = noise_row.data();
        r.lut = lut.data();
        r.rounding_lut = round_table;
        r.kept_level = channels == 1 ? mono_level.data() : exposure.data();
        r.kept_surface = shared.data();
        r.kept_mixed = mixed.data();
        const std::string what = std::to_string(channels) + " channels, " + (round_table ? "rounding" : "bent") +
                                 " table, noise " + std::to_string(noise);
        for (const bool kept : {false, true}) {
          std::vector<std::uint8_t> plain(static_cast<size_t>(n) * channels), chosen(plain.size());
          r.out = plain.data();
          (kept ? RunKeptImage : RunImage)(r, p);
          r.out = chosen.data();
          (kept ? ChosenKernels().kept_image : ChosenKernels().image)(r, p);
          for (size_t k = 0; k < plain.size(); ++k)
            ASSERT_EQ(static_cast<int>(chosen[k]), static_cast<int>(plain[k]))
                << what << (kept ? ", kept" : ", live") << ", pixel " << k / channels << ", channel " << k % channels;
          // The kept row equals the live one (the exposure is the same number).
          if (kept) {
            std::vector<std::uint8_t> live(plain.size());
            r.out = live.data();
            RunImage(r, p);
            EXPECT_EQ(live, plain) << what;
          }
          for (const std::uint8_t b : plain) seen[b] = true;
        }
      }
    }
  }
  EXPECT_TRUE(seen[0] && seen[255]);  // both clamps were reached
  EXPECT_GT(std::count(seen.begin(), seen.end(), true), 50);
}

TEST(CameraDevelopPasses, OnePassEqualsSeparatePassesForLineScanBands) {
  const Scene scene = DefaultScene();
  for (const bool two_cameras : {false, true}) {
    const Rig rig = SmallRig(two_cameras, 320, 256);
    RenderSettings s;
    s.noise_scale = 20.0;
    for (const int band_rows : {1, 2, 3, 9}) {
      const std::string what = (two_cameras ? "two cameras, " : "one camera, ") + std::to_string(band_rows) + " rows";
      const Frame one_pass = RenderLineScanBand(scene, rig, s, 37.5, band_rows);
      ASSERT_EQ(one_pass.height, band_rows) << what;
      Frame separate;
      {
        SeparatePassesScope scope;
        separate = RenderLineScanBand(scene, rig, s, 37.5, band_rows);
      }
      ExpectSameMaps(one_pass, separate, what);
    }
  }
}

// Outlier removal looks at the rows above and below: a lone point far in
// front of the wall goes, its neighbours on the wall stay; the same in one
// pass and map by map.
TEST(CameraDevelopPasses, OutlierRemovalDropsALonePoint) {
  const Rig rig = SmallRig(false, 64, 48);
  const Intrinsics& in = rig.cameras[0].intrinsics;
  const int pu = 32, pv = 24;
  const size_t lone = static_cast<size_t>(pv) * in.width + pu;
  Scene scene;
  Shape wall;
  wall.kind = ShapeKind::Plane;
  wall.world_from_object.translation() = rig.cameras[0].world_from_camera * Eigen::Vector3d(0, 0, 600);
  wall.world_from_object.linear() = rig.cameras[0].world_from_camera.linear();
  scene.shapes.push_back(wall);
  // A bead on the ray of one pixel, smaller than the pixel's neighbours' spacing.
  Shape bead;
  bead.kind = ShapeKind::Sphere;
  bead.radius = 0.25 * 400.0 / in.fx;
  bead.world_from_object.translation() =
      rig.cameras[0].world_from_camera * (Eigen::Vector3d((pu - in.cx) / in.fx, (pv - in.cy) / in.fy, 1.0) * 400.0);
  scene.shapes.push_back(bead);
  for (const bool separate : {false, true}) {
    UseSeparatePassesForTesting(separate);
    RenderSettings s;
    s.noise_scale = 0.0;
    s.auto_noise_removal = false;
    const Frame kept = Render(scene, rig, s);
    s.auto_noise_removal = true;
    const Frame removed = Render(scene, rig, s);
    UseSeparatePassesForTesting(false);
    const std::string what = separate ? "map by map" : "one pass";
    ASSERT_TRUE(Valid(kept, lone)) << what;
    EXPECT_NEAR(kept.depth[lone], 400.0 - bead.radius, 0.05) << what;
    EXPECT_FALSE(Valid(removed, lone)) << what;
    EXPECT_EQ(removed.confidence[lone], 0.0) << what;
    for (const int du : {-1, 1}) {
      EXPECT_TRUE(Valid(removed, lone + du)) << what;
      EXPECT_TRUE(Valid(removed, lone + du * in.width)) << what;
    }
    EXPECT_GE(removed.valid_points, kept.valid_points - 8) << what;
    EXPECT_LT(removed.valid_points, kept.valid_points) << what;
  }
}

}  // namespace

// The copy of a developed row to the maps, with the row placed at every
// 8-byte step around the destination (modulo 4 KiB; close behind it the copy
// goes through a buffer of its own), for lengths around a page: every value
// arrives bit for bit (NaN payloads included) and nothing past the row is
// touched.
TEST(CameraDevelopPasses, RowCopyToTheMapsIsExactAtEveryPlacement) {
  using oxl::camera::render::FinishStreaming;
  using oxl::camera::render::StreamDoubles;
  constexpr size_t kPage = 4096 / sizeof(double);
  std::vector<double> from_area(4 * kPage), to_area(4 * kPage);
  double* const to = to_area.data() + kPage + 3;  // not 16-byte aligned: the first value is stored plainly
  std::mt19937_64 random(7);
  const double guard = -12345.0;
  for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, kPage - 1, kPage, kPage + 5, 3 * kPage / 2}) {
    for (std::ptrdiff_t shift = -64; shift <= 64; ++shift) {  // in doubles: -512 .. +512 bytes
      // `from` lies `shift` doubles behind `to` modulo a page.
      const std::ptrdiff_t page = static_cast<std::ptrdiff_t>(kPage);
      const std::ptrdiff_t at = (static_cast<std::ptrdiff_t>(to - to_area.data()) - shift) % page;
      double* const from = from_area.data() + kPage + at;
      for (size_t i = 0; i < n; ++i) {
        const std::uint64_t bits = random();
        std::memcpy(&from[i], &bits, sizeof bits);  // any bits, NaNs with payloads among them
      }
      std::fill(to_area.begin(), to_area.end(), guard);
      StreamDoubles(to, from, n);
      FinishStreaming();
      ASSERT_EQ(std::memcmp(to, from, n * sizeof(double)), 0) << "n " << n << ", shift " << shift * 8 << " B";
      ASSERT_TRUE(std::all_of(to_area.data(), to, [&](double v) { return v == guard; }));
      ASSERT_TRUE(std::all_of(to + n, to_area.data() + to_area.size(), [&](double v) { return v == guard; }))
          << "n " << n << ", shift " << shift * 8 << " B";
    }
  }
}
