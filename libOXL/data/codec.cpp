#include "data/codec.h"

#include <algorithm>
#include <cmath>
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

bool StartsWith(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

FileKind KindOf(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (StartsWith(bytes, "\x89PNG\r\n\x1a\n"sv)) return FileKind::Png;
  if (StartsWith(bytes, "BM"sv)) return FileKind::Bmp;
  if (StartsWith(bytes, "\xff\xd8\xff"sv)) return FileKind::Jpeg;
  if (StartsWith(bytes, "II*\0"sv) || StartsWith(bytes, "MM\0*"sv) || StartsWith(bytes, "II+\0"sv) ||
      StartsWith(bytes, "MM\0+"sv))
    return FileKind::Tiff;
  return FileKind::Unknown;
}

// The JPEG decoder fills a cut-off file with grey and only warns; a complete
// file ends with the end-of-image marker (possibly followed by a little padding).
bool JpegHasEnd(std::string_view bytes) {
  const std::size_t window = std::min<std::size_t>(bytes.size(), 1024);
  const std::string_view tail(bytes.data() + bytes.size() - window, window);
  return tail.find("\xff\xd9") != std::string_view::npos;
}

bool Encode(const char* call, const std::string& ext, const cv::Mat& mat, const std::vector<int>& params,
            std::vector<unsigned char>& out) {
  try {
    if (cv::imencode("." + ext, mat, out, params)) return true;
    core::SetError(core::kInternal, std::string(call) + ": the ." + ext + " encoder refused the image");
  } catch (const cv::Exception& e) {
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
  if (kind == FileKind::Jpeg && !JpegHasEnd(bytes))
    return core::Fail(std::shared_ptr<ImageObject>(), core::kFormatError,
                      std::string(call) + ": the JPEG file is cut off");
  cv::Mat decoded;
  try {
    const cv::Mat raw(1, static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)), CV_8UC1,
                      const_cast<char*>(bytes.data()));
    decoded = cv::imdecode(raw, cv::IMREAD_ANYCOLOR);
    if (decoded.channels() == 4) cv::cvtColor(decoded, decoded, cv::COLOR_BGRA2BGR);
  } catch (const cv::Exception& e) {
    return core::Fail(std::shared_ptr<ImageObject>(), core::kFormatError,
                      std::string(call) + ": the file cannot be decoded: " + e.what());
  } catch (const std::exception& e) {
    return core::Fail(std::shared_ptr<ImageObject>(), core::kOutOfMemory,
                      std::string(call) + ": decoding failed: " + e.what());
  }
  if (decoded.empty() || decoded.depth() != CV_8U || (decoded.channels() != 1 && decoded.channels() != 3))
    return core::Fail(std::shared_ptr<ImageObject>(), core::kFormatError,
                      std::string(call) + ": the file is damaged or holds no image that can be read");
  const OXL::ImageType::Enum type = decoded.channels() == 1 ? OXL::ImageType::Mono8 : OXL::ImageType::BGR8;
  auto image = NewImage(type, {decoded.cols, decoded.rows}, call);
  if (!image) return nullptr;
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
  cv::Mat reordered;
  if (image.type == OXL::ImageType::RGB8) {
    try {
      cv::cvtColor(mat, reordered, cv::COLOR_RGB2BGR);
    } catch (const std::exception& e) {
      return core::Fail(false, core::kOutOfMemory, std::string(call) + ": " + e.what());
    }
  }
  std::vector<int> params;
  if (ext == "jpg" || ext == "jpeg") params = {cv::IMWRITE_JPEG_QUALITY, 95};
  return Encode(call, ext, reordered.empty() ? mat : reordered, params, out);
}

bool EncodeDepth(const char* call, const ValueMapObject& map, bool as_png16, std::vector<unsigned char>& out) {
  const int width = map.size.width;
  const int height = map.size.height;
  const double* values = map.values.data();
  try {
    if (as_png16) {
      cv::Mat mm(height, width, CV_16UC1);
      std::uint16_t* dst = mm.ptr<std::uint16_t>(0);
      const std::size_t count = static_cast<std::size_t>(width) * height;
      for (std::size_t i = 0; i < count; ++i) {
        const double v = values[i];
        // NaN fails both comparisons; values that round past 65535 are out of range.
        dst[i] = (v >= 0.0 && v < 65535.5) ? static_cast<std::uint16_t>(std::lround(v)) : 0;
      }
      return Encode(call, "png", mm, {}, out);
    }
    cv::Mat mm(height, width, CV_32FC1);
    float* dst = mm.ptr<float>(0);
    const std::size_t count = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(values[i]);
    return Encode(call, "tiff", mm, {}, out);
  } catch (const std::exception& e) {
    return core::Fail(false, core::kOutOfMemory, std::string(call) + ": " + e.what());
  }
}

}  // namespace oxl::data
