// Size, ROI, ROIRange and the enumerations.
#include "helpers.h"
#include "registration.h"

namespace pyoxl {

void RegisterValueRecords(py::module_& /*m*/) {}
void RegisterDeviceEnums(py::module_& /*m*/) {}
void RegisterDiscoveryEnums(py::module_& /*m*/) {}
void RegisterImageEnums(py::module_& /*m*/) {}
void RegisterPointMapEnum(py::module_& /*m*/) {}
void RegisterCaptureEnums(py::module_& /*m*/) {}

}  // namespace pyoxl
