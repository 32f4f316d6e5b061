// One- and two-camera units through the library interface: lifecycle,
// handles, results and their geometry, and what the capture options do.
#include <cstring>

#include <Eigen/Geometry>

#include "core/last_error.h"
#include "test_units_fixture.h"

using namespace units_test;
using oxl::core::kDeviceState;
using oxl::core::kInvalidArgument;
using oxl::core::kInvalidHandle;
using oxl::core::kNotSupported;

// ------------------------------------------------------------ lifecycle and handles

TEST_F(UnitsTest, LifecycleOfAOneCameraUnit) {
  // Create gives a live handle but opens nothing: captures are refused until Open and again after
  // Close, each error naming the method that was called.
  OXL::X1 unit = OXL::X1::Create(Dev(kPlane1), OXL::CameraID_0);
  ASSERT_TRUE(unit.IsValid());
  EXPECT_FALSE(unit.IsOpen());
  EXPECT_FALSE(unit.Capture());
  ExpectError(kDeviceState, "X1::Capture: the unit is not open");
  EXPECT_TRUE(unit.Open());
  EXPECT_TRUE(unit.IsOpen());
  EXPECT_TRUE(unit.IsPhysicallyConnected());
  EXPECT_TRUE(unit.Capture());
  unit.Close();
  EXPECT_FALSE(unit.IsOpen());
  EXPECT_FALSE(unit.Capture2D());
  ExpectError(kDeviceState, "X1::Capture2D: the unit is not open");

  // Destroy does not clear the caller's handle. The bytes are compared with a copy taken
  // beforehand, and each later call must find out for itself that the unit is gone.
  const OXL::X1 copy = unit;
  OXL::X1::Destroy(unit);
  EXPECT_EQ(std::memcmp(&copy, &unit, sizeof unit), 0);  // the handle is left as it was, now stale
  EXPECT_FALSE(unit.IsValid());
  EXPECT_FALSE(unit.Open());
  ExpectError(kInvalidHandle, "X1::Open: the X1 handle names no live unit");
  EXPECT_FALSE(unit.IsPhysicallyConnected());
  OXL::X1::Destroy(unit);  // twice: refused, no harm
  ExpectError(kInvalidHandle, "X1::Destroy");

  // A two-camera unit's handle is not taken for a one-camera unit.
  OXL::X2 two = OXL::X2::Create(Dev(kStereo));
  ASSERT_TRUE(two.IsValid());
  OXL::X1 foreign;
  // Puts the X2's bytes into an X1 object, which the type system would not allow, to show that the
  // kind of unit is checked at run time as well. The X2 must outlive the refused calls.
  std::memcpy(static_cast<void*>(&foreign), &two, sizeof foreign);
  EXPECT_FALSE(foreign.IsValid());
  EXPECT_FALSE(foreign.Capture());
  ExpectError(kInvalidHandle, "not an X1 handle");
  EXPECT_TRUE(two.IsValid());

  // A zeroed handle gets a message of its own, distinct from that of a stale one, though both
  // carry kInvalidHandle.
  OXL::X1 zero{};
  EXPECT_FALSE(zero.IsValid());
  OXL::Size size;
  EXPECT_FALSE(zero.GetCameraResolution(size));
  ExpectError(kInvalidHandle, "the X1 handle is empty");
}

// A one-camera unit must name a single camera that the device has: camera 1 is refused on the
// first device but accepted on the stereo one, while Both, Extra and a number outside the enum are
// refused even there.
TEST_F(UnitsTest, CreateChecksTheDeviceAndCamera) {
  struct Case {
    const char* serial;
    OXL::CameraID camera;
    bool ok;
    int code;
  };
  const Case cases[] = {
      {kPlane1, OXL::CameraID_0, true, 0},
      {kPlane1, OXL::CameraID_1, false, kInvalidArgument},
      {kStereo, OXL::CameraID_1, true, 0},
      {kStereo, OXL::CameraID_Both, false, kInvalidArgument},
      {kStereo, OXL::CameraID_Extra, false, kInvalidArgument},
      {kStereo, static_cast<OXL::CameraID>(77), false, kInvalidArgument},
  };
  for (const Case& c : cases) {
    OXL::X1 unit = OXL::X1::Create(Dev(c.serial), c.camera);
    EXPECT_EQ(unit.IsValid(), c.ok) << c.serial << " " << c.camera;
    // The error code is compared for refused rows only; the 0 in the accepted rows is a filler
    // that is not checked.
    if (!c.ok) {
      EXPECT_EQ(OXL::GetLastError(), c.code) << OXL::GetLastErrorMessage();
    }
    // Runs for refused rows too, where the handle is invalid and Destroy has nothing to end.
    OXL::X1::Destroy(unit);
  }
  EXPECT_FALSE(OXL::X1::Create(OXL::Device{}, OXL::CameraID_0).IsValid());
  EXPECT_FALSE(OXL::X2::Create(OXL::Device{}).IsValid());
  // The device itself is found here, so the refusal is kNotSupported and not an argument error.
  OXL::X2 usb = OXL::X2::Create(Dev(kPlane1));
  EXPECT_FALSE(usb.IsValid());
  ExpectError(kNotSupported, "no two-camera mode");

  // A stale device handle finds nothing.
  OXL::Device device = Dev(kStereo);
  // `device` keeps its old bytes after this, so Create is given a handle that was once good,
  // unlike the empty Device above.
  OXL::Device::Destroy(device);
  EXPECT_FALSE(OXL::X2::Create(device).IsValid());
}

// Shutdown must end everything below it without the caller destroying anything: both units, the
// map owned by one of them and a movement still running on the other.
TEST_F(UnitsTest, ShutdownEndsUnitsAndTheirResults) {
  OXL::X1 one = OpenX1(kPlane1);
  OXL::X2 two = OpenX2(kStereo);
  ASSERT_TRUE(one.Capture());
  OXL::PointMap map = one.GetPointMap();
  ASSERT_TRUE(map.IsValid());
  ASSERT_TRUE(two.CloseProtectiveCoverAsync());  // a cover movement under way is ended too
  OXL::SystemShutdown();
  EXPECT_FALSE(one.IsValid());
  EXPECT_FALSE(two.IsValid());
  EXPECT_FALSE(map.IsValid());
  EXPECT_FALSE(one.Capture());
  // The error is kNotInitialized, not kInvalidHandle: whether the library is started is decided
  // before the handle is looked at.
  ExpectError(oxl::core::kNotInitialized, "not started");
  ASSERT_TRUE(OXL::SystemInit());
  EXPECT_FALSE(one.IsValid());  // stays stale in the next run
}

// Follows the result objects of one unit through their whole life: absent before the first
// capture, rewritten while size and type stay the same, replaced when the type changes, and ended
// with the unit.
TEST_F(UnitsTest, ResultsAreOwnedByTheUnitAndRefreshedInPlace) {
  OXL::X1 unit = OpenX1(kPlane1);
  EXPECT_FALSE(unit.GetPointMap().IsValid());
  ExpectError(kDeviceState, "X1::GetPointMap: there is no point map yet");
  EXPECT_FALSE(unit.GetImage().IsValid());
  EXPECT_FALSE(unit.GetDepthMap().IsValid());
  EXPECT_FALSE(unit.GetConfidenceMap().IsValid());

  ASSERT_TRUE(unit.Capture());
  OXL::PointMap map = unit.GetPointMap();
  OXL::DepthMap depth = unit.GetDepthMap();
  OXL::Image image = unit.GetImage();
  ASSERT_TRUE(map.IsValid());
  ASSERT_TRUE(depth.IsValid());
  ASSERT_TRUE(image.IsValid());
  // The raw address is kept to show that the next capture writes into the same buffer; `first`
  // holds the values, which that capture overwrites.
  const double* data = map.GetPointDataPtr();
  const Points first = Read(map);

  // Same size and type: the same objects, written in place with the new noise.
  ASSERT_TRUE(unit.Capture());
  OXL::PointMap again = unit.GetPointMap();
  // Equal handle bytes mean the very same object, so a caller may go on using a handle taken
  // before the second capture.
  EXPECT_EQ(std::memcmp(&again, &map, sizeof map), 0);
  EXPECT_EQ(map.GetPointDataPtr(), data);
  EXPECT_NE(Read(map).xyz, first.xyz);
  const OXL::DepthMap depth_again = unit.GetDepthMap();
  EXPECT_EQ(std::memcmp(&depth, &depth_again, sizeof depth), 0);

  // Normals change the type: the map is replaced and the old handle ends.
  OXL::X1::CaptureOptions options;
  // Normals need a PointsNormals map, which the existing PointsOnly object cannot become. The
  // depth map does not depend on this option and lives on.
  options.calc_normal = true;
  ASSERT_TRUE(unit.Capture(options));
  OXL::PointMap with_normals = unit.GetPointMap();
  EXPECT_EQ(with_normals.GetType(), OXL::PointMapType::PointsNormals);
  EXPECT_FALSE(map.IsValid());
  EXPECT_TRUE(depth.IsValid());  // unchanged size: kept

  // A result the caller destroyed is not handed out again until the next capture.
  OXL::PointMap::Destroy(with_normals, true);
  EXPECT_FALSE(unit.GetPointMap().IsValid());
  ExpectError(kDeviceState, "was destroyed");
  ASSERT_TRUE(unit.Capture());
  EXPECT_TRUE(unit.GetPointMap().IsValid());

  // `depth` and `image` are still held by the test, yet end here, because the unit owns them.
  OXL::X1::Destroy(unit);
  EXPECT_FALSE(depth.IsValid());
  EXPECT_FALSE(image.IsValid());
}

TEST_F(UnitsTest, NoiseIsSeededPerCapture) {
  // The n-th capture of a unit repeats exactly on a new unit of the same camera.
  OXL::X1 a = OpenX1(kPlane1);
  ASSERT_TRUE(a.Capture());
  // Only the second capture is kept, so matching it later shows that the noise depends on the
  // capture's number and not just on the camera.
  ASSERT_TRUE(a.Capture());
  const Points a2 = Read(a.GetPointMap());
  // The first unit is gone before `b` opens; `b` must count its captures from its own start for
  // the sequences to match.
  OXL::X1::Destroy(a);
  OXL::X1 b = OpenX1(kPlane1);
  ASSERT_TRUE(b.Capture());
  const Points b1 = Read(b.GetPointMap());
  ASSERT_TRUE(b.Capture());
  const Points b2 = Read(b.GetPointMap());
  EXPECT_EQ(a2.xyz.size(), b2.xyz.size());
  // Missing points are NaN, which never equals itself, so two NaNs at the same place have to be
  // accepted explicitly. The size check above does not stop the test on a mismatch.
  EXPECT_TRUE(std::equal(a2.xyz.begin(), a2.xyz.end(), b2.xyz.begin(),
                         [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }));
  EXPECT_FALSE(std::equal(b1.xyz.begin(), b1.xyz.end(), b2.xyz.begin()));
}

// ------------------------------------------------------------ geometry

TEST_F(UnitsTest, OneCameraPointsLieOnTheWall) {
  // Checks one default capture in three ways: against the known wall, against the unit's own
  // intrinsics, and against the depth and confidence maps of the same capture.
  OXL::X1 unit = OpenX1(kPlane1);
  OXL::Size size;
  ASSERT_TRUE(unit.GetCameraResolution(size));
  EXPECT_EQ(size.width, 320);
  EXPECT_EQ(size.height, 256);
  ASSERT_TRUE(unit.Capture());
  const Points cam = Read(unit.GetPointMap());
  ASSERT_EQ(cam.width, 320);
  // At least nine tenths of the 81920 pixels must hold a point, so that the loops below have
  // something to test.
  EXPECT_GT(cam.valid, 0.9 * 320 * 256);

  // In the device frame every point lies on the wall z = 600 mm.
  const oxl::camera::Rig rig = RigOf(kPlane1);
  // The pose comes from the rig and not from the unit, so the points are held against the truth of
  // the virtual device. Points arrive in the camera's frame and must be moved before their z can
  // be compared with the wall.
  const Eigen::Isometry3d world_from_camera = rig.cameras[0].world_from_camera;
  double worst = 0.0;
  for (int v = 0; v < cam.height; ++v)
    for (int u = 0; u < cam.width; ++u)
      if (cam.Valid(u, v))
        worst = std::max(worst, std::abs((world_from_camera * Eigen::Vector3d(cam.At(u, v)))[2] - kWallZ));
  EXPECT_LT(worst, 3.0);

  // Each point projects back onto its own pixel with the reported intrinsics.
  float k[9], d[5];
  ASSERT_TRUE(unit.GetIntrinsicParameters(k, d));
  oxl::camera::Intrinsics in;
  // The 3x3 matrix is stored row by row: fx and cx sit at 0 and 2 of the first row, fy and cy at 4
  // and 5, the middle and end of the second.
  in.fx = k[0], in.cx = k[2], in.fy = k[4], in.cy = k[5];
  // The order is k1, k2, p1, p2, k3, as in OpenCV, with the tangential terms before the third
  // radial one.
  in.k1 = d[0], in.k2 = d[1], in.p1 = d[2], in.p2 = d[3], in.k3 = d[4];
  double worst_px = 0.0;
  // Noise moves a point along its pixel's ray, which leaves the projection unchanged; that is why
  // this bound can be far tighter than the one in millimetres.
  for (int v = 0; v < cam.height; v += 7)
    for (int u = 0; u < cam.width; u += 7)
      if (cam.Valid(u, v)) worst_px = std::max(worst_px, (in.Project(Eigen::Vector3d(cam.At(u, v))) - Eigen::Vector2d(u, v)).norm());
  EXPECT_LT(worst_px, 0.05);

  // The depth map is the z of the points; confidence is 0 exactly where there is none.
  OXL::DepthMap depth = unit.GetDepthMap();
  OXL::ConfidenceMap confidence = unit.GetConfidenceMap();
  const double* z = depth.GetDataPtr();
  const double* c = confidence.GetDataPtr();
  // 13 shares no factor with the width of 320, so the samples shift from row to row and reach
  // every column.
  for (int i = 0; i < 320 * 256; i += 13) {
    if (std::isnan(cam.xyz[3 * i])) {
      EXPECT_TRUE(std::isnan(z[i]));
      EXPECT_EQ(c[i], 0.0);
    } else {
      EXPECT_DOUBLE_EQ(z[i], cam.xyz[3 * i + 2]);
      EXPECT_GT(c[i], 0.0);
      EXPECT_LE(c[i], 1.0);
    }
  }
}

// Captures the same scene twice, once in the camera's frame and once in the projector's, and
// checks that the reported matrix carries one into the other.
TEST_F(UnitsTest, OneCameraFramesAgreeThroughTheExtrinsicMatrix) {
  OXL::X1 unit = OpenX1(kStereo, OXL::CameraID_1);
  OXL::X1::CaptureOptions options;
  ASSERT_TRUE(unit.Capture(options));
  // The values have to be read out before the next capture, which rewrites the unit's point map in
  // place.
  const Points cam = Read(unit.GetPointMap());
  options.transform_to_camera = false;  // the projector's frame
  ASSERT_TRUE(unit.Capture(options));
  const Points projector = Read(unit.GetPointMap());

  float m[16];
  ASSERT_TRUE(unit.GetExtrinsicMatrix(m));
  Eigen::Matrix4d camera_from_projector;
  // Row by row: index 7 goes to row 1, column 3, the y translation.
  for (int i = 0; i < 16; ++i) camera_from_projector(i / 4, i % 4) = m[i];
  // A determinant of 1 rules out a mirrored or scaled matrix.
  EXPECT_NEAR(camera_from_projector.topLeftCorner(3, 3).determinant(), 1.0, 1e-5);
  // Without this, an option that did nothing together with an identity matrix would pass the
  // comparison below.
  EXPECT_GT(camera_from_projector.topRightCorner(3, 1).norm(), 10.0);  // camera and projector are apart
  int compared = 0;
  double worst = 0.0;
  for (int v = 0; v < cam.height; v += 5)
    for (int u = 0; u < cam.width; u += 5) {
      // Each capture has its own noise, so a pixel may hold a point in one of them and not in the
      // other.
      if (!cam.Valid(u, v) || !projector.Valid(u, v)) continue;
      const Eigen::Vector4d p(projector.At(u, v)[0], projector.At(u, v)[1], projector.At(u, v)[2], 1.0);
      worst = std::max(worst, ((camera_from_projector * p).head<3>() - Eigen::Vector3d(cam.At(u, v))).norm());
      ++compared;
    }
  // The steps of 5 visit 52 * 64 = 3328 pixels; the minimum keeps the test from passing because
  // nearly all of them were skipped.
  EXPECT_GT(compared, 1000);
  EXPECT_LT(worst, 2.0);  // the two captures differ only by their noise (float matrix)
}

TEST_F(UnitsTest, TwoCameraFramesAgreeThroughTheExtrinsicMatrix) {
  OXL::X2 unit = OpenX2(kStereo);
  OXL::X2::CaptureOptions options;
  // The option changes the frame of the coordinates but not the pixel grid, so the same (u, v)
  // names the same surface point in both maps.
  options.transform_to_camera = OXL::CameraID_Left;
  ASSERT_TRUE(unit.Capture(options));
  const Points left = Read(unit.GetPointMap());
  options.transform_to_camera = OXL::CameraID_Right;
  ASSERT_TRUE(unit.Capture(options));
  const Points right = Read(unit.GetPointMap());

  float identity[16], m[16];
  ASSERT_TRUE(unit.GetExtrinsicMatrix(OXL::CameraID_Left, identity));
  // Indices 0, 5, 10 and 15 are the diagonal: points already in the left camera's frame need no
  // transformation.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(identity[i], i % 5 == 0 ? 1.0 : 0.0, 1e-6);
  ASSERT_TRUE(unit.GetExtrinsicMatrix(OXL::CameraID_Right, m));
  Eigen::Matrix4d right_from_left;
  for (int i = 0; i < 16; ++i) right_from_left(i / 4, i % 4) = m[i];
  // The length of the translation does not depend on how the cameras are turned, so it can be
  // compared with the baseline directly.
  EXPECT_NEAR(right_from_left.topRightCorner(3, 1).norm(), 120.0, 0.5);  // the baseline

  int compared = 0;
  for (int v = 0; v < left.height; v += 9)
    for (int u = 0; u < left.width; u += 9) {
      if (!left.Valid(u, v) || !right.Valid(u, v)) continue;
      const Eigen::Vector4d p(left.At(u, v)[0], left.At(u, v)[1], left.At(u, v)[2], 1.0);
      EXPECT_LT(((right_from_left * p).head<3>() - Eigen::Vector3d(right.At(u, v))).norm(), 2.0);
      ++compared;
    }
  // At steps of 9 there are 29 * 36 = 1044 candidates, of which more than 200 must be valid in
  // both captures.
  EXPECT_GT(compared, 200);

  // The correspondence map names the right-camera pixel of each left pixel.
  const oxl::camera::Rig rig = RigOf(kStereo);
  OXL::CorrespondMap corr = unit.GetCorrespondMap();
  ASSERT_TRUE(corr.IsValid());
  const double* xy = corr.GetDataPtr();
  // The middle of the 320x256 image.
  const int u = 160, v = 128;
  ASSERT_TRUE(right.Valid(u, v));
  // `right` holds the point in the right camera's frame, so projecting it with that camera's
  // intrinsics gives the right pixel belonging to left pixel (u, v).
  const Eigen::Vector2d expected = rig.cameras[1].intrinsics.Project(Eigen::Vector3d(right.At(u, v)));
  // Pixels run row by row with two doubles each: here 128 * 320 + 160 = 41120, so x is at 82240
  // and y at 82241.
  const size_t i = static_cast<size_t>(v) * 320 + u;
  EXPECT_NEAR(xy[2 * i], expected.x(), 0.5);
  EXPECT_NEAR(xy[2 * i + 1], expected.y(), 0.5);

  // Both images come with a 3D capture.
  EXPECT_TRUE(unit.GetImage(OXL::CameraID_Left).IsValid());
  EXPECT_TRUE(unit.GetImage(OXL::CameraID_Right).IsValid());
  // Both is fine for choosing what to capture but names no single image, so the getter refuses it.
  EXPECT_FALSE(unit.GetImage(OXL::CameraID_Both).IsValid());
  ExpectError(kInvalidArgument, "X2::GetImage: camera 3");
}

TEST_F(UnitsTest, CustomTransformationMovesThePoints) {
  OXL::X1 unit = OpenX1(kPlane1);
  // The calibration-board frame of the virtual device is the device frame:
  // with the identity there, the wall lies at z = 600 mm.
  OXL::X1::CustomTransformOptions board;
  board.coordinate_select = OXL::X1::CustomTransformOptions::CoordinateSelect_CaliBoard;
  ASSERT_TRUE(unit.SetCustomTransformation(board));
  ASSERT_TRUE(unit.Capture());
  // In a frame tilted against the wall z would change across the image; a small spread around 600
  // shows that the frame is really the device's.
  ZStats s = StatsOfZ(Read(unit.GetPointMap()));
  EXPECT_NEAR(s.mean, kWallZ, 0.5);
  EXPECT_LT(s.sd, 1.0);

  // Shifted 100 mm along z, and read back as set.
  board.transform[11] = 100.0;
  // Setting the transformation again is enough; it applies from the next capture without reopening
  // the unit.
  ASSERT_TRUE(unit.SetCustomTransformation(board));
  ASSERT_TRUE(unit.Capture());
  s = StatsOfZ(Read(unit.GetPointMap()));
  EXPECT_NEAR(s.mean, kWallZ + 100.0, 0.5);
  OXL::X1::CustomTransformOptions back;
  ASSERT_TRUE(unit.GetCustomTransformation(back));
  EXPECT_EQ(back.coordinate_select, board.coordinate_select);
  EXPECT_EQ(back.transform[11], 100.0);

  OXL::X1::CustomTransformOptions bad;
  bad.coordinate_select = static_cast<OXL::X1::CustomTransformOptions::CoordinateSelect>(9);
  EXPECT_FALSE(unit.SetCustomTransformation(bad));
  ExpectError(kInvalidArgument, "coordinate_select is 9");
  // Resets the bad selector first, so the second refusal can only come from the NaN.
  bad = {};
  bad.transform[3] = std::nan("");
  EXPECT_FALSE(unit.SetCustomTransformation(bad));
  ExpectError(kInvalidArgument, "transform[3]");
}

// ------------------------------------------------------------ what the options do

namespace {

// One row of the option table: `change` edits a copy of the base options and `check` compares the
// outcome with the base capture. Both are plain function pointers, so the lambdas in the table
// cannot capture anything.
struct CaptureOptionCase {
  const char* name;
  void (*change)(OXL::X1::CaptureOptions&);
  // Given the statistics of the default capture and of the changed one.
  void (*check)(const Points& base, const ZStats& base_z, const Points& changed, const ZStats& changed_z);
};

// The checks compare with the base capture by ratio instead of fixed noise figures, so each row
// tests the direction and rough size of an effect.
const CaptureOptionCase kOptionCases[] = {
    {"roi keeps points inside the region only",
     [](OXL::X1::CaptureOptions& o) { o.roi = {64, 64, 128, 96}; },
     [](const Points&, const ZStats&, const Points& c, const ZStats&) {
       for (int v = 0; v < c.height; ++v)
         for (int u = 0; u < c.width; ++u)
           if (c.Valid(u, v)) {
             // The region covers columns 64 to 191 and rows 64 to 159. ASSERT leaves only this
             // lambda, so the first stray point is reported once and the remaining table rows
             // still run.
             ASSERT_TRUE(u >= 64 && u < 192 && v >= 64 && v < 160) << u << "," << v;
           }
       // The region must also be well filled: nine tenths of its 12288 pixels, about 11059.
       EXPECT_GT(c.valid, 0.9 * 128 * 96);
     }},
    {"truncation drops points beyond the z limits",
     [](OXL::X1::CaptureOptions& o) { o.truncate_z_max = kWallZ; },
     [](const Points& b, const ZStats&, const Points& c, const ZStats& cz) {
       // The limit lies exactly at the wall's depth, so noise puts some points in front of it and
       // others beyond; the test wants a clear loss but not an empty map.
       EXPECT_LE(cz.max, kWallZ);
       EXPECT_LT(c.valid, b.valid * 0.8);
       EXPECT_GT(c.valid, 0);
     }},
    {"confidence threshold drops the less certain points",
     [](OXL::X1::CaptureOptions& o) { o.confidence_threshold = 0.95; },
     [](const Points& b, const ZStats&, const Points& c, const ZStats&) { EXPECT_LT(c.valid, b.valid); }},
    {"downsampling thins the points",
     [](OXL::X1::CaptureOptions& o) { o.downsample_distance = 6.0; },
     [](const Points& b, const ZStats&, const Points& c, const ZStats&) {
       // The points are thinned in number only; the lower bound tells thinning from losing
       // everything.
       EXPECT_LT(c.valid, b.valid / 4);
       EXPECT_GT(c.valid, 0);
     }},
    {"smoothing reduces the noise",
     [](OXL::X1::CaptureOptions& o) { o.smoothness = OXL::SmoothnessLevel_Strong; },
     [](const Points&, const ZStats& b, const Points&, const ZStats& c) { EXPECT_LT(c.sd, b.sd * 0.8); }},
    {"the bilateral filter reduces the noise",
     [](OXL::X1::CaptureOptions& o) { o.bilateral_filter_kernal_size = 9; },
     [](const Points&, const ZStats& b, const Points&, const ZStats& c) { EXPECT_LT(c.sd, b.sd * 0.8); }},
    {"more scans reduce the noise",
     [](OXL::X1::CaptureOptions& o) { o.scan_times = 8; },
     [](const Points&, const ZStats& b, const Points&, const ZStats& c) { EXPECT_LT(c.sd, b.sd * 0.6); }},
    {"fast mode is noisier",
     [](OXL::X1::CaptureOptions& o) { o.capture_mode = OXL::CaptureMode_Fast; },
     [](const Points&, const ZStats& b, const Points&, const ZStats& c) { EXPECT_GT(c.sd, b.sd * 1.2); }},
    {"too little light gives no points",
     [](OXL::X1::CaptureOptions& o) {
       // Short exposure and weak projector light work together here, and the HDR row below starts
       // from the same two values.
       o.exposure_time_3d = 3;
       o.projector_brightness = 1;
     },
     [](const Points& b, const ZStats&, const Points& c, const ZStats&) { EXPECT_LT(c.valid, b.valid / 10); }},
    {"HDR recovers an underexposed capture",
     [](OXL::X1::CaptureOptions& o) {
       o.exposure_time_3d = 3;
       o.projector_brightness = 1;
       // Two entries of the content array are in use, 3 and 30. The first repeats the exposure
       // that fails in the row above, so the recovered points must come from the second, ten times
       // longer.
       o.hdr_exposure_times = 2;
       o.hdr_exposure_time_content[0] = 3;
       o.hdr_exposure_time_content[1] = 30;
     },
     [](const Points& b, const ZStats&, const Points& c, const ZStats&) { EXPECT_GT(c.valid, b.valid * 0.9); }},
};

}  // namespace

TEST_F(UnitsTest, CaptureOptionsHaveTheirEffects) {
  OXL::X1 unit = OpenX1(kPlane1);
  // Points in the device frame: the wall is z = 600 mm, z spread is noise.
  OXL::X1::CustomTransformOptions board;
  board.coordinate_select = OXL::X1::CustomTransformOptions::CoordinateSelect_CaliBoard;
  ASSERT_TRUE(unit.SetCustomTransformation(board));
  // Without the automatic outlier removal, so that the noise shows fully.
  OXL::X1::CaptureOptions base_options;
  base_options.use_auto_noise_removal = false;
  ASSERT_TRUE(unit.Capture(base_options));
  const Points base = Read(unit.GetPointMap());
  const ZStats base_z = StatsOfZ(base);
  // Several checks take a fraction of the base count, which means little unless the base capture
  // is well filled.
  ASSERT_GT(base.valid, 0.9 * 320 * 256);
  for (const CaptureOptionCase& c : kOptionCases) {
    SCOPED_TRACE(c.name);
    // Each row starts again from the base options, so the effects of earlier rows do not add up.
    OXL::X1::CaptureOptions options = base_options;
    c.change(options);
    ASSERT_TRUE(unit.Capture(options)) << OXL::GetLastErrorMessage();
    const Points changed = Read(unit.GetPointMap());
    // The map was read out before this call, and `base` was read before the loop, so the captures
    // in between cannot disturb either of them.
    c.check(base, base_z, changed, StatsOfZ(changed));
  }
}

TEST_F(UnitsTest, NormalsFaceTheCamera) {
  OXL::X1 unit = OpenX1(kPlane1);
  // In the device frame the wall's normal lies along z, so a single component is enough to judge
  // the direction.
  OXL::X1::CustomTransformOptions board;
  board.coordinate_select = OXL::X1::CustomTransformOptions::CoordinateSelect_CaliBoard;
  ASSERT_TRUE(unit.SetCustomTransformation(board));
  OXL::X1::CaptureOptions options;
  options.calc_normal = true;
  ASSERT_TRUE(unit.Capture(options));
  OXL::PointMap map = unit.GetPointMap();
  ASSERT_EQ(map.GetType(), OXL::PointMapType::PointsNormals);
  const double* n = map.GetNormalDataPtr();
  ASSERT_NE(n, nullptr);
  // The pixel in the middle of the image, at row 128 and column 160; its normal starts at three
  // times this index.
  const size_t i = 128 * 320 + 160;
  EXPECT_NEAR(n[3 * i + 2], -1.0, 1e-3);  // the wall faces the device
}

TEST_F(UnitsTest, TwoDimensionalOptionsChangeTheImage) {
  OXL::X1 unit = OpenX1(kPlane1);
  // Takes one image with fresh options and returns the mean of its first channel. The exposure is
  // set before `change` runs, so a row can override it. EXPECT is used because ASSERT cannot
  // return from a lambda that yields a value.
  auto mean_with = [&](void (*change)(OXL::X1::CaptureOptions&)) {
    OXL::X1::CaptureOptions o;
    o.exposure_time_2d = 5;
    change(o);
    EXPECT_TRUE(unit.Capture2D(o)) << OXL::GetLastErrorMessage();
    return MeanChannel(unit.GetImage(), 0);
  };
  const double base = mean_with([](OXL::X1::CaptureOptions&) {});
  // The ratios below need a base that is neither black nor close to saturation: from a base of
  // 100, a factor of 1.5 asks for 150, which an 8-bit channel can still show.
  ASSERT_GT(base, 10.0);
  ASSERT_LT(base, 200.0);
  // Twice the exposure is only asked to give more than 1.5 times the brightness, which leaves room
  // for whatever does not scale with it.
  EXPECT_GT(mean_with([](OXL::X1::CaptureOptions& o) { o.exposure_time_2d = 10; }), base * 1.5);
  EXPECT_GT(mean_with([](OXL::X1::CaptureOptions& o) { o.gain_2d = 6.0f; }), base * 1.5);
  EXPECT_GT(mean_with([](OXL::X1::CaptureOptions& o) { o.gamma_2d = 2.0f; }), base * 1.2);
  EXPECT_LT(mean_with([](OXL::X1::CaptureOptions& o) { o.use_projector_capturing_2d_image = false; }), base * 0.5);

  // The 3D capture renders the image only when asked to.
  OXL::X1 fresh = OpenX1(kPlane2);
  OXL::X1::CaptureOptions no_image;
  no_image.enable_2d_in_capture = false;
  ASSERT_TRUE(fresh.Capture(no_image));
  EXPECT_TRUE(fresh.GetPointMap().IsValid());
  EXPECT_FALSE(fresh.GetImage().IsValid());
}

// Every refusal must carry both the right code and a text that points to the offending field, so a
// caller can tell which option to change.
TEST_F(UnitsTest, BadOptionsAreRefusedWithTheFieldNamed) {
  OXL::X1 one = OpenX1(kPlane1);
  struct Case {
    void (*change)(OXL::X1::CaptureOptions&);
    int code;
    const char* text;
  };
  // The rows pair near misses. Region {4, 0, 64, 64} ends at column 68, inside the image, so it is
  // not refused for its extent, while a width of 328 exceeds the 320 columns. Ultra is a real mode
  // this device lacks, hence kNotSupported, while 3 is no member at all, hence kInvalidArgument.
  const Case cases[] = {
      {[](OXL::X1::CaptureOptions& o) { o.exposure_time_3d = 2; }, kInvalidArgument, "exposure_time_3d is 2"},
      {[](OXL::X1::CaptureOptions& o) { o.exposure_time_2d = 101; }, kInvalidArgument, "exposure_time_2d is 101"},
      {[](OXL::X1::CaptureOptions& o) { o.gain_3d = std::nanf(""); }, kInvalidArgument, "gain_3d"},
      {[](OXL::X1::CaptureOptions& o) { o.gamma_2d = 0.0f; }, kInvalidArgument, "gamma_2d"},
      {[](OXL::X1::CaptureOptions& o) { o.projector_brightness = 241; }, kInvalidArgument, "projector_brightness"},
      {[](OXL::X1::CaptureOptions& o) { o.roi = {4, 0, 64, 64}; }, kInvalidArgument, "roi: region"},
      {[](OXL::X1::CaptureOptions& o) { o.roi = {0, 0, 328, 64}; }, kInvalidArgument, "inside the 320x256 image"},
      {[](OXL::X1::CaptureOptions& o) { o.confidence_threshold = 1.5; }, kInvalidArgument, "confidence_threshold"},
      {[](OXL::X1::CaptureOptions& o) { o.bilateral_filter_kernal_size = 4; }, kInvalidArgument,
       "bilateral_filter_kernal_size is 4"},
      {[](OXL::X1::CaptureOptions& o) { o.truncate_z_min = 700.0, o.truncate_z_max = 500.0; }, kInvalidArgument,
       "truncate_z_min"},
      {[](OXL::X1::CaptureOptions& o) { o.hdr_exposure_times = 2, o.hdr_exposure_time_content[1] = 200; },
       kInvalidArgument, "hdr_exposure_time_content[1]"},
      {[](OXL::X1::CaptureOptions& o) { o.capture_mode = OXL::CaptureMode_Ultra; }, kNotSupported,
       "capture_mode 4 is not supported"},
      {[](OXL::X1::CaptureOptions& o) { o.capture_mode = static_cast<OXL::CaptureMode>(3); }, kInvalidArgument,
       "one CaptureMode member"},
      {[](OXL::X1::CaptureOptions& o) { o.smoothness = static_cast<OXL::SmoothnessLevel>(4); }, kInvalidArgument,
       "smoothness"},
  };
  for (const Case& c : cases) {
    // Starting from the defaults each time leaves one fault per row, so the error can only be
    // about that field.
    OXL::X1::CaptureOptions options;
    c.change(options);
    EXPECT_FALSE(one.Capture(options)) << c.text;
    // Must come straight after the refused capture, before another library call can replace the
    // last error.
    ExpectError(c.code, c.text);
  }

  OXL::X2 two = OpenX2(kStereo);
  OXL::X2::CaptureOptions options;
  // A valid mode that Capture does not serve; the message sends the caller to the method that
  // does.
  options.capture_mode = OXL::CaptureMode_FixedLineScan;
  EXPECT_FALSE(two.Capture(options));
  ExpectError(kInvalidArgument, "StartFixedLineScan");
  // Clears the previous fault, so that the next refusal is not caused by the scan mode again.
  options = {};
  options.projector_color = OXL::ProjectorColor_Red;
  EXPECT_FALSE(two.Capture(options));
  ExpectError(kNotSupported, "projector_color 1");
  options = {};
  options.transform_to_camera = OXL::CameraID_Both;
  EXPECT_FALSE(two.Capture(options));
  ExpectError(kInvalidArgument, "transform_to_camera");
  EXPECT_FALSE(two.Capture2D(OXL::CameraID_Extra));
  ExpectError(kNotSupported, "no extra camera");
}

TEST_F(UnitsTest, TwoDimensionalCapturesOfTheChosenCameras) {
  OXL::X2 unit = OpenX2(kStereo);
  // Only the right camera is asked for, so the left one must have no image afterwards.
  ASSERT_TRUE(unit.Capture2D(OXL::CameraID_Right));
  EXPECT_FALSE(unit.GetImage(OXL::CameraID_Left).IsValid());
  OXL::Image right = unit.GetImage(OXL::CameraID_Right);
  ASSERT_TRUE(right.IsValid());
  EXPECT_EQ(right.GetType(), OXL::ImageType::BGR8);  // colour cameras
  EXPECT_EQ(right.GetSize().width, 320);
  EXPECT_FALSE(unit.GetPointMap().IsValid());  // a 2D capture makes no point map
  OXL::X2::CaptureOptions options;
  // Now both cameras are captured on the same unit, which adds the left image to the right one
  // already there.
  ASSERT_TRUE(unit.Capture2D(OXL::CameraID_Both, options));
  EXPECT_TRUE(unit.GetImage(OXL::CameraID_Left).IsValid());
  // This handle was taken before the second capture and must still be live, since the right image
  // kept its size and type.
  EXPECT_TRUE(right.IsValid());
}
