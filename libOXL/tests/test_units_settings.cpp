// Settings and status of the units: settings files, stored capture options,
// ranges, bandwidth, white balance, temperatures, regions of interest and
// the automatic settings.
#include <fstream>
#include <sstream>
#include <vector>

#include "core/last_error.h"
#include "test_units_fixture.h"
#include "units/capture.h"
#include "units/records_json.h"

using namespace units_test;
using oxl::core::kDeviceState;
using oxl::core::kFileError;
using oxl::core::kFormatError;
using oxl::core::kInvalidArgument;
using oxl::core::kNotFound;
using oxl::core::kNotSupported;
using nlohmann::json;

namespace {

// A record with every field away from its default (and valid on the test devices).
OXL::X1::CaptureOptions Unusual() {
  // A field that saving or loading forgets comes back as its default, so it shows up in a
  // comparison only if it was set to something else here. A new option therefore needs a line
  // below, with a value the unit accepts: SaveCaptureOptionParameters refuses a record that is out
  // of range.
  OXL::X1::CaptureOptions o;
  o.calc_normal = true;
  o.transform_to_camera = false;
  o.filter_range = 2;
  o.use_auto_noise_removal = false;
  o.noise_removal_distance = 1.5;
  o.noise_removal_point_number = 5;
  o.light_contrast_threshold = 7;
  o.phase_filter_range = 3;
  o.exposure_time_2d = 20;
  o.exposure_time_3d = 25;
  o.projector_brightness = 200;
  o.gain_2d = 1.5f;
  o.gain_3d = 2.5f;
  // Matches the three entries that the loop below fills in each of the HDR arrays.
  o.hdr_exposure_times = 3;
  const int exposures[3] = {5, 30, 90};
  const float gains[3] = {0.5f, 1.0f, 2.0f};
  const int scans[3] = {2, 3, 4};
  const int brightness[3] = {100, 150, 200};
  for (int i = 0; i < 3; ++i) {
    o.hdr_exposure_time_content[i] = exposures[i];
    o.hdr_gain_content[i] = gains[i];
    o.hdr_scan_times_content[i] = scans[i];
    o.hdr_projector_brightness_content[i] = brightness[i];
  }
  o.calc_normal_radius = 7;
  o.gamma_2d = 1.5f;
  o.gamma_3d = 0.75f;
  o.use_projector_capturing_2d_image = false;
  o.smoothness = OXL::SmoothnessLevel_Weak;
  o.downsample_distance = 0.5;
  o.capture_mode = OXL::CaptureMode_Fast;
  o.confidence_threshold = 0.25;
  o.roi = {64, 32, 128, 96};
  o.truncate_z_min = -100.0;
  o.truncate_z_max = 2000.0;
  o.bilateral_filter_kernal_size = 5;
  o.bilateral_filter_depth_sigma = 2.0;
  o.bilateral_filter_space_sigma = 3.0;
  o.scan_times = 2;
  o.use_auto_bilateral_filter = false;
  o.reflection_filter_threshold = 4;
  o.smooth_sigma = 2.5;
  o.enable_2d_in_capture = false;
  return o;
}

// Returns the whole file as text. A file that cannot be opened gives an empty string, which
// json::parse then rejects with an exception, so a missing file does not pass unnoticed in the
// tests that parse the result.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// ------------------------------------------------------------ settings files

TEST_F(UnitsTest, SettingsFileRoundTripsEveryField) {
  OXL::X1 unit = OpenX1(kStereo);
  const OXL::X1::CaptureOptions options = Unusual();
  ASSERT_TRUE(unit.SaveCaptureOptionParameters(options)) << OXL::GetLastErrorMessage();  // also the unit's options
  OXL::X1::CustomTransformOptions transform;
  transform.coordinate_select = OXL::X1::CustomTransformOptions::CoordinateSelect_Camera;
  // Multiples of 0.25 are exact in binary, so the values survive the trip through text without a
  // tolerance. Just 12 of the 16 entries are set; the rest keep their defaults.
  for (int i = 0; i < 12; ++i) transform.transform[i] = 0.25 * i;
  ASSERT_TRUE(unit.SetCustomTransformation(transform));
  ASSERT_TRUE(unit.SetBandwidth(80.0f));
  ASSERT_TRUE(unit.SetBalanceRatio(OXL::BalanceSelector_Red, 1.5f));
  const std::string first = Path("settings1.json");
  ASSERT_TRUE(unit.SaveSettingToFile(first.c_str())) << OXL::GetLastErrorMessage();

  const json doc = json::parse(ReadText(first));
  EXPECT_EQ(doc["unit"], "X1");
  // Comparing whole JSON objects covers every field ToJson writes, with enum values as names, the
  // form the file uses.
  EXPECT_EQ(doc["capture_options"], oxl::units::ToJson(options, /*enum_names=*/true));
  EXPECT_EQ(doc["custom_transform"], oxl::units::ToJson(transform, /*enum_names=*/true));
  EXPECT_EQ(doc["bandwidth_mbps"], 80.0);
  EXPECT_EQ(doc["white_balance"]["red"], 1.5);

  // Another unit takes all of it over and writes the same file again.
  OXL::X1 other = OpenX1(kStereo, OXL::CameraID_1);
  // The second unit is opened on the other camera, which shows that a settings file is not tied to
  // the camera it was saved from.
  ASSERT_TRUE(other.LoadSettingFromFile(first.c_str())) << OXL::GetLastErrorMessage();
  const std::string second = Path("settings2.json");
  ASSERT_TRUE(other.SaveSettingToFile(second.c_str()));
  json again = json::parse(ReadText(second));
  again["camera"] = doc["camera"];  // the one informational difference
  EXPECT_EQ(again, doc);
  OXL::X1::CustomTransformOptions loaded;
  ASSERT_TRUE(other.GetCustomTransformation(loaded));
  EXPECT_EQ(oxl::units::ToJson(loaded), oxl::units::ToJson(transform));
  float red = 0.0f;
  ASSERT_TRUE(other.GetBalanceRatio(OXL::BalanceSelector_Red, &red));
  EXPECT_EQ(red, 1.5f);

  // The same for a two-camera unit.
  OXL::X2 two = OpenX2(kStereo);
  // Sets options whose type or presence differs from the X1 record: transform_to_camera, for one,
  // takes a camera here and a bool there.
  OXL::X2::CaptureOptions x2;
  x2.transform_to_camera = OXL::CameraID_Right;
  x2.projector_color = OXL::ProjectorColor_White;
  x2.line_scanner_scan_time_ms = 250;
  x2.pointcloud_completion = true;
  // Changes one element in the middle, so an array that was shortened or shifted on the way would
  // be noticed.
  x2.hdr_scan_times_content[1] = 8;
  ASSERT_TRUE(two.SaveCaptureOptionParameters(x2));
  const std::string third = Path("settings3.json");
  ASSERT_TRUE(two.SaveSettingToFile(third.c_str()));
  OXL::X2 two_again = OpenX2(kStereo);
  ASSERT_TRUE(two_again.LoadSettingFromFile(third.c_str())) << OXL::GetLastErrorMessage();
  const std::string fourth = Path("settings4.json");
  ASSERT_TRUE(two_again.SaveSettingToFile(fourth.c_str()));
  // Both files come from X2 units on the same device, so even the text must agree; no entry has to
  // be evened out first as for the X1 pair.
  EXPECT_EQ(ReadText(fourth), ReadText(third));
  EXPECT_EQ(json::parse(ReadText(third))["capture_options"], oxl::units::ToJson(x2, /*enum_names=*/true));
}

TEST_F(UnitsTest, BadSettingsFilesAreRefusedAndChangeNothing) {
  OXL::X1 unit = OpenX1(kPlane1);
  // Differs from the link's full rate of 400, so a refused load that reset the bandwidth to its
  // default would show in the final comparison.
  ASSERT_TRUE(unit.SetBandwidth(200.0f));
  const std::string before = Path("before.json");
  ASSERT_TRUE(unit.SaveSettingToFile(before.c_str()));
  const json good = json::parse(ReadText(before));

  struct Case {
    const char* name;
    std::string content;  // empty: the file does not exist
    int code;
    const char* text;
  };
  // Copies the good file and replaces one value, addressed by JSON pointer. A path that does not
  // exist is created, which is how the unknown entry "colour" gets in. Since everything else stays
  // valid, the error can come from that one value alone.
  auto with = [&](const char* pointer, json value) {
    json doc = good;
    doc[json::json_pointer(pointer)] = std::move(value);
    return doc.dump();
  };
  // Removing an entry is the one change that "with" cannot make.
  json no_format = good;
  no_format.erase("format");
  // The rows go from the file as a whole to its single values: absent, not JSON, wrong kind of
  // document, wrong type, out of range. A file that cannot be opened gives kNotFound; every fault
  // in its content gives kFormatError, even a value that would be kInvalidArgument if passed to a
  // setter.
  const Case cases[] = {
      {"missing.json", "", kNotFound, "cannot be opened"},
      {"garbage.json", "{ not json", kFormatError, "not valid JSON"},
      {"array.json", "[1, 2]", kFormatError, "expected a JSON object"},
      {"format.json", no_format.dump(), kFormatError, "not a unit settings file"},
      {"kind.json", with("/unit", "X2"), kFormatError, "for an X2 unit"},
      {"version.json", with("/version", 7), kFormatError, "version"},
      {"type.json", with("/capture_options/exposure_time_3d", "fast"), kFormatError,
       "capture_options.exposure_time_3d: expected an integer"},
      {"range.json", with("/capture_options/exposure_time_3d", 1000), kFormatError, "exposure_time_3d is 1000"},
      {"mode.json", with("/capture_options/capture_mode", 4), kFormatError, "capture_mode 4 is not supported"},
      {"unknown.json", with("/colour", "red"), kFormatError, "unknown entry \"colour\""},
      {"transform.json", with("/custom_transform/transform", json::array({1, 2})), kFormatError,
       "custom_transform.transform: expected 16 values"},
      {"bandwidth.json", with("/bandwidth_mbps", 5000), kFormatError, "bandwidth_mbps"},
      {"balance.json", with("/white_balance/red", 99), kFormatError, "white_balance.red"},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.name);
    if (!c.content.empty()) std::ofstream(path) << c.content;
    EXPECT_FALSE(unit.LoadSettingFromFile(path.c_str())) << c.name;
    // The last error has to be read before the next library call can replace it, so code, text and
    // the name of the call are checked right here.
    ExpectError(c.code, c.text);
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find("X1::LoadSettingFromFile"), std::string::npos);
  }
  EXPECT_FALSE(unit.LoadSettingFromFile(nullptr));
  ExpectError(kInvalidArgument, "the path is null");
  EXPECT_FALSE(unit.SaveSettingToFile(nullptr));
  ExpectError(kInvalidArgument, "the path is null");
  // Missing folders are not created on saving; the call fails instead.
  EXPECT_FALSE(unit.SaveSettingToFile(Path("no/such/folder/s.json").c_str()));
  ExpectError(kFileError, "cannot be written");

  const std::string after = Path("after.json");
  ASSERT_TRUE(unit.SaveSettingToFile(after.c_str()));
  // Each well-formed bad file differed from the unit's settings in one entry, so equal text shows
  // that none of these entries was taken over before its file was refused.
  EXPECT_EQ(ReadText(after), ReadText(before));

  // Missing sections and fields take their defaults.
  const std::string minimal = Path("minimal.json");
  // The file leaves out the version and nearly all sections, and is accepted on the strength of
  // "format" and "unit".
  std::ofstream(minimal) << R"({"format": "OXL unit settings", "unit": "X1", "capture_options": {"exposure_time_3d": 30}})";
  ASSERT_TRUE(unit.LoadSettingFromFile(minimal.c_str())) << OXL::GetLastErrorMessage();
  ASSERT_TRUE(unit.SaveSettingToFile(after.c_str()));
  const json loaded = json::parse(ReadText(after));
  OXL::X1::CaptureOptions expected;
  expected.exposure_time_3d = 30;
  EXPECT_EQ(loaded["capture_options"], oxl::units::ToJson(expected, /*enum_names=*/true));
  // The 200 set at the start is gone: a missing entry goes back to its default and does not keep
  // the unit's current value.
  EXPECT_EQ(loaded["bandwidth_mbps"], 400.0);  // the USB link's full rate
}

// ------------------------------------------------------------ stored options

TEST_F(UnitsTest, StoredCaptureOptionsOutliveTheUnit) {
  OXL::X1 unit = OpenX1(kPlane2);
  OXL::X1::CaptureOptions options;
  ASSERT_TRUE(unit.LoadCaptureOptionParameters(options));
  EXPECT_EQ(oxl::units::ToJson(options), oxl::units::ToJson(OXL::X1::CaptureOptions{}));  // nothing stored yet

  options.exposure_time_3d = 44;
  // A region far smaller than the image, so the capture further down can show by its point count
  // whether the stored options are in use.
  options.roi = {8, 2, 64, 64};
  ASSERT_TRUE(unit.SaveCaptureOptionParameters(options));
  // The first unit is destroyed before the next one opens, so the options can only come from what
  // the library stored for the camera.
  OXL::X1::Destroy(unit);

  OXL::X1 again = OpenX1(kPlane2);
  OXL::X1::CaptureOptions loaded;
  ASSERT_TRUE(again.LoadCaptureOptionParameters(loaded));
  EXPECT_EQ(oxl::units::ToJson(loaded), oxl::units::ToJson(options));
  // The unit starts with them: its capture without options keeps to the region.
  ASSERT_TRUE(again.Capture());
  const Points p = Read(again.GetPointMap());
  EXPECT_GT(p.valid, 0);
  // The region of 64 x 64 limits the result to 4096 points, and the check above rules out an empty
  // one.
  EXPECT_LE(p.valid, 64 * 64);

  OXL::X1::CaptureOptions bad;
  bad.gamma_3d = 9.0f;
  EXPECT_FALSE(again.SaveCaptureOptionParameters(bad));
  ExpectError(kInvalidArgument, "gamma_3d");
  ASSERT_TRUE(again.LoadCaptureOptionParameters(loaded));
  // The refused record held the default exposure, so 44 shows that the save was rejected as a
  // whole and not just its gamma.
  EXPECT_EQ(loaded.exposure_time_3d, 44);  // unchanged by the refused save

  // Another camera of another device keeps its own.
  OXL::X1 other = OpenX1(kPlane1);
  ASSERT_TRUE(other.LoadCaptureOptionParameters(loaded));
  EXPECT_NE(loaded.exposure_time_3d, 44);

  // They last while the library runs.
  OXL::SystemShutdown();
  ASSERT_TRUE(OXL::SystemInit());
  OXL::X1 restarted = OpenX1(kPlane2);
  ASSERT_TRUE(restarted.LoadCaptureOptionParameters(loaded));
  // After the restart nothing is stored for the camera, so the default exposure of 11 comes back
  // in place of 44.
  EXPECT_EQ(loaded.exposure_time_3d, 11);
}

// ------------------------------------------------------------ ranges and status

TEST_F(UnitsTest, RangesBandwidthAndTemperatures) {
  OXL::X2 unit = OpenX2(kStereo);
  int emin = 0, emax = 0;
  // Starts outside the expected ranges, so an output that the call left unwritten would fail the
  // checks below.
  float gmin = -1, gmax = -1, gamma_min = -1, gamma_max = -1;
  ASSERT_TRUE(unit.GetExposureTimeRange(&emin, &emax));
  ASSERT_TRUE(unit.GetGainRange(&gmin, &gmax));
  ASSERT_TRUE(unit.GetGammaRange(&gamma_min, &gamma_max));
  EXPECT_EQ(emin, 3);
  EXPECT_EQ(emax, 100);
  EXPECT_EQ(gmin, 0.0f);
  EXPECT_EQ(gmax, 20.0f);
  EXPECT_LT(gamma_min, 1.0f);
  EXPECT_GT(gamma_max, 1.0f);
  EXPECT_FALSE(unit.GetGainRange(nullptr, &gmax));
  ExpectError(kInvalidArgument, "\"min\" is null");

  // The range ends are what captures accept.
  OXL::X2::CaptureOptions edge;
  // Both maxima and the gamma minimum go into one capture, which shows that the ends of the ranges
  // are themselves allowed.
  edge.exposure_time_3d = emax;
  edge.gain_3d = gmax;
  edge.gamma_3d = gamma_min;
  EXPECT_TRUE(unit.Capture(edge)) << OXL::GetLastErrorMessage();

  EXPECT_TRUE(unit.SetBandwidth(1.0f));
  EXPECT_TRUE(unit.SetBandwidth(125.0f));  // a GigE link
  // Covers zero, a negative value, one just above the limit of 125, and NaN. Every ordered
  // comparison with NaN is false, so a check written as "too small or too large" would let it
  // through.
  for (float bad : {0.0f, -5.0f, 125.5f, std::nanf("")}) {
    EXPECT_FALSE(unit.SetBandwidth(bad)) << bad;
    ExpectError(kInvalidArgument, "bandwidth");
  }

  float before = 0.0f, after = 0.0f;
  ASSERT_TRUE(unit.GetProjectorTemperature(before));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(unit.Capture());
  ASSERT_TRUE(unit.GetProjectorTemperature(after));
  EXPECT_GT(after, before);  // the projector warms with captures
  // Asks both cameras for parts 0 to 5, twelve readings in all. The wide band from 20 to 80 rules
  // out an unwritten 0 without fixing the exact temperatures.
  for (auto camera : {OXL::CameraID_Left, OXL::CameraID_Right})
    for (int part = 0; part <= 5; ++part) {
      float c = 0.0f;
      ASSERT_TRUE(unit.GetCameraTemperature(camera, static_cast<OXL::CameraTempSelector>(part), c));
      EXPECT_GT(c, 20.0f);
      EXPECT_LT(c, 80.0f);
    }
  float c = 0.0f;
  // Part 6 is the first number past the valid ones.
  EXPECT_FALSE(unit.GetCameraTemperature(OXL::CameraID_Left, static_cast<OXL::CameraTempSelector>(6), c));
  ExpectError(kInvalidArgument, "part 6");
  // A temperature belongs to one camera, so the value that stands for both is refused; the message
  // shows it as camera 3.
  EXPECT_FALSE(unit.GetCameraTemperature(OXL::CameraID_Both, OXL::CameraTempSelector_Sensor, c));
  ExpectError(kInvalidArgument, "camera 3");
}

TEST_F(UnitsTest, RegionOfInterestRangeCheckAndAdjust) {
  OXL::X1 unit = OpenX1(kPlane1);
  OXL::ROIRange range;
  ASSERT_TRUE(unit.GetRoiRange(range));
  EXPECT_EQ(range.width_max, 320);
  EXPECT_EQ(range.height_max, 256);
  EXPECT_EQ(range.x_step, 8);
  // An all-zero region is accepted, and the automatic settings below are called with an empty
  // OXL::ROI{} too.
  EXPECT_TRUE(unit.CheckRoi({0, 0, 0, 0}));
  EXPECT_TRUE(unit.CheckRoi({8, 2, 64, 64}));
  // The height of 258 goes past the maximum of 256, while the width of 320 just fits.
  EXPECT_FALSE(unit.CheckRoi({0, 0, 320, 258}));
  ExpectError(kInvalidArgument, "X1::CheckRoi: region (x 0, y 0, width 320, height 258)");
  // Sizes are settled before the position. Width 100 goes up to 104, the next multiple of 8, and
  // height 3 up to 64. With those sizes the region must start no later than x = 320 - 104 = 216
  // and y = 256 - 64 = 192, so 300 and 250 move back to these values.
  const OXL::ROI adjusted = unit.AutoAdjustRoi({300, 250, 100, 3});
  EXPECT_TRUE(unit.CheckRoi(adjusted));
  EXPECT_EQ(adjusted.width, 104);
  EXPECT_EQ(adjusted.height, 64);
  EXPECT_EQ(adjusted.x, 216);
  EXPECT_EQ(adjusted.y, 192);
}

// ------------------------------------------------------------ white balance

TEST_F(UnitsTest, WhiteBalanceRatiosScaleTheColourChannels) {
  OXL::X1 unit = OpenX1(kStereo);
  float min = 0, max = 0, ratio = 0;
  ASSERT_TRUE(unit.GetBalanceRange(OXL::BalanceSelector_Blue, &min, &max));
  EXPECT_LT(min, 1.0f);
  EXPECT_GT(max, 2.0f);
  ASSERT_TRUE(unit.GetBalanceRatio(OXL::BalanceSelector_Green, &ratio));
  EXPECT_EQ(ratio, 1.0f);

  OXL::X1::CaptureOptions dim;
  dim.exposure_time_2d = 4;  // nothing clips
  ASSERT_TRUE(unit.Capture2D(dim));
  // Channels count in BGR order: 2 is red, 0 is blue. Both means are taken before any ratio is set
  // and serve as the reference for the next capture.
  const double red = MeanChannel(unit.GetImage(), 2), blue = MeanChannel(unit.GetImage(), 0);
  // In a nearly black image, rounding and noise would hide the factor of 2, so the test needs some
  // red to start with.
  ASSERT_GT(red, 5.0);
  ASSERT_TRUE(unit.SetBalanceRatio(OXL::BalanceSelector_Red, 2.0f));
  ASSERT_TRUE(unit.Capture2D(dim));
  // The two captures have different noise, hence a margin of 5 percent plus one grey level.
  EXPECT_NEAR(MeanChannel(unit.GetImage(), 2), 2.0 * red, 0.05 * red + 1.0);
  EXPECT_NEAR(MeanChannel(unit.GetImage(), 0), blue, 0.05 * blue + 1.0);

  EXPECT_FALSE(unit.SetBalanceRatio(OXL::BalanceSelector_Red, 50.0f));
  ExpectError(kInvalidArgument, "ratio");
  EXPECT_FALSE(unit.SetBalanceRatio(OXL::BalanceSelector_None, 1.0f));
  ExpectError(kInvalidArgument, "channel 0");
  EXPECT_FALSE(unit.GetBalanceRatio(OXL::BalanceSelector_Red, nullptr));
  ExpectError(kInvalidArgument, "ratio");

  // Automatic balance makes the grey wall grey again.
  ASSERT_TRUE(unit.AutoWhiteBalance(2, dim, OXL::ROI{64, 64, 128, 128}));
  ASSERT_TRUE(unit.Capture2D(dim));
  const double r = MeanChannel(unit.GetImage(), 2), g = MeanChannel(unit.GetImage(), 1),
               b = MeanChannel(unit.GetImage(), 0);
  EXPECT_NEAR(r / g, 1.0, 0.05);
  EXPECT_NEAR(b / g, 1.0, 0.05);
  EXPECT_FALSE(unit.AutoWhiteBalance(0, dim, OXL::ROI{}));
  ExpectError(kInvalidArgument, "frames is 0");

  // Monochrome cameras have no white balance.
  OXL::X1 mono = OpenX1(kPlane1);
  // Even a ratio of 1, which would change nothing, is refused on a monochrome camera.
  EXPECT_FALSE(mono.SetBalanceRatio(OXL::BalanceSelector_Red, 1.0f));
  ExpectError(kNotSupported, "monochrome");
  EXPECT_FALSE(mono.AutoWhiteBalance(1, dim, OXL::ROI{}));
  ExpectError(kNotSupported, "monochrome");
}

// Every byte of every channel through the balance as the ratio scales it,
// by the plain table and by the processor's kernel, on rows that leave a
// tail of both; ratios of 1 leave the bytes.
TEST(WhiteBalance, EachChannelsBytesAreScaledRoundedAndClipped) {
  const float balance[3] = {2.6f, 1.0f, 0.37f};  // red, green, blue
  // The same ratios in the order of the bytes, so the expected value can be looked up with i % 3.
  // ApplyBalance itself takes them as red, green, blue.
  const float gains[3] = {0.37f, 1.0f, 2.6f};     // BGR order
  for (const bool plain : {false, true}) {
    oxl::camera::UsePlainKernelsForTesting(plain);
    // The sizes are 768, 770 and 793 bytes. The first holds 256 whole pixels; the other two end in
    // the middle of a pixel, at different distances from the end of a block.
    for (const size_t bytes : {size_t{3 * 256}, size_t{3 * 256 + 2}, size_t{3 * 256 + 24 + 1}}) {
      std::vector<std::uint8_t> pixels(bytes);
      // In each channel i / 3 runs through 0 to 255, so every byte value occurs. The offsets of 0,
      // 7 and 14 make the channels differ, and a gain applied to the wrong one is noticed.
      for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i / 3 + 7 * (i % 3));
      std::vector<std::uint8_t> expected(pixels.size());
      for (size_t i = 0; i < pixels.size(); ++i) {
        // Adding 0.5 before the cast, which cuts off the fraction, rounds to nearest. The limit of
        // 255 has to come before the cast, because a larger float does not fit in a byte.
        const float v = static_cast<float>(pixels[i]) * gains[i % 3] + 0.5f;
        expected[i] = static_cast<std::uint8_t>(v < 255.0f ? v : 255.0f);
      }
      const std::vector<std::uint8_t> before = pixels;
      const float unity[3] = {1.0f, 1.0f, 1.0f};
      oxl::units::ApplyBalance(unity, pixels.data(), pixels.size());
      EXPECT_EQ(pixels, before);
      oxl::units::ApplyBalance(balance, pixels.data(), pixels.size());
      EXPECT_EQ(pixels, expected) << (plain ? "plain" : "processor") << ", " << bytes << " bytes";
      // The red byte of pixel 200 is 200 + 14 = 214, and 214 * 2.6 = 556.4 is over the limit.
      EXPECT_EQ(pixels[3 * 200 + 2], 255);  // red clipped
      EXPECT_EQ(pixels[3 * 200], 74);       // blue: 200 x 0.37 + 0.5
    }
  }
  // The switch outlives this test and the loop ends with the plain kernels on, so later tests
  // would run with them without this line.
  oxl::camera::UsePlainKernelsForTesting(false);
}

// ------------------------------------------------------------ automatic settings

TEST_F(UnitsTest, AutomaticExposureBringsTheBrightestPartToAGoodLevel) {
  OXL::X1 unit = OpenX1(kPlane1);
  const OXL::ROI roi{64, 64, 128, 96};
  // From a dark and from a bright start the proposal is about the same.
  OXL::X1::CaptureOptions dark, bright;
  // 3 and 100 are the ends of the exposure range, so the search has to work upwards from one start
  // and downwards from the other.
  dark.exposure_time_3d = 3;
  bright.exposure_time_3d = 100;
  bright.gain_3d = 12.0f;
  OXL::X1::CaptureOptions from_dark = dark, from_bright = bright;
  ASSERT_TRUE(unit.GetAutoCaptureSetting(from_dark, roi)) << OXL::GetLastErrorMessage();
  ASSERT_TRUE(unit.GetAutoCaptureSetting(from_bright, roi)) << OXL::GetLastErrorMessage();
  // Allows one unit plus a tenth of the exposure: for a proposal of 20 the two may differ by up to
  // 3.
  EXPECT_NEAR(from_dark.exposure_time_3d, from_bright.exposure_time_3d, 1 + 0.1 * from_dark.exposure_time_3d);
  EXPECT_NEAR(from_dark.gain_3d, from_bright.gain_3d, 0.5);

  // An image taken with the proposal (gamma 1, projector lit) has its
  // brightest part near the target, neither dark nor clipped.
  OXL::X1::CaptureOptions check = from_dark;
  // The proposal is for the 3D settings, but brightness can be read only from a 2D image, so its
  // exposure and gain are copied to the 2D fields.
  check.exposure_time_2d = from_dark.exposure_time_3d;
  check.gain_2d = from_dark.gain_3d;
  check.gamma_2d = 1.0f;
  check.use_projector_capturing_2d_image = true;
  ASSERT_TRUE(unit.Capture2D(check));
  OXL::Image image = unit.GetImage();
  std::vector<int> levels;
  const unsigned char* px = image.GetDataPtr();
  for (int v = roi.y; v < roi.y + roi.height; ++v)
    for (int u = roi.x; u < roi.x + roi.width; ++u) levels.push_back(px[v * 320 + u]);
  std::sort(levels.begin(), levels.end());
  // The region has 128 * 96 = 12288 pixels, so this is sorted element 12042. Taking the 98th
  // percentile in place of the maximum keeps a few noisy pixels from deciding the result.
  const int p98 = levels[levels.size() * 98 / 100];
  EXPECT_GT(p98, 140);
  EXPECT_LT(p98, 235);

  // The x of 1 is not a multiple of the region step of 8.
  EXPECT_FALSE(unit.GetAutoCaptureSetting(from_dark, OXL::ROI{1, 0, 64, 64}));
  ExpectError(kInvalidArgument, "roi");
}

TEST_F(UnitsTest, AutomaticHdrCoversDarkAndBrightParts) {
  OXL::X2 unit = OpenX2(kScene);
  OXL::X2::CaptureOptions options;
  // Noise removal would drop points for reasons other than exposure and blur the comparison of
  // point counts below.
  options.use_auto_noise_removal = false;
  ASSERT_TRUE(unit.GetAutoHdrCaptureSetting(options, OXL::ROI{})) << OXL::GetLastErrorMessage();
  const int n = options.hdr_exposure_times;
  ASSERT_GE(n, 2);
  ASSERT_LE(n, 3);
  // Points into options, which stays unchanged from here on; the single captures below work on
  // copies.
  const int* e = options.hdr_exposure_time_content;
  for (int i = 0; i < n; ++i) {
    EXPECT_GE(e[i], 3);
    EXPECT_LE(e[i], 100);
    if (i > 0) {
      EXPECT_GE(e[i], e[i - 1]);
    }
  }
  EXPECT_GT(e[n - 1], e[0]);  // the scene has darker and brighter parts

  // The HDR set measures at least what its shortest and its longest
  // exposure measure on their own.
  ASSERT_TRUE(unit.Capture(options)) << OXL::GetLastErrorMessage();
  const int hdr = Read(unit.GetPointMap()).valid;
  for (int exposure : {e[0], e[n - 1]}) {
    OXL::X2::CaptureOptions single = options;
    // With no HDR exposures the capture uses exposure_time_3d alone.
    single.hdr_exposure_times = 0;
    single.exposure_time_3d = exposure;
    ASSERT_TRUE(unit.Capture(single));
    // One percent of slack, because each capture has its own noise and a few points at the edge of
    // validity come and go.
    EXPECT_GE(hdr, Read(unit.GetPointMap()).valid * 0.99) << exposure;
  }
}

TEST_F(UnitsTest, AutomaticNoiseRemovalFollowsThePointSpacing) {
  OXL::X1 unit = OpenX1(kPlane1);
  OXL::X1::CaptureOptions options;
  ASSERT_TRUE(unit.GetAutoNoiseRemovalSetting(options)) << OXL::GetLastErrorMessage();
  // The proposal switches the automatic mode off, so that its own distance and point number take
  // effect in the captures below.
  EXPECT_FALSE(options.use_auto_noise_removal);
  EXPECT_GT(options.noise_removal_point_number, 0);
  // Neighbouring points on the wall at 600 mm lie about 600 / fx apart.
  const double spacing = kWallZ / RigOf(kPlane1).cameras[0].intrinsics.fx;
  EXPECT_GT(options.noise_removal_distance, spacing);
  EXPECT_LT(options.noise_removal_distance, 10.0 * spacing);
  // On a clean surface the proposal keeps (nearly) every point.
  OXL::X1::CaptureOptions plain;
  // Gives the reference count with no noise removal at all.
  plain.use_auto_noise_removal = false;
  ASSERT_TRUE(unit.Capture(plain));
  const int all = Read(unit.GetPointMap()).valid;
  ASSERT_TRUE(unit.Capture(options));
  EXPECT_GT(Read(unit.GetPointMap()).valid, 0.97 * all);
  // A much tighter distance drops points.
  options.noise_removal_distance = 0.1 * spacing;
  ASSERT_TRUE(unit.Capture(options));
  EXPECT_LT(Read(unit.GetPointMap()).valid, 0.5 * all);
}

TEST_F(UnitsTest, AutomaticSettingsNeedAnOpenUnitAndAnOpenCover) {
  OXL::X2 unit = OpenX2(kStereo);
  OXL::X2::CaptureOptions options;
  ASSERT_TRUE(unit.CloseProtectiveCover());
  EXPECT_FALSE(unit.GetAutoCaptureSetting(options, OXL::ROI{}));
  ExpectError(kDeviceState, "protective cover is closed");
  // The cover is opened again so that the next refusal can only come from the closed unit.
  ASSERT_TRUE(unit.OpenProtectiveCover());
  unit.Close();
  EXPECT_FALSE(unit.GetAutoNoiseRemovalSetting(options));
  ExpectError(kDeviceState, "not open");
  // The options are both input and output of these calls. After the two failures they must still
  // equal a fresh record, so a caller can go on using them.
  EXPECT_EQ(oxl::units::ToJson(options), oxl::units::ToJson(OXL::X2::CaptureOptions{}));  // untouched on failure
}
