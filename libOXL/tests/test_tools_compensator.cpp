// The fixed-marker compensator measured against the renderer's truth: a
// reference board is captured, the rig is moved (a drift), and the markers
// of another board (never used as reference) are measured in the drifted
// capture, moved back by Apply and compared with where they truly are in the
// reference capture's frame.
#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_tools_support.h"
#include "testing/hooks.h"
#include "testing/test_interface.h"
#include "tools/marker_centres.h"
#include "tools/point_transform.h"

namespace tools_test {
namespace {

// Measures how well a fixed-marker compensator undoes a rig's drift, then checks its refusals, its
// call order, its use from several threads and its scripted results. Shoot renders captures from a
// rig and from its MovedRig copy; Initialize takes the first as reference, Update works out the
// motion from the second, and Apply rewrites a point map in place. Anything needed from before the
// move must therefore be read ahead of Apply. Small() holds one set of captures shared by several
// tests, which let Apply succeed on clones only, so the shared maps keep their values.
constexpr double kDegToRad = std::numbers::pi / 180.0;

// The rig with all cameras and the projector moved together by `motion`
// (given in the world frame).
Rig MovedRig(const Rig& rig, const Eigen::Isometry3d& motion) {
  Rig moved = rig;
  // Multiplying from the left applies the motion in world axes. Cameras and projector get the same
  // factor, so their poses relative to each other stay as they were and only the rig's place in
  // the scene changes.
  for (CameraModel& c : moved.cameras) c.world_from_camera = motion * c.world_from_camera;
  moved.projector.world_from_projector = motion * moved.projector.world_from_projector;
  return moved;
}

// Reads rotation_deg as one rotation vector, not as three turns in sequence: its direction is the
// axis and its length the angle. {0.03, -0.05, 0.02} is a single turn of about 0.062 degrees. The
// result maps p to R p + t, so the turn is about the world origin, not about the rig.
Eigen::Isometry3d Motion(const Eigen::Vector3d& translation_mm, const Eigen::Vector3d& rotation_deg) {
  Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
  // A zero vector has no direction to turn about, so the linear part stays the identity for pure
  // translations.
  if (rotation_deg.norm() > 0.0)
    m.linear() = Eigen::AngleAxisd(rotation_deg.norm() * kDegToRad, rotation_deg.normalized()).toRotationMatrix();
  m.translation() = translation_mm;
  return m;
}

// A capture as library objects (camera 0's image and point map).
struct Capture {
  OXL::PointMap points;
  OXL::Image image;
  int width = 0, height = 0;
  Capture() = default;
  // The destructor destroys both library objects, so a copied Capture would destroy the same two
  // handles a second time. Captures are filled through an out parameter instead.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    OXL::PointMap::Destroy(points, true);
    OXL::Image::Destroy(image, true);
  }
};

// The ASSERT macros return from this function only. After a failure the caller carries on with
// whatever handles `out` holds by then.
void Shoot(const Scene& scene, const Rig& rig, double noise, Capture& out, bool normals = false) {
  RenderSettings s;
  s.noise_scale = noise;
  s.antialias_2d = true;
  // Camera 0 has to match images[0] below and cameras[0] in TrueCentres; otherwise measured and
  // true centres would be in different frames.
  s.reference_camera = 0;
  s.calc_normals = normals;
  const Frame f = Render(scene, rig, s);
  out.width = f.width;
  out.height = f.height;
  // The map is made with room for normals only when they were rendered. Points and normals are
  // filled in before AddPointMap turns the object into a handle.
  auto object = oxl::data::NewPointMap(normals ? OXL::PointMapType::PointsNormals : OXL::PointMapType::PointsOnly,
                                       {f.width, f.height});
  ASSERT_TRUE(object);
  std::copy(f.points.begin(), f.points.end(), object->points);
  if (normals) object->normals = f.normals;
  out.points = oxl::data::AddPointMap(object);
  out.image = MakeImage(f.images[0], f.width, f.height, f.channels);
  ASSERT_TRUE(out.points.IsValid());
  ASSERT_TRUE(out.image.IsValid());
}

// Where a marker truly is in camera 0's frame of `rig`, by detected code.
std::map<int, Eigen::Vector3d> TrueCentres(const Scene& scene, const Rig& rig, int first_shape = 0,
                                           int shapes = 1000) {
  std::map<int, Eigen::Vector3d> out;
  const Eigen::Isometry3d camera_from_world = rig.cameras[0].world_from_camera.inverse();
  for (const MarkerPlacement& m : MarkerPlacements(scene)) {
    // Keeps shapes in the half-open range [first_shape, first_shape + shapes). RunDrift passes (2,
    // 1) to get the third board alone.
    if (m.shape < first_shape || m.shape >= first_shape + shapes) continue;
    const int N = scene.shapes[static_cast<size_t>(m.shape)].marker_type.N;
    // Keys are canonical codes so that they can be looked up in the map from MeasuredCentres. If a
    // code occurs twice, the later placement replaces the earlier one.
    out[oxl::tools::CanonicalCode(static_cast<unsigned>(m.code), N)] = camera_from_world * m.centre_world;
  }
  return out;
}

// The 3D centres the library's marker tools measure in a capture.
std::map<int, Eigen::Vector3d> MeasuredCentres(const Capture& c) {
  oxl::tools::MarkerSide side;
  // EXPECT is used because ASSERT's plain return does not compile in a function that returns a
  // value. After a failure the measurement still runs, and the message names the cause.
  EXPECT_TRUE(oxl::tools::MarkerSideOf("test", c.points, c.image, "test", side)) << OXL::GetLastErrorMessage();
  return oxl::tools::MarkerCentres(side, OXL::CodedCircleMarkerType{});
}

// A board of 4 x 3 reference markers (the failure cases).
BoardSpec ReferenceBoard() {
  // Gives 4 x 3 = 12 markers, the count the refusal tests expect and one short of the 13 that one
  // case asks for. Both users replace the distance and offset_x with 450 and 0.
  BoardSpec b;
  b.cols = 4;
  b.rows = 3;
  b.distance = 600.0;
  b.offset_x = -110.0;
  b.tilt_deg = 15.0;
  return b;
}

// The drift cases: reference markers on two boards to the left and right of
// the region measured (as fixed markers are placed around a work area), and
// the held-out markers on a third board between them.
std::vector<BoardSpec> ReferenceBoards() {
  BoardSpec left;
  left.cols = 2;
  left.rows = 3;
  left.distance = 580.0;
  left.offset_x = -170.0;
  left.tilt_deg = 20.0;
  BoardSpec right = left;
  right.distance = 640.0;
  right.offset_x = 170.0;
  right.offset_y = 15.0;
  right.tilt_deg = -15.0;
  // Each board has 2 x 3 = 6 markers, so the codes advance by 6 from board to board. Centres are
  // stored by code, so a repeated code would merge two markers into one.
  right.first_code = 6;
  // The order matters to RunDrift: it bumps a marker of shape 0, the left board, and finds the
  // held-out board as shape 2 behind these two.
  return {left, right};
}

BoardSpec HeldOutBoard() {
  BoardSpec b;
  b.cols = 2;
  b.rows = 3;
  b.distance = 620.0;
  b.offset_x = 0.0;
  b.offset_y = -10.0;
  b.tilt_deg = 10.0;
  // Starts after the 12 codes set aside for the two reference boards, so no held-out marker can be
  // taken for a reference one.
  b.first_code = 12;
  return b;
}

// The table of cases fills this struct by position and leaves out trailing fields that keep their
// defaults. A new field belongs at the end, with a default, or the existing rows change meaning.
struct DriftCase {
  const char* name;
  Eigen::Vector3d translation_mm;
  Eigen::Vector3d rotation_deg;
  double noise;
  double max_held_out_mm;  // RMS over the held-out markers
  bool bump = false;       // one reference marker moved on its own by 1 mm
  double r0 = 5.0;         // marker dot radius (mm); 8: rings sampled on a coarser grid
  int rows = 3;            // rows of the three boards (two columns each)
};

struct DriftOutcome {
  int initialized = 0, updated = 0, applied = 0;
  // The -1 start shows up if Update refuses, since a refusal leaves the drift unwritten and no
  // true drift is negative.
  double drift = -1.0, true_drift = 0.0;
  double held_out_rms = 0.0, held_out_max = 0.0;
  int held_out = 0;
  double before_rms = 0.0;  // held-out markers without compensation
};

// Runs one case from rendering to error figures. The held-out board is added to the second scene
// only, so the compensator's reference has no knowledge of it.
DriftOutcome RunDrift(const DriftCase& c) {
  DriftOutcome out;
  const Rig rig = ToolsRig(false);
  const auto sized = [&](BoardSpec b) {
    b.r0 = c.r0;
    b.rows = c.rows;
    // Rescales the first code to the number of rows, two markers to a row. With 2 rows, 6 becomes
    // 6 / 3 * 2 = 4 and 12 becomes 8, matching boards of 4 markers; with 3 rows both stay the
    // same. The division is exact because the codes set above are multiples of 3.
    b.first_code = b.first_code / 3 * c.rows;
    return b;
  };
  Scene reference;
  // Boards are placed with the unmoved rig in both scenes, so they stand still in the world and
  // only the cameras move.
  for (const BoardSpec& b : ReferenceBoards()) reference.shapes.push_back(MarkerBoard(rig, 0, sized(b)));
  Scene drifted = reference;
  drifted.shapes.push_back(MarkerBoard(rig, 0, sized(HeldOutBoard())));
  // Shifts one marker of the left board along the board's own x axis, in the second scene only.
  // The compensator then sees a marker whose movement does not fit the rest.
  if (c.bump) drifted.shapes[0].markers[3].x += 1.0;
  const Rig moved = MovedRig(rig, Motion(c.translation_mm, c.rotation_deg));

  Capture first, second;
  Shoot(reference, rig, c.noise, first);
  Shoot(drifted, moved, c.noise, second);

  OXL::Compensator_FixedMarkers compensator;
  out.initialized = compensator.Initialize(first.points, first.image, 3);
  EXPECT_GT(out.initialized, 0) << OXL::GetLastErrorMessage();
  out.updated = compensator.Update(second.points, second.image, out.drift);
  EXPECT_GT(out.updated, 0) << OXL::GetLastErrorMessage();

  // Truth: the reference markers (those not bumped) move from where they
  // are in the reference frame to where the moved camera sees them.
  const std::map<int, Eigen::Vector3d> ref_true = TrueCentres(reference, rig);
  // Takes the reference scene, not the drifted one, so these positions differ from ref_true by the
  // rig's motion alone.
  const std::map<int, Eigen::Vector3d> ref_moved = TrueCentres(reference, moved);
  const int bumped = c.bump ? oxl::tools::CanonicalCode(static_cast<unsigned>(drifted.shapes[0].markers[3].code), 12)
                            : -1;
  double sum = 0.0;
  int n = 0;
  for (const auto& [code, p] : ref_true) {
    if (code == bumped) continue;
    sum += (ref_moved.at(code) - p).squaredNorm();
    ++n;
  }
  // The true drift is the RMS distance the markers move in the camera's frame. Under a pure
  // translation every marker moves equally far: {0.35, -0.2, 0.5} gives sqrt(0.4125), about 0.642
  // mm.
  out.true_drift = std::sqrt(sum / n);

  // The truth is taken with the unmoved rig because Apply should bring the second capture's points
  // back into that camera's frame.
  const std::map<int, Eigen::Vector3d> held_true = TrueCentres(drifted, rig, 2, 1);
  // Has to be measured before Apply, which overwrites second.points; the same capture is measured
  // again afterwards.
  const std::map<int, Eigen::Vector3d> held_before = MeasuredCentres(second);
  out.applied = compensator.Apply(second.points);
  EXPECT_EQ(out.applied, 1) << OXL::GetLastErrorMessage();
  const std::map<int, Eigen::Vector3d> held_after = MeasuredCentres(second);
  double sum_after = 0.0, sum_before = 0.0;
  for (const auto& [code, truth] : held_true) {
    const auto after = held_after.find(code), before = held_before.find(code);
    // A marker missing from either measurement is left out of both sums, so the two RMS values
    // cover the same markers. The caller checks held_out, so a lost marker still fails the test.
    if (after == held_after.end() || before == held_before.end()) continue;
    const double e = (after->second - truth).norm();
    sum_after += e * e;
    sum_before += (before->second - truth).squaredNorm();
    out.held_out_max = std::max(out.held_out_max, e);
    ++out.held_out;
  }
  // With no marker matched, the RMS values stay 0 instead of dividing by zero. That 0 would pass
  // the accuracy limit, and the count check is what catches it.
  if (out.held_out > 0) {
    out.held_out_rms = std::sqrt(sum_after / out.held_out);
    out.before_rms = std::sqrt(sum_before / out.held_out);
  }
  return out;
}

TEST(ToolsCompensator, HeldOutMarkersAndDriftMatchTheTruth) {
  const DriftCase cases[] = {
      {"translation, noise-free", {0.35, -0.2, 0.5}, {0.0, 0.0, 0.0}, 0.0, 0.02},
      {"rotation and translation, noise-free", {-0.2, 0.3, -0.4}, {0.03, -0.05, 0.02}, 0.0, 0.02},
      {"large drift, noise-free", {1.5, -1.0, 2.0}, {0.1, 0.15, -0.1}, 0.0, 0.02},
      {"bumped reference marker, noise-free", {0.3, 0.1, -0.3}, {0.02, 0.03, 0.0}, 0.0, 0.02, true},
      {"translation, noisy", {0.35, -0.2, 0.5}, {0.0, 0.0, 0.0}, 2.0, 0.05},
      {"rotation and translation, noisy", {-0.2, 0.3, -0.4}, {0.03, -0.05, 0.02}, 2.0, 0.05},
      {"bumped reference marker, noisy", {0.3, 0.1, -0.3}, {0.02, 0.03, 0.0}, 2.0, 0.05, true},
      {"large markers, noise-free", {-0.2, 0.3, -0.4}, {0.03, -0.05, 0.02}, 0.0, 0.02, false, 8.0, 2},
      {"large markers, noisy", {-0.2, 0.3, -0.4}, {0.03, -0.05, 0.02}, 2.0, 0.05, true, 8.0, 2},
  };
  for (const DriftCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DriftOutcome r = RunDrift(c);
    std::printf("%s: %d reference markers, %d agree; drift %.4f mm (truth %.4f); %d held-out markers: "
                "RMS %.4f mm, max %.4f mm after Apply (%.4f mm before)\n",
                c.name, r.initialized, r.updated, r.drift, r.true_drift, r.held_out, r.held_out_rms, r.held_out_max,
                r.before_rms);
    // Two reference boards of two columns give 4 markers per row: 12 for three rows, 8 for two.
    EXPECT_EQ(r.initialized, 4 * c.rows);
    EXPECT_EQ(r.updated, 4 * c.rows - (c.bump ? 1 : 0));  // the bumped marker is left out
    EXPECT_NEAR(r.drift, r.true_drift, 0.02);
    EXPECT_EQ(r.held_out, 2 * c.rows);
    EXPECT_LE(r.held_out_rms, c.max_held_out_mm);
    // Requires an uncorrected error of more than 0.1 mm where the limit is 0.02, and more than
    // 0.25 mm where it is 0.05. Without this, a compensator that did nothing could pass on a tiny
    // drift.
    EXPECT_GT(r.before_rms, 5.0 * c.max_held_out_mm);  // the drift was there to correct
  }
}

TEST(ToolsCompensator, ApplyMovesNormalsAndLeavesInvalidPointsInvalid) {
  const Rig rig = ToolsRig(false, 640, 512);
  BoardSpec b = ReferenceBoard();
  b.offset_x = 0.0;
  b.distance = 450.0;
  Scene scene;
  scene.shapes.push_back(MarkerBoard(rig, 0, b));
  const Eigen::Isometry3d motion = Motion({0.5, -0.4, 0.8}, {0.2, -0.1, 0.3});
  const Rig moved = MovedRig(rig, motion);
  Capture first, second;
  Shoot(scene, rig, 0.0, first);
  Shoot(scene, moved, 0.0, second, true);
  OXL::Compensator_FixedMarkers compensator;
  // A minimum of 0 is accepted here, and the call must still report the markers it found.
  ASSERT_GT(compensator.Initialize(first.points, first.image, 0), 0) << OXL::GetLastErrorMessage();
  double drift = 0.0;
  ASSERT_GT(compensator.Update(second.points, second.image, drift), 0) << OXL::GetLastErrorMessage();
  // The object is looked up once and read again after Apply, which changes it in place. The points
  // and normals from before the move therefore have to be copied out first.
  const auto object = oxl::data::FindPointMap(second.points);
  const std::vector<double> points = std::vector<double>(object->points, object->points + object->owned_points.size());
  const std::vector<double> normals = object->normals;
  ASSERT_EQ(compensator.Apply(second.points), 1);
  // Truth: the moved camera's frame back into the reference camera's frame.
  const Eigen::Isometry3d back =
      rig.cameras[0].world_from_camera.inverse() * motion * rig.cameras[0].world_from_camera;
  int valid = 0, invalid = 0;
  double worst_point = 0.0, worst_normal = 0.0;
  // The index counts doubles, three to a point, so i is the offset of a point's x.
  for (size_t i = 0; i < points.size(); i += 3) {
    const Eigen::Vector3d p(&points[i]), q(&object->points[i]);
    // A NaN x marks the point as invalid here, and Apply must return such a point with all three
    // coordinates NaN.
    if (std::isnan(p.x())) {
      EXPECT_TRUE(std::isnan(q.x()) && std::isnan(q.y()) && std::isnan(q.z()));
      ++invalid;
      continue;
    }
    ++valid;
    // With W the reference camera's pose, the moved camera stands at motion * W. A point p in its
    // frame is motion * W * p in the world and W^-1 * motion * W * p in the reference frame, which
    // is back * p.
    worst_point = std::max(worst_point, (q - back * p).norm());
    const Eigen::Vector3d n(&normals[i]), m(&object->normals[i]);
    // Normals are directions, so they take the rotation without the translation. A valid point may
    // have a NaN normal, which is passed over.
    if (!std::isnan(n.x())) worst_normal = std::max(worst_normal, (m - back.linear() * n).norm());
  }
  // Both counts must be large, or one branch of the loop could go unexercised without the test
  // noticing.
  EXPECT_GT(valid, 1000);
  EXPECT_GT(invalid, 1000);
  EXPECT_LE(worst_point, 0.03);
  EXPECT_LE(worst_normal, 1e-4);
  // The rig's translation alone is sqrt(1.05), about 1.02 mm long.
  EXPECT_GT(drift, 0.5);
}

// The point move used by Apply and TransformPointCloud runs four points a
// step on processors with AVX2 and FMA: it gives the plain loop's points and
// normals to 1e-12 mm, NaN in the same places (a point with any NaN
// coordinate becomes NaN in all three; normals of invalid points and NaN
// normals stay as they were), also for the last points of a map whose size
// is no multiple of four, and for a matrix that is no rotation.
TEST(ToolsCompensator, TheFastPointMoveEqualsThePlainLoop) {
  struct MoveCase {
    const char* name;
    Eigen::Matrix3d R;
    Eigen::Vector3d T;
  };
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, -1.0, 0.4).normalized()).toRotationMatrix();
  const MoveCase cases[] = {
      {"rotation and translation", turn, Eigen::Vector3d(12.5, -40.25, 600.0)},
      {"identity", Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()},
      {"scaled and sheared", turn * Eigen::Vector3d(1.2, 0.9, 1.0).asDiagonal() + Eigen::Matrix3d::Constant(0.01),
       Eigen::Vector3d(-3.0, 4.0, 5.0)},
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The sizes cover each remainder case of a four-point step: 37 x 29 = 1073 leaves one point over
  // after 268 steps, 4 is exactly one step, and 3 and 1 never fill a step.
  for (const OXL::Size size : {OXL::Size{37, 29}, OXL::Size{4, 1}, OXL::Size{3, 1}, OXL::Size{1, 1}}) {
    const size_t n = static_cast<size_t>(size.width) * size.height;
    std::vector<double> points(3 * n), normals(3 * n);
    // A fixed seed gives every size and every run the same numbers. The unsigned arithmetic in
    // `next` wraps by definition, so the sequence does not depend on the platform.
    std::uint64_t seed = 12345;
    const auto next = [&] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The shift keeps the top 53 bits, which a double holds exactly, and dividing by 2^53 keeps
      // the result below 1.
      return static_cast<double>(seed >> 11) / 9007199254740992.0;  // [0, 1)
    };
    for (size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 3; ++k) {
        // Puts x and y in [-1000, 1000) and z in [-200, 1800).
        points[3 * i + k] = (next() - 0.5) * 2000.0 + (k == 2 ? 800.0 : 0.0);
        normals[3 * i + k] = next() - 0.5;
      }
      const double pick = next();
      // One draw picks both the kind of damage and the coordinate. Below 0.1, pick * 30 falls in
      // [0, 3): 0.05 gives 1.5 and so index 1, the y. From 0.1 to 0.15 a normal is hit in the same
      // way, 0.12 giving index 1, and from 0.15 to 0.17 the x becomes infinite.
      if (pick < 0.1) points[3 * i + static_cast<size_t>(pick * 30.0)] = nan;  // one coordinate NaN
      else if (pick < 0.15) normals[3 * i + static_cast<size_t>((pick - 0.1) * 60.0)] = nan;
      else if (pick < 0.17) points[3 * i] = inf;
    }
    for (const MoveCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " points");
      std::vector<double> moved[2][2];
      // Pass 0 runs the default path and pass 1 the plain loop. Each gets a fresh map because the
      // move overwrites its input.
      for (int plain = 0; plain < 2; ++plain) {
        auto map = oxl::data::NewPointMap(OXL::PointMapType::PointsNormals, size);
        ASSERT_TRUE(map);
        std::copy(points.begin(), points.end(), map->points);
        map->normals = normals;
        oxl::tools::UsePlainPointMove(plain == 1);
        oxl::tools::MovePointMap(*map, c.R, c.T);
        // The switch outlives the call, so it is set back at once; otherwise later passes and
        // tests would keep running the plain loop.
        oxl::tools::UsePlainPointMove(false);
        moved[plain][0].assign(map->points, map->points + 3 * n);
        moved[plain][1] = map->normals;
      }
      for (int kind = 0; kind < 2; ++kind) {
        double worst = 0.0;
        for (size_t i = 0; i < 3 * n; ++i) {
          const double fast = moved[0][kind][i], plain = moved[1][kind][i];
          ASSERT_EQ(std::isnan(fast), std::isnan(plain)) << (kind ? "normal " : "point ") << i;
          if (std::isnan(plain)) continue;
          // Infinities are compared directly because inf - inf is NaN, and std::max(worst, NaN)
          // returns worst, which would hide a difference.
          if (std::isinf(plain)) {
            EXPECT_EQ(fast, plain);
            continue;
          }
          worst = std::max(worst, std::abs(fast - plain));
        }
        EXPECT_LE(worst, 1e-12) << (kind ? "normals" : "points");
      }
      // The plain loop itself: NaN for every coordinate of a point with a NaN,
      // R p + T for the others; normals of invalid points unchanged.
      for (size_t i = 0; i < n; ++i) {
        const Eigen::Vector3d p(&points[3 * i]), q(&moved[1][0][3 * i]);
        // Points with an infinite coordinate take neither branch: infinity times a zero in the
        // matrix is NaN, so R p + T is no usable expectation. For them only the agreement of the
        // two loops is checked.
        if (p.hasNaN()) {
          EXPECT_TRUE(std::isnan(q.x()) && std::isnan(q.y()) && std::isnan(q.z()));
          for (int k = 0; k < 3; ++k) EXPECT_EQ(std::isnan(moved[1][1][3 * i + k]), std::isnan(normals[3 * i + k]));
        } else if (p.allFinite()) {
          EXPECT_LE((q - (c.R * p + c.T)).norm(), 1e-9);
        }
      }
    }
  }
}

// ---- failures

// Whether two arrays hold the same values (NaN where the other has NaN).
bool SameValues(const std::vector<double>& a, const std::vector<double>& b) {
  // The sizes are compared first because this form of std::equal reads as many values from b as a
  // holds. NaN needs its own test, as it does not equal itself.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) {
           return (std::isnan(x) && std::isnan(y)) || x == y;
         });
}

// Reads the library's last error, so it has to come straight after the refused call. `words` need
// only occur somewhere in the message.
void ExpectFailure(int code, const char* words) {
  EXPECT_EQ(OXL::GetLastError(), code) << OXL::GetLastErrorMessage();
  EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find(words), std::string::npos) << OXL::GetLastErrorMessage();
}

// Small captures for the failure cases: 640 x 512 pixels, boards at 450 mm.
struct SmallScenes {
  Rig rig = ToolsRig(false, 640, 512);
  // Members are initialised in the order they are declared, so `rig` has to stay above `moved`,
  // which is built from it.
  Rig moved = MovedRig(rig, Motion({0.4, 0.2, -0.3}, {0.05, 0.0, 0.02}));
  Capture board, board_moved, two_markers, row, other_board, mismatched;
  SmallScenes() {
    BoardSpec b = ReferenceBoard();
    b.offset_x = 0.0;
    b.distance = 450.0;
    Scene full;
    full.shapes.push_back(MarkerBoard(rig, 0, b));
    Shoot(full, rig, 0.0, board);
    Shoot(full, moved, 0.0, board_moved);
    BoardSpec two = b;
    two.cols = 2;
    two.rows = 1;
    Scene few;
    few.shapes.push_back(MarkerBoard(rig, 0, two));
    Shoot(few, rig, 0.0, two_markers);
    BoardSpec line = b;
    line.cols = 5;
    line.rows = 1;
    // Five markers are enough for a minimum of 3, so this capture can only be refused for its
    // shape: points on one line leave the turn about that line undetermined.
    line.tilt_deg = 0.0;
    Scene in_line;
    in_line.shapes.push_back(MarkerBoard(rig, 0, line));
    Shoot(in_line, rig, 0.0, row);
    BoardSpec other = b;
    other.first_code = 20;  // codes the reference does not have
    Scene others;
    others.shapes.push_back(MarkerBoard(rig, 0, other));
    Shoot(others, moved, 0.0, other_board);
    mismatched.points = MakePointMap(std::vector<double>(320 * 256 * 3, 1.0), 320, 256);
    // Borrows the handle that `board` owns, giving a 640 x 512 image beside a 320 x 256 point map.
    mismatched.image = board.image;  // 640 x 512
  }
  // Runs before the members are destroyed. Clearing the borrowed handle leaves `board` as the only
  // owner, so the image is destroyed once.
  ~SmallScenes() { mismatched.image = OXL::Image{}; }
};

const SmallScenes& Small() {
  // Built on first use, because rendering the captures is shared work, and not deleted, so their
  // handles are not destroyed while the program's static objects are being torn down.
  static const SmallScenes* scenes = new SmallScenes();
  return *scenes;
}

TEST(ToolsCompensator, RefusalsGiveZeroAReasonAndChangeNothing) {
  const SmallScenes& s = Small();
  OXL::PointMap destroyed = MakePointMap(std::vector<double>(640 * 512 * 3, 1.0), 640, 512);
  // The variable still holds its handle afterwards, which gives the cases below a handle whose
  // object is gone.
  OXL::PointMap::Destroy(destroyed, true);

  // Initialize refusals, on a fresh compensator and on one that holds a
  // reference (which must survive the refusal).
  struct InitCase {
    const char* name;
    const Capture* capture;
    OXL::PointMap points;  // overrides the capture's when valid or destroyed
    // The flag is needed because a zero point map is itself one of the cases and so cannot also
    // mean "use the capture's".
    bool use_points;
    int min_markers;
    int code;
    const char* words;
  } init_cases[] = {
      {"two markers", &s.two_markers, {}, false, 3, -4, "at least 3"},
      {"fewer than asked for", &s.board, {}, false, 13, -4, "at least 13"},
      {"markers in a row", &s.row, {}, false, 3, -4, "one line"},
      {"zero point map", &s.board, OXL::PointMap{}, true, 3, -2, "invalid reference point map"},
      {"destroyed point map", &s.board, destroyed, true, 3, -2, "invalid reference point map"},
      {"sizes differ", &s.mismatched, {}, false, 3, -3, "differ in size"},
  };
  for (const InitCase& c : init_cases) {
    SCOPED_TRACE(c.name);
    const OXL::PointMap& points = c.use_points ? c.points : c.capture->points;
    OXL::Compensator_FixedMarkers fresh;
    EXPECT_EQ(fresh.Initialize(points, c.capture->image, c.min_markers), 0);
    ExpectFailure(c.code, c.words);
    // An arbitrary value that shows whether Update wrote to its output. The refused Initialize
    // must leave no reference behind, so Update has to refuse too.
    double drift = 7.5;
    EXPECT_EQ(fresh.Update(s.board_moved.points, s.board_moved.image, drift), 0);
    EXPECT_EQ(drift, 7.5);

    OXL::Compensator_FixedMarkers held;
    ASSERT_EQ(held.Initialize(s.board.points, s.board.image, 3), 12) << OXL::GetLastErrorMessage();
    // The same refusal, now on a compensator that already holds a reference. The Update after it
    // must still find all 12 markers, which shows that the old reference was kept.
    EXPECT_EQ(held.Initialize(points, c.capture->image, c.min_markers), 0);
    EXPECT_EQ(held.Update(s.board_moved.points, s.board_moved.image, drift), 12) << OXL::GetLastErrorMessage();
    EXPECT_NE(drift, 7.5);
  }
  // Initialize with an invalid image.
  OXL::Compensator_FixedMarkers compensator;
  EXPECT_EQ(compensator.Initialize(s.board.points, OXL::Image{}, 3), 0);
  ExpectFailure(-2, "invalid reference image");
}

TEST(ToolsCompensator, CallOrderAndUpdateRefusalsWriteNothing) {
  const SmallScenes& s = Small();
  const auto snapshot = [&](const OXL::PointMap& map) {
    const auto object = oxl::data::FindPointMap(map);
    return std::vector<double>(object->points, object->points + object->owned_points.size());
  };
  const std::vector<double> before = snapshot(s.board_moved.points);
  OXL::Compensator_FixedMarkers compensator;
  double drift = 7.5;
  // A copy of the handle and not a clone: it names the shared map, so the snapshots below would
  // reveal a refused Apply that moved points.
  OXL::PointMap target = s.board_moved.points;

  // Nothing may be done before Initialize, and Apply needs an Update.
  EXPECT_EQ(compensator.Update(s.board_moved.points, s.board_moved.image, drift), 0);
  ExpectFailure(-8, "call Initialize first");
  EXPECT_EQ(compensator.Apply(target), 0);
  ExpectFailure(-8, "call Initialize");
  ASSERT_EQ(compensator.Initialize(s.board.points, s.board.image, 4), 12);
  EXPECT_EQ(compensator.Apply(target), 0);
  ExpectFailure(-8, "call Update first");
  EXPECT_EQ(drift, 7.5);
  EXPECT_TRUE(SameValues(snapshot(s.board_moved.points), before));

  // Update refusals before any success.
  struct UpdateCase {
    const char* name;
    OXL::PointMap points;
    OXL::Image image;
    int code;
    const char* words;
  } cases[] = {
      {"no reference marker seen", s.other_board.points, s.other_board.image, -4, "0 of the 12 reference markers"},
      {"too few reference markers seen", s.two_markers.points, s.two_markers.image, -4, "2 of the 12 reference markers"},
      {"zero image", s.board_moved.points, OXL::Image{}, -2, "invalid new image"},
      {"zero point map", OXL::PointMap{}, s.board_moved.image, -2, "invalid new point map"},
      {"sizes differ", s.mismatched.points, s.mismatched.image, -3, "differ in size"},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compensator.Update(c.points, c.image, drift), 0);
    ExpectFailure(c.code, c.words);
    EXPECT_EQ(drift, 7.5);
    // Checked after each refused Update, so that a failed attempt cannot count as the Update that
    // Apply requires.
    EXPECT_EQ(compensator.Apply(target), 0);  // still no successful Update
    ExpectFailure(-8, "call Update first");
  }
  EXPECT_TRUE(SameValues(snapshot(s.board_moved.points), before));

  // After a success, a refused Update keeps the motion of the last good one.
  double good = 0.0;
  ASSERT_EQ(compensator.Update(s.board_moved.points, s.board_moved.image, good), 12);
  // Apply succeeds from here on, so it works on clones and leaves the shared capture as it was for
  // the other tests.
  OXL::PointMap a = s.board_moved.points.Clone(), b = s.board_moved.points.Clone();
  ASSERT_EQ(compensator.Apply(a), 1);
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    drift = 7.5;
    EXPECT_EQ(compensator.Update(c.points, c.image, drift), 0);
    EXPECT_EQ(drift, 7.5);
  }
  ASSERT_EQ(compensator.Apply(b), 1);
  // `a` was moved before the refused Updates and `b` after them, so identical values show that the
  // stored motion did not change. The next check rules out that both were simply left unmoved.
  EXPECT_TRUE(SameValues(snapshot(a), snapshot(b)));
  EXPECT_FALSE(SameValues(snapshot(a), before));
  // Apply on an invalid point map.
  OXL::PointMap zero;
  EXPECT_EQ(compensator.Apply(zero), 0);
  ExpectFailure(-2, "invalid point map");
  // A new reference forgets the last Update.
  ASSERT_EQ(compensator.Initialize(s.board.points, s.board.image, 3), 12);
  // `b` is a valid map, so the refusal can only come from the motion having been dropped.
  EXPECT_EQ(compensator.Apply(b), 0);
  ExpectFailure(-8, "call Update first");
  OXL::PointMap::Destroy(a, true);
  OXL::PointMap::Destroy(b, true);
}

TEST(ToolsCompensator, CallsFromSeveralThreadsAreSerialised) {
  const SmallScenes& s = Small();
  OXL::Compensator_FixedMarkers compensator;
  ASSERT_EQ(compensator.Initialize(s.board.points, s.board.image, 3), 12);
  double expected_drift = 0.0;
  ASSERT_EQ(compensator.Update(s.board_moved.points, s.board_moved.image, expected_drift), 12);
  OXL::PointMap expected = s.board_moved.points.Clone();
  ASSERT_EQ(compensator.Apply(expected), 1);
  const auto object = oxl::data::FindPointMap(expected);
  const std::vector<double> want(object->points, object->points + object->owned_points.size());

  constexpr int kThreads = 4, kRounds = 2;
  // The threads only count mismatches, and the single check runs after all of them are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      for (int round = 0; round < kRounds; ++round) {
        double drift = 0.0;
        // All threads share one compensator and pass it the same capture, so each Update must
        // store the same motion. Whichever thread's Update comes last before an Apply, the result
        // should equal `want`, which is why exact comparison works here.
        if (compensator.Update(s.board_moved.points, s.board_moved.image, drift) != 12 || drift != expected_drift)
          ++failures;
        // Each thread moves its own clone; a shared map would be moved several times over.
        OXL::PointMap mine = s.board_moved.points.Clone();
        if (compensator.Apply(mine) != 1) ++failures;
        const auto o = oxl::data::FindPointMap(mine);
        if (!o || !std::equal(want.begin(), want.end(), o->points, [](double x, double y) {
              return (std::isnan(x) && std::isnan(y)) || x == y;
            }))
          ++failures;
        OXL::PointMap::Destroy(mine, true);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  OXL::PointMap::Destroy(expected, true);
}

// ---- test interface

class ToolsCompensatorScripts : public ::testing::Test {
 protected:
  // Scripts and journal are held by the library, not by the fixture. Resetting on both sides keeps
  // entries from other tests out of the counts here and leaves no script waiting for a later test.
  void SetUp() override { oxl_test_reset(); }
  void TearDown() override {
    oxl_test_reset();
    oxl_test_enable(0);
  }
  // Collects the arguments of each journalled call with this name, in journal order, so the size
  // of the result is the number of calls.
  static nlohmann::json Journal(const std::string& call) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& entry : nlohmann::json::parse(oxl_test_journal()))
      if (entry["call"] == call) out.push_back(entry["args"]);
    return out;
  }
};

TEST_F(ToolsCompensatorScripts, CallsAreJournalledAndScriptable) {
  const OXL::PointMap points = MakePointMap(std::vector<double>(64 * 48 * 3, 1.0), 64, 48);
  const OXL::Image image = MakeImage(std::vector<std::uint8_t>(64 * 48, 200), 64, 48, 1);
  // Declared outside the block because the destructor's journal entry, checked after the block
  // ends, must carry the same id.
  std::uint64_t id = 0;
  {
    OXL::Compensator_FixedMarkers compensator;
    const nlohmann::json made = Journal("Compensator_FixedMarkers::Compensator_FixedMarkers");
    ASSERT_EQ(made.size(), 1u);
    id = made[0]["compensator"].get<std::uint64_t>();
    EXPECT_GT(id, 0u);

    // A script answers one call: Apply is scripted once below, its first call returns 1 and its
    // second reaches the real code.
    ASSERT_EQ(oxl_test_script("Compensator_FixedMarkers::Initialize", R"({"return": 5})"), 0);
    EXPECT_EQ(compensator.Initialize(points, image, 4), 5);
    ASSERT_EQ(oxl_test_script("Compensator_FixedMarkers::Update", R"({"return": 3, "out": {"drift_mm": 0.25}})"), 0);
    double drift = 0.0;
    EXPECT_EQ(compensator.Update(points, image, drift), 3);
    EXPECT_EQ(drift, 0.25);
    ASSERT_EQ(oxl_test_script("Compensator_FixedMarkers::Update", R"({"return": 0, "out": {"drift_mm": "x"}})"), 0);
    drift = 1.5;
    EXPECT_EQ(compensator.Update(points, image, drift), 0);
    EXPECT_EQ(drift, 1.5);  // an out-value of the wrong kind writes nothing
    ASSERT_EQ(oxl_test_script("Compensator_FixedMarkers::Apply", R"({"return": 1})"), 0);
    OXL::PointMap target = points;
    EXPECT_EQ(compensator.Apply(target), 1);
    // Scripted results changed no state: the real calls still refuse.
    EXPECT_EQ(compensator.Apply(target), 0);
    ExpectFailure(-8, "call Initialize");

    const nlohmann::json init = Journal("Compensator_FixedMarkers::Initialize");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["compensator"], id);
    EXPECT_EQ(init[0]["min_markers"], 4);
    EXPECT_EQ(init[0]["points"], oxl::testing::HandleJson(points));
    EXPECT_EQ(Journal("Compensator_FixedMarkers::Update").size(), 2u);
    // The journal holds the boolean true for this output argument, not the drift value.
    EXPECT_EQ(Journal("Compensator_FixedMarkers::Update")[0]["drift_mm"], true);
    // Counts the scripted call and the refused real one, so refusals are journalled as well.
    EXPECT_EQ(Journal("Compensator_FixedMarkers::Apply").size(), 2u);
    EXPECT_TRUE(Journal("Compensator_FixedMarkers::~Compensator_FixedMarkers").empty());
  }
  const nlohmann::json ended = Journal("Compensator_FixedMarkers::~Compensator_FixedMarkers");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["compensator"], id);
  OXL::PointMap::Destroy(points, true);
  OXL::Image::Destroy(image, true);
}

TEST_F(ToolsCompensatorScripts, AnObjectWhoseSetUpFailedRefusesEveryCall) {
  const SmallScenes& s = Small();
  // Has to be set before the object exists, since it is the constructor that the script makes
  // fail.
  ASSERT_EQ(oxl_test_script("Compensator_FixedMarkers::Compensator_FixedMarkers", R"({"return": false})"), 0);
  {
    OXL::Compensator_FixedMarkers broken;
    ExpectFailure(-9, "out of memory");
    double drift = 7.5;
    // Names the shared capture directly, without a clone, which relies on the Apply below being
    // refused.
    OXL::PointMap target = s.board_moved.points;
    EXPECT_EQ(broken.Initialize(s.board.points, s.board.image, 3), 0);
    ExpectFailure(-9, "no state");
    EXPECT_EQ(broken.Update(s.board_moved.points, s.board_moved.image, drift), 0);
    ExpectFailure(-9, "no state");
    EXPECT_EQ(drift, 7.5);
    EXPECT_EQ(broken.Apply(target), 0);
    ExpectFailure(-9, "no state");
  }  // and it ends without trouble
}

}  // namespace
}  // namespace tools_test
