// OXL::PointMapType and OXL::PointMap.
//
// Journal names and arguments (the handle a PointMap method acts on is "map"):
//   "PointMapType::ToString"     {type}                         return: text
//   "PointMap::Create"           {type, size, data, allocate}   return: [slot, generation]
//   "PointMap::CreateFromFile"   {path, size, unit}             return: [slot, generation]
//   "PointMap::Destroy"          {map, no_reuse}                return: any value (skips the work)
//   "PointMap::IsValid"          {map}                          return: bool
//   "PointMap::GetSize"          {map}                          return: {"width", "height"}
//   "PointMap::GetType"          {map}                          return: int
//   "PointMap::Clone"            {map}                          return: [slot, generation]
//   "PointMap::GetPointDataPtr"  {map}                          return: integer address (0 or null: null)
//   "PointMap::GetNormalDataPtr" {map}                          return: integer address (0 or null: null)
//   "PointMap::Save"             {map, path, unit, binary, image}  return: bool
// size is {"width", "height"}; data is whether the pointer was non-null.
//
// Library points are in millimetres. The queries IsValid, GetSize, GetType,
// GetPointDataPtr and GetNormalDataPtr answer false, 0 x 0, None and null for
// a handle that names no point map and leave the last error alone; every
// other call fails with the last error set.
#include <cstring>
#include <optional>

#include "OXL/PointMap.h"
#include "core/handle_access.h"
#include "core/last_error.h"
#include "data/entry_helpers.h"
#include "data/file_io.h"
#include "data/internal.h"
#include "data/objects.h"
#include "data/point_files.h"
#include "testing/hooks.h"

namespace {

using oxl::core::Fail;

// Millimetres per unit of a file.
std::optional<double> MillimetresPer(const char* call, OXL::PointMapUnit::Enum unit) {
  // The factor converts from the file's unit to the library's. CreateFromFile passes it on as it
  // is, so 0.25 in a metre file becomes 250 mm, while Save passes its reciprocal, so 250 mm is
  // written as 0.25.
  if (unit == OXL::PointMapUnit::Millimeter) return 1.0;
  if (unit == OXL::PointMapUnit::Meter) return 1000.0;
  // Any enum value other than the two above ends here, including an integer cast to the enum. The
  // error is set at this point, so callers only test the optional and return their own failure
  // value.
  oxl::core::SetError(oxl::core::kInvalidArgument, std::string(call) + ": unit " +
                                                       std::to_string(static_cast<unsigned>(unit)) +
                                                       " is not Meter or Millimeter");
  return std::nullopt;
}

// The extension alone picks the format, and the file's content is not looked at here. The path is
// not tested for null either, which is why both callers run CheckPath first.
std::optional<oxl::data::PointFileFormat> FormatOf(const char* call, const char* path) {
  const std::string ext = oxl::data::LowerExtension(path);
  if (ext == "ply") return oxl::data::PointFileFormat::Ply;
  if (ext == "pcd") return oxl::data::PointFileFormat::Pcd;
  oxl::core::SetError(oxl::core::kInvalidArgument,
                      std::string(call) + ": '" + path + "' is neither a .ply nor a .pcd file");
  return std::nullopt;
}

}  // namespace

namespace OXL {

namespace t = oxl::testing;

const char* PointMapType::ToString(Enum type) {
  return oxl::testing::Traced("PointMapType::ToString", [&]() -> const char* {
    // The entry points below share this pattern. With hooks enabled, the call is recorded with its
    // raw arguments before any validation, so calls that go on to fail are in the journal too. If
    // a scripted result is waiting, it is returned and the real body is skipped.
    if (t::Enabled()) {
      t::Record("PointMapType::ToString", {{"type", static_cast<std::uint32_t>(type)}});
      if (auto s = t::TakeResult("PointMapType::ToString")) return t::ScriptedReturn<const char*>(*s);
    }
    switch (type) {
      case None: return "None";
      case PointsOnly: return "PointsOnly";
      case PointsNormals: return "PointsNormals";
    }
    // The switch has no default, so a value outside the enumerators falls through to here. Each
    // result is a string literal, so callers never free it and it stays valid for the whole run.
    return "Unknown";
  });
}

PointMap PointMap::Create(PointMapType::Enum type, Size size, double* data, bool allocate) {
  constexpr const char* kCall = "PointMap::Create";
  return oxl::testing::Traced(kCall, [&]() -> PointMap {
    if (t::Enabled()) {
      t::Record(kCall, {{"type", static_cast<std::uint32_t>(type)},
                        {"size", oxl::data::SizeJson(size)},
                        {"data", t::PointerJson(data)},
                        {"allocate", allocate}});
      if (auto s = t::TakeResult(kCall)) return t::ScriptedReturn<PointMap>(*s);
    }
    // Together the next two checks let through just two combinations: allocate true with a null
    // pointer, or allocate false with a non-null one. After them, the data pointer alone tells
    // whether the map wraps caller memory.
    if (allocate && data != nullptr)
      return Fail(PointMap{}, oxl::core::kInvalidArgument,
                  "PointMap::Create: a data pointer was given although the library is to allocate the points");
    if (!allocate && data == nullptr)
      return Fail(PointMap{}, oxl::core::kInvalidArgument,
                  "PointMap::Create: no data to wrap (null pointer, allocate false)");
    // Wrapped points stay the caller's and are never freed by the library;
    // normals are always the library's.
    auto map = oxl::data::MakePointMap(type, size, allocate ? nullptr : data, kCall);
    // Only a finished object is registered. When MakePointMap yields null, the caller gets a
    // default handle and the registry is left as it was.
    return map ? oxl::data::AddPointMap(std::move(map)) : PointMap{};
  });
}

PointMap PointMap::CreateFromFile(const char* path, Size size, PointMapUnit::Enum unit) {
  constexpr const char* kCall = "PointMap::CreateFromFile";
  return oxl::testing::Traced(kCall, [&]() -> PointMap {
    if (t::Enabled()) {
      t::Record(kCall, {{"path", t::TextJson(path)},
                        {"size", oxl::data::SizeJson(size)},
                        {"unit", static_cast<std::uint32_t>(unit)}});
      if (auto s = t::TakeResult(kCall)) return t::ScriptedReturn<PointMap>(*s);
    }
    // The arguments are checked before the disk is touched, so a bad path, unit, extension or size
    // is reported without reading a possibly large file. FormatOf relies on the path having passed
    // this check.
    if (!oxl::data::CheckPath(kCall, path)) return {};
    const auto scale = MillimetresPer(kCall, unit);
    if (!scale) return {};
    const auto format = FormatOf(kCall, path);
    if (!format) return {};
    // The count itself is discarded; only success matters. The size has to work out for three
    // doubles per pixel: 640 x 480 means 921600 doubles, or 7372800 bytes where a double takes 8.
    if (!oxl::data::ElementCount(kCall, size, 3, sizeof(double))) return {};
    // The reader gets only a view into this buffer, so `bytes` must stay in scope until
    // ReadPointFile has returned.
    const auto bytes = oxl::data::ReadFile(kCall, path);
    if (!bytes) return {};
    auto map = oxl::data::ReadPointFile(kCall, bytes->View(), *format, size, *scale);
    return map ? oxl::data::AddPointMap(std::move(map)) : PointMap{};
  });
}

void PointMap::Destroy(PointMap map, bool no_reuse) {
  constexpr const char* kCall = "PointMap::Destroy";
  oxl::testing::Traced(kCall, [&] {
    if (t::Enabled()) {
      t::Record(kCall, {{"map", t::HandleJson(map)}, {"no_reuse", no_reuse}});
      if (t::TakeResult(kCall)) return;
    }
    // Removal comes first, so the handle no longer names a map by the time its object is offered
    // for reuse. A second Destroy with the same handle finds nothing and takes the error path.
    auto object = oxl::data::PointMaps().Remove(oxl::core::IdOf(map));
    if (!object) return oxl::data::NoObject(kCall, "point map");
    // With no_reuse set, the object is not marked and this function merely lets go of its
    // reference.
    if (!no_reuse) oxl::data::MarkForReuse(object);
  });
}

bool PointMap::IsValid() const {
  return oxl::testing::Traced("PointMap::IsValid", [&]() -> bool {
    if (t::Enabled()) {
      t::Record("PointMap::IsValid", {{"map", t::HandleJson(*this)}});
      if (auto s = t::TakeResult("PointMap::IsValid")) return t::ScriptedReturn<bool>(*s);
    }
    // This asks the registry only whether the handle is present and does not fetch the object.
    return oxl::data::PointMaps().Contains(oxl::core::IdOf(*this));
  });
}

Size PointMap::GetSize() const {
  return oxl::testing::Traced("PointMap::GetSize", [&]() -> Size {
    if (t::Enabled()) {
      t::Record("PointMap::GetSize", {{"map", t::HandleJson(*this)}});
      if (auto s = t::TakeResult("PointMap::GetSize")) return t::ScriptedReturn<Size>(*s);
    }
    auto object = oxl::data::FindPointMap(*this);
    return object ? object->size : Size{};
  });
}

PointMapType::Enum PointMap::GetType() const {
  return oxl::testing::Traced("PointMap::GetType", [&]() -> PointMapType::Enum {
    if (t::Enabled()) {
      t::Record("PointMap::GetType", {{"map", t::HandleJson(*this)}});
      if (auto s = t::TakeResult("PointMap::GetType"))
        return t::ScriptedReturn<PointMapType::Enum>(*s);
    }
    auto object = oxl::data::FindPointMap(*this);
    return object ? object->type : PointMapType::None;
  });
}

PointMap PointMap::Clone() const {
  constexpr const char* kCall = "PointMap::Clone";
  return oxl::testing::Traced(kCall, [&]() -> PointMap {
    if (t::Enabled()) {
      t::Record(kCall, {{"map", t::HandleJson(*this)}});
      if (auto s = t::TakeResult(kCall)) return t::ScriptedReturn<PointMap>(*s);
    }
    auto source = oxl::data::FindPointMap(*this);
    // NoObject returns nothing, so the comma operator reports the error and then supplies the
    // empty handle as the return value. Save uses the same form with false.
    if (!source) return oxl::data::NoObject(kCall, "point map"), PointMap{};
    // The clone gets storage of its own even when the source wraps caller memory, so it does not
    // depend on that buffer afterwards.
    auto copy = oxl::data::NewPointMap(source->type, source->size, kCall);
    if (!copy) return {};
    // The source is read through `points`, which may be the caller's buffer if the map was made
    // with allocate false. The length is therefore taken from the new map's owned storage. Both
    // maps have the same type and size, so that length fits the source as well.
    std::memcpy(copy->points, source->points, copy->owned_points.size() * sizeof(double));
    if (!source->normals.empty()) copy->normals = source->normals;
    return oxl::data::AddPointMap(std::move(copy));
  });
}

double* PointMap::GetPointDataPtr() {
  return oxl::testing::Traced("PointMap::GetPointDataPtr", [&]() -> double* {
    if (t::Enabled()) {
      t::Record("PointMap::GetPointDataPtr", {{"map", t::HandleJson(*this)}});
      if (auto s = t::TakeResult("PointMap::GetPointDataPtr")) return t::ScriptedReturn<double*>(*s);
    }
    auto object = oxl::data::FindPointMap(*this);
    // This is the map's live buffer, not a copy, so writes through it change the map. For a
    // wrapped map it is the pointer given to Create. Holding it does not keep the map alive.
    return object ? object->points : nullptr;
  });
}

double* PointMap::GetNormalDataPtr() {
  return oxl::testing::Traced("PointMap::GetNormalDataPtr", [&]() -> double* {
    if (t::Enabled()) {
      t::Record("PointMap::GetNormalDataPtr", {{"map", t::HandleJson(*this)}});
      if (auto s = t::TakeResult("PointMap::GetNormalDataPtr"))
        return t::ScriptedReturn<double*>(*s);
    }
    auto object = oxl::data::FindPointMap(*this);
    // The emptiness test is needed because data() on an empty container may return a non-null
    // pointer, and callers rely on null to mean that there are no normals.
    return object && !object->normals.empty() ? object->normals.data() : nullptr;
  });
}

bool PointMap::Save(const char* path, PointMapUnit::Enum unit, bool binary, const Image& image) {
  constexpr const char* kCall = "PointMap::Save";
  return oxl::testing::Traced(kCall, [&]() -> bool {
    if (t::Enabled()) {
      t::Record(kCall, {{"map", t::HandleJson(*this)},
                        {"path", t::TextJson(path)},
                        {"unit", static_cast<std::uint32_t>(unit)},
                        {"binary", binary},
                        {"image", t::HandleJson(image)}});
      if (auto s = t::TakeResult(kCall)) return t::ScriptedReturn<bool>(*s);
    }
    // The map is looked up before the other arguments are checked, so a stale handle is the error
    // reported even when the path or unit is wrong too.
    auto map = oxl::data::FindPointMap(*this);
    if (!map) return oxl::data::NoObject(kCall, "point map"), false;
    if (!oxl::data::CheckPath(kCall, path)) return false;
    const auto millimetres = MillimetresPer(kCall, unit);
    if (!millimetres) return false;
    const auto format = FormatOf(kCall, path);
    if (!format) return false;
    // A zero image handle means no colours; any other handle must name a live
    // image of the map's size.
    std::shared_ptr<oxl::data::ImageObject> colours;
    if (!oxl::core::IdOf(image).IsZero()) {
      colours = oxl::data::FindImage(image);
      if (!colours) return oxl::data::NoObject(kCall, "image"), false;
      // Colours are matched to points by their place in the grid, so width and height must each
      // agree. An equal pixel count is not enough: 640x480 does not fit 480x640.
      if (colours->size.width != map->size.width || colours->size.height != map->size.height)
        return Fail(false, oxl::core::kInvalidArgument,
                    std::string(kCall) + ": the image is " + std::to_string(colours->size.width) + "x" +
                        std::to_string(colours->size.height) + ", the point map " + std::to_string(map->size.width) +
                        "x" + std::to_string(map->size.height));
    }
    // The factor is inverted because writing goes from millimetres to the file's unit: 1.0 for
    // Millimeter, 0.001 for Meter. The raw image pointer is null when no image was given, and
    // otherwise `colours` holds the image until the write has finished.
    return oxl::data::WritePointFile(kCall, path, *format, binary, *map, 1.0 / *millimetres, colours.get());
  });
}

}  // namespace OXL
