// Damaged, foreign and missing files give an invalid result and a clear error.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "core/handle_access.h"
#include "core/last_error.h"
#include "data/internal.h"
#include "test_data_support.h"

using oxl_data_test::LastFailure;
using oxl_data_test::ReadBytes;
using oxl_data_test::ScratchDir;
using oxl_data_test::WriteBytes;
namespace core = oxl::core;

namespace {

// The bytes of a valid file of each kind, written by the library itself.
std::string ImageFile(const ScratchDir& dir, const std::string& name) {
  OXL::Image image = OXL::Image::Create(OXL::ImageType::BGR8, {64, 48}, nullptr, true);
  // Fills 64 x 48 pixels of three bytes, 9216 in all. As 13 is odd the pattern runs through all
  // 256 values before repeating, so the picture is not flat and the compressed formats have real
  // data to cut.
  for (int i = 0; i < 64 * 48 * 3; ++i) image.GetDataPtr()[i] = static_cast<unsigned char>(i * 13 % 256);
  EXPECT_TRUE(image.SaveImage(dir.File(name).c_str()));
  OXL::Image::Destroy(image, true);
  return ReadBytes(dir.File(name));
}

// The map is unorganised in content but fixed in shape, 4 x 3 points, and the file name's
// extension picks PLY or PCD. The flag chooses between a binary and a text body.
std::string PointFile(const ScratchDir& dir, const std::string& name, bool binary) {
  OXL::PointMap map = OXL::PointMap::Create(OXL::PointMapType::PointsOnly, {4, 3}, nullptr, true);
  // Twelve points of three coordinates, from 1000.25 to 1035.25. Quarters are exact in float, so
  // they survive the files' float fields, and the first value gives the text cases a known string
  // to damage.
  for (int i = 0; i < 36; ++i) map.GetPointDataPtr()[i] = 1000.25 + i;
  EXPECT_TRUE(map.Save(dir.File(name).c_str(), OXL::PointMapUnit::Millimeter, binary, OXL::Image{}));
  OXL::PointMap::Destroy(map, true);
  return ReadBytes(dir.File(name));
}

// A keep count beyond the end, including npos from a failed search, returns the whole file. The
// case would then read as valid and fail visibly.
std::string Cut(const std::string& bytes, std::size_t keep) { return bytes.substr(0, keep); }

// Changes only the first occurrence. A missing pattern is reported as a failure, since the
// unchanged bytes would otherwise test nothing.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string HeaderOf(const std::string& file, const std::string& last_line) {
  // Ends exactly after the given text, so the newline that follows it is dropped too.
  return file.substr(0, file.find(last_line) + last_line.size());
}

// One row of the tables below. Rows are filled by position, so fields must keep their order, and
// the defaults let ordinary cases stop after the error code.
struct BadFile {
  std::string what;
  std::string name;            // written into the scratch folder unless `absent`
  std::string bytes;
  int code;
  bool absent = false;         // do not write the file
  // Passes a null pointer in place of the path. Such rows also set absent, as there is no file
  // name to write to.
  bool null_path = false;
  OXL::Size size{4, 3};                               // point maps only
  OXL::PointMapUnit::Enum unit = OXL::PointMapUnit::Millimeter;  // point maps only
};

// Writes the case's file, runs the reader and checks that it returned an invalid object and left
// both the expected code and a message naming the public call. The reader is a function argument
// so that images and point maps share these checks.
void ExpectRefused(const ScratchDir& dir, const BadFile& c, const char* call,
                   const std::function<bool(const char*)>& read_is_valid) {
  const std::string path = dir.File(c.name);
  if (!c.absent) WriteBytes(path, c.bytes);
  // The last error outlives a call, so it is reset to keep the previous case's failure from
  // satisfying the checks below.
  core::SetError(0, "");
  EXPECT_FALSE(read_is_valid(c.null_path ? nullptr : path.c_str())) << c.what;
  const auto failure = LastFailure();
  EXPECT_EQ(failure.code, c.code) << c.what << ": " << failure.message;
  EXPECT_NE(failure.message.find(call), std::string::npos) << c.what << ": " << failure.message;
}

}  // namespace

TEST(DataBadFiles, ImagesAreRefused) {
  ScratchDir dir;
  const std::string png = ImageFile(dir, "good.png");
  const std::string jpg = ImageFile(dir, "good.jpg");
  const std::string bmp = ImageFile(dir, "good.bmp");
  const std::string tif = ImageFile(dir, "good.tif");
  // A directory with an image extension exists but cannot be read as a file, so it must give a
  // file error and not the missing-file code. Its row is marked absent to keep the helper from
  // writing to that path.
  std::filesystem::create_directory(dir.Path() / "folder.png");
  // A BMP starts with a 14-byte file header and a 40-byte info header, so 54 bytes keep both and
  // nothing more.
  std::string huge_bmp = bmp.substr(0, 54);  // header claiming 100000 x 100000 pixels, no pixels
  // Width and height are little-endian 32-bit numbers at offsets 18 and 22; the bytes a0 86 01 00
  // read as 0x000186a0 = 100000. At three bytes per pixel that would be 30 GB, so the size has to
  // be refused from the header alone.
  std::memcpy(huge_bmp.data() + 18, "\xa0\x86\x01\x00\xa0\x86\x01\x00", 8);

  const BadFile cases[] = {
      {"missing file", "missing.png", "", core::kNotFound, true},
      {"null path", "", "", core::kInvalidArgument, true, true},
      {"a folder", "folder.png", "", core::kFileError, true},
      {"empty file", "empty.png", "", core::kFormatError},
      {"text", "text.png", "not an image at all\n", core::kFormatError},
      {"GIF", "anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", core::kFormatError},
      {"PNG signature only", "sig.png", png.substr(0, 8), core::kFormatError},
      {"PNG cut in half", "half.png", Cut(png, png.size() / 2), core::kFormatError},
      {"PNG with a damaged header", "hdr.png", Replace(png, "IHDR", "IHDX"), core::kFormatError},
      {"JPEG cut in half", "half.jpg", Cut(jpg, jpg.size() / 2), core::kFormatError},
      {"JPEG markers only", "start.jpg", jpg.substr(0, 20), core::kFormatError},
      {"BMP cut in half", "half.bmp", Cut(bmp, bmp.size() / 2), core::kFormatError},
      {"BMP claiming a huge size", "huge.bmp", huge_bmp, core::kNotSupported},
      {"TIFF cut in half", "half.tif", Cut(tif, tif.size() / 2), core::kFormatError},
      {"TIFF header only", "hdr.tif", tif.substr(0, 8), core::kFormatError},
  };
  // Counted after the good files are made, so the comparison at the end sees only handles left
  // behind by refused reads.
  const std::size_t live = oxl::data::Images().Size();
  for (const BadFile& c : cases)
    ExpectRefused(dir, c, "Image::CreateFromFile", [](const char* path) {
      // Only validity is returned; the helper reads the error details itself, straight after this
      // call.
      return OXL::Image::CreateFromFile(path).IsValid();
    });
  EXPECT_EQ(oxl::data::Images().Size(), live);
}

TEST(DataBadFiles, PointMapsAreRefused) {
  ScratchDir dir;
  const std::string ply = PointFile(dir, "good.ply", true);
  const std::string ply_text = PointFile(dir, "good_text.ply", false);
  const std::string pcd = PointFile(dir, "good.pcd", true);
  const std::string pcd_text = PointFile(dir, "good_text.pcd", false);
  std::filesystem::create_directory(dir.Path() / "folder.ply");
  // Shared by the hand-written headers. Being a separate piece, it can also follow a face element,
  // which makes the reader step over that element's data before it reaches the points.
  const std::string vertex_lines = "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n";
  // Left without end_header so that a case can change the vertex count or add a property before
  // closing it.
  const std::string xyz_header = "ply\nformat ascii 1.0\n" + vertex_lines;

  // Several rows turn on a count. The 3 x 4 and 6 x 2 grids also hold 12 points, so a matching
  // total must not hide a different shape. Pixel index 12 is the first one past a 4 x 3 map, whose
  // indices run from 0 to 11. Five points cannot fit a 2 x 2 map, and COUNT 1 1 1 4000 4000 asks
  // for 8003 values per point. The huge counts stand over bodies of a few bytes, so they must end
  // in an error, not in an attempt to store them.
  BadFile cases[] = {
      {"missing file", "missing.ply", "", core::kNotFound, true},
      {"null path", "", "", core::kInvalidArgument, true, true},
      {"a folder", "folder.ply", "", core::kFileError, true},
      {"empty file", "empty.ply", "", core::kFormatError},
      {"unknown extension", "points.xyz", ply, core::kInvalidArgument},
      {"no extension", "points", ply, core::kInvalidArgument},
      {"zero size", "zero.ply", ply, core::kInvalidArgument, false, false, {0, 3}},
      {"unknown unit", "unit.ply", ply, core::kInvalidArgument, false, false, {4, 3},
       static_cast<OXL::PointMapUnit::Enum>(7)},
      {"not PLY", "magic.ply", Replace(ply, "ply\n", "plx\n"), core::kFormatError},
      {"PLY header cut off", "hdr.ply", Cut(ply, ply.find("end_header")), core::kFormatError},
      {"PLY header without final newline", "nl.ply", HeaderOf(ply, "end_header"), core::kFormatError},
      {"PLY binary body cut off", "body.ply", Cut(ply, ply.size() - 3), core::kFormatError},
      {"PLY text body cut off", "body_text.ply", Cut(ply_text, ply_text.rfind('\n', ply_text.size() - 2)),
       core::kFormatError},
      {"PLY text with a word for a number", "word.ply", Replace(ply_text, "1000.25", "x1000"), core::kFormatError},
      {"PLY unknown format", "fmt.ply", Replace(ply, "binary_little_endian", "binary_middle_endian"),
       core::kFormatError},
      {"PLY unknown property type", "type.ply", Replace(ply, "property float y", "property quad y"),
       core::kFormatError},
      {"PLY unknown header line", "line.ply", Replace(ply, "element vertex", "elephant vertex"), core::kFormatError},
      {"PLY without z", "noz.ply", Replace(ply, "property float z", "property float w"), core::kFormatError},
      {"PLY of another grid", "grid.ply", ply, core::kFormatError, false, false, {3, 4}},
      {"PLY with more points than the map", "many.ply",
       Replace(xyz_header, "vertex 1", "vertex 5") + "end_header\n1 1 1\n2 2 2\n3 3 3\n4 4 4\n5 5 5\n",
       core::kFormatError, false, false, {2, 2}},
      {"PLY announcing billions of points", "billions.ply",
       Replace(xyz_header, "vertex 1", "vertex 99999999999") + "end_header\n1 1 1\n", core::kFormatError},
      {"PLY face element announcing more than the file holds", "faces.ply",
       "ply\nformat binary_little_endian 1.0\nelement face 4000000000\nproperty int a\n" + vertex_lines +
           "end_header\n\x01\x02",
       core::kFormatError},
      {"PLY pixel index outside the map", "index.ply",
       xyz_header + "property int pixel_index\nend_header\n1 2 3 12\n", core::kFormatError},
      {"PLY fractional pixel index", "fraction.ply",
       xyz_header + "property float pixel_index\nend_header\n1 2 3 0.5\n", core::kFormatError},
      {"PLY list count cut off", "list.ply",
       "ply\nformat binary_little_endian 1.0\nelement face 1\nproperty list uchar int v\n" + vertex_lines +
           "end_header\n\x09\x01\x00\x00\x00",
       core::kFormatError},
      {"PCD without DATA", "nodata.pcd", Cut(pcd, pcd.find("DATA")), core::kFormatError},
      {"PCD field lines disagree", "fields.pcd", Replace(pcd, "SIZE 4 4 4", "SIZE 4 4"), core::kFormatError},
      {"PCD of an unknown type", "ftype.pcd", Replace(pcd, "TYPE F F F", "TYPE F F Q"), core::kFormatError},
      {"PCD binary body cut off", "cut.pcd", Cut(pcd, pcd.size() - 1), core::kFormatError},
      {"PCD text with a word for a number", "word.pcd", Replace(pcd_text, "1000.25", "x"), core::kFormatError},
      {"PCD text body cut off", "cut_text.pcd", Cut(pcd_text, pcd_text.size() - 12), core::kFormatError},
      {"PCD of another grid", "grid.pcd", pcd, core::kFormatError, false, false, {6, 2}},
      {"PCD POINTS not WIDTH x HEIGHT", "points.pcd", Replace(pcd, "POINTS 12", "POINTS 11"), core::kFormatError},
      {"PCD without x", "nox.pcd", Replace(pcd, "FIELDS x y z", "FIELDS u y z"), core::kFormatError},
      {"compressed PCD", "packed.pcd", Replace(pcd, "DATA binary", "DATA binary_compressed"), core::kNotSupported},
      {"PCD unknown header line", "junk.pcd", Replace(pcd, "VIEWPOINT", "VIEWPINT"), core::kFormatError},
      {"PCD with thousands of values per point", "wide.pcd",
       "FIELDS x y z a b\nSIZE 4 4 4 4 4\nTYPE F F F F F\nCOUNT 1 1 1 4000 4000\nWIDTH 1\nHEIGHT 1\nDATA ascii\n",
       core::kFormatError},
  };
  // Taken after the good maps were saved and destroyed; refused reads must bring the registry back
  // to this number.
  const std::size_t live = oxl::data::PointMaps().Size();
  for (const BadFile& c : cases)
    ExpectRefused(dir, c, "PointMap::CreateFromFile", [&c](const char* path) {
      // Size and unit come from the row, so a perfectly good file can be refused for its arguments
      // alone, such as a width of 0 or a unit value of 7.
      return OXL::PointMap::CreateFromFile(path, c.size, c.unit).IsValid();
    });
  EXPECT_EQ(oxl::data::PointMaps().Size(), live);

  // The same files, undamaged, read fine.
  for (const char* good : {"good.ply", "good_text.ply", "good.pcd", "good_text.pcd"}) {
    // Read back with the grid and unit it was saved with, which shows that the refusals above come
    // from the changes made to the bytes or arguments.
    OXL::PointMap map =
        OXL::PointMap::CreateFromFile(dir.File(good).c_str(), {4, 3}, OXL::PointMapUnit::Millimeter);
    // Stops the test on failure, because the next line reads through the map's data pointer.
    ASSERT_TRUE(map.IsValid()) << good << ": " << OXL::GetLastErrorMessage();
    // Index 35 is the z of the twelfth and last point, 1000.25 + 35, so a body read short or out
    // of step shows here.
    EXPECT_EQ(map.GetPointDataPtr()[35], 1035.25) << good;
    OXL::PointMap::Destroy(map, true);
  }
}
