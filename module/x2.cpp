// The two-camera unit X2 and its option records.
//
// X2_CaptureOptions and X2_CustomTransformOptions hold their record by value,
// as the X1 records do (x1.cpp), with the X2 record's own field set and
// registration order. Its HDR scan-times accessors take 1 to 8 and keep the
// interpreter lock; the other six accessors and the constructor release it.
//
// X2 holds one copy of the library's handle. Every method is one library
// call made with the interpreter lock released; status-tuple methods start
// every out-value from a defined value (the extrinsic and intrinsic buffers
// from zeros, an out-value without a prescribed start value from 0, a
// ROIRange from all zeros). Capture(opts) and StartFixedLineScan(opts) hand
// the library a copy of the caller's record, Capture2D(cid, opts) the
// caller's record itself. Capture2D(cid) is served by the first overload,
// with the method's default record. A path is a str or bytes; None reaches
// the library as a null pointer, which the library refuses.
#include <pybind11/stl.h>

#include "OXL/X2.h"
#include "helpers.h"
#include "registration.h"
#include "unit_bindings.h"

namespace pyoxl {

void RegisterX2Options(py::module_& m) {
  using Options = OXL::X2::CaptureOptions;
  using TransformOptions = OXL::X2::CustomTransformOptions;

  py::class_<Options>(m, "X2_CaptureOptions")
      .def(py::init<>(), ReleaseGil())
      .def_readwrite("transform_to_camera", &Options::transform_to_camera)
      .def_readwrite("projector_brightness", &Options::projector_brightness)
      .def_readwrite("calc_normal", &Options::calc_normal)
      .def_readwrite("calc_normal_radius", &Options::calc_normal_radius)
      .def_readwrite("light_contrast_threshold", &Options::light_contrast_threshold)
      .def_readwrite("edge_noise_reduction_threshold", &Options::edge_noise_reduction_threshold)
      .def_readwrite("use_auto_noise_removal", &Options::use_auto_noise_removal)
      .def_readwrite("noise_removal_distance", &Options::noise_removal_distance)
      .def_readwrite("noise_removal_point_number", &Options::noise_removal_point_number)
      .def_readwrite("exposure_time_2d", &Options::exposure_time_2d)
      .def_readwrite("exposure_time_3d", &Options::exposure_time_3d)
      .def_readwrite("gain_2d", &Options::gain_2d)
      .def_readwrite("gain_3d", &Options::gain_3d)
      .def_readwrite("hdr_exposure_times", &Options::hdr_exposure_times)
      .def_readwrite("use_projector_capturing_2d_image", &Options::use_projector_capturing_2d_image)
      .def_readwrite("correspond2d", &Options::correspond2d)
      .def_readwrite("smoothness", &Options::smoothness)
      .def_readwrite("downsample_distance", &Options::downsample_distance)
      .def_readwrite("scan_times", &Options::scan_times)
      .def_readwrite("use_auto_bilateral_filter", &Options::use_auto_bilateral_filter)
      .def_readwrite("bilateral_filter_kernal_size", &Options::bilateral_filter_kernal_size)
      .def_readwrite("bilateral_filter_depth_sigma", &Options::bilateral_filter_depth_sigma)
      .def_readwrite("bilateral_filter_space_sigma", &Options::bilateral_filter_space_sigma)
      .def_readwrite("line_scanner_scan_time_ms", &Options::line_scanner_scan_time_ms)
      .def_readwrite("line_scanner_exposure_time_us", &Options::line_scanner_exposure_time_us)
      .def_readwrite("line_scanner_min_distance", &Options::line_scanner_min_distance)
      .def_readwrite("line_scanner_max_distance", &Options::line_scanner_max_distance)
      .def_readwrite("line_scanner_laser_position", &Options::line_scanner_laser_position)
      .def_readwrite("line_scanner_brightness_threshold", &Options::line_scanner_brightness_threshold)
      .def_readwrite("reflection_filter_threshold", &Options::reflection_filter_threshold)
      .def_readwrite("smooth_sigma", &Options::smooth_sigma)
      .def_readwrite("roi", &Options::roi)
      .def_readwrite("enable_2d_in_capture", &Options::enable_2d_in_capture)
      .def_readwrite("pointcloud_completion", &Options::pointcloud_completion)
      .def("GetHDRExposureTimeContent", HdrGetter(&Options::hdr_exposure_time_content), ReleaseGil())
      .def("SetHDRExposureTimeContent", HdrSetter(&Options::hdr_exposure_time_content, kHdrExposureTimeRange),
           ReleaseGil())
      .def("GetHDRGainContent", HdrGetter(&Options::hdr_gain_content), ReleaseGil())
      .def("SetHDRGainContent", HdrSetter(&Options::hdr_gain_content, kHdrGainRange), ReleaseGil())
      .def("GetHDRProjectorBrightnessContent", HdrGetter(&Options::hdr_projector_brightness_content), ReleaseGil())
      .def("SetHDRProjectorBrightnessContent",
           HdrSetter(&Options::hdr_projector_brightness_content, kHdrProjectorBrightnessRange), ReleaseGil())
      // The scan-times pair keeps the interpreter lock.
      .def("SetHDRScanTimesContent", HdrSetter(&Options::hdr_scan_times_content, kX2HdrScanTimesRange))
      .def("GetHDRScanTimesContent", HdrGetter(&Options::hdr_scan_times_content))
      .def_readwrite("gamma_2d", &Options::gamma_2d)
      .def_readwrite("gamma_3d", &Options::gamma_3d)
      .def_readwrite("projector_color", &Options::projector_color)
      .def_readwrite("capture_mode", &Options::capture_mode)
      .def_readwrite("confidence_threshold", &Options::confidence_threshold);

  py::class_<TransformOptions>(m, "X2_CustomTransformOptions")
      .def(py::init<>(), ReleaseGil())
      .def_readwrite("coordinate_select", &TransformOptions::coordinate_select)
      .def("SetTransform", TransformSetter<TransformOptions>());
}

void RegisterX2(py::module_& m) {
  using OXL::X2;
  using Options = X2::CaptureOptions;
  // Each defaulted `opts` is its own record with every default, made into a
  // Python object here once and kept by its method.
  py::class_<X2>(m, "X2")
      .def(py::init<>(), ReleaseGil())
      .def_static("Create", &X2::Create, py::arg("device"), ReleaseGil())
      .def_static("Destroy", &X2::Destroy, ReleaseGil())
      .def("Open", &X2::Open, ReleaseGil())
      .def("IsOpen", &X2::IsOpen, ReleaseGil())
      .def("Close", &X2::Close, ReleaseGil())
      .def("IsValid", &X2::IsValid, ReleaseGil())
      .def("IsPhysicallyConnected", &X2::IsPhysicallyConnected, ReleaseGil())
      .def("Capture", WithCopies(py::overload_cast<const Options&>(&X2::Capture)), ReleaseGil())
      .def("Capture", py::overload_cast<>(&X2::Capture), ReleaseGil())
      .def("StartFixedLineScan", WithCopies(py::overload_cast<const Options&>(&X2::StartFixedLineScan)), ReleaseGil())
      .def("StartFixedLineScan", py::overload_cast<>(&X2::StartFixedLineScan), ReleaseGil())
      .def("GetFixedLineScanPointMap", py::overload_cast<>(&X2::GetFixedLineScanPointMap), ReleaseGil())
      // The library fills the caller's own point map.
      .def("GetFixedLineScanPointMap", py::overload_cast<OXL::PointMap&>(&X2::GetFixedLineScanPointMap), ReleaseGil())
      .def("StopFixedLineScan", &X2::StopFixedLineScan, ReleaseGil())
      // The library reads the caller's record itself (a constant reference).
      .def("Capture2D", py::overload_cast<OXL::CameraID, const Options&>(&X2::Capture2D), py::arg("cid"),
           py::arg("opts") = Options(), ReleaseGil())
      .def("Capture2D", py::overload_cast<OXL::CameraID>(&X2::Capture2D), py::arg("cid"), ReleaseGil())
      .def("SetBandwidth", &X2::SetBandwidth, ReleaseGil())
      .def("SetCustomTransformation", WithCopies(&X2::SetCustomTransformation), ReleaseGil())
      .def("GetCustomTransformation", StatusMethod(&X2::GetCustomTransformation, X2::CustomTransformOptions{}),
           ReleaseGil())
      .def("GetCameraResolution", StatusMethod(&X2::GetCameraResolution, OXL::Size{}), ReleaseGil())
      .def("GetProjectorTemperature", StatusMethod(&X2::GetProjectorTemperature, 0.0f), ReleaseGil())
      .def("GetImage", &X2::GetImage, ReleaseGil())
      .def("GetPointMap", &X2::GetPointMap, ReleaseGil())
      .def("GetConfidenceMap", &X2::GetConfidenceMap, ReleaseGil())
      .def("GetCorrespondMap", &X2::GetCorrespondMap, ReleaseGil())
      .def("SaveEncodedImagesData", &X2::SaveEncodedImagesData, ReleaseGil())
      .def("GetDepthMap", &X2::GetDepthMap, ReleaseGil())
      .def("AutoWhiteBalance", &X2::AutoWhiteBalance, ReleaseGil())
      .def("GetExtrinsicMatrix", StatusMethod(&X2::GetExtrinsicMatrix, Floats<16>()), ReleaseGil())
      .def("GetIntrinsicParameters", StatusMethod(&X2::GetIntrinsicParameters, Floats<9>(), Floats<5>()),
           ReleaseGil())
      .def("GetExposureTimeRange", StatusMethod(&X2::GetExposureTimeRange, 0, 0), ReleaseGil())
      .def("GetGainRange", StatusMethod(&X2::GetGainRange, 0.0f, 0.0f), ReleaseGil())
      .def("GetGammaRange", StatusMethod(&X2::GetGammaRange, 0.0f, 0.0f), ReleaseGil())
      .def("GetCameraTemperature", StatusMethod(&X2::GetCameraTemperature, 0.0f), ReleaseGil())
      .def("SaveCaptureOptionParameters", &X2::SaveCaptureOptionParameters, ReleaseGil())
      .def("LoadCaptureOptionParameters", StatusMethod(&X2::LoadCaptureOptionParameters, Options{}), ReleaseGil())
      .def("GetAutoCaptureSetting", ProposalMethod(&X2::GetAutoCaptureSetting), py::arg("opts") = Options(),
           py::arg("roi") = OXL::ROI(), ReleaseGil())
      .def("GetAutoHdrCaptureSetting", ProposalMethod(&X2::GetAutoHdrCaptureSetting), py::arg("opts") = Options(),
           py::arg("roi") = OXL::ROI(), ReleaseGil())
      .def("GetAutoNoiseRemovalSetting", ProposalMethod(&X2::GetAutoNoiseRemovalSetting), ReleaseGil())
      .def("LoadSettingFromFile", &X2::LoadSettingFromFile, ReleaseGil())
      .def("SaveSettingToFile", &X2::SaveSettingToFile, ReleaseGil())
      .def("CheckRoi", &X2::CheckRoi, ReleaseGil())
      .def("AutoAdjustRoi", &X2::AutoAdjustRoi, ReleaseGil())
      .def("GetRoiRange", StatusMethod(&X2::GetRoiRange, OXL::ROIRange{}), ReleaseGil())
      .def("OpenProtectiveCover", &X2::OpenProtectiveCover, ReleaseGil())
      .def("CloseProtectiveCover", &X2::CloseProtectiveCover, ReleaseGil())
      .def("ResetProtectiveCover", &X2::ResetProtectiveCover, ReleaseGil())
      .def("OpenProtectiveCoverAsync", &X2::OpenProtectiveCoverAsync, ReleaseGil())
      .def("CloseProtectiveCoverAsync", &X2::CloseProtectiveCoverAsync, ReleaseGil())
      .def("GetProtectiveCoverStatus",
           StatusMethod(&X2::GetProtectiveCoverStatus, OXL::ProtectiveCoverStatus_Unknown), ReleaseGil());
}

}  // namespace pyoxl
