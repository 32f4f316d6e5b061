// Calibration and measurement tools.
#include "helpers.h"
#include "registration.h"

namespace pyoxl {

void RegisterCompensator(py::module_& /*m*/) {}
void RegisterExternalCamera(py::module_& /*m*/) {}
void RegisterMarkers(py::module_& /*m*/) {}
void RegisterTransformAndAccuracy(py::module_& /*m*/) {}

}  // namespace pyoxl
