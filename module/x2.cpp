// The two-camera unit X2 and its option records.
#include "helpers.h"
#include "registration.h"

namespace pyoxl {

void RegisterX2Options(py::module_& /*m*/) {}
void RegisterX2(py::module_& /*m*/) {}

}  // namespace pyoxl
