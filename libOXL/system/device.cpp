// Members of OXL::Device: validity, description, information record, firmware
// match and the network settings of GigE units.
//
// Journal names and arguments of these entries (test interface); "device" is
// the handle the member was called on:
//   "Device::Destroy"          {"device"}                  a script with "return" (any value) skips the work
//   "Device::IsValid"          {"device"}
//   "Device::Print"            {"device"}                  a script with "return" (any value) prints nothing
//   "Device::GetDeviceInfo"    {"device", "info": bool}    out: {"info": {FIELD: value, ...}}
//   "Device::IsFirmwareMatch"  {"device"}
//   "Device::SetNetworkConfig" {"device", "part": int, "type": int, "address": text, "netmask": text, "gateway": text}
//   "Device::GetNetworkConfig" {"device", "part": int, "type": bool, "address": bool, "netmask": bool,
//                               "gateway": bool, "mtu": bool}
//                              out: {"type": int, "address": text, "netmask": text, "gateway": text, "mtu": int}
// Scripted texts are strings or {"hex": "..."}, copied as raw bytes up to the
// field's size (32 bytes in DeviceInfo, 16 for the network texts).
//
// Network settings: the parts of a GigE unit (light machine, left camera,
// right camera when the unit has two, extra camera when it has one) each hold
// DHCP or a static IPv4 address, netmask and gateway. A static setting needs
// a host address (not 0.x, 127.x, multicast or reserved, not the network or
// broadcast address of its subnet, not used by another part of the unit), a
// contiguous netmask of /1 to /30, and a gateway that is another host address
// of the same subnet. For DHCP the three texts are ignored and may be null;
// reading back a DHCP part gives empty texts. The MTU is 1500 for the light
// machine and 9000 (jumbo frames) for the cameras. USB units have no network
// settings.
#include <arpa/inet.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "OXL/Device.h"
#include "core/last_error.h"
#include "system/device_description.h"
#include "system/device_registry.h"
#include "testing/hooks.h"

namespace oxl::system {
namespace {

using core::Fail;
using nlohmann::json;

constexpr std::size_t kNetworkTextBytes = 16;

// The fallback after the switch keeps the result non-null for a value outside the four parts, so
// it can be appended to a message without a check.
const char* PartName(std::uint32_t part) {
  switch (part) {
    case OXL::NetworkDevice_LightMachine: return "light machine";
    case OXL::NetworkDevice_LeftCamera: return "left camera";
    case OXL::NetworkDevice_RightCamera: return "right camera";
    case OXL::NetworkDevice_ExtraCamera: return "extra camera";
  }
  return "unknown part";
}

// Checks that the device has network settings for this part; sets the error otherwise.
int CheckPart(const DeviceDescription& d, OXL::NetworkDevice part, const char* call) {
  const std::string prefix = std::string(call) + ": ";
  // The port type is tested before the part, so a unit that is not GigE reports kNotSupported even
  // when the part number is unknown as well.
  if (d.port_type != OXL::PortType_GIGE)
    return Fail(static_cast<int>(core::kNotSupported), core::kNotSupported,
                prefix + "device \"" + d.serial + "\" is a USB unit and has no network settings");
  // The light machine exists on every GigE unit. The other three parts follow the description: the
  // left and right camera have a bit in cameras, the extra camera has support_extra.
  bool present = false;
  switch (part) {
    case OXL::NetworkDevice_LightMachine: present = true; break;
    case OXL::NetworkDevice_LeftCamera: present = (d.cameras & OXL::CameraID_Left) != 0; break;
    case OXL::NetworkDevice_RightCamera: present = (d.cameras & OXL::CameraID_Right) != 0; break;
    case OXL::NetworkDevice_ExtraCamera: present = d.support_extra; break;
    // This case also protects the array access in the callers: network has four entries, and
    // SetNetworkConfig and GetNetworkConfig index it with the part once this check has returned 0.
    default:
      return Fail(static_cast<int>(core::kInvalidArgument), core::kInvalidArgument,
                  prefix + "unknown network part " + std::to_string(static_cast<std::uint32_t>(part)) +
                      " (light machine 0, left camera 1, right camera 2, extra camera 3)");
  }
  if (!present)
    return Fail(static_cast<int>(core::kNotSupported), core::kNotSupported,
                prefix + "device \"" + d.serial + "\" has no " + PartName(part));
  return 0;
}

bool ParseIpv4(const char* text, std::uint32_t* value) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *value = ntohl(a.s_addr);
  return true;
}

// Null is shown without quotes, which tells a null pointer apart from a caller's text that reads
// "null".
std::string Shown(const char* text) { return text == nullptr ? "null" : "\"" + std::string(text) + "\""; }

// Why `host` cannot be a host address in the subnet of `mask`; empty if it can.
std::string HostProblem(std::uint32_t host, std::uint32_t mask) {
  // The top byte is the first number of the dotted form. HostProblem needs a mask of at most /30:
  // with /32 no host bits are left, and each address would count as the network address.
  const std::uint32_t first = host >> 24;
  if (first == 0) return "is in 0.0.0.0/8, which is not a host address";
  if (first == 127) return "is a loopback address";
  if (first >= 224) return "is a multicast or reserved address";
  if ((host & ~mask) == 0) return "is the network address of its subnet";
  if ((host & ~mask) == ~mask) return "is the broadcast address of its subnet";
  return {};
}

// Checks a static setting; returns an error message, empty if it is good.
std::string StaticProblem(const char* address, const char* netmask, const char* gateway) {
  // The checks build on each other: the texts must parse before the numbers are compared, and the
  // netmask must be proven usable before HostProblem and the subnet comparison apply it. The first
  // problem found is the one reported.
  std::uint32_t addr = 0, mask = 0, gw = 0;
  if (!ParseIpv4(address, &addr)) return "address " + Shown(address) + " is not a dotted IPv4 address";
  if (!ParseIpv4(netmask, &mask)) return "netmask " + Shown(netmask) + " is not a dotted IPv4 address";
  if (!ParseIpv4(gateway, &gw)) return "gateway " + Shown(gateway) + " is not a dotted IPv4 address";
  const std::uint32_t inverse = ~mask;
  if ((inverse & (inverse + 1)) != 0) return "netmask " + Shown(netmask) + " is not contiguous";
  const int prefix = std::popcount(mask);
  if (prefix < 1 || prefix > 30)
    return "netmask " + Shown(netmask) + " (/" + std::to_string(prefix) + ") leaves no room for hosts; use /1 to /30";
  if (std::string p = HostProblem(addr, mask); !p.empty()) return "address " + Shown(address) + " " + p;
  if ((gw & mask) != (addr & mask))
    return "gateway " + Shown(gateway) + " is not in the subnet of address " + Shown(address) + " with netmask " +
           Shown(netmask);
  if (gw == addr) return "gateway " + Shown(gateway) + " is the address itself";
  if (std::string p = HostProblem(gw, mask); !p.empty()) return "gateway " + Shown(gateway) + " " + p;
  return {};
}

// Copies at most size - 1 bytes and zeroes the rest, so the field ends in a NUL and keeps no old
// bytes. A 40-byte text in a 32-byte field leaves 31 bytes and one NUL. The size must be at least
// 1, because size - 1 would wrap around for 0.
void CopyText(const std::string& text, char* field, std::size_t size) {
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

// Only the fields named in the script are written; the others keep what the caller had in the
// struct. The unscripted path of GetDeviceInfo differs, as it resets the whole struct first.
void WriteScriptedInfo(const json& info, OXL::DeviceInfo* out) {
  struct TextField {
    const char* key;
    char* field;
  };
  // The loop below writes these fields with one fixed size of 32 bytes, so a field added to this
  // table must be a char array of that size.
  const TextField texts[] = {{"name", out->name},
                             {"sn", out->sn},
                             {"factroydate", out->factroydate},
                             {"port", out->port},
                             {"firmware_version", out->firmware_version},
                             {"hardware_version", out->hardware_version},
                             {"mac_address", out->mac_address},
                             {"reserved", out->reserved}};
  for (const auto& t : texts)
    if (info.contains(t.key)) oxl::testing::WriteCharField(info.at(t.key), t.field, 32);
  // The target type is taken from the field itself, so one lambda serves the enumerations,
  // integers and booleans. The three references below name the same lambda and only label the kind
  // of field at the call.
  auto field_of = [&](const char* key, auto& field) {
    if (info.contains(key))
      field = oxl::testing::ScriptedValue<std::remove_reference_t<decltype(field)>>(info.at(key));
  };
  const auto& u32 = field_of;
  const auto& i32 = field_of;
  const auto& flag = field_of;
  u32("type", out->type);
  u32("cameraid", out->cameraid);
  u32("support_color", out->support_color);
  u32("support_capture_mode", out->support_capture_mode);
  i32("boardmodel", out->boardmodel);
  i32("workingdist_near_mm", out->workingdist_near_mm);
  i32("workingdist_far_mm", out->workingdist_far_mm);
  flag("support_x2", out->support_x2);
  flag("support_x1", out->support_x1);
  flag("support_protective_cover", out->support_protective_cover);
  flag("support_extra", out->support_extra);
}

// Lists the names in the order of the table, separated by commas. Bits that have no entry in the
// table are left out, so a value made only of such bits reads "none", just like 0.
template <typename E, std::size_t N>
std::string BitNames(std::uint32_t bits, const std::pair<E, const char*> (&names)[N]) {
  std::string text;
  for (const auto& [value, name] : names)
    if (bits & static_cast<std::uint32_t>(value)) text += (text.empty() ? "" : ", ") + std::string(name);
  return text.empty() ? "none" : text;
}

// The description is read without the mutex, which guards the network settings only. The result is
// built as one string so that Print can write it in a single call after the lock is released.
std::string Describe(VirtualDevice& device) {
  const DeviceDescription& d = device.description;
  static constexpr std::pair<OXL::CameraID, const char*> kCameras[] = {
      {OXL::CameraID_Left, "left"}, {OXL::CameraID_Right, "right"}, {OXL::CameraID_Extra, "extra"}};
  static constexpr std::pair<OXL::ProjectorColor, const char*> kColors[] = {{OXL::ProjectorColor_Red, "red"},
                                                                            {OXL::ProjectorColor_Green, "green"},
                                                                            {OXL::ProjectorColor_Blue, "blue"},
                                                                            {OXL::ProjectorColor_White, "white"}};
  static constexpr std::pair<OXL::CaptureMode, const char*> kModes[] = {
      {OXL::CaptureMode_Fast, "Fast"},
      {OXL::CaptureMode_Normal, "Normal"},
      {OXL::CaptureMode_Ultra, "Ultra"},
      {OXL::CaptureMode_Robust, "Robust"},
      {OXL::CaptureMode_AntiInterReflection, "AntiInterReflection"},
      {OXL::CaptureMode_SwingLineScan, "SwingLineScan"},
      {OXL::CaptureMode_FixedLineScan, "FixedLineScan"},
      {OXL::CaptureMode_LineArrayShift, "LineArrayShift"}};
  // A unit that supports both gives "X1, X2"; the comma is added only when X1 is already there.
  std::string units;
  if (d.support_x1) units += "X1";
  if (d.support_x2) units += units.empty() ? "X2" : ", X2";
  // One buffer is reused for each line. snprintf cuts a longer line at 511 characters and still
  // ends it with a NUL.
  char line[512];
  std::string text;
  // The arguments go straight to snprintf, so strings must be passed as c_str() and must match the
  // format. Pointers into temporaries, such as the result of BitNames, stay valid because the
  // temporaries live until the end of the calling statement.
  auto add = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    text += line;
  };
  add("Device \"%s\"\n", d.name.c_str());
  add("  serial number:     %s\n", d.serial.c_str());
  add("  port:              %s (%s)\n", d.port.c_str(), d.port_type == OXL::PortType_GIGE ? "GigE" : "USB");
  add("  factory date:      %s\n", d.factory_date.c_str());
  add("  board model:       %d\n", d.boardmodel);
  add("  cameras:           %s, %dx%d\n", BitNames(d.cameras, kCameras).c_str(), d.resolution.width,
      d.resolution.height);
  add("  units:             %s\n", units.c_str());
  add("  projector colours: %s\n", BitNames(d.projector_colors, kColors).c_str());
  add("  capture modes:     %s\n", BitNames(d.capture_modes, kModes).c_str());
  add("  working distance:  %d to %d mm\n", d.working_distance_near_mm, d.working_distance_far_mm);
  add("  protective cover:  %s\n", d.support_protective_cover ? "yes" : "no");
  add("  firmware:          %s (%s)\n", d.firmware_version.c_str(),
      d.firmware_match ? "matches the library" : "does not match the library");
  add("  hardware:          %s\n", d.hardware_version.c_str());
  if (d.port_type == OXL::PortType_GIGE) {
    add("  MAC address:       %s\n", d.mac_address.c_str());
    // Held for the whole loop, so a concurrent SetNetworkConfig cannot change one part between two
    // lines of the same report. The mutex is not recursive: nothing called in the loop may lock it
    // again.
    std::lock_guard lock(device.mutex);
    for (std::uint32_t part = 0; part < 4; ++part) {
      if (CheckPart(d, static_cast<OXL::NetworkDevice>(part), "Device::Print") != 0) continue;
      const auto& n = device.network[part];
      // A DHCP part has empty texts, so only its MTU is printed. The width of 14 fits the longest
      // label, "light machine:", and keeps the columns aligned.
      if (n.type == OXL::NetworkType_DHCP)
        add("  network, %-14s DHCP, MTU %d\n", (std::string(PartName(part)) + ":").c_str(), n.mtu);
      else
        add("  network, %-14s static %s netmask %s gateway %s, MTU %d\n", (std::string(PartName(part)) + ":").c_str(),
            n.address.c_str(), n.netmask.c_str(), n.gateway.c_str(), n.mtu);
    }
  }
  return text;
}

}  // namespace
}  // namespace oxl::system

namespace OXL {

using oxl::core::Fail;
using oxl::system::FindDevice;
namespace testing = oxl::testing;

// The handle comes by value, so the caller's own variable is not changed and still holds its old
// value afterwards.
void Device::Destroy(Device device) {
  oxl::testing::Traced("Device::Destroy", [&] {
    if (testing::Enabled()) {
      // The call is recorded before a script is looked up, so calls answered by a script appear in
      // the journal too. The other members keep the same order.
      testing::Record("Device::Destroy", {{"device", testing::HandleJson(device)}});
      if (testing::TakeResult("Device::Destroy")) return;
    }
    oxl::system::EndDeviceHandle(device, "Device::Destroy");
  });
}

bool Device::IsValid() const {
  return oxl::testing::Traced("Device::IsValid", [&]() -> bool {
    if (testing::Enabled()) {
      testing::Record("Device::IsValid", {{"device", testing::HandleJson(*this)}});
      // The condition tests whether a script is present, not what it returns: a scripted false
      // also ends the call here.
      if (auto s = testing::TakeResult("Device::IsValid")) return testing::ScriptedReturn<bool>(*s);
    }
    return oxl::system::DeviceLives(*this);  // a query: the last error stays as it was
  });
}

void Device::Print() const {
  oxl::testing::Traced("Device::Print", [&] {
    if (testing::Enabled()) {
      testing::Record("Device::Print", {{"device", testing::HandleJson(*this)}});
      if (testing::TakeResult("Device::Print")) return;
    }
    // The shared pointer keeps the device alive until the text is finished, even if another thread
    // ends the handle meanwhile.
    auto device = FindDevice(*this, "Device::Print");
    // Print returns nothing, so a bad handle shows only in the last error that FindDevice has set.
    if (!device) return;
    const std::string text = oxl::system::Describe(*device);
    std::fwrite(text.data(), 1, text.size(), stdout);  // one write: concurrent prints do not interleave
    std::fflush(stdout);
  });
}

bool Device::GetDeviceInfo(DeviceInfo* info) {
  return oxl::testing::Traced("Device::GetDeviceInfo", [&]() -> bool {
    if (testing::Enabled()) {
      testing::Record("Device::GetDeviceInfo",
                      {{"device", testing::HandleJson(*this)}, {"info", testing::PointerJson(info)}});
      if (auto s = testing::TakeResult("Device::GetDeviceInfo")) {
        // The scripted path runs before the null check, so a script can also answer a call with a
        // null info. In that case, or when "out" has no "info", nothing is written and only the
        // return value counts.
        if (info != nullptr && s->contains("out") && s->at("out").contains("info"))
          oxl::system::WriteScriptedInfo(s->at("out").at("info"), info);
        return testing::ScriptedReturn<bool>(*s);
      }
    }
    // Checked before the handle: a call with both a null pointer and a bad handle reports the null
    // pointer. On either failure the caller's struct is left untouched.
    if (info == nullptr)
      return Fail(false, oxl::core::kInvalidArgument, "Device::GetDeviceInfo: info must not be null");
    auto device = FindDevice(*this, "Device::GetDeviceInfo");
    if (!device) return false;
    const auto& d = device->description;
    *info = DeviceInfo{};
    // The struct has just been reset, so nothing from an earlier call survives, and reserved keeps
    // its initial value because no line here fills it. sizeof gives the full field size only
    // because these members are arrays, not pointers.
    oxl::system::CopyText(d.name, info->name, sizeof info->name);
    oxl::system::CopyText(d.serial, info->sn, sizeof info->sn);
    oxl::system::CopyText(d.factory_date, info->factroydate, sizeof info->factroydate);
    oxl::system::CopyText(d.port, info->port, sizeof info->port);
    oxl::system::CopyText(d.firmware_version, info->firmware_version, sizeof info->firmware_version);
    oxl::system::CopyText(d.hardware_version, info->hardware_version, sizeof info->hardware_version);
    oxl::system::CopyText(d.mac_address, info->mac_address, sizeof info->mac_address);
    // The device mutex is not needed for these copies: they read the description, while the mutex
    // guards the network settings.
    info->type = d.port_type;
    info->cameraid = d.cameras;
    info->boardmodel = d.boardmodel;
    info->support_x2 = d.support_x2;
    info->support_color = d.projector_colors;
    info->workingdist_near_mm = d.working_distance_near_mm;
    info->workingdist_far_mm = d.working_distance_far_mm;
    info->support_capture_mode = d.capture_modes;
    info->support_x1 = d.support_x1;
    info->support_protective_cover = d.support_protective_cover;
    info->support_extra = d.support_extra;
    return true;
  });
}

bool Device::IsFirmwareMatch() {
  return oxl::testing::Traced("Device::IsFirmwareMatch", [&]() -> bool {
    if (testing::Enabled()) {
      testing::Record("Device::IsFirmwareMatch", {{"device", testing::HandleJson(*this)}});
      if (auto s = testing::TakeResult("Device::IsFirmwareMatch")) return testing::ScriptedReturn<bool>(*s);
    }
    auto device = FindDevice(*this, "Device::IsFirmwareMatch");
    // False has two meanings here: the firmware does not match, or the handle is bad. Only in the
    // second case has FindDevice set the last error.
    return device && device->description.firmware_match;
  });
}

// Returns 0 or an error code. The checks run in the order handle, part, type, then the three
// texts, and the first failure is returned. The stored setting is changed only after the last
// check, so a refused call leaves the old one in force.
int Device::SetNetworkConfig(NetworkDevice part, NetworkType type, const char* address, const char* netmask,
                             const char* gateway) {
  static constexpr const char* kCall = "Device::SetNetworkConfig";
  return oxl::testing::Traced(kCall, [&]() -> int {
    if (testing::Enabled()) {
      // The arguments are recorded as they came in, before they are checked, so the journal shows
      // refused calls as well.
      testing::Record(kCall, {{"device", testing::HandleJson(*this)},
                              {"part", static_cast<std::uint32_t>(part)},
                              {"type", static_cast<std::uint32_t>(type)},
                              {"address", testing::TextJson(address)},
                              {"netmask", testing::TextJson(netmask)},
                              {"gateway", testing::TextJson(gateway)}});
      if (auto s = testing::TakeResult(kCall)) return testing::ScriptedReturn<int>(*s);
    }
    using namespace oxl::core;
    auto device = FindDevice(*this, kCall);
    // FindDevice has just set this thread's last error, and its code becomes the return value. No
    // other call that could set the error may come between the two.
    if (!device) return LastErrorCode();
    const auto& d = device->description;
    // Must stay ahead of the access to network[part] below, because it refuses part numbers
    // outside the array.
    if (int rc = oxl::system::CheckPart(d, part, kCall); rc != 0) return rc;
    // The common start of the messages below, for example: Device::SetNetworkConfig: left camera
    // of "OXLV-G-0001":
    const std::string where = std::string(kCall) + ": " + oxl::system::PartName(part) + " of \"" + d.serial + "\": ";
    // An enumeration parameter can carry a number outside its named values, so the type is checked
    // before it is stored.
    if (type != NetworkType_DHCP && type != NetworkType_STATIC)
      return Fail(static_cast<int>(kInvalidArgument), kInvalidArgument,
                  where + "unknown network type " + std::to_string(static_cast<std::uint32_t>(type)) +
                      " (DHCP 0, static 1)");
    // One lock covers both the search for a duplicate address and the assignment. If it were
    // released in between, two threads could give the same address to two parts.
    std::lock_guard lock(device->mutex);
    auto& setting = device->network[part];
    // Returns before the texts are looked at, which is why they may be null. Clearing the stored
    // texts makes GetNetworkConfig return empty ones for this part; the MTU stays as it is.
    if (type == NetworkType_DHCP) {
      setting.type = NetworkType_DHCP;
      setting.address.clear();
      setting.netmask.clear();
      setting.gateway.clear();
      return 0;
    }
    // This also proves that the three pointers are not null, which the comparison and the
    // assignments below depend on.
    if (std::string problem = oxl::system::StaticProblem(address, netmask, gateway); !problem.empty())
      return Fail(static_cast<int>(kInvalidArgument), kInvalidArgument, where + problem);
    // The part itself is skipped, so setting the same address again is allowed. Parts on DHCP do
    // not count as users of an address.
    for (std::uint32_t other = 0; other < 4; ++other) {
      const auto& o = device->network[other];
      if (other != part && o.type == NetworkType_STATIC && o.address == address)
        return Fail(static_cast<int>(kInvalidArgument), kInvalidArgument,
                    where + "address \"" + address + "\" is already used by the " + oxl::system::PartName(other));
    }
    // inet_pton takes only the plain dotted form: the texts are kept as given, at most 15 characters.
    setting.type = NetworkType_STATIC;
    // The strings copy the caller's texts, so the caller may free or reuse its buffers after the
    // call.
    setting.address = address;
    setting.netmask = netmask;
    setting.gateway = gateway;
    return 0;
  });
}

int Device::GetNetworkConfig(NetworkDevice part, NetworkType* type, char* address, char* netmask, char* gateway,
                             int* mtu) {
  static constexpr const char* kCall = "Device::GetNetworkConfig";
  return oxl::testing::Traced(kCall, [&]() -> int {
    if (testing::Enabled()) {
      testing::Record(kCall, {{"device", testing::HandleJson(*this)},
                              {"part", static_cast<std::uint32_t>(part)},
                              {"type", testing::PointerJson(type)},
                              {"address", testing::PointerJson(address)},
                              {"netmask", testing::PointerJson(netmask)},
                              {"gateway", testing::PointerJson(gateway)},
                              {"mtu", testing::PointerJson(mtu)}});
      if (auto s = testing::TakeResult(kCall)) {
        if (s->contains("out")) {
          const nlohmann::json& out = s->at("out");
          // WriteScriptedOut takes the whole script and the key, whereas the text fields are
          // picked from "out" here and need their own null checks.
          testing::WriteScriptedOut(*s, "type", type);
          if (address != nullptr && out.contains("address"))
            testing::WriteCharField(out.at("address"), address, oxl::system::kNetworkTextBytes);
          if (netmask != nullptr && out.contains("netmask"))
            testing::WriteCharField(out.at("netmask"), netmask, oxl::system::kNetworkTextBytes);
          if (gateway != nullptr && out.contains("gateway"))
            testing::WriteCharField(out.at("gateway"), gateway, oxl::system::kNetworkTextBytes);
          testing::WriteScriptedOut(*s, "mtu", mtu);
        }
        return testing::ScriptedReturn<int>(*s);
      }
    }
    using namespace oxl::core;
    auto device = FindDevice(*this, kCall);
    if (!device) return LastErrorCode();
    // The order of the checks decides the error: bad handle first, then a part the unit does not
    // have, then null pointers. The outputs are not written in these cases.
    if (int rc = oxl::system::CheckPart(device->description, part, kCall); rc != 0) return rc;
    if (type == nullptr || address == nullptr || netmask == nullptr || gateway == nullptr || mtu == nullptr) {
      // Collects the names of the null pointers so that one message reports them together: with
      // address and mtu null it ends in "address, mtu".
      std::string nulls;
      // The first entry spells out the pair type, and the braced entries after it take the same
      // type. Holding the pointers as const void* lets the different pointer types share one list.
      for (auto [name, p] : {std::pair<const char*, const void*>{"type", type}, {"address", address},
                             {"netmask", netmask}, {"gateway", gateway}, {"mtu", mtu}})
        if (p == nullptr) nulls += (nulls.empty() ? "" : ", ") + std::string(name);
      return Fail(static_cast<int>(kInvalidArgument), kInvalidArgument,
                  std::string(kCall) + ": null pointer for " + nulls);
    }
    // The five values are copied under one lock, so they belong to the same setting even while
    // another thread calls SetNetworkConfig.
    std::lock_guard lock(device->mutex);
    const auto& setting = device->network[part];
    *type = setting.type;
    // Each call writes the full 16 bytes: for a DHCP part the stored text is empty and the buffer
    // is filled with zeros.
    oxl::system::CopyText(setting.address, address, oxl::system::kNetworkTextBytes);
    oxl::system::CopyText(setting.netmask, netmask, oxl::system::kNetworkTextBytes);
    oxl::system::CopyText(setting.gateway, gateway, oxl::system::kNetworkTextBytes);
    *mtu = setting.mtu;
    return 0;
  });
}

}  // namespace OXL
