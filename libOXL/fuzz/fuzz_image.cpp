// Fuzz target: image files (PNG, BMP, JPEG, TIFF) as Image::CreateFromFile
// decodes them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "data/codec.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto image = oxl::data::DecodeImage("Image::CreateFromFile", bytes);
  if (!image) {
    oxl::fuzz::RequireReadableError();
    return 0;
  }
  // Every pixel of a decoded image is there to read.
  const std::size_t bytes_per_pixel = image->type == OXL::ImageType::Mono8 ? 1 : 3;
  const std::size_t n = static_cast<std::size_t>(image->size.width) * image->size.height * bytes_per_pixel;
  volatile unsigned char sum = 0;
  for (std::size_t i = 0; i < n; i += 97) sum = sum + image->pixels[i];
  (void)sum;
  return 0;
}
