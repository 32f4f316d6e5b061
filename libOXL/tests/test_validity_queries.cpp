// IsValid of every handle kind answers without touching the thread's last
// error, for live, empty, stale and foreign handles.
#include <functional>
#include <string>
#include <vector>

#include "core/handle_access.h"
#include "test_units_fixture.h"

using namespace units_test;
namespace core = oxl::core;

namespace {

// One row of the query table: is_valid runs a single query when called, expected is its required
// answer, and name labels the row in failure output.
struct ValidityQuery {
  std::string name;
  std::function<bool()> is_valid;
  bool expected;
};

// Puts the id of one handle into a handle of type To, so the id can name an existing object while
// the handle's kind is wrong. From is deduced; callers name only To, as in
// ForeignHandle<OXL::Device>(image).
template <typename To, typename From>
To ForeignHandle(const From& handle) {
  return core::MakeHandle<To>(core::IdOf(handle));
}

// A failure whose code and text the queries must leave as they are (an
// image of a negative size: refused whether or not the library runs).
void MakeAKnownFailure() {
  ASSERT_TRUE(core::IdOf(OXL::Image::Create(OXL::ImageType::Mono8, {-7, 3}, nullptr, true)).IsZero());
}

// For each row, sets a known error, snapshots it, runs the query, then compares code and text with
// the snapshot. A failed ASSERT leaves this function and skips the remaining rows, but the calling
// test goes on; a failed EXPECT only reports its row.
void ExpectEveryQueryLeavesTheErrorAlone(const std::vector<ValidityQuery>& queries) {
  for (const ValidityQuery& q : queries) {
    // Set anew for each row, so an error changed by one query is not blamed on the next.
    MakeAKnownFailure();
    const int code = OXL::GetLastError();
    const std::string message = OXL::GetLastErrorMessage();
    ASSERT_NE(code, 0);
    // The refused size appears in the text, which ties the snapshot to the deliberate failure.
    ASSERT_NE(message.find("-7x3"), std::string::npos) << message;
    // Must run between the snapshot and the two comparisons below.
    EXPECT_EQ(q.is_valid(), q.expected) << q.name;
    EXPECT_EQ(OXL::GetLastError(), code) << q.name;
    EXPECT_EQ(OXL::GetLastErrorMessage(), message) << q.name;
  }
}

}  // namespace

TEST_F(UnitsTest, ValidityQueriesLeaveTheLastErrorAlone) {
  OXL::Device device = Dev(kStereo);
  OXL::X1 x1 = OpenX1(kPlane1);
  OXL::X2 x2 = OpenX2(kStereo);
  ASSERT_TRUE(x1.Capture());
  ASSERT_TRUE(x2.Capture());
  OXL::Image image = x1.GetImage();
  OXL::PointMap points = x1.GetPointMap();
  OXL::DepthMap depth = x1.GetDepthMap();
  OXL::ConfidenceMap confidence = x1.GetConfidenceMap();
  OXL::CorrespondMap correspondence = x2.GetCorrespondMap();
  OXL::X1 destroyed_x1 = OpenX1(kPlane2);
  OXL::X1::Destroy(destroyed_x1);
  OXL::Image destroyed_image = OXL::Image::Create(OXL::ImageType::Mono8, {4, 4}, nullptr, true);
  // Valid before Destroy, so the later false answer cannot come from a failed Create.
  ASSERT_TRUE(destroyed_image.IsValid());
  OXL::Image::Destroy(destroyed_image, true);
  // The live handles were opened with kPlane1 and kStereo, so the device ended here is not one of
  // theirs.
  OXL::Device ended_device = Dev(kPlane2);
  OXL::Device::Destroy(ended_device);

  // The lambdas capture the handles by reference and query them only when called, so the table
  // must not outlive these locals.
  const std::vector<ValidityQuery> queries = {
      {"live device", [&] { return device.IsValid(); }, true},
      {"empty device", [] { return OXL::Device{}.IsValid(); }, false},
      {"ended device", [&] { return ended_device.IsValid(); }, false},
      {"image handle as a device", [&] { return ForeignHandle<OXL::Device>(image).IsValid(); }, false},
      {"live image", [&] { return image.IsValid(); }, true},
      {"empty image", [] { return OXL::Image{}.IsValid(); }, false},
      {"destroyed image", [&] { return destroyed_image.IsValid(); }, false},
      {"live point map", [&] { return points.IsValid(); }, true},
      {"empty point map", [] { return OXL::PointMap{}.IsValid(); }, false},
      {"image handle as a point map", [&] { return ForeignHandle<OXL::PointMap>(image).IsValid(); }, false},
      {"live depth map", [&] { return depth.IsValid(); }, true},
      {"empty depth map", [] { return OXL::DepthMap{}.IsValid(); }, false},
      {"live confidence map", [&] { return confidence.IsValid(); }, true},
      {"depth handle as a confidence map", [&] { return ForeignHandle<OXL::ConfidenceMap>(depth).IsValid(); }, false},
      {"live correspondence map", [&] { return correspondence.IsValid(); }, true},
      {"empty correspondence map", [] { return OXL::CorrespondMap{}.IsValid(); }, false},
      {"live X1", [&] { return x1.IsValid(); }, true},
      {"empty X1", [] { return OXL::X1{}.IsValid(); }, false},
      {"destroyed X1", [&] { return destroyed_x1.IsValid(); }, false},
      {"X2 handle as an X1", [&] { return ForeignHandle<OXL::X1>(x2).IsValid(); }, false},
      {"live X2", [&] { return x2.IsValid(); }, true},
      {"empty X2", [] { return OXL::X2{}.IsValid(); }, false},
  };
  ExpectEveryQueryLeavesTheErrorAlone(queries);

  // After the library stopped every handle is stale; the queries still stay quiet.
  OXL::SystemShutdown();
  std::vector<ValidityQuery> stopped;
  // Reuses the same callables on the same handles but expects false throughout: "live device"
  // expected true above, "live device after shutdown" expects false.
  for (const ValidityQuery& q : queries) stopped.push_back({q.name + " after shutdown", q.is_valid, false});
  ExpectEveryQueryLeavesTheErrorAlone(stopped);
}
