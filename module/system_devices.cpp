// Library start and stop, discovery, devices.
#include "helpers.h"
#include "registration.h"

namespace pyoxl {

void RegisterDevice(py::module_& /*m*/) {}
void RegisterDiscovery(py::module_& /*m*/) {}
void RegisterSystemLifecycle(py::module_& /*m*/) {}

}  // namespace pyoxl
