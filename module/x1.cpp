// The one-camera unit X1 and its option records.
//
// X1_CaptureOptions and X1_CustomTransformOptions hold their record by value.
// Plain fields are read-write attributes; a field of record or enumeration
// type reads back as an object that refers into the record and keeps it
// alive. The four three-entry HDR arrays are reached only through accessors
// that test index and value. The transform matrix is write-only: SetTransform
// takes the first sixteen values of any array numpy makes float64, in the
// array's logical row-major order whatever its strides, and refuses an array
// of fewer than sixteen values with ValueError.
//
// X1 holds one copy of the library's handle. Every method is one library
// call made with the interpreter lock released; methods whose library call
// has out-parameters return a status tuple (the call's bool, then each
// out-value), with every out-value given a defined value before the call
// (an out-value without a prescribed start value is 0, a ROIRange all zeros). A
// path is a str or bytes; None reaches the library as a null pointer, which
// the library refuses. Capture2D() without arguments is served by the first
// overload, with the method's default record.
#include <pybind11/stl.h>

#include "OXL/X1.h"
#include "helpers.h"
#include "registration.h"
#include "unit_bindings.h"

namespace pyoxl {

void RegisterX1Options(py::module_& m) {
  using Options = OXL::X1::CaptureOptions;
  using TransformOptions = OXL::X1::CustomTransformOptions;

  py::class_<Options>(m, "X1_CaptureOptions")
      .def(py::init<>(), ReleaseGil())
      .def_readwrite("calc_normal", &Options::calc_normal)
      .def_readwrite("calc_normal_radius", &Options::calc_normal_radius)
      .def_readwrite("light_contrast_threshold", &Options::light_contrast_threshold)
      .def_readwrite("transform_to_camera", &Options::transform_to_camera)
      .def_readwrite("filter_range", &Options::filter_range)
      .def_readwrite("use_auto_noise_removal", &Options::use_auto_noise_removal)
      .def_readwrite("noise_removal_distance", &Options::noise_removal_distance)
      .def_readwrite("noise_removal_point_number", &Options::noise_removal_point_number)
      .def_readwrite("phase_filter_range", &Options::phase_filter_range)
      .def_readwrite("projector_brightness", &Options::projector_brightness)
      .def_readwrite("exposure_time_2d", &Options::exposure_time_2d)
      .def_readwrite("exposure_time_3d", &Options::exposure_time_3d)
      .def_readwrite("gain_2d", &Options::gain_2d)
      .def_readwrite("gain_3d", &Options::gain_3d)
      .def_readwrite("gamma_2d", &Options::gamma_2d)
      .def_readwrite("gamma_3d", &Options::gamma_3d)
      .def_readwrite("hdr_exposure_times", &Options::hdr_exposure_times)
      .def_readwrite("use_projector_capturing_2d_image", &Options::use_projector_capturing_2d_image)
      .def_readwrite("smoothness", &Options::smoothness)
      .def_readwrite("downsample_distance", &Options::downsample_distance)
      .def_readwrite("scan_times", &Options::scan_times)
      .def_readwrite("truncate_z_min", &Options::truncate_z_min)
      .def_readwrite("truncate_z_max", &Options::truncate_z_max)
      .def_readwrite("use_auto_bilateral_filter", &Options::use_auto_bilateral_filter)
      .def_readwrite("bilateral_filter_kernal_size", &Options::bilateral_filter_kernal_size)
      .def_readwrite("bilateral_filter_depth_sigma", &Options::bilateral_filter_depth_sigma)
      .def_readwrite("bilateral_filter_space_sigma", &Options::bilateral_filter_space_sigma)
      .def_readwrite("reflection_filter_threshold", &Options::reflection_filter_threshold)
      .def_readwrite("smooth_sigma", &Options::smooth_sigma)
      .def_readwrite("enable_2d_in_capture", &Options::enable_2d_in_capture)
      .def("GetHDRExposureTimeContent", HdrGetter(&Options::hdr_exposure_time_content), ReleaseGil())
      .def("SetHDRExposureTimeContent", HdrSetter(&Options::hdr_exposure_time_content, kHdrExposureTimeRange),
           ReleaseGil())
      .def("GetHDRGainContent", HdrGetter(&Options::hdr_gain_content), ReleaseGil())
      .def("SetHDRGainContent", HdrSetter(&Options::hdr_gain_content, kHdrGainRange), ReleaseGil())
      .def("GetHDRScanTimesContent", HdrGetter(&Options::hdr_scan_times_content), ReleaseGil())
      .def("SetHDRScanTimesContent", HdrSetter(&Options::hdr_scan_times_content, kX1HdrScanTimesRange), ReleaseGil())
      .def("GetHDRProjectorBrightnessContent", HdrGetter(&Options::hdr_projector_brightness_content), ReleaseGil())
      .def("SetHDRProjectorBrightnessContent",
           HdrSetter(&Options::hdr_projector_brightness_content, kHdrProjectorBrightnessRange), ReleaseGil())
      .def_readwrite("capture_mode", &Options::capture_mode)
      .def_readwrite("confidence_threshold", &Options::confidence_threshold)
      .def_readwrite("roi", &Options::roi);

  py::class_<TransformOptions>(m, "X1_CustomTransformOptions")
      .def(py::init<>(), ReleaseGil())
      .def_readwrite("coordinate_select", &TransformOptions::coordinate_select)
      // The buffer is requested and released with the lock held.
      .def("SetTransform", TransformSetter<TransformOptions>());
}

void RegisterX1(py::module_& m) {
  using OXL::X1;
  using Options = X1::CaptureOptions;
  // Each defaulted `opts` is its own default-constructed record, made into a
  // Python object here once and kept by its method.
  py::class_<X1>(m, "X1")
      .def(py::init<>(), ReleaseGil())
      .def_static("Create", &X1::Create, py::arg("device"), py::arg("camid") = OXL::CameraID_0, ReleaseGil())
      .def_static("Destroy", &X1::Destroy, ReleaseGil())
      .def("Open", &X1::Open, ReleaseGil())
      .def("IsOpen", &X1::IsOpen, ReleaseGil())
      .def("Close", &X1::Close, ReleaseGil())
      .def("IsValid", &X1::IsValid, ReleaseGil())
      .def("IsPhysicallyConnected", &X1::IsPhysicallyConnected, ReleaseGil())
      // The library reads a copy of the caller's record.
      .def("Capture", WithCopies(py::overload_cast<const Options&>(&X1::Capture)), ReleaseGil())
      .def("Capture", py::overload_cast<>(&X1::Capture), ReleaseGil())
      // The library reads the caller's record itself (a constant reference).
      .def("Capture2D", py::overload_cast<const Options&>(&X1::Capture2D), py::arg("opts") = Options(), ReleaseGil())
      .def("Capture2D", py::overload_cast<>(&X1::Capture2D), ReleaseGil())
      .def("SetBandwidth", &X1::SetBandwidth, ReleaseGil())
      .def("SetCustomTransformation", WithCopies(&X1::SetCustomTransformation), ReleaseGil())
      .def("GetCustomTransformation", StatusMethod(&X1::GetCustomTransformation, X1::CustomTransformOptions{}),
           ReleaseGil())
      .def("GetCameraResolution", StatusMethod(&X1::GetCameraResolution, OXL::Size{}), ReleaseGil())
      .def("GetProjectorTemperature", StatusMethod(&X1::GetProjectorTemperature, 0.0f), ReleaseGil())
      .def("GetImage", &X1::GetImage, ReleaseGil())
      .def("GetExposureTimeRange", StatusMethod(&X1::GetExposureTimeRange, 0, 0), ReleaseGil())
      .def("GetGainRange", StatusMethod(&X1::GetGainRange, 0.0f, 0.0f), ReleaseGil())
      .def("GetGammaRange", StatusMethod(&X1::GetGammaRange, 0.0f, 0.0f), ReleaseGil())
      .def("GetCameraTemperature", StatusMethod(&X1::GetCameraTemperature, 0.0f), ReleaseGil())
      .def("GetDepthMap", &X1::GetDepthMap, ReleaseGil())
      .def("GetPointMap", &X1::GetPointMap, ReleaseGil())
      .def("GetConfidenceMap", &X1::GetConfidenceMap, ReleaseGil())
      .def("SaveEncodedImagesData", &X1::SaveEncodedImagesData, ReleaseGil())
      .def("SetBalanceRatio", &X1::SetBalanceRatio, ReleaseGil())
      .def("GetBalanceRatio", StatusMethod(&X1::GetBalanceRatio, 0.0f), ReleaseGil())
      .def("GetBalanceRange", StatusMethod(&X1::GetBalanceRange, 0.0f, 0.0f), ReleaseGil())
      .def("AutoWhiteBalance", &X1::AutoWhiteBalance, ReleaseGil())
      .def("GetExtrinsicMatrix", StatusMethod(&X1::GetExtrinsicMatrix, IdentityFloats()), ReleaseGil())
      .def("GetIntrinsicParameters", StatusMethod(&X1::GetIntrinsicParameters, Floats<9>(), Floats<5>()),
           ReleaseGil())
      .def("SaveCaptureOptionParameters", &X1::SaveCaptureOptionParameters, ReleaseGil())
      .def("LoadCaptureOptionParameters", StatusMethod(&X1::LoadCaptureOptionParameters, Options{}), ReleaseGil())
      // `opts` and `roi` arrive as copies; the library's proposal comes back
      // in a new record, the caller's keeps its values.
      .def("GetAutoCaptureSetting", ProposalMethod(&X1::GetAutoCaptureSetting), py::arg("opts") = Options(),
           py::arg("roi") = OXL::ROI(), ReleaseGil())
      .def("GetAutoHdrCaptureSetting", ProposalMethod(&X1::GetAutoHdrCaptureSetting), py::arg("opts") = Options(),
           py::arg("roi") = OXL::ROI(), ReleaseGil())
      .def("GetAutoNoiseRemovalSetting", ProposalMethod(&X1::GetAutoNoiseRemovalSetting), ReleaseGil())
      .def("LoadSettingFromFile", &X1::LoadSettingFromFile, ReleaseGil())
      .def("SaveSettingToFile", &X1::SaveSettingToFile, ReleaseGil())
      .def("CheckRoi", &X1::CheckRoi, ReleaseGil())
      .def("AutoAdjustRoi", &X1::AutoAdjustRoi, ReleaseGil())
      .def("GetRoiRange", StatusMethod(&X1::GetRoiRange, OXL::ROIRange{}), ReleaseGil())
      .def("OpenProtectiveCover", &X1::OpenProtectiveCover, ReleaseGil())
      .def("CloseProtectiveCover", &X1::CloseProtectiveCover, ReleaseGil())
      .def("ResetProtectiveCover", &X1::ResetProtectiveCover, ReleaseGil())
      .def("OpenProtectiveCoverAsync", &X1::OpenProtectiveCoverAsync, ReleaseGil())
      .def("CloseProtectiveCoverAsync", &X1::CloseProtectiveCoverAsync, ReleaseGil())
      .def("GetProtectiveCoverStatus",
           StatusMethod(&X1::GetProtectiveCoverStatus, OXL::ProtectiveCoverStatus_Unknown), ReleaseGil());
}

}  // namespace pyoxl
