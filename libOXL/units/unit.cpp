/*
 * Builds the units behind X1 and X2 handles, looks them up by handle and ends them. Making a unit
 * loads the scene, builds the rig, checks its camera count, joins the device's shared side and
 * then copies in options stored earlier under the same key. Ending one takes the results out under
 * the unit's mutex and removes them after letting it go. The sides and the stored options live in
 * process-wide maps, each guarded by its own mutex, and the shutdown hook ends the registered
 * units before it clears the options.
 */
#include "units/unit.h"

#include <map>
#include <tuple>

#include "core/handle_access.h"
#include "core/last_error.h"
#include "data/objects.h"
#include "system/lifecycle.h"

namespace oxl::units {
namespace {

std::mutex g_sides_mutex;
// Holds weak pointers, so a side lives only as long as something else shares it. Hold
// g_sides_mutex while using the returned reference.
std::map<std::string, std::weak_ptr<DeviceSide>>& Sides() {
  static std::map<std::string, std::weak_ptr<DeviceSide>> sides;
  return sides;
}

// Looks up and creates under one lock, so two threads making units of the same serial cannot end
// up with two sides.
std::shared_ptr<DeviceSide> SideOf(const system::DeviceDescription& description) {
  std::lock_guard lock(g_sides_mutex);
  auto& sides = Sides();
  // For a new serial, operator[] adds an empty entry. That counts as expired, so the sweep below
  // drops it with the dead ones before the new side is stored.
  if (auto side = sides[description.serial].lock()) return side;
  for (auto it = sides.begin(); it != sides.end();) it = it->second.expired() ? sides.erase(it) : std::next(it);
  auto side = std::make_shared<DeviceSide>(description);
  sides[description.serial] = side;
  return side;
}

// Stored capture options, by (serial, kind, camera).
using StoreKey = std::tuple<std::string, int, int>;
std::mutex g_store_mutex;
std::map<StoreKey, OXL::X1::CaptureOptions>& X1Store() {
  static std::map<StoreKey, OXL::X1::CaptureOptions> store;
  return store;
}
std::map<StoreKey, OXL::X2::CaptureOptions>& X2Store() {
  static std::map<StoreKey, OXL::X2::CaptureOptions> store;
  return store;
}
// MakeX2Unit always passes index 0, so a device has one X2 entry, while X1 options are kept per
// camera.
StoreKey KeyOf(const UnitBase& unit) {
  return {unit.device->description.serial, static_cast<int>(unit.kind), unit.camera_index};
}

float LinkBandwidth(const system::DeviceDescription& d) {
  return d.port_type == OXL::PortType_USB ? 400.0f : 125.0f;
}

bool LoadUnitScene(const system::DeviceDescription& d, camera::Scene& scene, const char* call) {
  std::string error;
  if (camera::LoadScene(d.scene, scene, error)) return true;
  core::SetError(core::kNotFound, std::string(call) + ": the scene \"" + d.scene + "\" of device " + d.serial +
                                      " cannot be loaded: " + error);
  return false;
}

// The cause is sorted out only after the lookup fails. A library that is not started is reported
// first, whatever the handle holds; then an empty handle is told from a stale one.
template <typename Unit>
std::shared_ptr<Unit> FindUnit(core::HandleRegistry<Unit>& registry, const OXL::detail::HandleWords& handle,
                               const char* call, const char* kind) {
  if (auto unit = registry.Find(core::IdOf(handle))) return unit;
  if (!system::IsInitialized())
    return core::Fail<std::shared_ptr<Unit>>(nullptr, core::kNotInitialized,
                                             std::string(call) + ": the library is not started (call SystemInit)");
  const bool zero = core::IdOf(handle).IsZero();
  return core::Fail<std::shared_ptr<Unit>>(
      nullptr, core::kInvalidHandle,
      std::string(call) + ": " +
          (zero ? std::string("the ") + kind + " handle is empty (make the unit with " + kind + "::Create)"
                : std::string("the ") + kind + " handle names no live unit (destroyed, stale or not an " + kind +
                      " handle)"));
}

}  // namespace

DeviceSide::DeviceSide(const system::DeviceDescription& description) : serial(description.serial) {
  if (description.support_protective_cover) cover = std::make_unique<ProtectiveCover>();
}

// Members initialise in the order of their declaration, not of this list. `resolution` reads the
// member `rig`, as `r` is already moved from, and the bandwidth reads the member `device`; both
// must stay declared after what they read. An index outside the rig makes at() throw.
UnitBase::UnitBase(UnitKind k, std::shared_ptr<system::VirtualDevice> d, std::shared_ptr<DeviceSide> s,
                   OXL::CameraID cam, int index, camera::Rig r, camera::Scene sc)
    : kind(k),
      device(std::move(d)),
      side(std::move(s)),
      camera(cam),
      camera_index(index),
      rig(std::move(r)),
      scene(std::move(sc)),
      resolution{rig.cameras.at(static_cast<std::size_t>(index)).intrinsics.width,
                 rig.cameras.at(static_cast<std::size_t>(index)).intrinsics.height},
      bandwidth_max(LinkBandwidth(device->description)),
      bandwidth(bandwidth_max) {}

core::HandleRegistry<X1Unit>& X1Units() {
  static core::HandleRegistry<X1Unit> registry(core::HandleKind::X1);
  return registry;
}

core::HandleRegistry<X2Unit>& X2Units() {
  static core::HandleRegistry<X2Unit> registry(core::HandleKind::X2);
  return registry;
}

// Returns the unit without adding it to X1Units(); that is left to the caller.
std::shared_ptr<X1Unit> MakeX1Unit(std::shared_ptr<system::VirtualDevice> device, OXL::CameraID camera,
                                   int camera_index, const char* call) {
  camera::Scene scene;
  if (!LoadUnitScene(device->description, scene, call)) return nullptr;
  camera::Rig rig = camera::MakeRig(device->description);
  if (camera_index >= rig.CameraCount())
    return core::Fail<std::shared_ptr<X1Unit>>(nullptr, core::kNotSupported,
                                                std::string(call) + ": the device has no such camera");
  // Must come before make_shared, which moves `device` away.
  auto side = SideOf(device->description);
  auto unit = std::make_shared<X1Unit>(UnitKind::X1, std::move(device), std::move(side), camera, camera_index,
                                       std::move(rig), std::move(scene));
  // The key is read from the finished unit. No lock on the unit is needed, since no other thread
  // can know it yet.
  if (auto stored = StoredX1Options(*unit)) unit->options = *stored;
  return unit;
}

std::shared_ptr<X2Unit> MakeX2Unit(std::shared_ptr<system::VirtualDevice> device, const char* call) {
  camera::Scene scene;
  if (!LoadUnitScene(device->description, scene, call)) return nullptr;
  camera::Rig rig = camera::MakeRig(device->description);
  if (rig.CameraCount() < 2)
    return core::Fail<std::shared_ptr<X2Unit>>(nullptr, core::kNotSupported,
                                                std::string(call) + ": the device has fewer than two cameras");
  auto side = SideOf(device->description);
  auto unit = std::make_shared<X2Unit>(UnitKind::X2, std::move(device), std::move(side), OXL::CameraID_Both, 0,
                                       std::move(rig), std::move(scene));
  if (auto stored = StoredX2Options(*unit)) unit->options = *stored;
  return unit;
}

// The flag is tested and set under one lock, so of several calls just one releases the results. It
// takes `mutex` but not `work`, and so does not wait for a running capture.
void EndUnit(UnitBase& unit) {
  Results results;
  {
    std::lock_guard lock(unit.mutex);
    if (unit.ended) return;
    unit.ended = true;
    unit.open = false;
    unit.scanning = false;
    results = std::move(unit.results);
    // A move can leave plain handles unchanged, so a fresh Results makes sure the unit no longer
    // names objects about to be removed.
    unit.results = Results{};
  }
  // Results never captured are passed as zero handles. The kept objects are let go when the local
  // `results` goes out of scope, after the removals.
  for (const auto& image : results.images) data::RemoveImage(image);
  data::RemovePointMap(results.points);
  data::RemovePointMap(results.line_scan);
  data::RemoveDepthMap(results.depth);
  data::RemoveConfidenceMap(results.confidence);
  data::RemoveCorrespondMap(results.correspondence);
}

void EnsureShutdownHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    system::AddShutdownHook([] {
      for (auto& unit : X1Units().Clear()) EndUnit(*unit);
      for (auto& unit : X2Units().Clear()) EndUnit(*unit);
      // Taken after the units have ended, so the hook never holds it together with a unit's mutex.
      std::lock_guard lock(g_store_mutex);
      X1Store().clear();
      X2Store().clear();
    });
  });
}

std::shared_ptr<X1Unit> FindX1(const OXL::X1& handle, const char* call) {
  return FindUnit(X1Units(), handle, call, "X1");
}

std::shared_ptr<X2Unit> FindX2(const OXL::X2& handle, const char* call) {
  return FindUnit(X2Units(), handle, call, "X2");
}

// The options' type picks the map but the unit gives the key, so both must be of the same kind, or
// a later unit will not find the entry. An earlier entry is replaced.
void StoreOptions(const UnitBase& unit, const OXL::X1::CaptureOptions& options) {
  std::lock_guard lock(g_store_mutex);
  X1Store()[KeyOf(unit)] = options;
}

void StoreOptions(const UnitBase& unit, const OXL::X2::CaptureOptions& options) {
  std::lock_guard lock(g_store_mutex);
  X2Store()[KeyOf(unit)] = options;
}

// Returns a copy, so the caller keeps no reference into the map once the lock is gone. With
// nothing stored, a new unit keeps its default options.
std::optional<OXL::X1::CaptureOptions> StoredX1Options(const UnitBase& unit) {
  std::lock_guard lock(g_store_mutex);
  auto it = X1Store().find(KeyOf(unit));
  if (it == X1Store().end()) return std::nullopt;
  return it->second;
}

std::optional<OXL::X2::CaptureOptions> StoredX2Options(const UnitBase& unit) {
  std::lock_guard lock(g_store_mutex);
  auto it = X2Store().find(KeyOf(unit));
  if (it == X2Store().end()) return std::nullopt;
  return it->second;
}

}  // namespace oxl::units
