// Network settings of the parts of GigE units.
#include <cstring>
#include <optional>

#include "test_system_fixture.h"

using namespace oxl_test;
namespace core = oxl::core;

namespace {

// The start values are ones no successful read here gives (result 1, type 99, MTU -1), so a field
// that was not written can be told from one that was.
struct Config {
  int result = 1;
  OXL::NetworkType type = static_cast<OXL::NetworkType>(99);
  std::string address, netmask, gateway;
  int mtu = -1;
};

Config Read(OXL::Device device, OXL::NetworkDevice part) {
  Config c;
  char address[16], netmask[16], gateway[16];
  // The fill has no NUL, so an untouched buffer comes back as sixteen x characters, while an empty
  // text written by the library comes back empty.
  std::memset(address, 'x', 16);
  std::memset(netmask, 'x', 16);
  std::memset(gateway, 'x', 16);
  c.result = device.GetNetworkConfig(part, &c.type, address, netmask, gateway, &c.mtu);
  // The length is bounded at 16 because an untouched buffer has no NUL to stop at.
  c.address.assign(address, strnlen(address, 16));
  c.netmask.assign(netmask, strnlen(netmask, 16));
  c.gateway.assign(gateway, strnlen(gateway, 16));
  return c;
}

}  // namespace

class NetworkConfig : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests can rely
    // on a started library and a live gige_.
    ASSERT_TRUE(OXL::SystemInit());
    gige_ = OXL::SystemFindDevice(kGigE);
    ASSERT_TRUE(gige_.IsValid());
  }
  OXL::Device gige_;
};

// The parts get consecutive addresses from the one in the port text: 20 for the light machine, 21
// for the left camera and 22 for the right. The cases further down rely on 20 being taken.
TEST_F(NetworkConfig, FactorySettingsAreStaticInTheUnitsSubnet) {
  const Config light = Read(gige_, OXL::NetworkDevice_LightMachine);
  ASSERT_EQ(light.result, 0);
  EXPECT_EQ(light.type, OXL::NetworkType_STATIC);
  EXPECT_EQ(light.address, "192.168.10.20");  // the address in the port text
  EXPECT_EQ(light.netmask, "255.255.255.0");
  EXPECT_EQ(light.gateway, "192.168.10.1");
  EXPECT_EQ(light.mtu, 1500);
  const Config left = Read(gige_, OXL::NetworkDevice_LeftCamera);
  const Config right = Read(gige_, OXL::NetworkDevice_RightCamera);
  EXPECT_EQ(left.address, "192.168.10.21");
  EXPECT_EQ(right.address, "192.168.10.22");
  // The cameras start with an MTU of 9000, unlike the 1500 of the light machine.
  EXPECT_EQ(left.mtu, 9000);
}

struct StaticCase {
  const char* address;
  const char* netmask;
  const char* gateway;
  const char* problem;  // null: accepted; otherwise a part of the error message
};

void PrintTo(const StaticCase& c, std::ostream* os) {
  // The null test is needed because building a std::string from a null pointer is undefined, and
  // some cases hold null on purpose.
  auto text = [](const char* t) { return t ? "\"" + std::string(t) + "\"" : std::string("null"); };
  *os << text(c.address) << " " << text(c.netmask) << " " << text(c.gateway);
}

// Builds on NetworkConfig, so each case starts the library anew and an accepted setting cannot
// leak into the next case.
class StaticSettings : public NetworkConfig, public ::testing::WithParamInterface<StaticCase> {};

TEST_P(StaticSettings, AreCheckedAndReadBackAsSet) {
  const StaticCase& c = GetParam();
  // Read first, so that a refused setting can be compared with what was really there and not with
  // fixed texts.
  const Config before = Read(gige_, OXL::NetworkDevice_LeftCamera);
  const int rc =
      gige_.SetNetworkConfig(OXL::NetworkDevice_LeftCamera, OXL::NetworkType_STATIC, c.address, c.netmask, c.gateway);
  const Config after = Read(gige_, OXL::NetworkDevice_LeftCamera);
  ASSERT_EQ(after.result, 0);
  if (c.problem == nullptr) {
    ASSERT_EQ(rc, 0) << Message();
    EXPECT_EQ(after.type, OXL::NetworkType_STATIC);
    EXPECT_EQ(after.address, c.address);
    EXPECT_EQ(after.netmask, c.netmask);
    EXPECT_EQ(after.gateway, c.gateway);
    // SetNetworkConfig takes no MTU, so the camera's value must survive a change of address.
    EXPECT_EQ(after.mtu, 9000);
  } else {
    EXPECT_NE(rc, 0);
    EXPECT_EQ(OXL::GetLastError(), core::kInvalidArgument);
    // Several cases share the same error code, so the text is what shows that the intended check
    // refused them.
    EXPECT_NE(Message().find(c.problem), std::string::npos) << Message();
    // The message must also name the call that failed.
    EXPECT_NE(Message().find("Device::SetNetworkConfig"), std::string::npos) << Message();
    EXPECT_EQ(after.address, before.address);  // a refused setting changes nothing
    EXPECT_EQ(after.netmask, before.netmask);
    EXPECT_EQ(after.gateway, before.gateway);
  }
}

INSTANTIATE_TEST_SUITE_P(
    NetworkConfig, StaticSettings,
    ::testing::Values(
        // accepted
        StaticCase{"192.168.10.50", "255.255.255.0", "192.168.10.1", nullptr},
        StaticCase{"10.0.0.5", "255.0.0.0", "10.255.255.254", nullptr},
        StaticCase{"172.16.5.4", "255.255.252.0", "172.16.4.1", nullptr},
        StaticCase{"192.168.1.1", "255.255.255.252", "192.168.1.2", nullptr},
        // address
        StaticCase{"192.168.10", "255.255.255.0", "192.168.10.1", "not a dotted IPv4"},
        StaticCase{"192.168.10.256", "255.255.255.0", "192.168.10.1", "not a dotted IPv4"},
        StaticCase{"192.168.010.5", "255.255.255.0", "192.168.10.1", "not a dotted IPv4"},
        StaticCase{" 192.168.10.5", "255.255.255.0", "192.168.10.1", "not a dotted IPv4"},
        StaticCase{"192.168.10.5 ", "255.255.255.0", "192.168.10.1", "not a dotted IPv4"},
        StaticCase{"", "255.255.255.0", "192.168.10.1", "not a dotted IPv4"},
        StaticCase{"host.local", "255.255.255.0", "192.168.10.1", "not a dotted IPv4"},
        StaticCase{"::1", "255.255.255.0", "192.168.10.1", "not a dotted IPv4"},
        StaticCase{nullptr, "255.255.255.0", "192.168.10.1", "address null"},
        StaticCase{"0.1.2.3", "255.0.0.0", "0.1.2.1", "not a host address"},
        StaticCase{"127.0.0.2", "255.0.0.0", "127.0.0.1", "loopback"},
        StaticCase{"224.0.0.5", "255.255.255.0", "224.0.0.1", "multicast"},
        StaticCase{"255.1.1.1", "255.255.0.0", "255.1.0.1", "multicast or reserved"},
        StaticCase{"192.168.10.0", "255.255.255.0", "192.168.10.1", "network address"},
        StaticCase{"192.168.10.255", "255.255.255.0", "192.168.10.1", "broadcast address"},
        StaticCase{"192.168.10.20", "255.255.255.0", "192.168.10.1", "already used by the light machine"},
        // netmask
        StaticCase{"192.168.10.50", "255.0.255.0", "192.168.10.1", "not contiguous"},
        StaticCase{"192.168.10.50", "255.255.255.1", "192.168.10.1", "not contiguous"},
        StaticCase{"192.168.10.50", "0.0.0.0", "192.168.10.1", "no room for hosts"},
        StaticCase{"192.168.10.50", "255.255.255.255", "192.168.10.1", "no room for hosts"},
        StaticCase{"192.168.10.50", "255.255.255.254", "192.168.10.1", "no room for hosts"},
        StaticCase{"192.168.10.50", "24", "192.168.10.1", "netmask \"24\" is not a dotted IPv4"},
        StaticCase{"192.168.10.50", nullptr, "192.168.10.1", "netmask null"},
        // gateway
        StaticCase{"192.168.10.50", "255.255.255.0", "192.168.11.1", "not in the subnet"},
        StaticCase{"192.168.10.50", "255.255.255.0", "192.168.10.50", "the address itself"},
        StaticCase{"192.168.10.50", "255.255.255.0", "192.168.10.255", "gateway \"192.168.10.255\" is the broadcast"},
        StaticCase{"192.168.10.50", "255.255.255.0", "192.168.10.0", "gateway \"192.168.10.0\" is the network"},
        StaticCase{"192.168.10.50", "255.255.255.0", "gw", "gateway \"gw\" is not a dotted IPv4"},
        StaticCase{"192.168.10.50", "255.255.255.0", nullptr, "gateway null"}));

TEST_F(NetworkConfig, DhcpIgnoresTheTextsAndReadsBackEmpty) {
  // With DHCP the texts are not even parsed: null pointers and malformed texts, which the static
  // cases refuse, must both be accepted. The element type is spelled out because it cannot be
  // deduced from the nested braces.
  for (auto [address, netmask, gateway] :
       {std::tuple<const char*, const char*, const char*>{nullptr, nullptr, nullptr},
        {"not an address", "", "999.1.1.1"}}) {
    ASSERT_EQ(gige_.SetNetworkConfig(OXL::NetworkDevice_RightCamera, OXL::NetworkType_DHCP, address, netmask, gateway),
              0)
        << Message();
    const Config c = Read(gige_, OXL::NetworkDevice_RightCamera);
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.type, OXL::NetworkType_DHCP);
    // Read fills the buffers with x, so an empty result means the library wrote an empty text and
    // did not just skip the field.
    EXPECT_EQ(c.address, "");
    EXPECT_EQ(c.netmask, "");
    EXPECT_EQ(c.gateway, "");
    // Switching to DHCP keeps the camera's MTU.
    EXPECT_EQ(c.mtu, 9000);
  }
  // The right camera's old static address is free again for another part.
  EXPECT_EQ(gige_.SetNetworkConfig(OXL::NetworkDevice_LeftCamera, OXL::NetworkType_STATIC, "192.168.10.22",
                                   "255.255.255.0", "192.168.10.1"),
            0)
      << Message();
}

// Follows one changed address through two events: the end of the handle, which it must survive,
// and a restart, which must undo it.
TEST_F(NetworkConfig, SettingsBelongToTheDeviceAndResetAtTheNextStart) {
  ASSERT_EQ(gige_.SetNetworkConfig(OXL::NetworkDevice_LightMachine, OXL::NetworkType_STATIC, "10.1.2.3", "255.255.0.0",
                                   "10.1.0.1"),
            0);
  OXL::Device::Destroy(gige_);
  // A new handle to the same device still reads the changed address, so the setting is stored with
  // the device and not with the handle it was made through.
  EXPECT_EQ(Read(OXL::SystemFindDevice(kGigE), OXL::NetworkDevice_LightMachine).address, "10.1.2.3");
  OXL::SystemShutdown();
  ASSERT_TRUE(OXL::SystemInit());
  EXPECT_EQ(Read(OXL::SystemFindDevice(kGigE), OXL::NetworkDevice_LightMachine).address, "192.168.10.20");
}

TEST_F(NetworkConfig, PartsTheUnitLacksAndUnknownValuesAreRefused) {
  struct Case {
    OXL::NetworkDevice part;
    OXL::NetworkType type;
    int error;
  };
  // A part that exists as a value but is absent from this unit gives kNotSupported; a number that
  // names no part or no type gives kInvalidArgument. The two codes must stay apart.
  for (const Case& c : {Case{OXL::NetworkDevice_ExtraCamera, OXL::NetworkType_DHCP, core::kNotSupported},
                        Case{static_cast<OXL::NetworkDevice>(4), OXL::NetworkType_DHCP, core::kInvalidArgument},
                        Case{static_cast<OXL::NetworkDevice>(0xffffffffu), OXL::NetworkType_DHCP,
                             core::kInvalidArgument},
                        Case{OXL::NetworkDevice_LeftCamera, static_cast<OXL::NetworkType>(2), core::kInvalidArgument}}) {
    // The texts form a valid static setting, so only the part or the type can be the reason for
    // the refusal.
    EXPECT_NE(gige_.SetNetworkConfig(c.part, c.type, "192.168.10.60", "255.255.255.0", "192.168.10.1"), 0);
    EXPECT_EQ(OXL::GetLastError(), c.error) << Message();
    // Reading takes a part but no type, so only the cases with a bad part can be repeated as a
    // read. The case with the unknown type names the left camera, which reads normally.
    if (c.type == OXL::NetworkType_DHCP) {
      const Config r = Read(gige_, c.part);
      EXPECT_NE(r.result, 0);
      EXPECT_EQ(OXL::GetLastError(), c.error) << Message();
      EXPECT_EQ(r.mtu, -1);  // nothing written
    }
  }
}

TEST_F(NetworkConfig, UsbUnitsHaveNoNetworkSettings) {
  OXL::Device usb = OXL::SystemFindDevice(kUsb);
  // DHCP needs no texts, so the nulls are not the reason for the refusal; the port type of the
  // unit is.
  EXPECT_NE(usb.SetNetworkConfig(OXL::NetworkDevice_LightMachine, OXL::NetworkType_DHCP, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(OXL::GetLastError(), core::kNotSupported);
  EXPECT_NE(Message().find("USB"), std::string::npos) << Message();
  const Config c = Read(usb, OXL::NetworkDevice_LightMachine);
  EXPECT_NE(c.result, 0);
  EXPECT_EQ(OXL::GetLastError(), core::kNotSupported);
  EXPECT_EQ(c.mtu, -1);
  // Sixteen x characters are the fill from Read, so the failed call did not even write an empty
  // text.
  EXPECT_EQ(c.address, "xxxxxxxxxxxxxxxx");  // untouched
}

TEST_F(NetworkConfig, NullOutPointersAreRefusedAndNothingIsWritten) {
  // Each round makes one of the five output pointers null, in parameter order: 0 is the type, 1 to
  // 3 the texts and 4 the MTU.
  for (int null_index = 0; null_index < 5; ++null_index) {
    OXL::NetworkType type = static_cast<OXL::NetworkType>(7);
    char address[16] = "keep", netmask[16] = "keep", gateway[16] = "keep";
    int mtu = -5;
    const int rc = gige_.GetNetworkConfig(OXL::NetworkDevice_LightMachine, null_index == 0 ? nullptr : &type,
                                          null_index == 1 ? nullptr : address, null_index == 2 ? nullptr : netmask,
                                          null_index == 3 ? nullptr : gateway, null_index == 4 ? nullptr : &mtu);
    EXPECT_NE(rc, 0) << null_index;
    EXPECT_EQ(OXL::GetLastError(), core::kInvalidArgument);
    EXPECT_NE(Message().find("null pointer"), std::string::npos) << Message();
    // The other four outputs must keep their start values too, so all pointers have to be checked
    // before the first one is written.
    EXPECT_EQ(static_cast<int>(type), 7);
    EXPECT_STREQ(address, "keep");
    EXPECT_STREQ(netmask, "keep");
    EXPECT_STREQ(gateway, "keep");
    EXPECT_EQ(mtu, -5);
  }
}

TEST_F(NetworkConfig, TextsNeverRunPastSixteenBytes) {
  ASSERT_EQ(gige_.SetNetworkConfig(OXL::NetworkDevice_LeftCamera, OXL::NetworkType_STATIC, "192.168.100.200",
                                   "255.255.255.128", "192.168.100.129"),
            0)
      << Message();
  // Rows of 32 bytes give 16 usable bytes and 16 guard bytes for each text.
  char area[3][32];
  std::memset(area, 'Z', sizeof area);
  OXL::NetworkType type;
  int mtu = 0;
  ASSERT_EQ(gige_.GetNetworkConfig(OXL::NetworkDevice_LeftCamera, &type, area[0], area[1], area[2], &mtu), 0);
  EXPECT_STREQ(area[0], "192.168.100.200");  // 15 characters and the NUL
  EXPECT_STREQ(area[1], "255.255.255.128");
  EXPECT_STREQ(area[2], "192.168.100.129");
  // The upper half of each row must still hold the fill, which shows that nothing was written or
  // padded past byte 16.
  for (auto& a : area)
    for (int i = 16; i < 32; ++i) EXPECT_EQ(a[i], 'Z') << i;
}

TEST_F(NetworkConfig, ExtraCameraIsConfigurableWhenPresent) {
  // SetUp has already started the library with the built-in devices. It must be stopped so that
  // the next start can pick up the device file; gige_ is stale from here on.
  OXL::SystemShutdown();
  TempFile file(R"({"devices": [{"serial": "EX-1", "name": "With extra", "port_type": "GigE", "cameras": 2,
                   "port": "gige:10.20.30.40", "capabilities": {"extra_camera": true}}]})");
  UseDeviceFile(file.path());
  ASSERT_TRUE(OXL::SystemInit()) << Message();
  OXL::Device d = OXL::SystemFindDevice("EX-1");
  const Config factory = Read(d, OXL::NetworkDevice_ExtraCamera);
  ASSERT_EQ(factory.result, 0) << Message();
  // The extra camera comes fourth in the row: the port text gives 40 to the light machine, the
  // left and right cameras follow with 41 and 42, and this one gets 43.
  EXPECT_EQ(factory.address, "10.20.30.43");
  // The same part that the built-in unit refuses with kNotSupported is accepted here, because the
  // device file declares an extra camera.
  EXPECT_EQ(d.SetNetworkConfig(OXL::NetworkDevice_ExtraCamera, OXL::NetworkType_STATIC, "10.20.30.99", "255.255.255.0",
                               "10.20.30.1"),
            0)
      << Message();
  EXPECT_EQ(Read(d, OXL::NetworkDevice_ExtraCamera).address, "10.20.30.99");
}
