// What the library knows of a virtual device: its description (from the
// built-in set or the device file) and its live state while the library runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "OXL/Device.h"
#include "OXL/Enums.h"
#include "OXL/Types.h"

namespace oxl::camera {
class ReplaySource;
}

namespace oxl::system {

struct DeviceDescription {
  std::string serial;
  std::string name;
  std::string factory_date;  // "YYYY-MM-DD"
  std::string port;          // e.g. "usb:2-1", "gige:192.168.10.20"
  std::string firmware_version;
  std::string hardware_version;
  std::string mac_address;
  OXL::PortType port_type = OXL::PortType_NONE;
  OXL::CameraID cameras = OXL::CameraID_0;  // CameraID_Both on two-camera units
  int boardmodel = 0;
  bool support_x1 = true;
  bool support_x2 = false;
  bool support_protective_cover = false;
  bool support_extra = false;
  OXL::ProjectorColor projector_colors = OXL::ProjectorColor_Blue;
  bool colour_cameras = false;  // colour (BGR8) images, Mono8 otherwise
  OXL::CaptureMode capture_modes = OXL::CaptureMode_Normal;
  int working_distance_near_mm = 300;
  int working_distance_far_mm = 900;
  OXL::Size resolution{1280, 1024};
  std::string scene = "default";  // a built-in scene name, or the path of a scene JSON file
  double baseline_mm = 0.0;       // left-right camera distance of two-camera units
  double capture_time_ms = 0.0;   // simulated capture time; 0: as fast as possible
  bool firmware_match = true;
  nlohmann::json camera_model;    // further settings of the optical model (free form)
  // Recorded captures that the device serves instead of rendering its scene
  // (null: it renders); loaded when the device file is read.
  std::shared_ptr<const camera::ReplaySource> replay;
};

// A discovered device while the library runs. Shared by every Device handle
// of it and by the X1 and X2 units made from it.
struct VirtualDevice {
  DeviceDescription description;
  std::mutex mutex;  // guards the mutable state below
  struct NetworkSettings {
    OXL::NetworkType type = OXL::NetworkType_DHCP;
    std::string address, netmask, gateway;
    int mtu = 1500;
  } network[4];  // by OXL::NetworkDevice
};

// The live device of a handle; null (with the thread's last error set) for a
// zero, stale or foreign handle or when the library is not started.
std::shared_ptr<VirtualDevice> FindDevice(const OXL::Device& device);
// The same; the error message starts with `call` (e.g. "X1::Create").
std::shared_ptr<VirtualDevice> FindDevice(const OXL::Device& device, std::string_view call);

// Whether the handle names a live device, without touching the last error.
bool DeviceLives(const OXL::Device& device);

bool IsInitialized();

// The two built-in devices, used when no device file is named.
std::vector<DeviceDescription> BuiltInDevices();

}  // namespace oxl::system
