// TransformPointCloud: p' = R p + t on the valid points of a map, normals
// rotated, invalid points untouched, bad input refused.
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "OXL/Error.h"
#include "OXL/Tools.h"
#include "data/objects.h"

namespace {

// Marks invalid points and normals in the test maps and serves as a bad matrix entry in the
// refusal test.
constexpr double kToolsNaN = std::numeric_limits<double>::quiet_NaN();

struct PointCase {
  const char* name;
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  // Chooses a map with normals and turns on the checks for them; without it just the points are
  // filled and compared.
  bool normals;
};

std::vector<PointCase> PointCases() {
  Eigen::Matrix3d scaled = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // The inverse transpose of a pure rotation is the rotation itself, so the other cases could not
  // tell the two formulas apart. The stretch of 0.0002 is small but far above the 1e-12 tolerance.
  scaled.col(0) *= 1.0002;  // not a rotation: normals go by the inverse transpose
  return {
      {"identity", Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), false},
      {"translation only", Eigen::Matrix3d::Identity(), Eigen::Vector3d(1e3, -2.5, 0.125), false},
      {"rotation and translation",
       Eigen::AngleAxisd(1.1, Eigen::Vector3d(0.3, -0.7, 0.2).normalized()).toRotationMatrix(),
       Eigen::Vector3d(-201.3, 12.75, 40.0), true},
      {"half turn", Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d::UnitY()).toRotationMatrix(),
       Eigen::Vector3d(0.0, 0.0, 1200.0), true},
      {"general matrix", scaled, Eigen::Vector3d(3.0, 4.0, 5.0), true},
  };
}

TEST(ToolsPointCloud, TransformsValidPointsAndNormalsForATableOfTransforms) {
  constexpr int w = 97, h = 61;
  const size_t n = static_cast<size_t>(w) * h;
  cv::RNG rng(11);
  for (const PointCase& c : PointCases()) {
    SCOPED_TRACE(c.name);
    auto object = oxl::data::NewPointMap(c.normals ? OXL::PointMapType::PointsNormals : OXL::PointMapType::PointsOnly,
                                         {w, h});
    ASSERT_TRUE(object);
    std::vector<double> before(3 * n), normals_before;
    for (size_t i = 0; i < n; ++i) {
      // Spreads invalid points through the map at indices 3, 10, 17 and so on. The checks below
      // use the same condition to know where to expect NaN.
      const bool invalid = i % 7 == 3;
      for (int k = 0; k < 3; ++k)
        before[3 * i + k] = invalid ? kToolsNaN : rng.uniform(-500.0, 500.0) + (k == 2 ? 800.0 : 0.0);
    }
    // The transform works in place, so before keeps the input for computing the reference values.
    std::memcpy(object->points, before.data(), before.size() * sizeof(double));
    if (c.normals) {
      normals_before.resize(3 * n);
      for (size_t i = 0; i < n; ++i) {
        // z is at least 0.1, so the vector cannot have zero length when it is normalised.
        const Eigen::Vector3d v =
            Eigen::Vector3d(rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0), rng.uniform(0.1, 1.0)).normalized();
        for (int k = 0; k < 3; ++k) normals_before[3 * i + k] = i % 7 == 3 ? kToolsNaN : v[k];
      }
      object->normals = normals_before;
    }
    OXL::PointMap map = oxl::data::AddPointMap(object);
    double r9[9], t3[3];
    for (int i = 0; i < 3; ++i) {
      // The matrix is passed row by row: entry (1, 2) goes to r9[5].
      for (int j = 0; j < 3; ++j) r9[3 * i + j] = c.rotation(i, j);
      t3[i] = c.translation(i);
    }
    // Returns nothing. The test sees the result through object, which refers to the same data as
    // the handle.
    OXL::TransformPointCloud(r9, t3, map);
    const Eigen::Matrix3d normal_map = c.rotation.inverse().transpose();
    for (size_t i = 0; i < n; ++i) {
      if (i % 7 == 3) {
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(object->points[3 * i + k]));
        continue;
      }
      // Reference in extended precision.
      for (int r = 0; r < 3; ++r) {
        long double ref = static_cast<long double>(c.translation(r));
        for (int k = 0; k < 3; ++k)
          ref += static_cast<long double>(c.rotation(r, k)) * static_cast<long double>(before[3 * i + k]);
        // The error is relative for large values and absolute below 1: a reference of 1000 allows
        // 1e-9, one of 0.01 allows 1e-12.
        const double scale = std::max(1.0, std::abs(static_cast<double>(ref)));
        ASSERT_LE(std::abs(object->points[3 * i + r] - static_cast<double>(ref)) / scale, 1e-12) << i;
      }
      if (c.normals) {
        const Eigen::Vector3d v(normals_before[3 * i], normals_before[3 * i + 1], normals_before[3 * i + 2]);
        // Normalised again because the general matrix changes the length of a normal.
        const Eigen::Vector3d want = (normal_map * v).normalized();
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(object->normals[3 * i + k], want[k], 1e-12) << i;
      }
    }
    OXL::PointMap::Destroy(map, true);
  }
}

TEST(ToolsPointCloud, BadInputChangesNothing) {
  auto object = oxl::data::NewPointMap(OXL::PointMapType::PointsOnly, {4, 3});
  // 4 x 3 points with three coordinates make 36 values. Small whole numbers are exact in a double,
  // so the later check can use plain equality.
  for (int i = 0; i < 36; ++i) object->points[i] = i;
  OXL::PointMap map = oxl::data::AddPointMap(object);
  // Destroyed at once, which gives a handle that was valid before.
  OXL::PointMap stale = oxl::data::AddPointMap(oxl::data::NewPointMap(OXL::PointMapType::PointsOnly, {4, 3}));
  OXL::PointMap::Destroy(stale, true);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, shift[3] = {1, 2, 3};
  double nan_rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, kToolsNaN}, inf_shift[3] = {0, std::numeric_limits<double>::infinity(), 0};
  // Each row spoils one argument. The handle is held by address so that the last row can point to
  // the destroyed map.
  struct Case {
    const char* name;
    const double* r;
    const double* t;
    OXL::PointMap* m;
    int code;
    const char* words;
  } cases[] = {
      {"null rotation", nullptr, shift, &map, -3, "null"},
      {"null translation", identity, nullptr, &map, -3, "null"},
      {"NaN in the rotation", nan_rotation, shift, &map, -3, "not finite"},
      {"infinite translation", identity, inf_shift, &map, -3, "not finite"},
      {"destroyed map", identity, shift, &stale, -2, "point map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OXL::TransformPointCloud(c.r, c.t, *c.m);
    EXPECT_EQ(OXL::GetLastError(), c.code);
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find(c.words), std::string::npos) << OXL::GetLastErrorMessage();
    // Runs after each row, also after the one with the destroyed map, so a call that wrote into
    // the live map by mistake would be noticed.
    for (int i = 0; i < 36; ++i) ASSERT_EQ(object->points[i], i);
  }
  OXL::PointMap::Destroy(map, true);
}

}  // namespace
