// The one-camera unit X1 and its option records.
#include "helpers.h"
#include "registration.h"

namespace pyoxl {

void RegisterX1Options(py::module_& /*m*/) {}
void RegisterX1(py::module_& /*m*/) {}

}  // namespace pyoxl
