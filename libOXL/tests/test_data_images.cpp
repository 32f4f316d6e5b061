// Images: creation, wrapping, cloning, release and reuse, stale handles, files.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <numeric>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#pragma GCC diagnostic pop

#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "core/handle_access.h"
#include "core/last_error.h"
#include "data/internal.h"
#include "test_data_support.h"

using oxl_data_test::LastFailure;
using oxl_data_test::ScratchDir;
namespace core = oxl::core;

namespace {

// Multiplies width, height and bytes per pixel, so it assumes rows packed without padding: a 5 by
// 3 BGR8 image gives 45. A handle that names nothing counts as 0 bytes.
std::size_t ByteCount(const OXL::Image& image) {
  const OXL::Size s = image.GetSize();
  return static_cast<std::size_t>(s.width) * s.height * OXL::ImageType::GetPixelSize(image.GetType());
}

// An image whose every byte differs from its neighbours, so that channel or row mix-ups show.
OXL::Image PatternImage(OXL::ImageType::Enum type, OXL::Size size) {
  OXL::Image image = OXL::Image::Create(type, size, nullptr, true);
  unsigned char* p = image.GetDataPtr();
  // Gives 11, 48, 85 and so on, wrapping at 251: byte 6 is 233 and byte 7 is 19. Because 251 is
  // prime, the sequence does not fall into step with the row and channel strides used here.
  // ReleaseWaitsForCallsStillUsingTheImage depends on byte 1 being 48.
  for (std::size_t i = 0; i < ByteCount(image); ++i) p[i] = static_cast<unsigned char>((i * 37 + 11) % 251);
  return image;
}

}  // namespace

TEST(DataImageType, NamesAndPixelSizes) {
  struct Case {
    OXL::ImageType::Enum type;
    const char* name;
    unsigned size;
  };
  for (const Case& c : {Case{OXL::ImageType::None, "None", 0}, Case{OXL::ImageType::Mono8, "Mono8", 1},
                        Case{OXL::ImageType::RGB8, "RGB8", 3}, Case{OXL::ImageType::BGR8, "BGR8", 3},
                        Case{static_cast<OXL::ImageType::Enum>(77), "Unknown", 0}}) {
    EXPECT_STREQ(OXL::ImageType::ToString(c.type), c.name);
    EXPECT_EQ(OXL::ImageType::GetPixelSize(c.type), c.size) << c.name;
  }
  EXPECT_STREQ(OXL::PointMapType::ToString(OXL::PointMapType::PointsNormals), "PointsNormals");
  EXPECT_STREQ(OXL::PointMapType::ToString(OXL::PointMapType::None), "None");
}

TEST(DataImage, CreateAllocatesZeroedPixelsOfEveryType) {
  for (auto type : {OXL::ImageType::Mono8, OXL::ImageType::RGB8, OXL::ImageType::BGR8}) {
    OXL::Image image = OXL::Image::Create(type, {5, 3}, nullptr, true);
    ASSERT_TRUE(image.IsValid()) << OXL::GetLastErrorMessage();
    EXPECT_EQ(image.GetType(), type);
    EXPECT_EQ(image.GetSize().width, 5);
    EXPECT_EQ(image.GetSize().height, 3);
    ASSERT_NE(image.GetDataPtr(), nullptr);
    const std::vector<unsigned char> pixels(image.GetDataPtr(), image.GetDataPtr() + ByteCount(image));
    EXPECT_EQ(pixels, std::vector<unsigned char>(15 * OXL::ImageType::GetPixelSize(type), 0));
    OXL::Image::Destroy(image, true);
    EXPECT_FALSE(image.IsValid());
  }
}

TEST(DataImage, CreateRefusesBadArguments) {
  unsigned char byte = 0;
  struct Case {
    const char* what;
    OXL::ImageType::Enum type;
    OXL::Size size;
    unsigned char* data;
    bool allocate;
  };
  // 40000 by 40000 RGB8 needs 4.8 billion bytes, more than 32 bits can count. INT_MAX squared
  // times 3 is about 1.38e19, beyond signed 64-bit arithmetic. The wrapped variant shows that the
  // limit holds for caller memory as well.
  const Case cases[] = {
      {"type None", OXL::ImageType::None, {4, 4}, nullptr, true},
      {"unknown type", static_cast<OXL::ImageType::Enum>(9), {4, 4}, nullptr, true},
      {"zero width", OXL::ImageType::Mono8, {0, 4}, nullptr, true},
      {"negative height", OXL::ImageType::Mono8, {4, -2}, nullptr, true},
      {"beyond the buffer limit", OXL::ImageType::RGB8, {40000, 40000}, nullptr, true},
      {"largest int size", OXL::ImageType::BGR8, {INT_MAX, INT_MAX}, nullptr, true},
      {"largest int size wrapped", OXL::ImageType::BGR8, {INT_MAX, INT_MAX}, &byte, false},
      {"data with allocate", OXL::ImageType::Mono8, {4, 4}, &byte, true},
      {"no data to wrap", OXL::ImageType::Mono8, {4, 4}, nullptr, false},
      {"type None wrapped", OXL::ImageType::None, {1, 1}, &byte, false},
  };
  // Compared after the loop to show that a refused call leaves no entry in the image table,
  // whatever number was alive before.
  const std::size_t live = oxl::data::Images().Size();
  for (const Case& c : cases) {
    // Clears the previous case's error, which would otherwise satisfy the checks below even if
    // this call set none.
    core::SetError(0, "");
    OXL::Image image = OXL::Image::Create(c.type, c.size, c.data, c.allocate);
    EXPECT_FALSE(image.IsValid()) << c.what;
    EXPECT_TRUE(core::IdOf(image).IsZero()) << c.what;
    const auto failure = LastFailure();
    EXPECT_EQ(failure.code, core::kInvalidArgument) << c.what;
    EXPECT_NE(failure.message.find("Image::Create"), std::string::npos) << failure.message;
  }
  EXPECT_EQ(oxl::data::Images().Size(), live);
}

TEST(DataImage, WrapsCallerMemoryWithoutCopyingOrFreeingIt) {
  std::vector<unsigned char> memory(4 * 2 * 3);
  std::iota(memory.begin(), memory.end(), 1);
  OXL::Image image = OXL::Image::Create(OXL::ImageType::RGB8, {4, 2}, memory.data(), false);
  ASSERT_TRUE(image.IsValid());
  EXPECT_EQ(image.GetDataPtr(), memory.data());
  image.GetDataPtr()[5] = 200;
  EXPECT_EQ(memory[5], 200);
  OXL::Image::Destroy(image, false);  // a wrapped buffer is never kept for reuse nor freed
  // The first and last bytes still hold 1 and 24 after the release. The vector frees this memory
  // itself at the end of the test, so a free inside Destroy would make it a double free.
  EXPECT_EQ(memory[0], 1);
  EXPECT_EQ(memory[23], 24);
}

TEST(DataImage, CloneIsADeepOwnedCopy) {
  std::vector<unsigned char> memory(6 * 4);
  std::iota(memory.begin(), memory.end(), 0);
  OXL::Image original = OXL::Image::Create(OXL::ImageType::Mono8, {6, 4}, memory.data(), false);
  OXL::Image copy = original.Clone();
  ASSERT_TRUE(copy.IsValid());
  EXPECT_NE(copy.GetDataPtr(), memory.data());
  EXPECT_EQ(copy.GetType(), OXL::ImageType::Mono8);
  EXPECT_EQ(std::vector<unsigned char>(copy.GetDataPtr(), copy.GetDataPtr() + 24), memory);
  memory[0] = 99;
  OXL::Image::Destroy(original, true);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.GetDataPtr()[0], 0);
  OXL::Image::Destroy(copy, true);
}

// Tries the zero handle, one already released, one carrying a point map's id and one with an id
// made up here. Queries return null, 0 or None; the other calls report kInvalidHandle.
TEST(DataImage, ZeroStaleAndForeignHandlesNameNothing) {
  OXL::Image destroyed = OXL::Image::Create(OXL::ImageType::Mono8, {2, 2}, nullptr, true);
  OXL::Image::Destroy(destroyed, true);
  // Has to stay alive through the loop, or the foreign handle would be merely stale and the
  // mismatch of object kinds would go untested.
  OXL::PointMap map = OXL::PointMap::Create(OXL::PointMapType::PointsOnly, {2, 2}, nullptr, true);
  const auto foreign = core::MakeHandle<OXL::Image>(core::IdOf(map));
  const auto forged = core::MakeHandle<OXL::Image>({(4u << 24) | 0x00ffff00u, 1});
  ScratchDir dir;

  for (const OXL::Image& image : {OXL::Image{}, destroyed, foreign, forged}) {
    EXPECT_FALSE(image.IsValid());
    EXPECT_EQ(image.GetDataPtr(), nullptr);
    EXPECT_EQ(image.GetSize().width, 0);
    EXPECT_EQ(image.GetSize().height, 0);
    EXPECT_EQ(image.GetType(), OXL::ImageType::None);

    core::SetError(0, "");
    EXPECT_FALSE(image.SaveImage(dir.File("x.png").c_str()));
    EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.png")));

    core::SetError(0, "");
    EXPECT_FALSE(image.Clone().IsValid());
    EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);

    core::SetError(0, "");
    OXL::Image::Destroy(image, false);
    EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find("Image::Destroy"), std::string::npos);
  }
  EXPECT_TRUE(map.IsValid());  // the foreign handle's own object is untouched
  OXL::PointMap::Destroy(map, true);
}

TEST(DataImage, ReleasedBuffersAreReusedOnlyWhenAllowedAndStayBounded) {
  auto& pool = oxl::data::PixelPool();
  // The pool outlives a single test, so it is emptied first to make the exact counts below
  // meaningful.
  pool.Clear();

  // 64 by 32 BGR8 pixels fill 6144 bytes. The pattern leaves them mostly non-zero, so the zero
  // check on the reused buffer cannot pass by luck.
  OXL::Image first = PatternImage(OXL::ImageType::BGR8, {64, 32});
  unsigned char* const first_pixels = first.GetDataPtr();
  OXL::Image::Destroy(first, false);
  EXPECT_EQ(pool.KeptBuffers(), 1u);

  // Another size does not take it; the same byte size does, zeroed.
  OXL::Image other = OXL::Image::Create(OXL::ImageType::Mono8, {64, 32}, nullptr, true);
  // Mono8 at this size needs 2048 bytes, so the kept 6144-byte buffer is left in the pool.
  EXPECT_EQ(pool.KeptBuffers(), 1u);
  // 32 * 64 * 3 is 6144 again: the match goes by byte count, not by type or shape.
  OXL::Image reused = OXL::Image::Create(OXL::ImageType::RGB8, {32, 64}, nullptr, true);
  EXPECT_EQ(pool.KeptBuffers(), 0u);
  EXPECT_EQ(reused.GetDataPtr(), first_pixels);
  const std::vector<unsigned char> pixels(reused.GetDataPtr(), reused.GetDataPtr() + ByteCount(reused));
  EXPECT_EQ(pixels, std::vector<unsigned char>(pixels.size(), 0));

  OXL::Image::Destroy(other, true);  // no_reuse: nothing kept
  EXPECT_EQ(pool.KeptBuffers(), 0u);
  OXL::Image::Destroy(reused, true);

  std::vector<OXL::Image> many;
  // The sizes run from 1000 to 2900 bytes in steps of 100, and all images are alive before the
  // first release, so no buffer can be handed from one to another.
  for (int i = 0; i < 20; ++i) many.push_back(OXL::Image::Create(OXL::ImageType::Mono8, {100, 10 + i}, nullptr, true));
  for (const auto& image : many) OXL::Image::Destroy(image, false);
  // Twenty releases may leave at most 8 buffers. The second check makes sure the bound is not met
  // by keeping none at all.
  EXPECT_LE(pool.KeptBuffers(), 8u);
  EXPECT_GT(pool.KeptBuffers(), 0u);
  pool.Clear();
}

TEST(DataImage, ReleaseWaitsForCallsStillUsingTheImage) {
  OXL::Image image = PatternImage(OXL::ImageType::Mono8, {8, 8});
  auto held = oxl::data::FindImage(image);  // as a call in another thread would hold it
  OXL::Image::Destroy(image, false);
  EXPECT_FALSE(image.IsValid());
  EXPECT_EQ(held->pixels[1], static_cast<unsigned char>(48));  // still readable while held
  // The buffer must still belong to the held image; had Destroy moved it into the pool, another
  // image could overwrite it during the call.
  EXPECT_EQ(held->pixels, held->owned.data());
}

// Round trips through every format and channel order.
struct FileCase {
  const char* name;
  OXL::ImageType::Enum type;
  // Decides both the pixel content that is written and the tolerance on reading: 0 or 12 levels.
  bool lossless;
};

class DataImageFiles : public ::testing::TestWithParam<FileCase> {};

// Compares all bytes after a round trip through the library, then checks colour files through
// OpenCV, since a channel swap made in both writer and reader would cancel out in the first
// comparison.
TEST_P(DataImageFiles, SaveAndReadBack) {
  const FileCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.File(c.name);
  // Smooth content for the lossy codec, a busy pattern for the others.
  OXL::Image image = OXL::Image::Create(c.type, {40, 24}, nullptr, true);
  const std::size_t channels = OXL::ImageType::GetPixelSize(c.type);
  for (std::size_t i = 0; i < ByteCount(image); ++i) {
    const std::size_t pixel = i / channels, channel = i % channels;
    // In the lossy case pixel % 40 is the column, as the image is 40 wide, so each row is the same
    // gentle ramp. The largest value is 40 + 60 * 2 + 39 = 199, which fits a byte.
    image.GetDataPtr()[i] = c.lossless ? static_cast<unsigned char>((i * 37 + 11) % 251)
                                       : static_cast<unsigned char>(40 + 60 * channel + (pixel % 40));
  }
  ASSERT_TRUE(image.SaveImage(path.c_str())) << OXL::GetLastErrorMessage();

  OXL::Image back = OXL::Image::CreateFromFile(path.c_str());
  ASSERT_TRUE(back.IsValid()) << OXL::GetLastErrorMessage();
  EXPECT_EQ(back.GetSize().width, 40);
  EXPECT_EQ(back.GetSize().height, 24);
  // Greyscale files read as Mono8, colour files as BGR8.
  EXPECT_EQ(back.GetType(), channels == 1 ? OXL::ImageType::Mono8 : OXL::ImageType::BGR8);

  const unsigned char* a = image.GetDataPtr();
  const unsigned char* b = back.GetDataPtr();
  int worst = 0;
  for (std::size_t i = 0; i < ByteCount(image); ++i) {
    // For RGB8, byte 3 is the red of pixel 1 and is compared with byte 5 of the image read back;
    // other types compare equal positions.
    const std::size_t pixel = i / channels, channel = i % channels;
    // An RGB8 image reads back in blue-green-red order.
    const std::size_t j = c.type == OXL::ImageType::RGB8 ? pixel * 3 + (2 - channel) : i;
    worst = std::max(worst, std::abs(int{a[i]} - int{b[j]}));
  }
  EXPECT_LE(worst, c.lossless ? 0 : 12);

  // An independent reader sees red where the image has red.
  if (channels == 3) {
    cv::Mat file = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(file.empty());
    const int red_index = c.type == OXL::ImageType::RGB8 ? 0 : 2;
    // Row 5, column 7 is pixel 5 * 40 + 7 = 207, whose bytes start at 621 in the library's image.
    // OpenCV gives blue at index 0 and red at 2.
    const cv::Vec3b bgr = file.at<cv::Vec3b>(5, 7);
    EXPECT_NEAR(bgr[2], a[(5 * 40 + 7) * 3 + red_index], c.lossless ? 0 : 12);
    EXPECT_NEAR(bgr[0], a[(5 * 40 + 7) * 3 + 2 - red_index], c.lossless ? 0 : 12);
  }
  OXL::Image::Destroy(image, true);
  OXL::Image::Destroy(back, true);
}

// Each of the four formats is paired with all three pixel types. Extensions vary in case and
// spelling and must still be recognised.
INSTANTIATE_TEST_SUITE_P(
    EveryFormat, DataImageFiles,
    ::testing::Values(FileCase{"mono.png", OXL::ImageType::Mono8, true}, FileCase{"rgb.png", OXL::ImageType::RGB8, true},
                      FileCase{"bgr.PNG", OXL::ImageType::BGR8, true}, FileCase{"mono.bmp", OXL::ImageType::Mono8, true},
                      FileCase{"rgb.bmp", OXL::ImageType::RGB8, true}, FileCase{"bgr.bmp", OXL::ImageType::BGR8, true},
                      FileCase{"mono.tif", OXL::ImageType::Mono8, true}, FileCase{"rgb.tiff", OXL::ImageType::RGB8, true},
                      FileCase{"bgr.tif", OXL::ImageType::BGR8, true}, FileCase{"mono.jpg", OXL::ImageType::Mono8, false},
                      FileCase{"rgb.jpeg", OXL::ImageType::RGB8, false},
                      FileCase{"bgr.jpg", OXL::ImageType::BGR8, false}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so bgr.PNG becomes
      // bgr_PNG. The results must also be unique.
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == '.') ch = '_';
      return name;
    });

TEST(DataImage, ReadsColourFilesWithAlphaAndGreyFilesOfDeeperSamples) {
  ScratchDir dir;
  cv::Mat rgba(3, 4, CV_8UC4, cv::Scalar(10, 20, 30, 128));  // blue, green, red, alpha
  ASSERT_TRUE(cv::imwrite(dir.File("alpha.png"), rgba));
  OXL::Image colour = OXL::Image::CreateFromFile(dir.File("alpha.png").c_str());
  ASSERT_TRUE(colour.IsValid()) << OXL::GetLastErrorMessage();
  EXPECT_EQ(colour.GetType(), OXL::ImageType::BGR8);
  // Alpha is dropped and not blended in: at 128 of 255, blending would have changed 10 and 30.
  EXPECT_EQ(colour.GetDataPtr()[0], 10);
  EXPECT_EQ(colour.GetDataPtr()[2], 30);

  // A 16-bit sample is reduced to its high byte, so 0x1234 reads as 0x12, not as the low byte 0x34
  // or a clamped 255.
  cv::Mat deep(3, 4, CV_16UC1, cv::Scalar(0x1234));
  ASSERT_TRUE(cv::imwrite(dir.File("deep.png"), deep));
  OXL::Image grey = OXL::Image::CreateFromFile(dir.File("deep.png").c_str());
  ASSERT_TRUE(grey.IsValid()) << OXL::GetLastErrorMessage();
  EXPECT_EQ(grey.GetType(), OXL::ImageType::Mono8);
  EXPECT_EQ(grey.GetDataPtr()[0], 0x12);
  OXL::Image::Destroy(colour, true);
  OXL::Image::Destroy(grey, true);
}

TEST(DataImage, SaveRefusesBadPathsAndLeavesNoFile) {
  ScratchDir dir;
  OXL::Image image = PatternImage(OXL::ImageType::Mono8, {4, 4});
  struct Case {
    const char* what;
    std::string path;
    bool null;
    int code;
  };
  // For a.png/image the dot belongs to the folder, so no extension counts as found. The last path
  // passes the extension check but names a folder, hence the file error.
  const Case cases[] = {
      {"null path", "", true, core::kInvalidArgument},
      {"empty path", "", false, core::kInvalidArgument},
      {"unknown extension", dir.File("image.xyz"), false, core::kInvalidArgument},
      {"no extension", dir.File("image"), false, core::kInvalidArgument},
      {"dot in folder only", dir.File("a.png/image"), false, core::kInvalidArgument},
      {"missing folder", dir.File("missing/image.png"), false, core::kFileError},
      {"a folder", dir.Path().string() + "/.png", false, core::kFileError},
  };
  std::filesystem::create_directory(dir.Path() / ".png");
  for (const Case& c : cases) {
    core::SetError(0, "");
    EXPECT_FALSE(image.SaveImage(c.null ? nullptr : c.path.c_str())) << c.what;
    const auto failure = LastFailure();
    EXPECT_EQ(failure.code, c.code) << c.what << ": " << failure.message;
    EXPECT_NE(failure.message.find("Image::SaveImage"), std::string::npos) << failure.message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("image.xyz")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("image")));
  OXL::Image::Destroy(image, true);
}

TEST(DataImage, SaveReplacesAnExistingFile) {
  ScratchDir dir;
  const std::string path = dir.File("again.bmp");
  oxl_data_test::WriteBytes(path, std::string(100000, 'x'));
  // A row is 9 bytes here, while BMP pads rows to a multiple of 4 and stores 12. Comparing 3 * 3 *
  // 3 = 27 bytes shows that no padding reaches the image.
  OXL::Image image = PatternImage(OXL::ImageType::BGR8, {3, 3});
  ASSERT_TRUE(image.SaveImage(path.c_str()));
  OXL::Image back = OXL::Image::CreateFromFile(path.c_str());
  ASSERT_TRUE(back.IsValid()) << OXL::GetLastErrorMessage();
  EXPECT_EQ(std::memcmp(back.GetDataPtr(), image.GetDataPtr(), 27), 0);
  OXL::Image::Destroy(image, true);
  OXL::Image::Destroy(back, true);
}
