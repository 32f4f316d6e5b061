// Capture settings of the virtual cameras: from device options, noise and time.
#include <algorithm>
#include <cmath>

#include "camera/renderer.h"

namespace oxl::camera {

namespace {

// Factors relative to Normal, which is 1.0 for both: noise multiplies the depth sigma in
// DepthNoiseSigma, time multiplies the scan count in CaptureTimeFactor.
struct ModeTraits {
  double noise;
  double time;
};

ModeTraits Traits(OXL::CaptureMode mode) {
  switch (mode) {
    case OXL::CaptureMode_Fast: return {1.5, 0.5};
    case OXL::CaptureMode_Normal: return {1.0, 1.0};
    case OXL::CaptureMode_Ultra: return {0.6, 2.5};
    case OXL::CaptureMode_Robust: return {0.9, 1.6};
    case OXL::CaptureMode_AntiInterReflection: return {1.1, 2.0};
    case OXL::CaptureMode_SwingLineScan: return {0.7, 3.0};
    case OXL::CaptureMode_FixedLineScan: return {0.8, 1.0};
    case OXL::CaptureMode_LineArrayShift: return {0.8, 2.0};
  }
  return {1.0, 1.0};  // not a single mode: as Normal
}

Smoothness ToSmoothness(OXL::SmoothnessLevel level) {
  switch (level) {
    case OXL::SmoothnessLevel_Weak: return Smoothness::Weak;
    case OXL::SmoothnessLevel_Normal: return Smoothness::Normal;
    case OXL::SmoothnessLevel_Strong: return Smoothness::Strong;
    default: return Smoothness::Off;
  }
}

// A template because the X1 and X2 options are separate types that share these field names. It
// appends to hdr_3d, so `s` must be freshly constructed, as both callers ensure.
template <typename Options>
void CommonSettings(const Options& o, RenderSettings& s) {
  s.exposure_3d = {static_cast<double>(o.exposure_time_3d), o.gain_3d, o.gamma_3d, o.projector_brightness,
                   std::max(1, o.scan_times)};
  s.exposure_2d = {static_cast<double>(o.exposure_time_2d), o.gain_2d, o.gamma_2d, o.projector_brightness, 1};
  // At most three HDR exposures are taken, so a request for 5 yields 3 entries. A count of 0 or 1
  // leaves hdr_3d empty, and the noise and time functions below then fall back to exposure_3d.
  const int hdr = std::min(o.hdr_exposure_times, 3);
  if (hdr >= 2) {
    for (int i = 0; i < hdr; ++i)
      s.hdr_3d.push_back({static_cast<double>(o.hdr_exposure_time_content[i]), o.hdr_gain_content[i], o.gamma_3d,
                          o.hdr_projector_brightness_content[i], std::max(1, o.hdr_scan_times_content[i])});
  }
  s.projector_for_2d = o.use_projector_capturing_2d_image;
  s.capture_mode = o.capture_mode;
  s.calc_normals = o.calc_normal;
  // The cap is applied while the value is still unsigned; casting first could turn a huge radius
  // into a negative int that passes the limit.
  s.normal_radius = static_cast<int>(std::min<std::uint32_t>(o.calc_normal_radius, 1000));
  s.roi = o.roi;
  s.confidence_threshold = o.confidence_threshold;
  s.contrast_threshold = o.light_contrast_threshold;
  s.smoothness = ToSmoothness(o.smoothness);
  s.smooth_sigma = o.smooth_sigma;
  s.bilateral_kernel = std::clamp(o.bilateral_filter_kernal_size, 0, 31);
  s.bilateral_depth_sigma = o.bilateral_filter_depth_sigma;
  s.bilateral_space_sigma = o.bilateral_filter_space_sigma;
  // Sigmas of 0 (the automatic choice) are picked by the renderer from the
  // kernel and the noise level.
  s.downsample_distance = o.downsample_distance;
  s.auto_noise_removal = o.use_auto_noise_removal;
  s.noise_removal_distance = o.noise_removal_distance;
  s.noise_removal_points = o.noise_removal_point_number;
  s.enable_2d = o.enable_2d_in_capture;
}

}  // namespace

RenderSettings SettingsFromOptions(const OXL::X1::CaptureOptions& o, int camera_index) {
  RenderSettings s;
  CommonSettings(o, s);
  s.reference_camera = camera_index;
  s.coordinate_camera = -1;
  s.require_all_cameras = false;
  s.images_all_cameras = false;
  s.truncate_z_min = o.truncate_z_min;
  s.truncate_z_max = o.truncate_z_max;
  s.edge_removal_pixels = std::clamp(o.filter_range, 0, 16);
  return s;
}

RenderSettings SettingsFromOptions(const OXL::X2::CaptureOptions& o) {
  RenderSettings s;
  CommonSettings(o, s);
  s.reference_camera = 0;
  // Any value other than CameraID_1 selects camera 0.
  s.coordinate_camera = o.transform_to_camera == OXL::CameraID_1 ? 1 : 0;
  s.require_all_cameras = true;
  s.images_all_cameras = true;
  s.projector_colour = o.projector_color;
  s.edge_removal_pixels = std::clamp(o.edge_noise_reduction_threshold, 0, 16);
  return s;
}

// Sigma grows with the square of the range and falls with the square root of the scans. With
// noise_scale 1, 0.1 mm at 1 m, range 500 mm, Ultra and 4 scans: 0.1 * 0.25 * 0.6 / 2 = 0.0075 mm.
double DepthNoiseSigma(const Rig& rig, const RenderSettings& settings, double range_mm) {
  // Written as a negated comparison so that a NaN scale also gives zero noise, as zero and
  // negative scales do.
  if (!(settings.noise_scale > 0.0)) return 0.0;
  int scans = settings.exposure_3d.scan_times;
  if (settings.hdr_3d.size() >= 2) {
    // The HDR exposure with the fewest scans sets the noise: scan counts of 4, 2 and 3 count as 2.
    scans = settings.hdr_3d.front().scan_times;
    for (const auto& e : settings.hdr_3d) scans = std::min(scans, e.scan_times);
  }
  scans = std::max(1, scans);
  const double r = range_mm / 1000.0;
  return settings.noise_scale * rig.radiometry.noise_mm_at_1m * r * r * Traits(settings.capture_mode).noise /
         std::sqrt(static_cast<double>(scans));
}

// Unlike the noise, time adds up over the HDR exposures: scans of 1, 2 and 3 in Ultra give 2.5 * 6
// = 15, where one Normal scan is 1.
double CaptureTimeFactor(const RenderSettings& settings) {
  double scans = 0.0;
  if (settings.hdr_3d.size() >= 2) {
    for (const auto& e : settings.hdr_3d) scans += std::max(1, e.scan_times);
  } else {
    scans = std::max(1, settings.exposure_3d.scan_times);
  }
  return Traits(settings.capture_mode).time * scans;
}

}  // namespace oxl::camera
