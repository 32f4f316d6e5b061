/*
 * Saves a unit's options, custom transformation, bandwidth and, for one-camera units, white
 * balance as a JSON document, and loads such a document back. The public overloads go through
 * SettingsGuarded to the work function of their unit type. Saving copies these values under
 * unit.mutex and writes the file after the lock is released. Loading checks the header in ReadFile
 * and the rest in LoadCommon and the load functions, collecting values in locals that start at
 * defaults. They are assigned to the unit under the lock after the last check has passed, so a
 * refused file leaves the unit as it was.
 */
#include "units/settings_file.h"

#include <set>

#include "core/last_error.h"
#include "data/file_io.h"
#include "units/capture.h"
#include "units/records_json.h"

namespace oxl::units {
namespace {

using nlohmann::json;

// CommonDocument writes this text and ReadFile demands it exactly, so after a change here files
// saved earlier would be refused.
constexpr const char* kFormat = "OXL unit settings";

// Used both for the saved "unit" entry and for the comparison on loading. A further name would
// also have to be added to the test for "X1" and "X2" in ReadFile.
const char* KindName(UnitKind kind) { return kind == UnitKind::X1 ? "X1" : "X2"; }

// The camera of a one-camera unit, by name (informational in the file).
json SettingsCameraName(OXL::CameraID camera) {
  switch (camera) {
    case OXL::CameraID_Left: return "Left";
    case OXL::CameraID_Right: return "Right";
    case OXL::CameraID_Extra: return "Extra";
    default: return static_cast<std::uint32_t>(camera);
  }
}

bool WriteFile(const char* path, const json& doc, const char* call) {
  data::FileWriter file(call, path);
  if (!file.ok()) return file.Finish();
  file.Write(doc.dump(2) + "\n");
  return file.Finish();
}

// A value of the file for a message: numbers as they are, anything else by
// its kind (never an unbounded text).
std::string SettingsShown(const json& v) {
  if (v.is_number() || v.is_boolean() || v.is_null()) return v.dump();
  if (v.is_string()) return "\"" + core::Excerpt(v.get_ref<const std::string&>(), 40) + "\"";
  return v.is_array() ? "(an array)" : "(an object)";
}

// Reads and parses the file and checks its header; null with the error set.
std::optional<json> ReadFile(const char* path, UnitKind kind, const char* call) {
  const std::string where = std::string(call) + ": \"" + core::Excerpt(path ? path : "", 1024) + "\": ";
  const auto bytes = data::ReadFile(call, path, data::kMaxJsonFileBytes);
  if (!bytes) return std::nullopt;
  std::string problem;
  auto parsed = data::ParseJson(bytes->View(), false, problem);
  if (!parsed) return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError, where + problem);
  json& doc = *parsed;
  if (!doc.is_object())
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError, where + "expected a JSON object");
  auto text_field = [&](const char* name) -> std::optional<std::string> {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // text_field gives nothing for a missing entry and for one that is not a string. An empty
  // optional compares unequal to a text, so both cases are refused here.
  if (text_field("format") != kFormat)
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError,
                                           where + "not a unit settings file (\"format\" must be \"" + kFormat + "\")");
  // A missing version is accepted. Numbers compare by value, so 1 and 1.0 pass while the text "1"
  // is refused.
  if (doc.contains("version") && doc["version"] != 1)
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError,
                                           where + "unsupported \"version\" " + SettingsShown(doc["version"]) + " (expected 1)");
  const auto unit = text_field("unit");
  if (!unit || (*unit != "X1" && *unit != "X2"))
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError, where + "\"unit\" must be \"X1\" or \"X2\"");
  // Tested before LoadCommon reads the body, since the two kinds fill different option records. An
  // X2 file loaded into an X1 unit ends here.
  if (*unit != KindName(kind))
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError,
                                           where + "the settings are for an " + *unit + " unit, not for an " +
                                               KindName(kind) + " unit");
  // doc is a reference into parsed, so without the move the return would copy the whole document.
  return std::move(doc);
}

template <typename Unit>
json CommonDocument(Unit& unit) {
  json doc = json::object();
  doc["format"] = kFormat;
  doc["version"] = 1;
  doc["unit"] = KindName(unit.kind);
  doc["device"] = unit.device->description.serial;
  // One lock spans the options, transformation and bandwidth, so the file holds values of the same
  // moment. It ends with this function, before the caller writes the file.
  std::lock_guard lock(unit.mutex);
  doc["capture_options"] = ToJson(unit.options, /*enum_names=*/true);
  doc["custom_transform"] = ToJson(unit.transform, /*enum_names=*/true);
  doc["bandwidth_mbps"] = unit.bandwidth;
  return doc;
}

struct Loaded {
  json doc;
  float bandwidth;
};

// The common part of loading: the records and the bandwidth, checked.
template <typename Unit, typename Options, typename Transform>
bool LoadCommon(Unit& unit, const json& doc, const std::set<std::string>& allowed, Options& options,
                Transform& transform, float& bandwidth, const char* path, const char* call) {
  const std::string where = std::string(call) + ": \"" + core::Excerpt(path, 1024) + "\": ";
  auto fail = [&](const std::string& why) { return core::Fail(false, core::kFormatError, where + why); };
  // Runs first, so that a misspelt name such as "bandwith_mbps" is refused and does not quietly
  // leave a default in place.
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (!allowed.count(it.key())) return fail("unknown entry \"" + core::Excerpt(it.key()) + "\"");
  // The contains test is needed because operator[] on a const document must not be given a missing
  // key. A missing section leaves the record as the caller made it.
  if (doc.contains("capture_options"))
    if (auto error = FromJson(doc["capture_options"], options, "capture_options")) return fail(*error);
  if (doc.contains("custom_transform"))
    if (auto error = FromJson(doc["custom_transform"], transform, "custom_transform")) return fail(*error);
  if (doc.contains("bandwidth_mbps")) {
    if (!doc["bandwidth_mbps"].is_number()) return fail("bandwidth_mbps: expected a number");
    bandwidth = doc["bandwidth_mbps"].get<float>();
    // The test is negated so that NaN, for which both comparisons are false, would be refused as
    // well.
    if (!(bandwidth >= kBandwidthMin && bandwidth <= unit.bandwidth_max))
      return fail("bandwidth_mbps is " + SettingsShown(doc["bandwidth_mbps"]) + "; it must be 1 to " +
                  std::to_string(static_cast<int>(unit.bandwidth_max)));
  }
  // Both records are checked even when their sections were missing, so the defaults have to pass
  // for this unit too.
  if (auto problem = CheckOptions(unit, options, OptionUse::Stored)) return fail("capture_options." + problem->message);
  if (auto problem = CheckTransform(unit, transform)) return fail("custom_transform." + problem->message);
  return true;
}

bool SaveSettingsX1(X1Unit& unit, const char* path, const char* call) {
  if (path == nullptr) return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is null");
  json doc = CommonDocument(unit);
  doc["camera"] = SettingsCameraName(unit.camera);
  {
    // The inner scope ends the lock before WriteFile, so other threads are not held up by the
    // disk.
    std::lock_guard lock(unit.mutex);
    doc["white_balance"] = {{"red", unit.balance[0]}, {"green", unit.balance[1]}, {"blue", unit.balance[2]}};
  }
  return WriteFile(path, doc, call);
}

// Leaves out "camera" and "white_balance", which LoadSettingsX2 would refuse as unknown entries.
bool SaveSettingsX2(X2Unit& unit, const char* path, const char* call) {
  if (path == nullptr) return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is null");
  return WriteFile(path, CommonDocument(unit), call);
}

bool LoadSettingsX1(X1Unit& unit, const char* path, const char* call) {
  if (path == nullptr) return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is null");
  auto doc = ReadFile(path, UnitKind::X1, call);
  if (!doc) return false;
  OXL::X1::CaptureOptions options;
  OXL::X1::CustomTransformOptions transform;
  // These are defaults, not the unit's current values: a file without "bandwidth_mbps" sets the
  // bandwidth to the unit's maximum, and one without "white_balance" sets all three colours to 1.
  float bandwidth = unit.bandwidth_max;
  float balance[3] = {1.0f, 1.0f, 1.0f};
  // "device" and "camera" are allowed but not read, so a file saved from one X1 unit can be loaded
  // into another.
  static const std::set<std::string> allowed = {"format", "version", "unit", "device", "camera",
                                                "capture_options", "custom_transform", "bandwidth_mbps",
                                                "white_balance"};
  if (!LoadCommon(unit, *doc, allowed, options, transform, bandwidth, path, call)) return false;
  if (doc->contains("white_balance")) {
    const std::string where = std::string(call) + ": \"" + core::Excerpt(path, 1024) + "\": white_balance";
    const json& wb = (*doc)["white_balance"];
    if (!wb.is_object()) return core::Fail(false, core::kFormatError, where + ": expected an object");
    const char* names[3] = {"red", "green", "blue"};
    for (auto it = wb.begin(); it != wb.end(); ++it)
      if (it.key() != "red" && it.key() != "green" && it.key() != "blue")
        return core::Fail(false, core::kFormatError, where + ": unknown field \"" + core::Excerpt(it.key()) + "\"");
    for (int c = 0; c < 3; ++c) {
      // A colour left out keeps 1: {"red": 2} gives 2, 1, 1.
      if (!wb.contains(names[c])) continue;
      const json& v = wb[names[c]];
      if (!v.is_number()) return core::Fail(false, core::kFormatError, where + "." + names[c] + ": expected a number");
      balance[c] = v.get<float>();
      if (!(balance[c] >= kBalanceMin && balance[c] <= kBalanceMax))
        return core::Fail(false, core::kFormatError,
                          where + "." + names[c] + " is " + SettingsShown(v) + "; it must be 0.1 to 16");
    }
  }
  // No check follows from here on. The lock makes the options, transformation, bandwidth and
  // balance change together for other threads that take it.
  std::lock_guard lock(unit.mutex);
  unit.options = options;
  unit.transform = transform;
  unit.bandwidth = bandwidth;
  for (int c = 0; c < 3; ++c) unit.balance[c] = balance[c];
  return true;
}

bool LoadSettingsX2(X2Unit& unit, const char* path, const char* call) {
  if (path == nullptr) return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is null");
  auto doc = ReadFile(path, UnitKind::X2, call);
  if (!doc) return false;
  OXL::X2::CaptureOptions options;
  OXL::X2::CustomTransformOptions transform;
  float bandwidth = unit.bandwidth_max;
  static const std::set<std::string> allowed = {"format",          "version",          "unit",          "device",
                                                "capture_options", "custom_transform", "bandwidth_mbps"};
  if (!LoadCommon(unit, *doc, allowed, options, transform, bandwidth, path, call)) return false;
  std::lock_guard lock(unit.mutex);
  unit.options = options;
  unit.transform = transform;
  unit.bandwidth = bandwidth;
  return true;
}

// Every entry runs inside a guard: no exception (e.g. out of memory) leaves
// the library.
template <typename Unit>
bool SettingsGuarded(bool (*work)(Unit&, const char*, const char*), Unit& unit, const char* path, const char* call) {
  // std::bad_alloc derives from std::exception, so its handler must come first, or lack of memory
  // would be reported as kInternal. That code is left for other exceptions, such as one thrown by
  // the JSON library.
  try {
    return work(unit, path, call);
  } catch (const std::bad_alloc&) {
    return core::Fail(false, core::kOutOfMemory, std::string(call) + ": out of memory handling the settings file");
  } catch (const std::exception& e) {
    return core::Fail(false, core::kInternal, std::string(call) + ": " + e.what());
  }
}

}  // namespace

bool SaveSettings(X1Unit& unit, const char* path, const char* call) {
  return SettingsGuarded<X1Unit>(SaveSettingsX1, unit, path, call);
}
bool SaveSettings(X2Unit& unit, const char* path, const char* call) {
  return SettingsGuarded<X2Unit>(SaveSettingsX2, unit, path, call);
}
bool LoadSettings(X1Unit& unit, const char* path, const char* call) {
  return SettingsGuarded<X1Unit>(LoadSettingsX1, unit, path, call);
}
bool LoadSettings(X2Unit& unit, const char* path, const char* call) {
  return SettingsGuarded<X2Unit>(LoadSettingsX2, unit, path, call);
}

}  // namespace oxl::units
