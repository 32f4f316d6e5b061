// Library start and stop, discovery, device handles and DeviceInfo.
#include <functional>
#include <set>
#include <stdexcept>

#include "system/device_description.h"
#include "system/lifecycle.h"
#include "test_system_fixture.h"

using namespace oxl_test;
using OXL::SystemListDeviceType::All;
using OXL::SystemListDeviceType::GigE;
using OXL::SystemListDeviceType::USB;
namespace core = oxl::core;

using SystemLifecycle = SystemTest;
using Discovery = SystemTest;
using DeviceHandles = SystemTest;
using DeviceInformation = SystemTest;

// The fixture has already stopped the library once, so the first checks see a stopped state even
// when an earlier test in the same process started it.
TEST_F(SystemLifecycle, InitAndShutdownAreIdempotentAndRepeatable) {
  EXPECT_FALSE(OXL::SystemIsInited());
  OXL::SystemShutdown();  // stopping a stopped library does nothing
  EXPECT_FALSE(OXL::SystemIsInited());

  ASSERT_TRUE(OXL::SystemInit());
  EXPECT_TRUE(OXL::SystemIsInited());
  const Listing first = List();
  ASSERT_TRUE(OXL::SystemInit());  // a second start keeps the running library and its handles
  const Listing second = List();
  // Both sizes are asserted, not just expected, because the loop below indexes two entries in each
  // list and would run past the end of a shorter one.
  ASSERT_EQ(first.devices.size(), 2u);
  ASSERT_EQ(second.devices.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(SameHandle(first.devices[i], second.devices[i]));

  OXL::SystemShutdown();
  EXPECT_FALSE(OXL::SystemIsInited());
  OXL::SystemShutdown();
  EXPECT_FALSE(OXL::SystemIsInited());

  ASSERT_TRUE(OXL::SystemInit());  // a new cycle works and finds the devices again
  // List starts its count at 999, so 2 can only come from the call itself.
  EXPECT_EQ(List().count, 2u);
}

// Three hooks are registered: one that looks at the library state, one that throws and one that
// only counts. Together they show that hooks run after the library reports itself stopped, and
// that a throwing hook neither escapes from SystemShutdown nor keeps the next hook from running.
TEST_F(SystemLifecycle, ShutdownRunsHooksOncePerStartedLibraryBeforeDevicesEnd) {
  struct Seen {
    std::atomic<bool> armed{false};
    std::atomic<int> runs{0};
    // Starts at the opposite of the expected value, so the later EXPECT_FALSE passes only if the
    // first hook really ran and stored its answer. The flag below starts false for the same
    // reason.
    std::atomic<bool> inited_during_hook{true};
    std::atomic<bool> device_object_alive{false};
    // A shared reference taken before the stop, so the hook can read the description without
    // looking the device up by its handle.
    std::shared_ptr<oxl::system::VirtualDevice> held;
  };
  // Static storage also lets the lambdas use it without a capture, after this test function has
  // returned.
  static Seen seen;  // hooks stay registered for the process; they act only while armed
  oxl::system::AddShutdownHook([] {
    // Later tests in this process stop a started library too and reach this hook again; unarmed,
    // it must leave the counters alone.
    if (!seen.armed) return;
    ++seen.runs;
    seen.inited_during_hook = OXL::SystemIsInited();
    seen.device_object_alive = seen.held != nullptr && seen.held->description.serial == kGigE;
  });
  oxl::system::AddShutdownHook([] {
    if (seen.armed) throw std::runtime_error("a failing hook");
  });
  oxl::system::AddShutdownHook([] {
    if (seen.armed) ++seen.runs;  // runs although the hook before it threw
  });

  ASSERT_TRUE(OXL::SystemInit());
  seen.held = oxl::system::FindDevice(OXL::SystemFindDevice(kGigE));
  ASSERT_NE(seen.held, nullptr);
  // Armed only once the device is held, so nothing before this point can count or throw.
  seen.armed = true;
  OXL::SystemShutdown();
  // The first and the third hook add one each; the second throws without counting, so the sum is
  // 2.
  EXPECT_EQ(seen.runs, 2);
  EXPECT_FALSE(seen.inited_during_hook);
  EXPECT_TRUE(seen.device_object_alive);
  EXPECT_FALSE(OXL::SystemIsInited());

  OXL::SystemShutdown();  // not started: no hooks
  EXPECT_EQ(seen.runs, 2);
  // Must be cleared before the test ends, or the second hook would keep throwing at each later
  // stop in this process.
  seen.armed = false;
  // The static object lives until the process exits, so the device reference is given back by
  // hand.
  seen.held.reset();
}

// One filter value and the exact serials it must give. A set is used because the order of the
// listing is not part of the check.
struct TypeCase {
  OXL::SystemListDeviceType::Enum type;
  std::set<std::string> serials;
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << "type " << static_cast<int>(c.type); }

class ListingByType : public SystemTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ListingByType, ListsTheDevicesOfThatPortType) {
  ASSERT_TRUE(OXL::SystemInit());
  const Listing l = List(GetParam().type);
  ASSERT_EQ(l.result, 0);
  // The count and the set comparison work together to rule out duplicates: a USB device listed
  // twice would leave one serial in the set, but the count would be 2 instead of 1.
  ASSERT_EQ(l.count, GetParam().serials.size());
  std::set<std::string> serials;
  for (const auto& d : l.devices) {
    EXPECT_TRUE(d.IsValid());
    serials.insert(Serial(d));
  }
  EXPECT_EQ(serials, GetParam().serials);
}

// The All case expects the union of the other two, so a device missing from one filter but present
// in All shows up in the case of its port type.
INSTANTIATE_TEST_SUITE_P(Discovery, ListingByType,
                         ::testing::Values(TypeCase{All, {kGigE, kUsb}}, TypeCase{USB, {kUsb}},
                                           TypeCase{GigE, {kGigE}}));

TEST_F(Discovery, ListingAndFindingGiveTheSameHandlePerDevice) {
  ASSERT_TRUE(OXL::SystemInit());
  const Listing a = List();
  const Listing b = List();
  ASSERT_EQ(a.devices.size(), 2u);
  ASSERT_EQ(b.devices.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(SameHandle(a.devices[i], b.devices[i]));
    // Finding by serial must return the listed handle, with the same slot and generation, and not
    // issue a second one for a device that already has a live handle.
    EXPECT_TRUE(SameHandle(a.devices[i], OXL::SystemFindDevice(Serial(a.devices[i]).c_str())));
  }
  // Two devices must not share a handle; this also shows that the comparisons above can fail.
  EXPECT_FALSE(SameHandle(a.devices[0], a.devices[1]));
}

TEST_F(Discovery, CapacityBoundsWhatIsWrittenNotTheCount) {
  ASSERT_TRUE(OXL::SystemInit());
  // A made-up id that discovery is not expected to issue, so an entry that still equals it was not
  // written.
  OXL::Device sentinel = core::MakeHandle<OXL::Device>({0xabcdu, 0x1234u});
  std::vector<OXL::Device> buffer(3, sentinel);
  unsigned long count = 0;
  // The buffer has three entries but the call is told of one. With two devices the call still
  // succeeds, writes one handle and reports 2, so a caller learns of a short buffer only by
  // comparing the count with its capacity.
  EXPECT_EQ(OXL::SystemListDevices(buffer.data(), 1, &count, All), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(buffer[0].IsValid());
  EXPECT_TRUE(SameHandle(buffer[1], sentinel));  // beyond capacity: untouched
  EXPECT_TRUE(SameHandle(buffer[2], sentinel));

  // Cleared so that the 2 below must come from the count query and not from the call before it.
  count = 0;
  EXPECT_EQ(OXL::SystemListDevices(nullptr, 0, &count, All), 0);  // a count query
  EXPECT_EQ(count, 2u);
}

TEST_F(Discovery, BadArgumentsAreRefusedWithAnError) {
  ASSERT_TRUE(OXL::SystemInit());
  OXL::Device buffer[4];
  // A value no listing here would give, so reading 0 afterwards proves that the refused call reset
  // the count.
  unsigned long count = 77;

  // A null array is fine with capacity 0, as in the count query, but not with a capacity that
  // promises room for four handles.
  EXPECT_LT(OXL::SystemListDevices(nullptr, 4, &count, All), 0);
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidArgument);
  EXPECT_NE(Message().find("devices is null"), std::string::npos) << Message();
  EXPECT_EQ(count, 0u);

  EXPECT_LT(OXL::SystemListDevices(buffer, 4, nullptr, All), 0);
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidArgument);

  // The journal tests show GigE as 2 and All as 3, so 4 is the first value above them; 0 and all
  // ones are the two ends of the range.
  for (std::uint32_t bad : {0u, 4u, 0xffffffffu}) {
    count = 77;
    EXPECT_LT(OXL::SystemListDevices(buffer, 4, &count, static_cast<OXL::SystemListDeviceType::Enum>(bad)), 0);
    EXPECT_EQ(OXL::GetLastError(), core::kInvalidArgument);
    EXPECT_EQ(count, 0u);
  }

  EXPECT_FALSE(OXL::SystemFindDevice(nullptr).IsValid());
  OXL::Device none = OXL::SystemFindDevice(nullptr);
  // A failed search returns the all-zero id, which is a stronger promise than a handle that is
  // merely invalid.
  EXPECT_TRUE(core::IdOf(none).IsZero());
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidArgument);

  // Matching is exact: the lower-case serial and the one with a trailing space are both unknown.
  // An unknown text gives kNotFound, while the null pointer above gives kInvalidArgument.
  for (const char* unknown : {"", "OXLV-G-0002", "oxlv-g-0001", "OXLV-G-0001 "}) {
    OXL::Device d = OXL::SystemFindDevice(unknown);
    EXPECT_TRUE(core::IdOf(d).IsZero()) << unknown;
    EXPECT_EQ(OXL::GetLastError(), core::kNotFound) << unknown;
    EXPECT_NE(Message().find("no device has the serial number"), std::string::npos) << Message();
  }
}

TEST_F(Discovery, NothingIsFoundBeforeInitOrAfterShutdown) {
  // The same checks run before the first start and after a stop, so both stopped states must look
  // alike to a caller.
  auto check_stopped = [] {
    OXL::Device buffer[2];
    unsigned long count = 5;
    // The return value is the error code itself and equals what GetLastError gives afterwards.
    EXPECT_EQ(OXL::SystemListDevices(buffer, 2, &count, All), core::kNotInitialized);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(OXL::GetLastError(), core::kNotInitialized);
    EXPECT_NE(Message().find("SystemInit"), std::string::npos) << Message();
    OXL::Device d = OXL::SystemFindDevice(kGigE);
    EXPECT_TRUE(core::IdOf(d).IsZero());
    EXPECT_EQ(OXL::GetLastError(), core::kNotInitialized);
  };
  check_stopped();
  ASSERT_TRUE(OXL::SystemInit());
  OXL::SystemShutdown();
  check_stopped();
}

TEST_F(DeviceHandles, DestroyEndsOnlyThatHandleAndFindingGivesANewOne) {
  ASSERT_TRUE(OXL::SystemInit());
  OXL::Device gige = OXL::SystemFindDevice(kGigE);
  OXL::Device usb = OXL::SystemFindDevice(kUsb);
  ASSERT_TRUE(gige.IsValid());
  OXL::Device::Destroy(gige);
  EXPECT_FALSE(gige.IsValid());  // a query: the reason comes from calls that use the handle
  OXL::DeviceInfo info;
  EXPECT_FALSE(gige.GetDeviceInfo(&info));
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);
  EXPECT_NE(Message().find("stale"), std::string::npos) << Message();
  // Ending one device's handle must not touch the handle of another device.
  EXPECT_TRUE(usb.IsValid());

  OXL::Device::Destroy(gige);  // twice: an error, no crash
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);

  OXL::Device again = OXL::SystemFindDevice(kGigE);
  EXPECT_TRUE(again.IsValid());
  // Slot and generation may not both repeat, otherwise the old handle would become valid again
  // through the new one.
  EXPECT_FALSE(SameHandle(again, gige));
  EXPECT_FALSE(gige.IsValid());  // the old handle stays stale
  EXPECT_EQ(Serial(again), kGigE);
  // Destroy ends a handle and not the device, so the listing still finds both.
  EXPECT_EQ(List().count, 2u);
}

TEST_F(DeviceHandles, ShutdownMakesEveryHandleStaleForGood) {
  ASSERT_TRUE(OXL::SystemInit());
  const Listing before = List();
  ASSERT_EQ(before.devices.size(), 2u);
  OXL::SystemShutdown();
  for (auto d : before.devices) {
    EXPECT_FALSE(d.IsValid());
    // IsValid does not set the last error, so this call is the one that provokes the code checked
    // next.
    EXPECT_FALSE(d.IsFirmwareMatch());
    // While the library is stopped the answer is kNotInitialized; after the restart below the same
    // handles give kInvalidHandle, because the library runs but no longer knows them.
    EXPECT_EQ(OXL::GetLastError(), core::kNotInitialized);
  }
  ASSERT_TRUE(OXL::SystemInit());
  const Listing after = List();
  ASSERT_EQ(after.devices.size(), 2u);
  for (auto d : before.devices) {
    EXPECT_FALSE(d.IsValid());  // a handle of an earlier start never comes back to life
    EXPECT_FALSE(d.IsFirmwareMatch());
    EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);
  }
  // Checked after the old handles were used, so those failed calls must not have harmed the new
  // ones.
  for (const auto& d : after.devices) EXPECT_TRUE(d.IsValid());
}

// A named recipe for one kind of bad handle. The name also becomes part of the test name.
struct BadHandle {
  const char* what;
  // Makes the bad handle from a live device handle; the slot word carries
  // the kind tag in its top 8 bits (devices 1, images 4).
  std::function<core::HandleId(core::HandleId live)> make;
};

class BadDeviceHandles : public SystemTest, public ::testing::WithParamInterface<BadHandle> {};

TEST_P(BadDeviceHandles, EveryMemberFailsCleanly) {
  ASSERT_TRUE(OXL::SystemInit());
  OXL::Device live = OXL::SystemFindDevice(kGigE);
  // Most recipes start from the live id and change one part of it, so only the check of that part
  // can refuse the handle.
  OXL::Device bad = core::MakeHandle<OXL::Device>(GetParam().make(core::IdOf(live)));

  EXPECT_FALSE(bad.IsValid());  // which leaves the last error as it was

  OXL::DeviceInfo info;
  EXPECT_FALSE(bad.GetDeviceInfo(&info));
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);
  // Relies on a new DeviceInfo starting with an empty serial text.
  EXPECT_EQ(info.sn[0], '\0');  // untouched
  EXPECT_FALSE(bad.IsFirmwareMatch());

  EXPECT_NE(bad.SetNetworkConfig(OXL::NetworkDevice_LightMachine, OXL::NetworkType_DHCP, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);
  OXL::NetworkType type = OXL::NetworkType_DHCP;
  char address[16] = {}, netmask[16] = {}, gateway[16] = {};
  // Starts at 0 and must still be 0 after the failed read, which shows that no setting was
  // written.
  int mtu = 0;
  EXPECT_NE(bad.GetNetworkConfig(OXL::NetworkDevice_LightMachine, &type, address, netmask, gateway, &mtu), 0);
  EXPECT_EQ(mtu, 0);

  ::testing::internal::CaptureStdout();
  bad.Print();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);

  // The forged-generation case shares its slot with the live handle, so a Destroy that looked only
  // at the slot would end the live one and fail the next check.
  OXL::Device::Destroy(bad);
  EXPECT_TRUE(live.IsValid());  // nothing else was ended
}

INSTANTIATE_TEST_SUITE_P(DeviceHandles, BadDeviceHandles,
                         ::testing::Values(
                             BadHandle{"zero", [](core::HandleId) { return core::HandleId{0, 0}; }},
                             BadHandle{"forged generation",
                                       [](core::HandleId live) { return core::HandleId{live.slot, live.generation + 7}; }},
                             BadHandle{"never issued slot", [](core::HandleId) { return core::HandleId{(1u << 24) | 5000u, 1}; }},
                             BadHandle{"image kind", [](core::HandleId live) {
                                         // The mask clears the kind tag and the shift puts in 4: a
                                         // live slot word 0x01000002 would become 0x04000002.
                                         // Index and generation stay right, so only the kind can
                                         // give the handle away.
                                         return core::HandleId{(4u << 24) | (live.slot & 0xffffffu), live.generation};
                                       }},
                             BadHandle{"untagged slot",
                                       [](core::HandleId live) { return core::HandleId{live.slot & 0xffffffu, live.generation}; }}),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           // googletest accepts only letters, digits and underscores in parameter
                           // names, so "forged generation" becomes "forged_generation".
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

// The length is bounded because a field may fill all 32 bytes without a NUL. Taking the array by
// reference makes a field of another size fail to compile.
static std::string Text(const char (&field)[32]) { return std::string(field, strnlen(field, 32)); }

TEST_F(DeviceInformation, BuiltInDevicesDescribeThemselves) {
  ASSERT_TRUE(OXL::SystemInit());
  OXL::DeviceInfo g, u;
  ASSERT_TRUE(OXL::SystemFindDevice(kGigE).GetDeviceInfo(&g));
  ASSERT_TRUE(OXL::SystemFindDevice(kUsb).GetDeviceInfo(&u));

  EXPECT_EQ(Text(g.name), "OXL Virtual GigE");
  EXPECT_EQ(Text(g.sn), kGigE);
  EXPECT_EQ(g.type, OXL::PortType_GIGE);
  EXPECT_EQ(g.cameraid, OXL::CameraID_Both);
  EXPECT_TRUE(g.support_x1);
  EXPECT_TRUE(g.support_x2);
  EXPECT_TRUE(g.support_protective_cover);
  EXPECT_FALSE(g.support_extra);
  // The colour and capture mode fields are bit masks, so single bits are tested and other bits may
  // be set as well.
  EXPECT_TRUE(g.support_color & OXL::ProjectorColor_Red);  // a colour projector
  EXPECT_TRUE(g.support_color & OXL::ProjectorColor_Blue);
  EXPECT_TRUE(g.support_capture_mode & OXL::CaptureMode_FixedLineScan);
  EXPECT_TRUE(g.support_capture_mode & OXL::CaptureMode_Normal);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(Text(g.port).rfind("gige:", 0), 0u);
  // Six pairs of digits and five separators make 6 * 2 + 5 = 17 characters.
  EXPECT_EQ(Text(g.mac_address).size(), 17u);

  EXPECT_EQ(Text(u.name), "OXL Virtual USB");
  EXPECT_EQ(Text(u.sn), kUsb);
  EXPECT_EQ(u.type, OXL::PortType_USB);
  EXPECT_EQ(u.cameraid, OXL::CameraID_Left);
  EXPECT_TRUE(u.support_x1);
  EXPECT_FALSE(u.support_x2);
  EXPECT_FALSE(u.support_protective_cover);
  EXPECT_FALSE(u.support_capture_mode & OXL::CaptureMode_FixedLineScan);
  EXPECT_EQ(Text(u.port).rfind("usb:", 0), 0u);

  for (const OXL::DeviceInfo* info : {&g, &u}) {
    EXPECT_GT(info->workingdist_near_mm, 0);
    EXPECT_LT(info->workingdist_near_mm, info->workingdist_far_mm);
    EXPECT_GT(info->boardmodel, 0);
    const std::string date = Text(info->factroydate);
    // Asserted so that reading positions 4 and 7 below stays inside the text.
    ASSERT_EQ(date.size(), 10u) << date;
    EXPECT_TRUE(date[4] == '-' && date[7] == '-') << date;
    EXPECT_FALSE(Text(info->firmware_version).empty());
    EXPECT_FALSE(Text(info->hardware_version).empty());
  }
  EXPECT_TRUE(OXL::SystemFindDevice(kGigE).IsFirmwareMatch());

  // The library's description behind the handle agrees with the contract.
  auto described = oxl::system::FindDevice(OXL::SystemFindDevice(kGigE));
  // Stops the test here, since the lines below read through the pointer.
  ASSERT_NE(described, nullptr);
  EXPECT_EQ(described->description.resolution.width, 1280);
  EXPECT_EQ(described->description.resolution.height, 1024);
  EXPECT_GT(described->description.baseline_mm, 0.0);
  EXPECT_TRUE(described->description.camera_model.is_object());
}

TEST_F(DeviceInformation, NullRecordIsRefused) {
  ASSERT_TRUE(OXL::SystemInit());
  // The handle is live, so the null record is the only reason left for the refusal.
  EXPECT_FALSE(OXL::SystemFindDevice(kGigE).GetDeviceInfo(nullptr));
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidArgument);
}

TEST_F(DeviceInformation, PrintWritesAReadableDescription) {
  ASSERT_TRUE(OXL::SystemInit());
  ::testing::internal::CaptureStdout();
  OXL::SystemFindDevice(kGigE).Print();
  const std::string gige = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  OXL::SystemFindDevice(kUsb).Print();
  const std::string usb = ::testing::internal::GetCapturedStdout();

  // The address is the one the light machine starts with, and 9000 is the MTU of the cameras; the
  // light machine itself uses 1500.
  for (const char* part : {"OXL Virtual GigE", kGigE, "GigE", "left, right", "X1, X2", "192.168.10.20", "MTU 9000"})
    EXPECT_NE(gige.find(part), std::string::npos) << part << "\n" << gige;
  for (const char* part : {"OXL Virtual USB", kUsb, "USB", "1280x1024"})
    EXPECT_NE(usb.find(part), std::string::npos) << part << "\n" << usb;
  // A USB unit has no network settings, so its text must not mention them at all.
  EXPECT_EQ(usb.find("network"), std::string::npos) << usb;
}

// A plain TEST without the fixture: naming a type does not need a started library.
TEST(SystemListDeviceTypeText, NamesEachTypeAndRefusesOthers) {
  EXPECT_STREQ(OXL::SystemListDeviceType::ToString(USB), "USB");
  EXPECT_STREQ(OXL::SystemListDeviceType::ToString(GigE), "GigE");
  EXPECT_STREQ(OXL::SystemListDeviceType::ToString(All), "All");
  // An unknown value still gives a printable text and not a null pointer, and it also sets the
  // last error.
  EXPECT_STREQ(OXL::SystemListDeviceType::ToString(static_cast<OXL::SystemListDeviceType::Enum>(9)), "Unknown");
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidArgument);
}
