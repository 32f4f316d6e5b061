// Camera and projector optics of the virtual devices.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "camera/parallel.h"
#include "camera/renderer.h"
#include "core/large_pages.h"
#include "system/device_description.h"

namespace oxl::camera {

namespace {

// Distortion of normalised coordinates and its Jacobian.
void Distort(const Intrinsics& in, double x, double y, double& xd, double& yd, double* jac = nullptr) {
  // Radial and tangential lens model in normalised coordinates, with the radial polynomial in
  // nested form. For k1 = -0.06, k2 = 0.03, k3 = 0 and r2 = 0.25 the factor is 1 + 0.25 * (-0.06 +
  // 0.25 * 0.03) = 0.986875, a slight pull towards the centre.
  const double r2 = x * x + y * y;
  const double radial = 1.0 + r2 * (in.k1 + r2 * (in.k2 + r2 * in.k3));
  xd = x * radial + 2.0 * in.p1 * x * y + in.p2 * (r2 + 2.0 * x * x);
  yd = y * radial + in.p1 * (r2 + 2.0 * y * y) + 2.0 * in.p2 * x * y;
  // Only the Newton steps in Unproject need derivatives; Project passes no array and skips this
  // work. The four values are stored by rows.
  if (jac) {
    const double dradial = in.k1 + r2 * (2.0 * in.k2 + 3.0 * r2 * in.k3);  // d radial / d r2
    // The chain rule brings in d r2/dx = 2x. The factor 6 comes from r2 + 2x^2, whose derivative
    // in x is 2x + 4x.
    jac[0] = radial + x * dradial * 2.0 * x + 2.0 * in.p1 * y + in.p2 * 6.0 * x;  // dxd/dx
    jac[1] = x * dradial * 2.0 * y + 2.0 * in.p1 * x + in.p2 * 2.0 * y;           // dxd/dy
    jac[2] = y * dradial * 2.0 * x + in.p1 * 2.0 * x + 2.0 * in.p2 * y;           // dyd/dx
    jac[3] = radial + y * dradial * 2.0 * y + in.p1 * 6.0 * y + 2.0 * in.p2 * x;  // dyd/dy
  }
}

// Builds a pose that maps local coordinates to world ones: the columns are the local axes seen in
// the world, with z pointing from centre to target. The two points must differ, or z has no
// direction. Looking along world +z gives x = Y cross Z = X and y = Y, so no rotation.
Eigen::Isometry3d LookAt(const Eigen::Vector3d& centre, const Eigen::Vector3d& target) {
  const Eigen::Vector3d z = (target - centre).normalized();
  Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z);
  // When the view runs along world Y the cross product vanishes and cannot be normalised; world X
  // is then perpendicular to z and serves instead.
  if (x.norm() < 1e-9) x = Eigen::Vector3d::UnitX();
  x.normalize();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear().col(0) = x;
  pose.linear().col(1) = y;
  pose.linear().col(2) = z;
  pose.translation() = centre;
  return pose;
}

// Reads optional settings over defaults already in place. It keeps a reference and a pointer, so
// both the JSON and the warning string must outlive it; a null string pointer drops the warnings.
struct JsonReader {
  const nlohmann::json& json;
  std::string* warnings;

  void Warn(const std::string& text) const {
    if (warnings) {
      if (!warnings->empty()) *warnings += "; ";
      *warnings += text;
    }
  }
  // Leaves `out` untouched unless the value is accepted, so callers preload it with the default. A
  // missing key or a non-object is silent; a value that is present but unusable adds a warning.
  // Both return false.
  bool Number(const nlohmann::json& j, const char* key, double& out, double min, double max,
              const std::string& where) const {
    if (!j.is_object() || !j.contains(key)) return false;
    const auto& v = j.at(key);
    // The type test comes first because get<double> throws on a non-number. Both limits are
    // inclusive.
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < min || v.get<double>() > max) {
      Warn(where + key + ": expected a number in [" + std::to_string(min) + ", " + std::to_string(max) + "]");
      return false;
    }
    out = v.get<double>();
    return true;
  }
  // The lower limit of 1 on fx and fy also keeps the divisions in Unproject away from zero. Width
  // and height are not read here.
  void ReadIntrinsics(const nlohmann::json& j, Intrinsics& in, const std::string& where) const {
    Number(j, "fx", in.fx, 1.0, 1e6, where);
    Number(j, "fy", in.fy, 1.0, 1e6, where);
    Number(j, "cx", in.cx, -1e5, 1e5, where);
    Number(j, "cy", in.cy, -1e5, 1e5, where);
    Number(j, "k1", in.k1, -1.0, 1.0, where);
    Number(j, "k2", in.k2, -1.0, 1.0, where);
    Number(j, "p1", in.p1, -0.1, 0.1, where);
    Number(j, "p2", in.p2, -0.1, 0.1, where);
    Number(j, "k3", in.k3, -1.0, 1.0, where);
  }
};

}  // namespace

// Reads a pose strictly: an unknown key, a wrong type or a value beyond its limit rejects the
// whole pose, and the output is written only after all checks pass. A missing key counts as zeros,
// so an empty object is the identity.
bool DevicePose(const nlohmann::json& pose, Eigen::Isometry3d& world_from_device) {
  if (!pose.is_object()) return false;
  const auto triple = [&](const char* key, double limit, Eigen::Vector3d& out) {
    out.setZero();
    if (!pose.contains(key)) return true;
    const auto& v = pose.at(key);
    if (!v.is_array() || v.size() != 3) return false;
    for (int i = 0; i < 3; ++i) {
      if (!v[static_cast<size_t>(i)].is_number()) return false;
      out(i) = v[static_cast<size_t>(i)].get<double>();
      if (!std::isfinite(out(i)) || std::abs(out(i)) > limit) return false;
    }
    return true;
  };
  for (const auto& item : pose.items())
    if (item.key() != "translation_mm" && item.key() != "rotation_deg") return false;
  Eigen::Vector3d t, r;
  if (!triple("translation_mm", 1e5, t) || !triple("rotation_deg", 360.0, r)) return false;
  const double d2r = 3.14159265358979323846 / 180.0;
  world_from_device = Eigen::Isometry3d::Identity();
  // Rotates about the fixed x axis first, then y, then z. With rx = rz = 90 the point (0, 1, 0)
  // goes to (0, 0, 1) and stays there; the reverse order would give (-1, 0, 0).
  world_from_device.linear() = (Eigen::AngleAxisd(r.z() * d2r, Eigen::Vector3d::UnitZ()) *
                                Eigen::AngleAxisd(r.y() * d2r, Eigen::Vector3d::UnitY()) *
                                Eigen::AngleAxisd(r.x() * d2r, Eigen::Vector3d::UnitX()))
                                   .toRotationMatrix();
  world_from_device.translation() = t;
  return true;
}

// Takes a point in the camera's own frame and divides by its z, so z must not be 0. Without
// distortion, fx = 1000 and cx = 500 send x = 100, z = 1000 to column 600.
Eigen::Vector2d Intrinsics::Project(const Eigen::Vector3d& p) const {
  double xd, yd;
  Distort(*this, p.x() / p.z(), p.y() / p.z(), xd, yd);
  return {fx * xd + cx, fy * yd + cy};
}

// Inverts Project up to depth: the result is the point where the pixel's ray meets the plane z =
// 1. Distortion has no closed inverse, so it is solved by iteration.
Eigen::Vector2d Intrinsics::Unproject(double u, double v) const {
  const double xd = (u - cx) / fx, yd = (v - cy) / fy;
  double x = xd, y = yd;
  // Fixed-point start, then Newton steps on the distortion equations.
  for (int i = 0; i < 4; ++i) {
    const double r2 = x * x + y * y;
    const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double dx = 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
    const double dy = p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
    // A factor of zero or less would divide by zero or flip the point through the centre; the last
    // estimate goes on to the Newton steps.
    if (radial <= 0.0) break;
    x = (xd - dx) / radial;
    y = (yd - dy) / radial;
  }
  for (int i = 0; i < 8; ++i) {
    double ex, ey, j[4];
    Distort(*this, x, y, ex, ey, j);
    ex -= xd;
    ey -= yd;
    const double det = j[0] * j[3] - j[1] * j[2];
    // A nearly singular Jacobian would give a huge step, so the current estimate is returned
    // instead.
    if (std::abs(det) < 1e-12) break;
    // Solves the 2x2 system by its explicit inverse; sx and sy are the error carried back to
    // undistorted coordinates, hence the subtraction below.
    const double sx = (j[3] * ex - j[1] * ey) / det;
    const double sy = (-j[2] * ex + j[0] * ey) / det;
    x -= sx;
    y -= sy;
    if (std::abs(sx) + std::abs(sy) < 1e-15) break;
  }
  return {x, y};
}

std::array<double, 9> Intrinsics::CameraMatrix() const { return {fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0}; }
std::array<double, 5> Intrinsics::Distortion() const { return {k1, k2, p1, p2, k3}; }

namespace {

// Tables still in use by some rig, so that opening a device again (or a
// second device with the same optics) does not compute them anew. Only rig
// making takes this lock; rendering never does.
std::mutex table_cache_mutex;
// Weak pointers let a table be freed when its last rig goes; strong ones would keep every table
// ever made.
std::vector<std::weak_ptr<const RayTable>> table_cache;

// Searches and tidies in one pass: expired entries are erased, and the first live table with equal
// intrinsics is returned, or null if there is none.
std::shared_ptr<const RayTable> CachedRayTable(const Intrinsics& in) {
  std::lock_guard<std::mutex> lock(table_cache_mutex);
  std::shared_ptr<const RayTable> found;
  std::erase_if(table_cache, [&](const std::weak_ptr<const RayTable>& weak) {
    auto table = weak.lock();
    if (!table) return true;
    if (!found && table->intrinsics == in) found = table;
    return false;
  });
  return found;
}

// The table is computed before this lock is taken, so two threads may each add an equal one; the
// search then simply returns the first.
void RememberRayTable(const std::shared_ptr<const RayTable>& table) {
  std::lock_guard<std::mutex> lock(table_cache_mutex);
  table_cache.push_back(table);
}

}  // namespace

// Precomputes Unproject for each pixel as x, y pairs by rows. With width 640, pixel u = 3, v = 2
// starts at float 2 * (2 * 640 + 3) = 2566.
std::shared_ptr<const RayTable> MakeRayTable(const Intrinsics& in) {
  auto table = std::make_shared<RayTable>();
  table->intrinsics = in;
  // A negative size would turn into a huge size_t in the allocation below; 0 gives an empty table.
  const int w = std::max(in.width, 0), h = std::max(in.height, 0);
  oxl::core::ResizeLarge(table->xy, static_cast<size_t>(w) * h * 2);
  float* out = table->xy.data();
  ParallelRows(h, [&](int row0, int row1) {
    for (int v = row0; v < row1; ++v) {
      // Each row writes only its own 2 * w floats, so bands of rows can be filled in parallel
      // without a lock.
      float* o = out + static_cast<size_t>(v) * w * 2;
      for (int u = 0; u < w; ++u) {
        const Eigen::Vector2d xy = in.Unproject(u, v);
        o[2 * u] = static_cast<float>(xy.x());
        o[2 * u + 1] = static_cast<float>(xy.y());
      }
    }
  });
  return table;
}

// Gives each camera a ray table that matches its intrinsics; call it again after changing them.
// Cameras with equal intrinsics share one table, since the second finds what the first has just
// stored.
void Rig::Prepare() {
  for (auto& camera : cameras) {
    if (camera.rays && camera.rays->intrinsics == camera.intrinsics) continue;
    camera.rays = CachedRayTable(camera.intrinsics);
    if (!camera.rays) {
      camera.rays = MakeRayTable(camera.intrinsics);
      RememberRayTable(camera.rays);
    }
  }
}

Eigen::Vector2d Rig::ProjectWorld(int camera, const Eigen::Vector3d& world) const {
  // at() throws for an index out of range, and a negative one becomes a huge size_t and throws
  // too.
  const auto& c = cameras.at(static_cast<size_t>(camera));
  return c.intrinsics.Project(c.world_from_camera.inverse() * world);
}

// Rounds the rise to whole steps, so the drift moves in jumps: 1.4 steps count as 1. The negated
// test sends NaN, zero and negative rises to 0.
double WarmupDrift::Steps(double rise_deg) {
  if (!(rise_deg > 0.0)) return 0.0;
  return std::round(rise_deg / kStepDeg) * kStepDeg;
}

Eigen::Isometry3d WarmupDrift::Motion(double rise_deg) const {
  const double dt = Steps(rise_deg);
  Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
  // A rotation vector: its direction is the axis and its length the angle in radians. At zero
  // length there is no axis, so the identity is kept.
  const Eigen::Vector3d r = rotation_deg_per_deg * dt * (3.14159265358979323846 / 180.0);
  if (r.norm() > 0.0) m.linear() = Eigen::AngleAxisd(r.norm(), r.normalized()).toRotationMatrix();
  m.translation() = translation_mm_per_deg * dt;
  return m;
}

Rig DriftedRig(const Rig& rig, double rise_deg) {
  Rig moved = rig;
  if (!rig.warmup_drift.Active()) return moved;
  const Eigen::Isometry3d m = rig.warmup_drift.Motion(rise_deg);
  // Multiplying from the left moves cameras and projector by the same world motion, so their
  // placement relative to each other is unchanged. Intrinsics stay the same, so the copied rig can
  // go on using the same ray tables.
  for (CameraModel& c : moved.cameras) c.world_from_camera = m * c.world_from_camera;
  moved.projector.world_from_projector = m * moved.projector.world_from_projector;
  return moved;
}

// Builds the rig in layers: built-in defaults, shared camera_model values, per-camera values, then
// the device pose. Unusable settings leave the earlier value in place and are reported through
// `warnings`, so a rig comes back even from a poor description.
Rig MakeRig(const oxl::system::DeviceDescription& device, std::string* warnings) {
  if (warnings) warnings->clear();
  const JsonReader reader{device.camera_model, warnings};
  const auto& model = device.camera_model;
  if (!model.is_null() && !model.is_object()) reader.Warn("camera_model: expected an object");

  Rig rig;
  rig.colour = device.colour_cameras;
  double near = device.working_distance_near_mm, far = device.working_distance_far_mm;
  // Written as negations so that NaN also falls back to 300 and 900.
  if (!(near > 0.0) || !(far > near)) {
    reader.Warn("working distances: expected 0 < near < far; using 300..900 mm");
    near = 300.0;
    far = 900.0;
  }
  rig.working_distance_near_mm = near;
  rig.working_distance_far_mm = far;

  Intrinsics base;
  base.width = std::clamp(device.resolution.width, 16, 2448);
  base.height = std::clamp(device.resolution.height, 16, 2048);
  if (base.width != device.resolution.width || base.height != device.resolution.height)
    reader.Warn("resolution clamped to 16x16 .. 2448x2048");
  // About 50 degrees across, whatever the resolution.
  base.fx = base.fy = 1.07 * base.width;
  // Pixel centres lie at whole numbers, so the middle of 640 columns is 319.5, between columns 319
  // and 320.
  base.cx = (base.width - 1) / 2.0;
  base.cy = (base.height - 1) / 2.0;
  base.k1 = -0.06;
  base.k2 = 0.03;
  base.p1 = 2e-4;
  base.p2 = -1e-4;
  base.k3 = 0.0;
  // Has to come before the cameras are made, as each one copies `base`.
  reader.ReadIntrinsics(model, base, "camera_model.");

  // Midway by default, 600 mm for 300 to 900. Cameras and projector all turn towards this point,
  // and it later becomes the radiometric reference distance.
  double aim = (near + far) / 2.0;
  reader.Number(model, "aim_distance_mm", aim, 10.0, 1e5, "camera_model.");
  const Eigen::Vector3d target(0.0, 0.0, aim);
  const bool two = (device.cameras & OXL::CameraID_0) && (device.cameras & OXL::CameraID_1);
  if (two) {
    double baseline = device.baseline_mm > 0.0 && std::isfinite(device.baseline_mm) ? device.baseline_mm : 200.0;
    for (int i = 0; i < 2; ++i) {
      CameraModel camera;
      camera.intrinsics = base;
      // The cameras sit half the baseline to either side and turn inwards: 200 mm and an aim of
      // 600 mm give about 9.5 degrees each.
      camera.world_from_camera = LookAt({(i == 0 ? -0.5 : 0.5) * baseline, 0.0, 0.0}, target);
      rig.cameras.push_back(camera);
    }
    rig.projector.world_from_projector = LookAt({0.0, -40.0, 0.0}, target);
  } else {
    double offset = 120.0;
    reader.Number(model, "projector_offset_mm", offset, 1.0, 1e4, "camera_model.");
    CameraModel camera;
    camera.intrinsics = base;
    // Camera and projector share the offset equally, 60 mm to each side for the default 120.
    camera.world_from_camera = LookAt({-offset / 2.0, 0.0, 0.0}, target);
    rig.cameras.push_back(camera);
    rig.projector.world_from_projector = LookAt({offset / 2.0, 0.0, 0.0}, target);
  }
  if (model.is_object() && model.contains("cameras")) {
    const auto& list = model.at("cameras");
    if (!list.is_array()) {
      reader.Warn("camera_model.cameras: expected an array");
    } else {
      // Entries beyond the rig's cameras are ignored, and keys an entry lacks keep the shared
      // values from `base`.
      for (size_t i = 0; i < list.size() && i < rig.cameras.size(); ++i)
        reader.ReadIntrinsics(list[i], rig.cameras[i].intrinsics, "camera_model.cameras[" + std::to_string(i) + "].");
    }
  }
  if (model.is_object() && model.contains("projector_fov_deg")) {
    const auto& fov = model.at("projector_fov_deg");
    if (fov.is_array() && fov.size() == 2 && fov[0].is_number() && fov[1].is_number() && fov[0].get<double>() > 1.0 &&
        fov[0].get<double>() < 170.0 && fov[1].get<double>() > 1.0 && fov[1].get<double>() < 170.0) {
      rig.projector.fov_x_deg = fov[0].get<double>();
      rig.projector.fov_y_deg = fov[1].get<double>();
    } else {
      reader.Warn("camera_model.projector_fov_deg: expected [x, y] in (1, 170) degrees");
    }
  }
  if (model.is_object() && model.contains("pose")) {
    Eigen::Isometry3d world_from_device;
    if (DevicePose(model.at("pose"), world_from_device)) {
      // Applied after the aiming, so the aim point is given in the device's frame and moves with
      // the device.
      for (auto& camera : rig.cameras) camera.world_from_camera = world_from_device * camera.world_from_camera;
      rig.projector.world_from_projector = world_from_device * rig.projector.world_from_projector;
    } else {
      reader.Warn("camera_model.pose: expected {\"translation_mm\": [x, y, z], \"rotation_deg\": [rx, ry, rz]}");
    }
  }
  rig.projector.columns = base.width;
  reader.Number(model, "sensor_response", rig.radiometry.sensor_response, 0.0, 1e6, "camera_model.");
  reader.Number(model, "ambient", rig.radiometry.ambient, 0.0, 100.0, "camera_model.");
  reader.Number(model, "noise_mm_at_1m", rig.radiometry.noise_mm_at_1m, 0.0, 1000.0, "camera_model.");
  reader.Number(model, "saturation_limit", rig.radiometry.saturation_limit, 1.0, 1e6, "camera_model.");
  rig.radiometry.reference_distance_mm = aim;
  if (model.is_object() && model.contains("warmup_drift")) {
    const auto& drift = model.at("warmup_drift");
    const auto vector = [&](const char* key, Eigen::Vector3d& out) {
      // Returns quietly for a non-object, which is reported once below and not once for each key.
      if (!drift.is_object() || !drift.contains(key)) return;
      const auto& v = drift.at(key);
      if (v.is_array() && v.size() == 3 && v[0].is_number() && v[1].is_number() && v[2].is_number() &&
          std::abs(v[0].get<double>()) <= 100.0 && std::abs(v[1].get<double>()) <= 100.0 &&
          std::abs(v[2].get<double>()) <= 100.0)
        out = {v[0].get<double>(), v[1].get<double>(), v[2].get<double>()};
      else
        reader.Warn(std::string("camera_model.warmup_drift.") + key + ": expected [x, y, z], each -100 to 100");
    };
    if (!drift.is_object()) reader.Warn("camera_model.warmup_drift: expected an object");
    vector("translation_mm_per_deg", rig.warmup_drift.translation_mm_per_deg);
    vector("rotation_deg_per_deg", rig.warmup_drift.rotation_deg_per_deg);
  }
  // Must follow the last change to the intrinsics, or the tables would be built for values that
  // are then replaced.
  rig.Prepare();
  return rig;
}

}  // namespace oxl::camera
