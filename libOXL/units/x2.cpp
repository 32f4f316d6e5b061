// Entries of the two-camera unit OXL::X2.
//
// The entries that X2 shares with X1 are written once in
// units/shared_entries.h (journal arguments and scripts are listed there).
// The entries of X2's own record "X2::<Member>" with these args ("unit" is
// the called handle as [slot, generation]; records are objects of all their
// fields; enumeration values are integers):
//   X2::Create                   {"device": handle}
//   X2::StartFixedLineScan       {"unit", "options": record}  with options
//                                {"unit"}                     without options
//   X2::GetFixedLineScanPointMap {"unit"}                     the form returning a map
//                                {"unit", "map": handle}      the form filling the caller's map
//   X2::StopFixedLineScan        {"unit"}
//   X2::Capture2D                {"unit", "camera": int, "options": record}  with options
//                                {"unit", "camera": int}                     without options
//   X2::GetImage                 {"unit", "camera": int}
//   X2::GetCorrespondMap         {"unit"}
//   X2::GetExtrinsicMatrix       {"unit", "camera": int, "matrix": 16 numbers as they came in}
//   X2::GetIntrinsicParameters   {"unit", "camera": int, "camera_matrix": 9 numbers, "distortion": 5 numbers}
//   X2::GetCameraTemperature     {"unit", "camera": int, "part": int, "celsius": pointer}
//
// Scripts: "return" is the result (bool; a handle as [slot, generation] for
// Create, GetImage, GetCorrespondMap and the map-returning
// GetFixedLineScanPointMap). "out" values by name: "map" (handle, the
// map-filling GetFixedLineScanPointMap), "matrix" (16 numbers),
// "camera_matrix" (9), "distortion" (5), "celsius".
#include "OXL/X2.h"

#include <vector>

#include "system/device_description.h"
#include "units/shared_entries.h"

namespace OXL {

using namespace oxl::units::entry;

OXL_UNIT_SHARED_ENTRIES(X2)

namespace {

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

// The journal arguments of an entry about one camera, with `more`.
json OfCamera(CameraID camera, json more = json::object()) {
  more["camera"] = Enum(camera);
  return more;
}

}  // namespace

X2 X2::Create(const Device& device) {
  constexpr const char* kCall = "X2::Create";
  return oxl::testing::Traced(kCall, [&]() -> X2 {
    if (auto s = Hook(kCall, [&] { return json{{"device", H(device)}}; })) return ScriptedResult<X2>(*s);
    auto vd = oxl::system::FindDevice(device, kCall);
    if (!vd) return X2{};
    if (!vd->description.support_x2)
      return core::Fail(X2{}, core::kNotSupported,
                        std::string(kCall) + ": device " + vd->description.serial + " has no two-camera mode");
    return X2Shared::Register(units::MakeX2Unit(vd, kCall), kCall);
  });
}

bool X2::StartFixedLineScan(const CaptureOptions& options) {
  constexpr const char* kCall = "X2::StartFixedLineScan";
  return Shell<bool>(
      kCall, *this, [&] { return json{{"options", units::ToJson(options)}}; }, NoOuts,
      [&](units::X2Unit& u) { return units::StartLineScan(u, options, kCall); });
}

bool X2::StartFixedLineScan() {
  constexpr const char* kCall = "X2::StartFixedLineScan";
  return Shell<bool>(kCall, *this, NoArgs, NoOuts,
                     [&](units::X2Unit& u) { return units::StartLineScan(u, calls::CurrentOptions(u), kCall); });
}

PointMap X2::GetFixedLineScanPointMap() {
  constexpr const char* kCall = "X2::GetFixedLineScanPointMap";
  return Shell<PointMap>(kCall, *this, NoArgs, NoOuts, [&](units::X2Unit& u) { return units::LineScanMap(u, kCall); });
}

bool X2::GetFixedLineScanPointMap(PointMap& map) {
  constexpr const char* kCall = "X2::GetFixedLineScanPointMap";
  return Shell<bool>(
      kCall, *this, [&] { return json{{"map", H(map)}}; }, [&](const json& s) { WriteHandle(Out(s, "map"), map); },
      [&](units::X2Unit& u) { return units::FillLineScanMap(u, map, kCall); });
}

bool X2::StopFixedLineScan() {
  constexpr const char* kCall = "X2::StopFixedLineScan";
  return Shell<bool>(kCall, *this, NoArgs, NoOuts, [&](units::X2Unit& u) { return units::StopLineScan(u, kCall); });
}

namespace {
// A 2D capture of one camera or both, with the options `options_of(unit)`
// gives; `args()` gives the journal arguments besides the camera.
template <typename Args, typename OptionsOf>
bool Capture2DOf(const X2& self, CameraID camera, Args&& args, OptionsOf&& options_of) {
  constexpr const char* kCall = "X2::Capture2D";
  return Shell<bool>(
      kCall, self, [&] { return OfCamera(camera, args()); }, NoOuts,
      [&](units::X2Unit& u) {
        const auto cameras = Cameras2D(camera, kCall);
        return !cameras.empty() && calls::Capture2DWith(u, options_of(u), cameras, kCall);
      });
}
}  // namespace

bool X2::Capture2D(CameraID camera, const CaptureOptions& options) {
  return Capture2DOf(
      *this, camera, [&] { return json{{"options", units::ToJson(options)}}; },
      [&](units::X2Unit&) -> const CaptureOptions& { return options; });
}

bool X2::Capture2D(CameraID camera) {
  return Capture2DOf(*this, camera, NoArgs, [](units::X2Unit& u) { return calls::CurrentOptions(u); });
}

Image X2::GetImage(CameraID camera) {
  constexpr const char* kCall = "X2::GetImage";
  return Shell<Image>(
      kCall, *this, [&] { return OfCamera(camera); }, NoOuts,
      [&](units::X2Unit& u) {
        const int index = CameraIndex(camera, kCall);
        return index < 0 ? Image{} : calls::ImageResult(u, index, kCall);
      });
}

CorrespondMap X2::GetCorrespondMap() {
  return X2Shared::Get("X2::GetCorrespondMap", *this, &units::Results::correspondence, &calls::CorrespondMapAlive,
                       "correspondence map");
}

bool X2::GetExtrinsicMatrix(CameraID camera, float* matrix16) {
  constexpr const char* kCall = "X2::GetExtrinsicMatrix";
  return Shell<bool>(
      kCall, *this, [&] { return OfCamera(camera, {{"matrix", Floats(matrix16, 16)}}); },
      [&](const json& s) { WriteFloats(Out(s, "matrix"), matrix16, 16); },
      [&](units::X2Unit& u) {
        const int index = CameraIndex(camera, kCall);
        if (index < 0) return false;
        if (!matrix16) return calls::NullOut(kCall, "matrix");
        // The camera's pose relative to the left camera (camera from left).
        calls::WriteMatrix(u.rig.cameras[static_cast<std::size_t>(index)].world_from_camera.inverse() *
                               u.rig.cameras[0].world_from_camera,
                           matrix16);
        return true;
      });
}

bool X2::GetIntrinsicParameters(CameraID camera, float* camera_matrix9, float* distortion5) {
  constexpr const char* kCall = "X2::GetIntrinsicParameters";
  return Shell<bool>(
      kCall, *this,
      [&] {
        return OfCamera(camera,
                        {{"camera_matrix", Floats(camera_matrix9, 9)}, {"distortion", Floats(distortion5, 5)}});
      },
      [&](const json& s) {
        WriteFloats(Out(s, "camera_matrix"), camera_matrix9, 9);
        WriteFloats(Out(s, "distortion"), distortion5, 5);
      },
      [&](units::X2Unit& u) {
        const int index = CameraIndex(camera, kCall);
        return index >= 0 && calls::Intrinsics(u, index, camera_matrix9, distortion5, kCall);
      });
}

bool X2::GetCameraTemperature(CameraID camera, CameraTempSelector part, float& celsius) {
  constexpr const char* kCall = "X2::GetCameraTemperature";
  return Shell<bool>(
      kCall, *this, [&] { return OfCamera(camera, {{"part", Enum(part)}, {"celsius", P(&celsius)}}); },
      [&](const json& s) { Write(Out(s, "celsius"), celsius); },
      [&](units::X2Unit& u) {
        const int index = CameraIndex(camera, kCall);
        return index >= 0 && calls::CameraTemperature(u, index, part, celsius, kCall);
      });
}

}  // namespace OXL
