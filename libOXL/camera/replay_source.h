// Recorded captures played back by a device: a folder of point-map files
// (PLY or PCD) with their images, served in file-name order and looping, in
// place of the rendered scene.
//
// A recording ("frame") is a point-map file NAME.ply or NAME.pcd; its image
// is the image file NAME.<png|bmp|jpg|jpeg|tif|tiff> when there is one, and
// the image of the other camera of a two-camera device NAME_right.<ext>.
// Other files are ignored. Every file is read, checked and kept in memory
// when the source is loaded, so a capture never touches the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OXL/Types.h"
#include "camera/renderer.h"

namespace oxl::camera {

class ReplaySource {
 public:
  struct Frame {
    std::string name;                  // the point-map file's name
    std::vector<double> points;        // width * height * 3, millimetres, NaN where invalid
    std::vector<double> normals;       // the same for normals when the file has them, else empty
    std::vector<std::uint8_t> image;   // the reference camera's image in the device's type, or empty
    std::vector<std::uint8_t> right;   // the other camera's image, or empty
  };

  // Loads the recordings of `folder`. `size`: the device's resolution when
  // the device file gives one (files that name their grid must match it;
  // files that do not are laid out on it); otherwise the grid the files
  // name; it must lie within `smallest` and `largest` (checked before any
  // point is read). `colour`: images are made BGR8, else Mono8. Null, with
  // `error` saying which file and what is wrong, when the folder is missing,
  // holds no point-map file, or a file cannot be read or does not fit.
  static std::shared_ptr<const ReplaySource> Load(const std::string& folder, std::optional<OXL::Size> size,
                                                  OXL::Size smallest, OXL::Size largest, bool colour,
                                                  std::string& error);

  const std::string& folder() const { return folder_; }
  OXL::Size size() const { return size_; }
  std::size_t frame_count() const { return frames_.size(); }
  const Frame& frame(std::size_t index) const { return frames_[index % frames_.size()]; }

  // Writes recording `index` (modulo the count) into a capture's arrays, as
  // a render would: points as recorded; depth the points' z; confidence 1
  // where there is a point, 0 elsewhere; normals as recorded, else from the
  // neighbouring points; correspondence the points projected into the rig's
  // other camera; images of the reference camera and of the other one
  // (black where the recording has none). The target must have the
  // recording's size; settings only choose the reference camera.
  RenderSummary Serve(std::size_t index, const Rig& rig, const RenderSettings& settings,
                      const FrameTarget& target) const;

  // The image of rig camera `camera` for recording `index` (black where the
  // recording has none), as a 2D capture gives it.
  std::vector<std::uint8_t> Image(std::size_t index, const Rig& rig, const RenderSettings& settings,
                                  int camera) const;

 private:
  std::string folder_;
  OXL::Size size_{0, 0};
  int channels_ = 1;
  std::vector<Frame> frames_;
};

}  // namespace oxl::camera
