// Images, point maps, normals, depth, confidence and correspondence maps.
//
// Every handle class holds one copy of the library's handle; the buffer views
// are worked out afresh at each request from the library's current size, type
// and data pointer, with the interpreter lock held, and never copy pixels.
//
// Views over library memory:
//   Image          "B"  (h, w) for Mono8, (h, w, 3) for RGB8 and BGR8 (both
//                       three bytes per pixel); the empty view (null, item
//                       size 0, format "", no dimensions) when the width or
//                       height is 0 or negative, for the type None, and for a
//                       type value that is no member of the enumeration.
//   PointMap       "d"  (h, w, 3)
//   NormalData     "d"  (h, w, 3) from the record's stored pointer and size
//   DepthMap       "d"  (h, w)
//   ConfidenceMap  "d"  (h, w)
//   CorrespondMap  "d"  (h, w, 2)
// A null data pointer with a non-zero size never gives a view of that shape
// over null: the view keeps its format and number of dimensions with every
// extent 0. A negative width or height counts as 0.
#include <algorithm>
#include <vector>

#include <pybind11/stl.h>

#include "OXL/Image.h"
#include "OXL/Maps.h"
#include "OXL/PointMap.h"
#include "OXL/Types.h"
#include "helpers.h"
#include "registration.h"

// The normals of a point map as the module hands them to Python: the
// library's pointer, the map's size when the record was made, and whether the
// pointer was non-null. A snapshot: it holds neither the point map's handle
// nor its Python object. (Declared outside the module's namespace so that
// signatures generated before its registration name it "NormalData".)
struct NormalData {
  bool valid = false;
  double* data = nullptr;
  OXL::Size size;

  bool IsValid() const { return valid; }
  OXL::Size GetSize() const { return size; }
};

namespace pyoxl {

namespace {

// Rows and columns of a library size; a negative extent counts as 0.
py::ssize_t Rows(const OXL::Size& size) { return std::max<py::ssize_t>(size.height, 0); }
py::ssize_t Cols(const OXL::Size& size) { return std::max<py::ssize_t>(size.width, 0); }

// `channels` doubles per pixel; channels 0 means a two-dimensional view.
py::buffer_info DoubleView(double* data, const OXL::Size& size, py::ssize_t channels) {
  std::vector<py::ssize_t> shape{Rows(size), Cols(size)};
  if (channels > 0) shape.push_back(channels);
  return PackedView<double>(data, std::move(shape));
}

py::buffer_info ImageView(const OXL::Image& image) {
  const OXL::Size size = image.GetSize();
  const OXL::ImageType::Enum type = image.GetType();
  if (size.width <= 0 || size.height <= 0 || type == OXL::ImageType::None) return EmptyView();
  switch (type) {
    case OXL::ImageType::Mono8:
      return PackedView<unsigned char>(image.GetDataPtr(), {Rows(size), Cols(size)});
    case OXL::ImageType::RGB8:
    case OXL::ImageType::BGR8:
      return PackedView<unsigned char>(image.GetDataPtr(), {Rows(size), Cols(size), 3});
    default:
      return EmptyView();  // a type the module does not know has no known layout
  }
}

}  // namespace

void RegisterImage(py::module_& m) {
  m.def("ImageTypeToString", &OXL::ImageType::ToString, ReleaseGil());
  m.def("ImageTypeGetPixelSize", &OXL::ImageType::GetPixelSize, ReleaseGil());
  m.def(
      "ImageCreate",
      [](OXL::ImageType::Enum type, OXL::Size size) { return OXL::Image::Create(type, size, nullptr, true); },
      ReleaseGil());
  m.def(
      "ImageDestroy", [](OXL::Image img, bool no_reuse) { OXL::Image::Destroy(img, no_reuse); }, "Destroy the image",
      py::arg("img"), py::arg("no_reuse") = true, ReleaseGil());

  py::class_<OXL::Image>(m, "Image", py::buffer_protocol())
      .def(py::init<>(), ReleaseGil())
      .def_static("CreateFromFile", &OXL::Image::CreateFromFile, ReleaseGil())
      .def_static(
          "Destroy", [](OXL::Image img) { OXL::Image::Destroy(img, true); }, ReleaseGil())
      .def("IsValid", &OXL::Image::IsValid, ReleaseGil())
      .def("GetSize", &OXL::Image::GetSize, ReleaseGil())
      .def("SaveImage", &OXL::Image::SaveImage, ReleaseGil())
      .def("GetType", &OXL::Image::GetType, ReleaseGil())
      .def("Clone", &OXL::Image::Clone, ReleaseGil())
      .def_buffer([](const OXL::Image& image) { return ImageView(image); });
}

void RegisterResultMaps(py::module_& m) {
  py::class_<OXL::DepthMap>(m, "DepthMap", py::buffer_protocol())
      .def(py::init<>(), ReleaseGil())
      .def("IsValid", &OXL::DepthMap::IsValid, ReleaseGil())
      .def("GetSize", &OXL::DepthMap::GetSize, ReleaseGil())
      .def("SaveDepthMap", &OXL::DepthMap::SaveDepthMap, ReleaseGil())
      .def_buffer([](OXL::DepthMap& map) {
        const OXL::Size size = map.GetSize();
        return DoubleView(map.GetDataPtr(), size, 0);
      });

  // Confidence and correspondence maps hold the lock in every member.
  py::class_<OXL::ConfidenceMap>(m, "ConfidenceMap", py::buffer_protocol())
      .def(py::init<>())
      .def("IsValid", &OXL::ConfidenceMap::IsValid)
      .def("GetSize", &OXL::ConfidenceMap::GetSize)
      .def_buffer([](OXL::ConfidenceMap& map) {
        const OXL::Size size = map.GetSize();
        return DoubleView(map.GetDataPtr(), size, 0);
      });

  py::class_<OXL::CorrespondMap>(m, "CorrespondMap", py::buffer_protocol())
      .def(py::init<>())
      .def("IsValid", &OXL::CorrespondMap::IsValid)
      .def("GetSize", &OXL::CorrespondMap::GetSize)
      .def_buffer([](OXL::CorrespondMap& map) {
        const OXL::Size size = map.GetSize();
        return DoubleView(map.GetDataPtr(), size, 2);
      });
}

void RegisterPointMap(py::module_& m) {
  m.def("PointMapTypeToString", &OXL::PointMapType::ToString, ReleaseGil());
  m.def(
      "PointMapCreate",
      [](OXL::PointMapType::Enum type, OXL::Size size) { return OXL::PointMap::Create(type, size, nullptr, true); },
      ReleaseGil());
  m.def(
      "PointMapDestroy", [](OXL::PointMap map) { OXL::PointMap::Destroy(map, true); }, ReleaseGil());

  py::class_<OXL::PointMap>(m, "PointMap", py::buffer_protocol())
      .def(py::init<>(), ReleaseGil())
      .def_static("CreateFromFile", &OXL::PointMap::CreateFromFile, ReleaseGil())
      .def_static(
          "Destroy", [](OXL::PointMap map) { OXL::PointMap::Destroy(map, true); }, ReleaseGil())
      .def("IsValid", &OXL::PointMap::IsValid, ReleaseGil())
      .def("GetSize", &OXL::PointMap::GetSize, ReleaseGil())
      .def("Clone", &OXL::PointMap::Clone, ReleaseGil())
      .def(
          "GetNormalDataPtr",
          [](OXL::PointMap map) {
            // The size first: a capture may retire the handle between the
            // two calls, and a pointer had while the handle was valid means
            // that the size taken before it is the map's (an object's size
            // never changes); the other order could pair the normals with
            // the 0 x 0 of a retired handle.
            NormalData normals;
            normals.size = map.GetSize();
            normals.data = map.GetNormalDataPtr();
            normals.valid = normals.data != nullptr;
            return normals;
          },
          ReleaseGil())
      .def(
          "Save",
          [](OXL::PointMap& self, const char* filename, OXL::PointMapUnit::Enum unit, bool isBinary) {
            return self.Save(filename, unit, isBinary, OXL::Image());
          },
          py::arg("filename"), py::arg("unit") = OXL::PointMapUnit::Millimeter, py::arg("isBinary") = true,
          ReleaseGil())
      .def(
          "SaveWithImage",
          [](OXL::PointMap& self, const char* filename, OXL::Image image, OXL::PointMapUnit::Enum unit,
             bool isBinary) { return self.Save(filename, unit, isBinary, image); },
          py::arg("filename"), py::arg("image"), py::arg("unit") = OXL::PointMapUnit::Millimeter,
          py::arg("isBinary") = true, ReleaseGil())
      .def_buffer([](OXL::PointMap& map) {
        const OXL::Size size = map.GetSize();
        return DoubleView(map.GetPointDataPtr(), size, 3);
      });

  py::class_<NormalData>(m, "NormalData", py::buffer_protocol())
      .def(py::init<>(), ReleaseGil())
      .def("IsValid", &NormalData::IsValid, ReleaseGil())
      .def("GetSize", &NormalData::GetSize, ReleaseGil())
      .def_buffer([](const NormalData& normals) { return DoubleView(normals.data, normals.size, 3); });
}

}  // namespace pyoxl
