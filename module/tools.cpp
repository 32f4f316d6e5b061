// Calibration and measurement tools.
#include "helpers.h"  // the module's text conversion and lock guard first

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "OXL/Tools.h"
#include "number_lists.h"
#include "registration.h"

namespace pyoxl {

namespace {

// The detector's workspace: the library is given room for this many markers.
constexpr int kToolsMarkerWorkspace = 1000;

using ToolsMarkerList = std::vector<OXL::CodedCircleMarker>;

// Runs the detector on a library image with a fresh, zeroed workspace (lock released).
ToolsMarkerList ToolsDetect(const OXL::Image& image, const OXL::CodedCircleMarkerType& type) {
  std::vector<OXL::CodedCircleMarker> workspace(kToolsMarkerWorkspace);
  int count = 0;
  OXL::DetectCodedCircleMarker(image, type, &count, workspace.data());
  // A count above the workspace is cut to it: nothing past the block is read.
  const int n = std::clamp(count, 0, kToolsMarkerWorkspace);
  return ToolsMarkerList(workspace.begin(), workspace.begin() + n);
}

using ToolsBytes = py::array_t<std::uint8_t, py::array::forcecast>;
using ToolsDoubles = py::array_t<double, py::array::forcecast>;

// The array overload. The array must have 2 dimensions, or 3 with a third
// extent of 1 (Mono8) or 3 (BGR8); anything else raises ValueError. A
// C-contiguous array is read in place; any other layout is first copied
// into a packed one.
ToolsMarkerList ToolsDetectArray(const ToolsBytes& array, const OXL::CodedCircleMarkerType& type) {
  const py::ssize_t ndim = array.ndim();
  if (ndim < 2 || ndim > 3)
    throw py::value_error("DetectCodedCircleMarker: the image array needs 2 dimensions, or 3 with 1 or 3 channels (got " +
                          std::to_string(ndim) + " dimensions)");
  if (ndim == 3 && array.shape(2) != 1 && array.shape(2) != 3)
    throw py::value_error("DetectCodedCircleMarker: the image array's third dimension must be 1 or 3 (got " +
                          std::to_string(array.shape(2)) + ")");
  constexpr py::ssize_t kMax = std::numeric_limits<std::int32_t>::max();
  if (array.shape(0) > kMax || array.shape(1) > kMax)
    throw py::value_error("DetectCodedCircleMarker: the image array is too large");
  // The array itself when it is C-contiguous, else a packed copy.
  const auto packed = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!packed) throw py::error_already_set();
  py::buffer_info buffer = packed.request();
  const OXL::ImageType::Enum kind =
      (buffer.ndim == 2 || buffer.shape[2] == 1) ? OXL::ImageType::Mono8 : OXL::ImageType::BGR8;
  const OXL::Size size{static_cast<std::int32_t>(buffer.shape[1]), static_cast<std::int32_t>(buffer.shape[0])};
  auto* data = static_cast<unsigned char*>(buffer.ptr);
  ToolsMarkerList result;
  {
    ScopedRelease release;
    const OXL::Image image = OXL::Image::Create(kind, size, data, false);
    result = ToolsDetect(image, type);
    // The library image wraps the array's memory: it ends before the array can go.
    if (image.IsValid()) OXL::Image::Destroy(image, true);
  }
  return result;
}

py::tuple ToolsTwoCameraTransform(const OXL::PointMap& first_points, const OXL::Image& first_image,
                                  const OXL::PointMap& second_points, const OXL::Image& second_image,
                                  const OXL::CodedCircleMarkerType& type) {
  std::array<double, 9> rotation{};
  std::array<double, 3> translation{};
  int result = 0;
  {
    ScopedRelease release;
    result = OXL::GetTwoCameraTransformByCodedCircleMarker(first_points, first_image, second_points, second_image,
                                                          type, rotation.data(), translation.data());
  }
  py::array_t<double> r({3, 3});
  py::array_t<double> t(3);
  std::copy(rotation.begin(), rotation.end(), r.mutable_data());
  std::copy(translation.begin(), translation.end(), t.mutable_data());
  return py::make_tuple(result, r, t);
}

// The first `need` values of an array in C order, read in place when the
// array is C-contiguous (else from a packed copy); ValueError for fewer.
py::array_t<double, py::array::c_style | py::array::forcecast> ToolsValues(const ToolsDoubles& array, py::ssize_t need,
                                                                          const char* what) {
  if (array.size() < need)
    throw py::value_error(std::string("TransformPointCloud: the ") + what + " needs " + std::to_string(need) +
                          " values (got " + std::to_string(array.size()) + ")");
  auto packed = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!packed) throw py::error_already_set();
  return packed;
}

void ToolsTransformPointCloud(const ToolsDoubles& rotation, const ToolsDoubles& translation, OXL::PointMap& map) {
  const auto r = ToolsValues(rotation, 9, "rotation");
  const auto t = ToolsValues(translation, 3, "translation");
  const double* r9 = r.data();
  const double* t3 = t.data();
  ScopedRelease release;
  OXL::TransformPointCloud(r9, t3, map);
}

constexpr const char* kAccuracyCall = "TestAccuracy";

// Room for the features of an a x b board: `per_feature` floats each. A
// negative count, or one too large to allocate, raises MemoryError before
// the library is called.
[[noreturn]] void AccuracyNoRoom(int a, int b) {
  PyErr_SetString(PyExc_MemoryError, ("TestAccuracy: no output lists for a board of " + std::to_string(a) + " x " +
                                      std::to_string(b) + " features")
                                         .c_str());
  throw py::error_already_set();
}

// The machine's memory in bytes (0 when unknown): a list larger than it is
// refused without trying, as an allocator may end the process instead of
// failing when asked for that much.
long long AccuracyMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<long long>(pages) * page : 0;
}

std::vector<float> AccuracyOutput(int a, int b, int per_feature) {
  const long long features = static_cast<long long>(a) * static_cast<long long>(b);  // exact: |a|, |b| < 2^31
  const long long most = std::numeric_limits<std::ptrdiff_t>::max() / static_cast<long long>(sizeof(float)) / per_feature;
  if (a < 0 || b < 0 || features > most) AccuracyNoRoom(a, b);
  const long long bytes = features * per_feature * static_cast<long long>(sizeof(float));
  const long long memory = AccuracyMemoryBytes();
  if (memory > 0 && bytes > memory) AccuracyNoRoom(a, b);
  try {
    return std::vector<float>(static_cast<std::size_t>(features * per_feature), 0.0f);
  } catch (const std::bad_alloc&) {
    AccuracyNoRoom(a, b);
  }
}

py::tuple AccuracyTest(const OXL::Image& image, const OXL::PointMap& points, const float* camera_matrix,
                       const float* distortion, int a, int b, float spacing) {
  std::vector<float> corners2d = AccuracyOutput(a, b, 2);
  std::vector<float> corners3d = AccuracyOutput(a, b, 3);
  float* out2d = corners2d.empty() ? nullptr : corners2d.data();
  float* out3d = corners3d.empty() ? nullptr : corners3d.data();
  float mean_error = 0.0f, max_error = 0.0f;
  int result = 0;
  {
    ScopedRelease release;
    result = OXL::TestAccuracy(image, points, camera_matrix, distortion, a, b, spacing, out2d, out3d, mean_error,
                               max_error);
  }
  return py::make_tuple(result, corners2d, corners3d, mean_error, max_error);
}

py::tuple AccuracyWithoutIntrinsics(const OXL::Image& image, const OXL::PointMap& points, int a, int b, float spacing) {
  return AccuracyTest(image, points, nullptr, nullptr, a, b, spacing);
}

py::tuple AccuracyWithIntrinsics(const OXL::Image& image, const OXL::PointMap& points, const FloatList& camera_matrix,
                                 const FloatList& distortion, int a, int b, float spacing) {
  RequireValues(camera_matrix, 9, kAccuracyCall, "camera matrix");
  RequireValues(distortion, 5, kAccuracyCall, "distortion");
  return AccuracyTest(image, points, camera_matrix.data(), distortion.data(), a, b, spacing);
}

}  // namespace

void RegisterMarkers(py::module_& m) {
  py::class_<OXL::CodedCircleMarkerType>(m, "CodedCircleMarkerType")
      .def(py::init<>(), ReleaseGil())
      .def_readwrite("N", &OXL::CodedCircleMarkerType::N)
      .def_readwrite("r1_to_r0_ratio", &OXL::CodedCircleMarkerType::r1_to_r0_ratio)
      .def_readwrite("r2_to_r0_ratio", &OXL::CodedCircleMarkerType::r2_to_r0_ratio);
  py::class_<OXL::CodedCircleMarker>(m, "CodedCircleMarker")
      .def(py::init<>(), ReleaseGil())
      .def_readwrite("x", &OXL::CodedCircleMarker::x)
      .def_readwrite("y", &OXL::CodedCircleMarker::y)
      .def_readwrite("code", &OXL::CodedCircleMarker::code);
  m.def("DetectCodedCircleMarker", &ToolsDetect, ReleaseGil());
  m.def("DetectCodedCircleMarker", &ToolsDetectArray);
  m.def("GetTwoCameraTransformByCodedCircleMarker", &ToolsTwoCameraTransform);
}

void RegisterTransformAndAccuracy(py::module_& m) {
  m.def("TransformPointCloud", &ToolsTransformPointCloud);
  m.def("TestAccuracy", &AccuracyWithoutIntrinsics);
  m.def("TestAccuracy", &AccuracyWithIntrinsics);
}

}  // namespace pyoxl
