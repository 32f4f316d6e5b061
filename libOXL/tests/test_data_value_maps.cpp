// Depth, confidence and correspondence maps; depth files; the test-interface makers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#pragma GCC diagnostic pop

#include "OXL/Image.h"
#include "OXL/Maps.h"
#include "OXL/PointMap.h"
#include "core/handle_access.h"
#include "core/last_error.h"
#include "data/objects.h"
#include "test_data_support.h"
#include "testing/test_maps.h"

using oxl_data_test::kNaN;
using oxl_data_test::LastFailure;
using oxl_data_test::ScratchDir;
namespace core = oxl::core;

namespace {


// The kind must match the Handle type, since nothing here ties them together. A correspondence map
// reads two values per pixel, the others one; null values give a map of zeros. A failure is
// reported but does not stop the test.
template <typename Handle>
Handle MakeMap(int kind, int width, int height, const double* values) {
  unsigned slot = 0, generation = 0;
  EXPECT_EQ(oxl_test_make_value_map(kind, width, height, values, &slot, &generation), 0) << oxl_test_data_error();
  return core::MakeHandle<Handle>({slot, generation});
}

}  // namespace

TEST(DataValueMaps, MadeMapsShowTheirValuesAndEndWhenRemoved) {
  const std::vector<double> depth = {1, 2, 3, 4, 5, 6};
  // Two values for each of the 3 x 2 pixels make 12, twice the length of the depth data.
  const std::vector<double> pairs = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5};
  auto d = MakeMap<OXL::DepthMap>(OXL_TEST_DEPTH_MAP, 3, 2, depth.data());
  auto c = MakeMap<OXL::ConfidenceMap>(OXL_TEST_CONFIDENCE_MAP, 3, 2, nullptr);
  auto m = MakeMap<OXL::CorrespondMap>(OXL_TEST_CORRESPOND_MAP, 3, 2, pairs.data());
  ASSERT_TRUE(d.IsValid() && c.IsValid() && m.IsValid());
  EXPECT_EQ(d.GetSize().width, 3);
  EXPECT_EQ(m.GetSize().height, 2);
  EXPECT_EQ(std::vector<double>(d.GetDataPtr(), d.GetDataPtr() + 6), depth);
  EXPECT_EQ(std::vector<double>(c.GetDataPtr(), c.GetDataPtr() + 6), std::vector<double>(6, 0.0));
  EXPECT_EQ(std::vector<double>(m.GetDataPtr(), m.GetDataPtr() + 12), pairs);

  // The kinds are separate: a depth handle names no confidence map.
  auto as_confidence = core::MakeHandle<OXL::ConfidenceMap>(core::IdOf(d));
  EXPECT_FALSE(as_confidence.IsValid());
  EXPECT_EQ(as_confidence.GetDataPtr(), nullptr);

  // The count is compared with its own earlier value, so depth maps left by other tests do not
  // matter.
  const int depth_maps = oxl_test_count_data_objects(OXL_TEST_DEPTH_MAP);
  const auto id = core::IdOf(d);
  EXPECT_EQ(oxl_test_remove_value_map(OXL_TEST_DEPTH_MAP, id.slot, id.generation), 0);
  EXPECT_EQ(oxl_test_count_data_objects(OXL_TEST_DEPTH_MAP), depth_maps - 1);
  // Removing the same handle twice is refused and not ignored: the slot and generation no longer
  // name a live map.
  EXPECT_EQ(oxl_test_remove_value_map(OXL_TEST_DEPTH_MAP, id.slot, id.generation), -1);
  EXPECT_NE(std::string(oxl_test_data_error()).find("no live map"), std::string::npos);
  EXPECT_FALSE(d.IsValid());
  EXPECT_EQ(d.GetDataPtr(), nullptr);
  EXPECT_EQ(d.GetSize().width, 0);
  // The remaining maps are removed through the internal functions, which must end a handle just as
  // the test interface does.
  oxl::data::RemoveConfidenceMap(c);
  oxl::data::RemoveCorrespondMap(m);
  EXPECT_FALSE(c.IsValid() || m.IsValid());
}

// The makers report through their return value and their own error text. The library's last error,
// planted here as -42, must survive every refusal.
TEST(DataValueMaps, MakersRefuseBadRequestsAndKeepTheLastError) {
  unsigned slot = 0, generation = 0;
  core::SetError(-42, "earlier failure");
  // Each call breaks one thing: an unknown kind, a zero width, a null output pointer, an image
  // type of 0, a negative width, an image passed as a value map, and an unknown kind to count.
  EXPECT_EQ(oxl_test_make_value_map(3, 2, 2, nullptr, &slot, &generation), -1);
  EXPECT_EQ(oxl_test_make_value_map(OXL_TEST_DEPTH_MAP, 0, 2, nullptr, &slot, &generation), -1);
  EXPECT_NE(std::string(oxl_test_data_error()).find("not positive"), std::string::npos);
  EXPECT_EQ(oxl_test_make_value_map(OXL_TEST_DEPTH_MAP, 2, 2, nullptr, nullptr, &generation), -1);
  EXPECT_EQ(oxl_test_make_image(0, 2, 2, nullptr, &slot, &generation), -1);
  EXPECT_EQ(oxl_test_make_point_map(-1, 2, nullptr, nullptr, &slot, &generation), -1);
  EXPECT_EQ(oxl_test_remove_value_map(OXL_TEST_IMAGE, 1, 1), -1);
  EXPECT_EQ(oxl_test_count_data_objects(9), -1);
  EXPECT_EQ(OXL::GetLastError(), -42);
  EXPECT_STREQ(OXL::GetLastErrorMessage(), "earlier failure");
}

TEST(DataValueMaps, MadeImagesAndPointMapsAreOrdinaryLibraryObjects) {
  // Two RGB8 pixels of three bytes each, so index 5 is the last channel of the second pixel.
  const unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
  unsigned slot = 0, generation = 0;
  ASSERT_EQ(oxl_test_make_image(OXL::ImageType::RGB8, 2, 1, pixels, &slot, &generation), 0);
  const auto image = core::MakeHandle<OXL::Image>({slot, generation});
  EXPECT_EQ(image.GetType(), OXL::ImageType::RGB8);
  EXPECT_EQ(image.GetDataPtr()[5], 6);

  const double points[6] = {1, 2, 3, kNaN, kNaN, kNaN};
  // Supplying normals is what makes the map PointsNormals. Index 4 is the second component of the
  // second point's normal, 3 + 1, the only 1 in that triple.
  const double normals[6] = {0, 0, 1, 0, 1, 0};
  ASSERT_EQ(oxl_test_make_point_map(1, 2, points, normals, &slot, &generation), 0);
  const auto map = core::MakeHandle<OXL::PointMap>({slot, generation});
  EXPECT_EQ(map.GetType(), OXL::PointMapType::PointsNormals);
  EXPECT_EQ(map.GetSize().height, 2);
  EXPECT_EQ(const_cast<OXL::PointMap&>(map).GetNormalDataPtr()[4], 1.0);

  // Taken while the made image is still alive, so destroying it must lower the count by exactly
  // one.
  const int images = oxl_test_count_data_objects(OXL_TEST_IMAGE);
  OXL::Image::Destroy(image, true);
  OXL::PointMap::Destroy(map, true);
  EXPECT_EQ(oxl_test_count_data_objects(OXL_TEST_IMAGE), images - 1);
}

TEST(DataValueMaps, RegistrationRefusesInconsistentObjects) {
  auto short_depth = std::make_shared<oxl::data::ValueMapObject>();
  short_depth->size = {4, 4};
  // One value short of the 16 that 4 x 4 needs, the smallest shortfall that must be noticed.
  short_depth->values.assign(15, 0.0);
  EXPECT_FALSE(oxl::data::AddDepthMap(short_depth).IsValid());
  EXPECT_EQ(OXL::GetLastError(), core::kInvalidArgument);

  auto single = std::make_shared<oxl::data::ValueMapObject>();
  single->size = {2, 2};
  // Four values fill a 2 x 2 confidence map but only half of a correspondence map, so the same
  // object is refused by one registry and accepted by the other.
  single->values.assign(4, 0.0);
  EXPECT_FALSE(oxl::data::AddCorrespondMap(single).IsValid());  // needs two values per pixel
  const OXL::ConfidenceMap confidence = oxl::data::AddConfidenceMap(single);
  EXPECT_TRUE(const_cast<OXL::ConfidenceMap&>(confidence).IsValid());
  oxl::data::RemoveConfidenceMap(confidence);

  auto image = std::make_shared<oxl::data::ImageObject>();
  image->type = OXL::ImageType::BGR8;
  image->size = {2, 2};
  // 2 x 2 pixels of three bytes need 12. After the refusal the same object is corrected and
  // offered again, so a refused object stays usable.
  image->owned.assign(4, 0);  // 12 needed
  EXPECT_FALSE(oxl::data::AddImage(image).IsValid());
  image->owned.assign(12, 0);
  const OXL::Image added = oxl::data::AddImage(image);  // the pixel pointer is set to the owned bytes
  ASSERT_TRUE(added.IsValid());
  // Equal addresses show that the registry serves the caller's object itself and makes no copy of
  // the pixels.
  EXPECT_EQ(added.GetDataPtr(), image->owned.data());
  oxl::data::RemoveImage(added);

  auto map = std::make_shared<oxl::data::PointMapObject>();
  map->type = OXL::PointMapType::PointsNormals;
  map->size = {1, 1};
  map->owned_points.assign(3, 0.0);
  EXPECT_FALSE(oxl::data::AddPointMap(map).IsValid());  // normals missing
  // The three doubles are enough for one point, so dropping the claim to normals makes the same
  // object acceptable.
  map->type = OXL::PointMapType::PointsOnly;
  const OXL::PointMap added_map = oxl::data::AddPointMap(map);
  ASSERT_TRUE(added_map.IsValid());
  EXPECT_EQ(oxl::data::FindPointMap(added_map)->points, map->owned_points.data());
  oxl::data::RemovePointMap(added_map);
  // A null object gives an invalid handle and is not dereferenced.
  EXPECT_FALSE(oxl::data::AddPointMap(nullptr).IsValid());
}

TEST(DataDepthFiles, FloatTiffKeepsMillimetresAndNaN) {
  ScratchDir dir;
  // The values cover a negative depth, NaN, one above the 16-bit range and fractions, all of which
  // a 16-bit image would lose.
  const std::vector<double> values = {0, 1234.5678, kNaN, -3.25, 70000.125, 0.001};
  auto depth = MakeMap<OXL::DepthMap>(OXL_TEST_DEPTH_MAP, 3, 2, values.data());
  const std::string path = dir.File("depth.tiff");
  ASSERT_TRUE(depth.SaveDepthMap(path.c_str(), false)) << OXL::GetLastErrorMessage();
  // Without IMREAD_UNCHANGED OpenCV would convert the image to 8-bit colour, and neither type nor
  // values could be checked.
  const cv::Mat file = cv::imread(path, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(file.type(), CV_32FC1);
  ASSERT_EQ(file.cols, 3);
  ASSERT_EQ(file.rows, 2);
  for (int i = 0; i < 6; ++i) {
    // Index i runs row by row in a map 3 wide: i = 4 is row 1, column 1.
    const float v = file.at<float>(i / 3, i % 3);
    if (std::isnan(values[i]))
      EXPECT_TRUE(std::isnan(v));
    else
      EXPECT_EQ(v, static_cast<float>(values[i])) << i;
  }
  oxl::data::RemoveDepthMap(depth);
}

TEST(DataDepthFiles, Png16HoldsWholeMillimetresAndZeroOutsideTheRange) {
  ScratchDir dir;
  const std::vector<double> values = {1234.4, 1234.5, kNaN, -0.2, 65535.4, 65535.6, 0.0, 1e300};
  // Halves round up, so 1234.5 becomes 1235. The range is judged after rounding: 65535.4 still
  // fits as 65535, while 65535.6 would be 65536 and turns into 0 instead of being clamped. NaN and
  // 1e300 also become 0.
  const std::vector<int> expected = {1234, 1235, 0, 0, 65535, 0, 0, 0};
  auto depth = MakeMap<OXL::DepthMap>(OXL_TEST_DEPTH_MAP, 4, 2, values.data());
  const std::string path = dir.File("depth.png");
  ASSERT_TRUE(depth.SaveDepthMap(path.c_str(), true)) << OXL::GetLastErrorMessage();
  const cv::Mat file = cv::imread(path, cv::IMREAD_UNCHANGED);
  // This must be a fatal check, because reading elements as uint16 is only valid for this type.
  ASSERT_EQ(file.type(), CV_16UC1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(file.at<std::uint16_t>(i / 4, i % 4), expected[i]) << values[i];

  // Values written through the data pointer are what the next save writes.
  depth.GetDataPtr()[0] = 42;
  // The second save goes to the same path, so it must also replace the existing file.
  ASSERT_TRUE(depth.SaveDepthMap(path.c_str(), true));
  EXPECT_EQ(cv::imread(path, cv::IMREAD_UNCHANGED).at<std::uint16_t>(0, 0), 42);
  oxl::data::RemoveDepthMap(depth);
}

TEST(DataDepthFiles, SaveRefusesBadRequests) {
  ScratchDir dir;
  auto depth = MakeMap<OXL::DepthMap>(OXL_TEST_DEPTH_MAP, 2, 2, nullptr);
  // This handle once named a live map, which makes it a different case from the zero handle in the
  // table.
  OXL::DepthMap removed = MakeMap<OXL::DepthMap>(OXL_TEST_DEPTH_MAP, 2, 2, nullptr);
  oxl::data::RemoveDepthMap(removed);
  struct Case {
    const char* what;
    OXL::DepthMap map;
    std::string path;
    // A std::string cannot stand for a null pointer, so this flag asks the loop to pass nullptr in
    // place of the path.
    bool null;
    bool png16;
    int code;
  };
  // The name and the png16 flag must not contradict each other. The upper-case "d.TIF" shows that
  // the extension is matched regardless of case, and the last row fails only once the file is to
  // be written.
  const Case cases[] = {
      {"removed map", removed, dir.File("a.tiff"), false, false, core::kInvalidHandle},
      {"zero handle", OXL::DepthMap{}, dir.File("b.tiff"), false, false, core::kInvalidHandle},
      {"PNG name for a TIFF", depth, dir.File("c.png"), false, false, core::kInvalidArgument},
      {"TIFF name for a PNG", depth, dir.File("d.TIF"), false, true, core::kInvalidArgument},
      {"JPEG name for a PNG", depth, dir.File("f.jpg"), false, true, core::kInvalidArgument},
      {"BMP name for a TIFF", depth, dir.File("g.bmp"), false, false, core::kInvalidArgument},
      {"JPEG name for a TIFF", depth, dir.File("h.jpeg"), false, false, core::kInvalidArgument},
      {"null path", depth, "", true, true, core::kInvalidArgument},
      {"missing folder", depth, dir.File("x/e.png"), false, true, core::kFileError},
  };
  for (Case c : cases) {
    // Clearing the error first ensures that a code left by the previous case cannot satisfy this
    // one.
    core::SetError(0, "");
    EXPECT_FALSE(c.map.SaveDepthMap(c.null ? nullptr : c.path.c_str(), c.png16)) << c.what;
    const auto failure = LastFailure();
    EXPECT_EQ(failure.code, c.code) << c.what << ": " << failure.message;
    EXPECT_NE(failure.message.find("DepthMap::SaveDepthMap"), std::string::npos) << failure.message;
    // A refused save must leave no file behind; the null case has no path to look for.
    EXPECT_TRUE(c.null || !std::filesystem::exists(c.path)) << c.what;
  }
  // Another extension is no contradiction: the flag decides the format.
  const std::string other = dir.File("depth.data");
  ASSERT_TRUE(depth.SaveDepthMap(other.c_str(), true));
  // OpenCV recognises the format from the file's content, so the unusual extension does not hinder
  // reading, and the 16-bit type confirms that the flag was followed.
  EXPECT_EQ(cv::imread(other, cv::IMREAD_UNCHANGED).type(), CV_16UC1);
  oxl::data::RemoveDepthMap(depth);
}
