// Version and error queries.
#include <stdexcept>

#include "OXL/Error.h"
#include "helpers.h"
#include "registration.h"

namespace pyoxl {

// Registers the version and error queries, which all run the library call without the interpreter
// lock.
void RegisterVersionAndErrors(py::module_& m) {
  m.def("GetVersion", &OXL::GetVersion, ReleaseGil());
  m.def("GetLastError", &OXL::GetLastError, ReleaseGil());
  m.def(
      "GetLastErrorMessage",
      []() -> std::string {
        std::optional<std::string> text;
        {
          ScopedRelease release;
          text = CopyText(OXL::GetLastErrorMessage());  // copied before the lock is retaken
        }
        // Thrown outside the guard's scope, so the lock is held again when pybind11 turns it into
        // RuntimeError.
        if (!text) throw std::runtime_error("the camera library returned no error message");
        return *text;
      });
}

}  // namespace pyoxl
