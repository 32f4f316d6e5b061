// Rendering engine: geometry, shadows, normals, correspondence, noise and
// determinism.
#include <gtest/gtest.h>

#include <numbers>
#include <thread>

#include "test_camera_support.h"

using namespace camera_test;

namespace {

// Tests the renderer against geometry worked out independently: rendered points, normals, matches
// and shadows are compared with the scene's shapes and the rig's poses. Points come out in the
// frame of camera 0, so the tests carry them into the world through world_from_camera before
// measuring distances to shapes. Invalid pixels keep their place in the per-pixel arrays, so one
// index i = v * width + u serves them all and validity is checked before a point is used. Further
// tests cover noise statistics, repeatability, concurrent use and degenerate input. Exact supplies
// the noise-free settings where tight tolerances are needed.
RenderSettings Exact() {
  RenderSettings s;
  s.noise_scale = 0.0;
  return s;
}

// A wall at 700 mm with a sphere between it and the device.
Scene ShadowScene() {
  // The order matters: the shadow test takes shape 0 as the wall and shape 1 as the ball. The ball
  // spans z = 420 to 540, clear of the wall at 700.
  Scene scene;
  Shape wall;
  wall.kind = ShapeKind::Plane;
  wall.world_from_object.translation() = Eigen::Vector3d(0, 0, 700);
  wall.colour = Eigen::Vector3d::Constant(0.8);
  scene.shapes.push_back(wall);
  Shape ball;
  ball.kind = ShapeKind::Sphere;
  ball.radius = 60.0;
  ball.world_from_object.translation() = Eigen::Vector3d(0, 0, 480);
  ball.colour = Eigen::Vector3d::Constant(0.8);
  scene.shapes.push_back(ball);
  return scene;
}

bool SegmentHitsSphere(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c, double r) {
  const Eigen::Vector3d d = b - a;
  // t locates the point of the segment nearest to the centre; clamping keeps it between the ends.
  // From (0,0,0) to (0,0,10) with centre (3,0,20), t = 2 becomes 1 and the distance is about 10.4,
  // whereas the unbounded line would pass at 3. a and b must differ, since the squared length is
  // the divisor.
  const double t = std::clamp((c - a).dot(d) / d.squaredNorm(), 0.0, 1.0);
  // The comparison is strict, so a segment that just touches the sphere does not count as a hit.
  return (a + t * d - c).norm() < r;
}

}  // namespace

TEST(CameraRender, PointsLieOnTheirObjects) {
  const Scene scene = DefaultScene();
  for (const bool two : {false, true}) {
    const Rig rig = SmallRig(two);
    for (const double noise : {0.0, 1.0, 20.0}) {
      RenderSettings s;
      s.noise_scale = noise;
      s.auto_noise_removal = false;
      const Frame f = Render(scene, rig, s);
      ASSERT_EQ(f.width, 320);
      ASSERT_EQ(f.height, 256);
      ASSERT_GT(f.valid_points, 320 * 256 / 2);
      EXPECT_EQ(f.valid_points, CountValid(f));
      const Eigen::Isometry3d world_from_camera = rig.cameras[0].world_from_camera;
      double worst = 0.0, worst_allowed = 0.0;
      std::vector<int> per_shape(scene.shapes.size(), 0);
      for (size_t i = 0; i < f.depth.size(); ++i) {
        if (!Valid(f, i)) continue;
        const Eigen::Vector3d p = Point(f, i);
        // Exact equality is intended: depth must hold the very z of the stored point, noise
        // included.
        EXPECT_EQ(f.depth[i], p.z());
        // Noise moves a point along its ray from a spot on a surface, so its distance to the
        // nearest shape cannot exceed that movement. This is why a bound on the range noise also
        // bounds dist.
        const auto [shape, dist] = NearestShape(scene, world_from_camera * p);
        // The deviate is bounded by 3.47 sigma; sigma is taken at the noisy range.
        const double allowed = noise == 0.0 ? 1e-6 : 3.5 * DepthNoiseSigma(rig, s, p.norm()) * 1.01 + 1e-6;
        // Keeps the point that exceeds its own allowance by the most. Both values start at 0, so
        // nothing is stored while all points are within bounds, and the single check after the
        // loop fails exactly when some point was outside.
        if (dist - allowed > worst - worst_allowed) {
          worst = dist;
          worst_allowed = allowed;
        }
        ++per_shape[static_cast<size_t>(shape)];
      }
      EXPECT_LE(worst, worst_allowed) << "two cameras " << two << ", noise " << noise;
      // Without a minimum per shape, an object missing from the frame would go unnoticed, as the
      // distance check sees just the points that exist.
      for (size_t k = 0; k < scene.shapes.size(); ++k) EXPECT_GT(per_shape[k], 200) << scene.shapes[k].name;
    }
  }
}

TEST(CameraRender, NoiseGrowsWithRangeAndFollowsTheSigma) {
  Scene scene;
  ASSERT_TRUE(BuiltInScene("plane", scene));
  Scene far = scene;
  far.shapes[0].world_from_object.translation().z() = 1200.0;
  const Rig rig = SmallRig(false);
  RenderSettings s;
  s.auto_noise_removal = false;
  for (const Scene* sc : {&scene, &far}) {
    const Frame f = Render(*sc, rig, s);
    const Eigen::Isometry3d wfc = rig.cameras[0].world_from_camera;
    double sum2 = 0.0, sigma2 = 0.0;
    int n = 0;
    for (size_t i = 0; i < f.depth.size(); ++i) {
      if (!Valid(f, i)) continue;
      const Eigen::Vector3d p = Point(f, i);
      const double d = SurfaceDistance(sc->shapes[0], wfc * p);
      const double sigma = DepthNoiseSigma(rig, s, p.norm());
      sum2 += d * d;
      // Range noise projects onto the wall normal by the ray's cosine.
      const double cos = std::abs(p.normalized().dot(wfc.linear().transpose() * Eigen::Vector3d::UnitZ()));
      // The sum holds the expected square of each distance to the wall. For a ray 60 degrees off
      // the normal the cosine is 0.5, so 1 mm of range noise counts as 0.5 mm.
      sigma2 += sigma * sigma * cos * cos;
      ++n;
    }
    ASSERT_GT(n, 1000);
    // Dividing the sums compares measured with predicted noise over the whole frame, though sigma
    // differs from pixel to pixel. A ratio of 1 means that they agree; 10 percent is allowed for
    // chance.
    const double ratio = std::sqrt(sum2 / sigma2);
    EXPECT_GT(ratio, 0.9);
    EXPECT_LT(ratio, 1.1);
  }
  // Sigma grows with the square of the range: twice the distance gives 2 × 2 = 4 times the noise.
  EXPECT_NEAR(DepthNoiseSigma(rig, s, 1200.0) / DepthNoiseSigma(rig, s, 600.0), 4.0, 1e-12);
}

TEST(CameraRender, PointsReprojectToTheirPixels) {
  const Rig rig = SmallRig(true);
  const Frame f = Render(DefaultScene(), rig, Exact());
  const Intrinsics& in = rig.cameras[0].intrinsics;
  double worst = 0.0;
  int compared = 0;
  for (int v = 0; v < f.height; v += 3) {
    for (int u = 0; u < f.width; u += 3) {
      const size_t i = static_cast<size_t>(v) * f.width + u;
      if (!Valid(f, i)) continue;
      // The point must return to (u, v) itself, which fixes the convention that whole coordinates
      // mean pixel centres. A half-pixel shift in the renderer would fail the 1e-3 limit.
      const Eigen::Vector2d px = in.Project(Point(f, i));
      worst = std::max(worst, (px - Eigen::Vector2d(u, v)).norm());
      ++compared;
    }
  }
  EXPECT_GT(compared, f.width * f.height / 9 / 4);  // a quarter of the pixels looked at, at least
  EXPECT_LT(worst, 1e-3);
}

TEST(CameraRender, ShadowedSurfacesHaveNoPoints) {
  const Scene scene = ShadowScene();
  const Rig rig = SmallRig(false);
  const Frame f = Render(scene, rig, Exact());
  const Eigen::Isometry3d wfc = rig.cameras[0].world_from_camera;
  const Eigen::Vector3d projector = rig.projector.world_from_projector.translation();
  const Eigen::Vector3d ball = scene.shapes[1].world_from_object.translation();
  int shadow = 0, lit = 0, disagree = 0;
  for (int v = 0; v < f.height; ++v) {
    for (int u = 0; u < f.width; ++u) {
      const Eigen::Vector2d xy = rig.cameras[0].intrinsics.Unproject(u, v);
      const Eigen::Vector3d dir = wfc.linear() * Eigen::Vector3d(xy.x(), xy.y(), 1.0);
      const Eigen::Vector3d origin = wfc.translation();
      // Extends the pixel's ray to the plane z = 700, whatever the renderer found there. With the
      // origin at z = 0 and dir = (0.2, 0, 1), the factor is 700 and the wall point is (140, 0,
      // 700).
      const Eigen::Vector3d wall = origin + (700.0 - origin.z()) / dir.z() * dir;
      if (SegmentHitsSphere(origin, wall, ball, 60.0)) continue;  // the ball itself
      // A wall point is in shadow when the ball blocks its straight line to the projector, even
      // though the camera sees it.
      const bool in_shadow = SegmentHitsSphere(wall, projector, ball, 60.0);
      const bool valid = Valid(f, static_cast<size_t>(v) * f.width + u);
      shadow += in_shadow;
      lit += !in_shadow;
      // A shadowed pixel should have no point and a lit one should have one, so equal flags mean
      // disagreement.
      disagree += in_shadow == valid;
    }
  }
  EXPECT_GT(shadow, 1000);
  EXPECT_GT(lit, 20000);
  EXPECT_LT(disagree, (shadow + lit) / 500);  // only boundary pixels may differ
  // The shadow also darkens the projector-lit image.
  RenderSettings lit_image = Exact();
  const auto image = Render2D(scene, rig, lit_image, 0);
  ASSERT_EQ(image.size(), static_cast<size_t>(f.width) * f.height);
  double in_sum = 0, out_sum = 0;
  int in_n = 0, out_n = 0;
  for (size_t i = 0; i < image.size(); ++i) {
    const Eigen::Vector3d p = Point(f, i);
    // The tight distance to shape 0 keeps points on the ball out of the mean for the lit wall.
    if (Valid(f, i) && SurfaceDistance(scene.shapes[0], wfc * p) < 1e-6) {
      out_sum += image[i];
      ++out_n;
    }
  }
  for (int v = 0; v < f.height; ++v) {
    for (int u = 0; u < f.width; ++u) {
      const size_t i = static_cast<size_t>(v) * f.width + u;
      // Shadowed pixels have no measured point, so their place on the wall is worked out from the
      // ray again.
      if (Valid(f, i)) continue;
      const Eigen::Vector2d xy = rig.cameras[0].intrinsics.Unproject(u, v);
      const Eigen::Vector3d dir = wfc.linear() * Eigen::Vector3d(xy.x(), xy.y(), 1.0);
      const Eigen::Vector3d wall = wfc.translation() + (700.0 - wfc.translation().z()) / dir.z() * dir;
      // The camera's view is tested with the full radius of 60 and the shadow with 55. The smaller
      // ball keeps to the inner shadow, so pixels at its border cannot brighten the mean.
      if (!SegmentHitsSphere(wfc.translation(), wall, ball, 60.0) && SegmentHitsSphere(wall, projector, ball, 55.0)) {
        in_sum += image[i];
        ++in_n;
      }
    }
  }
  ASSERT_GT(in_n, 100);
  // The mean grey level in shadow must be below half of that on the lit wall; the ASSERT before it
  // also keeps in_n from being zero.
  EXPECT_LT(in_sum / in_n, 0.5 * out_sum / out_n);
}

TEST(CameraRender, NormalsMatchTheSurfaces) {
  const Scene scene = DefaultScene();
  const Rig rig = SmallRig(false);
  RenderSettings s = Exact();
  s.calc_normals = true;
  const Frame f = Render(scene, rig, s);
  ASSERT_EQ(f.normals.size(), f.points.size());
  const Eigen::Isometry3d wfc = rig.cameras[0].world_from_camera;
  // One degree of error is allowed. The cosine falls as the angle grows, so a good normal has a
  // dot product above this limit.
  const double limit = std::cos(1.0 * std::numbers::pi / 180.0);
  int checked = 0, facing_away = 0;
  for (size_t i = 0; i < f.depth.size(); ++i) {
    if (!Valid(f, i)) {
      EXPECT_TRUE(std::isnan(f.normals[3 * i]));
      continue;
    }
    const Eigen::Vector3d p = Point(f, i);
    const Eigen::Vector3d n(f.normals[3 * i], f.normals[3 * i + 1], f.normals[3 * i + 2]);
    const auto [shape, dist] = NearestShape(scene, wfc * p);
    // Rendered normals are in the camera frame, so the true normal is turned from world to camera.
    // The transpose of a rotation is its inverse.
    const Eigen::Vector3d truth = wfc.linear().transpose() * SurfaceNormal(scene.shapes[static_cast<size_t>(shape)], wfc * p);
    EXPECT_NEAR(n.norm(), 1.0, 1e-9);
    // The absolute value ignores which side the shape's own normal points to; the sign is covered
    // by the next check.
    EXPECT_GT(std::abs(n.dot(truth)), limit);
    // p is also the viewing direction, as the camera is the origin of its frame. A positive dot
    // product therefore means a normal that points away from the camera.
    facing_away += n.dot(p) > 0.0;  // normals face the camera
    ++checked;
  }
  EXPECT_GT(checked, 1000);
  EXPECT_EQ(facing_away, 0);
  // Not asked: no normals.
  EXPECT_TRUE(Render(scene, rig, Exact()).normals.empty());
}

TEST(CameraRender, CorrespondenceMatchesProjectionIntoTheRightCamera) {
  const Rig rig = SmallRig(true);
  for (const double noise : {0.0, 1.0}) {
    RenderSettings s;
    s.noise_scale = noise;
    // With this set, a valid point is one that both cameras see, which is what allows the loop to
    // demand a match for each valid pixel.
    s.require_all_cameras = true;
    const Frame f = Render(DefaultScene(), rig, s);
    ASSERT_EQ(f.correspondence.size(), f.depth.size() * 2);
    // Read from right to left: left camera to world, then world to right camera.
    const Eigen::Isometry3d right_from_left = rig.cameras[1].world_from_camera.inverse() * rig.cameras[0].world_from_camera;
    const Intrinsics& right = rig.cameras[1].intrinsics;
    int matched = 0;
    for (size_t i = 0; i < f.depth.size(); ++i) {
      const double cx = f.correspondence[2 * i], cy = f.correspondence[2 * i + 1];
      if (!Valid(f, i)) {
        EXPECT_TRUE(std::isnan(cx) && std::isnan(cy));
        continue;
      }
      ASSERT_FALSE(std::isnan(cx)) << "a point that both cameras see has a match";
      const Eigen::Vector2d px = right.Project(right_from_left * Point(f, i));
      // The noisy point itself is projected, so the match must belong to the final point and not
      // to the surface before noise was added.
      EXPECT_NEAR(cx, px.x(), 1e-9);
      EXPECT_NEAR(cy, px.y(), 1e-9);
      // Pixel centres are at whole numbers, so column 0 begins at -0.5 and the last column ends at
      // width - 0.5. The lower limit is included, the upper one is not.
      EXPECT_GE(cx, -0.5);
      EXPECT_LT(cx, right.width - 0.5);
      ++matched;
    }
    EXPECT_GT(matched, 1000);
  }
  // Without requiring both cameras, points only the left camera sees have no match.
  RenderSettings s = Exact();
  const Frame f = Render(DefaultScene(), rig, s);
  int unmatched = 0;
  for (size_t i = 0; i < f.depth.size(); ++i) unmatched += Valid(f, i) && std::isnan(f.correspondence[2 * i]);
  EXPECT_GT(unmatched, 0);
  RenderSettings both = Exact();
  both.require_all_cameras = true;
  EXPECT_LT(Render(DefaultScene(), rig, both).valid_points, f.valid_points);
  // One-camera rigs have no correspondence map.
  EXPECT_TRUE(Render(DefaultScene(), SmallRig(false), s).correspondence.empty());
}

TEST(CameraRender, SameSeedSameFrameOtherSeedOtherNoise) {
  const Rig rig = SmallRig(true);
  RenderSettings s;
  // Images of both cameras are needed here, since images[1] is compared below.
  s.images_all_cameras = true;
  s.seed = 42;
  const Frame a = Render(DefaultScene(), rig, s);
  const Frame b = Render(DefaultScene(), rig, s);
  EXPECT_TRUE(SameBits(a.points, b.points));
  EXPECT_EQ(a.images[0], b.images[0]);
  EXPECT_EQ(a.images[1], b.images[1]);
  s.seed = 43;
  const Frame c = Render(DefaultScene(), rig, s);
  EXPECT_FALSE(SameBits(a.points, c.points));
  EXPECT_NE(a.images[0], c.images[0]);
}

TEST(CameraRender, ConcurrentRendersEqualSerialOnes) {
  const Scene scene = DefaultScene();
  const Rig rig = SmallRig(true);
  // The two settings differ in seed and outputs, so state shared between renders would be likely
  // to show as a difference from the serial frames.
  RenderSettings s1, s2;
  s1.seed = 7;
  s1.calc_normals = true;
  s2.seed = 8;
  s2.images_all_cameras = true;
  s2.smoothness = Smoothness::Normal;
  const Frame serial1 = Render(scene, rig, s1), serial2 = Render(scene, rig, s2);
  for (int round = 0; round < 3; ++round) {
    Frame f1, f2;
    // The threads share scene and rig by reference and write to separate frames. Both are joined
    // before any ASSERT, because leaving the function with a joinable std::thread would end the
    // program.
    std::thread t1([&] { f1 = Render(scene, rig, s1); });
    std::thread t2([&] { f2 = Render(scene, rig, s2); });
    t1.join();
    t2.join();
    ASSERT_TRUE(SameBits(f1.points, serial1.points));
    // Normals and correspondence hold NaN at invalid pixels, and NaN does not equal itself, so a
    // plain == could fail on identical frames. Images hold integers and can be compared directly.
    ASSERT_TRUE(SameBits(f1.normals, serial1.normals));
    ASSERT_TRUE(SameBits(f2.points, serial2.points));
    ASSERT_EQ(f2.images, serial2.images);
    ASSERT_TRUE(SameBits(f2.correspondence, serial2.correspondence));
  }
}

TEST(CameraRender, RigWithoutPreparedRaysRendersTheSame) {
  Rig rig = SmallRig(false);
  const Frame prepared = Render(DefaultScene(), rig, Exact());
  // Drops the prepared rays; the renderer must then reach the same points without them.
  rig.cameras[0].rays.reset();
  const Frame unprepared = Render(DefaultScene(), rig, Exact());
  EXPECT_TRUE(SameBits(prepared.points, unprepared.points));
  // Intrinsics changed after the rays were made: the rays follow the intrinsics.
  rig.Prepare();
  // The change comes after Prepare on purpose, so that the stored rays belong to the old focal
  // length. Using them would shift the columns by up to a tenth of their distance from the centre.
  rig.cameras[0].intrinsics.fx *= 1.1;
  const Frame changed = Render(DefaultScene(), rig, Exact());
  const Intrinsics& in = rig.cameras[0].intrinsics;
  int compared = 0;
  // 97 shares no factor with the width of 320, so the samples move through all columns instead of
  // staying in a few.
  for (size_t i = 0; i < changed.depth.size(); i += 97) {
    if (!Valid(changed, i)) continue;
    const Eigen::Vector2d px = in.Project(Point(changed, i));
    // i % width is the pixel's column. The check is on x because fx was the value changed.
    EXPECT_NEAR(px.x(), static_cast<double>(i % changed.width), 1e-3);
    ++compared;
  }
  EXPECT_GT(compared, static_cast<int>(changed.depth.size() / 97 / 4));
}

TEST(CameraRender, EmptyOrDegenerateInputsGiveEmptyResults) {
  Rig none;
  EXPECT_EQ(Render(DefaultScene(), none, RenderSettings{}).width, 0);
  // The rig has one camera, so 3 is past the end and -1 is before the start; both give an empty
  // image instead of an error.
  EXPECT_TRUE(Render2D(DefaultScene(), SmallRig(false), RenderSettings{}, 3).empty());
  EXPECT_TRUE(Render2D(DefaultScene(), SmallRig(false), RenderSettings{}, -1).empty());
  // An empty scene: nothing to measure, a black image.
  const Frame f = Render(Scene{}, SmallRig(false), Exact());
  EXPECT_EQ(f.valid_points, 0);
  // The image must exist even with no shapes, and max_element on an empty one would return an end
  // iterator that cannot be read.
  ASSERT_FALSE(f.images[0].empty());
  EXPECT_EQ(*std::max_element(f.images[0].begin(), f.images[0].end()), 0);
  // A camera inside a sphere sees its inside.
  Scene inside;
  Shape ball;
  ball.kind = ShapeKind::Sphere;
  ball.radius = 1000.0;
  inside.shapes.push_back(ball);
  const Frame g = Render(inside, SmallRig(false), Exact());
  EXPECT_GT(g.valid_points, 0);
  // Shapes without extent or with a broken pose are never hit; the rest renders.
  Scene broken;
  ASSERT_TRUE(BuiltInScene("plane", broken));
  Shape flat;
  flat.kind = ShapeKind::Sphere;
  // The three bad shapes have a zero radius, a NaN position and a negative third size. Each is
  // added to the same plane scene, so the plane has to render as if they were absent.
  flat.radius = 0.0;
  flat.world_from_object.translation() = Eigen::Vector3d(0, 0, 500);
  broken.shapes.push_back(flat);
  Shape lost;
  lost.kind = ShapeKind::Box;
  lost.world_from_object.translation() = Eigen::Vector3d(std::nan(""), 0, 500);
  broken.shapes.push_back(lost);
  Shape thin;
  thin.kind = ShapeKind::Cylinder;
  thin.radius = 40.0;
  thin.size = {80.0, 80.0, -5.0};
  thin.world_from_object.translation() = Eigen::Vector3d(0, 0, 450);
  broken.shapes.push_back(thin);
  Scene wall_only;
  ASSERT_TRUE(BuiltInScene("plane", wall_only));
  const Frame h = Render(broken, SmallRig(false), Exact());
  const Frame wall = Render(wall_only, SmallRig(false), Exact());
  EXPECT_EQ(h.valid_points, wall.valid_points);
  // Equal images rule out more than missing hits: a bad shape must not cast a shadow on the wall
  // either.
  EXPECT_EQ(h.images[0], wall.images[0]);
}
