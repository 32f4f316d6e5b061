// The library objects behind X1 and X2 handles ("units"), their registries
// and what the units of one device share.
//
// Locking: every unit has two mutexes. `work` serialises the unit's captures
// and renders (held for a whole capture, never by two units at once, so
// units capture in parallel); `mutex` guards the unit's state and is only
// held for short moments (never while rendering). No library-wide lock is
// held during a capture. Lock order: work before mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OXL/Image.h"
#include "OXL/Maps.h"
#include "OXL/PointMap.h"
#include "OXL/X1.h"
#include "OXL/X2.h"
#include "camera/renderer.h"
#include "core/handle_registry.h"
#include "data/objects.h"
#include "system/device_description.h"
#include "units/cover.h"
#include "units/thermal.h"

namespace oxl::units {

enum class UnitKind { X1, X2 };

// What the units of one physical device share while any of them lives:
// the temperatures and the protective cover.
struct DeviceSide {
  explicit DeviceSide(const system::DeviceDescription& description);
  std::string serial;
  ThermalModel thermal;
  std::unique_ptr<ProtectiveCover> cover;  // null when the device has none
};

// Every object a unit has given out as one of its results (of one kind, such
// as its point maps), kept while the unit lives: a caller may still read an
// earlier result through the pointer it was given (a numpy view, for
// example), so that memory is never freed before the unit ends, whatever
// later captures change. A result whose type or size changes takes a kept
// object that fits, or a new one that is kept from then on; so at most one
// object per type and size is kept.
template <typename Object>
class KeptObjects {
 public:
  template <typename Fits>
  std::shared_ptr<Object> Find(Fits&& fits) const {
    for (const auto& object : objects_)
      if (fits(*object)) return object;
    return nullptr;
  }
  void Keep(const std::shared_ptr<Object>& object) {
    for (const auto& kept : objects_)
      if (kept == object) return;
    objects_.push_back(object);
  }
  std::size_t Count() const { return objects_.size(); }

 private:
  std::vector<std::shared_ptr<Object>> objects_;
};

// The unit's result objects (zero handles until the first capture of each).
struct Results {
  OXL::Image images[2];  // by camera index of the unit (X1: [0] only)
  OXL::PointMap points;
  OXL::DepthMap depth;
  OXL::ConfidenceMap confidence;
  OXL::CorrespondMap correspondence;
  OXL::PointMap line_scan;
  // What the encoded images of the last 3D capture are made from: its
  // settings (with the unit's scene and rig) and the rig cameras they cover.
  std::optional<camera::RenderSettings> pattern_settings;
  double pattern_warmup_rise = 0.0;  // the projector's rise that posed the rig (warm-up drift)
  std::vector<int> pattern_cameras;
  // What the handles above have named, by result.
  KeptObjects<data::ImageObject> kept_images[2];
  KeptObjects<data::PointMapObject> kept_points, kept_line_scan;
  KeptObjects<data::ValueMapObject> kept_depth, kept_confidence, kept_correspondence;
};

// A fixed line scan of a two-camera unit; guarded by the unit's `work` mutex.
struct LineScan {
  bool started = false;  // a scan was started on this unit (its map exists)
  camera::RenderSettings settings;
  std::chrono::steady_clock::time_point start;
  double scan_time_ms = 1000.0;
  int band_rows = 8;
  int bands_total = 0;
  int bands_done = 0;
  double step_mm = 1.0;
  std::vector<double> points;   // the map so far, width * height * 3, NaN where not swept
  std::vector<double> normals;  // the same for normals when asked for, else empty
};

struct UnitBase {
  UnitBase(UnitKind kind, std::shared_ptr<system::VirtualDevice> device, std::shared_ptr<DeviceSide> side,
           OXL::CameraID camera, int camera_index, camera::Rig rig, camera::Scene scene);
  virtual ~UnitBase() = default;

  const UnitKind kind;
  const std::shared_ptr<system::VirtualDevice> device;
  const std::shared_ptr<DeviceSide> side;
  const OXL::CameraID camera;  // X1: its camera; X2: CameraID_Both
  const int camera_index;      // rig index of the unit's (reference) camera
  const camera::Rig rig;
  const camera::Scene scene;
  const OXL::Size resolution;  // of the reference camera
  const float bandwidth_max;   // MB/s of the device's link

  // Geometry of the unit's renders (its scene never changes; its rig moves
  // only with a warm-up drift, whose poses are part of the cache's key); the
  // cache locks itself.
  mutable camera::RenderCache render_cache;

  std::mutex work;
  std::mutex mutex;
  // Guarded by `mutex`:
  bool ended = false;
  bool open = false;
  bool scanning = false;  // X2: a fixed line scan is running
  float bandwidth;
  float balance[3] = {1.0f, 1.0f, 1.0f};  // red, green, blue
  std::uint64_t captures = 0;
  Results results;
};

struct X1Unit : UnitBase {
  using UnitBase::UnitBase;
  OXL::X1::CaptureOptions options;  // used by the calls without options; guarded by `mutex`
  OXL::X1::CustomTransformOptions transform;
};

struct X2Unit : UnitBase {
  using UnitBase::UnitBase;
  OXL::X2::CaptureOptions options;
  OXL::X2::CustomTransformOptions transform;
  LineScan scan;  // guarded by `work`
};

core::HandleRegistry<X1Unit>& X1Units();
core::HandleRegistry<X2Unit>& X2Units();

// Creates a unit of a device (its checks done by the caller): loads the
// scene, makes the optics, joins the device's shared side. Null with the
// thread's last error set on failure.
std::shared_ptr<X1Unit> MakeX1Unit(std::shared_ptr<system::VirtualDevice> device, OXL::CameraID camera,
                                   int camera_index, const char* call);
std::shared_ptr<X2Unit> MakeX2Unit(std::shared_ptr<system::VirtualDevice> device, const char* call);

// Makes sure SystemShutdown ends every unit (and forgets the stored options).
void EnsureShutdownHook();

// Ends a unit: stops what runs, releases its result objects. Idempotent.
void EndUnit(UnitBase& unit);

// The unit of a handle, or null with the thread's last error set (naming `call`).
std::shared_ptr<X1Unit> FindX1(const OXL::X1& handle, const char* call);
std::shared_ptr<X2Unit> FindX2(const OXL::X2& handle, const char* call);

// The same by handle type, for the entries both unit kinds share.
inline std::shared_ptr<X1Unit> Find(const OXL::X1& handle, const char* call) { return FindX1(handle, call); }
inline std::shared_ptr<X2Unit> Find(const OXL::X2& handle, const char* call) { return FindX2(handle, call); }
inline core::HandleRegistry<X1Unit>& UnitsOf(const OXL::X1&) { return X1Units(); }
inline core::HandleRegistry<X2Unit>& UnitsOf(const OXL::X2&) { return X2Units(); }

// Capture options kept by the library while it runs (per device, unit kind
// and camera), as stored by SaveCaptureOptionParameters; a unit made later
// starts with them. SystemShutdown forgets them.
void StoreOptions(const UnitBase& unit, const OXL::X1::CaptureOptions& options);
void StoreOptions(const UnitBase& unit, const OXL::X2::CaptureOptions& options);
std::optional<OXL::X1::CaptureOptions> StoredX1Options(const UnitBase& unit);
std::optional<OXL::X2::CaptureOptions> StoredX2Options(const UnitBase& unit);
inline std::optional<OXL::X1::CaptureOptions> StoredOptions(const X1Unit& unit) { return StoredX1Options(unit); }
inline std::optional<OXL::X2::CaptureOptions> StoredOptions(const X2Unit& unit) { return StoredX2Options(unit); }

}  // namespace oxl::units
