// The fixed-marker compensator: a library object owned by its Python object.
#include "helpers.h"  // the module's text conversion and lock guard first

#include <pybind11/stl.h>

#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "OXL/Tools.h"
#include "registration.h"

namespace pyoxl {

namespace {

using Compensator = OXL::Compensator_FixedMarkers;

py::tuple CompensatorUpdate(Compensator& self, const OXL::PointMap& points, const OXL::Image& image) {
  double drift = 0.0;
  int result = 0;
  {
    ScopedRelease release;
    result = self.Update(points, image, drift);
  }
  return py::make_tuple(result != 0, drift);
}

// The library receives the caller's own handle and may change it; the
// returned object holds a copy of the handle as it is after the call.
py::tuple CompensatorApply(Compensator& self, OXL::PointMap& points) {
  int result = 0;
  OXL::PointMap after;
  {
    ScopedRelease release;
    result = self.Apply(points);
    after = points;
  }
  return py::make_tuple(result != 0, after);
}

}  // namespace

void RegisterCompensator(py::module_& m) {
  // The default single-owner holder: the library object is made by the
  // constructor and destroyed exactly once, with the Python object.
  py::class_<Compensator>(m, "Compensator_FixedMarkers")
      .def(py::init<>(), ReleaseGil())
      .def("Initialize", &Compensator::Initialize, ReleaseGil())
      .def("Update", &CompensatorUpdate)
      .def("Apply", &CompensatorApply);
}

}  // namespace pyoxl
