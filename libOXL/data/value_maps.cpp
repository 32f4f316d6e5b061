// OXL::DepthMap, OXL::ConfidenceMap and OXL::CorrespondMap.
//
// Journal names and arguments (the handle a method acts on is "map"):
//   "DepthMap::IsValid", "ConfidenceMap::IsValid", "CorrespondMap::IsValid"           {map}  return: bool
//   "DepthMap::GetSize", "ConfidenceMap::GetSize", "CorrespondMap::GetSize"           {map}  return: {"width", "height"}
//   "DepthMap::GetDataPtr", "ConfidenceMap::GetDataPtr", "CorrespondMap::GetDataPtr"  {map}  return: integer address
//   "DepthMap::SaveDepthMap"  {map, path, as_png16}  return: bool
//
// The queries answer false, 0 x 0 and null for a handle that names no map and
// leave the last error alone; SaveDepthMap fails with the last error set.
#include <memory>
#include <vector>

#include "OXL/Maps.h"
#include "core/handle_access.h"
#include "core/last_error.h"
#include "data/codec.h"
#include "data/entry_helpers.h"
#include "data/file_io.h"
#include "data/internal.h"
#include "data/objects.h"
#include "testing/hooks.h"

namespace {

namespace t = oxl::testing;
using oxl::data::ValueMapObject;

template <typename Handle>
bool IsValidOf(const char* call, oxl::core::HandleRegistry<ValueMapObject>& registry, const Handle& map) {
  return oxl::testing::Traced(call, [&]() -> bool {
    if (t::Enabled()) {
      t::Record(call, {{"map", t::HandleJson(map)}});
      if (auto s = t::TakeResult(call)) return t::ScriptedReturn<bool>(*s);
    }
    return registry.Contains(oxl::core::IdOf(map));
  });
}

template <typename Handle>
OXL::Size SizeOf(const char* call, oxl::core::HandleRegistry<ValueMapObject>& registry, const Handle& map) {
  return oxl::testing::Traced(call, [&]() -> OXL::Size {
    if (t::Enabled()) {
      t::Record(call, {{"map", t::HandleJson(map)}});
      if (auto s = t::TakeResult(call)) return t::ScriptedReturn<OXL::Size>(*s);
    }
    auto object = registry.Find(oxl::core::IdOf(map));
    return object ? object->size : OXL::Size{};
  });
}

template <typename Handle>
double* DataOf(const char* call, oxl::core::HandleRegistry<ValueMapObject>& registry, const Handle& map) {
  return oxl::testing::Traced(call, [&]() -> double* {
    if (t::Enabled()) {
      t::Record(call, {{"map", t::HandleJson(map)}});
      if (auto s = t::TakeResult(call)) return t::ScriptedReturn<double*>(*s);
    }
    auto object = registry.Find(oxl::core::IdOf(map));
    return object ? object->values.data() : nullptr;
  });
}

}  // namespace

namespace OXL {

bool DepthMap::IsValid() { return IsValidOf("DepthMap::IsValid", oxl::data::DepthMaps(), *this); }
Size DepthMap::GetSize() { return SizeOf("DepthMap::GetSize", oxl::data::DepthMaps(), *this); }
double* DepthMap::GetDataPtr() { return DataOf("DepthMap::GetDataPtr", oxl::data::DepthMaps(), *this); }

bool DepthMap::SaveDepthMap(const char* path, bool as_png16) {
  constexpr const char* kCall = "DepthMap::SaveDepthMap";
  return oxl::testing::Traced(kCall, [&]() -> bool {
    if (t::Enabled()) {
      t::Record(kCall, {{"map", t::HandleJson(*this)}, {"path", t::TextJson(path)}, {"as_png16", as_png16}});
      if (auto s = t::TakeResult(kCall)) return t::ScriptedReturn<bool>(*s);
    }
    auto map = oxl::data::FindDepthMap(*this);
    if (!map) return oxl::data::NoObject(kCall, "depth map"), false;
    if (!oxl::data::CheckPath(kCall, path)) return false;
    // The flag chooses the format; an extension that names another image
    // format is a mistake (other names are taken as they are).
    const std::string ext = oxl::data::LowerExtension(path);
    const bool tiff_name = ext == "tif" || ext == "tiff";
    if (oxl::data::IsImageExtension(ext) && (as_png16 ? ext != "png" : !tiff_name))
      return oxl::core::Fail(false, oxl::core::kInvalidArgument,
                             std::string(kCall) + ": '" + path + "' names a ." + ext + " file but a " +
                                 (as_png16 ? "16-bit PNG" : "float TIFF") + " is asked for");
    std::vector<unsigned char> encoded;
    if (!oxl::data::EncodeDepth(kCall, *map, as_png16, encoded)) return false;
    oxl::data::FileWriter file(kCall, path);
    file.Write(encoded.data(), encoded.size());
    return file.Finish();
  });
}

bool ConfidenceMap::IsValid() { return IsValidOf("ConfidenceMap::IsValid", oxl::data::ConfidenceMaps(), *this); }
Size ConfidenceMap::GetSize() { return SizeOf("ConfidenceMap::GetSize", oxl::data::ConfidenceMaps(), *this); }
double* ConfidenceMap::GetDataPtr() {
  return DataOf("ConfidenceMap::GetDataPtr", oxl::data::ConfidenceMaps(), *this);
}

bool CorrespondMap::IsValid() { return IsValidOf("CorrespondMap::IsValid", oxl::data::CorrespondMaps(), *this); }
Size CorrespondMap::GetSize() { return SizeOf("CorrespondMap::GetSize", oxl::data::CorrespondMaps(), *this); }
double* CorrespondMap::GetDataPtr() {
  return DataOf("CorrespondMap::GetDataPtr", oxl::data::CorrespondMaps(), *this);
}

}  // namespace OXL
