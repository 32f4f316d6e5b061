// Entries of the two-camera unit OXL::X2.
//
// Journal: every entry records "X2::<Member>" with these args ("unit" is the
// called handle as [slot, generation]; records are objects of all their
// fields, see units/records_json.h; enumeration values are integers):
//   X2::Create                   {"device": handle}
//   X2::Destroy                  {"unit"}
//   X2::Open, IsOpen, Close, IsValid, IsPhysicallyConnected          {"unit"}
//   X2::Capture, StartFixedLineScan
//                                {"unit", "options": record}  with options
//                                {"unit"}                     without options
//   X2::GetFixedLineScanPointMap {"unit"}                     the form returning a map
//                                {"unit", "map": handle}      the form filling the caller's map
//   X2::StopFixedLineScan        {"unit"}
//   X2::Capture2D                {"unit", "camera": int, "options": record}  with options
//                                {"unit", "camera": int}                     without options
//   X2::SetBandwidth             {"unit", "megabytes_per_second": number}
//   X2::SetCustomTransformation  {"unit", "options": record}
//   X2::GetCustomTransformation  {"unit", "options": record as it came in}
//   X2::GetCameraResolution      {"unit", "size": record as it came in}
//   X2::GetProjectorTemperature  {"unit", "celsius": pointer}
//   X2::GetImage                 {"unit", "camera": int}
//   X2::GetPointMap, GetConfidenceMap, GetCorrespondMap, GetDepthMap {"unit"}
//   X2::SaveEncodedImagesData, LoadSettingFromFile, SaveSettingToFile
//                                {"unit", "path": text}
//   X2::AutoWhiteBalance         {"unit", "frames": int, "options": record, "roi": record}
//   X2::GetExtrinsicMatrix       {"unit", "camera": int, "matrix": 16 numbers as they came in}
//   X2::GetIntrinsicParameters   {"unit", "camera": int, "camera_matrix": 9 numbers, "distortion": 5 numbers}
//   X2::GetExposureTimeRange, GetGainRange, GetGammaRange
//                                {"unit", "min": pointer, "max": pointer}
//   X2::GetCameraTemperature     {"unit", "camera": int, "part": int, "celsius": pointer}
//   X2::SaveCaptureOptionParameters, LoadCaptureOptionParameters,
//   X2::GetAutoNoiseRemovalSetting   {"unit", "options": record (as it came in)}
//   X2::GetAutoCaptureSetting, GetAutoHdrCaptureSetting
//                                {"unit", "options": record (as it came in), "roi": record}
//   X2::CheckRoi, AutoAdjustRoi  {"unit", "roi": record}
//   X2::GetRoiRange              {"unit", "range": pointer}
//   X2::OpenProtectiveCover, CloseProtectiveCover, ResetProtectiveCover,
//   X2::OpenProtectiveCoverAsync, CloseProtectiveCoverAsync          {"unit"}
//   X2::GetProtectiveCoverStatus {"unit", "status": int as it came in}
//
// Scripts: "return" is the result (bool; a handle as [slot, generation] for
// Create, the result getters and the map-returning GetFixedLineScanPointMap;
// a ROI record for AutoAdjustRoi; any value for Close and Destroy, which then
// do nothing). "out" values by name: "options" (record fields; named fields
// only), "size", "celsius", "min", "max", "matrix" (16 numbers),
// "camera_matrix" (9), "distortion" (5), "range" (ROIRange fields), "status"
// (int), "map" (handle, the map-filling GetFixedLineScanPointMap) and for
// Destroy "unit" (the handle written back into the caller's variable).
//
// Destroy leaves the caller's handle as it was: it is stale from then on.
#include "OXL/X2.h"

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

json Unit(const X2& x) { return {{"unit", H(x)}}; }

// Rig index of one camera (-1 with the error set).
int CameraIndex(CameraID camera, const char* call) {
  if (camera == CameraID_Left) return 0;
  if (camera == CameraID_Right) return 1;
  if (camera == CameraID_Extra)
    return calls::Fail(core::kNotSupported, call, "the unit has no extra camera"), -1;
  return calls::Fail(core::kInvalidArgument, call,
                     "camera " + std::to_string(camera) + " is not CameraID_Left or CameraID_Right"),
         -1;
}

// The cameras of a 2D capture (empty with the error set).
std::vector<int> Cameras2D(CameraID camera, const char* call) {
  if (camera == CameraID_Both) return {0, 1};
  const int index = CameraIndex(camera, call);
  if (index < 0) return {};
  return {index};
}

}  // namespace

X2 X2::Create(const Device& device) {
  constexpr const char* kCall = "X2::Create";
  if (auto s = Hook(kCall, [&] { return json{{"device", H(device)}}; })) return ReturnHandle<X2>(*s);
  auto vd = oxl::system::FindDevice(device, kCall);
  if (!vd) return X2{};
  if (!vd->description.support_x2)
    return core::Fail(X2{}, core::kNotSupported,
                      std::string(kCall) + ": device " + vd->description.serial + " has no two-camera mode");
  units::EnsureShutdownHook();
  auto unit = units::MakeX2Unit(vd, kCall);
  if (!unit) return X2{};
  const auto id = units::X2Units().Add(unit);
  if (id.IsZero()) return core::Fail(X2{}, core::kOutOfMemory, std::string(kCall) + ": too many units");
  if (!oxl::system::IsInitialized()) {
    units::X2Units().Remove(id);
    units::EndUnit(*unit);
    return core::Fail(X2{}, core::kNotInitialized, std::string(kCall) + ": the library is not started");
  }
  return core::MakeHandle<X2>(id);
}

void X2::Destroy(X2& unit) {
  constexpr const char* kCall = "X2::Destroy";
  if (auto s = Hook(kCall, [&] { return Unit(unit); })) {
    WriteHandle(Out(*s, "unit"), unit);
    return;
  }
  if (auto found = units::X2Units().Remove(core::IdOf(unit)))
    units::EndUnit(*found);
  else
    units::FindX2(unit, kCall);  // sets the reason
}

bool X2::Open() {
  constexpr const char* kCall = "X2::Open";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && calls::Open(*u);
}

bool X2::IsOpen() {
  constexpr const char* kCall = "X2::IsOpen";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && calls::IsOpen(*u);
}

void X2::Close() {
  constexpr const char* kCall = "X2::Close";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return;
  if (auto u = units::FindX2(*this, kCall)) calls::Close(*u);
}

bool X2::IsValid() {
  if (auto s = Hook("X2::IsValid", [&] { return Unit(*this); })) return ReturnBool(*s);
  return units::X2Units().Contains(core::IdOf(*this));
}

bool X2::IsPhysicallyConnected() {
  constexpr const char* kCall = "X2::IsPhysicallyConnected";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && calls::IsPhysicallyConnected(*u);
}

bool X2::Capture(const CaptureOptions& options) {
  constexpr const char* kCall = "X2::Capture";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; }))
    return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && calls::Capture(*u, options, kCall);
}

bool X2::Capture() {
  constexpr const char* kCall = "X2::Capture";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && calls::Capture(*u, calls::CurrentOptions(*u), kCall);
}

bool X2::StartFixedLineScan(const CaptureOptions& options) {
  constexpr const char* kCall = "X2::StartFixedLineScan";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; }))
    return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && units::StartLineScan(*u, options, kCall);
}

bool X2::StartFixedLineScan() {
  constexpr const char* kCall = "X2::StartFixedLineScan";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && units::StartLineScan(*u, calls::CurrentOptions(*u), kCall);
}

PointMap X2::GetFixedLineScanPointMap() {
  constexpr const char* kCall = "X2::GetFixedLineScanPointMap";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnHandle<PointMap>(*s);
  auto u = units::FindX2(*this, kCall);
  return u ? units::LineScanMap(*u, kCall) : PointMap{};
}

bool X2::GetFixedLineScanPointMap(PointMap& map) {
  constexpr const char* kCall = "X2::GetFixedLineScanPointMap";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"map", H(map)}}; })) {
    WriteHandle(Out(*s, "map"), map);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  return u && units::FillLineScanMap(*u, map, kCall);
}

bool X2::StopFixedLineScan() {
  constexpr const char* kCall = "X2::StopFixedLineScan";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && units::StopLineScan(*u, kCall);
}

bool X2::Capture2D(CameraID camera, const CaptureOptions& options) {
  constexpr const char* kCall = "X2::Capture2D";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"camera", Enum(camera)}, {"options", units::ToJson(options)}};
      }))
    return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  if (!u) return false;
  const auto cameras = Cameras2D(camera, kCall);
  return !cameras.empty() && calls::Capture2DWith(*u, options, cameras, kCall);
}

bool X2::Capture2D(CameraID camera) {
  constexpr const char* kCall = "X2::Capture2D";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"camera", Enum(camera)}}; })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  if (!u) return false;
  const auto cameras = Cameras2D(camera, kCall);
  return !cameras.empty() && calls::Capture2DWith(*u, calls::CurrentOptions(*u), cameras, kCall);
}

bool X2::SetBandwidth(float megabytes_per_second) {
  constexpr const char* kCall = "X2::SetBandwidth";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"megabytes_per_second", static_cast<double>(megabytes_per_second)}};
      }))
    return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && calls::SetBandwidth(*u, megabytes_per_second, kCall);
}

bool X2::SetCustomTransformation(const CustomTransformOptions& options) {
  constexpr const char* kCall = "X2::SetCustomTransformation";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; }))
    return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && calls::SetCustomTransformation(*u, options, kCall);
}

bool X2::GetCustomTransformation(CustomTransformOptions& options) {
  constexpr const char* kCall = "X2::GetCustomTransformation";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; })) {
    WriteRecord(Out(*s, "options"), options);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  return u && calls::GetCustomTransformation(*u, options);
}

bool X2::GetCameraResolution(Size& size) {
  constexpr const char* kCall = "X2::GetCameraResolution";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"size", units::ToJson(size)}}; })) {
    WriteRecord(Out(*s, "size"), size);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  if (!u) return false;
  size = u->resolution;
  return true;
}

bool X2::GetProjectorTemperature(float& celsius) {
  constexpr const char* kCall = "X2::GetProjectorTemperature";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"celsius", P(&celsius)}}; })) {
    Write(Out(*s, "celsius"), celsius);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  if (!u) return false;
  celsius = static_cast<float>(u->side->thermal.Projector());
  return true;
}

Image X2::GetImage(CameraID camera) {
  constexpr const char* kCall = "X2::GetImage";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"camera", Enum(camera)}}; }))
    return ReturnHandle<Image>(*s);
  auto u = units::FindX2(*this, kCall);
  if (!u) return Image{};
  const int index = CameraIndex(camera, kCall);
  return index < 0 ? Image{} : calls::ImageResult(*u, index, kCall);
}

PointMap X2::GetPointMap() {
  constexpr const char* kCall = "X2::GetPointMap";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnHandle<PointMap>(*s);
  auto u = units::FindX2(*this, kCall);
  return u ? calls::Result(*u, &units::Results::points, &calls::PointMapAlive, "point map", kCall) : PointMap{};
}

ConfidenceMap X2::GetConfidenceMap() {
  constexpr const char* kCall = "X2::GetConfidenceMap";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnHandle<ConfidenceMap>(*s);
  auto u = units::FindX2(*this, kCall);
  return u ? calls::Result(*u, &units::Results::confidence, &calls::ConfidenceMapAlive, "confidence map", kCall)
           : ConfidenceMap{};
}

CorrespondMap X2::GetCorrespondMap() {
  constexpr const char* kCall = "X2::GetCorrespondMap";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnHandle<CorrespondMap>(*s);
  auto u = units::FindX2(*this, kCall);
  return u ? calls::Result(*u, &units::Results::correspondence, &calls::CorrespondMapAlive, "correspondence map",
                           kCall)
           : CorrespondMap{};
}

bool X2::SaveEncodedImagesData(const char* path) {
  constexpr const char* kCall = "X2::SaveEncodedImagesData";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"path", Text(path)}}; })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && units::SaveEncodedImages(*u, path, kCall);
}

DepthMap X2::GetDepthMap() {
  constexpr const char* kCall = "X2::GetDepthMap";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnHandle<DepthMap>(*s);
  auto u = units::FindX2(*this, kCall);
  return u ? calls::Result(*u, &units::Results::depth, &calls::DepthMapAlive, "depth map", kCall) : DepthMap{};
}

bool X2::AutoWhiteBalance(int frames, const CaptureOptions& options, const ROI& roi) {
  constexpr const char* kCall = "X2::AutoWhiteBalance";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"frames", frames}, {"options", units::ToJson(options)},
                    {"roi", units::ToJson(roi)}};
      }))
    return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  if (!u) return false;
  if (auto problem = units::CheckOptions(*u, options, units::OptionUse::Capture2D)) return units::Report(*problem, kCall);
  return units::AutoWhiteBalance(*u, units::Compose(*u, options, CustomTransformOptions{}), frames, roi, kCall);
}

bool X2::GetExtrinsicMatrix(CameraID camera, float* matrix16) {
  constexpr const char* kCall = "X2::GetExtrinsicMatrix";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"camera", Enum(camera)}, {"matrix", Floats(matrix16, 16)}};
      })) {
    WriteFloats(Out(*s, "matrix"), matrix16, 16);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  if (!u) return false;
  const int index = CameraIndex(camera, kCall);
  if (index < 0) return false;
  if (!matrix16) return calls::NullOut(kCall, "matrix");
  // The camera's pose relative to the left camera (camera from left).
  calls::WriteMatrix(u->rig.cameras[static_cast<std::size_t>(index)].world_from_camera.inverse() *
                         u->rig.cameras[0].world_from_camera,
                     matrix16);
  return true;
}

bool X2::GetIntrinsicParameters(CameraID camera, float* camera_matrix9, float* distortion5) {
  constexpr const char* kCall = "X2::GetIntrinsicParameters";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"camera", Enum(camera)}, {"camera_matrix", Floats(camera_matrix9, 9)},
                    {"distortion", Floats(distortion5, 5)}};
      })) {
    WriteFloats(Out(*s, "camera_matrix"), camera_matrix9, 9);
    WriteFloats(Out(*s, "distortion"), distortion5, 5);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  if (!u) return false;
  const int index = CameraIndex(camera, kCall);
  return index >= 0 && calls::Intrinsics(*u, index, camera_matrix9, distortion5, kCall);
}

bool X2::GetExposureTimeRange(int* min_ms, int* max_ms) {
  constexpr const char* kCall = "X2::GetExposureTimeRange";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"min", P(min_ms)}, {"max", P(max_ms)}}; })) {
    WriteTo(Out(*s, "min"), min_ms);
    WriteTo(Out(*s, "max"), max_ms);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  return u && calls::GetExposureTimeRange(min_ms, max_ms, kCall);
}

bool X2::GetGainRange(float* min, float* max) {
  constexpr const char* kCall = "X2::GetGainRange";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"min", P(min)}, {"max", P(max)}}; })) {
    WriteTo(Out(*s, "min"), min);
    WriteTo(Out(*s, "max"), max);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  return u && calls::GetRange(min, max, units::kGainMin, units::kGainMax, kCall);
}

bool X2::GetGammaRange(float* min, float* max) {
  constexpr const char* kCall = "X2::GetGammaRange";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"min", P(min)}, {"max", P(max)}}; })) {
    WriteTo(Out(*s, "min"), min);
    WriteTo(Out(*s, "max"), max);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  return u && calls::GetRange(min, max, units::kGammaMin, units::kGammaMax, kCall);
}

bool X2::GetCameraTemperature(CameraID camera, CameraTempSelector part, float& celsius) {
  constexpr const char* kCall = "X2::GetCameraTemperature";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"camera", Enum(camera)}, {"part", Enum(part)}, {"celsius", P(&celsius)}};
      })) {
    Write(Out(*s, "celsius"), celsius);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  if (!u) return false;
  const int index = CameraIndex(camera, kCall);
  return index >= 0 && calls::CameraTemperature(*u, index, part, celsius, kCall);
}

bool X2::SaveCaptureOptionParameters(const CaptureOptions& options) {
  constexpr const char* kCall = "X2::SaveCaptureOptionParameters";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; }))
    return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && calls::SaveCaptureOptions(*u, options, kCall);
}

bool X2::LoadCaptureOptionParameters(CaptureOptions& options) {
  constexpr const char* kCall = "X2::LoadCaptureOptionParameters";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; })) {
    WriteRecord(Out(*s, "options"), options);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  if (!u) return false;
  options = units::StoredX2Options(*u).value_or(CaptureOptions{});
  return true;
}

bool X2::GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi) {
  constexpr const char* kCall = "X2::GetAutoCaptureSetting";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"options", units::ToJson(options)}, {"roi", units::ToJson(roi)}};
      })) {
    WriteRecord(Out(*s, "options"), options);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  return u && calls::AutoCaptureSetting(*u, options, roi, kCall);
}

bool X2::GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi) {
  constexpr const char* kCall = "X2::GetAutoHdrCaptureSetting";
  if (auto s = Hook(kCall, [&] {
        return json{{"unit", H(*this)}, {"options", units::ToJson(options)}, {"roi", units::ToJson(roi)}};
      })) {
    WriteRecord(Out(*s, "options"), options);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  return u && calls::AutoHdrCaptureSetting(*u, options, roi, 8, kCall);
}

bool X2::GetAutoNoiseRemovalSetting(CaptureOptions& options) {
  constexpr const char* kCall = "X2::GetAutoNoiseRemovalSetting";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"options", units::ToJson(options)}}; })) {
    WriteRecord(Out(*s, "options"), options);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  return u && calls::AutoNoiseRemovalSetting(*u, options, kCall);
}

bool X2::LoadSettingFromFile(const char* path) {
  constexpr const char* kCall = "X2::LoadSettingFromFile";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"path", Text(path)}}; })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && units::LoadSettings(*u, path, kCall);
}

bool X2::SaveSettingToFile(const char* path) {
  constexpr const char* kCall = "X2::SaveSettingToFile";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"path", Text(path)}}; })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && units::SaveSettings(*u, path, kCall);
}

bool X2::CheckRoi(ROI roi) {
  constexpr const char* kCall = "X2::CheckRoi";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"roi", units::ToJson(roi)}}; })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  return u && calls::CheckRoi(*u, roi, kCall);
}

ROI X2::AutoAdjustRoi(ROI roi) {
  constexpr const char* kCall = "X2::AutoAdjustRoi";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"roi", units::ToJson(roi)}}; })) {
    ROI scripted{};
    WriteRecord(&s->at("return"), scripted);
    return scripted;
  }
  auto u = units::FindX2(*this, kCall);
  if (!u) return ROI{};
  return units::AdjustRoi(roi, units::RoiRangeFor(u->resolution));
}

bool X2::GetRoiRange(ROIRange& range) {
  constexpr const char* kCall = "X2::GetRoiRange";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"range", P(&range)}}; })) {
    WriteRecord(Out(*s, "range"), range);
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  if (!u) return false;
  range = units::RoiRangeFor(u->resolution);
  return true;
}

bool X2::OpenProtectiveCover() {
  constexpr const char* kCall = "X2::OpenProtectiveCover";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, true, kCall) : nullptr;
  return cover && calls::CoverResult(cover->Open(), kCall);
}

bool X2::CloseProtectiveCover() {
  constexpr const char* kCall = "X2::CloseProtectiveCover";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, true, kCall) : nullptr;
  return cover && calls::CoverResult(cover->Close(), kCall);
}

bool X2::ResetProtectiveCover() {
  constexpr const char* kCall = "X2::ResetProtectiveCover";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, true, kCall) : nullptr;
  if (!cover) return false;
  cover->Reset();
  return true;
}

bool X2::OpenProtectiveCoverAsync() {
  constexpr const char* kCall = "X2::OpenProtectiveCoverAsync";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, true, kCall) : nullptr;
  return cover && calls::CoverResult(cover->OpenAsync(), kCall);
}

bool X2::CloseProtectiveCoverAsync() {
  constexpr const char* kCall = "X2::CloseProtectiveCoverAsync";
  if (auto s = Hook(kCall, [&] { return Unit(*this); })) return ReturnBool(*s);
  auto u = units::FindX2(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, true, kCall) : nullptr;
  return cover && calls::CoverResult(cover->CloseAsync(), kCall);
}

bool X2::GetProtectiveCoverStatus(ProtectiveCoverStatus& status) {
  constexpr const char* kCall = "X2::GetProtectiveCoverStatus";
  if (auto s = Hook(kCall, [&] { return json{{"unit", H(*this)}, {"status", Enum(status)}}; })) {
    if (const json* v = Out(*s, "status"); v && v->is_number_unsigned())
      status = static_cast<ProtectiveCoverStatus>(v->get<std::uint32_t>());
    return ReturnBool(*s);
  }
  auto u = units::FindX2(*this, kCall);
  auto* cover = u ? calls::CoverOf(*u, false, kCall) : nullptr;
  if (!cover) return false;
  status = cover->Status();
  return true;
}

}  // namespace OXL
