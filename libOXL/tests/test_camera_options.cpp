// Capture settings of the rendering engine and their effects.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <set>

#include "test_camera_support.h"

using namespace camera_test;

namespace {

// Averages over the raw image values, so a colour frame would mix its channels. The 0.0 start
// value makes accumulate add in double. An empty image gives 0.0 / 0, which is NaN, so call this
// only on frames rendered with 2D enabled.
double MeanImage(const Frame& f) {
  const auto& img = f.images[static_cast<size_t>(f.reference_camera)];
  return std::accumulate(img.begin(), img.end(), 0.0) / static_cast<double>(img.size());
}

// Counts values at the 8-bit ceiling of 255. On a colour image that would be channel values, not
// pixels.
int Saturated(const Frame& f) {
  const auto& img = f.images[static_cast<size_t>(f.reference_camera)];
  return static_cast<int>(std::count(img.begin(), img.end(), 255));
}

// Root mean square distance of the valid points from the scene's surfaces.
double Residual(const Scene& scene, const Rig& rig, const Frame& f) {
  // The points are taken to be in the reference camera's frame. A frame rendered with a custom
  // transform or another coordinate camera would be measured against displaced surfaces, so the
  // cases that call this leave both settings alone.
  const Eigen::Isometry3d wfc = rig.cameras[static_cast<size_t>(f.reference_camera)].world_from_camera;
  double sum = 0.0;
  int n = 0;
  for (size_t i = 0; i < f.depth.size(); ++i) {
    if (!Valid(f, i)) continue;
    const double d = NearestShape(scene, wfc * Point(f, i)).second;
    sum += d * d;
    ++n;
  }
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. With
  // n at 0 the failure is already recorded here, and the 0.0 returned below only avoids the
  // division.
  EXPECT_GT(n, 100) << "too few valid points to measure a residual";
  return n ? std::sqrt(sum / n) : 0.0;
}

// One row of the option table: set changes a fresh copy of the base settings, and check compares
// the resulting frame with the base frame. The scene and rig are passed on so that a check can
// measure residuals or render further frames for comparison.
struct OptionCase {
  const char* name;
  std::function<void(RenderSettings&)> set;
  // Checks the frame against the one made with the base settings.
  std::function<void(const Frame& base, const Frame& f, const Scene&, const Rig&)> check;
};

// Starting point of the base frame and of the table's cases. The fixed seed makes the noise
// repeatable, which the bit-for-bit and per-pixel comparisons below depend on.
RenderSettings Base() {
  RenderSettings s;
  s.seed = 11;
  s.noise_scale = 5.0;  // visible noise, so that filters have something to do
  return s;
}

// The table is built on the first call and then shared by reference. Entries hold no state and do
// not depend on each other, so their order is free.
const std::vector<OptionCase>& Cases() {
  static const std::vector<OptionCase> cases = {
      {"roi blanks the points outside it",
       [](RenderSettings& s) { s.roi = {80, 60, 100, 90}; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         int inside = 0;
         for (int v = 0; v < f.height; ++v)
           for (int u = 0; u < f.width; ++u) {
             const size_t i = static_cast<size_t>(v) * f.width + u;
             // The region is x, y, width, height with exclusive far edges: columns 80 to 80 + 100
             // - 1 = 179 and rows 60 to 60 + 90 - 1 = 149.
             const bool in_roi = u >= 80 && u < 180 && v >= 60 && v < 150;
             if (!in_roi) { EXPECT_FALSE(Valid(f, i)); }
             // Inside the region validity must match the base frame exactly, including at its
             // border, so cropping may not change which neighbours the filters see.
             if (in_roi) { EXPECT_EQ(Valid(f, i), Valid(base, i)); }
             inside += Valid(f, i);
           }
         // Keeps the test from passing on an empty frame; the region has 100 * 90 = 9000 pixels.
         EXPECT_GT(inside, 1000);
         EXPECT_EQ(f.images[0], base.images[0]);  // the image stays whole
       }},
      {"truncation keeps depths within the range",
       [](RenderSettings& s) {
         s.truncate_z_min = 600.0;
         s.truncate_z_max = 700.0;
       },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         for (size_t i = 0; i < f.depth.size(); ++i)
           if (Valid(f, i)) {
             EXPECT_GE(f.depth[i], 600.0);
             EXPECT_LE(f.depth[i], 700.0);
           }
         // The two counts together show that the range cut something away and still left a usable
         // surface. The loop alone would pass with no valid points.
         EXPECT_GT(f.valid_points, 1000);
         EXPECT_LT(f.valid_points, base.valid_points);
       }},
      {"confidence threshold drops weak points",
       [](RenderSettings& s) { s.confidence_threshold = 0.75; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         for (size_t i = 0; i < f.depth.size(); ++i) {
           if (Valid(f, i)) { EXPECT_GE(f.confidence[i], 0.75); }
           // A dropped point must also have its confidence cleared, so no stale value below the
           // threshold stays in the buffer.
           if (!Valid(f, i)) { EXPECT_EQ(f.confidence[i], 0.0); }
         }
         EXPECT_GT(f.valid_points, 0);
         EXPECT_LT(f.valid_points, base.valid_points);
       }},
      {"contrast threshold drops dim points",
       [](RenderSettings& s) { s.contrast_threshold = 80; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         EXPECT_GT(f.valid_points, 0);
         EXPECT_LT(f.valid_points, base.valid_points);
       }},
      {"short 3D exposure loses dark and far surfaces",
       [](RenderSettings& s) { s.exposure_3d.exposure_ms = 0.5; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         // At least a tenth of the points has to go: from a base of 20000, fewer than 18000 may
         // remain.
         EXPECT_LT(f.valid_points, base.valid_points * 9 / 10);
       }},
      {"overexposure loses bright near surfaces",
       [](RenderSettings& s) {
         s.exposure_3d.exposure_ms = 100.0;
         s.exposure_3d.gain_db = 6.0;
       },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         EXPECT_LT(f.valid_points, base.valid_points * 9 / 10);
       }},
      {"HDR combines exposures",
       [](RenderSettings& s) {
         // A demanding contrast threshold: the short exposure loses the dim
         // table, the long one overexposes the bright board.
         s.contrast_threshold = 40;
         // The first number of an entry is the exposure in ms and the last its scan count. The
         // same 3 ms and 60 ms are rendered singly in the check, so change both places together.
         s.hdr_3d = {{3.0, 0.0, 1.0, 240, 1}, {60.0, 0.0, 1.0, 240, 1}};
       },
       [](const Frame& base, const Frame& f, const Scene& scene, const Rig& rig) {
         RenderSettings low = Base(), high = Base();
         // Same threshold as in the setting above; otherwise the single exposures would be judged
         // more or less strictly than the merged frame.
         low.contrast_threshold = high.contrast_threshold = 40;
         low.exposure_3d.exposure_ms = 3.0;
         high.exposure_3d.exposure_ms = 60.0;
         const Frame a = Render(scene, rig, low), b = Render(scene, rig, high);
         // The merged frame has to cover the union: a pixel measured by either exposure may not be
         // lost in the merge.
         for (size_t i = 0; i < f.depth.size(); ++i)
           if (Valid(a, i) || Valid(b, i)) { EXPECT_TRUE(Valid(f, i)); }
         // Strictly more than the better single exposure, so simply picking one of the two frames
         // would fail.
         EXPECT_GT(f.valid_points, std::max(a.valid_points, b.valid_points));
         (void)base;
       }},
      {"longer 2D exposure brightens the image",
       [](RenderSettings& s) { s.exposure_2d.exposure_ms = 22.0; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         EXPECT_GT(MeanImage(f), 1.5 * MeanImage(base));
         // The 2D exposure must leave the 3D result untouched down to the last bit, noise
         // included.
         EXPECT_TRUE(SameBits(f.points, base.points));
       }},
      {"2D gain brightens the image",
       [](RenderSettings& s) { s.exposure_2d.gain_db = 6.0; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         // 6 dB is an amplitude factor of 10^(6/20), about 2. The bound of 1.5 leaves room for
         // pixels that clip at 255 and so cannot double.
         EXPECT_GT(MeanImage(f), 1.5 * MeanImage(base));
       }},
      {"gamma above 1 brightens the mid tones",
       [](RenderSettings& s) { s.exposure_2d.gamma = 2.0; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         EXPECT_GT(MeanImage(f), 1.2 * MeanImage(base));
       }},
      {"lower projector brightness darkens the image",
       [](RenderSettings& s) { s.exposure_2d.brightness = 60; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         EXPECT_LT(MeanImage(f), 0.7 * MeanImage(base));
       }},
      {"2D without the projector is darker",
       [](RenderSettings& s) { s.projector_for_2d = false; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         EXPECT_LT(MeanImage(f), 0.5 * MeanImage(base));
         // Some light has to remain without the projector; a black image would also satisfy the
         // upper bound.
         EXPECT_GT(MeanImage(f), 0.0);
       }},
      {"a huge exposure saturates at 255",
       [](RenderSettings& s) { s.exposure_2d.exposure_ms = 1000.0; },
       [](const Frame&, const Frame& f, const Scene&, const Rig&) {
         EXPECT_GT(Saturated(f), static_cast<int>(f.images[0].size() / 2));
       }},
      {"smoothness lowers the noise",
       [](RenderSettings& s) { s.smoothness = Smoothness::Strong; },
       [](const Frame& base, const Frame& f, const Scene& scene, const Rig& rig) {
         EXPECT_LT(Residual(scene, rig, f), 0.7 * Residual(scene, rig, base));
         // Guards against a filter that lowers the residual merely by discarding the noisy points:
         // over nine tenths of them must survive.
         EXPECT_GT(f.valid_points, base.valid_points * 9 / 10);
       }},
      {"bilateral filter lowers the noise",
       [](RenderSettings& s) { s.bilateral_kernel = 7; },
       [](const Frame& base, const Frame& f, const Scene& scene, const Rig& rig) {
         EXPECT_LT(Residual(scene, rig, f), 0.7 * Residual(scene, rig, base));
       }},
      {"more scans lower the noise",
       [](RenderSettings& s) { s.exposure_3d.scan_times = 4; },
       [](const Frame& base, const Frame& f, const Scene& scene, const Rig& rig) {
         // Averaging n independent scans divides the noise by sqrt(n), so 4 scans give 1 / 2 =
         // 0.5. The tolerance accepts 0.4 to 0.6.
         EXPECT_NEAR(Residual(scene, rig, f) / Residual(scene, rig, base), 0.5, 0.1);
         // Four scans cost four times the capture time, the price of the halved noise.
         EXPECT_EQ(f.capture_time_factor, 4.0);
       }},
      {"fast mode is noisier and quicker",
       [](RenderSettings& s) { s.capture_mode = OXL::CaptureMode_Fast; },
       [](const Frame& base, const Frame& f, const Scene& scene, const Rig& rig) {
         EXPECT_GT(Residual(scene, rig, f), 1.3 * Residual(scene, rig, base));
         EXPECT_LT(f.capture_time_factor, base.capture_time_factor);
       }},
      {"downsampling keeps one point per cell",
       [](RenderSettings& s) { s.downsample_distance = 10.0; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         EXPECT_LT(f.valid_points, base.valid_points / 4);
         EXPECT_GT(f.valid_points, 100);
         std::set<std::array<long, 3>> cells;
         for (size_t i = 0; i < f.depth.size(); ++i) {
           if (!Valid(f, i)) continue;
           // Cells are cubes of 10 units a side, matching the distance set above. The floor
           // matters for negative coordinates: -0.5 and 0.5 go to cells -1 and 0, while truncation
           // would put both in cell 0 and report a false duplicate.
           const std::array<long, 3> cell = {std::lround(std::floor(f.points[3 * i] / 10.0)),
                                             std::lround(std::floor(f.points[3 * i + 1] / 10.0)),
                                             std::lround(std::floor(f.points[3 * i + 2] / 10.0))};
           // insert reports false in second when the cell is already taken, which means two points
           // were kept in one cell.
           EXPECT_TRUE(cells.insert(cell).second);
           // The survivor must be one of the original points at its original pixel, not an average
           // of its cell.
           EXPECT_EQ(Point(f, i), Point(base, i));  // kept points are not moved
         }
       }},
      {"manual noise removal with a tight distance drops most points",
       [](RenderSettings& s) {
         s.noise_removal_distance = 0.05;
         s.noise_removal_points = 10;
       },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         EXPECT_LT(f.valid_points, base.valid_points / 2);
       }},
      {"automatic noise removal off keeps every point",
       [](RenderSettings& s) { s.auto_noise_removal = false; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         // Equality is allowed, because the filter may find nothing to remove in this scene. The
         // loop below then checks that the base points are a subset, which the counts alone cannot
         // show.
         EXPECT_GE(f.valid_points, base.valid_points);
         for (size_t i = 0; i < f.depth.size(); ++i)
           if (Valid(base, i)) { EXPECT_TRUE(Valid(f, i)); }
       }},
      {"edge removal drops points beside depth jumps",
       [](RenderSettings& s) { s.edge_removal_pixels = 3; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         EXPECT_LT(f.valid_points, base.valid_points);
         EXPECT_GT(f.valid_points, base.valid_points * 3 / 4);
         // Edge removal may only take points away. The exact set it takes is checked in the last
         // test of this file.
         for (size_t i = 0; i < f.depth.size(); ++i)
           if (Valid(f, i)) { EXPECT_TRUE(Valid(base, i)); }
       }},
      {"custom transform maps the points",
       [](RenderSettings& s) {
         Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
         // The axis is normalised because AngleAxisd expects a unit vector. Writing the
         // translation directly afterwards gives p' = R p + t, with the offset itself not rotated.
         t.rotate(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()));
         t.translation() = Eigen::Vector3d(10, -20, 300);
         s.custom_transform = t.matrix();
         s.calc_normals = true;
       },
       [](const Frame& base, const Frame& f, const Scene& scene, const Rig& rig) {
         // Base() does not ask for normals, so the comparison needs its own untransformed frame
         // that has them.
         RenderSettings plain = Base();
         plain.calc_normals = true;
         const Frame ref = Render(scene, rig, plain);
         // Has to repeat the transform from the setting above, number for number.
         Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
         t.rotate(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()));
         t.translation() = Eigen::Vector3d(10, -20, 300);
         int n = 0;
         for (size_t i = 0; i < f.depth.size(); ++i) {
           if (!Valid(ref, i)) continue;
           // A failure here returns from this lambda only, so the remaining options are still
           // tested.
           ASSERT_TRUE(Valid(f, i));
           EXPECT_LT((Point(f, i) - t * Point(ref, i)).norm(), 1e-9);
           // Depth follows the transform as well: it is the z of the mapped point, no longer the
           // distance along the camera's axis. Points are stored as x, y, z triples, hence 3 * i +
           // 2.
           EXPECT_EQ(f.depth[i], f.points[3 * i + 2]);
           const Eigen::Vector3d n0(ref.normals[3 * i], ref.normals[3 * i + 1], ref.normals[3 * i + 2]);
           const Eigen::Vector3d n1(f.normals[3 * i], f.normals[3 * i + 1], f.normals[3 * i + 2]);
           // Normals are directions, so only the rotation applies to them; adding the translation
           // would spoil their length and heading.
           EXPECT_LT((n1 - t.linear() * n0).norm(), 1e-9);
           ++n;
         }
         EXPECT_GT(n, 1000);
         (void)base;
       }},
      {"no 2D: points only",
       [](RenderSettings& s) { s.enable_2d = false; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         // The image list keeps its entry for the camera, but the entry holds no values.
         EXPECT_TRUE(f.images[0].empty());
         EXPECT_TRUE(SameBits(f.points, base.points));
       }},
      {"no 3D: image only",
       [](RenderSettings& s) { s.enable_3d = false; },
       [](const Frame& base, const Frame& f, const Scene&, const Rig&) {
         EXPECT_TRUE(f.points.empty());
         EXPECT_TRUE(f.depth.empty());
         EXPECT_EQ(f.images[0], base.images[0]);
       }},
  };
  return cases;
}

}  // namespace

// Renders the base frame once and holds it against one frame per option, so that a difference can
// be put down to that option alone.
TEST(CameraOptions, EachOptionHasItsEffect) {
  const Scene scene = DefaultScene();
  const Rig rig = SmallRig(false);
  const Frame base = Render(scene, rig, Base());
  // Many checks compare against a fraction of this count and would mean little on a nearly empty
  // base frame.
  ASSERT_GT(base.valid_points, 10000);
  for (const OptionCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Starts afresh for each case; reusing the settings would let one option leak into the next.
    RenderSettings s = Base();
    c.set(s);
    const Frame f = Render(scene, rig, s);
    // The checks use one pixel index for both frames, which needs equal widths. Unlike an ASSERT
    // inside a check, a failure here ends the whole test.
    ASSERT_EQ(f.width, base.width);
    // The reported count has to agree with the buffers once the filters have run. The image-only
    // case has no depth buffer and is skipped.
    if (!f.depth.empty()) { ASSERT_EQ(f.valid_points, CountValid(f)); }
    c.check(base, f, scene, rig);
  }
}

TEST(CameraOptions, CaptureModesTradeNoiseForTime) {
  const Rig rig = SmallRig(false);
  const OXL::CaptureMode modes[] = {OXL::CaptureMode_Fast, OXL::CaptureMode_Normal, OXL::CaptureMode_Ultra};
  // Infinity and zero let the first mode pass both comparisons. After that each mode must be
  // strictly less noisy and strictly slower than the one before, so the order of the array
  // matters.
  double last_sigma = std::numeric_limits<double>::infinity(), last_time = 0.0;
  for (const auto mode : modes) {
    RenderSettings s;
    s.capture_mode = mode;
    const double sigma = DepthNoiseSigma(rig, s, 600.0), time = CaptureTimeFactor(s);
    EXPECT_LT(sigma, last_sigma);
    EXPECT_GT(time, last_time);
    last_sigma = sigma;
    last_time = time;
  }
  RenderSettings hdr;
  hdr.hdr_3d = {{5, 0, 1, 240, 2}, {20, 0, 1, 240, 3}};
  // The time factor adds up the scans of the HDR exposures: 2 + 3 = 5.
  EXPECT_EQ(CaptureTimeFactor(hdr), 5.0);
  RenderSettings exact;
  exact.noise_scale = 0.0;
  // Exactly zero, not just small: the tests that render with noise_scale 0 compare ideal geometry.
  EXPECT_EQ(DepthNoiseSigma(rig, exact, 600.0), 0.0);
}

TEST(CameraOptions, TwoCameraRigsGivePointsInTheChosenCamera) {
  const Scene scene = DefaultScene();
  const Rig rig = SmallRig(true);
  RenderSettings left;
  left.noise_scale = 0.0;
  RenderSettings right = left;
  // Only the frame the coordinates are expressed in changes; the pixel grid still belongs to
  // camera 0. That is why index i names the same surface point in both frames below.
  right.coordinate_camera = 1;
  const Frame a = Render(scene, rig, left), b = Render(scene, rig, right);
  // Goes from the left camera to the world and from there into the right camera:
  // inverse(world_from_right) * world_from_left.
  const Eigen::Isometry3d right_from_left = rig.cameras[1].world_from_camera.inverse() * rig.cameras[0].world_from_camera;
  int n = 0;
  for (size_t i = 0; i < a.depth.size(); ++i) {
    if (!Valid(a, i)) continue;
    EXPECT_LT((Point(b, i) - right_from_left * Point(a, i)).norm(), 1e-9);
    ++n;
  }
  EXPECT_GT(n, 1000);
  // The right camera's own grid: its points reproject to its pixels.
  RenderSettings own = left;
  own.reference_camera = 1;
  const Frame c = Render(scene, rig, own);
  EXPECT_EQ(c.reference_camera, 1);
  EXPECT_TRUE(c.correspondence.empty());
  int reprojected = 0;
  // Sampling one pixel in 31 keeps the loop short, and as the width is no multiple of 31 the
  // sampled columns shift from row to row.
  for (size_t i = 0; i < c.depth.size(); i += 31) {
    if (!Valid(c, i)) continue;
    const Eigen::Vector2d px = rig.cameras[1].intrinsics.Project(Point(c, i));
    // The column is i % width, and whole pixel coordinates stand for the sample position itself,
    // without a half-pixel offset.
    EXPECT_NEAR(px.x(), static_cast<double>(i % c.width), 1e-3);
    ++reprojected;
  }
  // At least a quarter of the samples must be valid, or the loop would have proved little.
  EXPECT_GT(reprojected, static_cast<int>(c.depth.size() / 31 / 4));
  // Both images on request, each its own camera's view.
  RenderSettings both = left;
  both.images_all_cameras = true;
  const Frame d = Render(scene, rig, both);
  ASSERT_EQ(d.images.size(), 2u);
  EXPECT_EQ(d.images[1], Render2D(scene, rig, both, 1));
  EXPECT_EQ(d.images[0], Render2D(scene, rig, both, 0));
  // Rules out the same view being delivered twice.
  EXPECT_NE(d.images[0], d.images[1]);
}

TEST(CameraOptions, ColourRigsGiveBgrImages) {
  Scene scene;
  Shape wall;
  wall.kind = ShapeKind::Plane;
  wall.world_from_object.translation() = Eigen::Vector3d(0, 0, 600);
  // Given as red, green, blue, the reverse of the channel order in the image.
  wall.colour = {0.9, 0.2, 0.1};  // red
  scene.shapes.push_back(wall);
  RenderSettings s;
  s.noise_scale = 0.0;
  const Frame colour = Render(scene, SmallRig(false, 320, 256, true), s);
  ASSERT_EQ(colour.channels, 3);
  ASSERT_EQ(colour.images[0].size(), 320u * 256u * 3u);
  // Offset of the middle pixel's first channel: (128 * 320 + 160) * 3 = 123360, with blue, green
  // and red at +0, +1 and +2.
  const size_t centre = (128u * 320u + 160u) * 3u;
  // The wall reflects nine times as much red as blue, so a factor of 2 is a loose bound that still
  // fails if the channels are swapped.
  EXPECT_GT(colour.images[0][centre + 2], 2 * colour.images[0][centre]);  // R over B
  EXPECT_GT(colour.images[0][centre + 1], colour.images[0][centre]);      // G over B
  const Frame mono = Render(scene, SmallRig(false), s);
  ASSERT_EQ(mono.channels, 1);
  EXPECT_EQ(mono.images[0].size(), 320u * 256u);
}

// Sets options to distinctive values and reads them back from the settings, so a field that is
// dropped or crossed with another shows up. The float values, such as 1.5f, are exact in binary
// and can be compared with EXPECT_EQ after widening.
TEST(CameraOptions, DeviceOptionsMapToSettings) {
  OXL::X1::CaptureOptions x1;
  x1.exposure_time_3d = 20;
  x1.gain_3d = 3.0f;
  x1.exposure_time_2d = 7;
  x1.gamma_2d = 1.5f;
  x1.projector_brightness = 120;
  x1.hdr_exposure_times = 3;
  x1.scan_times = 2;
  x1.capture_mode = OXL::CaptureMode_Ultra;
  x1.calc_normal = true;
  x1.roi = {1, 2, 30, 40};
  x1.truncate_z_min = 100.0;
  x1.truncate_z_max = 800.0;
  x1.confidence_threshold = 0.25;
  x1.smoothness = OXL::SmoothnessLevel_Weak;
  x1.downsample_distance = 2.5;
  x1.enable_2d_in_capture = false;
  x1.use_projector_capturing_2d_image = false;
  const RenderSettings a = SettingsFromOptions(x1, 1);
  EXPECT_EQ(a.reference_camera, 1);
  EXPECT_FALSE(a.require_all_cameras);
  EXPECT_EQ(a.exposure_3d.exposure_ms, 20.0);
  EXPECT_EQ(a.exposure_3d.gain_db, 3.0);
  EXPECT_EQ(a.exposure_3d.brightness, 120);
  EXPECT_EQ(a.exposure_3d.scan_times, 2);
  EXPECT_EQ(a.exposure_2d.exposure_ms, 7.0);
  EXPECT_EQ(a.exposure_2d.gamma, 1.5);
  ASSERT_EQ(a.hdr_3d.size(), 3u);
  // The option is only a number of exposures; the times come from a preset list, whose third entry
  // is 50 ms.
  EXPECT_EQ(a.hdr_3d[2].exposure_ms, 50.0);
  EXPECT_EQ(a.capture_mode, OXL::CaptureMode_Ultra);
  EXPECT_TRUE(a.calc_normals);
  EXPECT_EQ(a.roi.height, 40);
  EXPECT_EQ(a.truncate_z_max, 800.0);
  EXPECT_EQ(a.confidence_threshold, 0.25);
  EXPECT_EQ(a.smoothness, Smoothness::Weak);
  EXPECT_EQ(a.downsample_distance, 2.5);
  EXPECT_FALSE(a.enable_2d);
  EXPECT_FALSE(a.projector_for_2d);

  OXL::X2::CaptureOptions x2;
  x2.transform_to_camera = OXL::CameraID_Right;
  x2.projector_color = OXL::ProjectorColor_Red;
  x2.hdr_exposure_times = 1;  // one exposure is no HDR
  x2.bilateral_filter_kernal_size = 5;
  x2.edge_noise_reduction_threshold = 0;
  const RenderSettings b = SettingsFromOptions(x2);
  // Choosing the right camera moves the coordinates only; the pixel grid stays with camera 0.
  EXPECT_EQ(b.reference_camera, 0);
  EXPECT_EQ(b.coordinate_camera, 1);
  EXPECT_TRUE(b.require_all_cameras);
  EXPECT_TRUE(b.images_all_cameras);
  EXPECT_EQ(b.projector_colour, OXL::ProjectorColor_Red);
  EXPECT_TRUE(b.hdr_3d.empty());
  EXPECT_EQ(b.bilateral_kernel, 5);
  EXPECT_EQ(b.edge_removal_pixels, 0);
}

// Edge removal drops exactly the points within n pixels (a square window)
// of a depth jump: a pixel and its right or lower neighbour, both measured,
// whose depths differ by more than max(2 mm, 20 z / fx) of the pixel's own z.
TEST(CameraOptions, EdgeRemovalDropsExactlyThePointsNearAJump) {
  const Scene scene = DefaultScene();
  for (const int width : {320, 333}) {
    const Rig rig = SmallRig(false, width, 240);
    const double fx = rig.cameras[0].intrinsics.fx;
    for (const int n : {1, 3}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", n " + std::to_string(n));
      RenderSettings s = Base();
      s.auto_noise_removal = false;  // (it runs after edge removal and would drop more)
      const Frame base = Render(scene, rig, s);
      s.edge_removal_pixels = n;
      const Frame f = Render(scene, rig, s);
      const int w = base.width, h = base.height;
      // Jumps are read from the frame without edge removal. The filtered frame already lacks the
      // pixels beside them.
      const auto z = [&](int u, int v) { return base.depth[static_cast<size_t>(v) * w + u]; };
      std::vector<char> jump(static_cast<size_t>(w) * h, 0);
      for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u) {
          // NaN marks a pixel without a measurement. A hole is no jump, so neither this pixel nor
          // a neighbour may be NaN in the comparisons below.
          if (std::isnan(z(u, v))) continue;
          // With z = 600 and fx = 300 the limit is 20 * 600 / 300 = 40 mm. The floor of 2 mm takes
          // over only when z is below fx / 10.
          const double limit = std::max(2.0, 20.0 * z(u, v) / fx);
          // Both sides of the jump are marked. Looking only right and down visits each pair once,
          // and the limit comes from the left or upper pixel, so scanning the other way could give
          // a different answer near the limit.
          if (u + 1 < w && !std::isnan(z(u + 1, v)) && std::abs(z(u + 1, v) - z(u, v)) > limit)
            jump[static_cast<size_t>(v) * w + u] = jump[static_cast<size_t>(v) * w + u + 1] = 1;
          if (v + 1 < h && !std::isnan(z(u, v + 1)) && std::abs(z(u, v + 1) - z(u, v)) > limit)
            jump[static_cast<size_t>(v) * w + u] = jump[static_cast<size_t>(v + 1) * w + u] = 1;
        }
      int dropped = 0;
      for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u) {
          bool near = false;
          // Searches a square of 2n + 1 pixels a side, 3 for n = 1 and 7 for n = 3, and stops at
          // the first marked pixel.
          for (int dv = -n; dv <= n && !near; ++dv)
            for (int du = -n; du <= n && !near; ++du) {
              const int uu = u + du, vv = v + dv;
              // The range tests must come before the lookup: at column 0 with du = -1 the index
              // would otherwise fall in the previous row or before the buffer.
              near = uu >= 0 && uu < w && vv >= 0 && vv < h && jump[static_cast<size_t>(vv) * w + uu];
            }
          const size_t i = static_cast<size_t>(v) * w + u;
          const bool expected = Valid(base, i) && !near;
          ASSERT_EQ(Valid(f, i), expected) << "pixel " << u << ", " << v;
          // Points that stay keep their exact depth. The comparison is limited to them because NaN
          // never equals NaN.
          if (expected) { ASSERT_EQ(f.depth[i], base.depth[i]); }
          dropped += Valid(base, i) && near;
        }
      EXPECT_GT(dropped, 100);  // the scene has jumps
    }
  }
}
