// Every library entry decodes a scripted result by the same rules: a bool
// result takes true, false or a number (non-zero is true), numbers convert
// to the result's type, and a value of the wrong kind gives the type's zero
// instead of an exception escaping the library.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OXL/OXL.h"
#include "test_system_fixture.h"

using namespace oxl_test;
using nlohmann::json;

// (Outside the anonymous namespace: the tests derive from it.)
class ScriptedResults : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    oxl_test_reset();  // recording and scripting on
  }
  // Wraps the value as the script of the call: 0.25 becomes {"return":0.25}. The inner braces hold
  // a string key and a value, which nlohmann turns into an object rather than an array. A failed
  // ASSERT here returns from Script alone; the calling test goes on.
  static void Script(const std::string& call, const json& result) {
    ASSERT_EQ(oxl_test_script(call.c_str(), json{{"return", result}}.dump().c_str()), 0);
  }
};

namespace {

struct BoolEntry {
  // The name the script is filed under; it must match the one the library uses for the call made
  // by invoke.
  std::string call;
  std::function<bool()> invoke;
};

std::vector<BoolEntry> BoolEntries() {
  // Static objects can be used by the lambdas without a capture, and they outlive this function,
  // which the returned entries need.
  static OXL::Image image;
  static OXL::PointMap map;
  static OXL::DepthMap depth;
  static OXL::ConfidenceMap confidence;
  static OXL::CorrespondMap correspondence;
  static OXL::X1 x1;
  static OXL::X2 x2;
  static OXL::Device device;
  static OXL::DeviceInfo info;
  return {
      {"SystemInit", [] { return OXL::SystemInit(); }},
      {"SystemIsInited", [] { return OXL::SystemIsInited(); }},
      {"Device::IsValid", [] { return device.IsValid(); }},
      {"Device::GetDeviceInfo", [] { return device.GetDeviceInfo(&info); }},
      {"Device::IsFirmwareMatch", [] { return device.IsFirmwareMatch(); }},
      {"Image::IsValid", [] { return image.IsValid(); }},
      {"Image::SaveImage", [] { return image.SaveImage("x.png"); }},
      {"PointMap::IsValid", [] { return map.IsValid(); }},
      {"PointMap::Save", [] { return map.Save("x.ply", OXL::PointMapUnit::Millimeter, true, OXL::Image{}); }},
      {"DepthMap::IsValid", [] { return depth.IsValid(); }},
      {"DepthMap::SaveDepthMap", [] { return depth.SaveDepthMap("x.tiff", false); }},
      {"ConfidenceMap::IsValid", [] { return confidence.IsValid(); }},
      {"CorrespondMap::IsValid", [] { return correspondence.IsValid(); }},
      {"X1::IsValid", [] { return x1.IsValid(); }},
      {"X1::Open", [] { return x1.Open(); }},
      {"X1::Capture2D", [] { return x1.Capture2D(); }},
      {"X1::GetBalanceRange", [] {
         float lo = 0, hi = 0;
         return x1.GetBalanceRange(OXL::BalanceSelector_Red, &lo, &hi);
       }},
      {"X2::IsValid", [] { return x2.IsValid(); }},
      {"X2::Capture", [] { return x2.Capture(); }},
      {"X2::StopFixedLineScan", [] { return x2.StopFixedLineScan(); }},
  };
}

}  // namespace

TEST_F(ScriptedResults, BoolResultsDecodeAlikeInEveryEntry) {
  // 0.25 is true because a number counts as true when it is not zero; cutting it to an integer
  // first would give 0. Text, null and arrays are the wrong kind and give false, even a non-empty
  // array such as [1].
  const struct {
    json scripted;
    bool expected;
  } forms[] = {{true, true}, {false, false}, {1, true}, {0, false}, {-3, true}, {0.25, true},
               {0.0, false}, {"yes", false}, {nullptr, false}, {json::array({1}), false}};
  for (const BoolEntry& entry : BoolEntries()) {
    for (const auto& form : forms) {
      // Scripted again before each call, so each of the 20 entries meets each of the 10 forms, 200
      // calls in total.
      Script(entry.call, form.scripted);
      EXPECT_EQ(entry.invoke(), form.expected) << entry.call << " scripted " << form.scripted.dump();
    }
  }
}

TEST_F(ScriptedResults, OtherResultsDecodeByTheSameRules) {
  Script("GetLastError", true);
  EXPECT_EQ(OXL::GetLastError(), 1);
  // Conversion to int cuts the fraction off, so 7.9 gives 7 and not 8.
  Script("GetLastError", 7.9);
  EXPECT_EQ(OXL::GetLastError(), 7);
  Script("SystemListDevices", "many");
  unsigned long count = 0;
  EXPECT_EQ(OXL::SystemListDevices(nullptr, 0, &count, OXL::SystemListDeviceType::All), 0);
  Script("ImageType::GetPixelSize", -5);  // unsigned: a negative number is 0
  EXPECT_EQ(OXL::ImageType::GetPixelSize(OXL::ImageType::Mono8), 0u);
  // A whole number written as 12.0 still fills an int, and the missing height becomes 0.
  Script("Image::GetSize", json{{"width", 12.0}});
  const OXL::Size size = OXL::Image{}.GetSize();
  EXPECT_EQ(size.width, 12);
  EXPECT_EQ(size.height, 0);
  Script("PointMap::GetType", 1);
  EXPECT_EQ(OXL::PointMap{}.GetType(), static_cast<OXL::PointMapType::Enum>(1));
  // One bad element spoils the pair: -2 cannot be a generation, and slot 1 is not kept.
  Script("SystemFindDevice", json::array({1, -2}));  // not a handle: the zero handle
  EXPECT_TRUE(oxl::core::IdOf(OXL::SystemFindDevice("x")).IsZero());
  Script("X1::GetPointMap", json::array({3, 4}));
  const auto id = oxl::core::IdOf(OXL::X1{}.GetPointMap());
  EXPECT_EQ(id.slot, 3u);
  EXPECT_EQ(id.generation, 4u);
  Script("GetVersion", 5);  // not a text: a null pointer
  EXPECT_EQ(OXL::GetVersion(), nullptr);
}

TEST_F(ScriptedResults, MalformedScriptFieldsNeverThrow) {
  // A bad "times" or "delay_ms" does not get the script refused, and the valid "return" beside it
  // is still delivered below.
  ASSERT_EQ(oxl_test_script("SystemIsInited", R"({"return": true, "times": "twice"})"), 0);
  ASSERT_EQ(oxl_test_script("Image::IsValid", R"({"return": 1, "delay_ms": "soon"})"), 0);
  // The object is taken as a text whose "hex" cannot be read, which gives an empty string, whereas
  // the plain 5 in the test above gave a null pointer.
  ASSERT_EQ(oxl_test_script("GetVersion", R"({"return": {"hex": 7}})"), 0);
  ASSERT_EQ(oxl_test_script("Device::GetNetworkConfig",
                            R"({"return": 1.0, "out": {"mtu": "big", "type": [1], "address": 3}})"),
            0);
  EXPECT_TRUE(OXL::SystemIsInited());
  EXPECT_TRUE(OXL::Image{}.IsValid());
  EXPECT_STREQ(OXL::GetVersion(), "");
  // type and mtu start with known values, so the checks at the end can tell that nothing was
  // written to them.
  OXL::NetworkType type = OXL::NetworkType_STATIC;
  char address[16], netmask[16], gateway[16];
  int mtu = 77;
  EXPECT_EQ(OXL::Device{}.GetNetworkConfig(OXL::NetworkDevice_LightMachine, &type, address, netmask, gateway, &mtu), 1);
  EXPECT_EQ(mtu, 77);  // out-values of the wrong kind write nothing
  EXPECT_EQ(type, OXL::NetworkType_STATIC);
}
