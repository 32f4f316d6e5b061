// Library start and stop, and device discovery.
#pragma once

#include <cstdint>

#include "Device.h"
#include "Export.h"

namespace OXL {

namespace SystemListDeviceType {
enum Enum : std::uint32_t {
  USB = 1,
  GigE = 2,
  All = USB | GigE,
};
OXL_API const char* ToString(Enum type);
}  // namespace SystemListDeviceType

OXL_API bool SystemInit();
OXL_API bool SystemIsInited();
OXL_API void SystemShutdown();

// Writes up to `capacity` device handles of the given type into `devices` and
// the number of devices present into `*count` (which may exceed capacity).
// Returns 0 on success, a negative code on failure.
OXL_API int SystemListDevices(Device* devices, unsigned long capacity, unsigned long* count,
                              SystemListDeviceType::Enum type);

// The device with this serial number; an invalid handle if there is none.
OXL_API Device SystemFindDevice(const char* serial_number);

}  // namespace OXL
