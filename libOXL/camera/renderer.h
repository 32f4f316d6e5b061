// The virtual structured-light camera: scene, optics and rendering engine.
//
// A virtual device renders a scene of analytic objects (planes, boxes,
// spheres, cylinders and flat boards printed with coded circle markers) as
// its cameras and projector would see it.
//
// Frames and units
// - Lengths are millimetres, angles degrees unless a name says otherwise.
// - World frame = device frame: origin midway between the optical centres
//   of the two outer elements (the two cameras of a two-camera unit; camera
//   and projector of a one-camera unit), x to the right (towards the right
//   camera), y down, z forward into the scene. Scenes are given in it.
// - Camera frames: OpenCV convention (x right, y down, z along the optical
//   axis). Pixel (u, v) has its centre at integer coordinates.
// - Rendered points are in the frame of `RenderSettings::coordinate_camera`
//   (by default the reference camera), then mapped by
//   `RenderSettings::custom_transform`. Depth is the z of the output points.
//
// Thread safety: every function here is a pure function of its arguments
// (a RenderCache only spares work; it never changes a result). Render calls
// may run concurrently from any threads. Tracing a scene's geometry is spread
// over the machine's cores; the rest of a render runs on the calling thread,
// so that renders of several devices at once run side by side.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "OXL/Enums.h"
#include "OXL/Types.h"
#include "OXL/X1.h"
#include "OXL/X2.h"

namespace oxl::system {
struct DeviceDescription;
}

namespace oxl::camera {

// ---------------------------------------------------------------- optics

// Pinhole camera with the five-coefficient (k1, k2, p1, p2, k3) radial and
// tangential distortion model of OpenCV.
struct Intrinsics {
  int width = 1280;
  int height = 1024;
  double fx = 1370.0, fy = 1370.0;
  double cx = 639.5, cy = 511.5;
  double k1 = 0.0, k2 = 0.0, p1 = 0.0, p2 = 0.0, k3 = 0.0;

  // Pixel of a point given in this camera's frame (z > 0), distortion applied.
  Eigen::Vector2d Project(const Eigen::Vector3d& p_camera) const;
  // Normalised undistorted coordinates (x/z, y/z) of the ray through a pixel
  // (inverts the distortion iteratively; exact to well below 1e-9).
  Eigen::Vector2d Unproject(double u, double v) const;
  // The 3x3 camera matrix, row-major, and the 5 distortion coefficients.
  std::array<double, 9> CameraMatrix() const;
  std::array<double, 5> Distortion() const;

  bool operator==(const Intrinsics&) const = default;
};

// Normalised ray directions (x/z, y/z) of every pixel, row-major.
struct RayTable {
  Intrinsics intrinsics;
  std::vector<float> xy;  // width * height * 2
};

struct CameraModel {
  Intrinsics intrinsics;
  Eigen::Isometry3d world_from_camera = Eigen::Isometry3d::Identity();
  // Precomputed rays for `intrinsics`; filled by MakeRig / Rig::Prepare.
  // If missing or made for other intrinsics, Render computes them per call.
  std::shared_ptr<const RayTable> rays;
};

struct Projector {
  // The projector's optical axis is its frame's +z, as for a camera.
  Eigen::Isometry3d world_from_projector = Eigen::Isometry3d::Identity();
  double fov_x_deg = 64.0;  // full horizontal field of view
  double fov_y_deg = 54.0;  // full vertical field of view
  int columns = 1280;       // pattern resolution across x (for pattern images)
};

// Sensor and light model (defaults suit the default scene at 300..900 mm).
struct Radiometry {
  // Grey levels per millisecond of exposure for a white (reflectance 1)
  // surface facing a full-brightness projector at `reference_distance_mm`.
  double sensor_response = 17.0;
  double ambient = 0.15;  // ambient light, relative to full projector light
  double reference_distance_mm = 600.0;
  // Range noise sigma (mm) at 1 m for a single Normal-mode scan; grows with
  // the square of the range.
  double noise_mm_at_1m = 0.25;
  // A pattern whose bright level exceeds this many times the sensor's full
  // scale is too overexposed to decode.
  double saturation_limit = 3.0;
  double max_incidence_deg = 84.0;  // steeper surfaces give no point
};

struct Rig {
  std::vector<CameraModel> cameras;  // [0] left / only camera, [1] right
  Projector projector;
  Radiometry radiometry;
  bool colour = false;  // BGR8 images; Mono8 otherwise
  double working_distance_near_mm = 300.0;
  double working_distance_far_mm = 900.0;
  Eigen::Vector3d scan_direction{0.0, 1.0, 0.0};  // conveyor motion (line scan)

  int CameraCount() const { return static_cast<int>(cameras.size()); }
  // (Re)computes the ray tables of all cameras for their current intrinsics.
  void Prepare();
  // Pixel of a world point in camera `camera` (distorted; may lie outside).
  Eigen::Vector2d ProjectWorld(int camera, const Eigen::Vector3d& world) const;
};

// Optics for a device: resolution (clamped to 16x16 .. 2448x2048), baseline
// (two-camera units; 0 gives 200 mm), colour, working distances. Both
// cameras are aimed at the middle of the working range. `camera_model` may
// override: "fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3" (both
// cameras), "cameras": [{...}, {...}] (per camera, same keys),
// "projector_offset_mm" (one-camera units: camera-projector distance,
// default 120), "projector_fov_deg": [x, y], "aim_distance_mm",
// "sensor_response", "ambient", "noise_mm_at_1m", "saturation_limit".
// Entries of a wrong type are skipped and described in `warnings`.
Rig MakeRig(const oxl::system::DeviceDescription& device, std::string* warnings = nullptr);

// ---------------------------------------------------------------- scene

// Marker geometry, as the detector looks for it: a dark centre dot of
// radius r0; a light gap to r1; a code ring from r1 to r2 split into N equal
// sectors; light background beyond r2 (up to at least 1.3 r2). Sector k
// spans board angles [360 k / N, 360 (k + 1) / N) degrees measured from the
// board's +x axis towards its +y axis, and is dark iff bit k of the code is
// set. Read from an image, the start sector is unknown, so a code is
// identified by its smallest cyclic rotation (CanonicalMarkerCode).
struct MarkerType {
  int N = 12;
  double r1_to_r0_ratio = 2.0;
  double r2_to_r0_ratio = 3.0;
};

struct Marker {
  double x = 0.0, y = 0.0;  // centre on the board (mm, board frame)
  int code = 0;             // N-bit code (bit k = sector k dark)
  double radius = 5.0;      // r0 (mm)
};

// The smallest of the N cyclic rotations of the N lowest bits of `code`.
int CanonicalMarkerCode(int code, int N);

enum class ShapeKind { Plane, Box, Sphere, Cylinder, Board };

struct Shape {
  ShapeKind kind = ShapeKind::Plane;
  std::string name;
  // Object frame in the world. Plane: through the origin, normal +z.
  // Box: centred, half extents `size / 2`. Sphere: centre, `radius`.
  // Cylinder: axis +z, centred, `radius`, height `size.z()`, capped.
  // Board: rectangle in the xy plane, centred, `size.x()` by `size.y()`,
  // both faces printed alike (markers at their board x, y).
  Eigen::Isometry3d world_from_object = Eigen::Isometry3d::Identity();
  Eigen::Vector3d size{100.0, 100.0, 100.0};
  double radius = 50.0;
  Eigen::Vector3d colour{0.7, 0.7, 0.7};  // reflectance R, G, B in [0, 1]
  // Boards only.
  MarkerType marker_type;
  std::vector<Marker> markers;
  Eigen::Vector3d marker_colour{0.04, 0.04, 0.04};
};

struct Scene {
  std::string name;
  std::vector<Shape> shapes;  // the first 8388607 are rendered
};

// Where a marker is: its world centre and board normal.
struct MarkerPlacement {
  int code = 0;
  int shape = -1;  // index into Scene::shapes
  Eigen::Vector3d centre_world;
  Eigen::Vector3d normal_world;
  double radius = 0.0;
};
std::vector<MarkerPlacement> MarkerPlacements(const Scene& scene);

// Built-in scenes: "default" (a tilted table, a box, a sphere, a cylinder
// and a marker board, all within 300..900 mm), "plane" (one wall facing the
// device at 600 mm), "markers" (a board of 4 x 3 markers at 600 mm).
Scene DefaultScene();
bool BuiltInScene(const std::string& name, Scene& scene);
// A built-in name or the path of a scene JSON file; false with a reason in
// `error` (scene untouched) for an unknown name, unreadable or malformed file.
bool LoadScene(const std::string& name_or_path, Scene& scene, std::string& error);
// The same from JSON text already read.
bool ParseScene(const nlohmann::json& json, Scene& scene, std::string& error);
nlohmann::json SceneToJson(const Scene& scene);

// ---------------------------------------------------------------- settings

struct Exposure {
  double exposure_ms = 11.0;
  double gain_db = 0.0;      // amplification 10^(gain_db / 20)
  double gamma = 1.0;        // 2D image out = 255 (in / 255)^(1 / gamma), then clipped at 255
  int brightness = 240;      // projector brightness 0..240
  int scan_times = 1;        // repeated scans averaged: noise / sqrt(n), time x n
};

enum class Smoothness { Off = 0, Weak = 1, Normal = 2, Strong = 3 };

// What a render does, in order:
// 1. Per pixel of the reference camera: the nearest surface. The projector
//    lights it unless it faces away, lies outside the projector's field or a
//    shape is in the way. A point is measured when it is lit, its incidence
//    to the camera is below Radiometry::max_incidence_deg, the pattern's
//    modulation (grey levels: exposure x amplification x brightness x
//    reflectance under the projector's colour x cos(incidence) x
//    (reference distance / distance)^2) reaches `contrast_threshold` (half
//    of it in Robust mode), and the bright level is below
//    Radiometry::saturation_limit x 255. With HDR, any exposure will do and
//    the most confident one counts. Confidence: m / (m + 24) x (0.25 + 0.75
//    cos(incidence)), times 255 / bright when the bright level clips; m the
//    clipped modulation. Below `confidence_threshold`: no point. Outside the
//    ROI: no point (the image stays whole). With `require_all_cameras`, the
//    other camera must see the point too.
// 2. Range noise along the pixel's ray: sigma = DepthNoiseSigma, from a
//    near-Gaussian deviate (a sum of four uniform bytes of a hash, scaled to
//    variance 1 and so bounded by +-3.47 sigma) keyed by seed and pixel, so
//    results do not depend on threads. Images get noise of noise_scale grey
//    levels.
// 3. Smoothness, then the bilateral filter (both edge-preserving, on depth
//    along the rays), edge removal, outlier removal.
// 4. Correspondence (points in camera 0's frame projected into camera 1).
// 5. The output transform (coordinate camera, then custom transform); depth
//    is the output z; truncation on the output z; downsampling by voxels of
//    the output frame (the first point of a cell in pixel order stays).
struct RenderSettings {
  int reference_camera = 0;    // camera whose pixel grid organises the maps (clamped to the rig)
  int coordinate_camera = -1;  // frame of the points; -1: reference camera
  bool require_all_cameras = false;  // a point must be seen by every camera (two-camera 3D)

  Exposure exposure_3d;
  Exposure exposure_2d;
  std::vector<Exposure> hdr_3d;  // two or more: HDR, exposures combined per pixel
  OXL::ProjectorColor projector_colour = OXL::ProjectorColor_White;  // the 3D pattern's light
  bool projector_for_2d = true;  // the projector (white) lights the 2D image
  OXL::CaptureMode capture_mode = OXL::CaptureMode_Normal;

  bool calc_normals = false;
  int normal_radius = 5;  // accepted; normals are the surfaces' own (exact)
  OXL::ROI roi{};         // width or height 0: whole image
  double truncate_z_min = -1e300, truncate_z_max = 1e300;
  double confidence_threshold = 0.0;
  int contrast_threshold = 3;  // least pattern modulation (grey levels)

  Smoothness smoothness = Smoothness::Off;  // 3x3 / 5x5 / 9x9 edge-preserving smoothing
  double smooth_sigma = 1.75;  // pixels, for Normal (Weak 0.6x, Strong 1.6x)
  int bilateral_kernel = 0;    // diameter in pixels; 0: off
  // Sigmas of 0: chosen from the noise level (depth) and the kernel (space).
  double bilateral_depth_sigma = 0.0, bilateral_space_sigma = 0.0;
  int edge_removal_pixels = 0;  // drop points this close to a depth jump; 0: off
  double downsample_distance = 0.0;  // voxel size; 0: off
  // Outlier removal. Automatic: a point needs two of its four direct
  // neighbours at a depth its surface could reach. Manual (distance > 0):
  // at least `noise_removal_points` points of a neighbourhood of up to 11x11
  // pixels within `noise_removal_distance` of it.
  bool auto_noise_removal = true;
  double noise_removal_distance = 0.0;
  int noise_removal_points = 40;

  Eigen::Matrix4d custom_transform = Eigen::Matrix4d::Identity();

  double noise_scale = 1.0;  // 0: exact geometry and images
  std::uint64_t seed = 1;

  bool enable_3d = true;
  bool enable_2d = true;            // render the reference camera's image
  bool images_all_cameras = false;  // also render the other camera's image (full frames only)
  bool correspondence = true;       // two-camera rigs, reference camera 0: fill the correspondence map
  bool keep_pattern_data = true;    // keep what EncodePatternImages needs
};

// Settings for a device's capture options. `camera_index`: X1's camera.
RenderSettings SettingsFromOptions(const OXL::X1::CaptureOptions& options, int camera_index);
RenderSettings SettingsFromOptions(const OXL::X2::CaptureOptions& options);

// Capture modes (noise factor, time factor): Fast (1.5, 0.5), Normal (1, 1),
// Ultra (0.6, 2.5), Robust (0.9, 1.6; half the contrast threshold),
// AntiInterReflection (1.1, 2), SwingLineScan (0.7, 3), FixedLineScan
// (0.8, 1), LineArrayShift (0.8, 2); any other value counts as Normal.
//
// Range noise sigma (mm) at `range_mm`: noise_scale x noise_mm_at_1m x
// (range / 1000 mm)^2 x mode noise factor / sqrt(scan times; the least of
// an HDR set). 0 when noise_scale is 0.
double DepthNoiseSigma(const Rig& rig, const RenderSettings& settings, double range_mm);
// Capture time relative to one Normal-mode scan: mode time factor x the
// scans taken (all exposures of an HDR set).
double CaptureTimeFactor(const RenderSettings& settings);

// ---------------------------------------------------------------- results

// Per-pixel data from which the encoded pattern images are made.
struct PatternData {
  std::vector<float> column;           // projector column lighting the pixel; NaN none
  std::vector<std::uint8_t> offset;    // dark level
  std::vector<std::uint8_t> modulation;  // bright minus dark level
};

// With enable_3d false only the images are filled (points, depth,
// confidence, correspondence and patterns stay empty).
struct Frame {
  int width = 0, height = 0;
  int reference_camera = 0;
  std::vector<double> points;      // width*height*3, NaN where invalid
  std::vector<double> normals;     // width*height*3 when asked, else empty; NaN where invalid
  std::vector<double> depth;       // width*height, z of the points, NaN where invalid
  std::vector<double> confidence;  // width*height, [0, 1], 0 where invalid
  int channels = 1;                // 1 (Mono8) or 3 (BGR8)
  std::vector<std::vector<std::uint8_t>> images;  // per camera; empty when not rendered
  // Two-camera rigs, grid of camera 0: x, y of the matching pixel of camera 1
  // for every valid point (NaN elsewhere); empty otherwise.
  std::vector<double> correspondence;
  std::vector<PatternData> patterns;  // per camera; empty when not kept
  int valid_points = 0;
  double capture_time_factor = 1.0;
};

// ---------------------------------------------------------------- reuse

// What the full-frame renders of one scene and rig share: per pixel of each
// camera, the surface it sees (depth along the ray, shape, face, colour),
// the incidence to the camera, the projector light after shadows and
// whether the other camera sees the point. A render works in two steps: this
// geometry (traced over all cores), then the exposure, thresholds, noise,
// filters and output transform of its settings (on the calling thread).
// A cache keeps the geometry of each camera from the render that first needs
// it for as long as the scene and rig stay as they were; a render with
// another scene or rig (a different resolution, intrinsics, pose, shape,
// colour, ...) traces it anew and replaces it. Line-scan bands are never
// cached. Renders with and without a cache give the same results, bit for
// bit. Thread safe: renders may share a cache from any threads.
class RenderCache {
 public:
  RenderCache();
  ~RenderCache();
  RenderCache(const RenderCache&) = delete;
  RenderCache& operator=(const RenderCache&) = delete;
  // How often geometry was traced into this cache (one count per camera).
  int Traces() const;
  // Forgets the geometry.
  void Clear();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend struct RenderCacheAccess;
};

// Where a render writes, each array sized for the full frame of its camera
// (points and normals: 3 values per pixel; correspondence: 2; images:
// channels bytes). Null entries are not written. A 3D render (enable_3d)
// needs points, depth and confidence; it writes normals only with
// calc_normals, the correspondence only where Frame would have it, the
// reference camera's image with enable_2d and the other camera's with
// images_all_cameras as well. A 2D-only render writes the reference image.
struct FrameTarget {
  double* points = nullptr;
  double* normals = nullptr;
  double* depth = nullptr;
  double* confidence = nullptr;
  double* correspondence = nullptr;
  std::vector<std::uint8_t*> images;  // by rig camera
};

// What a render into a target did.
struct RenderSummary {
  bool ok = false;  // false: no camera, an empty frame or a target lacking an array
  int width = 0, height = 0;
  int valid_points = 0;
  bool correspondence = false;    // the correspondence map was written
  std::vector<int> image_cameras;  // rig cameras whose images were written
};

Frame Render(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache = nullptr);
// The same into the caller's arrays (full frames; no pattern data).
RenderSummary RenderInto(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache,
                         const FrameTarget& target);
// Whether a 3D render fills the correspondence map (two-camera rigs,
// reference camera 0, settings.correspondence).
bool RendersCorrespondence(const Rig& rig, const RenderSettings& settings);
// The rig cameras whose images a full-frame 3D render makes (the reference
// camera with enable_2d; the other one as well with images_all_cameras).
std::vector<int> ImageCameras(const Rig& rig, const RenderSettings& settings);
// The 2D image of one camera only (exposure_2d, projector_for_2d).
std::vector<std::uint8_t> Render2D(const Scene& scene, const Rig& rig, const RenderSettings& settings,
                                   int camera, RenderCache* cache = nullptr);
// The pattern data a full-frame render with these settings keeps for a
// camera (the same as Frame::patterns[camera]); empty for a camera the rig
// lacks.
PatternData MakePatternData(const Scene& scene, const Rig& rig, const RenderSettings& settings, int camera,
                            RenderCache* cache = nullptr);

// Fixed line scan: the scene is moved by `sweep_position_mm` along
// `rig.scan_direction`, and only `band_rows` rows around the middle row of
// the reference camera (where the line is projected) are rendered. The
// result has height `band_rows`; its points are moved back by the sweep
// offset, so that the bands of successive positions assemble into one cloud.
Frame RenderLineScanBand(const Scene& scene, const Rig& rig, const RenderSettings& settings,
                         double sweep_position_mm, int band_rows);

// The encoded pattern images of a frame's camera (Mono8, width*height each):
// 11 Gray-code images of the projector column, then 4 phase-shifted fringes.
// Empty when the frame kept no pattern data for that camera.
std::vector<std::vector<std::uint8_t>> EncodePatternImages(const Frame& frame, int camera);

// Without depth filters, edge removal, manual outlier removal or normals, a
// render makes its maps in one pass over the rows (each row finished once
// the next is developed); else map by map. Both give the same results, bit
// for bit. Tests: with true, every render goes map by map.
void UseSeparatePassesForTesting(bool separate);
// The row kernels come in plain loops and, on processors with AVX2, written
// out for it; both give the same results, bit for bit. Tests: with true,
// every render uses the plain loops.
void UsePlainKernelsForTesting(bool plain);

}  // namespace oxl::camera
