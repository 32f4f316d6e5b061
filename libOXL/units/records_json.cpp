/*
 * Converts the option and geometry records to and from JSON through one field list per record.
 * VisitFields hands each listed name and field to a visitor: WriteRecord passes one that encodes
 * with Value, ReadRecord one that decodes with Read, and the field's type picks the overload. A
 * ROI inside a larger record goes back through the public ToJson and FromJson, which the header
 * declares ahead of these helpers.
 */
#include "units/records_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <type_traits>

#include "core/last_error.h"

namespace oxl::units {
namespace {

using nlohmann::json;

// ------------------------------------------------------------ field lists

template <typename R, typename V>
  requires std::is_same_v<std::remove_const_t<R>, OXL::X1::CaptureOptions>
void VisitFields(R& o, V&& v) {
  // The string is the JSON key, and a field missing from this list is neither written nor
  // accepted. R may be const, so the same list serves writing, with const fields, and reading,
  // with mutable ones. The order shows only in errors: if two fields are bad, the one listed first
  // is reported.
  v("calc_normal", o.calc_normal);
  v("transform_to_camera", o.transform_to_camera);
  v("filter_range", o.filter_range);
  v("use_auto_noise_removal", o.use_auto_noise_removal);
  v("noise_removal_distance", o.noise_removal_distance);
  v("noise_removal_point_number", o.noise_removal_point_number);
  v("light_contrast_threshold", o.light_contrast_threshold);
  v("phase_filter_range", o.phase_filter_range);
  v("exposure_time_2d", o.exposure_time_2d);
  v("exposure_time_3d", o.exposure_time_3d);
  v("projector_brightness", o.projector_brightness);
  v("gain_2d", o.gain_2d);
  v("gain_3d", o.gain_3d);
  v("hdr_exposure_times", o.hdr_exposure_times);
  v("hdr_exposure_time_content", o.hdr_exposure_time_content);
  v("hdr_gain_content", o.hdr_gain_content);
  v("hdr_scan_times_content", o.hdr_scan_times_content);
  v("hdr_projector_brightness_content", o.hdr_projector_brightness_content);
  v("calc_normal_radius", o.calc_normal_radius);
  v("gamma_2d", o.gamma_2d);
  v("gamma_3d", o.gamma_3d);
  v("use_projector_capturing_2d_image", o.use_projector_capturing_2d_image);
  v("smoothness", o.smoothness);
  v("downsample_distance", o.downsample_distance);
  v("capture_mode", o.capture_mode);
  v("confidence_threshold", o.confidence_threshold);
  v("roi", o.roi);
  v("truncate_z_min", o.truncate_z_min);
  v("truncate_z_max", o.truncate_z_max);
  v("bilateral_filter_kernal_size", o.bilateral_filter_kernal_size);
  v("bilateral_filter_depth_sigma", o.bilateral_filter_depth_sigma);
  v("bilateral_filter_space_sigma", o.bilateral_filter_space_sigma);
  v("scan_times", o.scan_times);
  v("use_auto_bilateral_filter", o.use_auto_bilateral_filter);
  v("reflection_filter_threshold", o.reflection_filter_threshold);
  v("smooth_sigma", o.smooth_sigma);
  v("enable_2d_in_capture", o.enable_2d_in_capture);
}

// The exact type match in the requires clause keeps this list apart from the X1 one. The key sets
// differ, so an X1 object that names filter_range is refused here for an unknown field.
template <typename R, typename V>
  requires std::is_same_v<std::remove_const_t<R>, OXL::X2::CaptureOptions>
void VisitFields(R& o, V&& v) {
  v("transform_to_camera", o.transform_to_camera);
  v("projector_brightness", o.projector_brightness);
  v("calc_normal", o.calc_normal);
  v("calc_normal_radius", o.calc_normal_radius);
  v("light_contrast_threshold", o.light_contrast_threshold);
  v("edge_noise_reduction_threshold", o.edge_noise_reduction_threshold);
  v("exposure_time_2d", o.exposure_time_2d);
  v("exposure_time_3d", o.exposure_time_3d);
  v("gain_2d", o.gain_2d);
  v("gain_3d", o.gain_3d);
  v("hdr_exposure_times", o.hdr_exposure_times);
  v("hdr_exposure_time_content", o.hdr_exposure_time_content);
  v("hdr_gain_content", o.hdr_gain_content);
  v("hdr_projector_brightness_content", o.hdr_projector_brightness_content);
  v("gamma_2d", o.gamma_2d);
  v("gamma_3d", o.gamma_3d);
  v("projector_color", o.projector_color);
  v("use_projector_capturing_2d_image", o.use_projector_capturing_2d_image);
  v("smoothness", o.smoothness);
  v("use_auto_noise_removal", o.use_auto_noise_removal);
  v("noise_removal_distance", o.noise_removal_distance);
  v("noise_removal_point_number", o.noise_removal_point_number);
  v("downsample_distance", o.downsample_distance);
  v("capture_mode", o.capture_mode);
  v("confidence_threshold", o.confidence_threshold);
  v("scan_times", o.scan_times);
  v("hdr_scan_times_content", o.hdr_scan_times_content);
  v("bilateral_filter_kernal_size", o.bilateral_filter_kernal_size);
  v("bilateral_filter_depth_sigma", o.bilateral_filter_depth_sigma);
  v("bilateral_filter_space_sigma", o.bilateral_filter_space_sigma);
  v("line_scanner_scan_time_ms", o.line_scanner_scan_time_ms);
  v("line_scanner_exposure_time_us", o.line_scanner_exposure_time_us);
  v("line_scanner_min_distance", o.line_scanner_min_distance);
  v("line_scanner_max_distance", o.line_scanner_max_distance);
  v("correspond2d", o.correspond2d);
  v("line_scanner_laser_position", o.line_scanner_laser_position);
  v("use_auto_bilateral_filter", o.use_auto_bilateral_filter);
  v("reflection_filter_threshold", o.reflection_filter_threshold);
  v("smooth_sigma", o.smooth_sigma);
  v("roi", o.roi);
  v("enable_2d_in_capture", o.enable_2d_in_capture);
  v("pointcloud_completion", o.pointcloud_completion);
  v("line_scanner_brightness_threshold", o.line_scanner_brightness_threshold);
}

template <typename R, typename V>
  requires(std::is_same_v<std::remove_const_t<R>, OXL::X1::CustomTransformOptions> ||
           std::is_same_v<std::remove_const_t<R>, OXL::X2::CustomTransformOptions>)
void VisitFields(R& o, V&& v) {
  v("coordinate_select", o.coordinate_select);
  v("transform", o.transform);
}

template <typename R, typename V>
  requires std::is_same_v<std::remove_const_t<R>, OXL::ROI>
void VisitFields(R& o, V&& v) {
  v("x", o.x);
  v("y", o.y);
  v("width", o.width);
  v("height", o.height);
}

template <typename R, typename V>
  requires std::is_same_v<std::remove_const_t<R>, OXL::ROIRange>
void VisitFields(R& o, V&& v) {
  v("x_step", o.x_step);
  v("y_step", o.y_step);
  v("width_step", o.width_step);
  v("height_step", o.height_step);
  v("width_min", o.width_min);
  v("height_min", o.height_min);
  v("width_max", o.width_max);
  v("height_max", o.height_max);
}

template <typename R, typename V>
  requires std::is_same_v<std::remove_const_t<R>, OXL::Size>
void VisitFields(R& o, V&& v) {
  v("width", o.width);
  v("height", o.height);
}

// ------------------------------------------------------------ enumerations

struct RecordEnumName {
  const char* name;
  std::uint32_t value;
};

// Left without a definition, so an enumeration field whose type has no name list stops the build.
template <typename E>
struct RecordEnumNames;
template <>
struct RecordEnumNames<OXL::SmoothnessLevel> {
  static constexpr RecordEnumName kList[] = {{"Off", 0}, {"Weak", 1}, {"Normal", 2}, {"Strong", 3}};
};
template <>
struct RecordEnumNames<OXL::CaptureMode> {
  // Lookup compares the stored value, not the position in the list, so gaps do no harm. A value
  // such as 3 has no entry here and is written as the integer 3 even when names are asked for.
  static constexpr RecordEnumName kList[] = {{"Fast", 1},           {"Normal", 2},
                                             {"Ultra", 4},          {"Robust", 8},
                                             {"AntiInterReflection", 16}, {"SwingLineScan", 32},
                                             {"FixedLineScan", 64}, {"LineArrayShift", 128}};
};
template <>
struct RecordEnumNames<OXL::CameraID> {
  static constexpr RecordEnumName kList[] = {{"None", 0}, {"Left", 1}, {"Right", 2}, {"Both", 3}, {"Extra", 4}};
};
template <>
struct RecordEnumNames<OXL::ProjectorColor> {
  static constexpr RecordEnumName kList[] = {{"None", 0}, {"Red", 1}, {"Green", 2}, {"Blue", 4}, {"White", 8}};
};
template <>
struct RecordEnumNames<OXL::X1::CustomTransformOptions::CoordinateSelect> {
  static constexpr RecordEnumName kList[] = {{"Disabled", 0}, {"Camera", 1}, {"CaliBoard", 2}};
};
template <>
struct RecordEnumNames<OXL::X2::CustomTransformOptions::CoordinateSelect> {
  // CaliBoard is 3 here but 2 in the X1 list, so its integer does not carry over between the two
  // record types, while its name does.
  static constexpr RecordEnumName kList[] = {
      {"Disabled", 0}, {"CameraLeft", 1}, {"CameraRight", 2}, {"CaliBoard", 3}, {"CameraExtra", 4}};
};

// ------------------------------------------------------------ writing

json Value(bool b, bool) { return b; }
json Value(float f, bool) { return static_cast<double>(f); }
json Value(double d, bool) { return d; }
json Value(const OXL::ROI& roi, bool) { return ToJson(roi); }
template <typename T>
  requires std::is_integral_v<T>
json Value(T i, bool) {
  return i;
}
// By name when asked and the value has one; as its integer otherwise.
template <typename T>
  requires std::is_enum_v<T>
json Value(T e, bool names) {
  const auto raw = static_cast<std::uint32_t>(e);
  if (names)
    for (const RecordEnumName& n : RecordEnumNames<T>::kList)
      if (n.value == raw) return n.name;
  return raw;
}
// The overloads for the element types must stand above this template: fundamental types bring no
// argument-dependent lookup, so one declared later would not be found.
template <typename T, std::size_t N>
json Value(const T (&array)[N], bool names) {
  json out = json::array();
  for (const T& item : array) out.push_back(Value(item, names));
  return out;
}

template <typename R>
json WriteRecord(const R& record, bool names = false) {
  json out = json::object();
  VisitFields(record, [&](const char* name, const auto& field) { out[name] = Value(field, names); });
  return out;
}

// ------------------------------------------------------------ reading

std::string TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number with a fraction";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

std::optional<std::string> Read(const json& j, bool& out, const std::string& where) {
  if (!j.is_boolean()) return where + ": expected true or false, got " + TypeName(j);
  out = j.get<bool>();
  return std::nullopt;
}

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::optional<std::string> Read(const json& j, T& out, const std::string& where) {
  if (!j.is_number_integer()) return where + ": expected an integer, got " + TypeName(j);
  // The parser stores non-negative literals as unsigned, and the largest do not fit std::int64_t:
  // 18446744073709551615 would come out as -1. This branch therefore compares them as unsigned.
  // For a 32-bit signed field, 2147483648 exceeds the maximum 2147483647 and is refused.
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return where + ": " + std::to_string(u) + " is out of range for this field";
    out = static_cast<T>(u);
    return std::nullopt;
  }
  // Negative literals arrive here, and so do positive numbers that code stored from signed
  // integers. The upper bound is compared as unsigned because the maximum of a 64-bit unsigned
  // field would turn into -1 as std::int64_t. For an unsigned field the minimum is 0, so -1 is
  // refused.
  const auto i = j.get<std::int64_t>();
  if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
    return where + ": " + std::to_string(i) + " is out of range for this field";
  out = static_cast<T>(i);
  return std::nullopt;
}

// A member's name, or its integer (as older files and the journal hold it).
template <typename T>
  requires std::is_enum_v<T>
std::optional<std::string> Read(const json& j, T& out, const std::string& where) {
  if (j.is_string()) {
    const std::string& text = j.get_ref<const std::string&>();
    std::string names;
    // The match is exact, case included: "normal" does not match "Normal". The names gathered on
    // the way are used only in the error text.
    for (const RecordEnumName& n : RecordEnumNames<T>::kList) {
      if (text == n.name) {
        out = static_cast<T>(n.value);
        return std::nullopt;
      }
      names += (names.empty() ? "" : ", ") + std::string(n.name);
    }
    return where + ": unknown name \"" + core::Excerpt(text) + "\" (expected one of " + names + " or an integer)";
  }
  // An integer is checked against the range of the underlying type, not against the name list, so
  // a value without a name that was written as an integer can be read back. The kind is tested
  // here first so that the error mentions names, which the integer Read would not.
  std::underlying_type_t<T> raw{};
  if (!j.is_number_integer()) return where + ": expected a name or an integer, got " + TypeName(j);
  if (auto error = Read(j, raw, where)) return error;
  out = static_cast<T>(raw);
  return std::nullopt;
}

std::optional<std::string> Read(const json& j, double& out, const std::string& where) {
  // Integers are accepted too, so 5 reads as 5.0, but a quoted "5" is refused.
  if (!j.is_number()) return where + ": expected a number, got " + TypeName(j);
  out = j.get<double>();
  return std::nullopt;
}

std::optional<std::string> Read(const json& j, float& out, const std::string& where) {
  double d = 0.0;
  if (auto error = Read(j, d, where)) return error;
  out = static_cast<float>(d);
  return std::nullopt;
}

// The nested object overlays the current region: {"width": 640} keeps x, y and height. The path
// grows on the way down, so with no outer prefix a bad width is reported under "roi.width".
std::optional<std::string> Read(const json& j, OXL::ROI& out, const std::string& where) {
  return FromJson(j, out, where);
}

template <typename T, std::size_t N>
std::optional<std::string> Read(const json& j, T (&out)[N], const std::string& where) {
  if (!j.is_array()) return where + ": expected an array of " + std::to_string(N) + " values, got " + TypeName(j);
  // Unlike a record, an array cannot be given in part: two values for a three-element HDR array
  // are refused, not laid over the first two.
  if (j.size() != N)
    return where + ": expected " + std::to_string(N) + " values, got " + std::to_string(j.size());
  // Elements are decoded into a local array and copied out after the last one passes, so a bad
  // third element leaves `out` as it was. The index in the reason counts from 0: a bad second gain
  // is reported under "hdr_gain_content[1]".
  T values[N];
  for (std::size_t i = 0; i < N; ++i) {
    values[i] = out[i];
    if (auto error = Read(j[i], values[i], where + "[" + std::to_string(i) + "]")) return error;
  }
  for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
  return std::nullopt;
}

template <typename R>
std::optional<std::string> ReadRecord(const json& j, R& record, const std::string& where) {
  if (!j.is_object()) return where + ": expected an object, got " + TypeName(j);
  // Fields are decoded into a copy that is assigned to the record once, at the end, so a failure
  // halfway leaves no mix of old and new values.
  R copy = record;
  std::set<std::string> known;
  std::optional<std::string> error;
  VisitFields(copy, [&](const char* name, auto& field) {
    known.insert(name);
    // The visitor cannot stop the visit, so after the first error the remaining fields are passed
    // over and that error is kept.
    if (error) return;
    auto it = j.find(name);
    // An empty object succeeds and changes nothing, whereas null counts as a given value and fails
    // the field's type check. An empty `where` gives the plain path "gain_2d"; with "file" it
    // becomes "file.gain_2d".
    if (it != j.end()) error = Read(*it, field, where.empty() ? std::string(name) : where + "." + name);
  });
  if (error) return error;
  // This runs after the fields were read, so a bad value is reported ahead of a misspelt name. The
  // known names come from the same visit, which keeps the accepted keys equal to the field list.
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!known.count(it.key()))
      return (where.empty() ? std::string() : where + ": ") + "unknown field \"" + core::Excerpt(it.key()) + "\"";
  record = copy;
  return std::nullopt;
}

}  // namespace

json ToJson(const OXL::X1::CaptureOptions& options, bool enum_names) { return WriteRecord(options, enum_names); }
json ToJson(const OXL::X2::CaptureOptions& options, bool enum_names) { return WriteRecord(options, enum_names); }
json ToJson(const OXL::X1::CustomTransformOptions& options, bool enum_names) {
  return WriteRecord(options, enum_names);
}
json ToJson(const OXL::X2::CustomTransformOptions& options, bool enum_names) {
  return WriteRecord(options, enum_names);
}
json ToJson(const OXL::ROI& roi) { return WriteRecord(roi); }
json ToJson(const OXL::ROIRange& range) { return WriteRecord(range); }
json ToJson(const OXL::Size& size) { return WriteRecord(size); }

std::optional<std::string> FromJson(const json& j, OXL::X1::CaptureOptions& r, const std::string& where) {
  return ReadRecord(j, r, where);
}
std::optional<std::string> FromJson(const json& j, OXL::X2::CaptureOptions& r, const std::string& where) {
  return ReadRecord(j, r, where);
}
std::optional<std::string> FromJson(const json& j, OXL::X1::CustomTransformOptions& r, const std::string& where) {
  return ReadRecord(j, r, where);
}
std::optional<std::string> FromJson(const json& j, OXL::X2::CustomTransformOptions& r, const std::string& where) {
  return ReadRecord(j, r, where);
}
// Read for a ROI field also lands here, so a region inside capture options and one read alone obey
// the same checks.
std::optional<std::string> FromJson(const json& j, OXL::ROI& r, const std::string& where) {
  return ReadRecord(j, r, where);
}
std::optional<std::string> FromJson(const json& j, OXL::ROIRange& r, const std::string& where) {
  return ReadRecord(j, r, where);
}
std::optional<std::string> FromJson(const json& j, OXL::Size& r, const std::string& where) {
  return ReadRecord(j, r, where);
}

}  // namespace oxl::units
