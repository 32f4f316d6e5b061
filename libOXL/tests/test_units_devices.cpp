// Device behaviour of the units: protective cover, fixed line scan, encoded
// images, concurrent captures, and the journal and scripts of the test
// interface.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "core/last_error.h"
#include "test_units_fixture.h"
#include "testing/test_interface.h"
#include "units/capture.h"

using namespace units_test;
using namespace std::chrono_literals;
using oxl::core::kDeviceState;
using oxl::core::kFileError;
using oxl::core::kInvalidArgument;
using oxl::core::kInvalidHandle;
using oxl::core::kNotSupported;
using nlohmann::json;

// ------------------------------------------------------------ protective cover

namespace {
// The query is checked with EXPECT_TRUE because an ASSERT macro returns void and cannot be used in
// a function with a result. A failed query is therefore reported here, and the caller goes on with
// whatever the status holds, Unknown if nothing was written.
OXL::ProtectiveCoverStatus CoverOf(OXL::X2& unit) {
  OXL::ProtectiveCoverStatus status = OXL::ProtectiveCoverStatus_Unknown;
  EXPECT_TRUE(unit.GetProtectiveCoverStatus(status));
  return status;
}
}  // namespace

// The steps form one chain: each expects the cover state that the step before it left behind, so
// they cannot be reordered or removed one by one.
TEST_F(UnitsTest, ProtectiveCoverMovesThroughItsStates) {
  OXL::X2 unit = OpenX2(kStereo);
  EXPECT_EQ(CoverOf(unit), OXL::ProtectiveCoverStatus_Open);  // a unit starts ready to capture
  ASSERT_TRUE(unit.CloseProtectiveCover());                    // blocks until closed
  EXPECT_EQ(CoverOf(unit), OXL::ProtectiveCoverStatus_Closed);
  EXPECT_FALSE(unit.Capture());
  ExpectError(kDeviceState, "X2::Capture: the protective cover is closed");

  // The checks up to the blocking open rely on the movement lasting longer than these few calls.
  // With a very short travel time the cover could already be open when the status is read.
  ASSERT_TRUE(unit.OpenProtectiveCoverAsync());  // returns at once
  EXPECT_EQ(CoverOf(unit), OXL::ProtectiveCoverStatus_Opening);
  EXPECT_FALSE(unit.Capture());
  ExpectError(kDeviceState, "protective cover is opening");
  // Only the opposite direction is refused during a movement. The blocking open below asks for the
  // same direction, so it joins the running movement instead of failing.
  EXPECT_FALSE(unit.CloseProtectiveCoverAsync());
  ExpectError(kDeviceState, "the cover is opening");
  ASSERT_TRUE(unit.OpenProtectiveCover());  // waits for the opening
  EXPECT_EQ(CoverOf(unit), OXL::ProtectiveCoverStatus_Open);
  EXPECT_TRUE(unit.Capture());

  // Another unit of the same device shares the cover.
  OXL::X1 one = OpenX1(kStereo);
  // The movement is started through the X1 and observed through the X2, which shows that the state
  // belongs to the device and not to the unit that asked for it.
  ASSERT_TRUE(one.CloseProtectiveCoverAsync());
  EXPECT_EQ(CoverOf(unit), OXL::ProtectiveCoverStatus_Closing);
  // The reset is accepted in the middle of a movement, where an opposite move would be refused,
  // and it leaves the cover closed by the time the status is read.
  ASSERT_TRUE(unit.ResetProtectiveCover());
  EXPECT_EQ(CoverOf(unit), OXL::ProtectiveCoverStatus_Closed);

  // Destroying the units during a movement ends it cleanly.
  ASSERT_TRUE(unit.OpenProtectiveCoverAsync());
  OXL::X1::Destroy(one);
  OXL::X2::Destroy(unit);
  EXPECT_FALSE(unit.IsValid());
}

TEST_F(UnitsTest, ProtectiveCoverRefusals) {
  // The fixture's description of this device lists no protective_cover capability, so every cover
  // call on it must end in kNotSupported.
  OXL::X1 usb = OpenX1(kPlane1);
  // Preset to something other than Unknown, so that a refused query which still reset its output
  // would be noticed below.
  OXL::ProtectiveCoverStatus status = OXL::ProtectiveCoverStatus_Open;
  EXPECT_FALSE(usb.OpenProtectiveCover());
  ExpectError(kNotSupported, "has no protective cover");
  EXPECT_FALSE(usb.GetProtectiveCoverStatus(status));
  EXPECT_EQ(status, OXL::ProtectiveCoverStatus_Open);  // untouched

  // Created but deliberately not opened: moving the cover needs an open unit, reading its status
  // does not.
  OXL::X2 closed = OXL::X2::Create(Dev(kStereo));
  EXPECT_FALSE(closed.CloseProtectiveCoverAsync());
  ExpectError(kDeviceState, "not open");
  EXPECT_TRUE(closed.GetProtectiveCoverStatus(status));  // the status can be read without opening
  OXL::X2 zero{};
  EXPECT_FALSE(zero.ResetProtectiveCover());
  ExpectError(kInvalidHandle, "X2::ResetProtectiveCover");
}

// ------------------------------------------------------------ fixed line scan

TEST_F(UnitsTest, FixedLineScanMisuseIsRefused) {
  // Reading and stopping have separate refusals. A read complains that no scan was started, a stop
  // that none is running, and both are device state errors rather than bad arguments.
  OXL::X2 unit = OpenX2(kStereo);
  EXPECT_FALSE(unit.GetFixedLineScanPointMap().IsValid());
  ExpectError(kDeviceState, "no fixed line scan was started");
  EXPECT_FALSE(unit.StopFixedLineScan());
  ExpectError(kDeviceState, "no fixed line scan is running");

  OXL::X2::CaptureOptions slow;
  // Ten minutes for one sweep keeps the scan running, and almost nothing swept, during all the
  // checks up to the stop.
  slow.line_scanner_scan_time_ms = 600000;
  ASSERT_TRUE(unit.StartFixedLineScan(slow)) << OXL::GetLastErrorMessage();
  EXPECT_FALSE(unit.StartFixedLineScan());
  ExpectError(kDeviceState, "already running");
  EXPECT_FALSE(unit.Capture());
  ExpectError(kDeviceState, "fixed line scan is running");
  // Hardly anything is swept yet.
  const Points early = Read(unit.GetFixedLineScanPointMap());
  // The bound is a tenth of the image, 8192 of 81920 pixels. An evenly progressing sweep of 600 s
  // would need a full minute to reach it, so a slow machine does not upset the check.
  EXPECT_LT(early.valid, 320 * 256 / 10);
  EXPECT_TRUE(unit.StopFixedLineScan());
  // Stopping is not idempotent: the second stop finds no running scan and fails.
  EXPECT_FALSE(unit.StopFixedLineScan());

  OXL::X2::CaptureOptions bad;
  bad.line_scanner_scan_time_ms = 1;
  EXPECT_FALSE(unit.StartFixedLineScan(bad));
  ExpectError(kInvalidArgument, "line_scanner_scan_time_ms is 1");
  // Back to the defaults first, otherwise the scan time of 1 would still be in the options and
  // could be refused before the distances are looked at. The minimum of 700 then lies above the
  // maximum of 500.
  bad = {};
  bad.line_scanner_min_distance = 700;
  bad.line_scanner_max_distance = 500;
  EXPECT_FALSE(unit.StartFixedLineScan(bad));
  ExpectError(kInvalidArgument, "line_scanner_min_distance");

  unit.Close();
  EXPECT_FALSE(unit.StartFixedLineScan());
  ExpectError(kDeviceState, "not open");
  // A scan was started and stopped earlier on this unit, yet the read reports the closed unit, so
  // that check comes before the one on the scan's state.
  EXPECT_FALSE(unit.GetFixedLineScanPointMap().IsValid());
  ExpectError(kDeviceState, "not open");

  // This device also has two cameras, but its capture modes leave out FixedLineScan, so the
  // refusal comes from the capability and not from the kind of unit.
  OXL::X2 without = OpenX2(kScene);
  EXPECT_FALSE(without.StartFixedLineScan());
  ExpectError(kNotSupported, "no fixed line scan");
}

TEST_F(UnitsTest, FixedLineScanSweepsTheSceneBandByBand) {
  OXL::X2 unit = OpenX2(kStereo);
  OXL::X2::CustomTransformOptions board;  // points in the device frame
  board.coordinate_select = OXL::X2::CustomTransformOptions::CoordinateSelect_CaliBoard;
  ASSERT_TRUE(unit.SetCustomTransformation(board));
  OXL::X2::CaptureOptions quick;
  quick.line_scanner_scan_time_ms = 10;
  ASSERT_TRUE(unit.StartFixedLineScan(quick)) << OXL::GetLastErrorMessage();
  // Three times the sweep time of 10 ms. The later comparisons of point counts need a finished
  // sweep, because a read during the sweep would see fewer points than the next one.
  std::this_thread::sleep_for(30ms);  // longer than the sweep
  OXL::PointMap map = unit.GetFixedLineScanPointMap();
  ASSERT_TRUE(map.IsValid()) << OXL::GetLastErrorMessage();
  const Points swept = Read(map);
  // At least 65536 of the 81920 pixels must carry a point. The rest is left for pixels that cannot
  // be measured.
  EXPECT_GT(swept.valid, 0.8 * 320 * 256);
  const ZStats z = StatsOfZ(swept);
  EXPECT_NEAR(z.mean, kWallZ, 1.0);
  EXPECT_LT(z.max - z.min, 10.0);

  // Successive bands show successive strips of the wall, top to bottom.
  auto mean_y = [&](int row0) {
    // Averages y over the valid points of the eight rows from row0 on. Valid does not check its
    // indices, so row0 must not exceed 248 for a map of 256 rows.
    double sum = 0.0;
    int n = 0;
    for (int v = row0; v < row0 + 8; ++v)
      for (int u = 0; u < 320; ++u)
        if (swept.Valid(u, v)) sum += swept.At(u, v)[1], ++n;
    // NaN marks a band without valid points. A zero would pass for a real coordinate, and the loop
    // below could not tell an empty band from a measured one.
    return n ? sum / n : std::nan("");
  };
  // Lower than any y on the wall, so the first band passes the comparison.
  double previous = -1e9;
  // 256 rows make 32 bands of eight, and every fourth is sampled: bands 0, 4 and so on to 28,
  // which start at rows 0, 32 and so on to 224.
  for (int band = 0; band < 256 / 8; band += 4) {
    const double y = mean_y(band * 8);
    ASSERT_FALSE(std::isnan(y)) << band;
    EXPECT_GT(y, previous) << band;
    previous = y;
  }
  // Row 248 starts the last band, so this compares the very top of the image with the very bottom.
  EXPECT_GT(mean_y(248) - mean_y(0), 300.0);  // the sweep covers the field of view

  // The caller's own map receives the same points.
  OXL::PointMap mine = OXL::PointMap::Create(OXL::PointMapType::PointsOnly, {320, 256}, nullptr, true);
  ASSERT_TRUE(unit.GetFixedLineScanPointMap(mine)) << OXL::GetLastErrorMessage();
  const Points copy = Read(mine);
  EXPECT_EQ(copy.valid, swept.valid);
  // A map of the wrong size is refused as a whole with the size it should have, rather than filled
  // in part.
  OXL::PointMap small = OXL::PointMap::Create(OXL::PointMapType::PointsOnly, {32, 32}, nullptr, true);
  EXPECT_FALSE(unit.GetFixedLineScanPointMap(small));
  ExpectError(kInvalidArgument, "the line scan fills 320x256");
  OXL::PointMap none{};
  EXPECT_FALSE(unit.GetFixedLineScanPointMap(none));
  ExpectError(kInvalidHandle, "point map handle");

  // After the stop, reads are refused; the map read during the scan holds the final sweep.
  ASSERT_TRUE(unit.StopFixedLineScan());
  EXPECT_FALSE(unit.GetFixedLineScanPointMap().IsValid());
  ExpectError(kDeviceState, "the fixed line scan was stopped");
  EXPECT_FALSE(unit.GetFixedLineScanPointMap(mine));
  ExpectError(kDeviceState, "the fixed line scan was stopped");
  EXPECT_EQ(Read(map).valid, swept.valid);
  // Maps made with Create are released by the test itself. The map returned by the unit is not
  // destroyed here: its handle must become invalid together with the unit.
  OXL::PointMap::Destroy(mine, true);
  OXL::PointMap::Destroy(small, true);
  OXL::X2::Destroy(unit);
  EXPECT_FALSE(map.IsValid());
}

// ------------------------------------------------------------ encoded images

TEST_F(UnitsTest, EncodedImagesAreOneMultiPageTiff) {
  OXL::X1 one = OpenX1(kPlane1);
  const std::string path = Path("patterns.tif");
  EXPECT_FALSE(one.SaveEncodedImagesData(path.c_str()));
  ExpectError(kDeviceState, "no 3D capture");
  ASSERT_TRUE(one.Capture());
  ASSERT_TRUE(one.SaveEncodedImagesData(path.c_str())) << OXL::GetLastErrorMessage();
  std::vector<cv::Mat> pages;
  ASSERT_TRUE(cv::imreadmulti(path, pages, cv::IMREAD_UNCHANGED));
  ASSERT_EQ(pages.size(), 15u);  // 11 Gray-code images and 4 phase shifts
  for (const cv::Mat& page : pages) {
    EXPECT_EQ(page.cols, 320);
    EXPECT_EQ(page.rows, 256);
    EXPECT_EQ(page.type(), CV_8UC1);
  }
  // The phase-shifted pages differ: there is a pattern on the wall.
  EXPECT_GT(cv::norm(pages[11], pages[13], cv::NORM_L1), 1000.0);

  OXL::X2 two = OpenX2(kStereo);
  ASSERT_TRUE(two.Capture());
  // The upper-case ending is on purpose: the check of the file type must not depend on case.
  const std::string both = Path("patterns2.TIFF");
  ASSERT_TRUE(two.SaveEncodedImagesData(both.c_str())) << OXL::GetLastErrorMessage();
  // Emptied so that the count below covers the second file alone.
  pages.clear();
  ASSERT_TRUE(cv::imreadmulti(both, pages, cv::IMREAD_UNCHANGED));
  // Twice the 15 pages of a single camera, all in one file.
  EXPECT_EQ(pages.size(), 30u);  // both cameras

  // The unit still has its capture from above, so these three refusals come from the path and not
  // from missing data.
  EXPECT_FALSE(one.SaveEncodedImagesData(Path("patterns.png").c_str()));
  ExpectError(kInvalidArgument, "use .tif or .tiff");
  EXPECT_FALSE(one.SaveEncodedImagesData(nullptr));
  ExpectError(kInvalidArgument, "the path is null");
  // Folders that do not exist are not created. A well-formed path that cannot be written is a file
  // error, not an invalid argument.
  EXPECT_FALSE(one.SaveEncodedImagesData(Path("missing/folder/p.tif").c_str()));
  ExpectError(kFileError, "cannot be written");
}

// ------------------------------------------------------------ concurrency

TEST_F(UnitsTest, UnitsCaptureInParallelWithoutALibraryWideLock) {
  OXL::X1 a = OpenX1(kPlane1);
  OXL::X1 b = OpenX1(kPlane2);
  // Unit A's capture is held after its rendering until unit B has captured:
  // a lock shared by the units would make B wait for A and the hold time out.
  std::mutex m;
  // The mutex and this condition variable guard the three flags below, which carry the hand-over:
  // A reports that it is held, B captures and reports back, and A goes on.
  std::condition_variable cv;
  bool a_held = false, b_done = false, timed_out = false;
  // The observer is called for captures of both units, so it returns at once for any other serial.
  // Without that, B would be held as well and nobody would release A.
  oxl::units::SetCaptureObserverForTesting([&](const oxl::units::UnitBase& unit) {
    if (unit.device->description.serial != kPlane1) return;
    std::unique_lock lock(m);
    a_held = true;
    cv.notify_all();
    // Waiting releases the mutex, which lets B's thread set its flag. The call returns false only
    // if the flag is still unset after 60 s, so a shared lock ends as a failed check and not as a
    // hang.
    timed_out = !cv.wait_for(lock, 60s, [&] { return b_done; });
  });
  bool a_ok = false, b_ok = false;
  std::thread ta([&] { a_ok = a.Capture(); });
  std::thread tb([&] {
    {
      // B must not start before A is held inside its capture. Otherwise B could finish first and
      // the test would pass without any overlap.
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return a_held; });
    }
    b_ok = b.Capture();
    // The flag is changed under the mutex so that A cannot miss the notification between testing
    // the flag and going to sleep. It is set even if B's capture failed, which frees A in any
    // case.
    std::lock_guard lock(m);
    b_done = true;
    cv.notify_all();
  });
  ta.join();
  tb.join();
  // The observer refers to local variables of this test, so it has to be removed before they go
  // out of scope, and after both threads have ended.
  oxl::units::SetCaptureObserverForTesting({});
  EXPECT_TRUE(a_ok);
  EXPECT_TRUE(b_ok);
  EXPECT_FALSE(timed_out);
}

TEST_F(UnitsTest, ConcurrentCallsOnSharedUnitsStayConsistent) {
  OXL::X1 a = OpenX1(kPlane1);
  OXL::X2 b = OpenX2(kStereo);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Each thread captures three times on both units, twelve captures in all. Failures are counted
    // in an atomic and judged after the joins.
    threads.emplace_back([&] {  // two threads capture on the same units
      for (int i = 0; i < 3; ++i) {
        if (!a.Capture()) ++failures;
        if (!b.Capture()) ++failures;
      }
    });
  }
  threads.emplace_back([&] {  // while a third reads state and results
    while (!stop) {
      float c;
      a.IsOpen();
      b.GetProjectorTemperature(c);
      if (OXL::PointMap map = a.GetPointMap(); map.IsValid()) map.GetSize();
      // The result is dropped on purpose. This thread only has to overlap with captures that
      // replace the results it asks for.
      b.GetConfidenceMap();
      std::this_thread::yield();
    }
  });
  // The order matters: the capturing threads end by themselves, but the reader loops until stop is
  // set, so joining it earlier would never return.
  for (int t = 0; t < 2; ++t) threads[t].join();
  stop = true;
  threads[2].join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(Read(a.GetPointMap()).valid, 0);
}

// ------------------------------------------------------------ journal and scripts

namespace {
// Gives the arguments of every recorded call with this name, in journal order, so index 0 is the
// earliest one. The journal is parsed anew each time, and a later call therefore sees entries
// added since.
json Journal(const char* call) {
  json out = json::array();
  for (const json& entry : json::parse(oxl_test_journal()))
    if (entry["call"] == call) out.push_back(entry["args"]);
  return out;
}

// Tied to a scope so that the reset and the switch-off also happen when an ASSERT leaves the test
// early. Otherwise the next test would start with the interface still on.
struct TestInterfaceOn {
  TestInterfaceOn() { oxl_test_reset(); }
  ~TestInterfaceOn() {
    oxl_test_reset();
    oxl_test_enable(0);
  }
};
}  // namespace

TEST_F(UnitsTest, EntriesRecordTheirArgumentsAndTheirForm) {
  OXL::X1 unit = OpenX1(kPlane1);
  TestInterfaceOn on;
  OXL::X1::CaptureOptions options;
  options.exposure_time_3d = 23;
  options.roi = {8, 2, 64, 64};
  ASSERT_TRUE(unit.Capture(options));
  ASSERT_TRUE(unit.Capture());
  const json captures = Journal("X1::Capture");
  ASSERT_EQ(captures.size(), 2u);
  // The number of fields in X1::CaptureOptions, which the record tests check as well. A new field
  // has to change both places.
  EXPECT_EQ(captures[0]["options"].size(), 37u);
  EXPECT_EQ(captures[0]["options"]["exposure_time_3d"], 23);
  EXPECT_EQ(captures[0]["options"]["roi"]["width"], 64);
  // The short form is recorded without options instead of with the defaults, so the journal tells
  // the two overloads apart.
  EXPECT_FALSE(captures[1].contains("options"));
  EXPECT_EQ(captures[0]["unit"], captures[1]["unit"]);

  float matrix[16] = {};
  // 2.5 has an exact binary form, as does 50.5 below, so float values can be compared for equality
  // after their way through JSON.
  matrix[5] = 2.5f;
  ASSERT_TRUE(unit.GetExtrinsicMatrix(matrix));
  EXPECT_EQ(Journal("X1::GetExtrinsicMatrix")[0]["matrix"][5], 2.5);  // as it came in
  ASSERT_TRUE(unit.SetBandwidth(50.5f));
  EXPECT_EQ(Journal("X1::SetBandwidth")[0]["megabytes_per_second"], 50.5);
  EXPECT_FALSE(unit.GetExposureTimeRange(nullptr, nullptr));
  // A pointer for a result is recorded as whether it was given, so null becomes false. The null
  // path below is an input and becomes a JSON null instead.
  EXPECT_EQ(Journal("X1::GetExposureTimeRange")[0]["min"], false);
  EXPECT_FALSE(unit.SaveEncodedImagesData(nullptr));
  EXPECT_TRUE(Journal("X1::SaveEncodedImagesData")[0]["path"].is_null());

  OXL::X2 two = OpenX2(kStereo);
  ASSERT_TRUE(two.Capture2D(OXL::CameraID_Right));
  ASSERT_TRUE(two.Capture2D(OXL::CameraID_Left, OXL::X2::CaptureOptions{}));
  const json twod = Journal("X2::Capture2D");
  ASSERT_EQ(twod.size(), 2u);
  // The comparison covers the whole object, so an extra key such as options would fail it. The
  // right camera is recorded by its number, 2.
  EXPECT_EQ(twod[0], json({{"unit", twod[0]["unit"]}, {"camera", 2}}));
  EXPECT_EQ(twod[1]["options"].size(), 43u);
  // No scan was started and the handle is zero, so the results of both calls are ignored: a
  // refused call must still leave its entry, with the handle as two numbers.
  OXL::PointMap map{};
  two.GetFixedLineScanPointMap(map);
  two.GetFixedLineScanPointMap();
  const json scans = Journal("X2::GetFixedLineScanPointMap");
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[0]["map"], json({0, 0}));
  EXPECT_FALSE(scans[1].contains("map"));
}

TEST_F(UnitsTest, ScriptsAnswerInsteadOfTheUnit) {
  OXL::X1 unit = OpenX1(kPlane1);
  TestInterfaceOn on;
  // A script gives the return value and, under "out", the values for the output parameters. Here
  // the output is written although the call returns false, which shows that the two are
  // independent.
  ASSERT_EQ(oxl_test_script("X1::GetCameraResolution", R"({"return": false, "out": {"size": {"width": 7, "height": 9}}})"), 0);
  OXL::Size size;
  EXPECT_FALSE(unit.GetCameraResolution(size));
  EXPECT_EQ(size.width, 7);
  EXPECT_EQ(size.height, 9);
  EXPECT_TRUE(unit.GetCameraResolution(size));  // the script served one call
  EXPECT_EQ(size.width, 320);

  ASSERT_EQ(oxl_test_script("X1::GetIntrinsicParameters", R"({"return": true, "out": {"distortion": [1, 2, 3, 4, 5]}})"), 0);
  float k[9] = {}, d[5] = {};
  EXPECT_TRUE(unit.GetIntrinsicParameters(k, d));
  EXPECT_EQ(d[4], 5.0f);
  EXPECT_EQ(k[0], 0.0f);  // not named: untouched

  ASSERT_EQ(oxl_test_script("X1::LoadCaptureOptionParameters",
                            R"({"return": true, "out": {"options": {"exposure_time_2d": 66}}})"),
            0);
  OXL::X1::CaptureOptions options;
  EXPECT_TRUE(unit.LoadCaptureOptionParameters(options));
  EXPECT_EQ(options.exposure_time_2d, 66);
  // The script names one field only, so this one keeps its default of 11.
  EXPECT_EQ(options.exposure_time_3d, 11);

  ASSERT_EQ(oxl_test_script("X1::AutoAdjustRoi", R"({"return": {"x": 16, "width": 80}})"), 0);
  const OXL::ROI roi = unit.AutoAdjustRoi({});
  EXPECT_EQ(roi.x, 16);
  EXPECT_EQ(roi.width, 80);

  ASSERT_EQ(oxl_test_script("X1::GetImage", R"({"return": [5, 6]})"), 0);
  const OXL::Image image = unit.GetImage();
  // The scripted handle is a pair of numbers, and the first one is the slot.
  EXPECT_EQ(oxl::core::IdOf(image).slot, 5u);

  ASSERT_EQ(oxl_test_script("X1::Capture", R"({"return": false})"), 0);
  EXPECT_FALSE(unit.Capture());
  EXPECT_FALSE(unit.GetPointMap().IsValid());  // the scripted capture did nothing

  // A scripted Destroy does nothing but write the handle it is given.
  const OXL::X1 kept = unit;
  ASSERT_EQ(oxl_test_script("X1::Destroy", R"({"return": null, "out": {"unit": [0, 0]}})"), 0);
  OXL::X1::Destroy(unit);
  EXPECT_TRUE(oxl::core::IdOf(unit).IsZero());
  // The copy was taken before the scripted Destroy zeroed the original, so it still names the
  // living unit. The script is used up by then, and the second Destroy really ends it.
  OXL::X1 still = kept;
  EXPECT_TRUE(still.IsValid());
  OXL::X1::Destroy(still);
  EXPECT_FALSE(still.IsValid());
}
