// Fuzz target: scene files, parsed as a device's scene file is loaded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "camera/renderer.h"
#include "data/file_io.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto json = oxl::data::ParseJson(text, false, error);
  oxl::camera::Scene scene;
  if (json && oxl::camera::ParseScene(*json, scene, error)) {
    // A scene that loads can be written back and loads again the same.
    oxl::camera::Scene again;
    if (!oxl::camera::ParseScene(oxl::camera::SceneToJson(scene), again, error) ||
        again.shapes.size() != scene.shapes.size())
      __builtin_trap();
    return 0;
  }
  oxl::fuzz::RequireReadable(oxl::core::kDeviceFile, "scene file: " + error);
  return 0;
}
