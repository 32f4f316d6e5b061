// Entries of the one-camera unit OXL::X1.
//
// The entries that X1 shares with X2 are written once in
// units/shared_entries.h (journal arguments and scripts are listed there).
// The entries of X1's own record "X1::<Member>" with these args ("unit" is
// the called handle as [slot, generation]; enumeration values are integers):
//   X1::Create                   {"device": handle, "camera": int}
//   X1::Capture2D                {"unit", "options": record}  with options
//                                {"unit"}                     without options
//   X1::GetImage                 {"unit"}
//   X1::GetCameraTemperature     {"unit", "part": int, "celsius": pointer}
//   X1::SetBalanceRatio          {"unit", "channel": int, "ratio": number}
//   X1::GetBalanceRatio          {"unit", "channel": int, "ratio": pointer}
//   X1::GetBalanceRange          {"unit", "channel": int, "min": pointer, "max": pointer}
//   X1::GetExtrinsicMatrix       {"unit", "matrix": 16 numbers as they came in (null: null pointer)}
//   X1::GetIntrinsicParameters   {"unit", "camera_matrix": 9 numbers, "distortion": 5 numbers (as they came in)}
//
// Scripts: "return" is the result (bool; a handle as [slot, generation] for
// Create and GetImage). "out" values by name: "celsius", "ratio", "min",
// "max", "matrix" (16 numbers), "camera_matrix" (9), "distortion" (5).
#include "OXL/X1.h"

#include "system/device_description.h"
#include "units/shared_entries.h"

namespace OXL {

using namespace oxl::units::entry;

OXL_UNIT_SHARED_ENTRIES(X1)

X1 X1::Create(const Device& device, CameraID camera) {
  constexpr const char* kCall = "X1::Create";
  return oxl::testing::Traced(kCall, [&]() -> X1 {
    if (auto s = Hook(kCall, [&] { return json{{"device", H(device)}, {"camera", Enum(camera)}}; }))
      return ScriptedResult<X1>(*s);
    auto vd = oxl::system::FindDevice(device, kCall);
    if (!vd) return X1{};
    const auto& d = vd->description;
    if (!d.support_x1)
      return core::Fail(X1{}, core::kNotSupported,
                        std::string(kCall) + ": device " + d.serial + " has no one-camera mode");
    int index = -1;
    if (camera == CameraID_0 && (d.cameras & CameraID_0)) index = 0;
    if (camera == CameraID_1 && (d.cameras & CameraID_1)) index = 1;
    if (index < 0)
      return core::Fail(X1{}, core::kInvalidArgument,
                        std::string(kCall) + ": camera " + std::to_string(camera) + " does not exist on device " +
                            d.serial + ((d.cameras & CameraID_1) ? " (use CameraID_0 or CameraID_1)" : " (use CameraID_0)"));
    return X1Shared::Register(units::MakeX1Unit(vd, camera, index, kCall), kCall);
  });
}

bool X1::Capture2D(const CaptureOptions& options) {
  constexpr const char* kCall = "X1::Capture2D";
  return Shell<bool>(
      kCall, *this, [&] { return json{{"options", units::ToJson(options)}}; }, NoOuts,
      [&](units::X1Unit& u) { return calls::Capture2DWith(u, options, {u.camera_index}, kCall); });
}

bool X1::Capture2D() {
  constexpr const char* kCall = "X1::Capture2D";
  return Shell<bool>(kCall, *this, NoArgs, NoOuts, [&](units::X1Unit& u) {
    return calls::Capture2DWith(u, calls::CurrentOptions(u), {u.camera_index}, kCall);
  });
}

Image X1::GetImage() {
  constexpr const char* kCall = "X1::GetImage";
  return Shell<Image>(kCall, *this, NoArgs, NoOuts, [&](units::X1Unit& u) { return calls::ImageResult(u, 0, kCall); });
}

bool X1::GetCameraTemperature(CameraTempSelector part, float& celsius) {
  constexpr const char* kCall = "X1::GetCameraTemperature";
  return Shell<bool>(
      kCall, *this, [&] { return json{{"part", Enum(part)}, {"celsius", P(&celsius)}}; },
      [&](const json& s) { Write(Out(s, "celsius"), celsius); },
      [&](units::X1Unit& u) { return calls::CameraTemperature(u, u.camera_index, part, celsius, kCall); });
}

namespace {
int BalanceIndex(BalanceSelector channel) {
  switch (channel) {
    case BalanceSelector_Red: return 0;
    case BalanceSelector_Green: return 1;
    case BalanceSelector_Blue: return 2;
    default: return -1;
  }
}

// The unit's colour check and channel index; -1 with the error set.
int BalanceChannel(units::X1Unit& u, BalanceSelector channel, const char* call) {
  if (!u.rig.colour)
    return calls::Fail(core::kNotSupported, call,
                       "device " + u.device->description.serial + " has monochrome cameras without white balance"),
           -1;
  const int index = BalanceIndex(channel);
  if (index < 0)
    return calls::Fail(core::kInvalidArgument, call,
                       "channel " + std::to_string(channel) + " is not Red, Green or Blue"),
           -1;
  return index;
}
}  // namespace

bool X1::SetBalanceRatio(BalanceSelector channel, float ratio) {
  constexpr const char* kCall = "X1::SetBalanceRatio";
  return Shell<bool>(
      kCall, *this, [&] { return json{{"channel", Enum(channel)}, {"ratio", static_cast<double>(ratio)}}; }, NoOuts,
      [&](units::X1Unit& u) {
        const int index = BalanceChannel(u, channel, kCall);
        if (index < 0) return false;
        if (!(ratio >= units::kBalanceMin && ratio <= units::kBalanceMax))
          return calls::Fail(core::kInvalidArgument, kCall,
                             "the ratio " + std::to_string(ratio) + " is outside 0.1 to 16");
        std::lock_guard lock(u.mutex);
        u.balance[index] = ratio;
        return true;
      });
}

bool X1::GetBalanceRatio(BalanceSelector channel, float* ratio) {
  constexpr const char* kCall = "X1::GetBalanceRatio";
  return Shell<bool>(
      kCall, *this, [&] { return json{{"channel", Enum(channel)}, {"ratio", P(ratio)}}; },
      [&](const json& s) { WriteTo(Out(s, "ratio"), ratio); },
      [&](units::X1Unit& u) {
        if (!ratio) return calls::NullOut(kCall, "ratio");
        const int index = BalanceChannel(u, channel, kCall);
        if (index < 0) return false;
        std::lock_guard lock(u.mutex);
        *ratio = u.balance[index];
        return true;
      });
}

bool X1::GetBalanceRange(BalanceSelector channel, float* min, float* max) {
  constexpr const char* kCall = "X1::GetBalanceRange";
  return Shell<bool>(
      kCall, *this, [&] { return json{{"channel", Enum(channel)}, {"min", P(min)}, {"max", P(max)}}; },
      [&](const json& s) {
        WriteTo(Out(s, "min"), min);
        WriteTo(Out(s, "max"), max);
      },
      [&](units::X1Unit& u) {
        return BalanceChannel(u, channel, kCall) >= 0 &&
               calls::GetRange(min, max, units::kBalanceMin, units::kBalanceMax, kCall);
      });
}

bool X1::GetExtrinsicMatrix(float* matrix16) {
  constexpr const char* kCall = "X1::GetExtrinsicMatrix";
  return Shell<bool>(
      kCall, *this, [&] { return json{{"matrix", Floats(matrix16, 16)}}; },
      [&](const json& s) { WriteFloats(Out(s, "matrix"), matrix16, 16); },
      [&](units::X1Unit& u) {
        if (!matrix16) return calls::NullOut(kCall, "matrix");
        // Camera from projector.
        calls::WriteMatrix(u.rig.cameras[static_cast<std::size_t>(u.camera_index)].world_from_camera.inverse() *
                               u.rig.projector.world_from_projector,
                           matrix16);
        return true;
      });
}

bool X1::GetIntrinsicParameters(float* camera_matrix9, float* distortion5) {
  constexpr const char* kCall = "X1::GetIntrinsicParameters";
  return Shell<bool>(
      kCall, *this,
      [&] { return json{{"camera_matrix", Floats(camera_matrix9, 9)}, {"distortion", Floats(distortion5, 5)}}; },
      [&](const json& s) {
        WriteFloats(Out(s, "camera_matrix"), camera_matrix9, 9);
        WriteFloats(Out(s, "distortion"), distortion5, 5);
      },
      [&](units::X1Unit& u) { return calls::Intrinsics(u, u.camera_index, camera_matrix9, distortion5, kCall); });
}

}  // namespace OXL
