// What the system and device entries record in the journal and how they
// follow scripted results.
#include <cstring>

#include <nlohmann/json.hpp>

#include "test_system_fixture.h"

using namespace oxl_test;
using nlohmann::json;
namespace core = oxl::core;

class SystemJournal : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // The base SetUp ends with recording switched off, so a second reset is needed to start each
    // test with an empty, active journal.
    oxl_test_reset();  // recording on
  }
  static void Script(const char* call, const json& script) {
    // A fatal assertion returns from this helper only; the test that called it goes on, marked as
    // failed.
    ASSERT_EQ(oxl_test_script(call, script.dump().c_str()), 0);
  }
  // The args of every journal entry named `call`.
  static std::vector<json> Args(const std::string& call) {
    std::vector<json> args;
    // The parsed array is a temporary, but the range-based for keeps it alive for the whole loop.
    for (const json& e : json::parse(oxl_test_journal()))
      if (e.at("call") == call) args.push_back(e.at("args"));
    return args;
  }
};

TEST_F(SystemJournal, DiscoveryRecordsItsArguments) {
  ASSERT_TRUE(OXL::SystemInit());
  OXL::Device buffer[3];
  unsigned long count = 0;
  OXL::SystemListDevices(buffer, 3, &count, OXL::SystemListDeviceType::GigE);
  // The results of these calls are ignored on purpose: calls with null pointers are recorded like
  // valid ones.
  OXL::SystemListDevices(nullptr, 0, nullptr, OXL::SystemListDeviceType::All);
  OXL::SystemFindDevice(kUsb);
  OXL::SystemFindDevice(nullptr);
  OXL::SystemFindDevice("\xff\xfe");

  const auto lists = Args("SystemListDevices");
  ASSERT_EQ(lists.size(), 2u);
  // Pointers are recorded as true or false for set or null, never as addresses, so the entry can
  // be compared exactly.
  EXPECT_EQ(lists[0], (json{{"devices", true}, {"capacity", 3}, {"count", true}, {"type", 2}}));
  EXPECT_EQ(lists[1], (json{{"devices", false}, {"capacity", 0}, {"count", false}, {"type", 3}}));
  const auto finds = Args("SystemFindDevice");
  ASSERT_EQ(finds.size(), 3u);
  EXPECT_EQ(finds[0].at("serial"), kUsb);
  EXPECT_TRUE(finds[1].at("serial").is_null());
  // The bytes ff fe are not valid UTF-8 and cannot stand in a JSON string, so they are recorded as
  // hex.
  EXPECT_EQ(finds[2].at("serial"), (json{{"hex", "fffe"}}));
  EXPECT_EQ(Args("SystemInit").size(), 1u);
}

TEST_F(SystemJournal, ScriptedListingWritesAtMostCapacityHandles) {
  // Each inner pair is the slot and generation of one handle. The script offers three handles and
  // a count of 20, while the call below has room for two.
  Script("SystemListDevices", {{"return", -4}, {"out", {{"count", 20}, {"devices", {{1, 2}, {3, 4}, {5, 6}}}}}});
  OXL::Device sentinel = core::MakeHandle<OXL::Device>({99, 99});
  OXL::Device buffer[3] = {sentinel, sentinel, sentinel};
  unsigned long count = 0;
  // The library is not started here: the scripted result replaces the real work. A negative return
  // does not keep the outputs from being written.
  EXPECT_EQ(OXL::SystemListDevices(buffer, 2, &count, OXL::SystemListDeviceType::All), -4);
  // The scripted count is passed on as it is, even though it matches neither the three scripted
  // handles nor the capacity.
  EXPECT_EQ(count, 20u);
  EXPECT_TRUE(SameHandle(buffer[0], core::MakeHandle<OXL::Device>({1, 2})));
  EXPECT_TRUE(SameHandle(buffer[1], core::MakeHandle<OXL::Device>({3, 4})));
  EXPECT_TRUE(SameHandle(buffer[2], sentinel));

  // "return" without "out" writes nothing, even though the library is stopped.
  Script("SystemListDevices", {{"return", 0}});
  // A fresh value, so the check below shows that the second script left the count alone.
  count = 5;
  EXPECT_EQ(OXL::SystemListDevices(buffer, 2, &count, OXL::SystemListDeviceType::All), 0);
  EXPECT_EQ(count, 5u);
}

TEST_F(SystemJournal, ScriptedLifecycleAndFind) {
  Script("SystemInit", {{"return", false}});
  Script("SystemIsInited", {{"return", true}});
  Script("SystemFindDevice", {{"return", {7, 8}}});
  // Hex gives raw bytes: 41 is the letter A and ff is a byte that a JSON string could not carry.
  Script("SystemListDeviceType::ToString", {{"return", {{"hex", "41ff"}}}});
  EXPECT_FALSE(OXL::SystemInit());
  EXPECT_TRUE(OXL::SystemIsInited());
  // The first call used the only script, so this one asks the real library, which was never
  // started because SystemInit was scripted as well.
  EXPECT_FALSE(OXL::SystemIsInited());  // scripts are used up
  EXPECT_TRUE(SameHandle(OXL::SystemFindDevice("x"), core::MakeHandle<OXL::Device>({7, 8})));
  EXPECT_STREQ(OXL::SystemListDeviceType::ToString(OXL::SystemListDeviceType::USB), "A\xff");

  // Its script was used up above, so this call really starts the library.
  ASSERT_TRUE(OXL::SystemInit());
  // A call without a return value is scripted with null.
  Script("SystemShutdown", {{"return", nullptr}});
  OXL::SystemShutdown();  // scripted: nothing done
  // The library is still running at the end; the fixture's Clean drops the scripts before it
  // really stops it.
  EXPECT_TRUE(OXL::SystemIsInited());
  // A scripted call is recorded just like a real one.
  EXPECT_EQ(Args("SystemShutdown").size(), 1u);
}

TEST_F(SystemJournal, ScriptedDeviceInfoCopiesRawBytesIntoTheFields) {
  const std::string full(32, 'N');
  // The return value is false, yet the outputs are still copied, so the test sees both parts of
  // the script independently.
  Script("Device::GetDeviceInfo", {{"return", false},
                                   {"out",
                                    {{"info",
                                      {{"name", full},
                                       {"sn", {{"hex", "c3a9ff00"}}},
                                       {"type", 2},
                                       {"cameraid", 3},
                                       {"support_color", 77},
                                       {"workingdist_far_mm", -1},
                                       {"support_extra", true}}}}}});
  // An id that was not issued by the library. A scripted call does not check it and only records
  // it.
  OXL::Device forged = core::MakeHandle<OXL::Device>({123, 4});
  OXL::DeviceInfo info;
  // Five bytes, so that the closing NUL is copied too and the text can be compared afterwards.
  std::memcpy(info.port, "keep", 5);
  EXPECT_FALSE(OXL::Device(forged).GetDeviceInfo(&info));
  EXPECT_EQ(std::string(info.name, 32), full);  // all 32 bytes, no NUL
  // Compared as bytes, because the scripted value ends in a zero byte that a string comparison
  // would not look at.
  EXPECT_EQ(std::memcmp(info.sn, "\xc3\xa9\xff\0", 4), 0);
  EXPECT_EQ(info.type, OXL::PortType_GIGE);
  EXPECT_EQ(info.cameraid, OXL::CameraID_Both);
  // Numbers are copied unchanged, with no check against the known colour bits.
  EXPECT_EQ(static_cast<int>(info.support_color), 77);
  EXPECT_EQ(info.workingdist_far_mm, -1);
  EXPECT_TRUE(info.support_extra);
  EXPECT_STREQ(info.port, "keep");  // not named: untouched

  const auto args = Args("Device::GetDeviceInfo");
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], (json{{"device", {123, 4}}, {"info", true}}));
}

TEST_F(SystemJournal, NetworkEntriesRecordAndFollowScripts) {
  Script("Device::SetNetworkConfig", {{"return", 1}});
  Script("Device::GetNetworkConfig", {{"return", 0},
                                      {"out",
                                       {{"type", 1},
                                        {"address", "1234567890123456789"},
                                        {"netmask", "255.0.0.0"},
                                        {"gateway", {{"hex", "0a000001"}}},
                                        {"mtu", 9216}}}});
  OXL::Device device = core::MakeHandle<OXL::Device>({5, 6});
  EXPECT_EQ(device.SetNetworkConfig(OXL::NetworkDevice_RightCamera, OXL::NetworkType_STATIC, "10.0.0.2", nullptr, ""),
            1);
  OXL::NetworkType type = OXL::NetworkType_DHCP;
  // Each row has 20 bytes, four more than an address field may use, to catch a write past the end.
  char area[3][20];
  std::memset(area, 'Z', sizeof area);
  int mtu = 0;
  EXPECT_EQ(device.GetNetworkConfig(OXL::NetworkDevice_LightMachine, &type, area[0], area[1], area[2], &mtu), 0);
  EXPECT_EQ(type, OXL::NetworkType_STATIC);
  // The scripted text has 19 characters, so the last three are dropped and no NUL is added; the
  // string is therefore built with an explicit length.
  EXPECT_EQ(std::string(area[0], 16), "1234567890123456");  // cut at 16 bytes
  EXPECT_EQ(area[0][16], 'Z');
  EXPECT_STREQ(area[1], "255.0.0.0");
  // The hex form gives the four raw bytes 0a 00 00 01 and not the dotted text of an address.
  EXPECT_EQ(std::memcmp(area[2], "\x0a\x00\x00\x01", 4), 0);
  EXPECT_EQ(mtu, 9216);

  const auto set = Args("Device::SetNetworkConfig");
  ASSERT_EQ(set.size(), 1u);
  // A null netmask and an empty gateway stay distinct in the journal. The right camera is recorded
  // as 2 and the static type as 1.
  EXPECT_EQ(set[0], (json{{"device", {5, 6}},
                          {"part", 2},
                          {"type", 1},
                          {"address", "10.0.0.2"},
                          {"netmask", nullptr},
                          {"gateway", ""}}));
  const auto get = Args("Device::GetNetworkConfig");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].at("part"), 0);
  EXPECT_EQ(get[0].at("mtu"), true);
}

TEST_F(SystemJournal, EveryDeviceMemberRecordsItsHandle) {
  ASSERT_TRUE(OXL::SystemInit());
  OXL::Device d = OXL::SystemFindDevice(kGigE);
  // Two plain numbers in braces make a JSON array, the form in which the journal writes a handle.
  const json handle = {core::IdOf(d).slot, core::IdOf(d).generation};
  Script("Device::Print", {{"return", nullptr}});
  ::testing::internal::CaptureStdout();
  d.Print();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // scripted: prints nothing
  OXL::Device(d).IsFirmwareMatch();
  d.IsValid();
  // Comes last so that the calls before it still work on a live handle.
  OXL::Device::Destroy(d);
  for (const char* call : {"Device::Print", "Device::IsFirmwareMatch", "Device::IsValid", "Device::Destroy"}) {
    const auto args = Args(call);
    // Exactly one entry each: the library must not add entries of its own, for example an IsValid
    // entry while it handles another call.
    ASSERT_EQ(args.size(), 1u) << call;
    EXPECT_EQ(args[0], (json{{"device", handle}})) << call;
  }
}
