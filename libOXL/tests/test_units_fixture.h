// Shared set-up of the unit tests: a device file with small virtual devices,
// the library started for each test, and helpers to read results.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OXL/OXL.h"
#include "camera/renderer.h"
#include "system/device_description.h"

namespace units_test {

// Devices of the tests (320 x 256 pixels, so that captures are quick):
//   PLANE-1, PLANE-2  one camera, USB, facing a wall at 600 mm
//   STEREO            two cameras, GigE, colour, protective cover, the wall
//   SCENE             two cameras, GigE, protective cover, the default scene, no line scan
inline constexpr const char* kPlane1 = "T-PLANE-1";
inline constexpr const char* kPlane2 = "T-PLANE-2";
inline constexpr const char* kStereo = "T-STEREO";
inline constexpr const char* kScene = "T-SCENE";
inline constexpr double kWallZ = 600.0;

class UnitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("oxl_units_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const nlohmann::json small = {{"width", 320}, {"height", 256}};
    auto one = [&](const char* serial) {
      return nlohmann::json{{"serial", serial},
                            {"name", serial},
                            {"port_type", "USB"},
                            {"cameras", 1},
                            {"resolution", small},
                            {"scene", "plane"},
                            {"capabilities", {{"capture_modes", {"Fast", "Normal", "Robust"}}}}};
    };
    nlohmann::json stereo = {{"serial", kStereo},
                             {"name", kStereo},
                             {"port_type", "GigE"},
                             {"cameras", 2},
                             {"baseline_mm", 120.0},
                             {"resolution", small},
                             {"scene", "plane"},
                             {"capabilities",
                              {{"x1", true},
                               {"x2", true},
                               {"protective_cover", true},
                               {"color_cameras", true},
                               {"projector_colors", {"Blue", "White"}},
                               {"capture_modes", {"Fast", "Normal", "Ultra", "Robust", "FixedLineScan"}}}}};
    nlohmann::json scene = stereo;
    scene["serial"] = kScene;
    scene["name"] = kScene;
    scene["scene"] = "default";
    scene["capabilities"]["color_cameras"] = false;
    scene["capabilities"]["capture_modes"] = {"Fast", "Normal", "Robust"};  // no line scan
    const nlohmann::json file = {{"devices", {one(kPlane1), one(kPlane2), stereo, scene}}};
    device_file_ = (dir_ / "devices.json").string();
    std::ofstream(device_file_) << file.dump(2);
    ::setenv("OXL_DEVICE_FILE", device_file_.c_str(), 1);
  }

  static void TearDownTestSuite() {
    ::unsetenv("OXL_DEVICE_FILE");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override { ASSERT_TRUE(OXL::SystemInit()) << OXL::GetLastErrorMessage(); }
  void TearDown() override { OXL::SystemShutdown(); }

  static std::string Path(const std::string& name) { return (dir_ / name).string(); }

  static OXL::Device Dev(const char* serial) { return OXL::SystemFindDevice(serial); }

  static oxl::camera::Rig RigOf(const char* serial) {
    auto device = oxl::system::FindDevice(Dev(serial));
    return oxl::camera::MakeRig(device->description);
  }

  static OXL::X1 OpenX1(const char* serial, OXL::CameraID camera = OXL::CameraID_0) {
    OXL::X1 unit = OXL::X1::Create(Dev(serial), camera);
    EXPECT_TRUE(unit.IsValid()) << OXL::GetLastErrorMessage();
    EXPECT_TRUE(unit.Open());
    return unit;
  }

  static OXL::X2 OpenX2(const char* serial) {
    OXL::X2 unit = OXL::X2::Create(Dev(serial));
    EXPECT_TRUE(unit.IsValid()) << OXL::GetLastErrorMessage();
    EXPECT_TRUE(unit.Open());
    return unit;
  }

  // The last failure must have this code and mention `text`.
  static void ExpectError(int code, const std::string& text) {
    EXPECT_EQ(OXL::GetLastError(), code) << OXL::GetLastErrorMessage();
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find(text), std::string::npos) << OXL::GetLastErrorMessage();
  }

  static inline std::filesystem::path dir_;
  static inline std::string device_file_;
};

// The valid points of a map, with their pixels.
struct Points {
  int width = 0, height = 0;
  std::vector<double> xyz;  // copies, 3 per pixel (NaN where invalid)
  int valid = 0;
  bool Valid(int u, int v) const { return !std::isnan(xyz[3 * (static_cast<size_t>(v) * width + u)]); }
  const double* At(int u, int v) const { return &xyz[3 * (static_cast<size_t>(v) * width + u)]; }
};

inline Points Read(OXL::PointMap map) {
  Points p;
  if (!map.IsValid()) return p;
  const OXL::Size size = map.GetSize();
  p.width = size.width;
  p.height = size.height;
  const double* data = map.GetPointDataPtr();
  p.xyz.assign(data, data + static_cast<size_t>(size.width) * size.height * 3);
  for (int v = 0; v < p.height; ++v)
    for (int u = 0; u < p.width; ++u) p.valid += p.Valid(u, v) ? 1 : 0;
  return p;
}

// Mean and standard deviation of the z values of the valid points.
struct ZStats {
  double mean = 0.0, sd = 0.0, min = 1e300, max = -1e300;
};
inline ZStats StatsOfZ(const Points& p) {
  ZStats s;
  double sum = 0.0, sum2 = 0.0;
  int n = 0;
  for (int v = 0; v < p.height; ++v)
    for (int u = 0; u < p.width; ++u) {
      if (!p.Valid(u, v)) continue;
      const double z = p.At(u, v)[2];
      sum += z;
      sum2 += z * z;
      s.min = std::min(s.min, z);
      s.max = std::max(s.max, z);
      ++n;
    }
  if (n > 0) {
    s.mean = sum / n;
    s.sd = std::sqrt(std::max(0.0, sum2 / n - s.mean * s.mean));
  }
  return s;
}

// Mean grey level of one channel of an image (channel 0 for Mono8).
inline double MeanChannel(OXL::Image image, int channel) {
  const OXL::Size size = image.GetSize();
  const int channels = image.GetType() == OXL::ImageType::Mono8 ? 1 : 3;
  const unsigned char* data = image.GetDataPtr();
  double sum = 0.0;
  const size_t n = static_cast<size_t>(size.width) * size.height;
  for (size_t i = 0; i < n; ++i) sum += data[i * channels + channel];
  return n ? sum / n : 0.0;
}

}  // namespace units_test
