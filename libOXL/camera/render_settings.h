// Settings of a render: exposures, thresholds, filters, output frame, and
// the noise and time models of the capture modes.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "OXL/Enums.h"
#include "OXL/Types.h"
#include "OXL/X1.h"
#include "OXL/X2.h"
#include "camera/optics.h"

namespace oxl::camera {

struct Exposure {
  double exposure_ms = 11.0;
  double gain_db = 0.0;      // amplification 10^(gain_db / 20)
  double gamma = 1.0;        // 2D image out = 255 (in / 255)^(1 / gamma), then clipped at 255
  int brightness = 240;      // projector brightness 0..240
  int scan_times = 1;        // repeated scans averaged: noise / sqrt(n), time x n
};

enum class Smoothness { Off = 0, Weak = 1, Normal = 2, Strong = 3 };

// What a render does, in order:
// 1. Per pixel of the reference camera: the nearest surface. The projector
//    lights it unless it faces away, lies outside the projector's field or a
//    shape is in the way. A point is measured when it is lit, its incidence
//    to the camera is below Radiometry::max_incidence_deg, the pattern's
//    modulation (grey levels: exposure x amplification x brightness x
//    reflectance under the projector's colour x cos(incidence) x
//    (reference distance / distance)^2) reaches `contrast_threshold` (half
//    of it in Robust mode), and the bright level is below
//    Radiometry::saturation_limit x 255. With HDR, any exposure will do and
//    the most confident one counts. Confidence: m / (m + 24) x (0.25 + 0.75
//    cos(incidence)), times 255 / bright when the bright level clips; m the
//    clipped modulation. Below `confidence_threshold`: no point. Outside the
//    ROI: no point (the image stays whole). With `require_all_cameras`, the
//    other camera must see the point too.
// 2. Range noise along the pixel's ray: sigma = DepthNoiseSigma, from a
//    near-Gaussian deviate (a sum of four uniform bytes of a hash, scaled to
//    variance 1 and so bounded by +-3.47 sigma) keyed by seed and pixel, so
//    results do not depend on threads. Images get noise of noise_scale grey
//    levels.
// 3. Smoothness, then the bilateral filter (both edge-preserving, on depth
//    along the rays), edge removal, outlier removal.
// 4. Correspondence (points in camera 0's frame projected into camera 1).
// 5. The output transform (coordinate camera, then custom transform); depth
//    is the output z; truncation on the output z; downsampling by voxels of
//    the output frame (the first point of a cell in pixel order stays).
struct RenderSettings {
  int reference_camera = 0;    // camera whose pixel grid organises the maps (clamped to the rig)
  int coordinate_camera = -1;  // frame of the points; -1: reference camera
  bool require_all_cameras = false;  // a point must be seen by every camera (two-camera 3D)

  Exposure exposure_3d;
  Exposure exposure_2d;
  std::vector<Exposure> hdr_3d;  // two or more: HDR, exposures combined per pixel
  OXL::ProjectorColor projector_colour = OXL::ProjectorColor_White;  // the 3D pattern's light
  bool projector_for_2d = true;  // the projector (white) lights the 2D image
  OXL::CaptureMode capture_mode = OXL::CaptureMode_Normal;

  bool calc_normals = false;
  int normal_radius = 5;  // accepted; normals are the surfaces' own (exact)
  OXL::ROI roi{};         // width or height 0: whole image
  double truncate_z_min = -1e300, truncate_z_max = 1e300;
  double confidence_threshold = 0.0;
  int contrast_threshold = 3;  // least pattern modulation (grey levels)

  Smoothness smoothness = Smoothness::Off;  // 3x3 / 5x5 / 9x9 edge-preserving smoothing
  double smooth_sigma = 1.75;  // pixels, for Normal (Weak 0.6x, Strong 1.6x)
  int bilateral_kernel = 0;    // diameter in pixels; 0: off
  // Sigmas of 0: chosen from the noise level (depth) and the kernel (space).
  double bilateral_depth_sigma = 0.0, bilateral_space_sigma = 0.0;
  int edge_removal_pixels = 0;  // drop points this close to a depth jump; 0: off
  double downsample_distance = 0.0;  // voxel size; 0: off
  // Outlier removal. Automatic: a point needs two of its four direct
  // neighbours at a depth its surface could reach. Manual (distance > 0):
  // at least `noise_removal_points` points of a neighbourhood of up to 11x11
  // pixels within `noise_removal_distance` of it.
  bool auto_noise_removal = true;
  double noise_removal_distance = 0.0;
  int noise_removal_points = 40;

  Eigen::Matrix4d custom_transform = Eigen::Matrix4d::Identity();

  // 2D images: pixels on an edge of surface or print integrate their light
  // over 4 x 4 rays (anti-aliasing, render_antialias.cpp); else one ray
  // through the pixel's centre.
  bool antialias_2d = false;

  double noise_scale = 1.0;  // 0: exact geometry and images
  std::uint64_t seed = 1;

  bool enable_3d = true;
  bool enable_2d = true;            // render the reference camera's image
  bool images_all_cameras = false;  // also render the other camera's image (full frames only)
  bool correspondence = true;       // two-camera rigs, reference camera 0: fill the correspondence map
  bool keep_pattern_data = true;    // keep what EncodePatternImages needs
};

// Settings for a device's capture options. `camera_index`: X1's camera.
RenderSettings SettingsFromOptions(const OXL::X1::CaptureOptions& options, int camera_index);
RenderSettings SettingsFromOptions(const OXL::X2::CaptureOptions& options);

// Capture modes (noise factor, time factor): Fast (1.5, 0.5), Normal (1, 1),
// Ultra (0.6, 2.5), Robust (0.9, 1.6; half the contrast threshold),
// AntiInterReflection (1.1, 2), SwingLineScan (0.7, 3), FixedLineScan
// (0.8, 1), LineArrayShift (0.8, 2); any other value counts as Normal.
//
// Range noise sigma (mm) at `range_mm`: noise_scale x noise_mm_at_1m x
// (range / 1000 mm)^2 x mode noise factor / sqrt(scan times; the least of
// an HDR set). 0 when noise_scale is 0.
double DepthNoiseSigma(const Rig& rig, const RenderSettings& settings, double range_mm);
// Capture time relative to one Normal-mode scan: mode time factor x the
// scans taken (all exposures of an HDR set).
double CaptureTimeFactor(const RenderSettings& settings);

}  // namespace oxl::camera
