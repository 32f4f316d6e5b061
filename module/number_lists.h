// Lists of numbers and byte arrays handed to the calibration tools: the
// library reads a fixed number of values through each pointer and is told no
// length, so every argument is checked to hold them before the call.
#pragma once

#include "helpers.h"  // the module's text conversion and lock guard first

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pyoxl {

// A List[float] argument, converted element by element to float32.
using FloatList = std::vector<float>;

// Raises ValueError unless `values` holds at least `need` numbers.
inline void RequireValues(const FloatList& values, std::size_t need, const char* call, const char* what) {
  if (values.size() < need)
    throw py::value_error(std::string(call) + ": the " + what + " needs " + std::to_string(need) + " values (got " +
                          std::to_string(values.size()) + ")");
}

// A uint8 array argument: an array of that type is used as it is, anything
// else numpy can convert is converted (unsafe cast).
using ByteArray = py::array_t<std::uint8_t, py::array::forcecast>;
using PackedByteArray = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// The array itself when it is C-contiguous, else a packed copy; ValueError
// unless it holds exactly width x height bytes (sizes that are not positive
// are left to the library, which refuses them without reading).
inline PackedByteArray RequireImageBytes(const ByteArray& array, int width, int height, const char* call,
                                         const char* what) {
  if (width > 0 && height > 0) {
    const auto need = static_cast<py::ssize_t>(width) * static_cast<py::ssize_t>(height);
    if (array.size() != need)
      throw py::value_error(std::string(call) + ": the " + what + " must hold width x height = " +
                            std::to_string(need) + " bytes in packed rows (got " + std::to_string(array.size()) + ")");
  }
  auto packed = PackedByteArray::ensure(array);
  if (!packed) throw py::error_already_set();
  return packed;
}

}  // namespace pyoxl
