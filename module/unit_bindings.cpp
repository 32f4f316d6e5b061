// The transform values shared by the custom-transform records of X1 and X2.
#include "helpers.h"
#include "unit_bindings.h"

#include <string>
#include <vector>

namespace pyoxl {

std::array<double, 16> FirstSixteen(const Float64Array& arr) {
  const py::buffer_info info = arr.request();
  if (info.size < 16)
    throw py::value_error("SetTransform: the array holds " + std::to_string(info.size) +
                          " values; a transform needs 16 (a 4x4 matrix)");
  std::array<double, 16> values{};
  const auto* base = static_cast<const char*>(info.ptr);
  std::vector<py::ssize_t> index(static_cast<std::size_t>(info.ndim), 0);
  for (double& value : values) {
    py::ssize_t offset = 0;
    for (py::ssize_t d = 0; d < info.ndim; ++d) offset += index[d] * info.strides[d];
    std::memcpy(&value, base + offset, sizeof(double));
    for (py::ssize_t d = info.ndim; d-- > 0;) {  // next index, last axis fastest
      if (++index[d] < info.shape[d]) break;
      index[d] = 0;
    }
  }
  return values;
}

}  // namespace pyoxl
