// What the one- and two-camera units do with their cameras: option checks,
// render settings, captures and their results, the automatic settings, the
// white balance, the encoded images and the fixed line scan.
//
// Every function that can fail returns false (or nothing) with the calling
// thread's last error set; its message starts with the library call named
// by `call`.
//
// What the options mean on a virtual device:
// - Exposure, gain, gamma, projector brightness, scan times, HDR sets, the
//   capture mode, contrast and confidence thresholds, the region of
//   interest, truncation (X1), smoothness, bilateral filter, downsampling,
//   noise removal, normals, filter_range (X1) and
//   edge_noise_reduction_threshold (X2) as edge removal, projector colour
//   (X2), enable_2d_in_capture and use_projector_capturing_2d_image act on
//   the rendered results.
// - Frames: X1 points are in the camera's frame, or with transform_to_camera
//   false in the projector's; X2 points in the camera that
//   transform_to_camera names. A custom transformation replaces this: its
//   matrix maps points of the selected frame (the camera's, or for
//   CaliBoard the device frame, which is the virtual calibration board's).
// - Accepted, checked where they have a range, and stored, without an
//   effect on the virtual camera: phase_filter_range and
//   reflection_filter_threshold (no phase unwrapping or reflections to
//   filter), calc_normal_radius (normals are the surfaces' own),
//   use_auto_bilateral_filter (sigmas of 0 are always chosen
//   automatically), pointcloud_completion, correspond2d (two-camera
//   captures always give the correspondence map),
//   line_scanner_exposure_time_us, line_scanner_laser_position and
//   line_scanner_brightness_threshold.
// - Line scan: line_scanner_scan_time_ms is the sweep's duration;
//   line_scanner_min_distance / max_distance (mm, 0: none) limit z.
// - The link bandwidth lengthens the simulated capture time (when the
//   device description gives one) as the link narrows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OXL/X1.h"
#include "OXL/X2.h"
#include "camera/renderer.h"
#include "units/unit.h"

namespace oxl::units {

// Permitted ranges of the capture settings.
inline constexpr int kExposureMinMs = 3, kExposureMaxMs = 100;
inline constexpr float kGainMin = 0.0f, kGainMax = 20.0f;      // dB
inline constexpr float kGammaMin = 0.1f, kGammaMax = 4.0f;
inline constexpr float kBalanceMin = 0.1f, kBalanceMax = 16.0f;
inline constexpr float kBandwidthMin = 1.0f;                   // MB/s; the maximum is the link's
inline constexpr int kLineScanTimeMinMs = 10, kLineScanTimeMaxMs = 600000;

struct Problem {
  int code;
  std::string message;  // without the call name
};
using Check = std::optional<Problem>;

// Sets the thread's last error from a problem and returns false.
bool Report(const Problem& problem, const char* call);

// Option checks against the unit's device (ranges, capture modes, colours,
// cameras, the region of interest). A 3D capture refuses the line-scan mode;
// options to be stored accept every mode of the device; a 2D capture does
// not look at the mode.
enum class OptionUse { Capture3D, Capture2D, Stored };
Check CheckOptions(const UnitBase& unit, const OXL::X1::CaptureOptions& options, OptionUse use);
Check CheckOptions(const UnitBase& unit, const OXL::X2::CaptureOptions& options, OptionUse use);
Check CheckLineScanOptions(const UnitBase& unit, const OXL::X2::CaptureOptions& options);
Check CheckTransform(const UnitBase& unit, const OXL::X1::CustomTransformOptions& transform);
Check CheckTransform(const UnitBase& unit, const OXL::X2::CustomTransformOptions& transform);

// Render settings of a unit's capture: the options, then the coordinate
// frame of the points (transform_to_camera and the custom transformation).
camera::RenderSettings Compose(const UnitBase& unit, const OXL::X1::CaptureOptions& options,
                               const OXL::X1::CustomTransformOptions& transform);
camera::RenderSettings Compose(const UnitBase& unit, const OXL::X2::CaptureOptions& options,
                               const OXL::X2::CustomTransformOptions& transform);

// Refuses a unit that is ended, closed, scanning or (when `light` is true)
// behind a protective cover that is not open.
Check Ready(UnitBase& unit, bool light);

// A 3D capture (point map, depth, confidence, correspondence for two-camera
// units, the images when the settings ask for them, the pattern data).
bool Capture3D(UnitBase& unit, camera::RenderSettings settings, const char* call);
// A 2D capture of the given rig cameras.
bool Capture2D(UnitBase& unit, camera::RenderSettings settings, const std::vector<int>& cameras, const char* call);

// The exposure that brings the brightest part of the region (a quick render
// lit as the 3D or the 2D capture would be) to a good grey level, with the
// gain and projector brightness it needs.
struct ExposureProposal {
  int exposure_ms;
  float gain_db;
  int brightness;
};
std::optional<ExposureProposal> ProposeExposure(UnitBase& unit, camera::RenderSettings settings, OXL::ROI roi,
                                                bool for_3d, const char* call);

// HDR exposures (2 or 3, ascending) covering the dark and bright parts of the region.
struct HdrProposal {
  int count;
  int exposure_ms[3];
};
std::optional<HdrProposal> ProposeHdr(UnitBase& unit, camera::RenderSettings settings, OXL::ROI roi,
                                      const char* call);

// Manual noise removal from the point spacing of a quick capture.
struct NoiseProposal {
  double distance_mm;
  int points;
};
std::optional<NoiseProposal> ProposeNoiseRemoval(UnitBase& unit, camera::RenderSettings settings, const char* call);

// Grey-world white balance of the region over `frames` 2D renders of the
// unit's reference camera; stores the ratios in the unit.
bool AutoWhiteBalance(UnitBase& unit, camera::RenderSettings settings, int frames, OXL::ROI roi, const char* call);

// White balance (red, green, blue ratios) applied to `bytes` bytes of BGR
// pixels in place: each byte v of a channel with ratio g becomes
// min(255, v g + 1/2) in single precision, rounded down.
void ApplyBalance(const float (&balance)[3], std::uint8_t* pixels, std::size_t bytes);

// The pattern images of the last 3D capture as one multi-page TIFF.
bool SaveEncodedImages(UnitBase& unit, const char* path, const char* call);

// Fixed line scan of a two-camera unit.
bool StartLineScan(X2Unit& unit, const OXL::X2::CaptureOptions& options, const char* call);
// The unit's own line-scan map, brought up to date (a zero handle on failure).
OXL::PointMap LineScanMap(X2Unit& unit, const char* call);
// Copies the points swept so far into the caller's map.
bool FillLineScanMap(X2Unit& unit, const OXL::PointMap& map, const char* call);
bool StopLineScan(X2Unit& unit, const char* call);

// Calls `observer` from every capture of any unit after rendering and before
// the results are published, on the capturing thread (tests use it to hold a
// capture in flight). Pass an empty function to remove it.
void SetCaptureObserverForTesting(std::function<void(const UnitBase&)> observer);

}  // namespace oxl::units
