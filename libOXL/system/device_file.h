// The set of virtual devices: the built-in pair, or the devices of the JSON
// device file named by the environment variable OXL_DEVICE_FILE (see
// docs/virtual-devices.md for its format).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "system/device_description.h"

namespace oxl::system {

inline constexpr const char* kDeviceFileVariable = "OXL_DEVICE_FILE";

// Most devices one file may describe.
inline constexpr std::size_t kMaxFileDevices = 64;

struct DeviceSet {
  bool ok = false;
  std::vector<DeviceDescription> devices;
  std::string error;  // why the set could not be made (names the file), when !ok
};

// Reads and checks a device file. Relative scene file paths are taken from
// the device file's folder.
DeviceSet ReadDeviceFile(const std::string& path);

// Checks the text of a device file; `path` names it in messages and gives
// the folder of relative scene file paths.
DeviceSet ParseDeviceFile(std::string_view text, const std::string& path);

// The devices the library starts with: those of the file named by
// OXL_DEVICE_FILE if it is set and not empty, the built-in pair otherwise.
DeviceSet ConfiguredDevices();

}  // namespace oxl::system
