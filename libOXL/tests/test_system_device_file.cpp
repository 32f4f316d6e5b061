// The device file named by OXL_DEVICE_FILE.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "system/device_description.h"
#include "test_system_fixture.h"

using namespace oxl_test;
namespace core = oxl::core;

using DeviceFile = SystemTest;

namespace {

// The fields are fixed 32-byte arrays; strnlen stops at byte 32, so a field filled without a
// terminator is not read past its end. The reference parameter lets arrays of exactly that size
// through and no pointers.
std::string Field(const char (&field)[32]) { return std::string(field, strnlen(field, 32)); }

// Python decodes messages strictly: they must be well-formed UTF-8.
bool IsUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Goes through unsigned char because plain char may be signed, and 0xC3 would then be negative
    // and pass as below 0x80.
    const auto c = static_cast<unsigned char>(s[i]);
    // The first byte gives the sequence length. 0x80 to 0xBF continue a sequence and cannot begin
    // one; 0xC0 and 0xC1 could begin only overlong forms; 0xF5 and up lie beyond U+10FFFF. These
    // get 0 and fail.
    const std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                      : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // Also catches a message cut in the middle of a character: a final 0xC3 asks for 2 bytes where
    // 1 is left.
    if (n == 0 || i + n > s.size()) return false;
    // The following bytes must look like 10xxxxxx: 0xA9 & 0xC0 is 0x80 and passes, 0x41 & 0xC0 is
    // 0x40 and fails.
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A device entry with the required keys, followed by `more` (",\"key\": value...").
std::string Entry(const std::string& serial, const std::string& more = "") {
  // The serial goes in unescaped, and more has to bring its own leading comma. That lets the cases
  // below put raw bytes, repeated keys or broken nesting into an otherwise complete entry.
  return R"({"serial": ")" + serial + R"(", "name": "Bench unit", "port_type": "USB")" + more + "}";
}

}  // namespace

TEST_F(DeviceFile, ReplacesTheBuiltInDevicesWithItsOwn) {
  TempFile scene(R"({"name": "bench", "objects": []})", "_scene.json");
  // The entry gives the bare file name, while the description is expected to hold the normalized
  // full path, so the name must be resolved during the start.
  const std::string scene_name = std::filesystem::path(scene.path()).filename().string();
  TempFile file(R"(
    // comments are allowed
    {"devices": [
      {"serial": "LAB-G-01", "name": "Lab GigE", "port_type": "GigE", "cameras": 2,
       "port": "gige:10.0.5.20", "factory_date": "2022-02-28", "board_model": 7,
       "firmware_version": "9.1", "hardware_version": "C3", "mac_address": "02:aa:bb:cc:dd:ee",
       "capabilities": {"x1": false, "x2": true, "protective_cover": true, "color_cameras": true,
                        "projector_colors": ["White", "Red"], "capture_modes": ["Normal", "FixedLineScan"]},
       "resolution": {"width": 2448, "height": 2048},
       "working_distance_mm": {"near": 150, "far": 450},
       "scene": ")" + scene_name + R"(",
       "baseline_mm": 85.5, "capture_time_ms": 12.5, "firmware_match": false,
       "camera_model": {"fx": 2400.0, "k1": 0.1, "projector_fov_deg": [50, 40],
                        "cameras": [{"cx": 1200.5}, {"cx": 1230.5, "p2": -0.01}]}},
      {"serial": "LAB-U-01", "name": "Lab USB", "port_type": "usb", "scene": "plane"}
    ]})");
  UseDeviceFile(file.path());
  ASSERT_TRUE(OXL::SystemInit()) << Message();

  const Listing all = List();
  ASSERT_EQ(all.result, 0);
  EXPECT_EQ(all.count, 2u);
  EXPECT_TRUE(core::IdOf(OXL::SystemFindDevice(kGigE)).IsZero());  // no built-in devices
  EXPECT_EQ(List(OXL::SystemListDeviceType::GigE).count, 1u);

  OXL::Device g = OXL::SystemFindDevice("LAB-G-01");
  OXL::DeviceInfo info;
  ASSERT_TRUE(g.GetDeviceInfo(&info));
  EXPECT_EQ(Field(info.name), "Lab GigE");
  EXPECT_EQ(Field(info.port), "gige:10.0.5.20");
  EXPECT_EQ(Field(info.factroydate), "2022-02-28");
  EXPECT_EQ(Field(info.firmware_version), "9.1");
  EXPECT_EQ(Field(info.mac_address), "02:aa:bb:cc:dd:ee");
  EXPECT_EQ(info.type, OXL::PortType_GIGE);
  // The camera count 2 becomes the Both value; the second device leaves the count out and gets
  // Left.
  EXPECT_EQ(info.cameraid, OXL::CameraID_Both);
  EXPECT_EQ(info.boardmodel, 7);
  EXPECT_FALSE(info.support_x1);
  EXPECT_TRUE(info.support_x2);
  // Each list of names becomes its flags joined with OR, and the equality also rules out extra
  // flags.
  EXPECT_EQ(info.support_color, OXL::ProjectorColor_White | OXL::ProjectorColor_Red);
  EXPECT_EQ(info.support_capture_mode, OXL::CaptureMode_Normal | OXL::CaptureMode_FixedLineScan);
  EXPECT_EQ(info.workingdist_near_mm, 150);
  EXPECT_EQ(info.workingdist_far_mm, 450);
  EXPECT_FALSE(g.IsFirmwareMatch());

  const auto d = oxl::system::FindDevice(g);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->description.resolution.width, 2448);
  EXPECT_EQ(d->description.resolution.height, 2048);
  EXPECT_TRUE(d->description.colour_cameras);
  EXPECT_DOUBLE_EQ(d->description.baseline_mm, 85.5);
  EXPECT_DOUBLE_EQ(d->description.capture_time_ms, 12.5);
  EXPECT_EQ(d->description.scene, std::filesystem::path(scene.path()).lexically_normal().string());
  EXPECT_DOUBLE_EQ(d->description.camera_model.at("fx").get<double>(), 2400.0);
  EXPECT_DOUBLE_EQ(d->description.camera_model.at("cameras").at(1).at("cx").get<double>(), 1230.5);

  // Defaults of a minimal entry.
  const auto u = oxl::system::FindDevice(OXL::SystemFindDevice("LAB-U-01"));
  ASSERT_NE(u, nullptr);
  // The entry says "usb", so the port type is accepted in lower case too.
  EXPECT_EQ(u->description.port_type, OXL::PortType_USB);
  EXPECT_EQ(u->description.cameras, OXL::CameraID_Left);
  EXPECT_TRUE(u->description.support_x1);
  EXPECT_FALSE(u->description.support_x2);
  EXPECT_EQ(u->description.scene, "plane");
  EXPECT_EQ(u->description.resolution.width, 1280);
  EXPECT_TRUE(u->description.camera_model.is_object());
  EXPECT_TRUE(OXL::SystemFindDevice("LAB-U-01").IsFirmwareMatch());
}

TEST_F(DeviceFile, AcceptsAPlainListManyDevicesOrNone) {
  // A bare array stands for the whole file here, without the object and its "devices" key.
  std::string many = "[";
  for (int i = 0; i < 20; ++i) many += (i ? "," : "") + Entry("DEV-" + std::to_string(i));
  many += "]";
  TempFile file(many);
  UseDeviceFile(file.path());
  ASSERT_TRUE(OXL::SystemInit()) << Message();
  const Listing l = List(OXL::SystemListDeviceType::All, 16);
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(l.count, 20u);  // more than the capacity: all are counted, 16 written
  ASSERT_EQ(l.devices.size(), 16u);
  // Devices are listed in the order of the file.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Serial(l.devices[i]), "DEV-" + std::to_string(i));
  // The listing was cut at 16, but the devices behind it exist all the same.
  EXPECT_TRUE(OXL::SystemFindDevice("DEV-19").IsValid());
  OXL::SystemShutdown();

  // An empty list is a valid file and means no devices; it does not bring the built-in ones back.
  TempFile empty(R"({"devices": []})");
  UseDeviceFile(empty.path());
  ASSERT_TRUE(OXL::SystemInit()) << Message();
  const Listing none = List();
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.count, 0u);
  OXL::SystemShutdown();

  UseDeviceFile("");  // an empty variable counts as unset
  ASSERT_TRUE(OXL::SystemInit()) << Message();
  EXPECT_TRUE(OXL::SystemFindDevice(kUsb).IsValid());
}

// One broken file and the text its error must contain. The name becomes the suffix of the test's
// name, so googletest needs it unique and made of letters, digits and underscores.
struct BadFile {
  const char* name;
  // A std::string with its own length, because the binary case holds zero bytes: 8 bytes and 3
  // zeros make 11, and a literal passed without a length would end at the first zero.
  std::string content;
  // In many cases it includes the path of the field, as in devices[0].resolution.width, which pins
  // the reported place as well as the reason.
  const char* problem;  // part of the error message
};

class BadDeviceFiles : public SystemTest, public ::testing::WithParamInterface<BadFile> {};

// Each case must fail in the same way: SystemInit returns false, the last error is kDeviceFile,
// and the message names the call, the file and the problem. Nothing of the file may remain
// afterwards.
TEST_P(BadDeviceFiles, StopTheStartWithAClearMessage) {
  TempFile file(GetParam().content);
  UseDeviceFile(file.path());
  EXPECT_FALSE(OXL::SystemInit());
  EXPECT_EQ(OXL::GetLastError(), core::kDeviceFile);
  const std::string message = Message();
  EXPECT_NE(message.find("SystemInit"), std::string::npos) << message;
  EXPECT_NE(message.find(file.path()), std::string::npos) << message;
  EXPECT_NE(message.find(GetParam().problem), std::string::npos) << message;
  // Messages quote parts of the file, so bytes from it must not make the message itself malformed,
  // and shortening a long one must not split a character.
  EXPECT_TRUE(IsUtf8(message)) << message;
  // The case with a 100000-byte key strains this: the key is quoted as unknown, yet the message
  // has to stay within the bound.
  EXPECT_LE(message.size(), core::kMaxMessageBytes + 3);
  EXPECT_FALSE(OXL::SystemIsInited());
  EXPECT_EQ(List().count, 0u);
  // Many cases contain a complete device A, so finding it would reveal a half-loaded list.
  EXPECT_TRUE(core::IdOf(OXL::SystemFindDevice("A")).IsZero());
}

// 40 bytes exceed the 31 that fit a 32-byte field with its terminator. The name case also expects
// the 40 in its message.
const std::string kLong(40, 'n');

// Several cases sit just outside a limit: height 2049 against 2048, 3 cameras against 2, and 29
// February in 2023, which is not a leap year. The width 18446744073709551615 is 2^64 - 1; read as
// a signed 64-bit number it would be -1, and it must still be reported as out of range. In
// nested_deep the 100000 brackets are not closed, so the depth limit has to act before the parser
// reaches the end and calls the text invalid JSON. model_cameras lists two cameras for an entry
// that has one by default.
INSTANTIATE_TEST_SUITE_P(
    DeviceFile, BadDeviceFiles,
    ::testing::Values(
        BadFile{"empty", "", "not valid JSON"},
        BadFile{"truncated", R"({"devices": [)", "not valid JSON"},
        BadFile{"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11), "not valid JSON"},
        BadFile{"number", "42", "must be an array of devices"},
        BadFile{"no_devices_key", R"({"device": []})", "\"devices\" is missing"},
        BadFile{"devices_not_list", R"({"devices": {"serial": "A"}})", "devices: must be an array"},
        BadFile{"unknown_top_key", R"({"devices": [], "extra": 1})", "unknown key \"extra\""},
        BadFile{"entry_not_object", R"(["A"])", "devices[0]: must be an object"},
        BadFile{"missing_serial", R"([{"name": "x", "port_type": "USB"}])", "\"serial\" is missing"},
        BadFile{"serial_number", R"([{"serial": 7, "name": "x", "port_type": "USB"}])",
                "devices[0].serial: must be a string, not an integer"},
        BadFile{"serial_empty", "[" + Entry("") + "]", "serial: must not be empty"},
        BadFile{"serial_space", "[" + Entry("A B") + "]", "printable ASCII without spaces"},
        BadFile{"serial_long", "[" + Entry(kLong) + "]", "at most 31"},
        BadFile{"name_long", R"([{"serial": "A", "name": ")" + kLong + R"(", "port_type": "USB"}])", "name: is 40 bytes"},
        BadFile{"port_type", R"([{"serial": "A", "name": "x", "port_type": "FireWire"}])", "\"USB\" or \"GigE\""},
        BadFile{"duplicate", "[" + Entry("A") + "," + Entry("B") + "," + Entry("A") + "]",
                "devices[2].serial: \"A\" is already used by devices[0]"},
        BadFile{"unknown_key", "[" + Entry("A", R"(, "resolutoin": {})") + "]", "unknown key \"resolutoin\""},
        BadFile{"cameras", "[" + Entry("A", R"(, "cameras": 3)") + "]", "cameras: must be between 1 and 2"},
        BadFile{"width_high", "[" + Entry("A", R"(, "resolution": {"width": 4000})") + "]",
                "devices[0].resolution.width: must be between 64 and 2448 (got 4000)"},
        BadFile{"height_high", "[" + Entry("A", R"(, "resolution": {"height": 2049})") + "]", "between 64 and 2048"},
        BadFile{"width_zero", "[" + Entry("A", R"(, "resolution": {"width": 0})") + "]", "between 64 and 2448"},
        BadFile{"width_huge", "[" + Entry("A", R"(, "resolution": {"width": 18446744073709551615})") + "]",
                "between 64 and 2448"},
        BadFile{"width_text", "[" + Entry("A", R"(, "resolution": {"width": "1280"})") + "]",
                "width: must be an integer, not a string"},
        BadFile{"width_fraction", "[" + Entry("A", R"(, "resolution": {"width": 1280.5})") + "]",
                "must be an integer, not a number"},
        BadFile{"resolution_list", "[" + Entry("A", R"(, "resolution": [1280, 1024])") + "]",
                "resolution: must be an object"},
        BadFile{"x2_one_camera", "[" + Entry("A", R"(, "capabilities": {"x2": true})") + "]", "\"cameras\": 2"},
        BadFile{"no_unit", "[" + Entry("A", R"(, "capabilities": {"x1": false})") + "]", "x1, x2 or both"},
        BadFile{"flag_text", "[" + Entry("A", R"(, "capabilities": {"protective_cover": "yes"})") + "]",
                "must be true or false"},
        BadFile{"mode_unknown", "[" + Entry("A", R"(, "capabilities": {"capture_modes": ["Turbo"]})") + "]",
                "capture_modes[0]: unknown name \"Turbo\""},
        BadFile{"mode_twice", "[" + Entry("A", R"(, "capabilities": {"capture_modes": ["Fast", "Fast"]})") + "]",
                "listed twice"},
        BadFile{"line_scan_x1", "[" + Entry("A", R"(, "capabilities": {"capture_modes": ["FixedLineScan"]})") + "]",
                "needs x2 support"},
        BadFile{"colors_empty", "[" + Entry("A", R"(, "capabilities": {"projector_colors": []})") + "]",
                "non-empty array"},
        BadFile{"near_far", "[" + Entry("A", R"(, "working_distance_mm": {"near": 900, "far": 300})") + "]",
                "must be less than far"},
        BadFile{"baseline_negative", "[" + Entry("A", R"(, "baseline_mm": -1)") + "]", "baseline_mm: must be between"},
        BadFile{"baseline_zero_two", "[" + Entry("A", R"(, "cameras": 2, "baseline_mm": 0)") + "]",
                "needs a baseline above 0"},
        BadFile{"capture_time", "[" + Entry("A", R"(, "capture_time_ms": -5)") + "]", "capture_time_ms: must be"},
        BadFile{"firmware_match", "[" + Entry("A", R"(, "firmware_match": 1)") + "]", "must be true or false"},
        BadFile{"date", "[" + Entry("A", R"(, "factory_date": "2023-02-29")") + "]", "\"YYYY-MM-DD\""},
        BadFile{"mac", "[" + Entry("A", R"(, "mac_address": "02-4f-58-00-00-01")") + "]", "six hex pairs"},
        BadFile{"scene_unknown", "[" + Entry("A", R"(, "scene": "my scene")") + "]",
                "\"my scene\" is neither a built-in scene nor a scene file"},
        BadFile{"scene_missing", "[" + Entry("A", R"(, "scene": "no/such/scene.json")") + "]",
                "neither a built-in scene nor a scene file"},
        BadFile{"camera_model", "[" + Entry("A", R"(, "camera_model": [1, 2])") + "]",
                "camera_model: must be an object"},
        BadFile{"model_unknown_key", "[" + Entry("A", R"(, "camera_model": {"focal_length_px": 2400})") + "]",
                "devices[0].camera_model: unknown key \"focal_length_px\" (known keys: "},
        BadFile{"model_text", "[" + Entry("A", R"(, "camera_model": {"fx": "2400"})") + "]",
                "devices[0].camera_model.fx: must be a number, not a string"},
        BadFile{"model_range", "[" + Entry("A", R"(, "camera_model": {"k1": 5})") + "]",
                "camera_model.k1: must be between -1 and 1 (got 5)"},
        BadFile{"model_fov", "[" + Entry("A", R"(, "camera_model": {"projector_fov_deg": [50]})") + "]",
                "camera_model.projector_fov_deg: must be [x, y]"},
        BadFile{"model_cameras", "[" + Entry("A", R"(, "camera_model": {"cameras": [{}, {}]})") + "]",
                "camera_model.cameras: has 2 entries; the unit has 1 camera"},
        BadFile{"model_camera_key", "[" + Entry("A", R"(, "camera_model": {"cameras": [{"fy": 0}]})") + "]",
                "devices[0].camera_model.cameras[0].fy: must be between 1 and"},
        BadFile{"model_camera_unknown", "[" + Entry("A", R"(, "camera_model": {"cameras": [{"f": 1}]})") + "]",
                "camera_model.cameras[0]: unknown key \"f\""},
        BadFile{"repeated_key", R"([{"serial": "A", "name": "x", "port_type": "USB", "serial": "B"}])",
                "[0]: the key \"serial\" appears more than once"},
        BadFile{"repeated_model_key", "[" + Entry("A", R"(, "camera_model": {"fx": 1000, "fx": 2000})") + "]",
                "[0].camera_model: the key \"fx\" appears more than once"},
        BadFile{"nested_deep", "[" + Entry("A", ", \"camera_model\": " + std::string(100000, '[')) + "]",
                "nested deeper than 32 levels"},
        BadFile{"foreign_bytes", "[" + Entry("A\xff\xfe") + "]", "not valid JSON"},
        BadFile{"foreign_bytes_key", "[" + Entry("A", ", \"\xc3\": 1") + "]", "not valid JSON"},
        BadFile{"long_unknown_key", "[" + Entry("A", ", \"" + std::string(100000, 'k') + "\": 1") + "]",
                "unknown key \"kkkk"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceFile, MissingOrUnreadableFilesStopTheStart) {
  const std::string missing = (std::filesystem::temp_directory_path() / "oxl_sysdev_no_such_file.json").string();
  const std::string folder = std::filesystem::temp_directory_path().string();
  for (const auto& [path, problem] : {std::pair<std::string, const char*>{missing, "does not exist"},
                                      {folder, "not a regular file"}}) {
    UseDeviceFile(path);
    EXPECT_FALSE(OXL::SystemInit());
    EXPECT_EQ(OXL::GetLastError(), core::kDeviceFile);
    EXPECT_NE(Message().find(path), std::string::npos) << Message();
    EXPECT_NE(Message().find(problem), std::string::npos) << Message();
    EXPECT_FALSE(OXL::SystemIsInited());
  }
}

TEST_F(DeviceFile, IsReadAfreshAtEachStart) {
  // Two entries with the same serial make this file bad; the good one holds the same device once.
  TempFile bad("[" + Entry("A") + "," + Entry("A") + "]");
  UseDeviceFile(bad.path());
  ASSERT_FALSE(OXL::SystemInit());
  TempFile good("[" + Entry("A") + "]");
  // No shutdown is called after the failed start; the new file must be read all the same.
  UseDeviceFile(good.path());
  ASSERT_TRUE(OXL::SystemInit()) << Message();  // a failed start leaves nothing behind
  EXPECT_EQ(List().count, 1u);
  OXL::SystemShutdown();
  ::unsetenv("OXL_DEVICE_FILE");
  ASSERT_TRUE(OXL::SystemInit());
  EXPECT_EQ(List().count, 2u);  // the built-in pair again
}

TEST_F(DeviceFile, SceneFilesMustLoad) {
  // Valid JSON of the wrong shape: objects is a number. The device file itself is correct, so the
  // scene has to be loaded during SystemInit to be refused, and the message must name both the
  // device's scene entry and the field inside the scene file.
  TempFile scene(R"({"objects": 5})", "_scene.json");
  TempFile file("[" + Entry("A", R"(, "scene": ")" + scene.path() + R"(")") + "]");
  UseDeviceFile(file.path());
  EXPECT_FALSE(OXL::SystemInit());
  EXPECT_EQ(OXL::GetLastError(), core::kDeviceFile);
  EXPECT_NE(Message().find("devices[0].scene: scene file"), std::string::npos) << Message();
  EXPECT_NE(Message().find("objects"), std::string::npos) << Message();
}

TEST_F(DeviceFile, SceneFilesHaveLimits) {
  // Markers cost time in every capture: a scene holds at most 256.
  auto board = [](int markers) {
    // Markers are laid out 16 to a row, 10 apart: i = 17 gives x 10, y 10, and i = 255 gives x
    // 150, y 150, well inside the 400 by 400 board. They share one code, so the count is what
    // varies between boards.
    std::string list;
    for (int i = 0; i < markers; ++i)
      list += (i ? "," : "") + std::string(R"({"x": )") + std::to_string(i % 16 * 10) + R"(, "y": )" +
              std::to_string(i / 16 * 10) + R"(, "code": 5})";
    return R"({"type": "board", "size": [400, 400], "markers": [)" + list + "]}";
  };
  // The brackets are closed here, so the text is well-formed and depth alone is wrong: 50 arrays
  // inside 3 outer levels make 53, above the 32 allowed.
  std::string deep = R"({"objects": [{"type": "sphere", "radius": 5, "name": )";
  deep += std::string(50, '[') + std::string(50, ']') + "}]}";
  struct Case {
    const char* what;
    std::string scene;
    const char* problem;  // "" for a scene that loads
  };
  // The limit is tested at 256 and 257. It counts over the whole scene: boards of 200 and 57 would
  // each pass alone, but together reach 257, and the error points at objects[1], where the sum
  // goes over.
  const Case cases[] = {
      {"256 markers", R"({"objects": [)" + board(256) + "]}", ""},
      {"257 markers on a board", R"({"objects": [)" + board(257) + "]}",
       "objects[0].markers: 257 markers; a scene holds at most 256"},
      {"257 markers on two boards", R"({"objects": [)" + board(200) + "," + board(57) + "]}",
       "objects[1].markers: the scene's boards hold more than 256 markers"},
      {"nested too deep", deep, "nested deeper than 32 levels"},
      {"repeated key", R"({"objects": [{"type": "sphere", "radius": 5, "radius": 6}]})",
       "objects[0]: the key \"radius\" appears more than once"},
  };
  for (const Case& c : cases) {
    TempFile scene(c.scene, "_scene.json");
    TempFile file("[" + Entry("A", R"(, "scene": ")" + scene.path() + R"(")") + "]");
    UseDeviceFile(file.path());
    const auto start = std::chrono::steady_clock::now();
    const bool started = OXL::SystemInit();
    // An empty problem marks the one scene that has to load, so both outcomes are checked by one
    // comparison.
    EXPECT_EQ(started, *c.problem == '\0') << c.what << ": " << Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
    if (!started) {
      EXPECT_EQ(OXL::GetLastError(), core::kDeviceFile) << c.what;
      EXPECT_NE(Message().find(c.problem), std::string::npos) << c.what << ": " << Message();
      // The reason alone would not say which device is affected, so the message must carry both
      // parts.
      EXPECT_NE(Message().find("devices[0].scene"), std::string::npos) << c.what << ": " << Message();
    }
    // Runs after a failed start too, so each case is followed by the same step.
    OXL::SystemShutdown();
  }

  // A scene "file" that is a pipe is refused at once instead of blocking.
  const std::string pipe = (std::filesystem::temp_directory_path() /
                            ("oxl_sysdev_pipe_" + std::to_string(::getpid()) + ".json")).string();
  // Opening a pipe for reading normally blocks until a writer appears, and none does here: a
  // loader that opened it without looking at the file type first would hang this test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  TempFile file("[" + Entry("A", R"(, "scene": ")" + pipe + R"(")") + "]");
  UseDeviceFile(file.path());
  EXPECT_FALSE(OXL::SystemInit());
  EXPECT_EQ(OXL::GetLastError(), core::kDeviceFile);
  EXPECT_NE(Message().find("devices[0].scene"), std::string::npos) << Message();
  std::filesystem::remove(pipe);

  // The device file itself: a pipe or a device is not read.
  for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/null")}) {
    // Reading /dev/zero would not end, and /dev/null would look like the empty file, which is
    // reported as invalid JSON. The expected message shows that the file type is checked before
    // the content.
    UseDeviceFile(path);
    EXPECT_FALSE(OXL::SystemInit()) << path;
    EXPECT_NE(Message().find("not a regular file"), std::string::npos) << Message();
  }
}
