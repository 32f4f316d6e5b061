// A unit's result memory lives as long as the unit: a pointer that an
// earlier result handed out (the memory behind a numpy view, for example)
// stays readable whatever later captures change, also with several threads.
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "test_units_fixture.h"
#include "units/unit.h"

using namespace units_test;

namespace {

std::size_t PointDoubles(OXL::Size size) { return static_cast<std::size_t>(size.width) * size.height * 3; }

bool SameDoubles(const double* a, const double* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

OXL::X1::CaptureOptions NormalsOptions(bool normals) {
  OXL::X1::CaptureOptions options;
  options.calc_normal = normals;
  return options;
}

}  // namespace

TEST_F(UnitsTest, SwitchingNormalsKeepsEveryHandedOutPointer) {
  OXL::X1 unit = OpenX1(kPlane1);
  ASSERT_TRUE(unit.Capture(NormalsOptions(false)));
  OXL::PointMap points_only = unit.GetPointMap();
  const std::size_t n = PointDoubles(points_only.GetSize());
  const double* first_points = points_only.GetPointDataPtr();
  ASSERT_NE(first_points, nullptr);
  const std::vector<double> first_copy(first_points, first_points + n);

  ASSERT_TRUE(unit.Capture(NormalsOptions(true)));
  OXL::PointMap with_normals = unit.GetPointMap();
  ASSERT_EQ(with_normals.GetType(), OXL::PointMapType::PointsNormals);
  EXPECT_FALSE(points_only.IsValid());  // the handle ends; its memory does not
  const double* normal_points = with_normals.GetPointDataPtr();
  const double* normals = with_normals.GetNormalDataPtr();
  ASSERT_NE(normals, nullptr);
  EXPECT_NE(normal_points, first_points);
  // The earlier result's memory still holds what it held (nothing wrote or freed it).
  EXPECT_TRUE(SameDoubles(first_points, first_copy.data(), n));
  const std::vector<double> normals_copy(normals, normals + n);

  // Back to points only: the earlier object is used again, so the earlier
  // pointer shows the newest capture; the normals stay readable.
  ASSERT_TRUE(unit.Capture(NormalsOptions(false)));
  OXL::PointMap again = unit.GetPointMap();
  EXPECT_EQ(again.GetType(), OXL::PointMapType::PointsOnly);
  EXPECT_EQ(again.GetPointDataPtr(), first_points);
  EXPECT_FALSE(SameDoubles(first_points, first_copy.data(), n));  // new noise: rewritten in place
  EXPECT_TRUE(SameDoubles(normals, normals_copy.data(), n));
  EXPECT_FALSE(with_normals.IsValid());

  // And with normals again: the same normals block.
  ASSERT_TRUE(unit.Capture(NormalsOptions(true)));
  EXPECT_EQ(unit.GetPointMap().GetNormalDataPtr(), normals);
  EXPECT_EQ(unit.GetPointMap().GetPointDataPtr(), normal_points);

  // Alternating keeps one object per type, not one per capture.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(unit.Capture(NormalsOptions(i % 2 == 0)));
  auto found = oxl::units::FindX1(unit, "test");
  ASSERT_NE(found, nullptr);
  {
    std::lock_guard lock(found->mutex);
    EXPECT_EQ(found->results.kept_points.Count(), 2u);
    EXPECT_EQ(found->results.kept_depth.Count(), 1u);
    EXPECT_EQ(found->results.kept_images[0].Count(), 1u);
  }
  OXL::X1::Destroy(unit);
}

TEST_F(UnitsTest, AResultTheCallerDestroyedKeepsItsMemoryAndComesBack) {
  OXL::X1 unit = OpenX1(kPlane1);
  ASSERT_TRUE(unit.Capture());
  OXL::PointMap map = unit.GetPointMap();
  OXL::DepthMap depth = unit.GetDepthMap();
  const double* points = map.GetPointDataPtr();
  const double* values = depth.GetDataPtr();
  OXL::PointMap::Destroy(map, false);
  OXL::DepthMap stale = depth;
  oxl::data::RemoveDepthMap(depth);
  ASSERT_FALSE(map.IsValid());
  ASSERT_FALSE(stale.IsValid());

  ASSERT_TRUE(unit.Capture());
  OXL::PointMap fresh = unit.GetPointMap();
  ASSERT_TRUE(fresh.IsValid());
  EXPECT_NE(std::memcmp(&fresh, &map, sizeof map), 0);  // a new handle ...
  EXPECT_EQ(fresh.GetPointDataPtr(), points);           // ... over the same memory
  EXPECT_EQ(unit.GetDepthMap().GetDataPtr(), values);
}

TEST_F(UnitsTest, LineScanMapsKeepTheirMemoryWhenNormalsChange) {
  OXL::X2 unit = OpenX2(kStereo);
  OXL::X2::CaptureOptions options;
  options.calc_normal = false;
  ASSERT_TRUE(unit.StartFixedLineScan(options)) << OXL::GetLastErrorMessage();
  OXL::PointMap first = unit.GetFixedLineScanPointMap();
  ASSERT_TRUE(first.IsValid()) << OXL::GetLastErrorMessage();
  ASSERT_TRUE(unit.StopFixedLineScan()) << OXL::GetLastErrorMessage();
  const double* points = first.GetPointDataPtr();
  const std::size_t n = PointDoubles(first.GetSize());
  const std::vector<double> copy(points, points + n);

  options.calc_normal = true;
  ASSERT_TRUE(unit.StartFixedLineScan(options));
  OXL::PointMap second = unit.GetFixedLineScanPointMap();
  ASSERT_TRUE(unit.StopFixedLineScan());
  ASSERT_EQ(second.GetType(), OXL::PointMapType::PointsNormals);
  EXPECT_FALSE(first.IsValid());
  EXPECT_TRUE(SameDoubles(points, copy.data(), n));

  options.calc_normal = false;
  ASSERT_TRUE(unit.StartFixedLineScan(options));
  EXPECT_EQ(unit.GetFixedLineScanPointMap().GetPointDataPtr(), points);
  ASSERT_TRUE(unit.StopFixedLineScan());
}

// Sum of every 97th finite value. The reads race with captures writing the
// same memory on purpose (what is checked is that the memory stays there, not
// what it holds), so ThreadSanitizer leaves them out; AddressSanitizer still
// checks every read.
__attribute__((no_sanitize("thread"))) static double SumOfSampledValues(const double* data, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; i += 97) sum += std::isnan(data[i]) ? 0.0 : data[i];
  return sum;
}

// Readers walk every pointer that any result handed out while other threads
// capture with normals switched on and off; no pointer may go bad.
TEST_F(UnitsTest, PointersStayReadableWhileOtherThreadsSwitchNormals) {
  OXL::X1 units[2] = {OpenX1(kPlane1), OpenX1(kPlane2)};
  for (auto& unit : units) ASSERT_TRUE(unit.Capture());
  std::mutex seen_mutex;
  std::vector<std::pair<const double*, std::size_t>> seen;  // every pointer handed out so far
  std::atomic<bool> stop{false};
  std::atomic<int> captures{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        if (!units[t].Capture(NormalsOptions(i % 2 == 0))) failures++;
        captures++;
      }
    });
  threads.emplace_back([&] {
    double sink = 0.0;
    while (!stop) {
      for (auto& unit : units) {
        OXL::PointMap map = unit.GetPointMap();
        const double* points = map.GetPointDataPtr();
        const double* normals = map.GetNormalDataPtr();
        const std::size_t n = PointDoubles(map.GetSize());
        std::lock_guard lock(seen_mutex);
        if (points) seen.emplace_back(points, n);
        if (normals) seen.emplace_back(normals, n);
      }
      std::vector<std::pair<const double*, std::size_t>> all;
      {
        std::lock_guard lock(seen_mutex);
        all = seen;
      }
      for (const auto& [data, n] : all) sink += SumOfSampledValues(data, n);
    }
    EXPECT_TRUE(std::isfinite(sink));
  });
  for (int t = 0; t < 2; ++t) threads[static_cast<std::size_t>(t)].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(failures.load(), 0) << OXL::GetLastErrorMessage();
  EXPECT_EQ(captures.load(), 12);
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_GT(seen.size(), 2u);
  }
  // Every pointer came from one of the two kept point maps of its unit.
  for (auto& unit : units) {
    auto found = oxl::units::FindX1(unit, "test");
    ASSERT_NE(found, nullptr);
    std::lock_guard lock(found->mutex);
    EXPECT_EQ(found->results.kept_points.Count(), 2u);
  }
}
