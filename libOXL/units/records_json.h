// The records of the one- and two-camera units as JSON objects of their
// fields: used by the call journal, by scripted out-values and by settings
// files.
//
// Every field appears under its own name: booleans as JSON booleans, integers
// as integers, enumeration values as integers or (when asked) member names, floating-point fields as numbers, the
// HDR arrays as arrays of three numbers, `roi` as {"x", "y", "width",
// "height"} and `transform` as an array of sixteen numbers (row-major).
//
// Reading overlays the named fields onto an existing record: fields that the
// object does not name keep their values. Enumeration fields take a member
// name or an integer. Every named field is checked
// (type, integer width, array length); an unknown name is refused. On
// failure the record is unchanged and the reason names the field.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "OXL/Types.h"
#include "OXL/X1.h"
#include "OXL/X2.h"

namespace oxl::units {

// `enum_names`: enumeration fields as their member names ("Normal",
// "CameraLeft"; a value without a name stays an integer), as settings files
// write them; integers otherwise, as the call journal writes them.
nlohmann::json ToJson(const OXL::X1::CaptureOptions& options, bool enum_names = false);
nlohmann::json ToJson(const OXL::X2::CaptureOptions& options, bool enum_names = false);
nlohmann::json ToJson(const OXL::X1::CustomTransformOptions& options, bool enum_names = false);
nlohmann::json ToJson(const OXL::X2::CustomTransformOptions& options, bool enum_names = false);
nlohmann::json ToJson(const OXL::ROI& roi);
nlohmann::json ToJson(const OXL::ROIRange& range);
nlohmann::json ToJson(const OXL::Size& size);

// Overlays `json` onto `record`; the reason (prefixed with `where`) on failure.
std::optional<std::string> FromJson(const nlohmann::json& json, OXL::X1::CaptureOptions& record,
                                    const std::string& where);
std::optional<std::string> FromJson(const nlohmann::json& json, OXL::X2::CaptureOptions& record,
                                    const std::string& where);
std::optional<std::string> FromJson(const nlohmann::json& json, OXL::X1::CustomTransformOptions& record,
                                    const std::string& where);
std::optional<std::string> FromJson(const nlohmann::json& json, OXL::X2::CustomTransformOptions& record,
                                    const std::string& where);
std::optional<std::string> FromJson(const nlohmann::json& json, OXL::ROI& record, const std::string& where);
std::optional<std::string> FromJson(const nlohmann::json& json, OXL::ROIRange& record, const std::string& where);
std::optional<std::string> FromJson(const nlohmann::json& json, OXL::Size& record, const std::string& where);

}  // namespace oxl::units
