// Image file encoding and decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/objects.h"

namespace oxl::data {

// True for the extensions images are saved under: png, bmp, jpg, jpeg, tif, tiff.
bool IsImageExtension(const std::string& lower_extension);

// Largest image loaded from a file, checked against the file's header before
// anything is decoded (a small file may declare a huge image).
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{64} << 20;  // 64 Mi pixels
inline constexpr std::uint64_t kMaxImageSide = 32768;

// Decodes a PNG, BMP, JPEG or TIFF file held in `bytes`: greyscale files give
// Mono8, colour files BGR8. An alpha channel is dropped; 16-bit samples are
// read by their high byte (value / 256, rounded down). Refused, with the last
// error set: other formats, damaged or cut-off files (a JPEG must reach its
// end-of-image marker; padding after it is allowed), images above the pixel
// limits, and samples of floating point or more than 16 bits.
std::shared_ptr<ImageObject> DecodeImage(const char* call, std::string_view bytes);

// Encodes the image in the format of `lower_extension`; RGB8 pixels are
// stored in the file's own channel order, so red stays red.
bool EncodeImage(const char* call, const ImageObject& image, const std::string& lower_extension,
                 std::vector<unsigned char>& out);

// Encodes a depth map: a single-channel 32-bit float TIFF of the values, or a
// 16-bit greyscale PNG of whole millimetres (0 where a value is NaN or
// outside 0 to 65535).
bool EncodeDepth(const char* call, const ValueMapObject& map, bool as_png16, std::vector<unsigned char>& out);

}  // namespace oxl::data
