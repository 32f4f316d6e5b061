// Point maps: creation, wrapping, cloning, stale handles, PLY and PCD files.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "core/handle_access.h"
#include "core/last_error.h"
#include "data/internal.h"
#include "test_data_support.h"

using oxl_data_test::kNaN;
using oxl_data_test::LastFailure;
using oxl_data_test::ReadBytes;
using oxl_data_test::ScratchDir;
using oxl_data_test::WriteBytes;
namespace core = oxl::core;

namespace {


// Counts doubles, three for each point: a 6 by 4 map has 72. Points and normals have this length
// each, so it serves for both buffers.
std::size_t ValueCount(const OXL::PointMap& map) {
  const OXL::Size s = map.GetSize();
  return static_cast<std::size_t>(s.width) * s.height * 3;
}

bool AllNaN(const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(values[i])) return false;
  return true;
}

// A map whose point i is (i + 0.25, -2i, 1000 + 3.5i) mm, except every
// fourth point, which is invalid; normals, when asked, are unit vectors.
OXL::PointMap SampleMap(OXL::Size size, bool normals) {
  OXL::PointMap map = OXL::PointMap::Create(normals ? OXL::PointMapType::PointsNormals : OXL::PointMapType::PointsOnly,
                                            size, nullptr, true);
  double* p = map.GetPointDataPtr();
  double* n = map.GetNormalDataPtr();
  for (std::size_t i = 0; i < ValueCount(map) / 3; ++i) {
    // Leaves points 3, 7, 11 and so on as Create made them, so a 4 by 3 map has 9 valid points out
    // of 12. Tests below rely on that count.
    if (i % 4 == 3) continue;  // stays NaN
    // Point 4, for example, becomes (4.25, -8, 1014).
    p[3 * i] = i + 0.25;
    p[3 * i + 1] = -2.0 * i;
    p[3 * i + 2] = 1000 + 3.5 * i;
    if (n) {
      // Turning by 0.1 radian per point in the xy plane keeps the length at 1 while making
      // neighbouring normals different.
      const double a = 0.1 * i;
      n[3 * i] = std::cos(a), n[3 * i + 1] = std::sin(a), n[3 * i + 2] = 0;
    }
  }
  return map;
}

// The text lines of a file.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline removes the line feed and adds no empty line after a final one, so the result's size
  // can be compared with an expected number of records.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Looks for a whole line and returns lines.size() when there is none, so callers test for presence
// with a less-than check.
std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return i;
  return lines.size();
}

}  // namespace

TEST(DataPointMap, CreateAllocatesNaNPointsAndNormalsWhenAsked) {
  OXL::PointMap points = OXL::PointMap::Create(OXL::PointMapType::PointsOnly, {6, 4}, nullptr, true);
  ASSERT_TRUE(points.IsValid()) << OXL::GetLastErrorMessage();
  EXPECT_EQ(points.GetType(), OXL::PointMapType::PointsOnly);
  EXPECT_EQ(points.GetSize().width, 6);
  EXPECT_EQ(points.GetSize().height, 4);
  ASSERT_NE(points.GetPointDataPtr(), nullptr);
  // 6 * 4 points of 3 coordinates make 72 values. New points are NaN, not zero, because NaN is
  // what marks a pixel without a point.
  EXPECT_TRUE(AllNaN(points.GetPointDataPtr(), 72));
  EXPECT_EQ(points.GetNormalDataPtr(), nullptr);

  OXL::PointMap normals = OXL::PointMap::Create(OXL::PointMapType::PointsNormals, {6, 4}, nullptr, true);
  ASSERT_NE(normals.GetNormalDataPtr(), nullptr);
  EXPECT_NE(normals.GetNormalDataPtr(), normals.GetPointDataPtr());
  EXPECT_TRUE(AllNaN(normals.GetNormalDataPtr(), 72));
  OXL::PointMap::Destroy(points, true);
  OXL::PointMap::Destroy(normals, false);
}

TEST(DataPointMap, CreateRefusesBadArguments) {
  double value = 0;
  struct Case {
    const char* what;
    OXL::PointMapType::Enum type;
    OXL::Size size;
    double* data;
    bool allocate;
  };
  // 20000 by 20000 points of three doubles need 9.6 billion bytes. The wrapped variant would
  // allocate nothing for the points and must be refused all the same. Value 3 lies outside the
  // known types.
  const Case cases[] = {
      {"type None", OXL::PointMapType::None, {4, 4}, nullptr, true},
      {"unknown type", static_cast<OXL::PointMapType::Enum>(3), {4, 4}, nullptr, true},
      {"zero height", OXL::PointMapType::PointsOnly, {4, 0}, nullptr, true},
      {"negative width", OXL::PointMapType::PointsOnly, {-1, 4}, nullptr, true},
      {"beyond the buffer limit", OXL::PointMapType::PointsOnly, {20000, 20000}, nullptr, true},
      {"beyond the limit wrapped", OXL::PointMapType::PointsOnly, {20000, 20000}, &value, false},
      {"data with allocate", OXL::PointMapType::PointsOnly, {1, 1}, &value, true},
      {"no data to wrap", OXL::PointMapType::PointsNormals, {1, 1}, nullptr, false},
  };
  const std::size_t live = oxl::data::PointMaps().Size();
  for (const Case& c : cases) {
    core::SetError(0, "");
    EXPECT_FALSE(OXL::PointMap::Create(c.type, c.size, c.data, c.allocate).IsValid()) << c.what;
    const auto failure = LastFailure();
    EXPECT_EQ(failure.code, core::kInvalidArgument) << c.what;
    EXPECT_NE(failure.message.find("PointMap::Create"), std::string::npos) << failure.message;
  }
  EXPECT_EQ(oxl::data::PointMaps().Size(), live);
}

// A caller supplies memory for points alone, so a wrapped map with normals mixes two kinds of
// ownership: borrowed points and normals it allocates itself. The test follows both through use,
// cloning and release.
TEST(DataPointMap, WrapsCallerPointsAndOwnsOnlyTheNormals) {
  std::vector<double> memory(2 * 3 * 3, 1.5);
  OXL::PointMap map = OXL::PointMap::Create(OXL::PointMapType::PointsNormals, {2, 3}, memory.data(), false);
  ASSERT_TRUE(map.IsValid()) << OXL::GetLastErrorMessage();
  EXPECT_EQ(map.GetPointDataPtr(), memory.data());
  ASSERT_NE(map.GetNormalDataPtr(), nullptr);
  EXPECT_TRUE(AllNaN(map.GetNormalDataPtr(), 18));
  EXPECT_EQ(memory[0], 1.5);  // wrapping leaves the caller's values alone

  OXL::PointMap copy = map.Clone();
  ASSERT_TRUE(copy.IsValid());
  EXPECT_NE(copy.GetPointDataPtr(), memory.data());
  EXPECT_EQ(copy.GetType(), OXL::PointMapType::PointsNormals);
  // Changes the source's points and the copy's normals, then looks at the opposite side, so that
  // sharing in either buffer would show.
  memory[0] = 7;
  copy.GetNormalDataPtr()[0] = 0.5;
  EXPECT_EQ(copy.GetPointDataPtr()[0], 1.5);
  EXPECT_TRUE(std::isnan(map.GetNormalDataPtr()[0]));
  OXL::PointMap::Destroy(map, false);
  EXPECT_EQ(memory[17], 1.5);
  OXL::PointMap::Destroy(copy, true);
}

TEST(DataPointMap, ZeroStaleAndForeignHandlesNameNothing) {
  OXL::PointMap destroyed = SampleMap({3, 3}, true);
  OXL::PointMap::Destroy(destroyed, true);
  OXL::Image image = OXL::Image::Create(OXL::ImageType::Mono8, {3, 3}, nullptr, true);
  // Carries the id of a live image, so the lookup must notice the wrong kind of object rather than
  // a missing one. The check of image after the loop shows that Destroy did not release it through
  // this handle.
  const auto foreign = core::MakeHandle<OXL::PointMap>(core::IdOf(image));
  ScratchDir dir;
  for (OXL::PointMap map : {OXL::PointMap{}, destroyed, foreign}) {
    EXPECT_FALSE(map.IsValid());
    EXPECT_EQ(map.GetPointDataPtr(), nullptr);
    EXPECT_EQ(map.GetNormalDataPtr(), nullptr);
    EXPECT_EQ(map.GetSize().width, 0);
    EXPECT_EQ(map.GetType(), OXL::PointMapType::None);
    core::SetError(0, "");
    // Image{} means that no colours are wanted, so the error can come from the map handle alone.
    EXPECT_FALSE(map.Save(dir.File("m.ply").c_str(), OXL::PointMapUnit::Millimeter, true, OXL::Image{}));
    EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);
    core::SetError(0, "");
    EXPECT_FALSE(map.Clone().IsValid());
    EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);
    core::SetError(0, "");
    OXL::PointMap::Destroy(map, true);
    EXPECT_EQ(OXL::GetLastError(), core::kInvalidHandle);
  }
  EXPECT_TRUE(image.IsValid());
  OXL::Image::Destroy(image, true);
}

// Save and read back through every format, encoding, unit and content.
struct RoundTrip {
  const char* file;
  bool binary;
  bool normals;
  // Unit of the numbers in the file. In memory the points stay in millimetres.
  OXL::PointMapUnit::Enum unit;
  OXL::ImageType::Enum colour;  // None: no image
};

// Holds no state and exists to carry the parameter. The plain TEST cases that share this suite
// name do not use it; the parameterised ones run under the EveryFormat/ prefix.
class DataPointMapFiles : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(DataPointMapFiles, SaveAndReadBack) {
  const RoundTrip& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.File(c.file);
  const OXL::Size size{7, 5};
  OXL::PointMap map = SampleMap(size, c.normals);
  OXL::Image image;
  if (c.colour != OXL::ImageType::None) {
    image = OXL::Image::Create(c.colour, size, nullptr, true);
    const std::size_t bytes = 35 * OXL::ImageType::GetPixelSize(c.colour);
    for (std::size_t i = 0; i < bytes; ++i) image.GetDataPtr()[i] = static_cast<unsigned char>(i * 7);
  }
  ASSERT_TRUE(map.Save(path.c_str(), c.unit, c.binary, image)) << OXL::GetLastErrorMessage();

  OXL::PointMap back = OXL::PointMap::CreateFromFile(path.c_str(), size, c.unit);
  ASSERT_TRUE(back.IsValid()) << OXL::GetLastErrorMessage();
  EXPECT_EQ(back.GetType(), map.GetType());
  const double* a = map.GetPointDataPtr();
  const double* b = back.GetPointDataPtr();
  for (std::size_t i = 0; i < 35 * 3; ++i) {
    if (std::isnan(a[i])) {
      EXPECT_TRUE(std::isnan(b[i])) << i;
    } else {
      // The file holds single precision, so the tolerance is relative with a floor of 1: 1e-6 near
      // zero and about 0.0011 for a z of 1119.
      EXPECT_NEAR(b[i], a[i], 1e-6 * std::max(1.0, std::abs(a[i]))) << i;
    }
  }
  if (c.normals) {
    for (std::size_t i = 0; i < 35 * 3; ++i) {
      // i - i % 3 is the x of the same point: value 10 belongs to the point starting at 9.
      if (std::isnan(a[i - i % 3])) continue;  // PLY drops the normals of invalid points
      EXPECT_NEAR(back.GetNormalDataPtr()[i], map.GetNormalDataPtr()[i], 1e-6) << i;
    }
  }

  // The file's own numbers are in its unit: reading a metre file as
  // millimetres gives values a thousand times smaller.
  if (c.unit == OXL::PointMapUnit::Meter) {
    OXL::PointMap raw = OXL::PointMap::CreateFromFile(path.c_str(), size, OXL::PointMapUnit::Millimeter);
    ASSERT_TRUE(raw.IsValid());
    // Point 0 has z = 1000 mm, written as 1 in metres; read as millimetres it must come out as 1.
    EXPECT_NEAR(raw.GetPointDataPtr()[2], a[2] / 1000, 1e-6);
    OXL::PointMap::Destroy(raw, true);
  }
  OXL::PointMap::Destroy(map, true);
  OXL::PointMap::Destroy(back, true);
  OXL::Image::Destroy(image, true);
}

// PLY and PCD each run through the four combinations of text or binary and with or without
// normals; both units occur in each format as well.
INSTANTIATE_TEST_SUITE_P(
    EveryFormat, DataPointMapFiles,
    ::testing::Values(RoundTrip{"a.ply", true, false, OXL::PointMapUnit::Millimeter, OXL::ImageType::None},
                      RoundTrip{"b.ply", false, true, OXL::PointMapUnit::Millimeter, OXL::ImageType::RGB8},
                      RoundTrip{"c.PLY", true, true, OXL::PointMapUnit::Meter, OXL::ImageType::BGR8},
                      RoundTrip{"d.ply", false, false, OXL::PointMapUnit::Meter, OXL::ImageType::Mono8},
                      RoundTrip{"e.pcd", true, false, OXL::PointMapUnit::Millimeter, OXL::ImageType::None},
                      RoundTrip{"f.pcd", false, true, OXL::PointMapUnit::Millimeter, OXL::ImageType::BGR8},
                      RoundTrip{"g.pcd", true, true, OXL::PointMapUnit::Meter, OXL::ImageType::RGB8},
                      RoundTrip{"h.pcd", false, false, OXL::PointMapUnit::Meter, OXL::ImageType::None}));

// Maps large enough for many blocks of records (text and binary) written by
// several threads: every coordinate and normal comes back as exactly the
// float that was written, in its own pixel, whatever the value (random bit
// patterns of every magnitude, millimetres, unit normals; infinite and NaN
// coordinates make a point invalid); the file takes no more disk space than
// its bytes need (space reserved ahead while writing is given back).
TEST(DataPointMapFiles, LargeMapsComeBackFloatForFloat) {
  ScratchDir dir;
  const OXL::Size size{409, 203};  // 83027 points: 11 text blocks, 2 binary ones
  const std::size_t count = 409u * 203u;
  OXL::PointMap map = OXL::PointMap::Create(OXL::PointMapType::PointsNormals, size, nullptr, true);
  double* p = map.GetPointDataPtr();
  double* n = map.GetNormalDataPtr();
  std::mt19937 random(31u);
  const auto any_float = [&random] {
    float v;
    // Draws again while the bits spell an infinity or a NaN, which kinds 14 and 15 below add on
    // purpose.
    do v = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    while (!std::isfinite(v));
    return static_cast<double>(v);
  };
  std::uniform_real_distribution<double> mm(-2500.0, 2500.0), unit(-1.0, 1.0);
  for (std::size_t i = 0; i < count; ++i) {
    // Splits the points into groups: 0 to 3 get arbitrary floats, 4 to 13 coordinates in
    // millimetres, 14 and 15 zeros of which one coordinate is then spoiled.
    const std::uint32_t kind = random() % 16;
    for (int c = 0; c < 3; ++c) {
      p[3 * i + c] = kind < 4 ? any_float() : kind < 14 ? mm(random) : 0.0;
      // Normals follow their own split, kinds 0, 3, 6, 9, 12 and 15 taking arbitrary floats, so
      // unusual normals also meet ordinary points.
      n[3 * i + c] = kind % 3 == 0 ? any_float() : unit(random);
    }
    // Spoils a single coordinate, since one bad value out of three must be enough to make the
    // point invalid.
    if (kind == 14) p[3 * i + random() % 3] = kNaN;
    if (kind == 15) p[3 * i + random() % 3] = (random() % 2 ? 1 : -1) * std::numeric_limits<double>::infinity();
  }
  // Narrows both sides to float and compares bits. Doubles drawn from mm are rounded once when
  // saved, and the same rounding is applied here. Comparing bits also tells 0 from -0, which ==
  // would not.
  const auto same_float = [](double back, double written) {
    return std::bit_cast<std::uint32_t>(static_cast<float>(back)) == std::bit_cast<std::uint32_t>(static_cast<float>(written));
  };
  for (const char* name : {"big.ply", "big.pcd"}) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::string(name) + (binary ? " binary" : " text"));
      const std::string path = dir.File(name);
      ASSERT_TRUE(map.Save(path.c_str(), OXL::PointMapUnit::Millimeter, binary, OXL::Image{})) << OXL::GetLastErrorMessage();
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      // st_blocks counts units of 512 bytes. The extra 1 MiB allows for the file system's rounding
      // and its own blocks, while space still reserved beyond that would fail.
      EXPECT_LE(static_cast<std::uint64_t>(info.st_blocks) * 512, static_cast<std::uint64_t>(info.st_size) + (1u << 20));
      OXL::PointMap back = OXL::PointMap::CreateFromFile(path.c_str(), size, OXL::PointMapUnit::Millimeter);
      ASSERT_TRUE(back.IsValid()) << OXL::GetLastErrorMessage();
      ASSERT_NE(back.GetNormalDataPtr(), nullptr);
      const double* q = back.GetPointDataPtr();
      const double* m = back.GetNormalDataPtr();
      int faults = 0;
      // Stops after a handful of faults to keep the report readable. The count is tested once per
      // point, so a point that goes wrong in all three values can take it to 7.
      for (std::size_t i = 0; i < count && faults < 5; ++i) {
        const bool valid = std::isfinite(p[3 * i]) && std::isfinite(p[3 * i + 1]) && std::isfinite(p[3 * i + 2]);
        for (int c = 0; c < 3; ++c) {
          const std::size_t k = 3 * i + c;
          // Invalid points: dropped from PLY (NaN on reading), written as NaN to PCD.
          const bool ok = valid ? same_float(q[k], p[k]) && same_float(m[k], n[k]) : std::isnan(q[k]);
          if (!ok) {
            ADD_FAILURE() << "point " << i << " value " << c << ": wrote " << p[k] << " / normal " << n[k]
                          << ", read " << q[k] << " / normal " << m[k];
            ++faults;
          }
        }
      }
      OXL::PointMap::Destroy(back, true);
    }
  }
  OXL::PointMap::Destroy(map, true);
}

TEST(DataPointMapFiles, PlySkipsInvalidPointsAndRecordsGridAndColours) {
  ScratchDir dir;
  const OXL::Size size{4, 3};
  OXL::PointMap map = SampleMap(size, false);
  // RGB8 pixel i is (i, 100 + i, 200 + i); BGR8 holds the same colours reversed.
  OXL::Image rgb = OXL::Image::Create(OXL::ImageType::RGB8, size, nullptr, true);
  OXL::Image bgr = OXL::Image::Create(OXL::ImageType::BGR8, size, nullptr, true);
  for (int i = 0; i < 12; ++i) {
    const unsigned char colour[3] = {static_cast<unsigned char>(i), static_cast<unsigned char>(100 + i),
                                     static_cast<unsigned char>(200 + i)};
    std::memcpy(rgb.GetDataPtr() + 3 * i, colour, 3);
    // Reverses the channels: for pixel 4 the BGR8 bytes are 204, 104, 4.
    for (int k = 0; k < 3; ++k) bgr.GetDataPtr()[3 * i + k] = colour[2 - k];
  }
  // Both images must yield the same text, which shows that Save turns either order into red,
  // green, blue.
  for (const OXL::Image& image : {rgb, bgr}) {
    const std::string path = dir.File("coloured.ply");
    ASSERT_TRUE(map.Save(path.c_str(), OXL::PointMapUnit::Millimeter, false, image));
    const auto lines = Lines(ReadBytes(path));
    EXPECT_LT(IndexOf(lines, "obj_info width 4"), lines.size());
    EXPECT_LT(IndexOf(lines, "obj_info height 3"), lines.size());
    EXPECT_LT(IndexOf(lines, "element vertex 9"), lines.size());  // 3 of 12 points are invalid
    // If end_header were missing, IndexOf would return lines.size() and the assertion on the size
    // would stop the test before lines is indexed.
    const std::size_t body = IndexOf(lines, "end_header") + 1;
    ASSERT_EQ(lines.size(), body + 9);
    // Vertex lines: x y z red green blue pixel_index; the fourth is pixel 4 (pixel 3 is invalid).
    const auto words = Words(lines[body + 3]);
    ASSERT_EQ(words.size(), 7u);
    EXPECT_EQ(words[6], "4");
    EXPECT_EQ(std::stod(words[0]), 4.25);
    EXPECT_EQ(words[3], "4");
    EXPECT_EQ(words[4], "104");
    EXPECT_EQ(words[5], "204");
  }
  OXL::PointMap::Destroy(map, true);
  OXL::Image::Destroy(rgb, true);
  OXL::Image::Destroy(bgr, true);
}

TEST(DataPointMapFiles, PcdKeepsTheGridAndPacksColours) {
  ScratchDir dir;
  const OXL::Size size{4, 3};
  OXL::PointMap map = SampleMap(size, true);
  OXL::Image grey = OXL::Image::Create(OXL::ImageType::Mono8, size, nullptr, true);
  for (int i = 0; i < 12; ++i) grey.GetDataPtr()[i] = static_cast<unsigned char>(10 * i);
  const std::string path = dir.File("organised.pcd");
  ASSERT_TRUE(map.Save(path.c_str(), OXL::PointMapUnit::Millimeter, true, grey));
  const std::string bytes = ReadBytes(path);
  const auto lines = Lines(bytes);
  EXPECT_LT(IndexOf(lines, "FIELDS x y z normal_x normal_y normal_z rgb"), lines.size());
  EXPECT_LT(IndexOf(lines, "WIDTH 4"), lines.size());
  EXPECT_LT(IndexOf(lines, "HEIGHT 3"), lines.size());
  EXPECT_LT(IndexOf(lines, "POINTS 12"), lines.size());
  const std::size_t data = bytes.find("DATA binary\n");
  ASSERT_NE(data, std::string::npos);
  const char* body = bytes.data() + data + 12;
  // 12 points of 7 floats at 4 bytes make 336 bytes, 28 for each record. Unlike in PLY, the
  // invalid points keep their place, so pixel i starts at i * 28.
  ASSERT_EQ(bytes.size() - (data + 12), 12u * 7 * 4);
  float record[7];
  std::memcpy(record, body + 3 * 28, sizeof record);  // pixel 3: invalid, still present
  EXPECT_TRUE(std::isnan(record[0]) && std::isnan(record[1]) && std::isnan(record[2]));
  std::memcpy(record, body + 5 * 28, sizeof record);
  EXPECT_EQ(record[0], 5.25f);
  // Pixel 5 has grey 10 * 5 = 50, or 0x32, repeated in the three low bytes. The record is read as
  // floats but this field holds packed bits, so the bits are compared and not the number.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(record[6]), 0x323232u);  // grey 50 in red, green and blue
  OXL::PointMap::Destroy(map, true);
  OXL::Image::Destroy(grey, true);
}

TEST(DataPointMapFiles, SaveRefusesBadArgumentsAndLeavesNoFile) {
  ScratchDir dir;
  OXL::PointMap map = SampleMap({4, 3}, false);
  // 3 by 4 has the same 12 pixels as the map's 4 by 3, so a check of the pixel count alone would
  // let it through.
  OXL::Image wrong_size = OXL::Image::Create(OXL::ImageType::Mono8, {3, 4}, nullptr, true);
  OXL::Image destroyed = OXL::Image::Create(OXL::ImageType::Mono8, {4, 3}, nullptr, true);
  // A destroyed handle differs from the zero handle: the latter means no image, this one is an
  // error.
  OXL::Image::Destroy(destroyed, true);
  struct Case {
    const char* what;
    std::string path;
    bool null;
    OXL::PointMapUnit::Enum unit;
    OXL::Image image;
    int code;
  };
  // The codes differ by cause: a stale image is kInvalidHandle, a folder that does not exist is
  // kFileError, the rest are argument errors.
  const Case cases[] = {
      {"image of another size", dir.File("a.ply"), false, OXL::PointMapUnit::Meter, wrong_size, core::kInvalidArgument},
      {"destroyed image", dir.File("b.pcd"), false, OXL::PointMapUnit::Meter, destroyed, core::kInvalidHandle},
      {"unknown unit", dir.File("c.ply"), false, static_cast<OXL::PointMapUnit::Enum>(5), {}, core::kInvalidArgument},
      {"unknown extension", dir.File("d.xyz"), false, OXL::PointMapUnit::Meter, {}, core::kInvalidArgument},
      {"null path", "", true, OXL::PointMapUnit::Meter, {}, core::kInvalidArgument},
      {"missing folder", dir.File("none/e.ply"), false, OXL::PointMapUnit::Meter, {}, core::kFileError},
  };
  for (const Case& c : cases) {
    core::SetError(0, "");
    EXPECT_FALSE(map.Save(c.null ? nullptr : c.path.c_str(), c.unit, true, c.image)) << c.what;
    const auto failure = LastFailure();
    EXPECT_EQ(failure.code, c.code) << c.what << ": " << failure.message;
    EXPECT_NE(failure.message.find("PointMap::Save"), std::string::npos) << failure.message;
    EXPECT_TRUE(c.null || !std::filesystem::exists(c.path)) << c.what;
  }
  OXL::PointMap::Destroy(map, true);
  OXL::Image::Destroy(wrong_size, true);
}

// Files that other programs write: no grid, other types and orders, extra elements.
struct ForeignFile {
  const char* what;
  const char* name;
  std::string bytes;
  // The map size requested from CreateFromFile; it may have room for more points than the file
  // holds.
  OXL::Size size;
  std::vector<double> expected;  // the first points, in map order; the rest must be NaN
  bool normals;
};

// Puts a face element with a variable-length list before the vertices and a short after each
// point, so the reader has to step over data it does not keep to find the coordinates.
std::string BigEndianPly() {
  std::string s =
      "ply\nformat binary_big_endian 1.0\nelement face 1\nproperty list uchar int vertex_indices\n"
      "element vertex 2\nproperty double x\nproperty double y\nproperty double z\nproperty short confidence\n"
      "end_header\n";
  // The length is given because the text contains zero bytes, at which it would otherwise end. One
  // count byte and three 4-byte indices make 13.
  s += std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02", 13);  // face (0 1 2)
  auto put = [&s](double v) {
    // Swapping gives big-endian order on a little-endian machine, which this helper takes for
    // granted.
    const std::uint64_t bits = __builtin_bswap64(std::bit_cast<std::uint64_t>(v));
    s.append(reinterpret_cast<const char*>(&bits), 8);
  };
  for (double v : {1.5, 2.5, 3.5}) put(v);
  s += std::string("\x00\x07", 2);
  for (double v : {-1.0, 0.0, 1e3}) put(v);
  s += std::string("\x00\x08", 2);
  return s;
}

// Builds records of 12 bytes of coordinates, 3 of padding and 2 of intensity, 17 in all, so the
// second point is found only if COUNT is honoured, at an offset that is not a multiple of 4.
std::string BinaryPcdWithPadding() {
  std::string s =
      "# written elsewhere\nVERSION .7\nFIELDS x y z _ intensity\nSIZE 4 4 4 1 2\nTYPE F F F U U\nCOUNT 1 1 1 3 1\n"
      "WIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA binary\n";
  for (float v : {0.5f, 1.5f, 2.5f}) s.append(reinterpret_cast<const char*>(&v), 4);
  s += std::string("\x01\x02\x03\x09\x00", 5);
  for (float v : {3.f, 4.f, 5.f}) s.append(reinterpret_cast<const char*>(&v), 4);
  s += std::string("\x01\x02\x03\x09\x00", 5);
  return s;
}

class DataPointMapForeignFiles : public ::testing::TestWithParam<ForeignFile> {};

// Points without a grid or index fill the map from its first pixel on, in the order of the file.
TEST_P(DataPointMapForeignFiles, FillTheMapInFileOrder) {
  const ForeignFile& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.File(c.name);
  WriteBytes(path, c.bytes);
  OXL::PointMap map = OXL::PointMap::CreateFromFile(path.c_str(), c.size, OXL::PointMapUnit::Millimeter);
  ASSERT_TRUE(map.IsValid()) << c.what << ": " << OXL::GetLastErrorMessage();
  EXPECT_EQ(map.GetType(), c.normals ? OXL::PointMapType::PointsNormals : OXL::PointMapType::PointsOnly);
  const double* p = map.GetPointDataPtr();
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    if (std::isnan(c.expected[i])) {
      EXPECT_TRUE(std::isnan(p[i])) << c.what << " value " << i;
    } else {
      EXPECT_EQ(p[i], c.expected[i]) << c.what << " value " << i;
      // 0.0 == -0.0: the sign of a zero is checked on its own.
      EXPECT_EQ(std::signbit(p[i]), std::signbit(c.expected[i])) << c.what << " sign of value " << i;
    }
  }
  // Pixels the file has no point for must stay NaN: three points in a 4 by 2 map leave 24 - 9 = 15
  // values.
  EXPECT_TRUE(AllNaN(p + c.expected.size(), ValueCount(map) - c.expected.size())) << c.what;
  OXL::PointMap::Destroy(map, true);
}

// The texts cover CRLF line ends, a leading plus sign, an exponent and -0. The 4000000000 items
// have no properties and so take up no input; a reader that visited each would be very slow, and
// the count exceeds a signed 32-bit integer. The PCD text omits COUNT, which then means 1 per
// field.
INSTANTIATE_TEST_SUITE_P(
    Readers, DataPointMapForeignFiles,
    ::testing::Values(
        ForeignFile{"ascii PLY without grid", "plain.ply",
                    "ply\r\nformat ascii 1.0\r\ncomment made by hand\r\nelement vertex 3\r\nproperty float x\r\n"
                    "property float y\r\nproperty float z\r\nend_header\r\n1 2 3\r\n4 5 6\r\n+7 8e1 -9\r\n",
                    {4, 2},
                    {1, 2, 3, 4, 5, 6, 7, 80, -9},
                    false},
        ForeignFile{"ascii PLY with normals and a pixel index", "indexed.ply",
                    "ply\nformat ascii 1.0\nobj_info width 3\nobj_info height 2\nelement vertex 1\n"
                    "property float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
                    "property float nz\nproperty int pixel_index\nend_header\n-0 0 0 0 0 1 0\n",
                    {3, 2},
                    {-0.0, 0, 0},
                    true},
        ForeignFile{"ascii PLY with billions of empty items first", "empty_items.ply",
                    "ply\nformat ascii 1.0\nelement marker 4000000000\nelement vertex 1\nproperty double x\n"
                    "property double y\nproperty double z\nend_header\n0.125 -1 2\n",
                    {1, 1},
                    {0.125, -1, 2},
                    false},
        ForeignFile{"big-endian PLY with a face element first", "big.ply", BigEndianPly(), {2, 2},
                    {1.5, 2.5, 3.5, -1, 0, 1000}, false},
        ForeignFile{"unorganised binary PCD with padding fields", "padded.pcd", BinaryPcdWithPadding(), {3, 1},
                    {0.5, 1.5, 2.5, 3, 4, 5}, false},
        ForeignFile{"ascii PCD with NaN", "text.pcd",
                    "VERSION 0.7\nFIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nWIDTH 2\nHEIGHT 1\nDATA ascii\n"
                    "nan nan nan\n1 2 3\n",
                    {1, 4},
                    {kNaN, kNaN, kNaN, 1, 2, 3},
                    false}),
    [](const auto& info) { return std::string(info.param.name).replace(std::string(info.param.name).find('.'), 1, "_"); });
