// Enumerations of the camera library. All are unscoped with an unsigned
// 32-bit underlying type; a variable may hold any 32-bit value, member or not.
#pragma once

#include <cstdint>

namespace OXL {

// Each physical camera has its own bit, so a value can name a set: Both is 1 | 2 = 3. Left and
// Right are aliases of bits 0 and 1.
enum CameraID : std::uint32_t {
  CameraID_NONE = 0,
  CameraID_0 = 1,
  CameraID_1 = 2,
  CameraID_2 = 4,
  CameraID_3 = 8,
  CameraID_Left = CameraID_0,
  CameraID_Right = CameraID_1,
  CameraID_Both = CameraID_0 | CameraID_1,
  // Extra is bit 4, which Both (3) does not include.
  CameraID_Extra = CameraID_2,
};

enum PortType : std::uint32_t {
  PortType_NONE = 0,
  PortType_USB = 1,
  PortType_GIGE = 2,
};

// Zero selects a real entry here, so a zeroed variable does not mean "none".
enum CameraTempSelector : std::uint32_t {
  CameraTempSelector_Camera = 0,
  CameraTempSelector_CoreBoard = 1,
  CameraTempSelector_FpgaCore = 2,
  CameraTempSelector_Framegrabberboard = 3,
  CameraTempSelector_Sensor = 4,
  CameraTempSelector_SensorBoard = 5,
};

// One bit per colour, so values can be combined; BalanceSelector numbers blue differently (3, not
// 4), so the two must not be cast into each other.
enum ProjectorColor : std::uint32_t {
  ProjectorColor_None = 0,
  ProjectorColor_Red = 1,
  ProjectorColor_Green = 2,
  ProjectorColor_Blue = 4,
  ProjectorColor_White = 8,
};

// Consecutive numbers, not bits: Blue (3) equals Red | Green.
enum BalanceSelector : std::uint32_t {
  BalanceSelector_None = 0,
  BalanceSelector_Red = 1,
  BalanceSelector_Green = 2,
  BalanceSelector_Blue = 3,
};

enum NetworkType : std::uint32_t {
  NetworkType_DHCP = 0,
  NetworkType_STATIC = 1,
};

// The network-attached parts of a GigE unit.
enum NetworkDevice : std::uint32_t {
  NetworkDevice_LightMachine = 0,
  NetworkDevice_LeftCamera = 1,
  NetworkDevice_RightCamera = 2,
  NetworkDevice_ExtraCamera = 3,
};

enum SmoothnessLevel : std::uint32_t {
  SmoothnessLevel_Off = 0,
  SmoothnessLevel_Weak = 1,
  SmoothnessLevel_Normal = 2,
  SmoothnessLevel_Strong = 3,
};

// Single bits with no zero member; DeviceInfo casts 0 for an empty set. Fast | Ultra gives 5,
// which needs a cast back to CaptureMode.
enum CaptureMode : std::uint32_t {
  CaptureMode_Fast = 1,
  CaptureMode_Normal = 2,
  CaptureMode_Ultra = 4,
  CaptureMode_Robust = 8,
  CaptureMode_AntiInterReflection = 16,
  CaptureMode_SwingLineScan = 32,
  CaptureMode_FixedLineScan = 64,
  CaptureMode_LineArrayShift = 128,
};

// Compare with ==, since Open (3) shares bits with Closed and Closing.
enum ProtectiveCoverStatus : std::uint32_t {
  ProtectiveCoverStatus_Unknown = 0,
  ProtectiveCoverStatus_Closed = 1,
  ProtectiveCoverStatus_Closing = 2,
  ProtectiveCoverStatus_Open = 3,
  ProtectiveCoverStatus_Opening = 4,
};

}  // namespace OXL
