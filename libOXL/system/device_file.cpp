// Built-in virtual devices and the JSON device file.
//
// The file is checked completely before any device is made: every problem
// (unreadable file, bad JSON, wrong type, value out of range, unknown key,
// duplicate serial number) is reported with the file's path and the place
// of the problem, e.g. "devices[1].resolution.width: ...".
#include "system/device_file.h"

#include "camera/renderer.h"
#include "camera/replay_source.h"
#include "core/last_error.h"
#include "data/file_io.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace oxl::system {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// These limits apply both to the "resolution" entry and to the recordings that ReplayOf loads, so
// a change here affects both ways of giving a size.
constexpr int kMaxWidth = 2448;
constexpr int kMaxHeight = 2048;
constexpr int kMinExtent = 64;
constexpr std::size_t kMaxTextBytes = 31;  // the 32-byte fields of DeviceInfo keep a NUL

// A problem in the file; its text names the place ("devices[0].serial: ...").
struct Problem : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The names carry their article because they complete sentences such as "must be a string, not an
// integer".
const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// The members of one JSON object, read by key with type and range checks;
// keys never read are refused as unknown (catches misspelt keys).
class Members {
 public:
  // Only a reference to the JSON object is kept, so the document must outlive this reader. A value
  // that is not an object is refused at once, and the other methods can rely on having one.
  Members(const json& object, std::string path) : object_(object), path_(std::move(path)) {
    if (!object_.is_object())
      throw Problem(Place() + "must be an object, not " + TypeName(object_));
  }

  // Builds the start of a message. Path "devices[1]" with key "serial" gives "devices[1].serial:
  // ", an empty path with key "devices" gives "devices: ", and with both empty the result is
  // empty, without a stray colon.
  std::string Place(std::string_view key = {}) const {
    std::string place = path_;
    if (!key.empty()) place += (place.empty() ? "" : ".") + std::string(key);
    return place.empty() ? std::string() : place + ": ";
  }

  // The key is noted as known even when it is absent. Thus an optional key that is missing still
  // appears in the list that RefuseUnknownKeys prints. A key whose value is null is found, and
  // then fails the type check of its reader.
  const json* Find(const std::string& key) {
    known_.insert(key);
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // The message names the object and not the key's own place, since the key does not exist:
  // devices[0]: the key "serial" is missing.
  const json& Require(const std::string& key) {
    const json* v = Find(key);
    if (v == nullptr) throw Problem(Place() + "the key \"" + key + "\" is missing");
    return *v;
  }

  // Takes the value separately, so a caller that has already found an optional key can have it
  // checked. The length counts bytes, not characters; scene and replay raise the limit to 4096
  // because they may be paths.
  std::string TextValue(const std::string& key, const json& v, std::size_t max_bytes = kMaxTextBytes) {
    if (!v.is_string()) throw Problem(Place(key) + "must be a string, not " + TypeName(v));
    std::string s = v.get<std::string>();
    if (s.empty()) throw Problem(Place(key) + "must not be empty");
    if (s.size() > max_bytes)
      throw Problem(Place(key) + "is " + std::to_string(s.size()) + " bytes long; at most " +
                    std::to_string(max_bytes) + " are allowed");
    // JSON can carry a NUL as an escape sequence. Such a text would appear cut off wherever it is
    // later used through c_str().
    if (s.find('\0') != std::string::npos) throw Problem(Place(key) + "must not contain NUL characters");
    return s;
  }

  std::string Text(const std::string& key) { return TextValue(key, Require(key)); }
  // The fallback is returned unchecked, so callers must pass one that satisfies the rules of the
  // field.
  std::string TextOr(const std::string& key, std::string fallback) {
    const json* v = Find(key);
    return v ? TextValue(key, *v) : fallback;
  }

  // The maximum must not be negative, since it is converted to unsigned for the first comparison.
  // A number written with a fraction, such as 5.0, is not an integer here and is refused.
  long long Integer(const std::string& key, long long fallback, long long min, long long max) {
    const json* v = Find(key);
    if (v == nullptr) return fallback;
    if (!v->is_number_integer())
      throw Problem(Place(key) + "must be an integer, not " + TypeName(*v));
    // Unsigned values above the signed range read as negative; compare as unsigned first.
    if (v->is_number_unsigned() && v->get<unsigned long long>() > static_cast<unsigned long long>(max))
      throw Problem(Place(key) + "must be between " + std::to_string(min) + " and " + std::to_string(max) +
                    " (got " + v->dump() + ")");
    // The value is now known to fit the signed type. Without the unsigned comparison,
    // 18446744073709551615 would be read as -1.
    const long long x = v->get<long long>();
    if (x < min || x > max)
      throw Problem(Place(key) + "must be between " + std::to_string(min) + " and " + std::to_string(max) +
                    " (got " + std::to_string(x) + ")");
    return x;
  }

  // Integers are accepted as well. The fallback is not checked against the range, and
  // CheckIntrinsics uses that: it passes 0 for "fx" although the minimum is 1.
  double Number(const std::string& key, double fallback, double min, double max) {
    const json* v = Find(key);
    if (v == nullptr) return fallback;
    if (!v->is_number()) throw Problem(Place(key) + "must be a number, not " + TypeName(*v));
    const double x = v->get<double>();
    // A NaN is neither below the minimum nor above the maximum, so the two comparisons alone would
    // let it through.
    if (!std::isfinite(x) || x < min || x > max) {
      // The stream prints limits compactly, 1e6 as 1e+06, where std::to_string would give
      // 1000000.000000.
      std::ostringstream os;
      os << Place(key) << "must be between " << min << " and " << max << " (got " << v->dump() << ")";
      throw Problem(os.str());
    }
    return x;
  }

  // The numbers 0 and 1 are not taken for booleans; only true and false are.
  bool Boolean(const std::string& key, bool fallback) {
    const json* v = Find(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) throw Problem(Place(key) + "must be true or false, not " + TypeName(*v));
    return v->get<bool>();
  }

  // Must be called after the last supported key has been read: a key that is looked up later would
  // be refused as unknown. It stops at the first unknown key.
  void RefuseUnknownKeys() const {
    for (auto it = object_.begin(); it != object_.end(); ++it)
      if (!known_.count(it.key())) {
        std::string list;
        // The set is sorted, so the list comes out in alphabetical order whatever the order of
        // reading was.
        for (const auto& k : known_) list += (list.empty() ? "" : ", ") + k;
        throw Problem(Place() + "unknown key \"" + core::Excerpt(it.key()) + "\" (known keys: " + list + ")");
      }
  }

 private:
  const json& object_;
  std::string path_;
  std::set<std::string> known_;
};

// Names of single-bit enumeration members, for lists in the file.
template <typename E>
struct NamedBit {
  // Compared exactly, including upper and lower case: "red" is not accepted for "Red".
  const char* name;
  // Must be a single bit, because BitList detects a repeated name by testing whether its bit is
  // already set.
  E value;
};

constexpr NamedBit<OXL::ProjectorColor> kColors[] = {
    {"Red", OXL::ProjectorColor_Red},
    {"Green", OXL::ProjectorColor_Green},
    {"Blue", OXL::ProjectorColor_Blue},
    {"White", OXL::ProjectorColor_White},
};

constexpr NamedBit<OXL::CaptureMode> kModes[] = {
    {"Fast", OXL::CaptureMode_Fast},
    {"Normal", OXL::CaptureMode_Normal},
    {"Ultra", OXL::CaptureMode_Ultra},
    {"Robust", OXL::CaptureMode_Robust},
    {"AntiInterReflection", OXL::CaptureMode_AntiInterReflection},
    {"SwingLineScan", OXL::CaptureMode_SwingLineScan},
    {"FixedLineScan", OXL::CaptureMode_FixedLineScan},
    {"LineArrayShift", OXL::CaptureMode_LineArrayShift},
};

// Turns an array of names into the combined bits, so ["Red", "Blue"] gives the Red and Blue bits.
// A missing key gives the fallback, but an empty array is an error, so a list in the file cannot
// produce a value without bits.
template <typename E, std::size_t N>
E BitList(Members& m, const std::string& key, E fallback, const NamedBit<E> (&names)[N]) {
  const json* v = m.Find(key);
  if (v == nullptr) return fallback;
  std::string allowed;
  for (const auto& n : names) allowed += (allowed.empty() ? "" : ", ") + std::string(n.name);
  if (!v->is_array() || v->empty())
    throw Problem(m.Place(key) + "must be a non-empty array of names (" + allowed + ")");
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < v->size(); ++i) {
    const json& item = (*v)[i];
    // Names the single entry in messages, for example "devices[0].capabilities.capture_modes[1]:
    // ".
    const std::string place = m.Place(key + "[" + std::to_string(i) + "]");
    if (!item.is_string()) throw Problem(place + "must be a string, not " + TypeName(item));
    const std::string name = item.get<std::string>();
    bool found = false;
    for (const auto& n : names)
      if (name == n.name) {
        // With ["Red", "Blue", "Red"] the third entry finds the Red bit already set, and the
        // message points to index 2.
        if (bits & n.value) throw Problem(place + "\"" + name + "\" is listed twice");
        bits |= n.value;
        found = true;
      }
    if (!found) throw Problem(place + "unknown name \"" + core::Excerpt(name) + "\" (allowed: " + allowed + ")");
  }
  return static_cast<E>(bits);
}

// 2024 and 2000 are leap years; 2100 is not, as it is divisible by 100 but not by 400.
bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void CheckDate(Members& m, const std::string& key, const std::string& date) {
  int y = 0, mo = 0, d = 0;
  char tail = 0;
  // The %c is there to fail: leftover characters raise the count from 3 to 4. For "2024-01-1x" the
  // day is read as 1, the x lands in tail, and the date is refused.
  const bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-' &&
                      std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) == 3;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The order matters: the month is known to be 1 to 12 before it indexes kDays. 2024-02-29 passes
  // with 28 + 1 days, while 2023-02-29 exceeds 28 and is refused.
  const bool valid = shaped && y >= 1970 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 &&
                     d <= kDays[mo - 1] + (mo == 2 && IsLeapYear(y) ? 1 : 0);
  if (!valid) throw Problem(m.Place(key) + "must be a date \"YYYY-MM-DD\" (got \"" + core::Excerpt(date) + "\")");
}

void CheckMac(Members& m, const std::string& key, const std::string& mac) {
  // Six pairs and five colons make 17 characters, with the colons at positions 2, 5, 8, 11 and 14,
  // where i % 3 is 2. Upper and lower case digits are both accepted and kept as written.
  bool valid = mac.size() == 17;
  for (std::size_t i = 0; valid && i < mac.size(); ++i)
    valid = (i % 3 == 2) ? mac[i] == ':' : std::isxdigit(static_cast<unsigned char>(mac[i])) != 0;
  if (!valid)
    throw Problem(m.Place(key) + "must be six hex pairs like \"02:4f:58:00:00:01\" (got \"" + core::Excerpt(mac) + "\")");
}

// The mask limits the value to one byte, so the result has exactly two digits and fits the buffer
// with its NUL.
std::string Hex2(unsigned v) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", v & 0xffu);
  return text;
}

// A built-in scene name, or the path of a scene file (relative paths are
// taken from the device file's folder); the scene must load.
std::string SceneOf(Members& m, const fs::path& base_dir) {
  const json* v = m.Find("scene");
  if (v == nullptr) return "default";
  const std::string scene = m.TextValue("scene", *v, 4096);
  oxl::camera::Scene loaded;
  // Built-in names are tried first, so a file of the same name can be reached only by a different
  // spelling, such as one with "./" in front.
  if (oxl::camera::BuiltInScene(scene, loaded)) return scene;
  fs::path p(scene);
  // base_dir is empty when the device file was named without a folder. The path then stays
  // relative and is resolved against the current directory by fs::absolute.
  if (p.is_relative()) p = base_dir / p;
  std::error_code ec;
  const fs::path absolute = fs::absolute(p, ec);
  // Removes "." and ".." by text alone, without following links: "/etc/oxl/../scenes/a.json"
  // becomes "/etc/scenes/a.json". If fs::absolute failed, the joined path is used as it is.
  if (!ec) p = absolute.lexically_normal();
  if (!fs::is_regular_file(p, ec))
    throw Problem(m.Place("scene") + "\"" + core::Excerpt(scene, 512) +
                  "\" is neither a built-in scene nor a scene file (looked for \"" + core::Excerpt(p.string(), 1024) +
                  "\")");
  std::string error;
  // Loading serves as the check only; the loaded scene is dropped and the description keeps the
  // path. Where the path was made absolute, it still holds if the process later changes its
  // current directory.
  if (!oxl::camera::LoadScene(p.string(), loaded, error)) throw Problem(m.Place("scene") + error);
  return p.string();
}

// A folder of recorded captures (relative paths are taken from the device
// file's folder); every recording must load. Its point maps give the
// device's resolution unless the entry gives one.
void ReplayOf(Members& m, const json& v, bool has_resolution, const fs::path& base_dir, DeviceDescription& d) {
  // Reads d.resolution and d.colour_cameras, so ParseDevice must have handled "capabilities" and
  // "resolution" before it calls this function.
  const std::string folder = m.TextValue("replay", v, 4096);
  fs::path p(folder);
  if (p.is_relative()) p = base_dir / p;
  std::error_code ec;
  const fs::path absolute = fs::absolute(p, ec);
  if (!ec) p = absolute.lexically_normal();
  std::string error;
  // A resolution given in the entry is passed on to the loader; otherwise std::nullopt leaves the
  // size to the recordings. The 1280x1024 default in the description must not be passed as if the
  // file had asked for it.
  d.replay = oxl::camera::ReplaySource::Load(p.string(),
                                             has_resolution ? std::optional<OXL::Size>(d.resolution) : std::nullopt,
                                             {kMinExtent, kMinExtent}, {kMaxWidth, kMaxHeight}, d.colour_cameras, error);
  if (!d.replay) throw Problem(m.Place("replay") + error);
  // From here on the description carries the size of the recordings, which replaces the default
  // when the entry gave none.
  d.resolution = d.replay->size();
}

// The renderer's intrinsics keys (one camera or both).
void CheckIntrinsics(Members& m) {
  // The returned numbers are ignored: the calls are made for their range checks and to mark the
  // keys as known. An absent key yields the unchecked fallback 0 and is no error.
  m.Number("fx", 0, 1.0, 1e6);
  m.Number("fy", 0, 1.0, 1e6);
  m.Number("cx", 0, -1e5, 1e5);
  m.Number("cy", 0, -1e5, 1e5);
  for (const char* k : {"k1", "k2", "k3"}) m.Number(k, 0, -1.0, 1.0);
  for (const char* k : {"p1", "p2"}) m.Number(k, 0, -0.1, 0.1);
}

// The optical model's settings: the renderer's keys, each of its type and
// range; anything else is refused like every other key of the file.
void CheckCameraModel(const json& model, const std::string& place, int cameras) {
  // Only checks; ParseDevice stores the JSON itself afterwards. The number of cameras is needed to
  // limit the "cameras" list.
  Members m(model, place);
  CheckIntrinsics(m);
  m.Number("aim_distance_mm", 0, 10.0, 1e5);
  m.Number("projector_offset_mm", 0, 1.0, 1e4);
  m.Number("sensor_response", 0, 0.0, 1e6);
  m.Number("ambient", 0, 0.0, 100.0);
  m.Number("noise_mm_at_1m", 0, 0.0, 1000.0);
  m.Number("saturation_limit", 0, 1.0, 1e6);
  m.Number("scale_error", 0, 0.9, 1.1);
  m.Boolean("antialias_2d", false);
  if (const json* fov = m.Find("projector_fov_deg")) {
    // The size and number tests come first because operator[] and get would otherwise run on
    // unsuitable values. The limits themselves are excluded, so exactly 1 or 170 degrees is
    // refused.
    const bool valid = fov->is_array() && fov->size() == 2 && (*fov)[0].is_number() && (*fov)[1].is_number() &&
                       (*fov)[0].get<double>() > 1.0 && (*fov)[0].get<double>() < 170.0 &&
                       (*fov)[1].get<double>() > 1.0 && (*fov)[1].get<double>() < 170.0;
    if (!valid) throw Problem(m.Place("projector_fov_deg") + "must be [x, y], each above 1 and below 170 degrees");
  }
  if (const json* drift = m.Find("warmup_drift")) {
    // A reader of its own gives this nested object its own set of known keys and longer places in
    // messages, such as "devices[0].camera_model.warmup_drift.rotation_deg_per_deg: ".
    Members d(*drift, place + ".warmup_drift");
    for (const char* key : {"translation_mm_per_deg", "rotation_deg_per_deg"}) {
      const json* v = d.Find(key);
      if (v == nullptr) continue;
      // Becoming false stops the loop below at once, so the three elements are read only from an
      // array of exactly three.
      bool valid = v->is_array() && v->size() == 3;
      for (std::size_t i = 0; valid && i < 3; ++i)
        valid = (*v)[i].is_number() && std::abs((*v)[i].get<double>()) <= 100.0;
      if (!valid) throw Problem(d.Place(key) + "must be [x, y, z], each number between -100 and 100");
    }
    d.RefuseUnknownKeys();
  }
  if (const json* pose = m.Find("pose")) {
    // DevicePose reports whether the pose is acceptable; the transform it computes is not needed
    // here.
    Eigen::Isometry3d unused;
    if (!oxl::camera::DevicePose(*pose, unused))
      throw Problem(m.Place("pose") +
                    "must be {\"translation_mm\": [x, y, z], \"rotation_deg\": [rx, ry, rz]} (both optional; "
                    "|x| at most 100000 mm, |r| at most 360 deg)");
  }
  if (const json* list = m.Find("cameras")) {
    if (!list->is_array()) throw Problem(m.Place("cameras") + "must be an array of objects, not " + TypeName(*list));
    // The list may be shorter than the number of cameras, even empty, but not longer: two entries
    // on a one-camera unit are refused.
    if (list->size() > static_cast<std::size_t>(cameras))
      throw Problem(m.Place("cameras") + "has " + std::to_string(list->size()) + " entries; the unit has " +
                    std::to_string(cameras) + (cameras == 1 ? " camera" : " cameras"));
    for (std::size_t i = 0; i < list->size(); ++i) {
      Members camera((*list)[i], place + ".cameras[" + std::to_string(i) + "]");
      CheckIntrinsics(camera);
      camera.RefuseUnknownKeys();
    }
  }
  m.RefuseUnknownKeys();
}

// Builds one description from one entry; the first problem ends it with an exception. The index
// appears in the messages and in the default port and MAC address, which keeps those defaults
// apart between entries.
DeviceDescription ParseDevice(const json& entry, std::size_t index, const fs::path& base_dir) {
  Members m(entry, "devices[" + std::to_string(index) + "]");
  DeviceDescription d;

  d.serial = m.Text("serial");
  for (char c : d.serial)
    if (c <= ' ' || c > '~')
      throw Problem(m.Place("serial") + "must be printable ASCII without spaces (got \"" + core::Excerpt(d.serial) +
                    "\")");
  d.name = m.Text("name");

  {
    const json& v = m.Require("port_type");
    const std::string type = m.TextValue("port_type", v);
    std::string lower;
    // The comparison ignores case, so "gige" and "GigE" mean the same, while the error message
    // shows the text as the file has it. The cast is needed because std::tolower is undefined for
    // negative values.
    for (char c : type) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "usb") d.port_type = OXL::PortType_USB;
    else if (lower == "gige") d.port_type = OXL::PortType_GIGE;
    else throw Problem(m.Place("port_type") + "must be \"USB\" or \"GigE\" (got \"" + core::Excerpt(type) + "\")");
  }
  const bool gige = d.port_type == OXL::PortType_GIGE;

  const int cameras = static_cast<int>(m.Integer("cameras", 1, 1, 2));
  d.port = m.TextOr("port", gige ? "gige:192.168." + std::to_string(10 + index) + ".20"
                               : "usb:2-" + std::to_string(index + 1));
  d.factory_date = m.TextOr("factory_date", "2024-01-15");
  CheckDate(m, "factory_date", d.factory_date);
  // The upper limit is the largest 32-bit signed integer, so the cast to int does not lose
  // anything.
  d.boardmodel = static_cast<int>(m.Integer("board_model", gige ? 302 : 201, 0, 0x7fffffff));
  d.firmware_version = m.TextOr("firmware_version", gige ? "2.4.1" : "1.8.0");
  d.hardware_version = m.TextOr("hardware_version", gige ? "B2" : "A1");
  // An address in the file is accepted for USB units too. Without one, a USB unit keeps an empty
  // text and a GigE unit gets a generated address.
  if (const json* mac = m.Find("mac_address")) {
    d.mac_address = m.TextValue("mac_address", *mac);
    CheckMac(m, "mac_address", d.mac_address);
  } else if (gige) {
    // The last two bytes hold the index: 258 is 0x102 and gives "02:4f:58:01:01:02".
    d.mac_address = "02:4f:58:01:" + Hex2(static_cast<unsigned>(index >> 8)) + ":" + Hex2(static_cast<unsigned>(index));
  }

  // Capabilities.
  d.support_x1 = true;
  // These defaults stand when the entry has no "capabilities"; X2 support then follows the number
  // of cameras.
  d.support_x2 = cameras == 2;
  d.capture_modes = static_cast<OXL::CaptureMode>(OXL::CaptureMode_Fast | OXL::CaptureMode_Normal |
                                                  OXL::CaptureMode_Robust);
  if (const json* caps_json = m.Find("capabilities")) {
    Members caps(*caps_json, "devices[" + std::to_string(index) + "].capabilities");
    d.support_x1 = caps.Boolean("x1", true);
    d.support_x2 = caps.Boolean("x2", cameras == 2);
    d.support_protective_cover = caps.Boolean("protective_cover", false);
    d.support_extra = caps.Boolean("extra_camera", false);
    d.colour_cameras = caps.Boolean("color_cameras", false);
    d.projector_colors = BitList(caps, "projector_colors", OXL::ProjectorColor_Blue, kColors);
    // Computed after "x2" has been read: a two-camera device with "x2": false must not get
    // FixedLineScan by default, or the check below would refuse a mode the file never asked for.
    const auto default_modes = static_cast<OXL::CaptureMode>(
        d.capture_modes | (d.support_x2 ? static_cast<std::uint32_t>(OXL::CaptureMode_FixedLineScan) : 0u));
    d.capture_modes = BitList(caps, "capture_modes", default_modes, kModes);
    caps.RefuseUnknownKeys();
    // Unlike the range checks, these tests compare several keys, so they need the values above to
    // be final.
    if (d.support_x2 && cameras != 2)
      throw Problem(caps.Place("x2") + "a two-camera unit needs \"cameras\": 2");
    if (!d.support_x1 && !d.support_x2)
      throw Problem(caps.Place() + "the device must support x1, x2 or both");
    if ((d.capture_modes & OXL::CaptureMode_FixedLineScan) && !d.support_x2)
      throw Problem(caps.Place("capture_modes") + "\"FixedLineScan\" needs x2 support");
  } else if (d.support_x2) {
    d.capture_modes = static_cast<OXL::CaptureMode>(d.capture_modes | OXL::CaptureMode_FixedLineScan);
  }
  // The extra camera is a separate bit and does not count in "cameras": one camera plus
  // "extra_camera" gives the left and the extra bit.
  d.cameras = static_cast<OXL::CameraID>((cameras == 2 ? OXL::CameraID_Both : OXL::CameraID_Left) |
                                         (d.support_extra ? static_cast<std::uint32_t>(OXL::CameraID_Extra) : 0u));

  // Width and height are optional on their own, so {"width": 640} gives 640x1024.
  if (const json* res_json = m.Find("resolution")) {
    Members res(*res_json, "devices[" + std::to_string(index) + "].resolution");
    d.resolution.width = static_cast<int>(res.Integer("width", 1280, kMinExtent, kMaxWidth));
    d.resolution.height = static_cast<int>(res.Integer("height", 1024, kMinExtent, kMaxHeight));
    res.RefuseUnknownKeys();
  }

  if (const json* wd_json = m.Find("working_distance_mm")) {
    Members wd(*wd_json, "devices[" + std::to_string(index) + "].working_distance_mm");
    d.working_distance_near_mm = static_cast<int>(wd.Integer("near", 300, 1, 10000));
    d.working_distance_far_mm = static_cast<int>(wd.Integer("far", 900, 1, 10000));
    wd.RefuseUnknownKeys();
    // Tested with the defaults filled in: {"near": 900} alone is refused, because far stays at 900
    // and the two must differ.
    if (d.working_distance_near_mm >= d.working_distance_far_mm)
      throw Problem(wd.Place() + "near (" + std::to_string(d.working_distance_near_mm) +
                    ") must be less than far (" + std::to_string(d.working_distance_far_mm) + ")");
  }

  d.scene = SceneOf(m, base_dir);
  d.baseline_mm = m.Number("baseline_mm", cameras == 2 ? 200.0 : 0.0, 0.0, 2000.0);
  // The range above includes 0 because one-camera units use it, so two-camera units need this
  // extra test.
  if (cameras == 2 && d.baseline_mm <= 0.0)
    throw Problem(m.Place("baseline_mm") + "a two-camera unit needs a baseline above 0");
  d.capture_time_ms = m.Number("capture_time_ms", 0.0, 0.0, 60000.0);
  d.firmware_match = m.Boolean("firmware_match", true);
  // An empty object and not null, so the model is an object whether or not the file gives one.
  d.camera_model = json::object();
  if (const json* model = m.Find("camera_model")) {
    CheckCameraModel(*model, "devices[" + std::to_string(index) + "].camera_model", cameras);
    // A full copy, so the description does not depend on the parsed document, which is gone once
    // ParseDeviceFile returns.
    d.camera_model = *model;
  }
  if (const json* replay = m.Find("replay")) ReplayOf(m, *replay, entry.contains("resolution"), base_dir, d);
  // Has to follow the lookup of "replay" and of the other keys above; a new key must be read
  // before this line.
  m.RefuseUnknownKeys();
  return d;
}

std::string Quoted(const std::string& path) { return "device file '" + core::Excerpt(path, 1024) + "'"; }

}  // namespace

// These descriptions do not pass through ParseDevice, so whoever edits them must keep its rules by
// hand: texts of at most 31 bytes, near below far, a baseline above 0 with two cameras, and
// FixedLineScan only with X2 support. The fuzz target looks both units up by their serial numbers.
std::vector<DeviceDescription> BuiltInDevices() {
  DeviceDescription gige;
  gige.serial = "OXLV-G-0001";
  gige.name = "OXL Virtual GigE";
  gige.factory_date = "2024-03-18";
  gige.port = "gige:192.168.10.20";
  gige.firmware_version = "2.4.1";
  gige.hardware_version = "B2";
  gige.mac_address = "02:4f:58:00:00:01";
  gige.port_type = OXL::PortType_GIGE;
  gige.cameras = OXL::CameraID_Both;
  gige.boardmodel = 302;
  gige.support_x1 = true;
  gige.support_x2 = true;
  gige.support_protective_cover = true;
  gige.support_extra = false;
  gige.projector_colors = static_cast<OXL::ProjectorColor>(OXL::ProjectorColor_Red | OXL::ProjectorColor_Green |
                                                           OXL::ProjectorColor_Blue | OXL::ProjectorColor_White);
  gige.colour_cameras = false;
  gige.capture_modes = static_cast<OXL::CaptureMode>(
      OXL::CaptureMode_Fast | OXL::CaptureMode_Normal | OXL::CaptureMode_Ultra | OXL::CaptureMode_Robust |
      OXL::CaptureMode_AntiInterReflection | OXL::CaptureMode_SwingLineScan | OXL::CaptureMode_FixedLineScan);
  gige.working_distance_near_mm = 300;
  gige.working_distance_far_mm = 900;
  gige.resolution = {1280, 1024};
  gige.scene = "default";
  gige.baseline_mm = 200.0;
  gige.camera_model = nlohmann::json::object();

  // Members not assigned here keep the defaults of DeviceDescription: no protective cover, no
  // extra camera and Mono8 images.
  DeviceDescription usb;
  usb.serial = "OXLV-U-0001";
  usb.name = "OXL Virtual USB";
  usb.factory_date = "2023-11-02";
  usb.port = "usb:2-1";
  usb.firmware_version = "1.8.0";
  usb.hardware_version = "A1";
  usb.mac_address = "";
  usb.port_type = OXL::PortType_USB;
  usb.cameras = OXL::CameraID_Left;
  usb.boardmodel = 201;
  usb.support_x1 = true;
  usb.support_x2 = false;
  usb.projector_colors = OXL::ProjectorColor_Blue;
  usb.capture_modes =
      static_cast<OXL::CaptureMode>(OXL::CaptureMode_Fast | OXL::CaptureMode_Normal | OXL::CaptureMode_Robust);
  usb.working_distance_near_mm = 300;
  usb.working_distance_far_mm = 900;
  usb.resolution = {1280, 1024};
  usb.scene = "default";
  usb.baseline_mm = 0.0;
  usb.camera_model = nlohmann::json::object();

  return {gige, usb};
}

// The result is all or nothing: either ok is set and the devices are complete, or the list is
// empty and error tells why. Problems are thrown in the helpers and turned into that error here.
DeviceSet ParseDeviceFile(std::string_view text, const std::string& path) {
  DeviceSet set;
  try {
    std::string problem;
    auto parsed = data::ParseJson(text, /*allow_comments=*/true, problem);
    if (!parsed) throw Problem(problem);
    const json& doc = *parsed;
    const json* list = &doc;
    // The file may hold {"devices": [...]} or the bare array. Messages about entries start with
    // "devices[i]" in both forms.
    if (doc.is_object()) {
      Members top(doc, "");
      list = &top.Require("devices");
      top.RefuseUnknownKeys();
    }
    if (!list->is_array())
      throw Problem(std::string(doc.is_object() ? "devices: " : "") + "must be an array of devices, not " +
                    TypeName(*list) + " (the file holds {\"devices\": [...]} or [...])");
    // Checked before the entries are parsed, since parsing one may load scenes and recordings. An
    // empty array is accepted and gives an empty set.
    if (list->size() > kMaxFileDevices)
      throw Problem("devices: " + std::to_string(list->size()) + " devices; at most " +
                    std::to_string(kMaxFileDevices) + " are allowed");
    // The folder that relative scene and replay paths start from: "/etc/oxl" for
    // "/etc/oxl/devices.json", and empty for plain "devices.json".
    const fs::path base_dir = fs::path(path).parent_path();
    std::map<std::string, std::size_t> serials;
    for (std::size_t i = 0; i < list->size(); ++i) {
      DeviceDescription d = ParseDevice((*list)[i], i, base_dir);
      // emplace leaves an existing entry alone, so on a duplicate the iterator points to the first
      // device with this serial number and the message can name both places.
      auto [it, inserted] = serials.emplace(d.serial, i);
      if (!inserted)
        throw Problem("devices[" + std::to_string(i) + "].serial: \"" + d.serial + "\" is already used by devices[" +
                      std::to_string(it->second) + "]");
      set.devices.push_back(std::move(d));
    }
    // Reached only when the whole list has passed.
    set.ok = true;
  } catch (const Problem& p) {
    // Drops the devices parsed before the bad entry, so a caller does not see half a file.
    set.devices.clear();
    set.error = Quoted(path) + ": " + p.what();
  } catch (const std::exception& e) {  // e.g. allocation failure; never escapes the library
    set.devices.clear();
    set.error = Quoted(path) + ": " + e.what();
  }
  return set;
}

DeviceSet ReadDeviceFile(const std::string& path) {
  DeviceSet set;
  try {
    data::FileProblem problem;
    const auto bytes = data::ReadFileQuietly(path.c_str(), data::kMaxJsonFileBytes, problem);
    // Parsing an empty text lets the JSON parser word the message, so this case is reported like
    // other malformed files.
    if (!bytes && problem.code == core::kFormatError) return ParseDeviceFile("", path);  // empty: not JSON
    if (!bytes) {
      set.error = Quoted(path) + ": " +
                  (problem.code == core::kNotFound ? std::string("the file does not exist") : problem.reason);
      return set;
    }
    // The view points into bytes, which stays alive until the call has returned; the resulting set
    // holds its own copies.
    return ParseDeviceFile(bytes->View(), path);
  } catch (const std::exception& e) {  // e.g. allocation failure; never escapes the library
    set.error = Quoted(path) + ": " + e.what();
  }
  return set;
}

// An unset variable and an empty one both select the built-in devices. Once a file is named there
// is no falling back: if it cannot be used, the returned set carries the error and no devices.
DeviceSet ConfiguredDevices() {
  const char* path = std::getenv(kDeviceFileVariable);
  if (path == nullptr || *path == '\0') return {true, BuiltInDevices(), {}};
  return ReadDeviceFile(path);
}

}  // namespace oxl::system
