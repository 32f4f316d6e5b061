// Writes the fuzz targets' seed corpora with the library's own writers:
//   oxl_fuzz_seeds DIR   ->  DIR/ply, DIR/pcd, DIR/image, DIR/settings,
//                            DIR/device_file, DIR/scene
// Point maps are 64 x 48, the size the point-file targets read.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "OXL/OXL.h"
#include "camera/renderer.h"
#include "system/device_description.h"

namespace {

namespace fs = std::filesystem;

// Ends the program with status 1 and leaves the seeds written so far in place. Being noreturn, it
// lets callers carry on after a check without an else branch.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "oxl_fuzz_seeds: %s: %s\n", what.c_str(), OXL::GetLastErrorMessage());
  std::exit(1);
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A failed open also puts the stream in a failed state, so this one test covers opening as well
  // as writing.
  if (!out) Die("cannot write " + path.string());
}

OXL::Image PatternImage(OXL::ImageType::Enum type, OXL::Size size) {
  OXL::Image image = OXL::Image::Create(type, size, nullptr, true);
  if (!image.IsValid()) Die("Image::Create");
  unsigned char* p = image.GetDataPtr();
  const int channels = type == OXL::ImageType::Mono8 ? 1 : 3;
  // A fixed formula, so each run yields the same pixels. For i = 40 it gives 280 ^ 1 = 281, which
  // the cast cuts to 25. Pixels are written as one packed run without row padding.
  for (int i = 0; i < size.width * size.height * channels; ++i) p[i] = static_cast<unsigned char>((i * 7) ^ (i >> 5));
  return image;
}

// Writes eight files, seed0 to seed7: two map types, each as text and binary, each with and
// without colours. seed5, for example, is PointsNormals, text, coloured. Save gets no format
// argument, so `ext` in the name is the only place the format appears.
void PointSeeds(const fs::path& dir, const char* ext) {
  const OXL::Size size{64, 48};
  const OXL::Image colours = PatternImage(OXL::ImageType::BGR8, size);
  int n = 0;
  for (auto type : {OXL::PointMapType::PointsOnly, OXL::PointMapType::PointsNormals}) {
    OXL::PointMap map = OXL::PointMap::Create(type, size, nullptr, true);
    if (!map.IsValid()) Die("PointMap::Create");
    double* p = map.GetPointDataPtr();
    double* normals = map.GetNormalDataPtr();
    for (int i = 0; i < size.width * size.height; ++i) {
      const bool hole = (i % 5) == 0;  // invalid points stay NaN
      for (int c = 0; c < 3; ++c) {
        // Lays the points on a 1.5 mm grid with a slightly uneven depth. Pixel 71 is column 7 of
        // row 1: x = 7 * 1.5 - 40 = -29.5, y = -38.5 and z = 600 + 0.25 * 3 = 600.75.
        p[3 * i + c] = hole ? NAN : (c == 2 ? 600.0 + 0.25 * (i % 17) : (c == 0 ? i % 64 : i / 64) * 1.5 - 40.0);
        // Skipped when the map gave no normals pointer. Holes get a normal too; only their
        // coordinates are NaN.
        if (normals) normals[3 * i + c] = c == 2 ? -1.0 : 0.0;
      }
    }
    for (bool binary : {false, true})
      for (bool coloured : {false, true}) {
        const std::string name = "seed" + std::to_string(n++) + "." + ext;
        if (!map.Save((dir / name).c_str(), OXL::PointMapUnit::Millimeter, binary, coloured ? colours : OXL::Image{}))
          Die("PointMap::Save " + name);
      }
    OXL::PointMap::Destroy(map, true);
  }
}

// The counter runs on across both types, so the grey images are seed0 to seed3 and the colour ones
// seed4 to seed7, with seed6.jpg a colour JPEG.
void ImageSeeds(const fs::path& dir) {
  int n = 0;
  for (auto type : {OXL::ImageType::Mono8, OXL::ImageType::BGR8}) {
    const OXL::Image image = PatternImage(type, {40, 30});
    for (const char* ext : {"png", "bmp", "jpg", "tif"}) {
      const std::string name = "seed" + std::to_string(n++) + "." + ext;
      if (!image.SaveImage((dir / name).c_str())) Die("Image::SaveImage " + name);
    }
  }
}

void SettingsSeeds(const fs::path& dir) {
  OXL::X1 x1 = OXL::X1::Create(OXL::SystemFindDevice("OXLV-U-0001"), OXL::CameraID_Left);
  OXL::X2 x2 = OXL::X2::Create(OXL::SystemFindDevice("OXLV-G-0001"));
  if (!x1.SaveSettingToFile((dir / "x1.json").c_str())) Die("X1::SaveSettingToFile");
  if (!x2.SaveSettingToFile((dir / "x2.json").c_str())) Die("X2::SaveSettingToFile");
  OXL::X1::Destroy(x1);
  OXL::X2::Destroy(x2);
}

// The built-in devices as a device file would describe them.
void DeviceSeeds(const fs::path& dir) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : oxl::system::BuiltInDevices()) {
    // Both camera bits must be set; testing for a nonzero result would also count a device with a
    // single camera.
    const bool two = (d.cameras & OXL::CameraID_Both) == OXL::CameraID_Both;
    // The camera_model block and the projector colours are the same constants for each device; the
    // other values come from the device's description.
    nlohmann::json entry = {{"serial", d.serial},
                            {"name", d.name},
                            {"port_type", d.port_type == OXL::PortType_GIGE ? "GigE" : "USB"},
                            {"cameras", two ? 2 : 1},
                            {"port", d.port},
                            {"factory_date", d.factory_date},
                            {"board_model", d.boardmodel},
                            {"firmware_version", d.firmware_version},
                            {"hardware_version", d.hardware_version},
                            {"resolution", {{"width", d.resolution.width}, {"height", d.resolution.height}}},
                            {"working_distance_mm",
                             {{"near", d.working_distance_near_mm}, {"far", d.working_distance_far_mm}}},
                            {"scene", d.scene},
                            {"capture_time_ms", d.capture_time_ms},
                            {"firmware_match", d.firmware_match},
                            {"capabilities",
                             {{"x1", d.support_x1},
                              {"x2", d.support_x2},
                              {"protective_cover", d.support_protective_cover},
                              {"color_cameras", d.colour_cameras},
                              {"projector_colors", {"Blue"}}}},
                            {"camera_model",
                             {{"fx", 1400.0}, {"k1", -0.05}, {"projector_fov_deg", {60, 45}},
                              {"cameras", nlohmann::json::array({{{"cx", 640.0}}})}}}};
    // This key and the MAC address are left out when they do not apply, instead of being written
    // as zero or empty text.
    if (two) entry["baseline_mm"] = d.baseline_mm;
    if (!d.mac_address.empty()) entry["mac_address"] = d.mac_address;
    list.push_back(entry);
  }
  // The same devices are stored in two layouts, an indented object with a "devices" key and a bare
  // array on one line, so fuzzing starts from both.
  WriteText(dir / "devices.json", nlohmann::json{{"devices", list}}.dump(2));
  WriteText(dir / "list.json", list.dump());
}

void SceneSeeds(const fs::path& dir) {
  for (const char* name : {"default", "plane", "markers"}) {
    oxl::camera::Scene scene;
    // The names in the loop must be ones BuiltInScene knows; otherwise the run stops here.
    if (!oxl::camera::BuiltInScene(name, scene)) Die(std::string("built-in scene ") + name);
    WriteText(dir / (std::string(name) + ".json"), oxl::camera::SceneToJson(scene).dump(1));
  }
}

}  // namespace

// Exit status 2 means wrong usage, 1 a failure reported by Die, and 0 that all seeds were written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: oxl_fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  // The writers below do not create folders themselves. Folders that already exist are accepted,
  // so the tool can run again on the same DIR.
  for (const char* sub : {"ply", "pcd", "image", "settings", "device_file", "scene"})
    fs::create_directories(root / sub);
  // Has to come before SystemInit, which would otherwise load the device file named in the
  // caller's environment. SettingsSeeds looks up fixed serials that such a file might not contain.
  unsetenv("OXL_DEVICE_FILE");
  if (!OXL::SystemInit()) Die("SystemInit");
  PointSeeds(root / "ply", "ply");
  PointSeeds(root / "pcd", "pcd");
  ImageSeeds(root / "image");
  SettingsSeeds(root / "settings");
  DeviceSeeds(root / "device_file");
  SceneSeeds(root / "scene");
  // Comes last because the writers above use library objects, and those they hold in local
  // variables have gone out of scope by now.
  OXL::SystemShutdown();
  return 0;
}
