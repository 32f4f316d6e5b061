// Point map files: PLY and PCD, written from and read into organised maps.
//
// PLY (unorganised): only points whose three coordinates are finite are
// written, as float x y z, then float nx ny nz for maps with normals, then
// uchar red green blue when coloured, then uint pixel_index (row * width +
// column, the point's place in the map). The header carries
// "obj_info width W" and "obj_info height H" and a unit comment.
//
// PCD v0.7 (organised): WIDTH and HEIGHT of the map, every point in row
// order, invalid points as NaN; fields x y z [normal_x normal_y normal_z]
// [rgb], 4-byte floats, rgb packed as a float (0x00RRGGBB in its bits).
//
// Reading: PLY in ascii, binary_little_endian or binary_big_endian, with
// vertex properties of any scalar type; PCD in ascii or binary with fields
// of 1 to 8 bytes. Points are placed by pixel_index when the PLY has one,
// else in file order from the first pixel on; the rest stays NaN. A file that
// names its own grid (PLY obj_info width/height, PCD HEIGHT above 1) must
// name the requested size; a file with more points than the map is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "data/objects.h"

namespace oxl::data {

enum class PointFileFormat { Ply, Pcd };

// Writes `map` to `path`, coordinates multiplied by `scale` (library
// millimetres to the file's unit). `image`, when given, has the map's size
// and colours the points.
bool WritePointFile(const char* call, const char* path, PointFileFormat format, bool binary, const PointMapObject& map,
                    double scale, const ImageObject* image);

// Reads a file held in `bytes` into a new map of `size`, coordinates
// multiplied by `scale` (the file's unit to millimetres). Null, with the last
// error set, for a malformed file or one that does not fit.
std::shared_ptr<PointMapObject> ReadPointFile(const char* call, std::string_view bytes, PointFileFormat format,
                                              OXL::Size size, double scale);

}  // namespace oxl::data
