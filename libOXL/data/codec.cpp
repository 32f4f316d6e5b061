/*
 * Turns PNG, BMP, JPEG and TIFF bytes held in memory into library images, and images and depth
 * maps back into file bytes. Decoding picks the format from the leading bytes, then a small reader
 * for that format finds the declared size and sample depth, so that a file over the limits is
 * refused before OpenCV decodes anything. Only then does OpenCV decode, and its rows are copied
 * into a new image. Encoding wraps or converts the pixels into an OpenCV matrix and hands it to
 * one shared helper. Failures found here go to the last error, starting with the caller's name.
 */
#include "data/codec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop

#include "core/last_error.h"
#include "data/internal.h"

namespace oxl::data {
namespace {

enum class FileKind { Unknown, Png, Bmp, Jpeg, Tiff };

// The size test comes first, so memcmp stays inside the input even when it is shorter than the
// magic; an empty file matches nothing.
bool StartsWith(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Goes by content alone, so a wrong file extension does not matter. A result other than Unknown
// also proves that the matched bytes exist, which JpegHeader and TiffHeader rely on when they skip
// or index the first bytes without a size check.
FileKind KindOf(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (StartsWith(bytes, "\x89PNG\r\n\x1a\n"sv)) return FileKind::Png;
  if (StartsWith(bytes, "BM"sv)) return FileKind::Bmp;
  if (StartsWith(bytes, "\xff\xd8\xff"sv)) return FileKind::Jpeg;
  // The sv suffix keeps the full literal length; as plain C strings these would end at their zero
  // byte. The star is 42, the version number of classic TIFF, and the plus is 43, that of BigTIFF,
  // each in both byte orders.
  if (StartsWith(bytes, "II*\0"sv) || StartsWith(bytes, "MM\0*"sv) || StartsWith(bytes, "II+\0"sv) ||
      StartsWith(bytes, "MM\0+"sv))
    return FileKind::Tiff;
  return FileKind::Unknown;
}

// What an image file's header declares, read before anything is decoded.
struct ImageHeader {
  // 64 bits wide because BigTIFF can declare such sizes; a narrower field could wrap a huge size
  // into one that passes the limits.
  std::uint64_t width = 0, height = 0;
  // Stays 8 where a reader sets nothing, as for BMP files.
  int bits = 8;              // per sample
  bool float_samples = false;
  bool tiled = false;        // TIFF in tiles rather than strips
  const char* problem = nullptr;  // why the file cannot be read, when set
};

// Reads n bytes, most significant first: 01 02 gives 258. There is no bounds check, so the caller
// must have checked at + n against the size, and n must be at most 4 to fit the result.
std::uint32_t CodecBig(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Reads n bytes, least significant first, by going from the last byte down: 01 02 gives 513. The
// caller checks the bounds; n may be up to 8.
std::uint64_t CodecLittle(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// 33 bytes are the signature (8) and a whole IHDR chunk: length (4), type (4), data (13) and
// checksum (4). Once that much is present, the fixed offsets below are in range.
ImageHeader PngHeader(std::string_view b) {
  ImageHeader h;
  // Signature, then the IHDR chunk: length, "IHDR", width, height, bit depth.
  if (b.size() < 33 || b.substr(12, 4) != "IHDR") return h.problem = "the PNG file has no image header", h;
  h.width = CodecBig(b, 16, 4);
  h.height = CodecBig(b, 20, 4);
  h.bits = static_cast<unsigned char>(b[24]);
  return h;
}

ImageHeader BmpHeader(std::string_view b) {
  ImageHeader h;
  // 26 bytes cover the 14-byte file header and the info header up to the end of the 32-bit height
  // at offset 22.
  if (b.size() < 26) return h.problem = "the BMP file is cut off in its header", h;
  const std::uint64_t info = CodecLittle(b, 14, 4);
  if (info == 12) {  // the old core header: 16-bit sizes
    h.width = CodecLittle(b, 18, 2);
    h.height = CodecLittle(b, 20, 2);
    return h;
  }
  const auto width = static_cast<std::int32_t>(CodecLittle(b, 18, 4));
  const auto height = static_cast<std::int32_t>(CodecLittle(b, 22, 4));  // negative: rows top down
  // A negative width has no meaning, so it becomes 0, which DecodeImage refuses as an empty image.
  h.width = width < 0 ? 0 : static_cast<std::uint64_t>(width);
  // The height is widened to 64 bits before its sign is flipped, so -480 gives 480 rows without a
  // 32-bit overflow. INT32_MIN becomes 0 and is refused like a negative width.
  h.height = height == INT32_MIN ? 0 : static_cast<std::uint64_t>(height < 0 ? -std::int64_t{height} : height);
  return h;
}

// Walks the JPEG's segments to its end-of-image marker; reads the frame
// size on the way. Bytes after the end (padding) are allowed.
ImageHeader JpegHeader(std::string_view b) {
  // Each pass of the outer loop begins with i on the 0xFF of a marker and ends with i just past
  // that marker's segment, or past its scan data. Since the end marker must be reached, a
  // truncated file is refused here instead of being decoded in part.
  ImageHeader h;
  bool frame = false;
  std::size_t i = 2;  // after the start-of-image marker
  for (;;) {
    // A marker: 0xFF, any fill bytes 0xFF, then the marker code.
    if (i >= b.size()) return h.problem = "the JPEG file is cut off", h;
    if (static_cast<unsigned char>(b[i]) != 0xFF) return h.problem = "the JPEG file is damaged", h;
    while (i < b.size() && static_cast<unsigned char>(b[i]) == 0xFF) ++i;
    if (i >= b.size()) return h.problem = "the JPEG file is cut off", h;
    const unsigned marker = static_cast<unsigned char>(b[i++]);
    if (marker == 0xD9) {  // end of image
      if (!frame) h.problem = "the JPEG file holds no image frame";
      return h;
    }
    // TEM and the restart markers stand alone. Reading a length after them would take the next
    // marker's bytes for a size.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0x00 || marker == 0xD8) return h.problem = "the JPEG file is damaged", h;
    if (i + 2 > b.size()) return h.problem = "the JPEG file is cut off", h;
    const std::size_t length = CodecBig(b, i, 2);
    // The length counts its own two bytes, so less than 2 is impossible, and 0 would leave i where
    // it is.
    if (length < 2) return h.problem = "the JPEG file is damaged", h;
    if (i + length > b.size()) return h.problem = "the JPEG file is cut off", h;
    // The codes C0 to CF start a frame, except C4 (Huffman tables), C8 (reserved) and CC
    // (arithmetic coding conditions), which lie in the same range but hold no image size.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof && !frame) {
      // Length (2), precision (1), height (2), width (2) and component count (1) make 8 bytes, so
      // the reads below stay inside the segment. Height comes before width. Only the first frame
      // counts.
      if (length < 8) return h.problem = "the JPEG file is damaged", h;
      h.bits = static_cast<unsigned char>(b[i + 2]);
      h.height = CodecBig(b, i + 3, 2);
      h.width = CodecBig(b, i + 5, 2);
      frame = true;
    }
    i += length;
    if (marker == 0xDA) {
      // Entropy-coded data up to the next marker that is neither a stuffed
      // zero byte nor a restart marker.
      for (;;) {
        const std::size_t ff = b.find('\xff', i);
        if (ff == std::string_view::npos || ff + 1 >= b.size()) return h.problem = "the JPEG file is cut off", h;
        const unsigned next = static_cast<unsigned char>(b[ff + 1]);
        // FF 00 is a data byte and FF D0 to FF D7 are restarts, so both bytes are skipped. After
        // FF FF only one is skipped, since the second FF may itself begin a marker.
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
          i = ff + (next == 0xFF ? 1 : 2);
          continue;
        }
        // Leaves i on the marker's 0xFF for the outer loop to read. Progressive files come through
        // here once per scan.
        i = ff;
        break;
      }
    }
  }
}

// Reads only the first image directory. The caller must have matched a TIFF magic, since the first
// four bytes are read unchecked. BigTIFF has the same layout with wider counts and offsets, hence
// the paired constants below.
ImageHeader TiffHeader(std::string_view b) {
  ImageHeader h;
  const bool little = b[0] == 'I';
  const bool big_tiff = static_cast<unsigned char>(b[little ? 2 : 3]) == 43;
  auto get = [&](std::uint64_t at, int n, std::uint64_t& out) {
    // Compares against the bytes left after `at` instead of adding n to it, because an offset from
    // the file may be close to the 64-bit maximum and the sum would wrap.
    if (at > b.size() || static_cast<std::uint64_t>(n) > b.size() - at) return false;
    if (little) {
      out = CodecLittle(b, static_cast<std::size_t>(at), n);
    } else {
      out = 0;
      for (int k = 0; k < n; ++k) out = (out << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(at) + k]);
    }
    return true;
  };
  const char* cut = "the TIFF file is cut off or damaged in its header";
  std::uint64_t ifd = 0, count = 0;
  if (!get(big_tiff ? 8 : 4, big_tiff ? 8 : 4, ifd) || !get(ifd, big_tiff ? 8 : 2, count)) return h.problem = cut, h;
  const std::uint64_t entry_bytes = big_tiff ? 20 : 12, field = big_tiff ? 8 : 4;
  const std::uint64_t first = ifd + (big_tiff ? 8 : 2);
  // The cap on count keeps the product small, and it is tested first. After this check the whole
  // entry table is in range, so the three reads at the top of the loop cannot fail and their
  // results are ignored.
  if (count > 4096 || first > b.size() || count * entry_bytes > b.size() - first) return h.problem = cut, h;
  // Format 1, unsigned integers, is the TIFF default when the tag is absent.
  std::uint64_t sample_format = 1, tiled = 0;
  for (std::uint64_t e = 0; e < count; ++e) {
    const std::uint64_t at = first + e * entry_bytes;
    std::uint64_t tag = 0, type = 0, n = 0, value = 0;
    get(at, 2, tag);
    get(at + 2, 2, type);
    get(at + 4, static_cast<int>(field), n);
    const int size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;  // SHORT, LONG, LONG8
    if (size == 0 || n == 0) continue;
    // The value field follows tag (2), type (2) and count (4 or 8). Values that fit are stored in
    // it directly; otherwise it holds their offset. Three SHORTs take 6 bytes, which is over 4 in
    // classic TIFF but within 8 in BigTIFF.
    std::uint64_t where = at + 4 + field;
    if (n * static_cast<std::uint64_t>(size) > field && !get(where, static_cast<int>(field), where))
      return h.problem = cut, h;  // the values live elsewhere; the first is enough
    if (!get(where, size, value)) return h.problem = cut, h;
    switch (tag) {
      case 256: h.width = value; break;
      case 257: h.height = value; break;
      // Clamped so that the cast to int cannot overflow; 1024 is still far above the 16 bits that
      // DecodeImage accepts. For several samples per pixel, only the first one's depth is read.
      case 258: h.bits = static_cast<int>(std::min<std::uint64_t>(value, 1024)); break;
      // Tag 322 is the tile width, which only tiled files carry, so its presence is enough.
      case 322: tiled = 1; break;
      case 339: sample_format = value; break;
      default: break;
    }
  }
  h.tiled = tiled != 0;
  h.float_samples = sample_format == 3;
  return h;
}

// Picks the encoder by extension, given without the dot. On false the last error is set, so
// callers can return the result as it is.
bool Encode(const char* call, const std::string& ext, const cv::Mat& mat, const std::vector<int>& params,
            std::vector<unsigned char>& out) {
  try {
    if (cv::imencode("." + ext, mat, out, params)) return true;
    core::SetError(core::kInternal, std::string(call) + ": the ." + ext + " encoder refused the image");
  } catch (const cv::Exception& e) {
    // cv::Exception derives from std::exception, so it must be caught first or encoder failures
    // would be reported as out of memory.
    core::SetError(core::kInternal, std::string(call) + ": the ." + ext + " encoder failed: " + e.what());
  } catch (const std::exception& e) {
    core::SetError(core::kOutOfMemory, std::string(call) + ": encoding failed: " + e.what());
  }
  return false;
}

}  // namespace

bool IsImageExtension(const std::string& ext) {
  return ext == "png" || ext == "bmp" || ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff";
}

std::shared_ptr<ImageObject> DecodeImage(const char* call, std::string_view bytes) {
  const FileKind kind = KindOf(bytes);
  if (kind == FileKind::Unknown)
    return core::Fail(std::shared_ptr<ImageObject>(), core::kFormatError,
                      std::string(call) + ": not a PNG, BMP, JPEG or TIFF file");
  const ImageHeader header = kind == FileKind::Png    ? PngHeader(bytes)
                             : kind == FileKind::Bmp  ? BmpHeader(bytes)
                             : kind == FileKind::Jpeg ? JpegHeader(bytes)
                                                      : TiffHeader(bytes);
  if (header.problem) return core::Fail(std::shared_ptr<ImageObject>(), core::kFormatError, std::string(call) + ": " + header.problem);
  // The limit check after this one tests the sides before multiplying, so the product is at most
  // 32768 x 32768 and cannot overflow. 8192x8192 is exactly 64 Mi pixels and passes; 8192x8193
  // does not.
  if (header.width < 1 || header.height < 1)
    return core::Fail(std::shared_ptr<ImageObject>(), core::kFormatError,
                      std::string(call) + ": the file declares an image of " + std::to_string(header.width) + "x" +
                          std::to_string(header.height) + " pixels");
  // Checked before decoding: a small file may declare a huge image.
  if (header.width > kMaxImageSide || header.height > kMaxImageSide ||
      header.width * header.height > kMaxImagePixels)
    return core::Fail(std::shared_ptr<ImageObject>(), core::kNotSupported,
                      std::string(call) + ": the file holds a " + std::to_string(header.width) + "x" +
                          std::to_string(header.height) + " image; the library loads at most " +
                          std::to_string(kMaxImagePixels) + " pixels, at most " + std::to_string(kMaxImageSide) +
                          " on a side");
  // Tested before the bit depth, so that a 32-bit float TIFF is refused for its sample format and
  // not for its size.
  if (header.float_samples)
    return core::Fail(std::shared_ptr<ImageObject>(), core::kNotSupported,
                      std::string(call) + ": TIFF files of floating-point samples are not supported (images hold "
                                          "8-bit samples; 16-bit files are read by their high bytes)");
  if (header.bits > 16)
    return core::Fail(std::shared_ptr<ImageObject>(), core::kNotSupported,
                      std::string(call) + ": files of " + std::to_string(header.bits) +
                          "-bit samples are not supported (images hold 8-bit samples; 16-bit files are read by "
                          "their high bytes)");
  cv::Mat decoded;
  try {
    // A one-row matrix header over the caller's bytes, without a copy. Mat takes a non-const
    // pointer, hence the cast; imdecode only reads. The column count is an int, hence the clamp.
    const cv::Mat raw(1, static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)), CV_8UC1,
                      const_cast<char*>(bytes.data()));
    // ANYCOLOR keeps greyscale files at one channel; without ANYDEPTH, 16-bit samples are reduced
    // to 8. Bad data often gives an empty matrix instead of an exception, so both outcomes are
    // handled.
    decoded = cv::imdecode(raw, cv::IMREAD_ANYCOLOR);
    if (decoded.channels() == 4) cv::cvtColor(decoded, decoded, cv::COLOR_BGRA2BGR);
  } catch (const cv::Exception& e) {
    return core::Fail(std::shared_ptr<ImageObject>(), core::kFormatError,
                      std::string(call) + ": the file cannot be decoded: " + e.what());
  } catch (const std::exception& e) {
    return core::Fail(std::shared_ptr<ImageObject>(), core::kOutOfMemory,
                      std::string(call) + ": decoding failed: " + e.what());
  }
  if (!decoded.empty() && decoded.depth() != CV_8U)
    return core::Fail(std::shared_ptr<ImageObject>(), core::kNotSupported,
                      std::string(call) + ": the file's samples are not 8 or 16-bit integers, which is not supported");
  // Must come before the general check below, which would call an undecodable tiled file damaged.
  if (decoded.empty() && header.tiled)
    return core::Fail(std::shared_ptr<ImageObject>(), core::kNotSupported,
                      std::string(call) + ": the tiles of this tiled TIFF file cannot be decoded (tiled files are "
                                          "read where the decoder supports their layout; striped files always)");
  if (decoded.empty() || (decoded.channels() != 1 && decoded.channels() != 3))
    return core::Fail(std::shared_ptr<ImageObject>(), core::kFormatError,
                      std::string(call) + ": the file is damaged or holds no image that can be read");
  const OXL::ImageType::Enum type = decoded.channels() == 1 ? OXL::ImageType::Mono8 : OXL::ImageType::BGR8;
  std::shared_ptr<ImageObject> image;
  try {
    image = NewImage(type, {decoded.cols, decoded.rows}, call);
  } catch (const std::exception&) {
    return core::Fail(std::shared_ptr<ImageObject>(), core::kOutOfMemory, std::string(call) + ": out of memory");
  }
  if (!image) return nullptr;
  // The library's rows are packed without gaps while a matrix row may be padded, so rows are
  // copied one by one. A colour image 5 pixels wide has 15 bytes per row, and row 2 starts at byte
  // 30.
  const std::size_t row_bytes = static_cast<std::size_t>(decoded.cols) * decoded.channels();
  for (int y = 0; y < decoded.rows; ++y)
    std::memcpy(image->pixels + static_cast<std::size_t>(y) * row_bytes, decoded.ptr(y), row_bytes);
  return image;
}

bool EncodeImage(const char* call, const ImageObject& image, const std::string& ext, std::vector<unsigned char>& out) {
  const int channels = image.type == OXL::ImageType::Mono8 ? 1 : 3;
  // Wraps the library's pixels without a copy; only RGB8 needs one, to put
  // the channels in the encoder's blue-green-red order.
  cv::Mat mat(image.size.height, image.size.width, CV_8UC(channels), image.pixels);
  // Stays empty unless the channels are swapped; the last line uses that to choose which matrix to
  // encode.
  cv::Mat reordered;
  if (image.type == OXL::ImageType::RGB8) {
    try {
      cv::cvtColor(mat, reordered, cv::COLOR_RGB2BGR);
    } catch (const std::exception& e) {
      return core::Fail(false, core::kOutOfMemory, std::string(call) + ": " + e.what());
    }
  }
  std::vector<int> params;
  // JPEG is lossy, so its quality is fixed here; the other formats use the encoder's defaults.
  if (ext == "jpg" || ext == "jpeg") params = {cv::IMWRITE_JPEG_QUALITY, 95};
  return Encode(call, ext, reordered.empty() ? mat : reordered, params, out);
}

// The map must hold width x height values, row after row. Neither format scales them.
bool EncodeDepth(const char* call, const ValueMapObject& map, bool as_png16, std::vector<unsigned char>& out) {
  const int width = map.size.width;
  const int height = map.size.height;
  const double* values = map.values.data();
  try {
    if (as_png16) {
      cv::Mat mm(height, width, CV_16UC1);
      // A newly created matrix is continuous, so one pointer from row 0 reaches every pixel.
      std::uint16_t* dst = mm.ptr<std::uint16_t>(0);
      const std::size_t count = static_cast<std::size_t>(width) * height;
      for (std::size_t i = 0; i < count; ++i) {
        // 1234.6 is stored as 1235 and 65535.4 as 65535, while 65535.5 and -3 become 0.
        const double v = values[i];
        // NaN fails both comparisons; values that round past 65535 are out of range.
        dst[i] = (v >= 0.0 && v < 65535.5) ? static_cast<std::uint16_t>(std::lround(v)) : 0;
      }
      return Encode(call, "png", mm, {}, out);
    }
    cv::Mat mm(height, width, CV_32FC1);
    float* dst = mm.ptr<float>(0);
    const std::size_t count = static_cast<std::size_t>(width) * height;
    // Narrowed from double to float; NaN stays NaN here, unlike in the PNG.
    for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(values[i]);
    return Encode(call, "tiff", mm, {}, out);
  } catch (const std::exception& e) {
    return core::Fail(false, core::kOutOfMemory, std::string(call) + ": " + e.what());
  }
}

}  // namespace oxl::data
