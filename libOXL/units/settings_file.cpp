#include "units/settings_file.h"

#include <fstream>
#include <set>
#include <sstream>

#include "core/last_error.h"
#include "units/capture.h"
#include "units/records_json.h"

namespace oxl::units {
namespace {

using nlohmann::json;

constexpr const char* kFormat = "OXL unit settings";

const char* KindName(UnitKind kind) { return kind == UnitKind::X1 ? "X1" : "X2"; }

bool WriteFile(const char* path, const json& doc, const char* call) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return core::Fail(false, core::kFileError, std::string(call) + ": cannot create \"" + path + "\"");
  out << doc.dump(2) << '\n';
  out.flush();
  if (!out) return core::Fail(false, core::kFileError, std::string(call) + ": cannot write \"" + path + "\"");
  return true;
}

// Reads and parses the file and checks its header; null with the error set.
std::optional<json> ReadFile(const char* path, UnitKind kind, const char* call) {
  const std::string where = std::string(call) + ": \"" + (path ? path : "") + "\": ";
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail<std::optional<json>>(std::nullopt, core::kNotFound, where + "cannot open the file");
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded())
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError, where + "not a valid JSON document");
  if (!doc.is_object())
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError, where + "expected a JSON object");
  auto text_field = [&](const char* name) -> std::optional<std::string> {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text_field("format") != kFormat)
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError,
                                           where + "not a unit settings file (\"format\" must be \"" + kFormat + "\")");
  if (doc.contains("version") && doc["version"] != 1)
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError,
                                           where + "unsupported \"version\" " + doc["version"].dump() + " (expected 1)");
  const auto unit = text_field("unit");
  if (!unit)
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError, where + "\"unit\" must be \"X1\" or \"X2\"");
  if (*unit != KindName(kind))
    return core::Fail<std::optional<json>>(std::nullopt, core::kFormatError,
                                           where + "the settings are for an " + *unit + " unit, not for an " +
                                               KindName(kind) + " unit");
  return doc;
}

template <typename Unit>
json CommonDocument(Unit& unit) {
  json doc = json::object();
  doc["format"] = kFormat;
  doc["version"] = 1;
  doc["unit"] = KindName(unit.kind);
  doc["device"] = unit.device->description.serial;
  std::lock_guard lock(unit.mutex);
  doc["capture_options"] = ToJson(unit.options);
  doc["custom_transform"] = ToJson(unit.transform);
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
  const std::string where = std::string(call) + ": \"" + path + "\": ";
  auto fail = [&](const std::string& why) { return core::Fail(false, core::kFormatError, where + why); };
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (!allowed.count(it.key())) return fail("unknown entry \"" + it.key() + "\"");
  if (doc.contains("capture_options"))
    if (auto error = FromJson(doc["capture_options"], options, "capture_options")) return fail(*error);
  if (doc.contains("custom_transform"))
    if (auto error = FromJson(doc["custom_transform"], transform, "custom_transform")) return fail(*error);
  if (doc.contains("bandwidth_mbps")) {
    if (!doc["bandwidth_mbps"].is_number()) return fail("bandwidth_mbps: expected a number");
    bandwidth = doc["bandwidth_mbps"].get<float>();
    if (!(bandwidth >= kBandwidthMin && bandwidth <= unit.bandwidth_max))
      return fail("bandwidth_mbps is " + doc["bandwidth_mbps"].dump() + "; it must be 1 to " +
                  std::to_string(static_cast<int>(unit.bandwidth_max)));
  }
  if (auto problem = CheckOptions(unit, options, OptionUse::Stored)) return fail("capture_options." + problem->message);
  if (auto problem = CheckTransform(unit, transform)) return fail("custom_transform." + problem->message);
  return true;
}

}  // namespace

bool SaveSettings(X1Unit& unit, const char* path, const char* call) {
  if (path == nullptr) return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is null");
  json doc = CommonDocument(unit);
  doc["camera"] = static_cast<std::uint32_t>(unit.camera);
  {
    std::lock_guard lock(unit.mutex);
    doc["white_balance"] = {{"red", unit.balance[0]}, {"green", unit.balance[1]}, {"blue", unit.balance[2]}};
  }
  return WriteFile(path, doc, call);
}

bool SaveSettings(X2Unit& unit, const char* path, const char* call) {
  if (path == nullptr) return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is null");
  return WriteFile(path, CommonDocument(unit), call);
}

bool LoadSettings(X1Unit& unit, const char* path, const char* call) {
  if (path == nullptr) return core::Fail(false, core::kInvalidArgument, std::string(call) + ": the path is null");
  auto doc = ReadFile(path, UnitKind::X1, call);
  if (!doc) return false;
  OXL::X1::CaptureOptions options;
  OXL::X1::CustomTransformOptions transform;
  float bandwidth = unit.bandwidth_max;
  float balance[3] = {1.0f, 1.0f, 1.0f};
  static const std::set<std::string> allowed = {"format", "version", "unit", "device", "camera",
                                                "capture_options", "custom_transform", "bandwidth_mbps",
                                                "white_balance"};
  if (!LoadCommon(unit, *doc, allowed, options, transform, bandwidth, path, call)) return false;
  if (doc->contains("white_balance")) {
    const std::string where = std::string(call) + ": \"" + path + "\": white_balance";
    const json& wb = (*doc)["white_balance"];
    if (!wb.is_object()) return core::Fail(false, core::kFormatError, where + ": expected an object");
    const char* names[3] = {"red", "green", "blue"};
    for (auto it = wb.begin(); it != wb.end(); ++it)
      if (it.key() != "red" && it.key() != "green" && it.key() != "blue")
        return core::Fail(false, core::kFormatError, where + ": unknown field \"" + it.key() + "\"");
    for (int c = 0; c < 3; ++c) {
      if (!wb.contains(names[c])) continue;
      const json& v = wb[names[c]];
      if (!v.is_number()) return core::Fail(false, core::kFormatError, where + "." + names[c] + ": expected a number");
      balance[c] = v.get<float>();
      if (!(balance[c] >= kBalanceMin && balance[c] <= kBalanceMax))
        return core::Fail(false, core::kFormatError,
                          where + "." + names[c] + " is " + v.dump() + "; it must be 0.1 to 16");
    }
  }
  std::lock_guard lock(unit.mutex);
  unit.options = options;
  unit.transform = transform;
  unit.bandwidth = bandwidth;
  for (int c = 0; c < 3; ++c) unit.balance[c] = balance[c];
  return true;
}

bool LoadSettings(X2Unit& unit, const char* path, const char* call) {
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

}  // namespace oxl::units
