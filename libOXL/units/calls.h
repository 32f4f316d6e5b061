// The work of the library calls that the one- and two-camera units share,
// after the entry has recorded itself and found its unit. Each returns the
// call's result and sets the thread's last error (naming `call`) on failure.
#pragma once

#include <cmath>
#include <string>

#include "core/last_error.h"
#include "data/objects.h"
#include "units/capture.h"
#include "units/roi.h"
#include "units/settings_file.h"
#include "units/unit.h"

namespace oxl::units::calls {

// Checks the arguments of a call, works on the unit and turns problems into a false or empty
// result with an error message. Captures and automatic settings send the caller's options through
// CheckOptions, then Compose, then the capture or proposal function. The open flag, options,
// transform, bandwidth and results are accessed under unit.mutex, which these functions hold
// briefly and release before a capture starts. Automatic settings change only the caller's
// options; SaveCaptureOptions makes options the unit's own.
inline bool Fail(int code, const char* call, const std::string& why) {
  return core::Fail(false, code, std::string(call) + ": " + why);
}

// `name` is quoted in the message, so it should be the parameter name the caller of the library
// knows.
inline bool NullOut(const char* call, const char* name) {
  return Fail(core::kInvalidArgument, call, std::string("the out-value pointer \"") + name + "\" is null");
}

// ------------------------------------------------------------ lifecycle

inline bool Open(UnitBase& unit) {
  std::lock_guard lock(unit.mutex);
  unit.open = true;
  return true;
}

inline bool IsOpen(UnitBase& unit) {
  std::lock_guard lock(unit.mutex);
  return unit.open;
}

inline void Close(UnitBase& unit) {
  std::lock_guard lock(unit.mutex);
  unit.open = false;
  unit.scanning = false;  // a running fixed line scan ends with it
}

// Does not look at `open`: a unit that was closed, or not opened yet, can still count as
// connected.
inline bool IsPhysicallyConnected(UnitBase& unit) {
  std::lock_guard lock(unit.mutex);
  return !unit.ended && system::IsInitialized();
}

// ------------------------------------------------------------ captures

template <typename Unit, typename Options>
bool Capture(Unit& unit, const Options& options, const char* call) {
  if (auto problem = CheckOptions(unit, options, OptionUse::Capture3D)) return Report(*problem, call);
  decltype(unit.transform) transform;
  {
    // The lock covers only the copy. The capture works from that copy, so a transform set
    // meanwhile does not alter the settings already composed.
    std::lock_guard lock(unit.mutex);
    transform = unit.transform;
  }
  return Capture3D(unit, Compose(unit, options, transform), call);
}

template <typename Unit>
auto CurrentOptions(Unit& unit) {
  // The return type is a plain `auto`, so the caller gets a copy made while the lock is still
  // held, not a reference into the unit.
  std::lock_guard lock(unit.mutex);
  return unit.options;
}

template <typename Unit, typename Options>
bool Capture2DWith(Unit& unit, const Options& options, const std::vector<int>& cameras, const char* call) {
  if (auto problem = CheckOptions(unit, options, OptionUse::Capture2D)) return Report(*problem, call);
  decltype(unit.transform) transform;
  {
    std::lock_guard lock(unit.mutex);
    transform = unit.transform;
  }
  return Capture2D(unit, Compose(unit, options, transform), cameras, call);
}

// ------------------------------------------------------------ results

template <typename Handle>
Handle Result(UnitBase& unit, Handle Results::*member, bool (*alive)(const Handle&), const char* what,
              const char* call) {
  std::lock_guard lock(unit.mutex);
  // The member pointer picks which kind of result is read, so one body serves every handle type in
  // Results.
  const Handle handle = unit.results.*member;
  // A zero id means that no capture has filled this result. The comma expression below runs Fail
  // for its error message, discards its false and returns an empty handle.
  if (core::IdOf(handle).IsZero())
    return Fail(core::kDeviceState, call, std::string("there is no ") + what + " yet (capture first)"), Handle{};
  if (!alive(handle))
    return Fail(core::kDeviceState, call, std::string("the ") + what + " of the last capture was destroyed"), Handle{};
  return handle;
}

// Separate from Result because images sit in an array, one per slot. The slot is not checked here,
// so the caller must pass a valid index.
inline OXL::Image ImageResult(UnitBase& unit, int slot, const char* call) {
  std::lock_guard lock(unit.mutex);
  const OXL::Image handle = unit.results.images[slot];
  if (core::IdOf(handle).IsZero())
    return Fail(core::kDeviceState, call, "there is no image of this camera yet (capture first)"), OXL::Image{};
  if (!data::FindImage(handle))
    return Fail(core::kDeviceState, call, "the image of the last capture was destroyed"), OXL::Image{};
  return handle;
}

// These wrappers have the plain function signature that Result takes as its `alive` argument; each
// asks the object lookup whether the handle still leads to an object.
inline bool PointMapAlive(const OXL::PointMap& h) { return data::FindPointMap(h) != nullptr; }
inline bool DepthMapAlive(const OXL::DepthMap& h) { return data::FindDepthMap(h) != nullptr; }
inline bool ConfidenceMapAlive(const OXL::ConfidenceMap& h) { return data::FindConfidenceMap(h) != nullptr; }
inline bool CorrespondMapAlive(const OXL::CorrespondMap& h) { return data::FindCorrespondMap(h) != nullptr; }

// ------------------------------------------------------------ settings

inline bool SetBandwidth(UnitBase& unit, float mbps, const char* call) {
  // Written as a negated range test so that NaN is refused as well: each comparison with NaN is
  // false, and the negation makes that a failure.
  if (!(mbps >= kBandwidthMin && mbps <= unit.bandwidth_max))
    return Fail(core::kInvalidArgument, call,
                "the bandwidth " + std::to_string(mbps) + " MB/s is outside 1 to " +
                    std::to_string(static_cast<int>(unit.bandwidth_max)) + " MB/s");
  std::lock_guard lock(unit.mutex);
  unit.bandwidth = mbps;
  return true;
}

template <typename Unit, typename Transform>
bool SetCustomTransformation(Unit& unit, const Transform& transform, const char* call) {
  // Checked before the lock and the store, so a refused transform leaves the previous one in
  // force.
  if (auto problem = CheckTransform(unit, transform)) return Report(*problem, call);
  std::lock_guard lock(unit.mutex);
  unit.transform = transform;
  return true;
}

template <typename Unit, typename Transform>
bool GetCustomTransformation(Unit& unit, Transform& transform) {
  std::lock_guard lock(unit.mutex);
  transform = unit.transform;
  return true;
}

inline bool GetRange(float* min, float* max, float lo, float hi, const char* call) {
  // Both pointers are tested before either value is written, so a failing call changes neither.
  if (!min) return NullOut(call, "min");
  if (!max) return NullOut(call, "max");
  *min = lo;
  *max = hi;
  return true;
}

inline bool GetExposureTimeRange(int* min, int* max, const char* call) {
  if (!min) return NullOut(call, "min");
  if (!max) return NullOut(call, "max");
  *min = kExposureMinMs;
  *max = kExposureMaxMs;
  return true;
}

inline bool CameraTemperature(UnitBase& unit, int camera, OXL::CameraTempSelector part, float& celsius,
                              const char* call) {
  // An empty value is reported as an unknown part, and `celsius` is then left untouched.
  const auto value = unit.side->thermal.Camera(camera, part);
  if (!value)
    return Fail(core::kInvalidArgument, call,
                "part " + std::to_string(part) + " is not a CameraTempSelector member");
  celsius = static_cast<float>(*value);
  return true;
}

// Pose of camera `camera` relative to `from` (camera from `from`), row-major.
inline void WriteMatrix(const Eigen::Isometry3d& pose, float* matrix16) {
  // Eigen stores this matrix by columns, so the elements are copied one at a time to get rows. The
  // translation lands at indices 3, 7 and 11.
  const Eigen::Matrix4d m = pose.matrix();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) matrix16[4 * r + c] = static_cast<float>(m(r, c));
}

inline bool Intrinsics(const UnitBase& unit, int camera, float* camera_matrix9, float* distortion5,
                       const char* call) {
  // Both outputs are checked first, so the arrays are filled together or not at all. The caller
  // provides room for 9 and 5 floats.
  if (!camera_matrix9) return NullOut(call, "camera_matrix");
  if (!distortion5) return NullOut(call, "distortion");
  const auto& in = unit.rig.cameras.at(static_cast<std::size_t>(camera)).intrinsics;
  const auto k = in.CameraMatrix();
  const auto d = in.Distortion();
  for (int i = 0; i < 9; ++i) camera_matrix9[i] = static_cast<float>(k[static_cast<std::size_t>(i)]);
  for (int i = 0; i < 5; ++i) distortion5[i] = static_cast<float>(d[static_cast<std::size_t>(i)]);
  return true;
}

template <typename Unit, typename Options>
bool SaveCaptureOptions(Unit& unit, const Options& options, const char* call) {
  if (auto problem = CheckOptions(unit, options, OptionUse::Stored)) return Report(*problem, call);
  // Storing comes before the change in memory: if it throws, the unit keeps working with its
  // earlier options.
  StoreOptions(unit, options);
  std::lock_guard lock(unit.mutex);
  unit.options = options;  // the device works with what it keeps
  return true;
}

// ------------------------------------------------------------ automatic settings

template <typename Unit, typename Options>
bool AutoCaptureSetting(Unit& unit, Options& options, const OXL::ROI& roi, const char* call) {
  if (auto problem = CheckOptions(unit, options, OptionUse::Capture2D)) return Report(*problem, call);
  // A default transform is passed instead of the unit's own, so these proposals do not depend on
  // the custom transformation.
  camera::RenderSettings s = Compose(unit, options, decltype(unit.transform){});
  const auto three_d = ProposeExposure(unit, s, roi, true, call);
  if (!three_d) return false;
  // The options hold a single projector brightness for both modes. The 3D proposal fixes it, and
  // it must be in the settings before the 2D exposure is proposed, or that exposure would be
  // matched to another brightness.
  s.exposure_3d.brightness = three_d->brightness;
  s.exposure_2d.brightness = three_d->brightness;
  const auto two_d = ProposeExposure(unit, s, roi, false, call);
  if (!two_d) return false;
  // Reached only when both proposals succeeded, so a failure leaves the caller's options
  // unchanged.
  options.exposure_time_3d = three_d->exposure_ms;
  options.gain_3d = three_d->gain_db;
  options.projector_brightness = three_d->brightness;
  options.exposure_time_2d = two_d->exposure_ms;
  options.gain_2d = two_d->gain_db;
  return true;
}

template <typename Unit, typename Options>
bool AutoHdrCaptureSetting(Unit& unit, Options& options, const OXL::ROI& roi, int scan_max, const char* call) {
  if (auto problem = CheckOptions(unit, options, OptionUse::Capture2D)) return Report(*problem, call);
  const auto hdr = ProposeHdr(unit, Compose(unit, options, decltype(unit.transform){}), roi, call);
  if (!hdr) return false;
  options.hdr_exposure_times = hdr->count;
  // All three slots are filled even when fewer exposures are proposed; `hdr_exposure_times` holds
  // the proposed count.
  for (int i = 0; i < 3; ++i) {
    options.hdr_exposure_time_content[i] = hdr->exposure_ms[i];
    options.hdr_gain_content[i] = 0.0f;
    options.hdr_projector_brightness_content[i] = options.projector_brightness;
    // A scan count within 1 to scan_max is the caller's choice and stays. With scan_max 5, a 3 is
    // kept while 0 or 6 becomes 1.
    if (options.hdr_scan_times_content[i] < 1 || options.hdr_scan_times_content[i] > scan_max)
      options.hdr_scan_times_content[i] = 1;
  }
  // Integer division picks the middle exposure: index 1 for a count of 3 or 2, index 0 for a count
  // of 1.
  options.exposure_time_3d = hdr->exposure_ms[hdr->count / 2];
  return true;
}

template <typename Unit, typename Options>
bool AutoNoiseRemovalSetting(Unit& unit, Options& options, const char* call) {
  if (auto problem = CheckOptions(unit, options, OptionUse::Capture3D)) return Report(*problem, call);
  const auto proposal = ProposeNoiseRemoval(unit, Compose(unit, options, decltype(unit.transform){}), call);
  if (!proposal) return false;
  // The automatic mode is switched off together with writing the explicit distance and point
  // number.
  options.use_auto_noise_removal = false;
  options.noise_removal_distance = proposal->distance_mm;
  options.noise_removal_point_number = proposal->points;
  return true;
}

// ------------------------------------------------------------ region of interest

inline bool CheckRoi(const UnitBase& unit, const OXL::ROI& roi, const char* call) {
  if (auto problem = RoiProblem(roi, RoiRangeFor(unit.resolution)))
    return Fail(core::kInvalidArgument, call, *problem);
  return true;
}

// ------------------------------------------------------------ protective cover

inline ProtectiveCover* CoverOf(UnitBase& unit, bool must_be_open, const char* call) {
  // A missing cover is reported before a closed unit, whichever state the unit is in. The pointer
  // returned at the end is not owned by the caller; it belongs to unit.side.
  if (!unit.side->cover)
    return Fail(core::kNotSupported, call,
                "device " + unit.device->description.serial + " has no protective cover"),
           nullptr;
  // IsOpen takes the unit's mutex and releases it again, so the answer holds for that moment only.
  if (must_be_open && !IsOpen(unit)) return Fail(core::kDeviceState, call, "the unit is not open (call Open first)"), nullptr;
  return unit.side->cover.get();
}

// An empty `refusal` means success; otherwise its text becomes the error message.
inline bool CoverResult(std::optional<std::string> refusal, const char* call) {
  if (refusal) return Fail(core::kDeviceState, call, *refusal);
  return true;
}

}  // namespace oxl::units::calls
