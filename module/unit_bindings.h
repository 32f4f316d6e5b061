// What the bindings of the capture units X1 and X2 share: the HDR accessors
// of the option records with their named limits, the status-tuple methods
// built from a library call's out-parameters, the bindings that hand the
// library copies of the caller's records, and the transform setter.
//
// Every function here makes the callable that one binding registers; the
// registration bodies stay declarative lists of `.def` statements.
#pragma once

#include "helpers.h"  // the module's text conversion and lock guard first

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

namespace pyoxl {

namespace py = pybind11;

// ------------------------------------------------------------ HDR accessors

// The closed range of values an HDR setter stores.
template <typename T>
struct HdrRange {
  T low;
  T high;
  // False for NaN.
  constexpr bool Holds(T value) const { return value >= low && value <= high; }
};

inline constexpr HdrRange<std::int32_t> kHdrExposureTimeRange{3, 100};
inline constexpr HdrRange<float> kHdrGainRange{0.0f, 20.0f};
inline constexpr HdrRange<std::int32_t> kHdrProjectorBrightnessRange{1, 240};
inline constexpr HdrRange<std::int32_t> kX1HdrScanTimesRange{2, 4};
inline constexpr HdrRange<std::int32_t> kX2HdrScanTimesRange{1, 8};

// What a getter answers for an index that names no entry.
template <typename T>
inline constexpr T kHdrNoEntry = static_cast<T>(-1);

// An HDR array has three entries; `index`, taken as an unsigned number, must
// name one of them (a negative index never does).
inline constexpr std::uint32_t kHdrEntries = 3;
inline bool HdrIndexOk(std::int32_t index) { return static_cast<std::uint32_t>(index) < kHdrEntries; }

// Getter of one HDR array: the entry, or kHdrNoEntry for a bad index.
template <typename Record, typename T>
auto HdrGetter(T (Record::*entries)[kHdrEntries]) {
  return [entries](const Record& record, std::int32_t index) -> T {
    return HdrIndexOk(index) ? (record.*entries)[index] : kHdrNoEntry<T>;
  };
}

// Setter of one HDR array: stores a value within `range` at a good index and
// answers true; otherwise answers false and changes nothing.
template <typename Record, typename T>
auto HdrSetter(T (Record::*entries)[kHdrEntries], HdrRange<T> range) {
  return [entries, range](Record& record, std::int32_t index, T value) {
    if (!HdrIndexOk(index) || !range.Holds(value)) return false;
    (record.*entries)[index] = value;
    return true;
  };
}

// ------------------------------------------------------------ status tuples

// Start value of a float array out-parameter: N float32 zeros.
template <std::size_t N>
std::array<float, N> Floats() {
  return {};
}

// The 4x4 identity as sixteen float32 values, row after row.
inline std::array<float, 16> IdentityFloats() {
  std::array<float, 16> matrix{};
  matrix[0] = matrix[5] = matrix[10] = matrix[15] = 1.0f;
  return matrix;
}

namespace unit_detail {

template <typename... T>
struct Types {};

// Splits a parameter list into its first N types and the rest.
template <std::size_t N, typename Head, typename Tail, bool = (N == 0)>
struct SplitFirst;
template <typename... H, typename... T>
struct SplitFirst<0, Types<H...>, Types<T...>, true> {
  using First = Types<H...>;
  using Rest = Types<T...>;
};
template <std::size_t N, typename... H, typename T0, typename... T>
struct SplitFirst<N, Types<H...>, Types<T0, T...>, false> : SplitFirst<N - 1, Types<H..., T0>, Types<T...>> {};

// How an out-value reaches its parameter: an array by its data pointer, a
// single value by address or by reference. The start value must have the
// parameter's own type, so that a start value of the wrong width is refused
// at compile time.
template <typename Param, typename T>
decltype(auto) PassOut(T& value) {
  if constexpr (std::is_pointer_v<Param>) {
    using Pointee = std::remove_pointer_t<Param>;
    if constexpr (requires { value.data(); }) {
      static_assert(std::is_same_v<Pointee, typename T::value_type>, "out-array of another element type");
      return value.data();
    } else {
      static_assert(std::is_same_v<Pointee, T>, "out-value of another type");
      return &value;
    }
  } else {
    static_assert(std::is_same_v<std::remove_reference_t<Param>, T>, "out-value of another type");
    return (value);
  }
}

template <typename Unit, typename Method, typename In, typename OutParams, typename... Start>
struct StatusBinder;

template <typename Unit, typename Method, typename... In, typename... OutParams, typename... Start>
struct StatusBinder<Unit, Method, Types<In...>, Types<OutParams...>, Start...> {
  static auto Make(Method method, Start... start) {
    return [method, start...](Unit& unit, In... in) {
      std::tuple<Start...> out(start...);
      auto result = std::apply(
          [&](Start&... value) { return (unit.*method)(std::forward<In>(in)..., PassOut<OutParams>(value)...); }, out);
      return std::tuple_cat(std::make_tuple(result), std::move(out));
    };
  }
};

}  // namespace unit_detail

// A status-tuple method: the library call's trailing parameters are its
// out-values, each prepared from the start value given here; the leading
// parameters are the method's Python arguments. Returns (result, out-values
// in parameter order), whatever the result says. Runs without the
// interpreter lock: the callable touches no Python object.
template <typename Unit, typename R, typename... Params, typename... Start>
auto StatusMethod(R (Unit::*method)(Params...), Start... start) {
  static_assert(sizeof...(Start) <= sizeof...(Params));
  using Split = unit_detail::SplitFirst<sizeof...(Params) - sizeof...(Start), unit_detail::Types<>,
                                        unit_detail::Types<Params...>>;
  return unit_detail::StatusBinder<Unit, R (Unit::*)(Params...), typename Split::First, typename Split::Rest,
                                   Start...>::Make(method, start...);
}

// A method whose library call updates the caller's record in place (the
// automatic-setting calls): the binding passes a copy of the record (and of
// every other argument) and returns (result, the updated copy). The caller's
// objects keep their values.
template <typename Unit, typename R, typename Record, typename... Rest>
auto ProposalMethod(R (Unit::*method)(Record&, Rest...)) {
  return [method](Unit& unit, Record record, std::remove_cvref_t<Rest>... rest) {
    auto result = (unit.*method)(record, rest...);
    return std::make_tuple(result, record);
  };
}

// A method whose library call reads copies of the caller's arguments rather
// than the caller's own objects.
template <typename Unit, typename R, typename... Params>
auto WithCopies(R (Unit::*method)(Params...)) {
  return [method](Unit& unit, std::remove_cvref_t<Params>... args) { return (unit.*method)(args...); };
}

// ------------------------------------------------------------ transform

using Float64Array = py::array_t<double, py::array::forcecast>;

// The first sixteen values of a float64 array in its logical row-major
// order, whatever its strides. Needs the interpreter lock (buffer request and
// release). An array of fewer than sixteen values is refused with ValueError.
std::array<double, 16> FirstSixteen(const Float64Array& arr);

// `SetTransform` of a custom-transform record: copies the first sixteen
// values of the array into its `transform`, leaving `coordinate_select` alone.
template <typename TransformRecord>
auto TransformSetter() {
  return [](TransformRecord& record, const Float64Array& arr) {
    static_assert(sizeof record.transform == 16 * sizeof(double));
    const std::array<double, 16> values = FirstSixteen(arr);
    std::memcpy(record.transform, values.data(), sizeof record.transform);
  };
}

}  // namespace pyoxl
