// Renders that reuse a RenderCache: the same results as fresh renders, the
// geometry traced once and traced anew when the scene or rig changes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "test_camera_support.h"

using namespace camera_test;

namespace {

// Maps and pattern data, bit for bit.
void ExpectSameFrame(const Frame& a, const Frame& b, const std::string& what) {
  ExpectSameMaps(a, b, what);
  // ASSERT, since the loop indexes both lists with the size of the first.
  ASSERT_EQ(a.patterns.size(), b.patterns.size()) << what;
  for (size_t c = 0; c < a.patterns.size(); ++c) {
    // The columns are compared by their bits, so a NaN equals the same NaN, which == would deny.
    EXPECT_TRUE(SameBits(a.patterns[c].column, b.patterns[c].column))
        << what;
    EXPECT_EQ(a.patterns[c].offset, b.patterns[c].offset) << what;
    EXPECT_EQ(a.patterns[c].modulation, b.patterns[c].modulation) << what;
  }
}

// One option set with the rig it needs: the two flags choose the rig, and `set` changes settings
// that start from the defaults.
struct CachedOptionCase {
  const char* name;
  bool two_cameras;
  bool colour;
  std::function<void(RenderSettings&)> set;
};

const std::vector<CachedOptionCase>& OptionCases() {
  static const std::vector<CachedOptionCase> cases = {
      {"defaults", false, false, [](RenderSettings&) {}},
      {"exact", false, false, [](RenderSettings& s) { s.noise_scale = 0.0; }},
      {"normals", false, false, [](RenderSettings& s) { s.calc_normals = true; }},
      {"roi and thresholds", false, false,
       [](RenderSettings& s) {
         s.roi = {40, 30, 200, 150};
         s.confidence_threshold = 0.4;
         s.contrast_threshold = 20;
       }},
      {"hdr", false, false,
       [](RenderSettings& s) {
         s.hdr_3d = {{3.0, 0.0, 1.0, 240, 1}, {30.0, 6.0, 1.0, 240, 2}};
       }},
      {"filters", false, false,
       [](RenderSettings& s) {
         s.smoothness = Smoothness::Strong;
         s.bilateral_kernel = 5;
         s.edge_removal_pixels = 2;
       }},
      {"manual noise removal and downsampling", false, false,
       [](RenderSettings& s) {
         s.noise_removal_distance = 3.0;
         s.noise_removal_points = 6;
         s.downsample_distance = 2.0;
       }},
      {"transform and truncation", false, false,
       [](RenderSettings& s) {
         // Sets the last column of the transform, its translation; the rotation part stays as it
         // was.
         s.custom_transform.block<3, 1>(0, 3) = Eigen::Vector3d(10, -20, 30);
         s.truncate_z_min = 500.0;
         s.truncate_z_max = 800.0;
       }},
      {"colour, 2D gamma and no projector", false, true,
       [](RenderSettings& s) {
         s.exposure_2d.gamma = 2.0;
         s.projector_for_2d = false;
       }},
      {"two cameras, both images, all cameras required", true, false,
       [](RenderSettings& s) {
         s.images_all_cameras = true;
         s.require_all_cameras = true;
       }},
      {"two cameras, right camera's frame, red light", true, true,
       [](RenderSettings& s) {
         s.coordinate_camera = 1;
         s.projector_colour = OXL::ProjectorColor_Red;
         s.calc_normals = true;
       }},
      {"two cameras, reference camera 1", true, false, [](RenderSettings& s) { s.reference_camera = 1; }},
      {"2D only", true, false, [](RenderSettings& s) { s.enable_3d = false; }},
  };
  return cases;
}

}  // namespace

// Goes through the four rigs (one or two cameras, mono or colour). On each, the option sets share
// one cache, so data kept for one set would show as a difference in the next if it were wrongly
// reused.
TEST(CameraCache, CachedRendersEqualFreshOnesForEveryOptionSet) {
  const Scene scene = DefaultScene();
  for (const bool two : {false, true}) {
    for (const bool colour : {false, true}) {
      const Rig rig = SmallRig(two, 256, 200, colour);
      RenderCache cache;  // one cache for all option sets of the rig
      for (const CachedOptionCase& c : OptionCases()) {
        // Each option set fits exactly one of the four rigs; eight of them run on the single mono
        // camera.
        if (c.two_cameras != two || c.colour != colour) continue;
        RenderSettings s;
        // The fresh and the cached renders need the same seed, as other noise would change the
        // bits.
        s.seed = 11;
        c.set(s);
        // The reference is rendered without the cache, so it neither fills it nor adds to its
        // trace count.
        const Frame fresh = Render(scene, rig, s);
        ExpectSameFrame(Render(scene, rig, s, &cache), fresh, std::string(c.name) + " (first use)");
        ExpectSameFrame(Render(scene, rig, s, &cache), fresh, std::string(c.name) + " (kept geometry)");
        // Guards against two empty frames passing as equal. Image bytes count too, because the
        // 2D-only set has no 3D points.
        ASSERT_GT(CountValid(fresh) + static_cast<int>(fresh.images[0].size()), 0) << c.name;
      }
      // Each camera's geometry was traced once for all option sets.
      EXPECT_GE(cache.Traces(), 1);
      // For the single mono camera, eight option sets rendered twice make 16 cached renders, with
      // at most 2 traces; a two-camera rig may have 3.
      EXPECT_LE(cache.Traces(), rig.CameraCount() + 1);  // + once more when the other camera's view was first needed
    }
  }
}

TEST(CameraCache, GeometryIsTracedAnewWhenTheSceneOrRigChanges) {
  RenderCache cache;
  Scene scene = DefaultScene();
  Rig rig = SmallRig(false);
  RenderSettings s;
  s.noise_scale = 0.0;
  Render(scene, rig, s, &cache);
  Render(scene, rig, s, &cache);
  // The second render met the same scene and rig, so it added no trace.
  EXPECT_EQ(cache.Traces(), 1);

  struct Change {
    const char* name;
    std::function<void(Scene&, Rig&)> apply;
  };
  // The changes pile up, as scene and rig are not reset between them. The new resolution replaces
  // the whole rig and so drops the changed focal length; the poses and the incidence limit then
  // apply to that new rig.
  const std::vector<Change> changes = {
      {"a shape moves", [](Scene& sc, Rig&) { sc.shapes[1].world_from_object.translation().x() += 15.0; }},
      {"a shape's colour", [](Scene& sc, Rig&) { sc.shapes[0].colour = Eigen::Vector3d(0.2, 0.9, 0.4); }},
      {"a shape is added", [](Scene& sc, Rig&) {
         Shape ball;
         ball.kind = ShapeKind::Sphere;
         ball.radius = 30.0;
         ball.world_from_object.translation() = Eigen::Vector3d(-60, 0, 450);
         sc.shapes.push_back(ball);
       }},
      {"focal length", [](Scene&, Rig& r) {
         // The intrinsics are edited in place, so Prepare runs again before the rig is rendered.
         r.cameras[0].intrinsics.fx *= 1.05;
         r.Prepare();
       }},
      {"resolution", [](Scene&, Rig& r) { r = SmallRig(false, 200, 160); }},
      {"camera pose", [](Scene&, Rig& r) { r.cameras[0].world_from_camera.translation().y() += 5.0; }},
      {"projector pose", [](Scene&, Rig& r) { r.projector.world_from_projector.translation().x() += 20.0; }},
      {"incidence limit", [](Scene&, Rig& r) { r.radiometry.max_incidence_deg = 40.0; }},
  };
  int traces = cache.Traces();
  for (const Change& c : changes) {
    c.apply(scene, rig);
    const Frame fresh = Render(scene, rig, s);
    ExpectSameFrame(Render(scene, rig, s, &cache), fresh, c.name);
    // Exactly one more trace per change: the count is 1 before the loop and 9 after its eight
    // changes. A missed change would leave it behind, and a needless trace would push it ahead.
    EXPECT_EQ(cache.Traces(), ++traces) << c.name;
    // The 2D image and pattern data of the same camera use the new geometry.
    EXPECT_EQ(Render2D(scene, rig, s, 0, &cache), Render2D(scene, rig, s, 0)) << c.name;
    // The cached 2D render found the geometry of the render before it and traced nothing.
    EXPECT_EQ(cache.Traces(), traces) << c.name;
  }
  cache.Clear();
  Render(scene, rig, s, &cache);
  // Clear drops the geometry but does not set the counter back: the count goes from 9 to 10.
  EXPECT_EQ(cache.Traces(), traces + 1);
}

TEST(CameraCache, RenderIntoFillsTheCallersArrays) {
  const Scene scene = DefaultScene();
  const Rig rig = SmallRig(true, 240, 180);
  RenderSettings s;
  s.images_all_cameras = true;
  s.calc_normals = true;
  // Makes the frame carry its pattern data, which the loop further down compares with data made
  // later from the cache.
  s.keep_pattern_data = true;
  const Frame frame = Render(scene, rig, s);
  const size_t n = static_cast<size_t>(frame.width) * frame.height;
  // The arrays start at 7, so an element that the render leaves unwritten shows as a difference.
  // For 240 x 180 pixels n is 43200: points and normals take 129600 doubles each, the
  // correspondence map 86400.
  std::vector<double> points(3 * n, 7.0), normals(3 * n, 7.0), depth(n, 7.0), confidence(n, 7.0), corr(2 * n, 7.0);
  std::vector<std::uint8_t> left(n, 7), right(n, 7);
  // The target holds bare pointers into these vectors, which must stay alive and keep their size
  // until the render is done.
  FrameTarget target;
  target.points = points.data();
  target.normals = normals.data();
  target.depth = depth.data();
  target.confidence = confidence.data();
  target.correspondence = corr.data();
  // One buffer per image, in the order that ImageCameras gives: camera 0, then camera 1.
  target.images = {left.data(), right.data()};
  RenderCache cache;
  const RenderSummary done = RenderInto(scene, rig, s, &cache, target);
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.width, frame.width);
  EXPECT_EQ(done.height, frame.height);
  EXPECT_EQ(done.valid_points, frame.valid_points);
  EXPECT_TRUE(done.correspondence);
  EXPECT_EQ(done.image_cameras, (std::vector<int>{0, 1}));
  EXPECT_EQ(ImageCameras(rig, s), done.image_cameras);
  EXPECT_TRUE(SameBits(points, frame.points));
  EXPECT_TRUE(SameBits(normals, frame.normals));
  EXPECT_TRUE(SameBits(depth, frame.depth));
  EXPECT_TRUE(SameBits(confidence, frame.confidence));
  EXPECT_TRUE(SameBits(corr, frame.correspondence));
  EXPECT_EQ(left, frame.images[0]);
  EXPECT_EQ(right, frame.images[1]);
  // The pattern data made later from the kept geometry equals the frame's.
  for (int cam = 0; cam < 2; ++cam) {
    const PatternData p = MakePatternData(scene, rig, s, cam, &cache);
    EXPECT_TRUE(SameBits(p.column, frame.patterns[cam].column));
    EXPECT_EQ(p.offset, frame.patterns[cam].offset);
    EXPECT_EQ(p.modulation, frame.patterns[cam].modulation);
  }
  // The rig has cameras 0 and 1, so index 2 names none and gives empty data instead of failing.
  EXPECT_TRUE(MakePatternData(scene, rig, s, 2, &cache).column.empty());

  // A 3D render into a target without its maps writes nothing.
  FrameTarget partial;
  partial.points = points.data();
  // The render above filled this array, so it gets its marker value back; the check below then
  // shows that the refused render left it alone.
  std::fill(points.begin(), points.end(), 7.0);
  EXPECT_FALSE(RenderInto(scene, rig, s, &cache, partial).ok);
  EXPECT_EQ(points, std::vector<double>(3 * n, 7.0));
  // A rig without cameras fails even when the target is complete.
  EXPECT_FALSE(RenderInto(scene, Rig{}, s, &cache, target).ok);
}

// A target's white balance is applied to colour images as their rows are
// developed: the same bytes as balancing the whole images afterwards, on
// every path an image takes (one pass with the maps, map by map, after
// anti-aliasing, the other camera's image), fresh and from what the cache
// keeps; mono images and unit gains are left as they are.
TEST(CameraCache, ImageGainsEqualBalancingTheWholeImagesAfterwards) {
  const Scene scene = DefaultScene();
  struct Case {
    const char* name;
    bool two_cameras, colour;
    std::function<void(RenderSettings&)> set;
    float gains[3];
  };
  const Case cases[] = {
      {"colour, one pass", false, true, [](RenderSettings&) {}, {0.8f, 1.0f, 1.3f}},
      {"colour, map by map", false, true, [](RenderSettings& s) { s.smoothness = Smoothness::Strong; },
       {0.8f, 1.0f, 1.3f}},
      {"colour, anti-aliased", false, true, [](RenderSettings& s) { s.antialias_2d = true; }, {1.7f, 0.6f, 1.0f}},
      {"colour, anti-aliased map by map", false, true,
       [](RenderSettings& s) {
         s.antialias_2d = true;
         s.bilateral_kernel = 5;
       },
       {1.7f, 0.6f, 1.0f}},
      {"colour, both cameras", true, true, [](RenderSettings& s) { s.images_all_cameras = true; },
       {0.8f, 1.2f, 2.5f}},
      {"colour, unit gains", false, true, [](RenderSettings&) {}, {1.0f, 1.0f, 1.0f}},
      {"mono", true, false, [](RenderSettings& s) { s.images_all_cameras = true; }, {0.5f, 2.0f, 1.5f}},
  };
  for (const Case& c : cases) {
    const Rig rig = SmallRig(c.two_cameras, 200, 150, c.colour);
    RenderSettings s;
    c.set(s);
    // 200 x 150 gives 30000 pixels: 30000 bytes for a mono image and 90000 for a colour one.
    const size_t n = 200 * 150, bytes = n * (c.colour ? 3 : 1);
    std::vector<double> points(3 * n), depth(n), confidence(n), corr(2 * n);
    // Taking the gains as a reference to an array of three keeps the length in the type, which
    // std::begin and std::end need.
    const auto render = [&](RenderCache* cache, const float (&gains)[3]) {
      // The 7s mark bytes that no render wrote. Each call has new images, while the map arrays are
      // shared and overwritten, as only the images are compared.
      std::vector<std::vector<std::uint8_t>> images(static_cast<size_t>(rig.CameraCount()),
                                                    std::vector<std::uint8_t>(bytes, 7));
      FrameTarget target;
      target.points = points.data();
      target.depth = depth.data();
      target.confidence = confidence.data();
      target.correspondence = corr.data();
      for (auto& image : images) target.images.push_back(image.data());
      std::copy(std::begin(gains), std::end(gains), target.image_gains);
      EXPECT_TRUE(RenderInto(scene, rig, s, cache, target).ok) << c.name;
      return images;
    };
    const float unit[3] = {1.0f, 1.0f, 1.0f};
    // The reference is a fresh render with gains of 1, balanced afterwards as a whole.
    std::vector<std::vector<std::uint8_t>> expected = render(nullptr, unit);
    ASSERT_EQ(expected.size(), c.two_cameras ? 2u : 1u);
    // Were the second camera's image never written, both sides would hold the same 7s and compare
    // equal; this rules that out.
    if (c.two_cameras) {
      EXPECT_NE(expected[1], std::vector<std::uint8_t>(bytes, 7)) << c.name;
    }
    // Mono images are not balanced here, so the mono case, with gains 0.5, 2 and 1.5, expects the
    // plain render.
    if (c.colour) {
      for (auto& image : expected) BalanceBgr(c.gains, image.data(), image.size());
    }
    RenderCache cache;
    EXPECT_EQ(render(nullptr, c.gains), expected) << c.name << ", fresh";
    // The order matters: this call finds the cache empty and fills it, and the next one draws on
    // what it kept.
    EXPECT_EQ(render(&cache, c.gains), expected) << c.name << ", tracing the cache's geometry";
    EXPECT_EQ(render(&cache, c.gains), expected) << c.name << ", from what the cache keeps";
  }
}

// The two threads differ in seed and options, so they ask different things of one cache at the
// same time. The frames they must equal are rendered beforehand, one after the other and without a
// cache.
TEST(CameraCache, ConcurrentRendersSharingACacheEqualSerialOnes) {
  const Scene scene = DefaultScene();
  const Rig rig = SmallRig(true);
  RenderSettings s1, s2;
  s1.seed = 3;
  s1.calc_normals = true;
  s2.seed = 4;
  s2.images_all_cameras = true;
  s2.require_all_cameras = true;
  const Frame serial1 = Render(scene, rig, s1), serial2 = Render(scene, rig, s2);
  for (int round = 0; round < 3; ++round) {
    // A new cache each round, so that both threads start on an empty one every time.
    RenderCache cache;
    Frame f1, f2, f3;
    // Each thread writes a frame of its own and only reads the scene, rig and settings: the cache
    // is what they share.
    std::thread t1([&] { f1 = Render(scene, rig, s1, &cache); });
    std::thread t2([&] { f2 = Render(scene, rig, s2, &cache); });
    t1.join();
    t2.join();
    // A render after both threads shows that the cache they left behind still gives the right
    // frame.
    f3 = Render(scene, rig, s1, &cache);
    ExpectSameFrame(f1, serial1, "first thread");
    ExpectSameFrame(f2, serial2, "second thread");
    ExpectSameFrame(f3, serial1, "after both");
  }
}

// Captures that take turns between settings reuse what the cache keeps for
// the last two and work out the rest anew: every render equals a fresh one,
// whichever settings came before it.
TEST(CameraCache, RendersTakingTurnsBetweenSettingsEqualFreshOnes) {
  const Scene scene = DefaultScene();
  const Rig rig = SmallRig(false, 200, 160);
  RenderSettings a, b, c;
  b.hdr_3d = {{3.0, 0.0, 1.0, 240, 1}, {30.0, 6.0, 1.0, 240, 2}};
  c.confidence_threshold = 0.5;
  c.exposure_2d.gamma = 1.6;
  c.noise_scale = 0.0;
  RenderCache cache;
  // First a and b alternate, which two kept settings can serve; then c comes in as a third, so
  // something has to be worked out anew. The last two frames use the same settings in a row.
  const RenderSettings* order[] = {&a, &b, &a, &b, &c, &a, &c, &b, &a, &a};
  for (size_t k = 0; k < std::size(order); ++k) {
    RenderSettings s = *order[k];
    // The seeds run from 40 to 49, so no two frames share their noise: a noisy result kept from an
    // earlier frame would differ from the fresh render.
    s.seed = 40 + static_cast<int>(k);  // new noise every frame, as captures draw it
    std::string what = "frame ";
    what += std::to_string(k);
    ExpectSameFrame(Render(scene, rig, s, &cache), Render(scene, rig, s), what);
  }
  // The settings differ, but the scene and rig do not, so the ten cached renders share one trace.
  EXPECT_EQ(cache.Traces(), 1);
}
