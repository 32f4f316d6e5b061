// Building blocks of the one- and two-camera units: records as JSON, regions
// of interest, the protective cover and the temperature model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "units/cover.h"
#include "units/records_json.h"
#include "units/roi.h"
#include "units/thermal.h"

using namespace oxl::units;
using nlohmann::json;
using namespace std::chrono_literals;

// ------------------------------------------------------------ records

TEST(UnitRecordsJson, EveryFieldIsWrittenAndReadBack) {
  // The field counts of the declarations: a field missing from the lists
  // would be lost in journals and settings files.
  EXPECT_EQ(ToJson(OXL::X1::CaptureOptions{}).size(), 37u);
  // The counts are written out as numbers on purpose. A new field changes the struct but not the
  // lists behind ToJson, so whoever adds one has to update the lists and this number together.
  EXPECT_EQ(ToJson(OXL::X2::CaptureOptions{}).size(), 43u);
  EXPECT_EQ(ToJson(OXL::X1::CustomTransformOptions{}).size(), 2u);

  // The values differ in kind: an enum, a float, one array element, the largest 16-bit number, a
  // nested record, a bool and a double. Each has to survive the round trip in its own way.
  OXL::X2::CaptureOptions x2;
  x2.transform_to_camera = OXL::CameraID_Right;
  x2.gain_2d = 0.1f;
  x2.hdr_exposure_time_content[2] = 77;
  x2.line_scanner_laser_position = 65535;
  x2.roi = {8, 2, 64, 64};
  x2.pointcloud_completion = true;
  x2.smooth_sigma = 2.25;
  const json j = ToJson(x2);
  EXPECT_EQ(j["transform_to_camera"], 2);
  // The float 0.1f widened to double is not the double 0.1, so the expected value takes the same
  // conversion.
  EXPECT_DOUBLE_EQ(j["gain_2d"].get<double>(), static_cast<double>(0.1f));
  // Only the third element was set; 11 and 20 are the defaults of the other two.
  EXPECT_EQ(j["hdr_exposure_time_content"], json({11, 20, 77}));
  EXPECT_EQ(j["roi"], json({{"x", 8}, {"y", 2}, {"width", 64}, {"height", 64}}));

  OXL::X2::CaptureOptions back;
  // FromJson returns an error text or nothing, so a false result means success here and in the
  // tests below.
  ASSERT_FALSE(FromJson(j, back, "options"));
  // Comparing the JSON forms covers every listed field at once, without an equality operator on
  // the structs.
  EXPECT_EQ(ToJson(back), j);

  OXL::X1::CustomTransformOptions t;
  t.coordinate_select = OXL::X1::CustomTransformOptions::CoordinateSelect_CaliBoard;
  // Sixteen different values from 0 to 7.5, all exact in binary, so a swapped or dropped element
  // would show.
  for (int i = 0; i < 16; ++i) t.transform[i] = i * 0.5;
  OXL::X1::CustomTransformOptions t_back;
  ASSERT_FALSE(FromJson(ToJson(t), t_back, "t"));
  EXPECT_EQ(ToJson(t_back), ToJson(t));
}

TEST(UnitRecordsJson, PartialObjectsOverlayTheNamedFieldsOnly) {
  OXL::X1::CaptureOptions o;
  o.exposure_time_2d = 42;
  // The overlay also works inside nested records: the region gets its width, while its height
  // keeps the earlier 0.
  ASSERT_FALSE(FromJson(json{{"exposure_time_3d", 30}, {"roi", {{"width", 640}}}}, o, "o"));
  EXPECT_EQ(o.exposure_time_3d, 30);
  EXPECT_EQ(o.exposure_time_2d, 42);
  EXPECT_EQ(o.roi.width, 640);
  EXPECT_EQ(o.roi.height, 0);
}

TEST(UnitRecordsJson, BadValuesAreRefusedWithTheFieldNamedAndChangeNothing) {
  struct Case {
    json value;
    const char* expected;
  };
  // The table covers wrong types, ranges, array lengths, unknown names and a value that is no
  // object. 1.5 is refused rather than cut to 1, and 4294967296 is 2 to the power of 32, one more
  // than 32 bits can hold.
  const Case cases[] = {
      {{{"exposure_time_3d", "11"}}, "options.exposure_time_3d: expected an integer"},
      {{{"exposure_time_3d", 1.5}}, "options.exposure_time_3d: expected an integer"},
      {{{"exposure_time_3d", 4294967296ll}}, "options.exposure_time_3d: 4294967296 is out of range"},
      {{{"calc_normal_radius", -1}}, "options.calc_normal_radius: -1 is out of range"},
      {{{"calc_normal", 1}}, "options.calc_normal: expected true or false"},
      {{{"hdr_gain_content", {1.0, 2.0}}}, "options.hdr_gain_content: expected 3 values"},
      {{{"hdr_scan_times_content", {1, "2", 3}}}, "options.hdr_scan_times_content[1]: expected an integer"},
      {{{"roi", {{"x", 8}, {"depth", 1}}}}, "options.roi: unknown field \"depth\""},
      {{{"exposure_time", 11}}, "options: unknown field \"exposure_time\""},
      {json::array(), "options: expected an object"},
  };
  for (const Case& c : cases) {
    OXL::X1::CaptureOptions o;
    // Set to something other than the default of 11, so that a failed call which reset the record
    // would be noticed as well.
    o.exposure_time_3d = 33;
    const auto error = FromJson(c.value, o, "options");
    ASSERT_TRUE(error) << c.value.dump();
    EXPECT_NE(error->find(c.expected), std::string::npos) << *error;
    EXPECT_EQ(o.exposure_time_3d, 33) << c.value.dump();
    // This matters for the case with x = 8 beside an unknown field: the valid x must not stay in
    // the record when the object as a whole is refused.
    EXPECT_EQ(ToJson(o)["roi"], ToJson(OXL::ROI{}));
  }
}

// ------------------------------------------------------------ regions of interest

TEST(UnitRoi, RangeFollowsTheResolution) {
  const OXL::ROIRange r = RoiRangeFor({1280, 1024});
  EXPECT_EQ(r.x_step, 8);
  EXPECT_EQ(r.width_step, 8);
  EXPECT_EQ(r.y_step, 2);
  EXPECT_EQ(r.height_step, 2);
  EXPECT_EQ(r.width_min, 64);
  EXPECT_EQ(r.height_min, 64);
  EXPECT_EQ(r.width_max, 1280);
  EXPECT_EQ(r.height_max, 1024);
  const OXL::ROIRange tiny = RoiRangeFor({20, 17});
  // An image smaller than the usual minimum of 64 gets a lower one that still fits the steps: 16
  // is the largest multiple of 8 in 20 and the largest multiple of 2 in 17.
  EXPECT_EQ(tiny.width_min, 16);
  EXPECT_EQ(tiny.height_min, 16);
}

TEST(UnitRoi, CheckAcceptsOnlyAlignedRegionsInsideTheImage) {
  const OXL::ROIRange range = RoiRangeFor({1280, 1024});
  struct Case {
    OXL::ROI roi;
    bool ok;
  };
  // All zeros stand for the whole image. The accepted 1216 + 64 ends exactly at 1280 and 960 + 64
  // at 1024, while one step further, 1224 or 962, reaches past the edge. The other refusals miss a
  // step, fall below 64 or start at a negative position.
  const Case cases[] = {
      {{0, 0, 0, 0}, true},         {{0, 0, 1280, 1024}, true},  {{8, 2, 64, 64}, true},
      {{1216, 960, 64, 64}, true},  {{4, 2, 64, 64}, false},     {{8, 1, 64, 64}, false},
      {{8, 2, 68, 64}, false},      {{8, 2, 64, 63}, false},     {{8, 2, 56, 64}, false},
      {{8, 2, 64, 62}, false},      {{1224, 0, 64, 64}, false},  {{0, 962, 64, 64}, false},
      {{-8, 0, 64, 64}, false},     {{0, 0, 1288, 64}, false},
  };
  // RoiProblem gives a description of the problem or nothing, so the negated result means that the
  // region is accepted.
  for (const Case& c : cases)
    EXPECT_EQ(!RoiProblem(c.roi, range), c.ok)
        << c.roi.x << "," << c.roi.y << "," << c.roi.width << "," << c.roi.height;
}

TEST(UnitRoi, AdjustAlwaysGivesACheckedRegionNearTheRequest) {
  // The second size is no multiple of the steps and the third is below the usual minimum. Each
  // size meets 900 combinations of negative, unaligned and oversized requests.
  for (const OXL::Size size : {OXL::Size{1280, 1024}, OXL::Size{333, 251}, OXL::Size{20, 17}}) {
    const OXL::ROIRange range = RoiRangeFor(size);
    for (int x : {-50, 0, 3, 13, 200, 5000})
      for (int y : {-3, 0, 1, 99, 4000})
        for (int w : {-10, 1, 63, 67, 301, 99999})
          for (int h : {0, 5, 65, 250, 99999}) {
            const OXL::ROI in{x, y, w, h};
            const OXL::ROI out = AdjustRoi(in, range);
            // An ASSERT, so that a broken rule stops at the first bad request and prints it
            // instead of filling the log with hundreds of them.
            ASSERT_FALSE(RoiProblem(out, range)) << x << "," << y << "," << w << "," << h;
            EXPECT_EQ(AdjustRoi(out, range).x, out.x);  // a fitting region stays as it is
            EXPECT_EQ(AdjustRoi(out, range).width, out.width);
          }
  }
  // A fitting request is returned unchanged; an unaligned one is snapped.
  const OXL::ROIRange range = RoiRangeFor({1280, 1024});
  const OXL::ROI same = AdjustRoi({64, 32, 640, 480}, range);
  EXPECT_EQ(same.x, 64);
  EXPECT_EQ(same.y, 32);
  EXPECT_EQ(same.width, 640);
  EXPECT_EQ(same.height, 480);
  // The origin goes down to its step, 13 to 8 and 7 to 6, while the size here goes up, 301 to 304
  // and 201 to 202. The right edge thus moves from 314 to 312 and the lower edge stays at 208.
  const OXL::ROI snapped = AdjustRoi({13, 7, 301, 201}, range);
  EXPECT_EQ(snapped.x, 8);
  EXPECT_EQ(snapped.y, 6);
  EXPECT_EQ(snapped.width, 304);
  EXPECT_EQ(snapped.height, 202);
  // An empty request is not enlarged to the minimum size but means the whole image.
  const OXL::ROI whole = AdjustRoi({}, range);
  EXPECT_TRUE(IsWholeImage(whole));
}

// ------------------------------------------------------------ protective cover

using OXL::ProtectiveCoverStatus;

TEST(UnitCover, BlockingMovesWaitUntilTheCoverIsThere) {
  // The second argument is how long a movement takes. It is short here because each blocking call
  // waits for it.
  ProtectiveCover cover(OXL::ProtectiveCoverStatus_Closed, 20ms);
  EXPECT_EQ(cover.Status(), OXL::ProtectiveCoverStatus_Closed);
  // The moves return an error text or nothing, so EXPECT_FALSE checks for success.
  EXPECT_FALSE(cover.Open());
  EXPECT_EQ(cover.Status(), OXL::ProtectiveCoverStatus_Open);
  EXPECT_FALSE(cover.Open());  // already there
  EXPECT_FALSE(cover.Close());
  EXPECT_EQ(cover.Status(), OXL::ProtectiveCoverStatus_Closed);
}

TEST(UnitCover, AsyncMovesReturnAtOnceAndFinishOnTheirOwn) {
  // Long enough to catch the cover on its way: the status, the repeated open and the refused close
  // all have to happen within these 200 ms.
  ProtectiveCover cover(OXL::ProtectiveCoverStatus_Closed, 200ms);
  EXPECT_FALSE(cover.OpenAsync());
  EXPECT_EQ(cover.Status(), OXL::ProtectiveCoverStatus_Opening);
  EXPECT_FALSE(cover.OpenAsync());  // already on its way
  const auto refusal = cover.CloseAsync();
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("opening"), std::string::npos);
  // A blocking close waits for the opening to end, then closes.
  EXPECT_FALSE(cover.Close());
  EXPECT_EQ(cover.Status(), OXL::ProtectiveCoverStatus_Closed);
  // Nobody waits in a blocking call this time, so the loop below only ends if the movement
  // completes by itself.
  EXPECT_FALSE(cover.OpenAsync());
  while (cover.Status() == OXL::ProtectiveCoverStatus_Opening) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cover.Status(), OXL::ProtectiveCoverStatus_Open);
}

TEST(UnitCover, ResetStopsAMovementAndInterruptsItsWaiter) {
  // With a minute of travel the cover cannot arrive on its own, so the waiter can only return
  // early because of the reset.
  ProtectiveCover cover(OXL::ProtectiveCoverStatus_Closed, std::chrono::milliseconds(60000));
  // Written by the waiting thread and read only after the join, so it needs no lock.
  std::optional<std::string> waiter_result;
  std::thread waiter([&] { waiter_result = cover.Open(); });
  while (cover.Status() != OXL::ProtectiveCoverStatus_Opening) std::this_thread::yield();
  // Must come after the status was seen as opening. A reset before that would find nothing to
  // stop, and the waiter would then sit through the whole minute.
  cover.Reset();
  waiter.join();
  ASSERT_TRUE(waiter_result);
  EXPECT_NE(waiter_result->find("reset"), std::string::npos);
  EXPECT_EQ(cover.Status(), OXL::ProtectiveCoverStatus_Closed);
}

TEST(UnitCover, DestructionDuringAMovementJoinsTheWorker) {
  // Held by a pointer so that the destructor can be run and timed at a chosen point.
  auto cover = std::make_unique<ProtectiveCover>(OXL::ProtectiveCoverStatus_Open, std::chrono::milliseconds(60000));
  EXPECT_FALSE(cover->CloseAsync());
  EXPECT_EQ(cover->Status(), OXL::ProtectiveCoverStatus_Closing);
  const auto start = std::chrono::steady_clock::now();
  cover.reset();  // must neither hang for the minute nor leave a thread running
  // Five seconds leave room for a slow machine and are still far below the minute that an
  // uninterrupted movement would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ------------------------------------------------------------ temperatures

TEST(UnitThermal, ProjectorWarmsWithCapturesAndCoolsBack) {
  // The model is given its times as arguments, so hours can pass without sleeping and the results
  // do not depend on the speed of the machine.
  const auto t0 = ThermalModel::Clock::time_point{} + std::chrono::hours(1);
  ThermalModel model(t0);
  const double rest = model.Projector(t0);
  EXPECT_DOUBLE_EQ(rest, ThermalModel::kProjectorRest);
  // One capture every 100 ms, the last at 9.9 s, so t1 lies just after the series.
  for (int i = 0; i < 100; ++i) model.AddCapture(1.0, 0, t0 + std::chrono::milliseconds(100 * i));
  const auto t1 = t0 + 10s;
  const double warm = model.Projector(t1);
  EXPECT_GT(warm, rest + 3.0);
  // The bound is the sum without any cooling: 100 captures times the warmth of each.
  EXPECT_LT(warm, rest + 100 * ThermalModel::kProjectorPerCapture);  // some heat already went
  const double later = model.Projector(t1 + 240s);
  EXPECT_LT(later, warm);
  EXPECT_NEAR(later - rest, (warm - rest) / std::exp(1.0), 1e-9);  // one time constant
  // Five hours are 18000 s, or 75 time constants of 240 s, after which nothing measurable is left
  // of the warmth.
  EXPECT_NEAR(model.Projector(t1 + std::chrono::hours(5)), rest, 1e-6);
}

TEST(UnitThermal, CameraPartsHaveTheirOwnLevelsAndFollowTheirCamera) {
  const auto t0 = ThermalModel::Clock::time_point{} + std::chrono::hours(1);
  ThermalModel model(t0);
  const double sensor = *model.Camera(0, OXL::CameraTempSelector_Sensor, t0);
  const double fpga = *model.Camera(0, OXL::CameraTempSelector_FpgaCore, t0);
  EXPECT_GT(fpga, sensor);
  EXPECT_GT(sensor, ThermalModel::kAmbient);
  // A selector outside the known parts gives an empty result instead of a temperature, which is
  // why the valid readings are dereferenced.
  EXPECT_FALSE(model.Camera(0, static_cast<OXL::CameraTempSelector>(6), t0));
  const double left_before = *model.Camera(0, OXL::CameraTempSelector_Sensor, t0);
  const double right_before = *model.Camera(1, OXL::CameraTempSelector_Sensor, t0);
  // All captures happen at the time of the readings, so nothing cools in between and the rise is
  // exactly 50 times one capture.
  for (int i = 0; i < 50; ++i) model.AddCapture(1.0, 1, t0);  // the right camera captures
  const double left_rise = *model.Camera(0, OXL::CameraTempSelector_Sensor, t0) - left_before;
  const double right_rise = *model.Camera(1, OXL::CameraTempSelector_Sensor, t0) - right_before;
  EXPECT_GT(left_rise, 0.0);  // the projector's warmth reaches both
  // The projector's share is the same on both sides and cancels in the difference, which leaves
  // only the warmth of the right camera's own captures.
  EXPECT_NEAR(right_rise - left_rise, 50 * ThermalModel::kCameraPerCapture, 1e-9);
}
