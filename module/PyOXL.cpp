// Entry of the PyOXL module: the interpreter version check, then the
// registration body in its fixed order. pybind11's module macro refuses an
// interpreter other than the one compiled for ("Python version mismatch"),
// and turns a Python error raised while registering into ImportError
// "initialization failed" with that error as its cause, and any other
// exception into ImportError with the exception's message.
#include "registration.h"

PYBIND11_MODULE(PyOXL, m) {
  using namespace pyoxl;
  RegisterVersionAndErrors(m);
  RegisterValueRecords(m);
  RegisterDeviceEnums(m);
  RegisterDevice(m);
  RegisterDiscoveryEnums(m);
  RegisterDiscovery(m);
  RegisterImageEnums(m);
  RegisterImage(m);
  RegisterResultMaps(m);
  RegisterPointMapEnum(m);
  RegisterPointMap(m);
  RegisterSystemLifecycle(m);
  RegisterX1Options(m);
  RegisterCaptureEnums(m);
  RegisterX1(m);
  RegisterX2Options(m);
  RegisterX2(m);
  RegisterCompensator(m);
  RegisterExternalCamera(m);
  RegisterMarkers(m);
  RegisterTransformAndAccuracy(m);
}
