// 2D images: pixels in library memory, packed rows, one byte per channel.
#pragma once

#include <cstdint>

#include "Export.h"
#include "Handle.h"
#include "Types.h"

namespace OXL {

namespace ImageType {
enum Enum : std::uint32_t {
  None = 0,
  Mono8 = 1,
  RGB8 = 2,
  BGR8 = 3,
};
OXL_API const char* ToString(Enum type);
// Bytes per pixel: 1 for Mono8, 3 for RGB8 and BGR8, 0 for None.
OXL_API unsigned int GetPixelSize(Enum type);
}  // namespace ImageType

class OXL_API Image : public detail::HandleWords {
 public:
  // With `allocate` true the library allocates (and zeroes) the pixels and
  // `data` must be null. With `allocate` false the image wraps `data`, which
  // the caller keeps alive and which must hold width * height * pixel size
  // bytes; the library never frees it.
  static Image Create(ImageType::Enum type, Size size, unsigned char* data, bool allocate);
  // Reads a PNG, BMP, JPEG or TIFF file; greyscale files give Mono8, colour
  // files BGR8.
  static Image CreateFromFile(const char* path);
  // Releases the image. With `no_reuse` false the library may keep the pixel
  // buffer for a later image of the same size.
  static void Destroy(Image image, bool no_reuse);

  bool IsValid() const;
  Size GetSize() const;
  ImageType::Enum GetType() const;
  unsigned char* GetDataPtr() const;
  // Writes the image; the format follows the extension (.png, .bmp, .jpg,
  // .jpeg, .tif, .tiff).
  bool SaveImage(const char* path) const;
  Image Clone() const;
};

static_assert(sizeof(Image) == 8);

}  // namespace OXL
