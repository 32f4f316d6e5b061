// Entries of the one-camera unit OXL::X1.
//
// Journal: every entry records "X1::<Member>" with these args ("unit" is the
// called handle as [slot, generation]; records are objects of all their
// fields, see units/records_json.h; enumeration values are integers):
//   X1::Create                   {"device": handle, "camera": int}
//   X1::Destroy                  {"unit"}
//   X1::Open, IsOpen, Close, IsValid, IsPhysicallyConnected          {"unit"}
//   X1::Capture                  {"unit", "options": record}  with options
//                                {"unit"}                     without options
//   X1::Capture2D                {"unit", "options": record}  with options
//                                {"unit"}                     without options
//   X1::SetBandwidth             {"unit", "megabytes_per_second": number}
//   X1::SetCustomTransformation  {"unit", "options": record}
//   X1::GetCustomTransformation  {"unit", "options": record as it came in}
//   X1::GetCameraResolution      {"unit", "size": record as it came in}
//   X1::GetProjectorTemperature  {"unit", "celsius": pointer}
//   X1::GetCameraTemperature     {"unit", "part": int, "celsius": pointer}
//   X1::GetExposureTimeRange, GetGainRange, GetGammaRange
//                                {"unit", "min": pointer, "max": pointer}
//   X1::GetImage, GetDepthMap, GetPointMap, GetConfidenceMap         {"unit"}
//   X1::SaveEncodedImagesData, LoadSettingFromFile, SaveSettingToFile
//                                {"unit", "path": text}
//   X1::SetBalanceRatio          {"unit", "channel": int, "ratio": number}
//   X1::GetBalanceRatio          {"unit", "channel": int, "ratio": pointer}
//   X1::GetBalanceRange          {"unit", "channel": int, "min": pointer, "max": pointer}
//   X1::AutoWhiteBalance         {"unit", "frames": int, "options": record, "roi": record}
//   X1::GetExtrinsicMatrix       {"unit", "matrix": 16 numbers as they came in (null: null pointer)}
//   X1::GetIntrinsicParameters   {"unit", "camera_matrix": 9 numbers, "distortion": 5 numbers (as they came in)}
//   X1::SaveCaptureOptionParameters, LoadCaptureOptionParameters,
//   X1::GetAutoNoiseRemovalSetting   {"unit", "options": record (as it came in)}
//   X1::GetAutoCaptureSetting, GetAutoHdrCaptureSetting
//                                {"unit", "options": record (as it came in), "roi": record}
//   X1::CheckRoi, AutoAdjustRoi  {"unit", "roi": record}
//   X1::GetRoiRange              {"unit", "range": pointer}
//   X1::OpenProtectiveCover, CloseProtectiveCover, ResetProtectiveCover,
//   X1::OpenProtectiveCoverAsync, CloseProtectiveCoverAsync          {"unit"}
//   X1::GetProtectiveCoverStatus {"unit", "status": int as it came in}
//
// Scripts: "return" is the result (bool; a handle as [slot, generation] for
// Create and the result getters; a ROI record for AutoAdjustRoi; any value
// for the void entries Close and Destroy, which then do nothing). "out"
// values by name: "options" (record fields; named fields only), "size",
// "celsius", "min", "max", "ratio", "matrix" (16 numbers), "camera_matrix"
// (9), "distortion" (5), "range" (ROIRange fields), "status" (int), and for
// Destroy "unit" (the handle written back into the caller's variable).
//
// Destroy leaves the caller's handle as it was: it is stale from then on.
#include "OXL/X1.h"

#include "core/handle_access.h"
#include "system/device_description.h"
#include "units/calls.h"
#include "units/entry.h"

namespace OXL {

using namespace oxl::units::entry;
namespace calls = oxl::units::calls;
namespace core = oxl::core;
namespace units = oxl::units;

namespace {
json Unit(const X1& x) { return {{"unit", H(x)}}; }
}  // namespace

X1 X1::Create(const Device& device, CameraID camera) {
  constexpr const char* kCall = "X1::Create";
  if (auto s = Hook(kCall, [&] { return json{{"device", H(device)}, {"camera", Enum(camera)}}; }))
    return ReturnHandle<X1>(*s);
  auto vd = oxl::system::FindDevice(device, kCall);
  if (!vd) return X1{};
  const auto& d = vd->description;
  if (!d.support_x1)
    return core::Fail(X1{}, core::kNotSupported, std::string(kCall) + ": device " + d.serial + " has no one-camera mode");
  int index = -1;
  if (camera == CameraID_0 && (d.cameras & CameraID_0)) index = 0;
  if (camera == CameraID_1 && (d.cameras & CameraID_1)) index = 1;
  if (index < 0)
    return core::Fail(X1{}, core::kInvalidArgument,
                      std::string(kCall) + ": camera " + std::to_string(camera) + " does not exist on device " + d.serial +
                          ((d.cameras & CameraID_1) ? " (use CameraID_0 or CameraID_1)" : " (use CameraID_0)"));
  units::EnsureShutdownHook();
  auto unit = units::MakeX1Unit(vd, camera, index, kCall);
  if (!unit) return X1{};
  const auto id = units::X1Units().Add(unit);
  if (id.IsZero()) return core::Fail(X1{}, core::kOutOfMemory, std::string(kCall) + ": too many units");
  if (!oxl::system::IsInitialized()) {  // the library stopped meanwhile
    units::X1Units().Remove(id);
    units::EndUnit(*unit);
    return core::Fail(X1{}, core::kNotInitialized, std::string(kCall) + ": the library is not started");
  }
  return core::MakeHandle<X1>(id);
}

void X1::Destroy(X1& unit) {
  constexpr const char* kCall = "X1::Destroy";
  if (auto s = Hook(kCall, [&] { return Unit(unit); })) {
    WriteHandle(Out(*s, "unit"), unit);
    return;
  }
  if (auto found = units::X1Units().Remove(core::IdOf(unit)))
    units::EndUnit(*found);
  else
    units::FindX1(unit, kCall);  // sets the reason
}

bool X1::Open() {
  constexpr const char* kCall = "X1::Open";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::Open(*u);
}

bool X1::IsOpen() {
  constexpr const char* kCall = "X1::IsOpen";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::IsOpen(*u);
}

void X1::Close() {
  constexpr const char* kCall = "X1::Close";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return;
  if (auto u = units::FindX1(*this, kCall)) calls::Close(*u);
}

bool X1::IsValid() {
  if (auto s = Hook("X1::IsValid", [&] { return Unit(*this); })) return ReturnBool(*s);
  return units::X1Units().Contains(core::IdOf(*this));
}

bool X1::IsPhysicallyConnected() {
  constexpr const char* kCall = "X1::IsPhysicallyConnected";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::IsPhysicallyConnected(*u);
}

bool X1::Capture(const CaptureOptions& options) {
  constexpr const char* kCall = "X1::Capture";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; }))
    return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::Capture(*u, options, kCall);
}

bool X1::Capture() {
  constexpr const char* kCall = "X1::Capture";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::Capture(*u, calls::CurrentOptions(*u), kCall);
}

bool X1::Capture2D(const CaptureOptions& options) {
  constexpr const char* kCall = "X1::Capture2D";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; }))
    return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::Capture2DWith(*u, options, {u->camera_index}, kCall);
}

bool X1::Capture2D() {
  constexpr const char* kCall = "X1::Capture2D";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::Capture2DWith(*u, calls::CurrentOptions(*u), {u->camera_index}, kCall);
}

bool X1::SetBandwidth(float megabytes_per_second) {
  constexpr const char* kCall = "X1::SetBandwidth";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"megabytes_per_second", static_cast<double>(megabytes_per_second)}};
      }))
    return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::SetBandwidth(*u, megabytes_per_second, kCall);
}

bool X1::SetCustomTransformation(const CustomTransformOptions& options) {
  constexpr const char* kCall = "X1::SetCustomTransformation";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; }))
    return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::SetCustomTransformation(*u, options, kCall);
}

bool X1::GetCustomTransformation(CustomTransformOptions& options) {
  constexpr const char* kCall = "X1::GetCustomTransformation";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; })) {
    WriteRecord(Out(*s, "options"), options);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  return u && calls::GetCustomTransformation(*u, options);
}

bool X1::GetCameraResolution(Size& size) {
  constexpr const char* kCall = "X1::GetCameraResolution";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"size", units::ToJson(size)}}; })) {
    WriteRecord(Out(*s, "size"), size);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  if (!u) return false;
  size = u->resolution;
  return true;
}

bool X1::GetProjectorTemperature(float& celsius) {
  constexpr const char* kCall = "X1::GetProjectorTemperature";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"celsius", P(&celsius)}}; })) {
    Write(Out(*s, "celsius"), celsius);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  if (!u) return false;
  celsius = static_cast<float>(u->side->thermal.Projector());
  return true;
}

Image X1::GetImage() {
  constexpr const char* kCall = "X1::GetImage";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnHandle<Image>(*s);
  auto u = units::FindX1(*this, kCall);
  return u ? calls::ImageResult(*u, 0, kCall) : Image{};
}

bool X1::GetExposureTimeRange(int* min_ms, int* max_ms) {
  constexpr const char* kCall = "X1::GetExposureTimeRange";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"min", P(min_ms)}, {"max", P(max_ms)}}; })) {
    WriteTo(Out(*s, "min"), min_ms);
    WriteTo(Out(*s, "max"), max_ms);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  return u && calls::GetExposureTimeRange(min_ms, max_ms, kCall);
}

bool X1::GetGainRange(float* min, float* max) {
  constexpr const char* kCall = "X1::GetGainRange";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"min", P(min)}, {"max", P(max)}}; })) {
    WriteTo(Out(*s, "min"), min);
    WriteTo(Out(*s, "max"), max);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  return u && calls::GetRange(min, max, units::kGainMin, units::kGainMax, kCall);
}

bool X1::GetGammaRange(float* min, float* max) {
  constexpr const char* kCall = "X1::GetGammaRange";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"min", P(min)}, {"max", P(max)}}; })) {
    WriteTo(Out(*s, "min"), min);
    WriteTo(Out(*s, "max"), max);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  return u && calls::GetRange(min, max, units::kGammaMin, units::kGammaMax, kCall);
}

bool X1::GetCameraTemperature(CameraTempSelector part, float& celsius) {
  constexpr const char* kCall = "X1::GetCameraTemperature";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"part", Enum(part)}, {"celsius", P(&celsius)}}; })) {
    Write(Out(*s, "celsius"), celsius);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  return u && calls::CameraTemperature(*u, u->camera_index, part, celsius, kCall);
}

DepthMap X1::GetDepthMap() {
  constexpr const char* kCall = "X1::GetDepthMap";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnHandle<DepthMap>(*s);
  auto u = units::FindX1(*this, kCall);
  return u ? calls::Result(*u, &units::Results::depth, &calls::DepthMapAlive, "depth map", kCall) : DepthMap{};
}

PointMap X1::GetPointMap() {
  constexpr const char* kCall = "X1::GetPointMap";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnHandle<PointMap>(*s);
  auto u = units::FindX1(*this, kCall);
  return u ? calls::Result(*u, &units::Results::points, &calls::PointMapAlive, "point map", kCall) : PointMap{};
}

ConfidenceMap X1::GetConfidenceMap() {
  constexpr const char* kCall = "X1::GetConfidenceMap";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnHandle<ConfidenceMap>(*s);
  auto u = units::FindX1(*this, kCall);
  return u ? calls::Result(*u, &units::Results::confidence, &calls::ConfidenceMapAlive, "confidence map", kCall)
           : ConfidenceMap{};
}

bool X1::SaveEncodedImagesData(const char* path) {
  constexpr const char* kCall = "X1::SaveEncodedImagesData";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"path", Text(path)}}; })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && units::SaveEncodedImages(*u, path, kCall);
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
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"channel", Enum(channel)}, {"ratio", static_cast<double>(ratio)}};
      }))
    return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  if (!u) return false;
  const int index = BalanceChannel(*u, channel, kCall);
  if (index < 0) return false;
  if (!(ratio >= units::kBalanceMin && ratio <= units::kBalanceMax))
    return calls::Fail(core::kInvalidArgument, kCall, "the ratio " + std::to_string(ratio) + " is outside 0.1 to 16");
  std::lock_guard lock(u->mutex);
  u->balance[index] = ratio;
  return true;
}

bool X1::GetBalanceRatio(BalanceSelector channel, float* ratio) {
  constexpr const char* kCall = "X1::GetBalanceRatio";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"channel", Enum(channel)}, {"ratio", P(ratio)}}; })) {
    WriteTo(Out(*s, "ratio"), ratio);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  if (!u) return false;
  if (!ratio) return calls::NullOut(kCall, "ratio");
  const int index = BalanceChannel(*u, channel, kCall);
  if (index < 0) return false;
  std::lock_guard lock(u->mutex);
  *ratio = u->balance[index];
  return true;
}

bool X1::GetBalanceRange(BalanceSelector channel, float* min, float* max) {
  constexpr const char* kCall = "X1::GetBalanceRange";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"channel", Enum(channel)}, {"min", P(min)}, {"max", P(max)}};
      })) {
    WriteTo(Out(*s, "min"), min);
    WriteTo(Out(*s, "max"), max);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  if (!u || BalanceChannel(*u, channel, kCall) < 0) return false;
  return calls::GetRange(min, max, units::kBalanceMin, units::kBalanceMax, kCall);
}

bool X1::AutoWhiteBalance(int frames, const CaptureOptions& options, const ROI& roi) {
  constexpr const char* kCall = "X1::AutoWhiteBalance";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"frames", frames}, {"options", units::ToJson(options)},
                    {"roi", units::ToJson(roi)}};
      }))
    return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  if (!u) return false;
  if (auto problem = units::CheckOptions(*u, options, units::OptionUse::Capture2D)) return units::Report(*problem, kCall);
  return units::AutoWhiteBalance(*u, units::Compose(*u, options, CustomTransformOptions{}), frames, roi, kCall);
}

bool X1::GetExtrinsicMatrix(float* matrix16) {
  constexpr const char* kCall = "X1::GetExtrinsicMatrix";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"matrix", Floats(matrix16, 16)}}; })) {
    WriteFloats(Out(*s, "matrix"), matrix16, 16);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  if (!u) return false;
  if (!matrix16) return calls::NullOut(kCall, "matrix");
  // Camera from projector.
  calls::WriteMatrix(u->rig.cameras[static_cast<std::size_t>(u->camera_index)].world_from_camera.inverse() *
                         u->rig.projector.world_from_projector,
                     matrix16);
  return true;
}

bool X1::GetIntrinsicParameters(float* camera_matrix9, float* distortion5) {
  constexpr const char* kCall = "X1::GetIntrinsicParameters";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"camera_matrix", Floats(camera_matrix9, 9)},
                    {"distortion", Floats(distortion5, 5)}};
      })) {
    WriteFloats(Out(*s, "camera_matrix"), camera_matrix9, 9);
    WriteFloats(Out(*s, "distortion"), distortion5, 5);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  return u && calls::Intrinsics(*u, u->camera_index, camera_matrix9, distortion5, kCall);
}

bool X1::SaveCaptureOptionParameters(const CaptureOptions& options) {
  constexpr const char* kCall = "X1::SaveCaptureOptionParameters";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; }))
    return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::SaveCaptureOptions(*u, options, kCall);
}

bool X1::LoadCaptureOptionParameters(CaptureOptions& options) {
  constexpr const char* kCall = "X1::LoadCaptureOptionParameters";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; })) {
    WriteRecord(Out(*s, "options"), options);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  if (!u) return false;
  options = units::StoredX1Options(*u).value_or(CaptureOptions{});
  return true;
}

bool X1::GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi) {
  constexpr const char* kCall = "X1::GetAutoCaptureSetting";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"options", units::ToJson(options)}, {"roi", units::ToJson(roi)}};
      })) {
    WriteRecord(Out(*s, "options"), options);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  return u && calls::AutoCaptureSetting(*u, options, roi, kCall);
}

bool X1::GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi) {
  constexpr const char* kCall = "X1::GetAutoHdrCaptureSetting";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"options", units::ToJson(options)}, {"roi", units::ToJson(roi)}};
      })) {
    WriteRecord(Out(*s, "options"), options);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  return u && calls::AutoHdrCaptureSetting(*u, options, roi, 4, kCall);
}

bool X1::GetAutoNoiseRemovalSetting(CaptureOptions& options) {
  constexpr const char* kCall = "X1::GetAutoNoiseRemovalSetting";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; })) {
    WriteRecord(Out(*s, "options"), options);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  return u && calls::AutoNoiseRemovalSetting(*u, options, kCall);
}

bool X1::LoadSettingFromFile(const char* path) {
  constexpr const char* kCall = "X1::LoadSettingFromFile";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"path", Text(path)}}; })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && units::LoadSettings(*u, path, kCall);
}

bool X1::SaveSettingToFile(const char* path) {
  constexpr const char* kCall = "X1::SaveSettingToFile";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"path", Text(path)}}; })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && units::SaveSettings(*u, path, kCall);
}

bool X1::CheckRoi(ROI roi) {
  constexpr const char* kCall = "X1::CheckRoi";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"roi", units::ToJson(roi)}}; })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  return u && calls::CheckRoi(*u, roi, kCall);
}

ROI X1::AutoAdjustRoi(ROI roi) {
  constexpr const char* kCall = "X1::AutoAdjustRoi";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"roi", units::ToJson(roi)}}; })) {
    ROI scripted{};
    WriteRecord(&s->at("return"), scripted);
    return scripted;
  }
  auto u = units::FindX1(*this, kCall);
  if (!u) return ROI{};
  return units::AdjustRoi(roi, units::RoiRangeFor(u->resolution));
}

bool X1::GetRoiRange(ROIRange& range) {
  constexpr const char* kCall = "X1::GetRoiRange";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"range", P(&range)}}; })) {
    WriteRecord(Out(*s, "range"), range);
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  if (!u) return false;
  range = units::RoiRangeFor(u->resolution);
  return true;
}

bool X1::OpenProtectiveCover() {
  constexpr const char* kCall = "X1::OpenProtectiveCover";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, true, kCall) : nullptr;
  return cover && calls::CoverResult(cover->Open(), kCall);
}

bool X1::CloseProtectiveCover() {
  constexpr const char* kCall = "X1::CloseProtectiveCover";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, true, kCall) : nullptr;
  return cover && calls::CoverResult(cover->Close(), kCall);
}

bool X1::ResetProtectiveCover() {
  constexpr const char* kCall = "X1::ResetProtectiveCover";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, true, kCall) : nullptr;
  if (!cover) return false;
  cover->Reset();
  return true;
}

bool X1::OpenProtectiveCoverAsync() {
  constexpr const char* kCall = "X1::OpenProtectiveCoverAsync";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, true, kCall) : nullptr;
  return cover && calls::CoverResult(cover->OpenAsync(), kCall);
}

bool X1::CloseProtectiveCoverAsync() {
  constexpr const char* kCall = "X1::CloseProtectiveCoverAsync";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX1(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, true, kCall) : nullptr;
  return cover && calls::CoverResult(cover->CloseAsync(), kCall);
}

bool X1::GetProtectiveCoverStatus(ProtectiveCoverStatus& status) {
  constexpr const char* kCall = "X1::GetProtectiveCoverStatus";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"status", Enum(status)}}; })) {
    if (const json* v = Out(*s, "status"); v && v->is_number_unsigned())
      status = static_cast<ProtectiveCoverStatus>(v->get<std::uint32_t>());
    return ReturnBool(*s);
  }
  auto u = units::FindX1(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, false, kCall) : nullptr;
  if (!cover) return false;
  status = cover->Status();
  return true;
}

}  // namespace OXL
