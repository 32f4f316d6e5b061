// A device found by discovery, its information record and its network settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Enums.h"
#include "Export.h"
#include "Handle.h"

namespace OXL {

struct DeviceInfo {
  char name[32] = {};
  char sn[32] = {};           // serial number
  char factroydate[32] = {};  // factory date, "YYYY-MM-DD"
  char port[32] = {};         // where the unit is attached, e.g. "usb:2-1" or "gige:eth0"
  PortType type = PortType_NONE;
  CameraID cameraid = CameraID_NONE;  // the cameras the unit has
  std::int32_t boardmodel = 0;
  bool support_x2 = false;
  ProjectorColor support_color = ProjectorColor_None;
  std::int32_t workingdist_near_mm = 0;
  std::int32_t workingdist_far_mm = 0;
  // Further members of the library (128 bytes in all).
  char firmware_version[32] = {};
  char hardware_version[32] = {};
  char mac_address[32] = {};
  char reserved[32] = {};
  CaptureMode support_capture_mode = static_cast<CaptureMode>(0);
  bool support_x1 = false;
  bool support_protective_cover = false;
  bool support_extra = false;
};

static_assert(offsetof(DeviceInfo, firmware_version) - offsetof(DeviceInfo, workingdist_far_mm) == 4);
static_assert(offsetof(DeviceInfo, support_capture_mode) - offsetof(DeviceInfo, firmware_version) == 128);

class OXL_API Device : public detail::HandleWords {
 public:
  // Ends this device handle; every copy of it becomes stale.
  static void Destroy(Device device);

  bool IsValid() const;
  // Writes a readable description of the device to standard output.
  void Print() const;
  bool GetDeviceInfo(DeviceInfo* info);
  bool IsFirmwareMatch();

  // Sets the network settings of one network-attached part of a GigE unit.
  // address, netmask and gateway are dotted IPv4 texts (ignored for DHCP,
  // may then be null). Returns 0 on success, non-zero on failure.
  int SetNetworkConfig(NetworkDevice part, NetworkType type, const char* address,
                       const char* netmask, const char* gateway);
  // Reads them back: the type, the three texts into buffers of 16 bytes each
  // (NUL-terminated when shorter than 16), and the MTU. Returns 0 on success.
  int GetNetworkConfig(NetworkDevice part, NetworkType* type, char* address, char* netmask,
                       char* gateway, int* mtu);
};

static_assert(sizeof(Device) == 8);

}  // namespace OXL
