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
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "OXL/X1.h"
#include "helpers.h"
#include "registration.h"

namespace pyoxl {

namespace {

using Options = OXL::X1::CaptureOptions;
using TransformOptions = OXL::X1::CustomTransformOptions;

// True when `index`, taken as an unsigned number, names one of the three
// HDR entries (a negative index never does).
bool HdrIndexOk(std::int32_t index) { return static_cast<std::uint32_t>(index) <= 2; }

template <typename T>
bool InClosedRange(T value, T low, T high) {
  return value >= low && value <= high;  // false for NaN
}

// The first sixteen values of a float64 array in its logical row-major
// order, whatever its strides. Needs the interpreter lock (buffer request
// and release). An array of fewer than sixteen values is refused.
std::array<double, 16> FirstSixteen(const py::array_t<double, py::array::forcecast>& arr) {
  const py::buffer_info info = arr.request();
  if (info.size < 16)
    throw py::value_error("SetTransform: the array holds " + std::to_string(info.size) +
                          " values; a transform needs 16 (a 4x4 matrix)");
  std::array<double, 16> values{};
  const auto* base = static_cast<const char*>(info.ptr);
  std::vector<py::ssize_t> index(static_cast<std::size_t>(info.ndim), 0);
  for (double& value : values) {
    py::ssize_t offset = 0;
    for (py::ssize_t d = 0; d < info.ndim; ++d) offset += index[d] * info.strides[d];
    std::memcpy(&value, base + offset, sizeof(double));
    for (py::ssize_t d = info.ndim; d-- > 0;) {  // next index, last axis fastest
      if (++index[d] < info.shape[d]) break;
      index[d] = 0;
    }
  }
  return values;
}

}  // namespace

void RegisterX1Options(py::module_& m) {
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
      .def(
          "GetHDRExposureTimeContent",
          [](const Options& o, std::int32_t index) -> std::int32_t {
            return HdrIndexOk(index) ? o.hdr_exposure_time_content[index] : -1;
          },
          ReleaseGil())
      .def(
          "SetHDRExposureTimeContent",
          [](Options& o, std::int32_t index, std::int32_t value) {
            if (!HdrIndexOk(index) || !InClosedRange(value, 3, 100)) return false;
            o.hdr_exposure_time_content[index] = value;
            return true;
          },
          ReleaseGil())
      .def(
          "GetHDRGainContent",
          [](const Options& o, std::int32_t index) -> float {
            return HdrIndexOk(index) ? o.hdr_gain_content[index] : -1.0f;
          },
          ReleaseGil())
      .def(
          "SetHDRGainContent",
          [](Options& o, std::int32_t index, float value) {
            if (!HdrIndexOk(index) || !InClosedRange(value, 0.0f, 20.0f)) return false;
            o.hdr_gain_content[index] = value;
            return true;
          },
          ReleaseGil())
      .def(
          "GetHDRScanTimesContent",
          [](const Options& o, std::int32_t index) -> std::int32_t {
            return HdrIndexOk(index) ? o.hdr_scan_times_content[index] : -1;
          },
          ReleaseGil())
      .def(
          "SetHDRScanTimesContent",
          [](Options& o, std::int32_t index, std::int32_t value) {
            if (!HdrIndexOk(index) || !InClosedRange(value, 2, 4)) return false;
            o.hdr_scan_times_content[index] = value;
            return true;
          },
          ReleaseGil())
      .def(
          "GetHDRProjectorBrightnessContent",
          [](const Options& o, std::int32_t index) -> std::int32_t {
            return HdrIndexOk(index) ? o.hdr_projector_brightness_content[index] : -1;
          },
          ReleaseGil())
      .def(
          "SetHDRProjectorBrightnessContent",
          [](Options& o, std::int32_t index, std::int32_t value) {
            if (!HdrIndexOk(index) || !InClosedRange(value, 1, 240)) return false;
            o.hdr_projector_brightness_content[index] = value;
            return true;
          },
          ReleaseGil())
      .def_readwrite("capture_mode", &Options::capture_mode)
      .def_readwrite("confidence_threshold", &Options::confidence_threshold)
      .def_readwrite("roi", &Options::roi);

  py::class_<TransformOptions>(m, "X1_CustomTransformOptions")
      .def(py::init<>(), ReleaseGil())
      .def_readwrite("coordinate_select", &TransformOptions::coordinate_select)
      // The buffer is requested and released with the lock held; the values
      // are taken in the array's logical row-major order (a transposed or
      // strided view gives its elements as numpy lists them).
      .def("SetTransform", [](TransformOptions& o, const py::array_t<double, py::array::forcecast>& arr) {
        const std::array<double, 16> values = FirstSixteen(arr);
        std::memcpy(o.transform, values.data(), sizeof o.transform);
      });
}

void RegisterX1(py::module_& m) {
  using OXL::X1;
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
      .def("Capture", [](X1& unit, Options opts) { return unit.Capture(opts); }, ReleaseGil())
      .def("Capture", static_cast<bool (X1::*)()>(&X1::Capture), ReleaseGil())
      // The library reads the caller's record itself (a constant reference).
      .def("Capture2D", static_cast<bool (X1::*)(const Options&)>(&X1::Capture2D), py::arg("opts") = Options(),
           ReleaseGil())
      .def("Capture2D", static_cast<bool (X1::*)()>(&X1::Capture2D), ReleaseGil())
      .def("SetBandwidth", &X1::SetBandwidth, ReleaseGil())
      .def(
          "SetCustomTransformation", [](X1& unit, TransformOptions opts) { return unit.SetCustomTransformation(opts); },
          ReleaseGil())
      .def(
          "GetCustomTransformation",
          [](X1& unit) {
            TransformOptions opts{};
            const bool ok = unit.GetCustomTransformation(opts);
            return std::make_tuple(ok, opts);
          },
          ReleaseGil())
      .def(
          "GetCameraResolution",
          [](X1& unit) {
            OXL::Size size{};
            const bool ok = unit.GetCameraResolution(size);
            return std::make_tuple(ok, size);
          },
          ReleaseGil())
      .def(
          "GetProjectorTemperature",
          [](X1& unit) {
            float celsius = 0.0f;
            const bool ok = unit.GetProjectorTemperature(celsius);
            return std::make_tuple(ok, celsius);
          },
          ReleaseGil())
      .def("GetImage", &X1::GetImage, ReleaseGil())
      .def(
          "GetExposureTimeRange",
          [](X1& unit) {
            int low = 0, high = 0;
            const bool ok = unit.GetExposureTimeRange(&low, &high);
            return std::make_tuple(ok, low, high);
          },
          ReleaseGil())
      .def(
          "GetGainRange",
          [](X1& unit) {
            float low = 0.0f, high = 0.0f;
            const bool ok = unit.GetGainRange(&low, &high);
            return std::make_tuple(ok, low, high);
          },
          ReleaseGil())
      .def(
          "GetGammaRange",
          [](X1& unit) {
            float low = 0.0f, high = 0.0f;
            const bool ok = unit.GetGammaRange(&low, &high);
            return std::make_tuple(ok, low, high);
          },
          ReleaseGil())
      .def(
          "GetCameraTemperature",
          [](X1& unit, OXL::CameraTempSelector part) {
            float celsius = 0.0f;
            const bool ok = unit.GetCameraTemperature(part, celsius);
            return std::make_tuple(ok, celsius);
          },
          ReleaseGil())
      .def("GetDepthMap", &X1::GetDepthMap, ReleaseGil())
      .def("GetPointMap", &X1::GetPointMap, ReleaseGil())
      .def("GetConfidenceMap", &X1::GetConfidenceMap, ReleaseGil())
      .def("SaveEncodedImagesData", &X1::SaveEncodedImagesData, ReleaseGil())
      .def("SetBalanceRatio", &X1::SetBalanceRatio, ReleaseGil())
      .def(
          "GetBalanceRatio",
          [](X1& unit, OXL::BalanceSelector channel) {
            float ratio = 0.0f;
            const bool ok = unit.GetBalanceRatio(channel, &ratio);
            return std::make_tuple(ok, ratio);
          },
          ReleaseGil())
      .def(
          "GetBalanceRange",
          [](X1& unit, OXL::BalanceSelector channel) {
            float low = 0.0f, high = 0.0f;
            const bool ok = unit.GetBalanceRange(channel, &low, &high);
            return std::make_tuple(ok, low, high);
          },
          ReleaseGil())
      .def("AutoWhiteBalance", &X1::AutoWhiteBalance, ReleaseGil())
      .def(
          "GetExtrinsicMatrix",
          [](X1& unit) {
            std::array<float, 16> matrix{};
            matrix[0] = matrix[5] = matrix[10] = matrix[15] = 1.0f;
            const bool ok = unit.GetExtrinsicMatrix(matrix.data());
            return std::make_tuple(ok, matrix);
          },
          ReleaseGil())
      .def(
          "GetIntrinsicParameters",
          [](X1& unit) {
            std::array<float, 9> camera_matrix{};
            std::array<float, 5> distortion{};
            const bool ok = unit.GetIntrinsicParameters(camera_matrix.data(), distortion.data());
            return std::make_tuple(ok, camera_matrix, distortion);
          },
          ReleaseGil())
      .def("SaveCaptureOptionParameters", &X1::SaveCaptureOptionParameters, ReleaseGil())
      .def(
          "LoadCaptureOptionParameters",
          [](X1& unit) {
            Options opts{};
            const bool ok = unit.LoadCaptureOptionParameters(opts);
            return std::make_tuple(ok, opts);
          },
          ReleaseGil())
      // `opts` and `roi` arrive as copies; the library's proposal comes back
      // in a new record, the caller's keeps its values.
      .def(
          "GetAutoCaptureSetting",
          [](X1& unit, Options opts, OXL::ROI roi) {
            const bool ok = unit.GetAutoCaptureSetting(opts, roi);
            return std::make_tuple(ok, opts);
          },
          py::arg("opts") = Options(), py::arg("roi") = OXL::ROI(), ReleaseGil())
      .def(
          "GetAutoHdrCaptureSetting",
          [](X1& unit, Options opts, OXL::ROI roi) {
            const bool ok = unit.GetAutoHdrCaptureSetting(opts, roi);
            return std::make_tuple(ok, opts);
          },
          py::arg("opts") = Options(), py::arg("roi") = OXL::ROI(), ReleaseGil())
      .def(
          "GetAutoNoiseRemovalSetting",
          [](X1& unit, Options opts) {
            const bool ok = unit.GetAutoNoiseRemovalSetting(opts);
            return std::make_tuple(ok, opts);
          },
          ReleaseGil())
      .def("LoadSettingFromFile", &X1::LoadSettingFromFile, ReleaseGil())
      .def("SaveSettingToFile", &X1::SaveSettingToFile, ReleaseGil())
      .def("CheckRoi", &X1::CheckRoi, ReleaseGil())
      .def("AutoAdjustRoi", &X1::AutoAdjustRoi, ReleaseGil())
      .def(
          "GetRoiRange",
          [](X1& unit) {
            OXL::ROIRange range{};
            const bool ok = unit.GetRoiRange(range);
            return std::make_tuple(ok, range);
          },
          ReleaseGil())
      .def("OpenProtectiveCover", &X1::OpenProtectiveCover, ReleaseGil())
      .def("CloseProtectiveCover", &X1::CloseProtectiveCover, ReleaseGil())
      .def("ResetProtectiveCover", &X1::ResetProtectiveCover, ReleaseGil())
      .def("OpenProtectiveCoverAsync", &X1::OpenProtectiveCoverAsync, ReleaseGil())
      .def("CloseProtectiveCoverAsync", &X1::CloseProtectiveCoverAsync, ReleaseGil())
      .def(
          "GetProtectiveCoverStatus",
          [](X1& unit) {
            OXL::ProtectiveCoverStatus status = OXL::ProtectiveCoverStatus_Unknown;
            const bool ok = unit.GetProtectiveCoverStatus(status);
            return std::make_tuple(ok, status);
          },
          ReleaseGil());
}

}  // namespace pyoxl
