// Images, point maps, normals, depth, confidence and correspondence maps.
#include "helpers.h"
#include "registration.h"

namespace pyoxl {

void RegisterImage(py::module_& /*m*/) {}
void RegisterResultMaps(py::module_& /*m*/) {}
void RegisterPointMap(py::module_& /*m*/) {}

}  // namespace pyoxl
