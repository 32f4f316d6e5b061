// The external camera: its placement from three views of a marker board, and
// point maps made for it.
#include "helpers.h"  // the module's text conversion and lock guard first

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <vector>

#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "OXL/Tools.h"
#include "number_lists.h"
#include "registration.h"

namespace pyoxl {

namespace {

// Gives Python two library calls that take bare pointers. Each checks its arguments with the
// interpreter lock held, then gives up the lock only for the library call. The first hands back 16
// floats, the count the second demands for its extrinsic argument.
constexpr const char* kExtrinsicCall = "GetExternalCameraExtrinsicMatrix";
constexpr const char* kExternalMapCall = "GetExternalCameraPointMap";

py::tuple ExternalExtrinsicMatrix(const OXL::Image& image1, const OXL::PointMap& points1, const ByteArray& external1,
                                  const OXL::Image& image2, const OXL::PointMap& points2, const ByteArray& external2,
                                  const OXL::Image& image3, const OXL::PointMap& points3, const ByteArray& external3,
                                  int width, int height, const FloatList& camera_matrix, const FloatList& distortion) {
  // These locals own the bytes that data1 to data3 point into, possibly packed copies, so they
  // must outlive the library call. With 640 x 480, each array must hold exactly 307200 bytes.
  const PackedByteArray bytes1 = RequireImageBytes(external1, width, height, kExtrinsicCall, "first external image");
  const PackedByteArray bytes2 = RequireImageBytes(external2, width, height, kExtrinsicCall, "second external image");
  const PackedByteArray bytes3 = RequireImageBytes(external3, width, height, kExtrinsicCall, "third external image");
  RequireValues(camera_matrix, 9, kExtrinsicCall, "camera matrix");
  RequireValues(distortion, 5, kExtrinsicCall, "distortion");
  const unsigned char* data1 = bytes1.data();
  const unsigned char* data2 = bytes2.data();
  const unsigned char* data3 = bytes3.data();
  // Zeroed so that the tuple has defined values even when the call reports failure, which comes
  // back as False rather than as an exception.
  std::array<float, 16> matrix{};
  double reprojection_error = 0.0;
  int result = 0;
  {
    // The inner scope retakes the lock before the tuple is built and the arrays drop their
    // references.
    ScopedRelease release;
    result = OXL::GetExternalCameraExtrinsicMatrix(image1, points1, data1, image2, points2, data2, image3, points3,
                                                   data3, width, height, camera_matrix.data(), distortion.data(),
                                                   matrix.data(), reprojection_error);
  }
  return py::make_tuple(result != 0, std::vector<float>(matrix.begin(), matrix.end()), reprojection_error);
}

OXL::PointMap ExternalPointMap(const OXL::PointMap& points, int width, int height, const FloatList& camera_matrix,
                               const FloatList& distortion, const FloatList& extrinsic) {
  RequireValues(camera_matrix, 9, kExternalMapCall, "camera matrix");
  RequireValues(distortion, 5, kExternalMapCall, "distortion");
  // A minimum, not an exact length: 15 values raise ValueError, while 20 pass.
  RequireValues(extrinsic, 16, kExternalMapCall, "extrinsic matrix");
  // Released only after the checks; the returned handle is built before the guard retakes the
  // lock, and pybind11 converts it afterwards.
  ScopedRelease release;
  return OXL::GetExternalCameraPointMap(points, width, height, camera_matrix.data(), distortion.data(),
                                        extrinsic.data());
}

}  // namespace

void RegisterExternalCamera(py::module_& m) {
  // Neither binding carries ReleaseGil, because the bodies touch Python arrays or raise Python
  // errors before releasing the lock themselves.
  m.def("GetExternalCameraExtrinsicMatrix", &ExternalExtrinsicMatrix);
  m.def("GetExternalCameraPointMap", &ExternalPointMap);
}

}  // namespace pyoxl
