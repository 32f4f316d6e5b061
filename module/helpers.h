// What the bindings repeat: the lock-releasing call guard, text in and out,
// fixed text fields, and buffer views over library memory.
#pragma once

#include <pybind11/pybind11.h>
// Every source converts containers alike (the release build precompiles it
// into every source as well): a source without it would take std::vector
// results for registered classes and fail at call time.
#include <pybind11/stl.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "text_arguments.h"  // before any code that converts a C string

namespace pyoxl {

namespace py = pybind11;

// Releases the interpreter lock for its lifetime; a binding that releases the
// lock for part of its body uses this, never py::gil_scoped_release.
//
// Taking the lock back can end the thread: while the interpreter finalises,
// any other thread that asks for the lock is ended on the spot by the
// interpreter (pthread_exit, which unwinds the thread's stack). The destructor
// lets that unwinding pass (noexcept(false)); through a noexcept destructor,
// such as py::gil_scoped_release's, it ends in std::terminate and the process
// aborts at exit whenever a daemon thread is inside the library. An unwinding
// cannot start while an exception already leaves the guard's scope: in that
// case, during finalisation, the thread is parked until the process ends
// instead of asking for the lock.
class ScopedRelease {
 public:
  ScopedRelease() : exceptions_(std::uncaught_exceptions()) {
    py::detail::get_internals();  // made ready with the lock held, as pybind11's guard does
    state_ = PyEval_SaveThread();
  }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;

  ~ScopedRelease() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_ && InterpreterFinalizing())
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    PyEval_RestoreThread(state_);  // may end this thread by unwinding
  }

 private:
  static bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
  }

  int exceptions_;
  PyThreadState* state_ = nullptr;
};

// Every binding that calls the library carries this guard: arguments are
// converted with the interpreter lock held, the body runs without it.
using ReleaseGil = py::call_guard<ScopedRelease>;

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
