// What the bindings repeat: the lock-releasing call guard, text in and out,
// fixed text fields, and buffer views over library memory.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace pyoxl {

namespace py = pybind11;

// Every binding that calls the library carries this guard: arguments are
// converted with the interpreter lock held, the body runs without it.
using ReleaseGil = py::call_guard<py::gil_scoped_release>;

// A library text copied while the lock is released; nullopt for a null pointer.
inline std::optional<std::string> CopyText(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Strict UTF-8 decoding of a copied text; None for a null pointer. Needs the lock.
inline py::object TextOrNone(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return py::str(*text);  // raises UnicodeDecodeError on invalid UTF-8
}

// Length of the text in a fixed field: up to the first NUL, at most N bytes.
template <std::size_t N>
std::size_t FieldLength(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N;
}

// A fixed text field as str (strict UTF-8), never reading past the field.
template <std::size_t N>
py::str FieldText(const char (&field)[N]) {
  return py::str(field, FieldLength(field));
}

// A text buffer of `capacity` bytes as bytes, up to its first NUL.
inline py::bytes BufferBytes(const char* buffer, std::size_t capacity) {
  const void* nul = std::memchr(buffer, '\0', capacity);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : capacity;
  return py::bytes(buffer, n);
}

// The empty view: null pointer, item size 0, format "", no dimensions.
inline py::buffer_info EmptyView() {
  return py::buffer_info(nullptr, 0, std::string(), 0, std::vector<py::ssize_t>{}, std::vector<py::ssize_t>{}, false);
}

// A writable view of packed rows of `T` with the given shape. A view of a
// non-zero shape over a null pointer is never offered: the view then has the
// same format and number of dimensions with every extent 0.
template <typename T>
py::buffer_info PackedView(T* data, std::vector<py::ssize_t> shape) {
  py::ssize_t count = 1;
  for (py::ssize_t extent : shape) count *= extent;
  if (data == nullptr && count != 0)
    for (py::ssize_t& extent : shape) extent = 0;
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t stride = static_cast<py::ssize_t>(sizeof(T));
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  const auto ndim = static_cast<py::ssize_t>(shape.size());  // before the shape is moved away
  return py::buffer_info(data, static_cast<py::ssize_t>(sizeof(T)), py::format_descriptor<T>::format(), ndim,
                         std::move(shape), std::move(strides), false);
}

}  // namespace pyoxl
