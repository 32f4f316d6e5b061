// The warm-up drift of a virtual device: as captures warm its projector, the
// rig moves relative to the scene by the amount the device file sets; the
// traced geometry of one pose is never reused for another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>

#include <nlohmann/json.hpp>

#include "OXL/OXL.h"
#include "camera/renderer.h"
#include "system/device_description.h"
#include "tools/marker_centres.h"
#include "tools/rigid_transform.h"
#include "units/thermal.h"

namespace {

// Serial numbers that link the tests to the two entries of the device file written in
// SetUpTestSuite. Both devices share one description, except that only this one gets a
// warmup_drift block.
constexpr const char* kDrifting = "T-WARM-DRIFT";
constexpr const char* kSteady = "T-WARM-STEADY";
// Millimetres the rig shifts along x, y and z per degree of warming. The three values differ in
// size and one is negative, so a swapped axis or a lost sign would show. At 2 degrees the shift is
// (1.0, -0.8, 1.6), about 2.05 mm long.
const Eigen::Vector3d kTranslationPerDeg(0.5, -0.4, 0.8);
// Degrees of turn per degree of warming, as a rotation vector: its direction is the axis and its
// length, about 0.037, the angle.
const Eigen::Vector3d kRotationPerDeg(0.02, -0.03, 0.01);

// Gives each test a freshly started system with a drifting and a steady virtual device. The device
// file is written once for the suite, while start and shutdown run around every test, so no test
// relies on the system state another one left behind.
class WarmingDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("oxl_warmup_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto device = [](const char* serial, bool drift) {
      // With no measurement noise, what remains between measured and expected centres comes from
      // the pose and the marker detection, which lets the tests use limits of 0.1 mm and less.
      nlohmann::json model = {{"noise_mm_at_1m", 0.0}};
      if (drift)
        model["warmup_drift"] = {{"translation_mm_per_deg", {kTranslationPerDeg.x(), kTranslationPerDeg.y(), kTranslationPerDeg.z()}},
                                 {"rotation_deg_per_deg", {kRotationPerDeg.x(), kRotationPerDeg.y(), kRotationPerDeg.z()}}};
      return nlohmann::json{{"serial", serial},       {"name", serial},
                            {"port_type", "USB"},     {"cameras", 1},
                            {"resolution", {{"width", 1280}, {"height", 1024}}},
                            {"scene", "markers"},     {"camera_model", model}};
    };
    const nlohmann::json file = {{"devices", {device(kDrifting, true), device(kSteady, false)}}};
    path_ = (dir_ / "devices.json").string();
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // SetUp starts the system.
    std::ofstream(path_) << file.dump(2);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so cleanup cannot fail
    // the suite.
    std::filesystem::remove_all(dir_, ec);
  }
  // The variable has to be set before SystemInit, which takes its devices from that file. If the
  // start fails, the test body is skipped but TearDown still runs.
  void SetUp() override {
    ::setenv("OXL_DEVICE_FILE", path_.c_str(), 1);
    ASSERT_TRUE(OXL::SystemInit()) << OXL::GetLastErrorMessage();
  }
  void TearDown() override {
    OXL::SystemShutdown();
    ::unsetenv("OXL_DEVICE_FILE");
  }
  static inline std::filesystem::path dir_;
  static inline std::string path_;
};

// The documented motion of the rig for a rise of the projector's temperature.
Eigen::Isometry3d DocumentedMotion(double rise) {
  // The rise is rounded to the nearest 0.05 degrees and a negative one counts as none. A rise of
  // 0.52 is 10.4 steps, rounded to 10, and gives 0.50; a rise of 1.01 gives 1.00.
  const double dt = rise > 0.0 ? std::round(rise / 0.05) * 0.05 : 0.0;
  const Eigen::Vector3d r = kRotationPerDeg * dt * std::numbers::pi / 180.0;
  Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
  // Without a turn there is no axis to normalize, so the rotation stays the identity.
  if (r.norm() > 0.0) m.linear() = Eigen::AngleAxisd(r.norm(), r.normalized()).toRotationMatrix();
  m.translation() = kTranslationPerDeg * dt;
  return m;
}

// The markers' centres as a capture measures them, by code.
std::map<int, Eigen::Vector3d> CaptureCentres(OXL::X1& unit) {
  // The markers are found in the 2D image and located through the point map, so the capture has to
  // deliver both, with the points in the camera's frame that TrueCentres also uses.
  OXL::X1::CaptureOptions options;
  options.enable_2d_in_capture = true;
  options.transform_to_camera = true;
  // The helper returns a value, which rules out the ASSERT macros; a failure is recorded and the
  // code goes on.
  EXPECT_TRUE(unit.Capture(options)) << OXL::GetLastErrorMessage();
  oxl::tools::MarkerSide side;
  EXPECT_TRUE(oxl::tools::MarkerSideOf("test", unit.GetPointMap(), unit.GetImage(), "capture", side))
      << OXL::GetLastErrorMessage();
  return oxl::tools::MarkerCentres(side, OXL::CodedCircleMarkerType{});
}

// Where the markers of the scene lie in the camera's frame with the rig moved by `motion`.
std::map<int, Eigen::Vector3d> TrueCentres(const oxl::camera::Rig& rig, const Eigen::Isometry3d& motion) {
  oxl::camera::Scene scene;
  EXPECT_TRUE(oxl::camera::BuiltInScene("markers", scene));
  std::map<int, Eigen::Vector3d> out;
  // The motion multiplies the camera's pose from the left, so it acts in world coordinates. The
  // scene stays where it is, and the inverse of the moved pose brings world points into the
  // camera's frame.
  const Eigen::Isometry3d camera_from_world = (motion * rig.cameras[0].world_from_camera).inverse();
  for (const auto& m : oxl::camera::MarkerPlacements(scene)) out[m.code] = camera_from_world * m.centre_world;
  return out;
}

// Root mean square distance between centres with the same code. Codes missing from the truth are
// skipped, so callers check n as well: a small error over a few markers would prove little.
double Rms(const std::map<int, Eigen::Vector3d>& measured, const std::map<int, Eigen::Vector3d>& truth, int& n) {
  double sum = 0.0;
  n = 0;
  for (const auto& [code, p] : measured) {
    const auto it = truth.find(code);
    if (it == truth.end()) continue;
    sum += (p - it->second).squaredNorm();
    ++n;
  }
  // Without a common marker the result is huge instead of zero, so an upper limit on the error
  // fails.
  return n ? std::sqrt(sum / n) : 1e9;
}

TEST_F(WarmingDevice, AWarmedDeviceSeesTheSceneMovedByTheDocumentedAmount) {
  OXL::X1 unit = OXL::X1::Create(OXL::SystemFindDevice(kDrifting), OXL::CameraID_0);
  ASSERT_TRUE(unit.Open()) << OXL::GetLastErrorMessage();
  const oxl::camera::Rig rig = oxl::camera::MakeRig(oxl::system::FindDevice(OXL::SystemFindDevice(kDrifting))->description);
  ASSERT_TRUE(rig.warmup_drift.Active());

  float celsius = 0.0f;
  ASSERT_TRUE(unit.GetProjectorTemperature(celsius));
  // Read before the capture, because capturing itself warms the projector. Even this first rise is
  // passed through DocumentedMotion instead of being taken as zero.
  const double cold_rise = celsius - oxl::units::ThermalModel::kProjectorRest;
  const std::map<int, Eigen::Vector3d> cold = CaptureCentres(unit);
  int n = 0;
  const double cold_error = Rms(cold, TrueCentres(rig, DocumentedMotion(cold_rise)), n);
  EXPECT_EQ(n, 12);
  EXPECT_LE(cold_error, 0.1);

  // Warm the projector by at least 2 degrees (eight scans per capture warm it quicker).
  OXL::X1::CaptureOptions quick;
  quick.enable_2d_in_capture = false;
  quick.scan_times = 8;
  // The limit of 400 captures keeps the test from running forever if the projector does not warm;
  // the assertion on the rise after the loop then reports it.
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(unit.GetProjectorTemperature(celsius));
    if (celsius - oxl::units::ThermalModel::kProjectorRest >= 2.0) break;
    ASSERT_TRUE(unit.Capture(quick)) << OXL::GetLastErrorMessage();
  }
  ASSERT_TRUE(unit.GetProjectorTemperature(celsius));
  const double rise = celsius - oxl::units::ThermalModel::kProjectorRest;
  ASSERT_GE(rise, 2.0);
  const std::map<int, Eigen::Vector3d> warm = CaptureCentres(unit);
  const std::map<int, Eigen::Vector3d> truth = TrueCentres(rig, DocumentedMotion(rise));
  const double warm_error = Rms(warm, truth, n);
  EXPECT_EQ(n, 12);
  // The same warm centres against the unmoved rig. This shows that the drift is really there, as a
  // small warm_error alone would not tell a drift too small to matter from a correct one.
  const double moved = Rms(warm, TrueCentres(rig, Eigen::Isometry3d::Identity()), n);
  std::printf("rise %.3f deg: markers moved %.3f mm; off the documented pose by %.4f mm (cold: %.4f mm)\n", rise,
              moved, warm_error, cold_error);
  EXPECT_GT(moved, 1.5);
  EXPECT_LE(warm_error, 0.1);

  // The motion between the cold and warm captures, fitted to all markers,
  // against the documented one.
  std::vector<Eigen::Vector3d> from, to;
  // Pairs the centres by code, so that from[i] and to[i] are the same marker; one seen in only one
  // capture is left out.
  for (const auto& [code, p] : cold)
    if (warm.count(code)) {
      from.push_back(p);
      to.push_back(warm.at(code));
    }
  oxl::tools::RigidFit fit;
  std::string why;
  ASSERT_TRUE(oxl::tools::FitRigidRobust(from, to, 1.0, fit, why)) << why;
  const Eigen::Isometry3d c = rig.cameras[0].world_from_camera;
  // Read from right to left: a cold camera point goes to the world through the cold pose, then
  // back into the camera's frame through the warm pose.
  const Eigen::Isometry3d expected = (DocumentedMotion(rise) * c).inverse() * DocumentedMotion(cold_rise) * c;
  double worst = 0.0;
  // The two motions are compared by where they send the markers, which gives a single error in
  // millimetres for rotation and translation together.
  for (const auto& p : from) worst = std::max(worst, (fit.rotation * p + fit.translation - expected * p).norm());
  EXPECT_LE(worst, 0.03);
  OXL::X1::Destroy(unit);
}

TEST_F(WarmingDevice, ADeviceWithoutDriftStaysPut) {
  OXL::X1 unit = OXL::X1::Create(OXL::SystemFindDevice(kSteady), OXL::CameraID_0);
  ASSERT_TRUE(unit.Open()) << OXL::GetLastErrorMessage();
  const oxl::camera::Rig rig = oxl::camera::MakeRig(oxl::system::FindDevice(OXL::SystemFindDevice(kSteady))->description);
  EXPECT_FALSE(rig.warmup_drift.Active());
  OXL::X1::CaptureOptions quick;
  quick.enable_2d_in_capture = false;
  quick.scan_times = 8;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(unit.Capture(quick));
  float celsius = 0.0f;
  ASSERT_TRUE(unit.GetProjectorTemperature(celsius));
  // Staying put means something only if the projector has warmed; a rise of 0.5 degrees would be
  // ten drift steps.
  EXPECT_GT(celsius - oxl::units::ThermalModel::kProjectorRest, 0.5);
  int n = 0;
  EXPECT_LE(Rms(CaptureCentres(unit), TrueCentres(rig, Eigen::Isometry3d::Identity()), n), 0.1);
  EXPECT_EQ(n, 12);
  OXL::X1::Destroy(unit);
}

TEST(DriftingRigRender, TracedGeometryIsNeverSharedBetweenPoses) {
  oxl::system::DeviceDescription d;
  d.resolution = {320, 256};
  d.cameras = OXL::CameraID_0;
  // A turn about y alone and a shift in x and z keep the expected pose simple enough to write out
  // by hand further down.
  d.camera_model = {{"warmup_drift", {{"translation_mm_per_deg", {1.0, 0.0, 2.0}}, {"rotation_deg_per_deg", {0.0, 0.1, 0.0}}}}};
  std::string warnings;
  const oxl::camera::Rig rig = oxl::camera::MakeRig(d, &warnings);
  EXPECT_TRUE(warnings.empty()) << warnings;
  oxl::camera::Scene scene;
  ASSERT_TRUE(oxl::camera::BuiltInScene("default", scene));
  oxl::camera::RenderSettings s;
  s.noise_scale = 0.0;
  oxl::camera::RenderCache cache;
  const auto cold = oxl::camera::Render(scene, oxl::camera::DriftedRig(rig, 0.0), s, &cache);
  EXPECT_EQ(cache.Traces(), 1);
  const oxl::camera::Rig warm = oxl::camera::DriftedRig(rig, 1.0);
  const auto cached = oxl::camera::Render(scene, warm, s, &cache);
  EXPECT_EQ(cache.Traces(), 2);  // a new pose is traced anew
  // Rendered without the cache, this is the reference that the cached result must match exactly.
  const auto direct = oxl::camera::Render(scene, warm, s);
  EXPECT_EQ(cached.points.size(), direct.points.size());
  // Points without a value are NaN, which never equals itself, so two NaNs at the same place have
  // to be accepted explicitly.
  EXPECT_TRUE(std::equal(cached.points.begin(), cached.points.end(), direct.points.begin(),
                         [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }));
  EXPECT_FALSE(std::equal(cold.points.begin(), cold.points.end(), direct.points.begin(),
                          [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }));
  // Within one temperature step the pose, and so the traced geometry, is the same.
  oxl::camera::Render(scene, oxl::camera::DriftedRig(rig, 1.01), s, &cache);
  // 1.01 degrees rounds to the same 20 steps as 1.0, so the cache is used again and the count
  // stays.
  EXPECT_EQ(cache.Traces(), 2);
  // The documented motion: poses premultiplied, in steps of 0.05 degrees.
  const oxl::camera::Rig at = oxl::camera::DriftedRig(rig, 0.52);
  // The rise of 0.52 counts as 0.5, which gives a turn of 0.1 * 0.5 = 0.05 degrees about y and a
  // shift of (1.0, 0.0, 2.0) * 0.5 = (0.5, 0.0, 1.0).
  Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
  m.linear() = Eigen::AngleAxisd(0.05 * std::numbers::pi / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
  m.translation() = Eigen::Vector3d(0.5, 0.0, 1.0);
  EXPECT_TRUE(at.cameras[0].world_from_camera.isApprox(m * rig.cameras[0].world_from_camera, 1e-12));
  // Camera and projector get the same motion, so their pose relative to each other does not change
  // with the temperature.
  EXPECT_TRUE(at.projector.world_from_projector.isApprox(m * rig.projector.world_from_projector, 1e-12));
  // No drift below the resting temperature.
  EXPECT_TRUE(oxl::camera::DriftedRig(rig, -3.0).cameras[0].world_from_camera.isApprox(rig.cameras[0].world_from_camera, 0.0));
}

// Each malformed drift block must make SystemInit fail with the same error code and a message that
// names the offending key.
TEST(DriftingRigFile, MalformedDriftStopsTheStart) {
  const auto dir = std::filesystem::temp_directory_path() / ("oxl_warmup_bad_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    nlohmann::json drift;
    // A fragment that has to occur somewhere in the error message, not the whole text.
    const char* words;
  } cases[] = {
      {"two values", {{"translation_mm_per_deg", {1.0, 2.0}}}, "warmup_drift.translation_mm_per_deg: must be [x, y, z]"},
      {"too large", {{"rotation_deg_per_deg", {0.0, 0.0, 500.0}}}, "warmup_drift.rotation_deg_per_deg: must be [x, y, z]"},
      {"unknown key", {{"scale_per_deg", 1e-5}}, "scale_per_deg"},
      {"not an object", {1, 2, 3}, "warmup_drift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json file = {{"devices",
                                  {{{"serial", "T-BAD"},
                                    {"name", "T-BAD"},
                                    {"port_type", "USB"},
                                    {"cameras", 1},
                                    {"camera_model", {{"warmup_drift", c.drift}}}}}}};
    const std::string path = (dir / "devices.json").string();
    // Opening the stream truncates the file, so each case replaces the previous one under the same
    // path.
    std::ofstream(path) << file.dump();
    ::setenv("OXL_DEVICE_FILE", path.c_str(), 1);
    // The checks do not stop the test, so the shutdown and the remaining cases still run after a
    // failure.
    EXPECT_FALSE(OXL::SystemInit());
    EXPECT_EQ(OXL::GetLastError(), -10);
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find(c.words), std::string::npos) << OXL::GetLastErrorMessage();
    OXL::SystemShutdown();
  }
  ::unsetenv("OXL_DEVICE_FILE");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
