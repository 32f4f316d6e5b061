// Replay devices: recorded point maps and images served by X1 and X2 captures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "OXL/OXL.h"
#include "camera/renderer.h"
#include "camera/replay_source.h"
#include "system/device_description.h"

namespace {

namespace fs = std::filesystem;

// Width and height differ, so swapped dimensions would show up as a mismatch, and both meet the 64
// x 64 minimum for a device resolution that the bad-folder table quotes.
constexpr int kReplayW = 80, kReplayH = 64;
// Each recording has its own distance, so a single Z value is enough to tell which one a capture
// served.
constexpr double kFrameZ[3] = {500.0, 600.0, 700.0};

// Point (u, v) of recording `k`: a plane at kFrameZ[k], the first column
// and one diagonal pixel invalid. Coordinates are exact in float (PLY and
// PCD files hold floats).
bool ReplayValidPixel(int u, int v) { return u != 0 && !(u == 10 + v % 3 && v == 20); }
void ReplayPoint(int k, int u, int v, double* p) {
  // Besides column 0, one pixel is invalid: at v = 20, 20 % 3 = 2, so it is (12, 20). All three
  // coordinates become NaN there, the mark for "no point" that the checks below look for with
  // std::isnan.
  if (!ReplayValidPixel(u, v)) {
    p[0] = p[1] = p[2] = std::nan("");
    return;
  }
  // Neighbouring points lie 4 mm apart. Pixel (7, 5) of recording 0 gives x = (7 - 40) * 4 = -132,
  // y = (5 - 32) * 4 = -108 and z = 500, all whole numbers, so the tests can compare them with !=
  // after a trip through a file.
  p[0] = (u - 40) * 4.0;
  p[1] = (v - 32) * 4.0;
  p[2] = kFrameZ[k];
}
// The image pattern depends on recording, position and side, so a wrong recording, a shifted pixel
// or a swapped camera changes the value. At pixel (7, 5) the left image of recording 0 holds 7 +
// 10 = 17, its right image 107, and the left image of recording 1 holds 67. Larger sums wrap at
// 256.
unsigned char ReplayGrey(int k, int u, int v, int right) { return static_cast<unsigned char>((k * 50 + u + 2 * v + 90 * right) % 256); }

// Writes one set of recordings and a device file for the whole suite, then starts the library on
// them anew for each test. The Replay* functions above are both the source of the files and the
// expected values in the checks, so a change to the pattern reaches both sides. Every unit a test
// creates begins with recording 0.
class ReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("oxl_replay_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "rec");
    // rec/a0.ply (binary) + a0.png + a0_right.png, rec/a1.pcd (ASCII, with
    // normals) + a1.bmp, rec/a2.ply (ASCII) without images; a stray image
    // and a text file that are not recordings.
    ASSERT_TRUE(Record(0, "a0.ply", true, false, "a0.png", "a0_right.png"));
    ASSERT_TRUE(Record(1, "a1.pcd", false, true, "a1.bmp", ""));
    ASSERT_TRUE(Record(2, "a2.ply", false, false, "", ""));
    // The stem "a0_depth" is neither a recording's name nor that name with "_right". If the file
    // were matched to a0 all the same, its 32 x 16 size would stop SystemInit, and every test here
    // would fail in SetUp.
    ASSERT_TRUE(SaveGrey(0, 0, (dir_ / "rec" / "a0_depth.png").string(), 32, 16));  // another size: ignored
    std::ofstream(dir_ / "rec" / "notes.txt") << "not a recording";

    // R-ONE names its folder relative to the device file, R-TWO by absolute path, so both forms
    // are covered with the same recordings. Neither entry has a "resolution": it has to come from
    // the files. R-ONE serves Mono8 images, while R-TWO has two cameras and colour, which the X2
    // and white balance tests need.
    const nlohmann::json file = {
        {"devices",
         {{{"serial", "R-ONE"}, {"name", "Replay one"}, {"port_type", "USB"}, {"replay", "rec"}},
          {{"serial", "R-TWO"},
           {"name", "Replay two"},
           {"port_type", "GigE"},
           {"cameras", 2},
           {"baseline_mm", 100.0},
           {"replay", (dir_ / "rec").string()},
           {"capabilities", {{"color_cameras", true}}}}}}};
    device_file_ = (dir_ / "devices.json").string();
    std::ofstream(device_file_) << file.dump(2);
  }

  static void TearDownTestSuite() {
    // With an error code, a failed clean-up does not throw out of the tear-down.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    ::setenv("OXL_DEVICE_FILE", device_file_.c_str(), 1);
    // The environment variable has to be set before this call, which reads the device file and
    // loads the recordings it names.
    ASSERT_TRUE(OXL::SystemInit()) << OXL::GetLastErrorMessage();
  }
  void TearDown() override {
    OXL::SystemShutdown();
    ::unsetenv("OXL_DEVICE_FILE");
  }

  // Fills an image row by row with ReplayGrey and saves it; the file type follows from the
  // extension in the path. The result is kept in a variable so that the image is destroyed whether
  // or not saving worked.
  static bool SaveGrey(int k, int right, const std::string& path, int w = kReplayW, int h = kReplayH) {
    OXL::Image image = OXL::Image::Create(OXL::ImageType::Mono8, {w, h}, nullptr, true);
    unsigned char* px = image.GetDataPtr();
    for (int v = 0; v < h; ++v)
      for (int u = 0; u < w; ++u) px[v * w + u] = ReplayGrey(k, u, v, right);
    const bool ok = image.SaveImage(path.c_str());
    OXL::Image::Destroy(image, true);
    return ok;
  }

  // Writes one recording: the point map in the format its extension names and, for a non-empty
  // name, the left and right images beside it. After a failed save the remaining images are
  // skipped and the result is false, which stops the suite's set-up.
  static bool Record(int k, const std::string& name, bool binary, bool normals, const std::string& image,
                     const std::string& right) {
    const auto type = normals ? OXL::PointMapType::PointsNormals : OXL::PointMapType::PointsOnly;
    OXL::PointMap map = OXL::PointMap::Create(type, {kReplayW, kReplayH}, nullptr, true);
    double* p = map.GetPointDataPtr();
    for (int v = 0; v < kReplayH; ++v)
      for (int u = 0; u < kReplayW; ++u) ReplayPoint(k, u, v, p + 3 * (v * kReplayW + u));
    if (normals) {
      // The normal (0, 0.6, -0.8) has length 1 but is not that of the recorded plane, (0, 0, -1).
      // The normals test can therefore tell a normal read from the file from one worked out from
      // neighbouring points.
      double* n = map.GetNormalDataPtr();
      for (int i = 0; i < kReplayW * kReplayH; ++i) n[3 * i] = 0.0, n[3 * i + 1] = 0.6, n[3 * i + 2] = -0.8;
    }
    bool ok = map.Save((dir_ / "rec" / name).string().c_str(), OXL::PointMapUnit::Millimeter, binary, OXL::Image{});
    OXL::PointMap::Destroy(map, true);
    if (!image.empty()) ok = ok && SaveGrey(k, 0, (dir_ / "rec" / image).string());
    if (!right.empty()) ok = ok && SaveGrey(k, 1, (dir_ / "rec" / right).string());
    return ok;
  }

  // Checks the 3D results of an X1 capture against recording `k`.
  static void ExpectRecording(OXL::X1& x1, int k) {
    SCOPED_TRACE("recording " + std::to_string(k));
    OXL::PointMap points = x1.GetPointMap();
    OXL::DepthMap depth = x1.GetDepthMap();
    OXL::ConfidenceMap confidence = x1.GetConfidenceMap();
    OXL::Image image = x1.GetImage();
    // A failed ASSERT leaves just this helper, not the test that called it, so the pointers below
    // are never read from an invalid result while the test itself goes on. The image must be valid
    // too, which is why callers capture with With2D().
    ASSERT_TRUE(points.IsValid() && depth.IsValid() && confidence.IsValid() && image.IsValid());
    ASSERT_EQ(points.GetSize().width, kReplayW);
    ASSERT_EQ(points.GetSize().height, kReplayH);
    ASSERT_EQ(image.GetType(), OXL::ImageType::Mono8);
    const double* p = points.GetPointDataPtr();
    const double* z = depth.GetDataPtr();
    const double* c = confidence.GetDataPtr();
    const unsigned char* px = image.GetDataPtr();
    // Differences are counted and reported once, because one expectation per value would print
    // thousands of lines for the 5120 pixels if a wrong recording were served.
    int mismatches = 0;
    for (int v = 0; v < kReplayH; ++v)
      for (int u = 0; u < kReplayW; ++u) {
        const int i = v * kReplayW + u;
        double want[3];
        ReplayPoint(k, u, v, want);
        const bool valid = ReplayValidPixel(u, v);
        // Valid coordinates must match exactly. NaN compares unequal even to itself, so invalid
        // pixels need std::isnan instead of a comparison with want.
        for (int a = 0; a < 3; ++a)
          mismatches += valid ? p[3 * i + a] != want[a] : !std::isnan(p[3 * i + a]);
        mismatches += valid ? z[i] != want[2] : !std::isnan(z[i]);
        // A recording carries no confidence of its own here: a valid point counts as 1, an invalid
        // one as 0.
        mismatches += c[i] != (valid ? 1.0 : 0.0);
        mismatches += px[i] != (k == 2 ? 0 : ReplayGrey(k, u, v, 0));  // a2 has no image: black
      }
    EXPECT_EQ(mismatches, 0);
  }

  // Shared by all tests of the suite: set once in SetUpTestSuite, before the first SetUp reads
  // device_file_.
  static inline fs::path dir_;
  static inline std::string device_file_;
};

OXL::X1::CaptureOptions With2D() {
  // Asks for the 2D image explicitly, so the checks do not depend on the default of this option.
  OXL::X1::CaptureOptions o;
  o.enable_2d_in_capture = true;
  return o;
}

TEST_F(ReplayTest, DeviceTakesItsResolutionFromTheRecordings) {
  for (const char* serial : {"R-ONE", "R-TWO"}) {
    const auto device = oxl::system::FindDevice(OXL::SystemFindDevice(serial));
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device->description.replay, nullptr);
    EXPECT_EQ(device->description.replay->frame_count(), 3u);  // the stray image and text file are no recordings
    EXPECT_EQ(device->description.resolution.width, kReplayW);
    EXPECT_EQ(device->description.resolution.height, kReplayH);
  }
  // The recordings come in the order of their file names.
  const auto device = oxl::system::FindDevice(OXL::SystemFindDevice("R-ONE"));
  // The order goes by the whole set of names, not by file type: the PCD file comes between the two
  // PLY files.
  EXPECT_EQ(device->description.replay->frame(0).name, "a0.ply");
  EXPECT_EQ(device->description.replay->frame(1).name, "a1.pcd");
  EXPECT_EQ(device->description.replay->frame(2).name, "a2.ply");
}

TEST_F(ReplayTest, X1CapturesServeTheRecordingsInOrderAndLoop) {
  OXL::X1 x1 = OXL::X1::Create(OXL::SystemFindDevice("R-ONE"), OXL::CameraID_Left);
  ASSERT_TRUE(x1.IsValid() && x1.Open()) << OXL::GetLastErrorMessage();
  // Five captures over three recordings serve 0, 1, 2, 0, 1, so the fourth shows the return to the
  // start and the fifth that the order holds after it.
  for (int capture = 0; capture < 5; ++capture) {
    ASSERT_TRUE(x1.Capture(With2D())) << OXL::GetLastErrorMessage();
    ExpectRecording(x1, capture % 3);
  }
  OXL::X1::Destroy(x1);

  // A new unit plays from the first recording again.
  OXL::X1 again = OXL::X1::Create(OXL::SystemFindDevice("R-ONE"), OXL::CameraID_Left);
  // The position belongs to the unit, not to the device: had it been kept with R-ONE, this capture
  // would serve recording 2 after the five above.
  ASSERT_TRUE(again.Open());
  ASSERT_TRUE(again.Capture(With2D()));
  ExpectRecording(again, 0);
  OXL::X1::Destroy(again);
}

TEST_F(ReplayTest, CaptureOptionsLeaveTheRecordingsAsRecorded) {
  OXL::X1 x1 = OXL::X1::Create(OXL::SystemFindDevice("R-ONE"), OXL::CameraID_Left);
  ASSERT_TRUE(x1.Open());
  OXL::X1::CaptureOptions o = With2D();
  o.truncate_z_max = 550.0;  // would drop recordings 1 and 2 on a rendering device
  // The recorded points lie 4 mm apart, so a 20 mm spacing would thin them out if it were applied;
  // ExpectRecording would then find missing points.
  o.downsample_distance = 20.0;
  o.confidence_threshold = 0.9;
  o.smoothness = OXL::SmoothnessLevel_Strong;
  o.exposure_time_2d = 3;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(x1.Capture(o)) << OXL::GetLastErrorMessage();
    ExpectRecording(x1, k);
  }
  OXL::X1::Destroy(x1);
}

TEST_F(ReplayTest, TwoDimensionalCapturesTakeTheirTurnToo) {
  OXL::X1 x1 = OXL::X1::Create(OXL::SystemFindDevice("R-ONE"), OXL::CameraID_Left);
  ASSERT_TRUE(x1.Open());
  ASSERT_TRUE(x1.Capture2D()) << OXL::GetLastErrorMessage();
  OXL::Image image = x1.GetImage();
  ASSERT_TRUE(image.IsValid());
  // Row 5, column 7 is byte 5 * 80 + 7 = 407 of the Mono8 image, and recording 0 holds 17 there.
  EXPECT_EQ(image.GetDataPtr()[5 * kReplayW + 7], ReplayGrey(0, 7, 5, 0));
  ASSERT_TRUE(x1.Capture(With2D()));
  // The 2D capture used up recording 0, so the full capture gets the next one.
  ExpectRecording(x1, 1);
  OXL::X1::Destroy(x1);
}

TEST_F(ReplayTest, NormalsAreRecordedOnesOrDerivedFromTheNeighbours) {
  OXL::X1 x1 = OXL::X1::Create(OXL::SystemFindDevice("R-ONE"), OXL::CameraID_Left);
  ASSERT_TRUE(x1.Open());
  OXL::X1::CaptureOptions o;
  o.calc_normal = true;
  // The first two captures cover both sources of normals: a0 was saved without them and a1 with
  // them.
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE("recording " + std::to_string(k));
    ASSERT_TRUE(x1.Capture(o)) << OXL::GetLastErrorMessage();
    OXL::PointMap map = x1.GetPointMap();
    ASSERT_EQ(map.GetType(), OXL::PointMapType::PointsNormals);
    const double* n = map.GetNormalDataPtr();
    ASSERT_NE(n, nullptr);
    // a0 has none: the plane's normal, facing the camera; a1 has its own.
    const double want[3] = {0.0, k == 0 ? 0.0 : 0.6, k == 0 ? -1.0 : -0.8};
    int bad = 0;
    for (int v = 0; v < kReplayH; ++v)
      for (int u = 0; u < kReplayW; ++u) {
        const double* ni = n + 3 * (v * kReplayW + u);
        if (!ReplayValidPixel(u, v)) {
          bad += !std::isnan(ni[0]);
          continue;
        }
        // The negated "<" also counts a NaN normal as bad. Every valid pixel is checked, including
        // those beside the hole and at the image border, where some neighbours are missing. The
        // tolerance is needed because 0.6 and 0.8 are not exact in float.
        for (int a = 0; a < 3; ++a) bad += !(std::abs(ni[a] - want[a]) < 1e-6);
      }
    EXPECT_EQ(bad, 0);
  }
  // Without calc_normal the point map carries no normals.
  ASSERT_TRUE(x1.Capture());
  EXPECT_EQ(x1.GetPointMap().GetType(), OXL::PointMapType::PointsOnly);
  OXL::X1::Destroy(x1);
}

TEST_F(ReplayTest, X2GivesColourImagesOfBothCamerasAndCorrespondence) {
  OXL::X2 x2 = OXL::X2::Create(OXL::SystemFindDevice("R-TWO"));
  ASSERT_TRUE(x2.IsValid() && x2.Open()) << OXL::GetLastErrorMessage();
  OXL::X2::CaptureOptions o;
  o.enable_2d_in_capture = true;
  const auto device = oxl::system::FindDevice(OXL::SystemFindDevice("R-TWO"));
  // The rig is built from the same device description the unit uses, which gives the test its own
  // projection to compare the correspondence map with.
  const oxl::camera::Rig rig = oxl::camera::MakeRig(device->description);
  double disparity[2] = {0.0, 0.0};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE("recording " + std::to_string(k));
    ASSERT_TRUE(x2.Capture(o)) << OXL::GetLastErrorMessage();
    OXL::PointMap points = x2.GetPointMap();
    ASSERT_TRUE(points.IsValid());
    EXPECT_EQ(points.GetPointDataPtr()[3 * (5 * kReplayW + 7) + 2], kFrameZ[k]);
    // Grey recordings become BGR on a colour device; the right camera's image
    // is the recording's "_right" one, black where there is none.
    OXL::Image left = x2.GetImage(OXL::CameraID_Left), right = x2.GetImage(OXL::CameraID_Right);
    ASSERT_TRUE(left.IsValid() && right.IsValid());
    ASSERT_EQ(left.GetType(), OXL::ImageType::BGR8);
    ASSERT_EQ(right.GetType(), OXL::ImageType::BGR8);
    const int i = 5 * kReplayW + 7;
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(left.GetDataPtr()[3 * i + ch], ReplayGrey(k, 7, 5, 0));
      // Grey is repeated in all three channels. For recording 0 the right image holds 107 here; a1
      // has no "_right" file, so recording 1 gives 0.
      EXPECT_EQ(right.GetDataPtr()[3 * i + ch], k == 0 ? ReplayGrey(0, 7, 5, 1) : 0);
    }
    // Correspondence: each point (in the left camera's frame) where the right
    // camera sees it; invalid points have none.
    OXL::CorrespondMap corr = x2.GetCorrespondMap();
    ASSERT_TRUE(corr.IsValid());
    const double* c = corr.GetDataPtr();
    int bad = 0;
    double sum = 0.0;
    int n = 0;
    for (int v = 0; v < kReplayH; ++v)
      for (int u = 0; u < kReplayW; ++u) {
        const double* ci = c + 2 * (v * kReplayW + u);
        if (!ReplayValidPixel(u, v)) {
          bad += !(std::isnan(ci[0]) && std::isnan(ci[1]));
          continue;
        }
        double p[3];
        ReplayPoint(k, u, v, p);
        // The recorded point is in the left camera's frame, so it goes through camera 0's pose
        // into the world before camera 1 projects it. Leaving out the first step would be right
        // only if the left camera sat at the world origin.
        const Eigen::Vector2d want =
            rig.ProjectWorld(1, rig.cameras[0].world_from_camera * Eigen::Vector3d(p[0], p[1], p[2]));
        bad += !(std::abs(ci[0] - want.x()) < 1e-6 && std::abs(ci[1] - want.y()) < 1e-6);
        sum += u - ci[0];
        ++n;
      }
    EXPECT_EQ(bad, 0);
    // Both recordings have the same x, y and valid pixels (80 * 64 - 64 - 1 = 5055), so the two
    // means can differ only because of the distance.
    disparity[k] = sum / n;
  }
  EXPECT_GT(disparity[0], disparity[1]);  // nearer points, larger disparity

  // A 2D capture of the right camera gives the next recording's right image.
  ASSERT_TRUE(x2.Capture2D(OXL::CameraID_Right)) << OXL::GetLastErrorMessage();  // recording 2: none
  // The two full captures used recordings 0 and 1, so this one takes recording 2, which has no
  // images and gives black.
  EXPECT_EQ(x2.GetImage(OXL::CameraID_Right).GetDataPtr()[0], 0);
  ASSERT_TRUE(x2.Capture2D(OXL::CameraID_Right));  // recording 0 again
  EXPECT_EQ(x2.GetImage(OXL::CameraID_Right).GetDataPtr()[3 * (5 * kReplayW + 7)], ReplayGrey(0, 7, 5, 1));
  OXL::X2::Destroy(x2);
}

// A colour unit's white balance applies to the recorded images it serves,
// in full captures and 2D captures alike.
TEST_F(ReplayTest, ColourImagesTakeTheUnitsWhiteBalance) {
  // An X1 unit on the two-camera device, because R-TWO is the one with colour; R-ONE's images are
  // Mono8.
  OXL::X1 x1 = OXL::X1::Create(OXL::SystemFindDevice("R-TWO"), OXL::CameraID_Left);
  ASSERT_TRUE(x1.IsValid() && x1.Open()) << OXL::GetLastErrorMessage();
  ASSERT_TRUE(x1.SetBalanceRatio(OXL::BalanceSelector_Red, 2.0f));
  ASSERT_TRUE(x1.SetBalanceRatio(OXL::BalanceSelector_Blue, 0.5f));
  // Rounds to the nearest value and clips at 255: grey 67 at ratio 0.5 gives 33.5 + 0.5 = 34, and
  // grey 140 at ratio 2 gives 280, clipped to 255.
  const auto balanced = [](int grey, float ratio) { return std::min(255, static_cast<int>(grey * ratio + 0.5f)); };
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE("recording " + std::to_string(k));
    if (k == 0)
      ASSERT_TRUE(x1.Capture(With2D())) << OXL::GetLastErrorMessage();
    else
      ASSERT_TRUE(x1.Capture2D()) << OXL::GetLastErrorMessage();
    OXL::Image image = x1.GetImage();
    ASSERT_TRUE(image.IsValid());
    ASSERT_EQ(image.GetType(), OXL::ImageType::BGR8);
    // The dark pixel stays below the clipping limit in both recordings (grey 17 and 67), while the
    // bright one (140 and 190) goes over it in red.
    for (const auto& [u, v] : {std::pair{7, 5}, std::pair{60, 40}}) {
      const unsigned char* px = image.GetDataPtr() + 3 * (v * kReplayW + u);
      const int grey = ReplayGrey(k, u, v, 0);
      // Bytes are in BGR order, so blue comes first. Green was given no ratio and must pass
      // unchanged.
      EXPECT_EQ(px[0], balanced(grey, 0.5f)) << u << "," << v;
      EXPECT_EQ(px[1], grey) << u << "," << v;
      EXPECT_EQ(px[2], balanced(grey, 2.0f)) << u << "," << v;
    }
  }
  OXL::X1::Destroy(x1);
}

TEST_F(ReplayTest, RestartingTheLibraryStartsTheRecordingsAgain) {
  OXL::X1 x1 = OXL::X1::Create(OXL::SystemFindDevice("R-ONE"), OXL::CameraID_Left);
  ASSERT_TRUE(x1.Open());
  ASSERT_TRUE(x1.Capture(With2D()));
  ASSERT_TRUE(x1.Capture(With2D()));
  // Shut down with recording 2 next in line and x1 not destroyed. The environment variable is
  // still set, so the following SystemInit loads the same device file, and TearDown ends this
  // second run.
  OXL::SystemShutdown();
  ASSERT_TRUE(OXL::SystemInit());
  OXL::X1 fresh = OXL::X1::Create(OXL::SystemFindDevice("R-ONE"), OXL::CameraID_Left);
  ASSERT_TRUE(fresh.Open());
  ASSERT_TRUE(fresh.Capture(With2D()));
  ExpectRecording(fresh, 0);
  OXL::X1::Destroy(fresh);
}

// ------------------------------------------------------------ bad folders

struct BadFolder {
  const char* name;
  // Makes the folder's content in `dir` (which exists) and returns the
  // "replay" value and the extra keys of the entry.
  std::string (*make)(const fs::path& dir);
  // Searched for as a substring, so a row needs just the part that identifies its problem.
  const char* expected;  // part of the error message
};

// The temporary stream is closed at the end of the statement, so the file is complete before the
// library reads it.
void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

const std::string kPcdHead =
    "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";

// Builds an ASCII PCD file whose point count matches its header, with every point at (1, 2, 600).
// In PCD a height of 1 means an unordered list, so (4096, 1) names no grid while (64, 64) does.
std::string OrganisedPcd(int w, int h) {
  std::string s = kPcdHead + "WIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                  "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(w * h) + "\nDATA ascii\n";
  for (int i = 0; i < w * h; ++i) s += "1 2 600\n";
  return s;
}

const BadFolder kBadFolders[] = {
    {"missing", [](const fs::path& dir) { return (dir / "nowhere").string(); }, "does not exist"},
    {"a file, not a folder",
     [](const fs::path& dir) {
       WriteText(dir / "plain.ply", "ply\n");
       return (dir / "plain.ply").string();
     },
     "is not a folder"},
    {"empty", [](const fs::path& dir) { return dir.string(); }, "holds no point-map files"},
    {"images only",
     [](const fs::path& dir) {
       WriteText(dir / "x.png", "not really");
       return dir.string();
     },
     "holds no point-map files"},
    {"malformed point file",
     [](const fs::path& dir) {
       // A good recording comes first, so the message has to single out b.ply, which declares two
       // vertices but holds one row with x alone.
       WriteText(dir / "a.pcd", OrganisedPcd(64, 64));
       WriteText(dir / "b.ply", "ply\nformat ascii 1.0\nobj_info width 64\nobj_info height 64\nelement vertex 2\n"
                                "property float x\nend_header\n1\n");
       return dir.string();
     },
     "b.ply\": "},
    {"damaged image",
     [](const fs::path& dir) {
       WriteText(dir / "a.pcd", OrganisedPcd(64, 64));
       WriteText(dir / "a.png", "\x89PNG but not really");
       return dir.string();
     },
     "a.png\": "},
    {"image of another size",
     [](const fs::path& dir) {
       WriteText(dir / "a.pcd", OrganisedPcd(64, 64));
       OXL::Image image = OXL::Image::Create(OXL::ImageType::Mono8, {65, 64}, nullptr, true);
       image.SaveImage((dir / "a.png").string().c_str());
       OXL::Image::Destroy(image, true);
       return dir.string();
     },
     "the image is 65 x 64 but the point maps are 64 x 64"},
    {"two images of one recording",
     [](const fs::path& dir) {
       WriteText(dir / "a.pcd", OrganisedPcd(64, 64));
       WriteText(dir / "a.png", "");
       WriteText(dir / "a.bmp", "");
       return dir.string();
     },
     "two images of the same recording"},
    {"point maps of different sizes",
     [](const fs::path& dir) {
       WriteText(dir / "a.pcd", OrganisedPcd(64, 64));
       WriteText(dir / "b.pcd", OrganisedPcd(64, 65));
       return dir.string();
     },
     "holds a 64 x 65 point map, but a.pcd gives 64 x 64"},
    {"no file names its size",
     [](const fs::path& dir) {
       // The 4096 points would fill 64 x 64, but other grids fit as well, so the size has to come
       // from the device entry. TheDeviceResolutionLaysOutPointsWithoutAGrid covers the case where
       // it does.
       WriteText(dir / "a.pcd", OrganisedPcd(4096, 1));
       return dir.string();
     },
     "give the device a \"resolution\""},
    {"too small for a device",
     [](const fs::path& dir) {
       WriteText(dir / "a.pcd", OrganisedPcd(16, 16));
       return dir.string();
     },
     "the recorded point maps are 16 x 16 (a.pcd); a device's resolution must be between 64 x 64 and 2448 x 2048"},
    {"too large for a device, refused before reading",
     [](const fs::path& dir) {
       // The header alone claims 4,000,000,000,000 points, far more than could be allocated, so
       // the size must be refused before memory is set aside for them.
       WriteText(dir / "a.ply", "ply\nformat binary_little_endian 1.0\nobj_info width 2000000\n"
                                "obj_info height 2000000\nelement vertex 0\nproperty float x\nend_header\n");
       return dir.string();
     },
     "the recorded point maps are 2000000 x 2000000 (a.ply)"},
};

TEST(ReplayFolder, BadFoldersStopTheStartNamingTheFileAndTheProblem) {
  for (const BadFolder& bad : kBadFolders) {
    SCOPED_TRACE(bad.name);
    const fs::path dir = fs::temp_directory_path() / ("oxl_replay_bad_" + std::to_string(::getpid()));
    // All rows use the same folder name, so it is emptied first; a file left from an earlier row
    // could otherwise cause the error.
    fs::remove_all(dir);
    fs::create_directories(dir / "rec");
    const std::string folder = bad.make(dir / "rec");
    const std::string path = (dir / "devices.json").string();
    WriteText(path, nlohmann::json{{"devices",
                                    {{{"serial", "R-BAD"}, {"name", "bad"}, {"port_type", "USB"}, {"replay", folder}}}}}
                        .dump());
    ::setenv("OXL_DEVICE_FILE", path.c_str(), 1);
    EXPECT_FALSE(OXL::SystemInit());
    EXPECT_FALSE(OXL::SystemIsInited());
    EXPECT_EQ(OXL::GetLastError(), -10);
    const std::string message = OXL::GetLastErrorMessage();
    // The message must lead to the exact entry: the device file's path, then the position of the
    // key inside it.
    EXPECT_NE(message.find("device file '" + path + "': devices[0].replay: "), std::string::npos) << message;
    EXPECT_NE(message.find(bad.expected), std::string::npos) << message;
    OXL::SystemShutdown();
    ::unsetenv("OXL_DEVICE_FILE");
    fs::remove_all(dir);
  }
}

TEST(ReplayFolder, ReplayMustBeAFolderName) {
  const fs::path path = fs::temp_directory_path() / ("oxl_replay_type_" + std::to_string(::getpid()) + ".json");
  // The devices stand in a plain array here, without the "devices" object the other tests write,
  // yet the error names the entry in the same way.
  WriteText(path, R"([{"serial": "R", "name": "r", "port_type": "USB", "replay": 3}])");
  ::setenv("OXL_DEVICE_FILE", path.c_str(), 1);
  EXPECT_FALSE(OXL::SystemInit());
  EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find("devices[0].replay: must be a string"), std::string::npos)
      << OXL::GetLastErrorMessage();
  ::unsetenv("OXL_DEVICE_FILE");
  fs::remove(path);
}

// A list of points without a grid is laid out on the device's resolution;
// a file that names another grid than the resolution is refused.
TEST(ReplayFolder, TheDeviceResolutionLaysOutPointsWithoutAGrid) {
  const fs::path dir = fs::temp_directory_path() / ("oxl_replay_res_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "rec");
  WriteText(dir / "rec" / "a.pcd", OrganisedPcd(64 * 64, 1));
  const std::string path = (dir / "devices.json").string();
  auto write = [&](int height) {
    WriteText(path, nlohmann::json{{"devices",
                                    {{{"serial", "R-RES"},
                                      {"name", "res"},
                                      {"port_type", "USB"},
                                      {"resolution", {{"width", 64}, {"height", height}}},
                                      {"replay", "rec"}}}}}
                        .dump());
  };
  write(64);
  ::setenv("OXL_DEVICE_FILE", path.c_str(), 1);
  ASSERT_TRUE(OXL::SystemInit()) << OXL::GetLastErrorMessage();
  OXL::X1 x1 = OXL::X1::Create(OXL::SystemFindDevice("R-RES"), OXL::CameraID_Left);
  ASSERT_TRUE(x1.Open());
  ASSERT_TRUE(x1.Capture()) << OXL::GetLastErrorMessage();
  OXL::PointMap map = x1.GetPointMap();
  EXPECT_EQ(map.GetSize().width, 64);
  // The last of the 4096 points, index 4095, has its z at 3 * 4095 + 2 = 12287. A value of 600
  // there shows that the list filled the grid down to its last pixel.
  EXPECT_EQ(map.GetPointDataPtr()[3 * (64 * 64 - 1) + 2], 600.0);
  OXL::SystemShutdown();

  // This file names its own 64 x 64 grid, which conflicts with the height of 70 written next. The
  // 64 x 64 in the expected message comes from here, since a.pcd gives its size as 4096 x 1.
  WriteText(dir / "rec" / "b.pcd", OrganisedPcd(64, 64));
  write(70);
  EXPECT_FALSE(OXL::SystemInit());
  EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find("holds a 64 x 64 point map, but the device's resolution gives 64 x 70"),
            std::string::npos)
      << OXL::GetLastErrorMessage();
  ::unsetenv("OXL_DEVICE_FILE");
  fs::remove_all(dir);
}

}  // namespace
