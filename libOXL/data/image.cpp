// OXL::ImageType and OXL::Image.
//
// Journal names and arguments (the handle an Image method acts on is "image"):
//   "ImageType::ToString"      {type}                     return: text
//   "ImageType::GetPixelSize"  {type}                     return: int
//   "Image::Create"            {type, size, data, allocate}  return: [slot, generation]
//   "Image::CreateFromFile"    {path}                     return: [slot, generation]
//   "Image::Destroy"           {image, no_reuse}          return: any value (skips the work)
//   "Image::IsValid"           {image}                    return: bool
//   "Image::GetSize"           {image}                    return: {"width", "height"}
//   "Image::GetType"           {image}                    return: int
//   "Image::GetDataPtr"        {image}                    return: integer address (0 or null: null)
//   "Image::SaveImage"         {image, path}              return: bool
//   "Image::Clone"             {image}                    return: [slot, generation]
// size is {"width", "height"}; data is whether the pointer was non-null.
//
// The queries IsValid, GetSize, GetType and GetDataPtr answer false, 0 x 0,
// None and null for a handle that names no image and leave the last error
// alone; every other call fails with the last error set.
#include <cstring>
#include <vector>

#include "OXL/Image.h"
#include "core/handle_access.h"
#include "core/last_error.h"
#include "data/codec.h"
#include "data/entry_helpers.h"
#include "data/file_io.h"
#include "data/internal.h"
#include "data/objects.h"
#include "testing/hooks.h"

namespace OXL {

namespace t = oxl::testing;
using oxl::core::Fail;

// Follows the pattern of the other methods here: Traced runs the body, and with the test hooks
// enabled the arguments are recorded first, then a scripted result, if one is waiting, is returned
// in place of the real work.
const char* ImageType::ToString(Enum type) {
  return oxl::testing::Traced("ImageType::ToString", [&]() -> const char* {
    if (t::Enabled()) {
      t::Record("ImageType::ToString", {{"type", static_cast<std::uint32_t>(type)}});
      if (auto s = t::TakeResult("ImageType::ToString")) return t::ScriptedReturn<const char*>(*s);
    }
    switch (type) {
      case None: return "None";
      case Mono8: return "Mono8";
      case RGB8: return "RGB8";
      case BGR8: return "BGR8";
    }
    // Reached for a value outside the enumeration, for example one cast from an integer; the
    // switch has no default, so such a value falls through to here.
    return "Unknown";
  });
}

unsigned int ImageType::GetPixelSize(Enum type) {
  return oxl::testing::Traced("ImageType::GetPixelSize", [&]() -> unsigned int {
    if (t::Enabled()) {
      t::Record("ImageType::GetPixelSize", {{"type", static_cast<std::uint32_t>(type)}});
      if (auto s = t::TakeResult("ImageType::GetPixelSize")) return t::ScriptedReturn<unsigned int>(*s);
    }
    // The inline helper does the lookup because it makes no journal entry; library code that needs
    // a pixel size calls it directly, so the journal shows the caller's own calls.
    return oxl::data::PixelSize(type);
  });
}

// Two modes: with allocate true the library makes zeroed pixels and data must be null; with
// allocate false the image wraps data, which must stay alive for as long as the image is used.
Image Image::Create(ImageType::Enum type, Size size, unsigned char* data, bool allocate) {
  constexpr const char* kCall = "Image::Create";
  return oxl::testing::Traced(kCall, [&]() -> Image {
    if (t::Enabled()) {
      // Recorded before any argument is checked, so a call that is then refused still appears in
      // the journal.
      t::Record(kCall, {{"type", static_cast<std::uint32_t>(type)},
                        {"size", oxl::data::SizeJson(size)},
                        {"data", t::PointerJson(data)},
                        {"allocate", allocate}});
      if (auto s = t::TakeResult(kCall)) return t::ScriptedReturn<Image>(*s);
    }
    if (allocate) {
      if (data != nullptr)
        return Fail(Image{}, oxl::core::kInvalidArgument,
                    "Image::Create: a data pointer was given although the library is to allocate the pixels");
      // NewImage checks type and size itself and sets the last error under this call's name, so
      // this branch only has to pass on an empty handle.
      auto image = oxl::data::NewImage(type, size, kCall);
      return image ? oxl::data::AddImage(std::move(image)) : Image{};
    }
    if (data == nullptr)
      return Fail(Image{}, oxl::core::kInvalidArgument,
                  "Image::Create: no data to wrap (null pointer, allocate false)");
    // Wrapping bypasses NewImage, so its checks are repeated here. The type comes first because
    // PixelSize gives 0 for an unknown one, which would make the size check below meaningless.
    if (!oxl::data::IsKnownImageType(type))
      return Fail(Image{}, oxl::core::kInvalidArgument,
                  "Image::Create: image type " + std::to_string(static_cast<unsigned>(type)) +
                      " is not Mono8, RGB8 or BGR8");
    // Only the verdict matters, the count is dropped: 1920 x 1080 RGB8 is 6,220,800 bytes and
    // passes, while a width of 0 or more than kMaxBufferBytes fails with the last error set.
    if (!oxl::data::ElementCount(kCall, size, oxl::data::PixelSize(type), 1)) return {};
    auto image = oxl::data::MakeRecyclableImage();
    // The owned vector stays empty, which AddImage accepts as long as pixels is set; an empty
    // owned vector is what marks wrapped memory.
    image->type = type;
    image->size = size;
    image->pixels = data;  // the caller's memory, never freed by the library
    return oxl::data::AddImage(std::move(image));
  });
}

Image Image::CreateFromFile(const char* path) {
  constexpr const char* kCall = "Image::CreateFromFile";
  return oxl::testing::Traced(kCall, [&]() -> Image {
    if (t::Enabled()) {
      t::Record(kCall, {{"path", t::TextJson(path)}});
      if (auto s = t::TakeResult(kCall)) return t::ScriptedReturn<Image>(*s);
    }
    // The buffer has to outlive the decoding, since DecodeImage works on a view of it; the size
    // limit is handed to the read, ahead of any decoding.
    const auto bytes = oxl::data::ReadFile(kCall, path, oxl::data::kMaxImageFileBytes);
    if (!bytes) return {};
    auto image = oxl::data::DecodeImage(kCall, bytes->View());
    return image ? oxl::data::AddImage(std::move(image)) : Image{};
  });
}

void Image::Destroy(Image image, bool no_reuse) {
  constexpr const char* kCall = "Image::Destroy";
  oxl::testing::Traced(kCall, [&] {
    if (t::Enabled()) {
      t::Record(kCall, {{"image", t::HandleJson(image)}, {"no_reuse", no_reuse}});
      // The scripted value itself is ignored because there is nothing to return; its presence
      // alone skips the removal.
      if (t::TakeResult(kCall)) return;
    }
    // Removing the handle comes first, so later lookups fail at once, while code that already
    // found the object keeps it alive through its shared pointer.
    auto object = oxl::data::Images().Remove(oxl::core::IdOf(image));
    if (!object) return oxl::data::NoObject(kCall, "image");
    // This only marks the object: its owned buffer goes to the pool when the last holder lets go,
    // not here. A wrapped image has no owned buffer to give back.
    if (!no_reuse) oxl::data::MarkForReuse(object);
  });
}

bool Image::IsValid() const {
  return oxl::testing::Traced("Image::IsValid", [&]() -> bool {
    if (t::Enabled()) {
      t::Record("Image::IsValid", {{"image", t::HandleJson(*this)}});
      if (auto s = t::TakeResult("Image::IsValid")) return t::ScriptedReturn<bool>(*s);
    }
    // Asks the registry without fetching the object, so the answer says nothing about later calls
    // if another thread destroys the image in between.
    return oxl::data::Images().Contains(oxl::core::IdOf(*this));
  });
}

Size Image::GetSize() const {
  return oxl::testing::Traced("Image::GetSize", [&]() -> Size {
    if (t::Enabled()) {
      t::Record("Image::GetSize", {{"image", t::HandleJson(*this)}});
      if (auto s = t::TakeResult("Image::GetSize")) return t::ScriptedReturn<Size>(*s);
    }
    auto object = oxl::data::FindImage(*this);
    return object ? object->size : Size{};
  });
}

ImageType::Enum Image::GetType() const {
  return oxl::testing::Traced("Image::GetType", [&]() -> ImageType::Enum {
    if (t::Enabled()) {
      t::Record("Image::GetType", {{"image", t::HandleJson(*this)}});
      if (auto s = t::TakeResult("Image::GetType"))
        return t::ScriptedReturn<ImageType::Enum>(*s);
    }
    auto object = oxl::data::FindImage(*this);
    return object ? object->type : ImageType::None;
  });
}

unsigned char* Image::GetDataPtr() const {
  return oxl::testing::Traced("Image::GetDataPtr", [&]() -> unsigned char* {
    if (t::Enabled()) {
      t::Record("Image::GetDataPtr", {{"image", t::HandleJson(*this)}});
      if (auto s = t::TakeResult("Image::GetDataPtr")) return t::ScriptedReturn<unsigned char*>(*s);
    }
    // The shared pointer ends with this call, so the returned address does not keep the image
    // alive. For library memory the caller must not use it after the image is destroyed.
    auto object = oxl::data::FindImage(*this);
    return object ? object->pixels : nullptr;
  });
}

// Handle, path and extension are checked and the image is encoded in memory before the writer is
// made, so a failure in those steps leaves an existing file at path as it was.
bool Image::SaveImage(const char* path) const {
  constexpr const char* kCall = "Image::SaveImage";
  return oxl::testing::Traced(kCall, [&]() -> bool {
    if (t::Enabled()) {
      t::Record(kCall, {{"image", t::HandleJson(*this)}, {"path", t::TextJson(path)}});
      if (auto s = t::TakeResult(kCall)) return t::ScriptedReturn<bool>(*s);
    }
    auto object = oxl::data::FindImage(*this);
    if (!object) return oxl::data::NoObject(kCall, "image"), false;
    // Must precede the next lines, which build strings from path.
    if (!oxl::data::CheckPath(kCall, path)) return false;
    const std::string ext = oxl::data::LowerExtension(path);
    if (!oxl::data::IsImageExtension(ext))
      return Fail(false, oxl::core::kInvalidArgument,
                  std::string(kCall) + ": '" + path +
                      "' has no image extension (.png, .bmp, .jpg, .jpeg, .tif or .tiff)");
    std::vector<unsigned char> encoded;
    if (!oxl::data::EncodeImage(kCall, *object, ext, encoded)) return false;
    oxl::data::FileWriter file(kCall, path);
    file.Write(encoded.data(), encoded.size());
    // The result of Write is not looked at here; Finish gives the outcome of the whole save.
    return file.Finish();
  });
}

// The copy has library memory of its own even when the source wraps caller memory, so it stays
// usable after that memory is gone.
Image Image::Clone() const {
  constexpr const char* kCall = "Image::Clone";
  return oxl::testing::Traced(kCall, [&]() -> Image {
    if (t::Enabled()) {
      t::Record(kCall, {{"image", t::HandleJson(*this)}});
      if (auto s = t::TakeResult(kCall)) return t::ScriptedReturn<Image>(*s);
    }
    auto source = oxl::data::FindImage(*this);
    if (!source) return oxl::data::NoObject(kCall, "image"), Image{};
    auto copy = oxl::data::NewImage(source->type, source->size, kCall);
    if (!copy) return {};
    // The length comes from the copy, because the owned vector of a wrapping source is empty. A
    // 640 x 480 RGB8 image copies 921,600 bytes.
    std::memcpy(copy->pixels, source->pixels, copy->owned.size());
    return oxl::data::AddImage(std::move(copy));
  });
}

}  // namespace OXL
