// Two-camera unit: the projector together with its left and right cameras.
#pragma once

#include <cstdint>

#include "Device.h"
#include "Enums.h"
#include "Export.h"
#include "Handle.h"
#include "Image.h"
#include "Maps.h"
#include "PointMap.h"
#include "Types.h"

namespace OXL {

// A handle to a projector with two cameras. Like X1 it adds methods and option records but no data
// to detail::HandleWords, so it stays at 8 bytes. Create takes no camera; instead, calls that
// concern a single camera, such as Capture2D, GetImage and the calibration getters, name it with a
// CameraID each time. Besides the single captures there is a line scan with its own start, read
// and stop calls.
class OXL_API X2 : public detail::HandleWords {
 public:
  // A separate type from X1::CaptureOptions, with no conversion between them although many fields
  // share names and defaults. Field order differs as well, so copy settings field by field and not
  // as raw memory.
  struct CaptureOptions {
    // Here the field names a camera, whereas the X1 field of the same name is a bool.
    CameraID transform_to_camera = CameraID_0;
    std::int32_t projector_brightness = 240;
    bool calc_normal = false;
    std::uint32_t calc_normal_radius = 5;
    std::int32_t light_contrast_threshold = 3;
    std::int32_t edge_noise_reduction_threshold = 2;
    std::int32_t exposure_time_2d = 11;
    std::int32_t exposure_time_3d = 11;
    float gain_2d = 0.0f;
    float gain_3d = 0.0f;
    std::int32_t hdr_exposure_times = 0;
    std::int32_t hdr_exposure_time_content[3] = {11, 20, 50};
    float hdr_gain_content[3] = {0.0f, 0.0f, 0.0f};
    std::int32_t hdr_projector_brightness_content[3] = {240, 240, 240};
    float gamma_2d = 1.0f;
    float gamma_3d = 1.0f;
    ProjectorColor projector_color = ProjectorColor_Blue;
    bool use_projector_capturing_2d_image = true;
    SmoothnessLevel smoothness = SmoothnessLevel_Off;
    bool use_auto_noise_removal = true;
    double noise_removal_distance = 0.0;
    std::int32_t noise_removal_point_number = 40;
    double downsample_distance = 0.0;
    CaptureMode capture_mode = CaptureMode_Normal;
    double confidence_threshold = 0.0;
    std::int32_t scan_times = 1;
    std::int32_t hdr_scan_times_content[3] = {1, 1, 1};
    std::int32_t bilateral_filter_kernal_size = 0;
    double bilateral_filter_depth_sigma = 0.0;
    double bilateral_filter_space_sigma = 0.0;
    // The two line scanner times use different units: 1000 ms is one second, while 300 us is 0.3
    // ms.
    std::int32_t line_scanner_scan_time_ms = 1000;
    std::int32_t line_scanner_exposure_time_us = 300;
    std::int32_t line_scanner_min_distance = 0;
    std::int32_t line_scanner_max_distance = 0;
    bool correspond2d = false;
    // The unsigned 16-bit type holds 0 to 65535, so 32768 lies at mid-range; a larger integer
    // converted to it wraps modulo 65536, for example 65536 becomes 0.
    std::uint16_t line_scanner_laser_position = 32768;
    bool use_auto_bilateral_filter = true;
    std::int32_t reflection_filter_threshold = 0;
    double smooth_sigma = 1.75;
    ROI roi = {};
    bool enable_2d_in_capture = true;
    bool pointcloud_completion = false;
    std::int32_t line_scanner_brightness_threshold = 5;
  };

  struct CustomTransformOptions {
    // Left and right cameras have separate values here, which shifts CaliBoard to 3; in X1 the
    // value 3 is not defined and CaliBoard is 2.
    enum CoordinateSelect : std::uint32_t {
      CoordinateSelect_Disabled = 0,
      CoordinateSelect_CameraLeft = 1,
      CoordinateSelect_CameraRight = 2,
      CoordinateSelect_CaliBoard = 3,
      CoordinateSelect_CameraExtra = 4,
    };
    CoordinateSelect coordinate_select = CoordinateSelect_Disabled;
    // The identity, sixteen values, so a record left at its defaults describes no movement.
    double transform[16] = {1.0, 0.0, 0.0, 0.0,  //
                            0.0, 1.0, 0.0, 0.0,  //
                            0.0, 0.0, 1.0, 0.0,  //
                            0.0, 0.0, 0.0, 1.0};
  };

  static X2 Create(const Device& device);
  static void Destroy(X2& unit);

  bool Open();
  bool IsOpen();
  void Close();
  bool IsValid();
  bool IsPhysicallyConnected();

  bool Capture(const CaptureOptions& options);
  bool Capture();
  // Fixed line scan: start a sweep, read the point map built so far, stop.
  bool StartFixedLineScan(const CaptureOptions& options);
  bool StartFixedLineScan();
  PointMap GetFixedLineScanPointMap();
  // Unlike the overload that returns the map, this one reports success separately from the map
  // itself.
  bool GetFixedLineScanPointMap(PointMap& map);
  bool StopFixedLineScan();
  bool Capture2D(CameraID camera, const CaptureOptions& options);
  bool Capture2D(CameraID camera);

  bool SetBandwidth(float megabytes_per_second);
  bool SetCustomTransformation(const CustomTransformOptions& options);
  bool GetCustomTransformation(CustomTransformOptions& options);
  bool GetCameraResolution(Size& size);
  bool GetProjectorTemperature(float& celsius);
  Image GetImage(CameraID camera);
  PointMap GetPointMap();
  ConfidenceMap GetConfidenceMap();
  CorrespondMap GetCorrespondMap();
  bool SaveEncodedImagesData(const char* path);
  DepthMap GetDepthMap();

  bool AutoWhiteBalance(int frames, const CaptureOptions& options, const ROI& roi);
  // The camera comes first and the output last; matrix16 has to point to room for 16 floats, since
  // a bare pointer carries no length.
  bool GetExtrinsicMatrix(CameraID camera, float* matrix16);
  bool GetIntrinsicParameters(CameraID camera, float* camera_matrix9, float* distortion5);
  bool GetExposureTimeRange(int* min_ms, int* max_ms);
  bool GetGainRange(float* min, float* max);
  bool GetGammaRange(float* min, float* max);
  bool GetCameraTemperature(CameraID camera, CameraTempSelector part, float& celsius);

  bool SaveCaptureOptionParameters(const CaptureOptions& options);
  bool LoadCaptureOptionParameters(CaptureOptions& options);
  bool GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi);
  bool GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi);
  bool GetAutoNoiseRemovalSetting(CaptureOptions& options);
  bool LoadSettingFromFile(const char* path);
  bool SaveSettingToFile(const char* path);

  bool CheckRoi(ROI roi);
  ROI AutoAdjustRoi(ROI roi);
  bool GetRoiRange(ROIRange& range);

  bool OpenProtectiveCover();
  bool CloseProtectiveCover();
  bool ResetProtectiveCover();
  bool OpenProtectiveCoverAsync();
  bool CloseProtectiveCoverAsync();
  bool GetProtectiveCoverStatus(ProtectiveCoverStatus& status);
};

// Guards the handle size: a new data member here would break the build instead of silently
// changing what callers allocate.
static_assert(sizeof(X2) == 8);

}  // namespace OXL
