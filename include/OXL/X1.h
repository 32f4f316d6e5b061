// One-camera unit: the projector driven together with one of the device's cameras.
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

// A handle to one projector-and-camera unit. The class adds methods and nested option records but
// no data, so its whole state is what detail::HandleWords holds, 8 bytes as asserted below. The
// camera is chosen once, in Create; no other method takes a CameraID. Settings go in through the
// two option records, and results come back as bool success flags, through reference or pointer
// arguments, or as returned image and map objects.
class OXL_API X1 : public detail::HandleWords {
 public:
  // Each field has a default, so a caller can declare the record and change only what it needs.
  // The record crosses the library boundary by reference: adding, removing or reordering fields
  // moves the offsets, and callers and library must then be rebuilt together.
  struct CaptureOptions {
    bool calc_normal = false;
    bool transform_to_camera = true;
    std::int32_t filter_range = 0;  // 0: phase filter off
    bool use_auto_noise_removal = true;
    double noise_removal_distance = 0.0;
    std::int32_t noise_removal_point_number = 40;
    std::int32_t light_contrast_threshold = 3;
    std::int32_t phase_filter_range = 0;
    std::int32_t exposure_time_2d = 11;
    std::int32_t exposure_time_3d = 11;
    std::int32_t projector_brightness = 240;
    float gain_2d = 0.0f;
    float gain_3d = 0.0f;
    std::int32_t hdr_exposure_times = 0;
    // The four hdr_*_content arrays all have three entries, so a change of length here has to be
    // made in the others too.
    std::int32_t hdr_exposure_time_content[3] = {11, 20, 50};
    float hdr_gain_content[3] = {0.0f, 0.0f, 0.0f};
    std::int32_t hdr_scan_times_content[3] = {1, 1, 1};
    std::int32_t hdr_projector_brightness_content[3] = {240, 240, 240};
    std::uint32_t calc_normal_radius = 5;
    float gamma_2d = 1.0f;
    float gamma_3d = 1.0f;
    bool use_projector_capturing_2d_image = true;
    SmoothnessLevel smoothness = SmoothnessLevel_Off;
    double downsample_distance = 0.0;
    CaptureMode capture_mode = CaptureMode_Normal;
    double confidence_threshold = 0.0;
    // The empty braces use ROI's own initialisers, giving x, y, width and height of 0.
    ROI roi = {};
    double truncate_z_min = -9999.0;
    double truncate_z_max = 9999.0;
    std::int32_t bilateral_filter_kernal_size = 0;
    double bilateral_filter_depth_sigma = 0.0;
    double bilateral_filter_space_sigma = 0.0;
    std::int32_t scan_times = 1;
    bool use_auto_bilateral_filter = true;
    std::int32_t reflection_filter_threshold = 0;
    double smooth_sigma = 1.75;
    bool enable_2d_in_capture = true;
  };

  struct CustomTransformOptions {
    // The numbers differ from those in X2: CaliBoard is 2 here but 3 there, so a stored or cast
    // number must not be carried from one class to the other.
    enum CoordinateSelect : std::uint32_t {
      CoordinateSelect_Disabled = 0,
      CoordinateSelect_Camera = 1,
      CoordinateSelect_CaliBoard = 2,
    };
    CoordinateSelect coordinate_select = CoordinateSelect_Disabled;
    // The default is the identity, which reads the same by rows and by columns, so it does not
    // show which order the elements take.
    double transform[16] = {1.0, 0.0, 0.0, 0.0,  //
                            0.0, 1.0, 0.0, 0.0,  //
                            0.0, 0.0, 1.0, 0.0,  //
                            0.0, 0.0, 0.0, 1.0};
  };

  static X1 Create(const Device& device, CameraID camera);
  // Ends the unit; the handle passed is left stale.
  static void Destroy(X1& unit);

  bool Open();
  bool IsOpen();
  void Close();
  bool IsValid();
  bool IsPhysicallyConnected();

  bool Capture(const CaptureOptions& options);
  bool Capture();
  bool Capture2D(const CaptureOptions& options);
  bool Capture2D();

  bool SetBandwidth(float megabytes_per_second);
  bool SetCustomTransformation(const CustomTransformOptions& options);
  bool GetCustomTransformation(CustomTransformOptions& options);
  bool GetCameraResolution(Size& size);
  bool GetProjectorTemperature(float& celsius);
  Image GetImage();
  bool GetExposureTimeRange(int* min_ms, int* max_ms);
  bool GetGainRange(float* min, float* max);
  bool GetGammaRange(float* min, float* max);
  bool GetCameraTemperature(CameraTempSelector part, float& celsius);
  DepthMap GetDepthMap();
  PointMap GetPointMap();
  ConfidenceMap GetConfidenceMap();
  // Writes the pattern images of the last capture to one multi-page TIFF.
  bool SaveEncodedImagesData(const char* path);

  bool SetBalanceRatio(BalanceSelector channel, float ratio);
  bool GetBalanceRatio(BalanceSelector channel, float* ratio);
  bool GetBalanceRange(BalanceSelector channel, float* min, float* max);
  bool AutoWhiteBalance(int frames, const CaptureOptions& options, const ROI& roi);

  // 4x4 row-major pose of the camera (camera from projector), 16 values.
  bool GetExtrinsicMatrix(float* matrix16);
  // 3x3 row-major camera matrix (9 values), then k1 k2 p1 p2 k3 (5 values).
  bool GetIntrinsicParameters(float* camera_matrix9, float* distortion5);

  bool SaveCaptureOptionParameters(const CaptureOptions& options);
  bool LoadCaptureOptionParameters(CaptureOptions& options);
  bool GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi);
  bool GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi);
  bool GetAutoNoiseRemovalSetting(CaptureOptions& options);
  bool LoadSettingFromFile(const char* path);
  bool SaveSettingToFile(const char* path);

  bool CheckRoi(ROI roi);
  // Takes the region by value and returns another, so the caller's copy stays as it was; CheckRoi
  // gives only a yes or no.
  ROI AutoAdjustRoi(ROI roi);
  bool GetRoiRange(ROIRange& range);

  bool OpenProtectiveCover();
  bool CloseProtectiveCover();
  bool ResetProtectiveCover();
  bool OpenProtectiveCoverAsync();
  bool CloseProtectiveCoverAsync();
  bool GetProtectiveCoverStatus(ProtectiveCoverStatus& status);
};

// Fails to build if a data member or a virtual method is added to the class and makes it larger
// than 8 bytes.
static_assert(sizeof(X1) == 8);

}  // namespace OXL
