// Optics of the virtual structured-light camera: lens model, cameras,
// projector, sensor and light, and the rig of a device.
// Frames and units: see renderer.h.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

namespace oxl::system {
struct DeviceDescription;
}

namespace oxl::camera {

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

// Warm-up drift of a device: as its projector warms by dT degrees above its
// resting temperature, the whole rig (cameras and projector together) moves
// relative to the world (the scene) by
//   Motion(dT) = Translation(translation_mm_per_deg * dT) * Rotation(rotation_deg_per_deg * dT),
// the rotation given as a rotation vector (axis times angle, degrees) about
// the device origin: every pose world_from_X becomes Motion(dT) * world_from_X.
// dT is taken in steps of kStepDeg (so that captures at nearly one
// temperature share their traced geometry); a negative dT counts as 0.
struct WarmupDrift {
  static constexpr double kStepDeg = 0.05;
  Eigen::Vector3d translation_mm_per_deg = Eigen::Vector3d::Zero();
  Eigen::Vector3d rotation_deg_per_deg = Eigen::Vector3d::Zero();

  bool Active() const { return !translation_mm_per_deg.isZero(0.0) || !rotation_deg_per_deg.isZero(0.0); }
  // dT as the drift takes it (quantised, not below 0).
  static double Steps(double rise_deg);
  Eigen::Isometry3d Motion(double rise_deg) const;
};

struct Rig {
  std::vector<CameraModel> cameras;  // [0] left / only camera, [1] right
  Projector projector;
  Radiometry radiometry;
  bool colour = false;  // BGR8 images; Mono8 otherwise
  double working_distance_near_mm = 300.0;
  double working_distance_far_mm = 900.0;
  Eigen::Vector3d scan_direction{0.0, 1.0, 0.0};  // conveyor motion (line scan)
  WarmupDrift warmup_drift;  // none unless the device's camera model sets one

  int CameraCount() const { return static_cast<int>(cameras.size()); }
  // (Re)computes the ray tables of all cameras for their current intrinsics.
  void Prepare();
  // Pixel of a world point in camera `camera` (distorted; may lie outside).
  Eigen::Vector2d ProjectWorld(int camera, const Eigen::Vector3d& world) const;
};

// The rig after its projector warmed by `rise_deg`: every camera and the
// projector moved by rig.warmup_drift.Motion(rise_deg) (a copy of the rig
// when it has no drift).
Rig DriftedRig(const Rig& rig, double rise_deg);

// Optics for a device: resolution (clamped to 16x16 .. 2448x2048), baseline
// (two-camera units; 0 gives 200 mm), colour, working distances. Both
// cameras are aimed at the middle of the working range. `camera_model` may
// override: "fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3" (both
// cameras), "cameras": [{...}, {...}] (per camera, same keys),
// "projector_offset_mm" (one-camera units: camera-projector distance,
// default 120), "projector_fov_deg": [x, y], "aim_distance_mm",
// "sensor_response", "ambient", "noise_mm_at_1m", "saturation_limit",
// "warmup_drift": {"translation_mm_per_deg": [x, y, z],
// "rotation_deg_per_deg": [x, y, z]} (see WarmupDrift).
// "pose" (see DevicePose: the whole rig placed in the scene).
// Entries of a wrong type are skipped and described in `warnings`.
Rig MakeRig(const oxl::system::DeviceDescription& device, std::string* warnings = nullptr);

// A device's placement in the scene, camera_model "pose":
// {"translation_mm": [x, y, z], "rotation_deg": [rx, ry, rz]} (both
// optional, |x| <= 100000 mm, |r| <= 360 deg; no other key): the device
// frame is rotated about the scene's x, then y, then z axis (R = Rz Ry Rx),
// then moved by the translation. Without it the device frame is the scene
// frame. False for anything else (the pose then stays unused).
bool DevicePose(const nlohmann::json& pose, Eigen::Isometry3d& world_from_device);

}  // namespace oxl::camera
