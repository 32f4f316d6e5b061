// The system part's own view of device handles (used by Device members).
#pragma once

#include <string_view>

#include "OXL/Device.h"

namespace oxl::system {

// Ends this device handle (Device::Destroy): the handle and its copies become
// stale; the device itself stays discoverable and gets a new handle at the
// next SystemListDevices or SystemFindDevice. False, with the thread's last
// error set, when the handle names no live device.
bool EndDeviceHandle(const OXL::Device& device, std::string_view call);

}  // namespace oxl::system
