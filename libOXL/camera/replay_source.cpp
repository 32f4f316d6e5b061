// Recorded captures played back by a device (see replay_source.h).
#include "camera/replay_source.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include "core/last_error.h"
#include "data/codec.h"
#include "data/file_io.h"
#include "data/point_files.h"

namespace oxl::camera {
namespace {

namespace fs = std::filesystem;

// Loads a folder of recorded point maps and images into memory, then serves them in place of
// rendered frames. Load gathers the folder's files, settles one grid size for all of them, and
// decodes each recording into a Frame with its points, optional normals and up to two images.
// Serve and Image only read that state: Serve copies a frame into the caller's arrays and works
// out depth, confidence, missing normals and correspondence on the way, while Image returns one
// stored picture. Both compare the rig's colour mode and camera sizes with what was loaded and
// give an empty result on a mismatch. Load's helpers report a bad file by throwing ReplayProblem,
// which Load turns into its error text.
constexpr double kReplayNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kReplayCall = "replay";
// Written in lower case and without the dot: Load lowers a file's extension first and puts the dot
// in front of each entry when comparing.
constexpr std::array<const char*, 6> kReplayImageExtensions = {"png", "bmp", "jpg", "jpeg", "tif", "tiff"};

// A problem with one file of the folder.
struct ReplayProblem {
  // Complete text for the user, normally starting with the quoted path; Load copies it to its
  // error argument unchanged.
  std::string message;
};

std::string ReplayQuoted(const fs::path& p) {
  std::string quoted = p.string();
  quoted.reserve(quoted.size() + 2);
  quoted.insert(quoted.begin(), '"');
  quoted.push_back('"');
  return quoted;
}

// The message of the reader that just failed, without its call prefix.
std::string ReplayReaderMessage() {
  std::string message = core::LastErrorMessage();
  const std::string prefix = std::string(kReplayCall) + ": ";
  if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  return message.empty() ? "cannot be read" : message;
}

std::string ReplayLower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What a point-map file's header says: the grid it names and its unit.
struct ReplayHeader {
  // Empty when the header names no usable grid; the size must then come from the device or from
  // another file of the folder.
  std::optional<OXL::Size> grid;
  double scale = 1.0;  // file unit to millimetres
};

// Reads the next number of the line as a grid dimension. Text, zero, negative values and values
// beyond int all give nullopt; reading into a long long first lets the range be tested before
// narrowing.
std::optional<int> ReplayHeaderNumber(std::istringstream& line) {
  long long v = 0;
  if (!(line >> v) || v < 1 || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

// The grid and unit named in the text header of a PLY (up to end_header) or
// PCD file (up to DATA). Files the library writes say "unit metre" when they
// were saved in metres; every other file is taken to be in millimetres.
ReplayHeader ReadReplayHeader(std::string_view bytes, data::PointFileFormat format) {
  ReplayHeader header;
  std::optional<int> width, height;
  std::size_t pos = 0;
  // Bounds the scan when a damaged file never reaches its end marker, so that binary point data is
  // not searched line by line to the end.
  constexpr std::size_t kReplayHeaderBytes = std::size_t{1} << 16;  // headers are far shorter
  while (pos < bytes.size() && pos < kReplayHeaderBytes) {
    std::size_t end = bytes.find('\n', pos);
    // A last line without a newline runs to the end of the data; pos then passes the size and the
    // loop ends.
    if (end == std::string_view::npos) end = bytes.size();
    std::string text(bytes.substr(pos, end - pos));
    pos = end + 1;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Tested on the whole line before the keyword is split off, so the note counts in either
    // format wherever the header carries it. A length of 0.5 in such a file stands for 500 mm.
    if (text.find("OXL point map, unit metre") != std::string::npos) header.scale = 1000.0;
    std::istringstream line(text);
    std::string word;
    line >> word;
    if (format == data::PointFileFormat::Ply) {
      if (word == "end_header") break;
      std::string what;
      if (word == "obj_info" && line >> what) {
        if (what == "width") width = ReplayHeaderNumber(line);
        else if (what == "height") height = ReplayHeaderNumber(line);
      }
    } else {
      if (word == "DATA") break;
      if (word == "WIDTH") width = ReplayHeaderNumber(line);
      else if (word == "HEIGHT") height = ReplayHeaderNumber(line);
    }
  }
  // A PCD file with HEIGHT 1 is an unorganised list of points.
  const bool organised = format == data::PointFileFormat::Ply || (height && *height > 1);
  // Both dimensions are required. A PCD with WIDTH 307200 and HEIGHT 1 therefore names no grid,
  // while WIDTH 640 and HEIGHT 480 gives 640 x 480.
  if (width && height && organised) header.grid = OXL::Size{*width, *height};
  return header;
}

std::string ReplaySizeText(OXL::Size s) { return std::to_string(s.width) + " x " + std::to_string(s.height); }

// Normals of an organised point map from its neighbouring points (central
// differences where both neighbours are valid, else one-sided), turned to
// face the origin; NaN where a point or both neighbours of a direction lack.
void ReplayDeriveNormals(const double* points, int width, int height, double* normals) {
  // Neighbours outside the map count as missing, just like non-finite points, so the border pixels
  // need no special case below.
  const auto at = [&](int x, int y) -> std::optional<Eigen::Vector3d> {
    if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    const double* p = points + 3 * (static_cast<std::size_t>(y) * width + x);
    if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) return std::nullopt;
    return Eigen::Vector3d(p[0], p[1], p[2]);
  };
  // The central difference spans two pixels and is not halved: only the direction matters, as the
  // cross product is normalised afterwards.
  const auto difference = [&](std::optional<Eigen::Vector3d> before, std::optional<Eigen::Vector3d> here,
                              std::optional<Eigen::Vector3d> after) -> std::optional<Eigen::Vector3d> {
    if (before && after) return *after - *before;
    if (after) return *after - *here;
    if (before) return *here - *before;
    return std::nullopt;
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double* n = normals + 3 * (static_cast<std::size_t>(y) * width + x);
      // Set first, so that every early continue below leaves the pixel marked as having no normal.
      n[0] = n[1] = n[2] = kReplayNaN;
      const auto here = at(x, y);
      if (!here) continue;
      const auto dx = difference(at(x - 1, y), here, at(x + 1, y));
      const auto dy = difference(at(x, y - 1), here, at(x, y + 1));
      if (!dx || !dy) continue;
      Eigen::Vector3d normal = dx->cross(*dy);
      const double length = normal.norm();
      // Parallel or zero differences give a zero cross product, which has no direction to
      // normalise; the negated comparison rejects NaN as well.
      if (!(length > 0.0) || !std::isfinite(length)) continue;
      normal /= length;
      // The vector from the origin to the point is the point itself, so a positive dot product
      // means the normal points away. For a flat wall at (0, 0, 500), dx (2, 0, 0) and dy (0, 2,
      // 0) give (0, 0, 1), which is flipped to (0, 0, -1).
      if (normal.dot(*here) > 0.0) normal = -normal;
      n[0] = normal.x(), n[1] = normal.y(), n[2] = normal.z();
    }
}

// An image file decoded and brought to the device's pixel type and checked
// against the recording's size.
std::vector<std::uint8_t> ReplayLoadImage(const fs::path& path, OXL::Size size, int channels) {
  const auto bytes = data::ReadFile(kReplayCall, path.c_str());
  if (!bytes) throw ReplayProblem{ReplayQuoted(path) + ": " + ReplayReaderMessage()};
  const auto image = data::DecodeImage(kReplayCall, bytes->View());
  if (!image || !image->pixels) throw ReplayProblem{ReplayQuoted(path) + ": " + ReplayReaderMessage()};
  if (image->size.width != size.width || image->size.height != size.height)
    throw ReplayProblem{ReplayQuoted(path) + ": the image is " + ReplaySizeText(image->size) +
                        " but the point maps are " + ReplaySizeText(size)};
  const int have = image->type == OXL::ImageType::Mono8 ? 1 : 3;
  // Wraps the decoded pixels without copying them, so image must outlive in, and also out when no
  // conversion is made. No row stride is passed, which means rows are taken as tightly packed.
  const cv::Mat in(size.height, size.width, have == 1 ? CV_8UC1 : CV_8UC3, image->pixels);
  cv::Mat out;
  if (have == channels) out = in;
  else cv::cvtColor(in, out, channels == 1 ? cv::COLOR_BGR2GRAY : cv::COLOR_GRAY2BGR);
  const std::size_t count = static_cast<std::size_t>(size.width) * size.height * channels;
  std::vector<std::uint8_t> pixels(count);
  // The copy needs rows without gaps, hence the clone for a non-continuous matrix; that temporary
  // lives until the memcpy has returned.
  std::memcpy(pixels.data(), out.isContinuous() ? out.data : out.clone().data, count);
  return pixels;
}

}  // namespace

// Returns null with error set on failure. One bad recording, or a bad image belonging to one,
// fails the whole folder, so a source that is returned is complete. The size argument, when given,
// is binding for every file that names a grid; smallest and largest are inclusive limits.
std::shared_ptr<const ReplaySource> ReplaySource::Load(const std::string& folder, std::optional<OXL::Size> size,
                                                       OXL::Size smallest, OXL::Size largest, bool colour,
                                                       std::string& error) {
  try {
    const fs::path dir(folder);
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      error = "folder " + ReplayQuoted(dir) + " does not exist";
      return nullptr;
    }
    if (!fs::is_directory(dir, ec)) {
      error = ReplayQuoted(dir) + " is not a folder";
      return nullptr;
    }

    // The folder's files by name; point-map files are the recordings.
    std::map<std::string, fs::path> files;  // by file name (byte order)
    // Several images may share a stem here, such as a.png and a.jpg; that is an error only if a
    // recording asks for the stem. Images that match no recording are ignored.
    std::map<std::string, std::vector<fs::path>> images;  // by stem
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      error = "folder " + ReplayQuoted(dir) + " cannot be read: " + ec.message();
      return nullptr;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      // Hidden files and subfolders are skipped. An error set by the file test does not end the
      // listing, because the increment that follows resets ec.
      if (name.empty() || name[0] == '.' || !fs::is_regular_file(p, ec)) continue;
      const std::string ext = ReplayLower(p.extension().string());
      if (ext == ".ply" || ext == ".pcd") files.emplace(name, p);
      else if (std::find_if(kReplayImageExtensions.begin(), kReplayImageExtensions.end(), [&](const char* e) {
                 return ext == std::string(".") + e;
               }) != kReplayImageExtensions.end())
        images[p.stem().string()].push_back(p);
    }
    if (ec) {
      error = "folder " + ReplayQuoted(dir) + " cannot be read: " + ec.message();
      return nullptr;
    }
    if (files.empty()) {
      error = "folder " + ReplayQuoted(dir) + " holds no point-map files (.ply or .pcd)";
      return nullptr;
    }

    auto source = std::make_shared<ReplaySource>();
    source->folder_ = dir.string();
    source->channels_ = colour ? 3 : 1;

    // The files' bytes and headers first: the grid comes from the device or
    // from the first file that names one.
    struct Pending {
      std::string name;
      fs::path path;
      data::PointFileFormat format;
      data::FileBytes bytes;
      ReplayHeader header;
    };
    std::vector<Pending> pending;
    // Once set, by the device or by the first header that has a grid, it stays fixed, and
    // grid_from records where it came from for the messages.
    std::optional<OXL::Size> grid = size;
    std::string grid_from = "the device's resolution";
    for (auto& [name, path] : files) {
      const auto format = ReplayLower(path.extension().string()) == ".ply" ? data::PointFileFormat::Ply
                                                                            : data::PointFileFormat::Pcd;
      auto bytes = data::ReadFile(kReplayCall, path.c_str());
      if (!bytes) throw ReplayProblem{ReplayQuoted(path) + ": " + ReplayReaderMessage()};
      const ReplayHeader header = ReadReplayHeader(bytes->View(), format);
      // A file without a grid is accepted here and read later with the common one, even if the
      // file that names the grid comes after it.
      if (header.grid) {
        if (!grid) {
          grid = header.grid;
          grid_from = name;
        } else if (header.grid->width != grid->width || header.grid->height != grid->height) {
          throw ReplayProblem{ReplayQuoted(path) + ": the file holds a " + ReplaySizeText(*header.grid) +
                              " point map, but " + grid_from + " gives " + ReplaySizeText(*grid)};
        }
      }
      pending.push_back({name, path, format, std::move(*bytes), header});
    }
    if (!grid) {
      error = "folder " + ReplayQuoted(dir) +
              ": no file names the size of its point map (PLY \"obj_info width\" and \"obj_info height\", or an "
              "organised PCD); give the device a \"resolution\"";
      return nullptr;
    }
    // Checked before any point map is decoded, so the sizes computed from the grid below stay
    // within the device's limits.
    if (grid->width < smallest.width || grid->height < smallest.height || grid->width > largest.width ||
        grid->height > largest.height) {
      error = "the recorded point maps are " + ReplaySizeText(*grid) + " (" + grid_from +
              "); a device's resolution must be between " + ReplaySizeText(smallest) + " and " +
              ReplaySizeText(largest);
      return nullptr;
    }
    source->size_ = *grid;

    for (Pending& file : pending) {
      // The common grid is passed rather than the file's own, so all frames end up with the same
      // dimensions; the scale brings the points to millimetres.
      const auto map = data::ReadPointFile(kReplayCall, file.bytes.View(), file.format, *grid, file.header.scale);
      if (!map || !map->points) throw ReplayProblem{ReplayQuoted(file.path) + ": " + ReplayReaderMessage()};
      file.bytes = {};  // the bytes are no longer needed
      Frame frame;
      frame.name = file.name;
      const std::size_t count = static_cast<std::size_t>(grid->width) * grid->height * 3;
      frame.points.assign(map->points, map->points + count);
      // Normals are kept only when there is one for each grid point. Otherwise the vector stays
      // empty, which tells Serve to derive them.
      if (map->normals.size() == count) frame.normals = map->normals;
      const std::string stem = file.path.stem().string();
      // For a.ply, an image with stem "a" belongs to the reference camera and one with stem
      // "a_right" to the other. Either may be absent, leaving its vector empty. The pointers refer
      // to the local frame, so the images must be loaded before it is moved into the source.
      for (const auto& [which, target] : {std::pair{stem, &frame.image}, std::pair{stem + "_right", &frame.right}}) {
        auto found = images.find(which);
        if (found == images.end()) continue;
        if (found->second.size() > 1) {
          // Sorted so that the message names the same two files whatever order the directory
          // listing had.
          std::sort(found->second.begin(), found->second.end());
          throw ReplayProblem{ReplayQuoted(found->second[0]) + " and " + ReplayQuoted(found->second[1]) +
                              ": two images of the same recording"};
        }
        *target = ReplayLoadImage(found->second.front(), *grid, source->channels_);
      }
      source->frames_.push_back(std::move(frame));
    }
    return source;
  } catch (const ReplayProblem& p) {
    error = p.message;
  } catch (const std::exception& e) {  // e.g. allocation failure for a very large recording
    error = "folder \"" + folder + "\": " + e.what();
  }
  return nullptr;
}

// Fills the target as a render would, from stored data. Points, depth and confidence are required;
// normals, correspondence and images are written only where the target has an array. A summary
// with ok false means the call was refused, and an image camera of the wrong size is found only
// after the maps have been written.
RenderSummary ReplaySource::Serve(std::size_t index, const Rig& rig, const RenderSettings& settings,
                                  const FrameTarget& target) const {
  RenderSummary summary;
  const int cams = rig.CameraCount();
  if (frames_.empty() || cams <= 0 || !target.points || !target.depth || !target.confidence) return summary;
  // Images were converted to one channel count at load time and are not converted again here, so
  // the rig must have the same colour mode.
  if (rig.colour != (channels_ == 3)) return summary;
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  const Intrinsics& in = rig.cameras[static_cast<std::size_t>(ref)].intrinsics;
  if (in.width != size_.width || in.height != size_.height) return summary;
  const Frame& f = frame(index);
  const std::size_t n = static_cast<std::size_t>(size_.width) * size_.height;

  std::copy(f.points.begin(), f.points.end(), target.points);
  int valid = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* p = target.points + 3 * i;
    // A point is valid only if all three coordinates are finite. Depth, confidence and the count
    // follow from this one test, and the later steps use a NaN depth as the mark of an invalid
    // point.
    const bool ok = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
    target.depth[i] = ok ? p[2] : kReplayNaN;
    target.confidence[i] = ok ? 1.0 : 0.0;
    valid += ok;
  }
  if (target.normals) {
    if (f.normals.size() == 3 * n) {
      std::copy(f.normals.begin(), f.normals.end(), target.normals);
      for (std::size_t i = 0; i < n; ++i)  // no normal without a point
        if (std::isnan(target.depth[i])) target.normals[3 * i] = target.normals[3 * i + 1] = target.normals[3 * i + 2] = kReplayNaN;
    } else {
      // Worked out from the served points on each call and not stored, which leaves the shared
      // source unchanged.
      ReplayDeriveNormals(target.points, size_.width, size_.height, target.normals);
    }
  }
  if (target.correspondence) {
    // The partner of camera 0 is camera 1, and that of any other reference is camera 0. With a
    // single camera it is -1: the map is filled with NaN and the summary reports no
    // correspondence.
    const int other = cams >= 2 ? (ref == 0 ? 1 : 0) : -1;
    Eigen::Isometry3d other_from_ref = Eigen::Isometry3d::Identity();
    // Goes from the reference camera to the world and then into the other camera. This holds
    // because the recorded points are taken to be in the reference camera's frame.
    if (other >= 0)
      other_from_ref = rig.cameras[static_cast<std::size_t>(other)].world_from_camera.inverse() *
                       rig.cameras[static_cast<std::size_t>(ref)].world_from_camera;
    for (std::size_t i = 0; i < n; ++i) {
      double* c = target.correspondence + 2 * i;
      c[0] = c[1] = kReplayNaN;
      if (other < 0 || std::isnan(target.depth[i])) continue;
      const double* p = target.points + 3 * i;
      const Eigen::Vector3d q = other_from_ref * Eigen::Vector3d(p[0], p[1], p[2]);
      // A point at or behind the other camera's plane has no image there, so its pair stays NaN.
      // The negated test catches a NaN z too.
      if (!(q.z() > 0.0)) continue;
      const Eigen::Vector2d px = rig.cameras[static_cast<std::size_t>(other)].intrinsics.Project(q);
      // Stored as Project returns it, with no rounding and no clipping to the image here.
      c[0] = px.x();
      c[1] = px.y();
    }
    summary.correspondence = other >= 0;
  }
  const std::size_t bytes = n * static_cast<std::size_t>(channels_);
  for (int cam = 0; cam < cams && static_cast<std::size_t>(cam) < target.images.size(); ++cam) {
    std::uint8_t* out = target.images[static_cast<std::size_t>(cam)];
    if (!out) continue;
    const Intrinsics& ci = rig.cameras[static_cast<std::size_t>(cam)].intrinsics;
    if (ci.width != size_.width || ci.height != size_.height) return RenderSummary{};
    // The reference camera gets the main image and any other camera the "_right" one.
    const std::vector<std::uint8_t>& image = cam == ref ? f.image : f.right;
    // A recording without this image gives a black picture, and the camera still counts as
    // written.
    if (image.size() == bytes) std::memcpy(out, image.data(), bytes);
    else std::memset(out, 0, bytes);
    // Applied to the caller's copy, so the stored image keeps its original values and repeated
    // serves do not add up the gains.
    if (channels_ == 3) BalanceBgr(target.image_gains, out, bytes);
    summary.image_cameras.push_back(cam);
  }
  summary.ok = true;
  summary.width = size_.width;
  summary.height = size_.height;
  summary.valid_points = valid;
  return summary;
}

// Returns a copy of the stored image without white balance; the gains are applied only in Serve.
// An empty vector means the request does not fit the source or the rig, whereas a recording that
// merely lacks the image gives a full-size black one.
std::vector<std::uint8_t> ReplaySource::Image(std::size_t index, const Rig& rig, const RenderSettings& settings,
                                              int camera) const {
  const int cams = rig.CameraCount();
  if (frames_.empty() || camera < 0 || camera >= cams || rig.colour != (channels_ == 3)) return {};
  const Intrinsics& ci = rig.cameras[static_cast<std::size_t>(camera)].intrinsics;
  if (ci.width != size_.width || ci.height != size_.height) return {};
  const int ref = std::clamp(settings.reference_camera, 0, cams - 1);
  const Frame& f = frame(index);
  const std::size_t bytes = static_cast<std::size_t>(size_.width) * size_.height * channels_;
  const std::vector<std::uint8_t>& image = camera == ref ? f.image : f.right;
  return image.size() == bytes ? image : std::vector<std::uint8_t>(bytes, 0);
}

}  // namespace oxl::camera
