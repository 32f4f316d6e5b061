/*
 * Checks capture options, turns them into render settings and runs 3D captures, 2D captures and
 * fixed line scans for a unit, from a rendered scene or, for the 2D and 3D captures, from
 * recordings. A capture tests readiness, takes unit.work, tests again, draws a seed, renders,
 * sleeps for the simulated time, heats the thermal model and publishes its results. unit.work
 * serialises rendering and is taken before unit.mutex, which guards flags, handles and counters.
 * Other calls propose exposure, HDR, noise removal and white balance values from trial renders. A
 * line scan renders the bands that are due whenever it is read or stopped.
 */
#include "units/capture.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera/replay_source.h"
#include "core/large_pages.h"
#include "core/last_error.h"
#include "data/file_io.h"
#include "data/objects.h"
#include "units/roi.h"

namespace oxl::units {
namespace {

// Marks a pixel without a measured point, and is what Quantile returns for an empty list.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTargetLevel = 180.0;  // grey level the automatic exposure aims at
// Grey levels from here up count as clipped: the exposure search darkens again, and the HDR and
// white balance calls do not rely on such a pixel's value.
constexpr int kSaturated = 250;

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ texts

std::string Num(double v) {
  // Seven significant digits let a float widened to double print as it was entered: 0.1f shows as
  // 0.1, not as 0.1000000015.
  std::ostringstream s;
  s.precision(7);
  s << v;
  return s.str();
}

Problem Invalid(std::string message) { return {core::kInvalidArgument, std::move(message)}; }

// "field is V; it must be LO to HI UNIT" when v (NaN included) is outside.
Check Range(const std::string& field, double v, double lo, double hi, const char* unit = "") {
  // Both bounds are allowed values. Comparisons with NaN are false, so testing for "inside" rather
  // than "outside" is what sends NaN on to the error.
  if (v >= lo && v <= hi) return std::nullopt;
  return Invalid(field + " is " + Num(v) + "; it must be " + Num(lo) + " to " + Num(hi) + unit);
}

const char* CoverText(OXL::ProtectiveCoverStatus s) {
  switch (s) {
    case OXL::ProtectiveCoverStatus_Closed: return "closed";
    case OXL::ProtectiveCoverStatus_Closing: return "closing";
    case OXL::ProtectiveCoverStatus_Opening: return "opening";
    case OXL::ProtectiveCoverStatus_Open: return "open";
    default: return "in an unknown position";
  }
}

// ------------------------------------------------------------ option checks

enum class Purpose { Capture, Capture2D, LineScan, Stored };

// True for exactly one bit from 1 up to 128. For example 4 passes, 3 fails because it has two
// bits, and 256 fails the upper limit.
bool IsSingleMode(std::uint32_t mode) { return mode != 0 && std::has_single_bit(mode) && mode <= 128; }

// Checks the fields that X1 and X2 options share and returns the first problem found, or nullopt.
// The device kinds differ in the largest HDR scan count, which the caller passes in; the purpose
// affects the capture mode test at the end and nothing else.
template <typename Options>
Check CheckCommon(const UnitBase& unit, const Options& o, int hdr_scan_max, Purpose purpose) {
  Check c;
  // The assignment inside the condition is intended: an engaged optional is a problem and ends the
  // check, an empty one lets the next field be tested.
  if ((c = Range("exposure_time_3d", o.exposure_time_3d, kExposureMinMs, kExposureMaxMs, " ms"))) return c;
  if ((c = Range("exposure_time_2d", o.exposure_time_2d, kExposureMinMs, kExposureMaxMs, " ms"))) return c;
  if ((c = Range("gain_3d", o.gain_3d, kGainMin, kGainMax, " dB"))) return c;
  if ((c = Range("gain_2d", o.gain_2d, kGainMin, kGainMax, " dB"))) return c;
  if ((c = Range("gamma_3d", o.gamma_3d, kGammaMin, kGammaMax))) return c;
  if ((c = Range("gamma_2d", o.gamma_2d, kGammaMin, kGammaMax))) return c;
  if ((c = Range("projector_brightness", o.projector_brightness, 1, 240))) return c;
  if ((c = Range("scan_times", o.scan_times, 1, 8))) return c;
  if ((c = Range("hdr_exposure_times", o.hdr_exposure_times, 0, 3))) return c;
  // The per-exposure arrays are read when two or three HDR exposures are asked for; with 0 or 1
  // their contents are ignored and may hold anything. The range check just above must come first,
  // because it limits the index to 0, 1 and 2.
  for (int i = 0; i < o.hdr_exposure_times && o.hdr_exposure_times >= 2; ++i) {
    const std::string at = "[" + std::to_string(i) + "]";
    if ((c = Range("hdr_exposure_time_content" + at, o.hdr_exposure_time_content[i], kExposureMinMs, kExposureMaxMs,
                   " ms")))
      return c;
    if ((c = Range("hdr_gain_content" + at, o.hdr_gain_content[i], kGainMin, kGainMax, " dB"))) return c;
    if ((c = Range("hdr_scan_times_content" + at, o.hdr_scan_times_content[i], 1, hdr_scan_max))) return c;
    if ((c = Range("hdr_projector_brightness_content" + at, o.hdr_projector_brightness_content[i], 1, 240))) return c;
  }
  if ((c = Range("light_contrast_threshold", o.light_contrast_threshold, 0, 255))) return c;
  if ((c = Range("confidence_threshold", o.confidence_threshold, 0.0, 1.0))) return c;
  if ((c = Range("smoothness", static_cast<double>(o.smoothness), 0, 3))) return c;
  if ((c = Range("smooth_sigma", o.smooth_sigma, 0.0, 20.0))) return c;
  // A sigma of 0 lies inside the range above, but is accepted only while smoothness is off.
  if (o.smoothness != OXL::SmoothnessLevel_Off && !(o.smooth_sigma > 0.0))
    return Invalid("smooth_sigma must be above 0 when smoothness is on");
  if ((c = Range("downsample_distance", o.downsample_distance, 0.0, 1000.0, " mm"))) return c;
  if ((c = Range("noise_removal_distance", o.noise_removal_distance, 0.0, 1000.0, " mm"))) return c;
  if ((c = Range("noise_removal_point_number", o.noise_removal_point_number, 0, 120))) return c;
  // A kernel needs a centre pixel, hence the odd sizes: 3 and 31 pass, 4 and 1 are refused, and 0
  // turns the filter off.
  const int k = o.bilateral_filter_kernal_size;
  if (k != 0 && !(k >= 3 && k <= 31 && k % 2 == 1))
    return Invalid("bilateral_filter_kernal_size is " + std::to_string(k) + "; it must be 0 (off) or odd, 3 to 31");
  if ((c = Range("bilateral_filter_depth_sigma", o.bilateral_filter_depth_sigma, 0.0, 1000.0))) return c;
  if ((c = Range("bilateral_filter_space_sigma", o.bilateral_filter_space_sigma, 0.0, 1000.0))) return c;
  if ((c = Range("reflection_filter_threshold", o.reflection_filter_threshold, 0, 255))) return c;
  if (auto problem = RoiProblem(o.roi, RoiRangeFor(unit.resolution))) return Invalid("roi: " + *problem);
  // A 2D capture and a line scan do not look at capture_mode here; StartLineScan sets the mode
  // itself after composing its settings.
  if (purpose == Purpose::Capture || purpose == Purpose::Stored) {
    const auto mode = static_cast<std::uint32_t>(o.capture_mode);
    if (!IsSingleMode(mode))
      return Invalid("capture_mode is " + std::to_string(mode) + "; it must be one CaptureMode member");
    // The description holds a bit mask of supported modes. Mode 4 passes against mask 6 (4 & 6 is
    // 4) and fails against mask 3 (4 & 3 is 0). The test above has already ensured a single bit,
    // so a partial match cannot occur.
    if (!(mode & static_cast<std::uint32_t>(unit.device->description.capture_modes)))
      return Problem{core::kNotSupported,
                     "capture_mode " + std::to_string(mode) + " is not supported by device " +
                         unit.device->description.serial};
    // Stored options may name the line scan mode if the device supports it; the refusal applies
    // when a capture is really about to run with them.
    if (purpose == Purpose::Capture && o.capture_mode == OXL::CaptureMode_FixedLineScan)
      return Invalid("capture_mode FixedLineScan is for StartFixedLineScan, not for a single capture");
  }
  return std::nullopt;
}

// The shared fields are tested first, with up to 4 scans per HDR exposure for X1.
Check CheckOptionsFor(const UnitBase& unit, const OXL::X1::CaptureOptions& o, Purpose purpose) {
  if (auto c = CheckCommon(unit, o, 4, purpose)) return c;
  // The negated comparison also refuses NaN in either limit. Equal limits are accepted.
  if (!(o.truncate_z_min <= o.truncate_z_max))
    return Invalid("truncate_z_min (" + Num(o.truncate_z_min) + ") must not exceed truncate_z_max (" +
                   Num(o.truncate_z_max) + ")");
  if (auto c = Range("filter_range", o.filter_range, 0, 16, " pixels")) return c;
  if (auto c = Range("phase_filter_range", o.phase_filter_range, 0, 16)) return c;
  return std::nullopt;
}

// As for X1, but with up to 8 scans per HDR exposure, and with the choice of camera frame and
// projector colour tested on top.
Check CheckOptionsFor(const UnitBase& unit, const OXL::X2::CaptureOptions& o, Purpose purpose) {
  if (auto c = CheckCommon(unit, o, 8, purpose)) return c;
  if (o.transform_to_camera != OXL::CameraID_Left && o.transform_to_camera != OXL::CameraID_Right)
    return Invalid("transform_to_camera is " + std::to_string(o.transform_to_camera) +
                   "; it must be CameraID_Left or CameraID_Right");
  const auto colour = static_cast<std::uint32_t>(o.projector_color);
  // One bit out of 1, 2, 4 and 8 is needed. has_single_bit is false for 0, so "no colour" is
  // refused here as well. Whether the device has that colour is a separate question with a
  // separate error code, asked next.
  if (!std::has_single_bit(colour) || colour > 8)
    return Invalid("projector_color is " + std::to_string(colour) + "; it must be one ProjectorColor member");
  if (!(colour & static_cast<std::uint32_t>(unit.device->description.projector_colors)))
    return Problem{core::kNotSupported, "projector_color " + std::to_string(colour) + " is not supported by device " +
                                            unit.device->description.serial};
  if (auto c = Range("edge_noise_reduction_threshold", o.edge_noise_reduction_threshold, 0, 16, " pixels")) return c;
  return std::nullopt;
}

// ------------------------------------------------------------ seeds, observer

std::uint64_t Mix(std::uint64_t x) {
  // The addition, the xor-shifts and the multiplications by odd constants can each be undone
  // modulo 2^64, so two different inputs cannot give the same result, while neighbouring capture
  // numbers end up with seeds that look unrelated.
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Deterministic per unit and capture: the n-th capture of any unit of the
// same device, kind and camera has the same noise.
std::uint64_t NextSeed(UnitBase& unit) {
  std::uint64_t n;
  {
    // The number is taken and counted in one step under the lock, and then used from the local
    // copy, so that two callers cannot draw the same one. The first capture gets 1.
    std::lock_guard lock(unit.mutex);
    n = ++unit.captures;
  }
  std::uint64_t h = 1469598103934665603ull;
  // Folds the serial in byte by byte. Reading it as unsigned char keeps bytes above 127 from being
  // sign-extended where char is signed, which would make seeds differ between platforms.
  for (unsigned char ch : unit.device->description.serial) h = (h ^ ch) * 1099511628211ull;
  // Kind and camera index are shifted to the top bits and the capture number stays at the bottom,
  // so the three do not cancel each other in the xor for small values.
  return Mix(h ^ (static_cast<std::uint64_t>(unit.kind) << 56) ^ (static_cast<std::uint64_t>(unit.camera_index) << 48) ^
             n);
}

// The recording a replaying unit serves at its current capture: its captures
// (3D and 2D) take the recordings in order, from the first.
std::size_t ReplayIndex(UnitBase& unit) {
  // Call this after NextSeed in the same capture and with unit.work still held. NextSeed has then
  // raised the counter to at least 1, so the first capture gets index 0; with a counter still at 0
  // the subtraction would wrap.
  std::lock_guard lock(unit.mutex);
  return static_cast<std::size_t>(unit.captures - 1);
}

// Guards the pointer below, not the call of the observer.
std::mutex g_observer_mutex;
// Held through a shared_ptr to a const function, so a capture that has copied the pointer can
// finish its call although the observer is replaced meanwhile.
std::shared_ptr<const std::function<void(const UnitBase&)>> g_observer;

void Observe(const UnitBase& unit) {
  // The pointer is copied under the lock and called after it is released. An observer may
  // therefore set or clear the observer itself without a deadlock. The captures call it with
  // unit.work held and unit.mutex free, so it must not start another capture on the same unit.
  std::shared_ptr<const std::function<void(const UnitBase&)>> observer;
  {
    std::lock_guard lock(g_observer_mutex);
    observer = g_observer;
  }
  if (observer) (*observer)(unit);
}

// ------------------------------------------------------------ timing and heat

void SimulateTime(UnitBase& unit, double factor, Clock::time_point start) {
  const double base_ms = unit.device->description.capture_time_ms;
  // A capture time of zero, a negative one or NaN switches the simulated delay off.
  if (!(base_ms > 0.0)) return;
  float bandwidth;
  {
    std::lock_guard lock(unit.mutex);
    bandwidth = unit.bandwidth;
  }
  // About a third of a capture is image transfer, which a narrower link slows.
  const double link = 0.7 + 0.3 * static_cast<double>(unit.bandwidth_max) / std::max(bandwidth, kBandwidthMin);
  // At full bandwidth the link factor is 0.7 + 0.3 = 1.0; at half of it 0.7 + 0.6 = 1.3, so a 400
  // ms capture takes 520 ms. The lower bound on the bandwidth keeps the division finite.
  const auto total = std::chrono::duration<double, std::milli>(base_ms * factor * link);
  // Sleeping until a moment counted from the start makes the render time part of the simulated
  // time. If rendering already took longer, this returns at once.
  std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(total));
}

void Heat(UnitBase& unit, double work) {
  // An X2 unit books its work on index 0 and a zero amount on index 1, so the same work is not
  // added twice. An X1 unit books it on its own camera index.
  if (unit.kind == UnitKind::X2) {
    unit.side->thermal.AddCapture(work, 0);
    unit.side->thermal.AddCapture(0.0, 1);
  } else {
    unit.side->thermal.AddCapture(work, unit.camera_index);
  }
}

// The projector's rise above its resting temperature now (what moves a rig
// with a warm-up drift), and the rig as it stands at such a rise.
double WarmupRise(const UnitBase& unit) {
  // Without an active drift the rise is 0 and the thermal model is not consulted.
  return unit.rig.warmup_drift.Active() ? unit.side->thermal.Projector() - ThermalModel::kProjectorRest : 0.0;
}
camera::Rig RigAt(const UnitBase& unit, double rise_deg) { return camera::DriftedRig(unit.rig, rise_deg); }
// Each call reads the temperature afresh, so two renders of one call can use slightly different
// rigs. Capture3D takes the rise once and uses RigAt instead, because it has to store the value.
camera::Rig RigNow(const UnitBase& unit) { return RigAt(unit, WarmupRise(unit)); }

// Work grows with the capture's time factor and with the projector brightness: brightness 120
// gives half the work of 240.
double Work3D(const camera::RenderSettings& s) {
  return camera::CaptureTimeFactor(s) * std::clamp(s.exposure_3d.brightness, 1, 240) / 240.0;
}

// ------------------------------------------------------------ publishing (unit.mutex held)

OXL::Size SizeOfCamera(const UnitBase& unit, int camera) {
  // Taken from the camera's own intrinsics, since its image may differ in size from
  // unit.resolution, which sizes the maps.
  const auto& in = unit.rig.cameras.at(static_cast<std::size_t>(camera)).intrinsics;
  return {in.width, in.height};
}

// The result slot of a rig camera (-1: the unit keeps no image of it).
int SlotOf(const UnitBase& unit, int camera) {
  // An X1 unit keeps the image of its own camera, in slot 0. An X2 unit uses cameras 0 and 1 as
  // slots 0 and 1, and a third camera gets -1. Callers must test for a negative slot before they
  // index the two-element arrays.
  if (unit.kind == UnitKind::X1) return camera == unit.camera_index ? 0 : -1;
  return camera == 0 || camera == 1 ? camera : -1;
}

bool SameSize(OXL::Size a, OXL::Size b) { return a.width == b.width && a.height == b.height; }

int Channels(const UnitBase& unit) { return unit.rig.colour ? 3 : 1; }

// A white balance's ratios (red, green, blue) as the gains of BGR bytes.
void BgrGains(const float (&balance)[3], float (&gains)[3]) {
  // The two ends swap because the balance is ordered red, green, blue: {1.5, 1, 2} becomes {2, 1,
  // 1.5}.
  gains[0] = balance[2];
  gains[1] = balance[1];
  gains[2] = balance[0];
}

// Takes the pixels by value so that a caller can move them through without a copy; monochrome
// pixels come back unchanged. It reads unit.balance, so unit.mutex must be held.
std::vector<std::uint8_t> Balanced(const UnitBase& unit, std::vector<std::uint8_t> pixels, int channels) {
  if (channels == 3) ApplyBalance(unit.balance, pixels.data(), pixels.size());
  return pixels;
}

// ------------------------------------------------------------ result objects

// The result objects of a unit never lose their memory while the unit lives
// (see KeptObjects): a result is refreshed in place when its current object
// fits; otherwise it takes a kept object that fits or a new one, which is
// registered under a new handle (the old handle goes stale, the old object
// stays kept).

bool PointMapFits(const data::PointMapObject& map, OXL::PointMapType::Enum type, OXL::Size size) {
  // The cast comes first so that the product is computed in size_t and not in int. A map fits if
  // its normals hold three values per pixel or none, as the type demands; a map with normals is
  // not reused for points alone.
  const std::size_t count = static_cast<std::size_t>(size.width) * size.height * 3;
  return map.type == type && SameSize(map.size, size) && map.points &&
         map.normals.size() == (type == OXL::PointMapType::PointsNormals ? count : 0);
}

bool ImageFits(const data::ImageObject& image, OXL::ImageType::Enum type, OXL::Size size) {
  return image.type == type && SameSize(image.size, size) && image.pixels;
}

// per_pixel is 1 for depth and confidence and 2 for correspondence, so the same object type serves
// all three.
bool ValuesFit(const data::ValueMapObject& map, OXL::Size size, std::size_t per_pixel) {
  return SameSize(map.size, size) &&
         map.values.size() == static_cast<std::size_t>(size.width) * size.height * per_pixel;
}

// Turns a failed allocation into the library's error and a null pointer, so that the exception
// does not leave the capture call.
std::shared_ptr<data::ValueMapObject> NewResultValues(OXL::Size size, std::size_t per_pixel, const char* call) {
  try {
    auto map = std::make_shared<data::ValueMapObject>();
    map->size = size;
    core::ResizeLarge(map->values, static_cast<std::size_t>(size.width) * size.height * per_pixel);
    return map;
  } catch (const std::bad_alloc&) {
    return core::Fail(std::shared_ptr<data::ValueMapObject>(), core::kOutOfMemory,
                      std::string(call) + ": out of memory for a " + std::to_string(size.width) + "x" +
                          std::to_string(size.height) + " map");
  }
}

// The object a result goes into: `current` when it fits, else a kept object
// that fits, else `make()` (kept from then on). Null when `make` fails (its
// error set). `lock` is the unit's mutex, or null when the caller holds it.
template <typename Object, typename Fits, typename Make>
std::shared_ptr<Object> ResultObjectFor(std::mutex* lock, const std::shared_ptr<Object>& current,
                                        KeptObjects<Object>& kept,
                                  Fits&& fits, Make&& make) {
  // Trying the current object first keeps both memory and handle stable over repeated captures
  // with unchanged size and type. It is then overwritten in place, so a reader who wants the old
  // values has to copy them beforehand.
  if (current && fits(*current)) return current;
  {
    // A default-constructed unique_lock owns nothing, which is how the null case skips locking.
    // Locking again when the caller already holds the mutex would deadlock, since std::mutex is
    // not recursive.
    std::unique_lock guard = lock ? std::unique_lock(*lock) : std::unique_lock<std::mutex>();
    if (auto object = kept.Find(fits)) return object;
  }
  // Runs with the guard above released, so a large allocation does not hold up other users of
  // unit.mutex when this function does the locking. unit.work, held by the capture, keeps another
  // render from interfering in between.
  std::shared_ptr<Object> object = make();
  if (!object) return nullptr;
  std::unique_lock guard = lock ? std::unique_lock(*lock) : std::unique_lock<std::mutex>();
  kept.Keep(object);
  return object;
}

// Names `object` by the unit's result handle (unit.mutex held): nothing to do
// when the handle names it already; otherwise the object is registered under
// a new handle, which replaces the old one.
template <typename Handle, typename Object>
bool PublishResult(Handle& handle, const std::shared_ptr<Object>& object,
                   std::shared_ptr<Object> (*find)(const Handle&),
             Handle (*add)(std::shared_ptr<Object>), void (*remove)(const Handle&)) {
  // A null object counts as success and leaves the handle as it is. A capture without a
  // correspondence map or without an image for a slot therefore keeps the earlier result published
  // there.
  if (!object || find(handle) == object) return true;
  // The new object is registered before the old handle is removed. If registration fails, which a
  // zero id shows, the handle still names the previous result.
  const Handle fresh = add(object);
  if (core::IdOf(fresh).IsZero()) return false;
  remove(handle);
  handle = fresh;
  return true;
}

// Copies one image into the unit's result slot. unit.mutex must be held: a null lock is passed on
// below for that reason.
bool PutImage(OXL::Image& handle, KeptObjects<data::ImageObject>& kept, const std::vector<std::uint8_t>& pixels,
              OXL::Size size, int channels, const char* call) {
  const auto type = channels == 3 ? OXL::ImageType::BGR8 : OXL::ImageType::Mono8;
  const std::size_t bytes = static_cast<std::size_t>(size.width) * size.height * channels;
  // Tested before the copy, because the destination is sized from `size` and the memcpy trusts
  // this byte count.
  if (pixels.size() != bytes)
    return core::Fail(false, core::kInternal, std::string(call) + ": the camera delivered an image of the wrong size");
  auto image = ResultObjectFor<data::ImageObject>(
      nullptr, data::FindImage(handle), kept, [&](const data::ImageObject& i) { return ImageFits(i, type, size); },
      [&] { return data::NewImage(type, size, call); });
  if (!image) return false;
  std::memcpy(image->pixels, pixels.data(), bytes);
  return PublishResult(handle, image, &data::FindImage, &data::AddImage, &data::RemoveImage);
}

// Copies a line scan's points into its result map, with unit.mutex held. Empty normals select the
// points-only type, so a scan without normals after one with them gets another object and thus
// another handle.
bool PutPointMap(OXL::PointMap& handle, KeptObjects<data::PointMapObject>& kept, OXL::Size size,
                 const std::vector<double>& points, const std::vector<double>& normals, const char* call) {
  const auto type = normals.empty() ? OXL::PointMapType::PointsOnly : OXL::PointMapType::PointsNormals;
  const std::size_t count = static_cast<std::size_t>(size.width) * size.height * 3;
  // Both inputs must match before anything is copied: 640 x 480 pixels need 921600 values for the
  // points and, if there are any, as many for the normals.
  if (points.size() != count || (!normals.empty() && normals.size() != count))
    return core::Fail(false, core::kInternal, std::string(call) + ": the camera delivered a point map of the wrong size");
  auto map = ResultObjectFor<data::PointMapObject>(
      nullptr, data::FindPointMap(handle), kept,
      [&](const data::PointMapObject& m) { return PointMapFits(m, type, size); },
      [&] { return data::NewPointMap(type, size, call); });
  if (!map) return false;
  std::copy(points.begin(), points.end(), map->points);
  std::copy(normals.begin(), normals.end(), map->normals.begin());
  return PublishResult(handle, map, &data::FindPointMap, &data::AddPointMap, &data::RemovePointMap);
}

// ------------------------------------------------------------ 3D captures

// A result object a capture renders into (see ResultObjectFor), registered when
// the capture is published.
template <typename Object>
struct Slot {
  // Null when the capture renders nothing into this slot.
  std::shared_ptr<Object> object;
};

// The shared pointers keep the buffers alive for the whole render, even if a handle is removed
// from the registry meanwhile. The raw pointers in the render target depend on that.
struct Destinations {
  Slot<data::PointMapObject> points;
  Slot<data::ValueMapObject> depth, confidence, correspondence;
  Slot<data::ImageObject> images[2];  // by result slot
};

// The objects a capture renders into, and the unit's white balance as the
// gains of its colour images (unit.work held; takes unit.mutex briefly).
// False with the error set when a new object cannot be had.
bool PrepareDestinations(UnitBase& unit, const camera::RenderSettings& s, const std::vector<int>& image_cameras,
                         bool correspondence, Destinations& d, float (&image_gains)[3], const char* call) {
  const OXL::Size size = unit.resolution;
  const int channels = Channels(unit);
  std::shared_ptr<data::PointMapObject> points;
  std::shared_ptr<data::ValueMapObject> depth, confidence, corr;
  std::shared_ptr<data::ImageObject> images[2];
  {
    // Just the lookups happen under this lock. It has to be released before ResultObjectFor runs,
    // because that locks unit.mutex itself.
    std::lock_guard lock(unit.mutex);
    Results& r = unit.results;
    points = data::FindPointMap(r.points);
    depth = data::FindDepthMap(r.depth);
    confidence = data::FindConfidenceMap(r.confidence);
    if (correspondence) corr = data::FindCorrespondMap(r.correspondence);
    for (int cam : image_cameras)
      if (const int slot = SlotOf(unit, cam); slot >= 0) images[slot] = data::FindImage(r.images[slot]);
    // Copied before the render starts, so a balance changed during the capture affects the next
    // capture and not part of this one.
    BgrGains(unit.balance, image_gains);
  }
  Results& r = unit.results;  // the kept objects, under unit.mutex inside ResultObjectFor
  const auto type = s.calc_normals ? OXL::PointMapType::PointsNormals : OXL::PointMapType::PointsOnly;
  d.points.object = ResultObjectFor<data::PointMapObject>(
      &unit.mutex, points, r.kept_points, [&](const data::PointMapObject& m) { return PointMapFits(m, type, size); },
      [&] { return data::NewPointMap(type, size, call); });
  if (!d.points.object) return false;
  // Wraps the choice of a value map so that the three maps differ in their current object, their
  // kept list and their values per pixel. False means that allocation failed and the error is set.
  const auto values = [&](Slot<data::ValueMapObject>& slot, const std::shared_ptr<data::ValueMapObject>& current,
                          KeptObjects<data::ValueMapObject>& kept, std::size_t per_pixel) {
    slot.object = ResultObjectFor<data::ValueMapObject>(
        &unit.mutex, current, kept, [&](const data::ValueMapObject& m) { return ValuesFit(m, size, per_pixel); },
        [&] { return NewResultValues(size, per_pixel, call); });
    return slot.object != nullptr;
  };
  if (!values(d.depth, depth, r.kept_depth, 1) || !values(d.confidence, confidence, r.kept_confidence, 1)) return false;
  // A correspondence map holds two values per pixel: 640 x 480 pixels need 614400.
  if (correspondence && !values(d.correspondence, corr, r.kept_correspondence, 2)) return false;
  const auto image_type = channels == 3 ? OXL::ImageType::BGR8 : OXL::ImageType::Mono8;
  for (int cam : image_cameras) {
    const int slot = SlotOf(unit, cam);
    // A camera may deliver an image that the unit has no place for; it is skipped here and gets a
    // null pointer in the render target.
    if (slot < 0) continue;
    const OXL::Size cam_size = SizeOfCamera(unit, cam);
    d.images[slot].object = ResultObjectFor<data::ImageObject>(
        &unit.mutex, images[slot], r.kept_images[slot],
        [&](const data::ImageObject& i) { return ImageFits(i, image_type, cam_size); },
        [&] { return data::NewImage(image_type, cam_size, call); });
    if (!d.images[slot].object) return false;
  }
  return true;
}

// Registers what a capture rendered as the unit's results (unit.mutex held).
bool PublishCapture(UnitBase& unit, const Destinations& d, const char* call) {
  // Publishing stops at the first failure. Results registered before it stay published, so after
  // an error the handles can belong to different captures.
  Results& r = unit.results;
  bool ok = PublishResult(r.points, d.points.object, &data::FindPointMap, &data::AddPointMap, &data::RemovePointMap) &&
            PublishResult(r.depth, d.depth.object, &data::FindDepthMap, &data::AddDepthMap, &data::RemoveDepthMap) &&
            PublishResult(r.confidence, d.confidence.object, &data::FindConfidenceMap, &data::AddConfidenceMap,
                    &data::RemoveConfidenceMap) &&
            PublishResult(r.correspondence, d.correspondence.object, &data::FindCorrespondMap, &data::AddCorrespondMap,
                    &data::RemoveCorrespondMap);
  for (int slot = 0; ok && slot < 2; ++slot)
    ok = PublishResult(r.images[slot], d.images[slot].object, &data::FindImage, &data::AddImage, &data::RemoveImage);
  return ok || core::Fail(false, core::kInternal, std::string(call) + ": cannot keep the results");
}

// ------------------------------------------------------------ image statistics

OXL::ROI Clip(OXL::ROI roi, OXL::Size size) {
  // Any other region is returned unchanged. The pixel loops rely on PrepareRender having refused a
  // region that leaves the image; this function does not cut it down.
  if (IsWholeImage(roi)) return {0, 0, size.width, size.height};
  return roi;
}

// Grey level (brightest channel) at the given fraction of the region's pixels.
double Percentile(const std::vector<std::uint8_t>& image, int channels, OXL::Size size, OXL::ROI roi, double q) {
  // Counts the pixels per grey level, then walks up from black until enough of them are covered.
  // No sorting is needed, since a byte has just 256 levels.
  roi = Clip(roi, size);
  std::array<std::uint64_t, 256> histogram{};
  std::uint64_t total = 0;
  for (int v = roi.y; v < roi.y + roi.height; ++v)
    for (int u = roi.x; u < roi.x + roi.width; ++u) {
      // Rows follow each other without padding. At width 640 with 3 channels, pixel u = 5 in row v
      // = 2 starts at byte (1280 + 5) * 3 = 3855.
      const std::uint8_t* p = &image[(static_cast<std::size_t>(v) * size.width + u) * channels];
      std::uint8_t level = p[0];
      for (int c = 1; c < channels; ++c) level = std::max(level, p[c]);
      ++histogram[level];
      ++total;
    }
  if (total == 0) return 0.0;
  // For q = 0.98 and 1000 pixels, 980 are wanted: the result is the lowest level that at least 980
  // pixels do not exceed, so up to 20 brighter pixels, such as glints, have no say.
  const auto wanted = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
  std::uint64_t seen = 0;
  for (int level = 0; level < 256; ++level) {
    seen += histogram[static_cast<std::size_t>(level)];
    if (seen >= wanted) return level;
  }
  return 255.0;
}

// Takes the list by value because nth_element reorders it. q is limited to 0 .. 1, and the
// position is rounded down with no interpolation: for {4, 1, 3, 2} and q = 0.5, k is 1 (from 1.5)
// and the result is 2.
double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return kNaN;
  const auto k = static_cast<std::size_t>(std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// A quick render of the unit's reference camera: no noise, gamma 1.
std::vector<std::uint8_t> QuickImage(const UnitBase& unit, camera::RenderSettings s, double exposure_ms,
                                     double gain_db, int brightness, bool projector) {
  // The settings are a copy, so the changes stay here. Even a trial for the 3D exposure is
  // rendered as a 2D image, with the 3D values put in the 2D fields. Gamma 1 keeps grey levels
  // proportional to light, which the callers' arithmetic needs.
  s.noise_scale = 0.0;
  s.projector_for_2d = projector;
  s.exposure_2d.exposure_ms = exposure_ms;
  s.exposure_2d.gain_db = gain_db;
  s.exposure_2d.gamma = 1.0;
  s.exposure_2d.brightness = std::clamp(brightness, 1, 240);
  s.exposure_2d.scan_times = 1;
  return camera::Render2D(unit.scene, RigNow(unit), s, unit.camera_index, &unit.render_cache);
}

// The checks shared by the calls that render: ready, region, then the work lock.
Check PrepareRender(UnitBase& unit, const OXL::ROI* roi) {
  // No lock is held on return; the callers take unit.work themselves afterwards. A null region
  // means that the call does not use one.
  if (auto p = Ready(unit, true)) return p;
  if (roi)
    if (auto problem = RoiProblem(*roi, RoiRangeFor(unit.resolution))) return Invalid("roi: " + *problem);
  return std::nullopt;
}

// ------------------------------------------------------------ line scan (unit.work held)

void AdvanceScan(X2Unit& unit) {
  // Brings the scan up to the present moment. No thread runs between reads: a reader who comes
  // late renders all bands that fell due since the last call. Bands already done are not rendered
  // again.
  LineScan& scan = unit.scan;
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - scan.start).count();
  // With 150 bands in 2000 ms, 500 ms after the start 37 bands are due (37.5 rounded down). Once
  // the scan time is over the clamp holds the count at the total.
  const int due = std::clamp(static_cast<int>(std::floor(elapsed / scan.scan_time_ms * scan.bands_total)), 0,
                             scan.bands_total);
  const int w = unit.resolution.width, h = unit.resolution.height;
  for (int k = scan.bands_done; k < due; ++k) {
    // Band k shows the strip of the scene whose centre lies (k + 0.5) bands
    // below the top of the field; the sweep brings it under the line.
    const double offset_rows = (k + 0.5) * scan.band_rows - 0.5 * h;
    // For 1200 rows in bands of 8, band 0 lies 4 - 600 = -596 rows from the middle and band 75
    // lies 604 - 600 = +4 rows from it.
    camera::RenderSettings s = scan.settings;
    // The seed depends on the band number and not on when the band is read, so each band has its
    // own noise and the noise does not change with how often the scan is polled.
    s.seed = scan.settings.seed + static_cast<std::uint64_t>(k);
    // step_mm is used per row: at a middle distance of 1000 mm and fy = 2000 it is 0.5 mm, so an
    // offset of -596 rows is passed on as +298 mm.
    camera::Frame f = camera::RenderLineScanBand(unit.scene, RigNow(unit), s, -offset_rows * scan.step_mm, scan.band_rows);
    // The last band may reach beyond the image. With 1204 rows, band 150 starts at row 1200 and
    // just 4 of its 8 rows are copied; copying all would write past the end of the buffer.
    const int rows = std::min(f.height, h - k * scan.band_rows);
    // A band skipped here keeps the NaN values it was given at the start of the scan, and it is
    // still counted as done.
    if (f.width != w || rows <= 0) continue;
    const std::size_t first = static_cast<std::size_t>(k) * scan.band_rows * w * 3;
    const std::size_t count = static_cast<std::size_t>(rows) * w * 3;
    std::copy_n(f.points.begin(), count, scan.points.begin() + static_cast<std::ptrdiff_t>(first));
    if (!scan.normals.empty() && f.normals.size() >= count)
      std::copy_n(f.normals.begin(), count, scan.normals.begin() + static_cast<std::ptrdiff_t>(first));
  }
  // Taking the larger value keeps the count from going back, so a finished band stays finished.
  scan.bands_done = std::max(scan.bands_done, due);
}

Check ScanReadable(X2Unit& unit) {
  // A lighter test than Ready, for the calls that work on a running scan: it neither refuses
  // because a scan is running nor asks about the protective cover.
  std::lock_guard lock(unit.mutex);
  if (unit.ended) return Problem{core::kInvalidHandle, "the unit was destroyed"};
  if (!unit.open) return Problem{core::kDeviceState, "the unit is not open (call Open first)"};
  return std::nullopt;
}

}  // namespace

// Changes the pixels in place. They must be BGR triples, and `bytes` counts bytes, not pixels.
void ApplyBalance(const float (&balance)[3], std::uint8_t* pixels, std::size_t bytes) {
  float gains[3];
  BgrGains(balance, gains);
  camera::BalanceBgr(gains, pixels, bytes);
}

// ------------------------------------------------------------ interface

bool Report(const Problem& problem, const char* call) {
  // The result is false in every case, so a caller can write `return Report(...)`. Functions that
  // return something else use the comma operator, as in `return Report(...), std::nullopt`.
  core::SetError(problem.code, std::string(call) + ": " + problem.message);
  return false;
}

namespace {
Purpose PurposeOf(OptionUse use) {
  switch (use) {
    case OptionUse::Capture2D: return Purpose::Capture2D;
    case OptionUse::Stored: return Purpose::Stored;
    // Falling back to Capture picks the strictest checks. The LineScan purpose cannot be reached
    // from here; CheckLineScanOptions names it directly.
    default: return Purpose::Capture;
  }
}
}  // namespace

Check CheckOptions(const UnitBase& unit, const OXL::X1::CaptureOptions& options, OptionUse use) {
  return CheckOptionsFor(unit, options, PurposeOf(use));
}

Check CheckOptions(const UnitBase& unit, const OXL::X2::CaptureOptions& options, OptionUse use) {
  return CheckOptionsFor(unit, options, PurposeOf(use));
}

// Runs the X2 checks without the capture mode, then those of the line scanner's own fields.
Check CheckLineScanOptions(const UnitBase& unit, const OXL::X2::CaptureOptions& o) {
  if (auto c = CheckOptionsFor(unit, o, Purpose::LineScan)) return c;
  if (auto c = Range("line_scanner_scan_time_ms", o.line_scanner_scan_time_ms, kLineScanTimeMinMs, kLineScanTimeMaxMs,
                     " ms"))
    return c;
  if (auto c = Range("line_scanner_exposure_time_us", o.line_scanner_exposure_time_us, 10, 100000, " us")) return c;
  if (auto c = Range("line_scanner_min_distance", o.line_scanner_min_distance, 0, 100000, " mm")) return c;
  if (auto c = Range("line_scanner_max_distance", o.line_scanner_max_distance, 0, 100000, " mm")) return c;
  // A maximum of 0 sets no limit, in line with StartLineScan, which applies a distance only when
  // it is above 0. So 500 to 0 passes, while 500 to 500 is refused because nothing would lie
  // between.
  if (o.line_scanner_max_distance > 0 && o.line_scanner_min_distance >= o.line_scanner_max_distance)
    return Invalid("line_scanner_min_distance (" + std::to_string(o.line_scanner_min_distance) +
                   ") must be below line_scanner_max_distance (" + std::to_string(o.line_scanner_max_distance) + ")");
  if (auto c = Range("line_scanner_brightness_threshold", o.line_scanner_brightness_threshold, 0, 255)) return c;
  return std::nullopt;
}

// Refuses NaN and infinity in any of the 16 entries. The matrix need not be a rigid motion; that
// is not tested.
template <typename Transform>
Check CheckMatrix(const Transform& t) {
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(t.transform[i]))
      return Invalid("transform[" + std::to_string(i) + "] is " + Num(t.transform[i]) + "; it must be finite");
  return std::nullopt;
}

Check CheckTransform(const UnitBase&, const OXL::X1::CustomTransformOptions& t) {
  // Testing the upper end alone relies on the enumerators following each other without gaps up to
  // CaliBoard.
  if (t.coordinate_select > OXL::X1::CustomTransformOptions::CoordinateSelect_CaliBoard)
    return Invalid("coordinate_select is " + std::to_string(t.coordinate_select) +
                   "; it must be Disabled, Camera or CaliBoard");
  return CheckMatrix(t);
}

Check CheckTransform(const UnitBase& unit, const OXL::X2::CustomTransformOptions& t) {
  using T = OXL::X2::CustomTransformOptions;
  if (t.coordinate_select > T::CoordinateSelect_CameraExtra)
    return Invalid("coordinate_select is " + std::to_string(t.coordinate_select) +
                   "; it must be Disabled, CameraLeft, CameraRight, CaliBoard or CameraExtra");
  // The extra camera is the third of the rig, so two cameras are not enough. This is reported as
  // unsupported and not as an invalid argument, since the value itself is legal.
  if (t.coordinate_select == T::CoordinateSelect_CameraExtra && unit.rig.CameraCount() < 3)
    return Problem{core::kNotSupported, "coordinate_select CameraExtra: the device has no extra camera"};
  return CheckMatrix(t);
}

namespace {
// The 16 values are read row by row, so entries 3, 7 and 11 hold the translation. Eigen stores a
// Matrix4d by columns, which makes the explicit RowMajor necessary: without it the matrix would
// arrive transposed.
Eigen::Matrix4d MatrixOf(const double (&m)[16]) {
  return Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(m);
}

// The device's optical model beyond the rig: whether 2D images are
// anti-aliased, and its systematic scale error (camera_model "scale_error"): the
// points are scaled about the reference camera's centre before they reach
// the output frame, so that they stay on their pixel rays.
// The device file has checked its range (0.9 .. 1.1).
double ScaleErrorOf(const UnitBase& unit) {
  const nlohmann::json& model = unit.device->description.camera_model;
  if (!model.is_object()) return 1.0;
  const auto it = model.find("scale_error");
  // A missing entry or one that is not a number gives 1.0, which ComposeScaleError takes as "no
  // error".
  return it != model.end() && it->is_number() ? it->get<double>() : 1.0;
}

// Whether the device's 2D images integrate each edge pixel's light over
// several rays (camera_model "antialias_2d"; off by default).
bool AntialiasOf(const UnitBase& unit) {
  const nlohmann::json& model = unit.device->description.camera_model;
  if (!model.is_object()) return false;
  const auto it = model.find("antialias_2d");
  return it != model.end() && it->is_boolean() && it->get<bool>();
}

// Has to run last in Compose: it multiplies onto the finished custom_transform and reads the
// coordinate and reference cameras chosen before.
void ComposeScaleError(const UnitBase& unit, camera::RenderSettings& s) {
  s.antialias_2d = AntialiasOf(unit);
  const double k = ScaleErrorOf(unit);
  const int cams = unit.rig.CameraCount();
  // An exact 1.0 returns early, so a device without scale error keeps its matrix bit for bit.
  if (k == 1.0 || cams < 1) return;
  const int ref = std::clamp(s.reference_camera, 0, cams - 1);
  // A negative coordinate camera stands for the reference camera's frame; out_from_ref is then the
  // identity up to rounding.
  const int coord = s.coordinate_camera < 0 ? ref : std::clamp(s.coordinate_camera, 0, cams - 1);
  const Eigen::Isometry3d out_from_ref = unit.rig.cameras[static_cast<std::size_t>(coord)].world_from_camera.inverse() *
                                         unit.rig.cameras[static_cast<std::size_t>(ref)].world_from_camera;
  Eigen::Matrix4d scale = Eigen::Matrix4d::Identity();
  scale.topLeftCorner<3, 3>() *= k;
  // Read from right to left: the point goes from the output frame to the reference camera, is
  // scaled about that camera's centre, goes back, and then gets the custom transform. With k =
  // 1.01 the point (100, 0, 1000) becomes (101, 0, 1010); x / z stays 0.1, so it stays on the same
  // pixel.
  s.custom_transform = s.custom_transform * out_from_ref.matrix() * scale * out_from_ref.inverse().matrix();
}
}  // namespace

camera::RenderSettings Compose(const UnitBase& unit, const OXL::X1::CaptureOptions& o,
                               const OXL::X1::CustomTransformOptions& t) {
  camera::RenderSettings s = camera::SettingsFromOptions(o, unit.camera_index);
  const Eigen::Isometry3d& world_from_camera =
      unit.rig.cameras[static_cast<std::size_t>(unit.camera_index)].world_from_camera;
  // Leaves the points in the reference camera's frame; any other frame is reached through
  // custom_transform below.
  s.coordinate_camera = -1;
  switch (t.coordinate_select) {
    case OXL::X1::CustomTransformOptions::CoordinateSelect_Camera:
      s.custom_transform = MatrixOf(t.transform);
      break;
    case OXL::X1::CustomTransformOptions::CoordinateSelect_CaliBoard:
      // The points go from the camera to the world frame first, and the caller's matrix then acts
      // on world coordinates. The order of the factors matters.
      s.custom_transform = MatrixOf(t.transform) * world_from_camera.matrix();
      break;
    default:
      // Without a custom transformation the points are in the camera's frame,
      // or with transform_to_camera false in the projector's.
      s.custom_transform = o.transform_to_camera
                               ? Eigen::Matrix4d::Identity()
                               : Eigen::Matrix4d((unit.rig.projector.world_from_projector.inverse() * world_from_camera).matrix());
  }
  ComposeScaleError(unit, s);
  return s;
}

camera::RenderSettings Compose(const UnitBase& unit, const OXL::X2::CaptureOptions& o,
                               const OXL::X2::CustomTransformOptions& t) {
  using T = OXL::X2::CustomTransformOptions;
  camera::RenderSettings s = camera::SettingsFromOptions(o);
  s.reference_camera = 0;
  // The default choice of frame, which CameraLeft, CameraRight and CaliBoard below replace. The
  // reference camera stays camera 0 whichever frame the points are given in.
  s.coordinate_camera = o.transform_to_camera == OXL::CameraID_Right ? 1 : 0;
  s.custom_transform = Eigen::Matrix4d::Identity();
  switch (t.coordinate_select) {
    case T::CoordinateSelect_CameraLeft:
      s.coordinate_camera = 0;
      s.custom_transform = MatrixOf(t.transform);
      break;
    case T::CoordinateSelect_CameraRight:
      s.coordinate_camera = 1;
      s.custom_transform = MatrixOf(t.transform);
      break;
    case T::CoordinateSelect_CaliBoard:
      // world_from_camera of camera 0 is applied below, so the points must come in camera 0's
      // frame, even if the options asked for the right camera.
      s.coordinate_camera = 0;
      s.custom_transform = MatrixOf(t.transform) * unit.rig.cameras[0].world_from_camera.matrix();
      break;
    default: break;
  }
  ComposeScaleError(unit, s);
  return s;
}

// Says whether the unit can capture now; `light` adds the test of the protective cover. The state
// is read under a short lock and can change as soon as this returns, which is why captures ask
// again once they hold unit.work.
Check Ready(UnitBase& unit, bool light) {
  {
    std::lock_guard lock(unit.mutex);
    if (unit.ended) return Problem{core::kInvalidHandle, "the unit was destroyed"};
    if (!unit.open) return Problem{core::kDeviceState, "the unit is not open (call Open first)"};
    if (unit.scanning)
      return Problem{core::kDeviceState, "a fixed line scan is running (call StopFixedLineScan first)"};
  }
  // A device without a cover has no cover object and passes. Opening and closing count as not
  // open.
  if (light && unit.side->cover) {
    const auto status = unit.side->cover->Status();
    if (status != OXL::ProtectiveCoverStatus_Open)
      return Problem{core::kDeviceState,
                     std::string("the protective cover is ") + CoverText(status) + "; open it before capturing"};
  }
  return std::nullopt;
}

// Runs a whole 3D capture and blocks for its simulated duration. The settings are taken by value,
// since the seed and two flags are set here and the result is stored for SaveEncodedImages.
bool Capture3D(UnitBase& unit, camera::RenderSettings settings, const char* call) {
  if (auto p = Ready(unit, true)) return Report(*p, call);
  std::lock_guard work(unit.work);
  // The wait for unit.work can last as long as another capture. Meanwhile the unit may have been
  // closed or destroyed, a line scan started or the cover shut, so the answer from before the wait
  // no longer counts.
  if (auto p = Ready(unit, true)) return Report(*p, call);
  // Drawn after unit.work is taken, so the numbers follow the order in which the captures really
  // run, and a capture refused above uses none up.
  settings.seed = NextSeed(unit);
  settings.enable_3d = true;
  settings.keep_pattern_data = false;  // made from the settings when the encoded images are saved
  const auto start = Clock::now();
  const std::vector<int> image_cameras = camera::ImageCameras(unit.rig, settings);
  const bool correspondence = camera::RendersCorrespondence(unit.rig, settings);
  // The render writes straight into the result objects (in place when they
  // fit), sparing a copy of every map.
  Destinations d;
  camera::FrameTarget target;  // with the unit's white balance for colour images
  if (!PrepareDestinations(unit, settings, image_cameras, correspondence, d, target.image_gains, call)) return false;
  target.points = d.points.object->points;
  // A null pointer stands for a map this capture does not produce.
  target.normals = settings.calc_normals ? d.points.object->normals.data() : nullptr;
  target.depth = d.depth.object->values.data();
  target.confidence = d.confidence.object->values.data();
  target.correspondence = correspondence ? d.correspondence.object->values.data() : nullptr;
  // One entry per rig camera. Those without an image or without a result slot stay null.
  target.images.assign(unit.rig.cameras.size(), nullptr);
  for (int cam : image_cameras)
    if (const int slot = SlotOf(unit, cam); slot >= 0) target.images[static_cast<std::size_t>(cam)] = d.images[slot].object->pixels;
  const auto& replay = unit.device->description.replay;
  // Read once, before Heat below warms the unit, and stored with the results, so the pattern
  // images can later be made with the rig exactly as it stood in this capture.
  const double rise = WarmupRise(unit);
  const camera::RenderSummary done =
      replay ? replay->Serve(ReplayIndex(unit), unit.rig, settings, target)
             : camera::RenderInto(unit.scene, RigAt(unit, rise), settings, &unit.render_cache, target);
  // The buffers were sized from unit.resolution, so any other size means that they do not hold a
  // usable result. Nothing is published then, though objects reused in place may already have been
  // written to.
  if (!done.ok || done.width != unit.resolution.width || done.height != unit.resolution.height)
    return core::Fail(false, core::kInternal, std::string(call) + ": the virtual camera could not render the scene");
  SimulateTime(unit, camera::CaptureTimeFactor(settings), start);
  Heat(unit, Work3D(settings));
  Observe(unit);
  // Taken after the sleep, so that other calls can read or even end the unit while the capture is
  // under way.
  std::lock_guard lock(unit.mutex);
  // Without this test a unit ended during the render or the sleep would still have results
  // registered for it.
  if (unit.ended) return core::Fail(false, core::kInvalidHandle, std::string(call) + ": the unit was destroyed during the capture");
  if (!PublishCapture(unit, d, call)) return false;
  Results& r = unit.results;
  // Kept with the seed, so SaveEncodedImages can make the pattern images again from these settings
  // instead of holding them in memory.
  r.pattern_settings = settings;
  r.pattern_warmup_rise = rise;
  r.pattern_cameras.clear();
  const int ref = std::clamp(settings.reference_camera, 0, unit.rig.CameraCount() - 1);
  // The reference camera comes first and the others follow in the order of image_cameras, without
  // a repeat: reference 1 with cameras {0, 1} gives {1, 0}. The pages of the saved TIFF follow
  // this order.
  if (SlotOf(unit, ref) >= 0) r.pattern_cameras.push_back(ref);
  for (int cam : image_cameras)
    if (cam != ref && SlotOf(unit, cam) >= 0) r.pattern_cameras.push_back(cam);
  return true;
}

// Takes one image per listed camera. They are rendered into separate buffers first and published
// together at the end, so a failed render of the second camera leaves the first camera's old image
// in place.
bool Capture2D(UnitBase& unit, camera::RenderSettings settings, const std::vector<int>& cameras, const char* call) {
  if (auto p = Ready(unit, true)) return Report(*p, call);
  std::lock_guard work(unit.work);
  if (auto p = Ready(unit, true)) return Report(*p, call);
  settings.seed = NextSeed(unit);
  const auto start = Clock::now();
  std::vector<std::vector<std::uint8_t>> images;
  const auto& replay = unit.device->description.replay;
  // Fetched once before the loop, so that all images of this capture come from the same recording.
  const std::size_t replay_index = replay ? ReplayIndex(unit) : 0;
  for (int cam : cameras) {
    images.push_back(replay ? replay->Image(replay_index, unit.rig, settings, cam)
                            : camera::Render2D(unit.scene, RigNow(unit), settings, cam, &unit.render_cache));
    if (images.back().empty())
      return core::Fail(false, core::kInternal, std::string(call) + ": the virtual camera could not render the image");
  }
  // Each image costs a tenth of a full capture: with 400 ms per capture, two cameras take 80 ms at
  // full bandwidth.
  SimulateTime(unit, 0.1 * static_cast<double>(cameras.size()), start);
  // With the projector on, brightness 120 adds 0.1 * 120 / 240 = 0.05; with it off a small fixed
  // amount of 0.02 is added.
  Heat(unit, settings.projector_for_2d ? 0.1 * settings.exposure_2d.brightness / 240.0 : 0.02);
  Observe(unit);
  std::lock_guard lock(unit.mutex);
  if (unit.ended) return core::Fail(false, core::kInvalidHandle, std::string(call) + ": the unit was destroyed during the capture");
  const int channels = Channels(unit);
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const int slot = SlotOf(unit, cameras[i]);
    // The image of a camera without a slot was rendered and is dropped here.
    if (slot < 0) continue;
    // The balance is applied now, under unit.mutex, and not during the render as in Capture3D. The
    // buffer is moved, so images[i] must not be used afterwards.
    if (!PutImage(unit.results.images[slot], unit.results.kept_images[slot],
                  Balanced(unit, std::move(images[i]), channels),
                  SizeOfCamera(unit, cameras[i]), channels, call))
      return false;
  }
  return true;
}

// Works in two stages: it darkens until the bright part of the region is no longer clipped, then
// scales from that one valid reading to the target level. Nothing in the unit's options is
// changed; the caller gets a proposal.
std::optional<ExposureProposal> ProposeExposure(UnitBase& unit, camera::RenderSettings s, OXL::ROI roi, bool for_3d,
                                                const char* call) {
  if (auto p = PrepareRender(unit, &roi)) return Report(*p, call), std::nullopt;
  std::lock_guard work(unit.work);
  const camera::Exposure start = for_3d ? s.exposure_3d : s.exposure_2d;
  const bool projector = for_3d || s.projector_for_2d;
  double exposure = start.exposure_ms;
  double gain = start.gain_db;
  int brightness = start.brightness;
  double level = 0.0;
  // Render; while the brightest part is overexposed, darken and render again.
  for (int round = 0; round < 12; ++round) {
    // A clipped level says just "too bright" and not by how much, so the scaling below needs a
    // reading under the saturation limit. The 98 percent mark ignores small glints.
    level = Percentile(QuickImage(unit, s, exposure, gain, brightness, projector), Channels(unit), unit.resolution,
                       roi, 0.98);
    if (level < kSaturated) break;
    // Gain goes first, since it adds noise but no light, then exposure, then brightness. A step of
    // 12 dB is a factor of about 4, like the divisions by 4 below: a gain of 18 goes to 6 and then
    // to 0. When nothing is left to lower, the loop ends with the level as it is.
    if (gain > 0.0) gain = std::max(0.0, gain - 12.0);
    else if (exposure > kExposureMinMs) exposure = std::max<double>(kExposureMinMs, exposure / 4.0);
    else if (projector && brightness > 1) brightness = std::max(1, brightness / 4);
    else break;
  }
  Heat(unit, 0.02);
  // The grey level is proportional to exposure x amplification x brightness.
  const double amplification = exposure * std::pow(10.0, gain / 20.0) * kTargetLevel / std::max(level, 0.5);
  ExposureProposal out{};
  // amplification is the exposure in milliseconds that would reach the target level at gain 0 and
  // the current brightness: 10 ms at 0 dB with level 90 gives 10 * 180 / 90 = 20. The floor of 0.5
  // for the level keeps a black image from dividing by zero.
  const double e = std::clamp(amplification, static_cast<double>(kExposureMinMs), static_cast<double>(kExposureMaxMs));
  out.exposure_ms = std::clamp(static_cast<int>(std::lround(e)), kExposureMinMs, kExposureMaxMs);
  // Gain supplies what exposure cannot. If the longest exposure were 100 ms and 200 were needed,
  // the gain would be 20 * log10(2), about 6 dB. The lower clamp stops the rounding of the
  // exposure from giving a slightly negative gain.
  out.gain_db = static_cast<float>(std::clamp(20.0 * std::log10(amplification / out.exposure_ms), 0.0,
                                              static_cast<double>(kGainMax)));
  out.brightness = brightness;
  // Even the shortest exposure would be too bright, so the projector is dimmed in proportion: half
  // the minimum exposure gives half the brightness.
  if (projector && amplification < kExposureMinMs)
    out.brightness = std::clamp(static_cast<int>(std::lround(brightness * amplification / kExposureMinMs)), 1, 240);
  return out;
}

// Measures how bright each lit pixel is from two trial images, then picks exposures for the bright
// and the dark end of the region. Gain stays at 0 and the brightness is the caller's.
std::optional<HdrProposal> ProposeHdr(UnitBase& unit, camera::RenderSettings s, OXL::ROI roi, const char* call) {
  if (auto p = PrepareRender(unit, &roi)) return Report(*p, call), std::nullopt;
  std::lock_guard work(unit.work);
  const int brightness = s.exposure_3d.brightness;
  // The short image is meant for pixels that clip in the long one, and the long image for those
  // too dark in the short one.
  const auto lo = QuickImage(unit, s, kExposureMinMs, 0.0, brightness, true);
  const auto hi = QuickImage(unit, s, kExposureMaxMs, 0.0, brightness, true);
  Heat(unit, 0.05);
  const int channels = Channels(unit);
  const OXL::ROI r = Clip(roi, unit.resolution);
  std::vector<double> radiance;  // grey levels per millisecond
  for (int v = r.y; v < r.y + r.height; ++v)
    for (int u = r.x; u < r.x + r.width; ++u) {
      const std::size_t i = (static_cast<std::size_t>(v) * unit.resolution.width + u) * channels;
      int l = lo[i], h = hi[i];
      for (int c = 1; c < channels; ++c) {
        l = std::max<int>(l, lo[i + c]);
        h = std::max<int>(h, hi[i + c]);
      }
      if (h < 8) continue;  // nothing lit there
      // With limits of 1 and 100 ms, say, a pixel at 200 in the long image gives 2 levels per ms.
      // One that reads 255 there and 30 in the short image gives 30.
      radiance.push_back(h < kSaturated ? h / static_cast<double>(kExposureMaxMs)
                                        : l / static_cast<double>(kExposureMinMs));
    }
  if (radiance.empty())
    return Report({core::kDeviceState, "nothing in the region is lit by the projector"}, call), std::nullopt;
  // The 99 and 10 percent marks leave out the few brightest glints and the darkest tenth, which
  // would otherwise stretch the exposures.
  const double bright = Quantile(radiance, 0.99), dark = Quantile(radiance, 0.10);
  auto exposure_for = [](double rad) {
    // A radiance of 30 gives 180 / 30 = 6 ms and one of 2 gives 90 ms. The floor of 1e-6 avoids a
    // division by zero for a pixel that reads 0 in the short image.
    return std::clamp(static_cast<int>(std::lround(kTargetLevel / std::max(rad, 1e-6))), kExposureMinMs,
                      kExposureMaxMs);
  };
  // The max keeps the long exposure from being shorter than the short one.
  const int short_ms = exposure_for(bright), long_ms = std::max(short_ms, exposure_for(dark));
  HdrProposal out{};
  if (long_ms > 4 * short_ms) {
    out.count = 3;
    out.exposure_ms[0] = short_ms;
    // The middle exposure is the geometric mean, so both steps have about the same ratio: for 6
    // and 90 ms it is sqrt(540), rounded to 23.
    out.exposure_ms[1] = std::clamp(static_cast<int>(std::lround(std::sqrt(double(short_ms) * long_ms))), short_ms, long_ms);
    out.exposure_ms[2] = long_ms;
  } else {
    // Up to a ratio of 4 two exposures are enough. The third entry repeats the long one, so it
    // holds a valid time although the count leaves it out: 20 and 60 give {20, 60, 60}.
    out.count = 2;
    out.exposure_ms[0] = short_ms;
    out.exposure_ms[1] = long_ms;
    out.exposure_ms[2] = long_ms;
  }
  return out;
}

std::optional<NoiseProposal> ProposeNoiseRemoval(UnitBase& unit, camera::RenderSettings s, const char* call) {
  if (auto p = PrepareRender(unit, nullptr)) return Report(*p, call), std::nullopt;
  std::lock_guard work(unit.work);
  // Filters that remove or thin out points must be off, because the natural spacing of
  // neighbouring points is what gets measured. The images and extra maps are switched off since
  // nothing here reads them.
  s.auto_noise_removal = false;
  s.noise_removal_distance = 0.0;
  s.downsample_distance = 0.0;
  s.enable_2d = false;
  s.keep_pattern_data = false;
  s.correspondence = false;
  s.seed = NextSeed(unit);
  const camera::Frame f = camera::Render(unit.scene, RigNow(unit), s, &unit.render_cache);
  Heat(unit, Work3D(s));
  std::vector<double> spacing, range;
  // Every second row and column is a large enough sample. The bound on u keeps the right-hand
  // neighbour inside the row.
  for (int v = 0; v < f.height; v += 2)
    for (int u = 0; u + 1 < f.width; u += 2) {
      const std::size_t i = static_cast<std::size_t>(v) * f.width + u;
      // A pair counts when both pixels saw a surface; one NaN would spoil the norm and the
      // ordering in Quantile.
      if (std::isnan(f.depth[i]) || std::isnan(f.depth[i + 1])) continue;
      const Eigen::Vector3d p(&f.points[3 * i]), q(&f.points[3 * i + 3]);
      spacing.push_back((q - p).norm());
      range.push_back(p.norm());
    }
  if (spacing.empty())
    return Report({core::kDeviceState, "the camera sees no surface to measure the point spacing on"}, call), std::nullopt;
  // The median is hardly moved by pairs that straddle an edge, whose distance is far larger than
  // the spacing on a surface.
  const double step = Quantile(spacing, 0.5);
  const double sigma = camera::DepthNoiseSigma(unit.rig, s, Quantile(range, 0.5));
  // Neighbours lie one or two steps away; allow for the range noise on top.
  NoiseProposal out{};
  // For a step of 0.4 mm and a sigma of 0.05 mm this is 1.0 + 0.2 = 1.2 mm. The result is rounded
  // to a thousandth of a millimetre.
  out.distance_mm = std::round((2.5 * step + 4.0 * sigma) * 1000.0) / 1000.0;
  out.points = 4;
  return out;
}

// Sums the usable pixels of several frames and sets the unit's red and blue ratios so that the
// region turns grey. The frames are rendered without the current balance, so repeating the call
// does not build on its own result.
bool AutoWhiteBalance(UnitBase& unit, camera::RenderSettings s, int frames, OXL::ROI roi, const char* call) {
  if (!unit.rig.colour)
    return Report({core::kNotSupported, "the device's cameras are monochrome; white balance needs colour cameras"},
                  call);
  if (frames < 1 || frames > 16)
    return Report(Invalid("frames is " + std::to_string(frames) + "; it must be 1 to 16"), call);
  if (auto p = PrepareRender(unit, &roi)) return Report(*p, call);
  double sums[3] = {0.0, 0.0, 0.0};  // B, G, R
  {
    std::lock_guard work(unit.work);
    const OXL::ROI r = Clip(roi, unit.resolution);
    for (int frame = 0; frame < frames; ++frame) {
      // A new seed per frame gives each its own noise, so that summing several frames averages it
      // out.
      s.seed = NextSeed(unit);
      const auto image = camera::Render2D(unit.scene, RigNow(unit), s, unit.camera_index, &unit.render_cache);
      if (image.empty())
        return core::Fail(false, core::kInternal, std::string(call) + ": the virtual camera could not render the image");
      for (int v = r.y; v < r.y + r.height; ++v)
        for (int u = r.x; u < r.x + r.width; ++u) {
          const std::uint8_t* p = &image[(static_cast<std::size_t>(v) * unit.resolution.width + u) * 3];
          const int top = std::max({p[0], p[1], p[2]});
          // If one channel has clipped, the ratio between the channels is no longer true; in very
          // dark pixels noise and rounding outweigh it.
          if (top >= kSaturated || top < 16) continue;  // clipped or too dark to judge
          for (int c = 0; c < 3; ++c) sums[c] += p[c];
        }
    }
    // Leaving this block releases unit.work; the new balance is then stored under unit.mutex
    // alone.
    Heat(unit, 0.05 * frames);
  }
  // Red and blue are divided by below, so an empty sum must stop here.
  if (!(sums[0] > 0.0 && sums[1] > 0.0 && sums[2] > 0.0))
    return Report({core::kDeviceState, "the region holds no pixels fit for white balance (all dark or clipped)"}, call);
  std::lock_guard lock(unit.mutex);
  // Green stays at 1 and the others are brought to its level: sums in the ratio B 100, G 120, R 80
  // give red 1.5 and blue 1.2. A strongly coloured region is held to the allowed range.
  unit.balance[0] = std::clamp(static_cast<float>(sums[1] / sums[2]), kBalanceMin, kBalanceMax);  // red
  unit.balance[1] = 1.0f;
  unit.balance[2] = std::clamp(static_cast<float>(sums[1] / sums[0]), kBalanceMin, kBalanceMax);  // blue
  return true;
}

// Makes the pattern images of the last 3D capture again from its stored settings and writes them
// as the pages of one TIFF file.
bool SaveEncodedImages(UnitBase& unit, const char* path, const char* call) {
  if (path == nullptr) return Report(Invalid("the path is null"), call);
  std::string ext = std::filesystem::path(path).extension().string();
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".tif" && ext != ".tiff")
    return Report(Invalid(std::string("\"") + path + "\": the encoded images are written as TIFF; use .tif or .tiff"),
                  call);
  std::optional<camera::RenderSettings> settings;
  std::vector<int> cameras;
  double rise = 0.0;
  {
    // Everything needed from the results is copied in one go, so a capture that publishes during
    // the slow work below cannot mix its settings with the old camera list.
    std::lock_guard lock(unit.mutex);
    if (unit.ended) return Report({core::kInvalidHandle, "the unit was destroyed"}, call);
    settings = unit.results.pattern_settings;
    cameras = unit.results.pattern_cameras;
    rise = unit.results.pattern_warmup_rise;
  }
  const camera::Rig rig = RigAt(unit, rise);
  // The settings are empty until a 3D capture has been published.
  if (!settings || cameras.empty())
    return Report({core::kDeviceState, "there is no 3D capture whose encoded images could be saved"}, call);
  std::vector<cv::Mat> pages;
  for (int cam : cameras) {
    const OXL::Size size = SizeOfCamera(unit, cam);
    camera::Frame patterns;
    // The list has an entry for each rig camera because it is indexed by camera, but one entry is
    // filled per round, which limits how much pattern data is in memory at once.
    patterns.patterns.resize(unit.rig.cameras.size());
    patterns.patterns[static_cast<std::size_t>(cam)] =
        camera::MakePatternData(unit.scene, rig, *settings, cam, &unit.render_cache);
    for (auto& image : camera::EncodePatternImages(patterns, cam)) {
      if (image.size() != static_cast<std::size_t>(size.width) * size.height) continue;
      // The Mat is a mere view of the buffer, which goes away with the loop; clone gives the page
      // its own pixels.
      pages.push_back(cv::Mat(size.height, size.width, CV_8UC1, image.data()).clone());
    }
  }
  if (pages.empty()) return Report({core::kDeviceState, "the last capture kept no pattern images"}, call);
  // Written beside the target and renamed into place when complete: a
  // failed save leaves the target as it was.
  data::FileWriter file(call, path);
  if (!file.ok()) return file.Finish();
  bool written = false;
  try {
    written = cv::imwritemulti(file.TemporaryPath(), pages);
  } catch (const cv::Exception& e) {
    return Report({core::kFileError, std::string("cannot write \"") + path + "\": " + e.what()}, call);
  }
  if (!written) return Report({core::kFileError, std::string("cannot write \"") + path + "\""}, call);
  return file.Finish();
}

// Checks everything, sets up the scan's state under unit.work and marks the unit as scanning. No
// band is rendered here; the reads and the stop do that.
bool StartLineScan(X2Unit& unit, const OXL::X2::CaptureOptions& options, const char* call) {
  {
    std::lock_guard lock(unit.mutex);
    // Asked before Ready, whose answer to a running scan is aimed at captures and would be less
    // fitting here. An ended or closed unit is left to Ready, which has the right message for it.
    if (unit.scanning && !unit.ended && unit.open)
      return Report({core::kDeviceState, "a fixed line scan is already running"}, call);
  }
  if (auto p = Ready(unit, true)) return Report(*p, call);
  if (!(unit.device->description.capture_modes & OXL::CaptureMode_FixedLineScan))
    return Report({core::kNotSupported, "device " + unit.device->description.serial + " has no fixed line scan"}, call);
  if (auto p = CheckLineScanOptions(unit, options)) return Report(*p, call);
  std::lock_guard work(unit.work);
  // Also catches a scan that another thread started while this call waited for unit.work.
  if (auto p = Ready(unit, true)) return Report(*p, call);
  OXL::X2::CustomTransformOptions transform;
  {
    std::lock_guard lock(unit.mutex);
    transform = unit.transform;
  }
  camera::RenderSettings s = Compose(unit, options, transform);
  // The scan sets its own mode whatever the options say, and turns off the images and maps that it
  // does not publish.
  s.capture_mode = OXL::CaptureMode_FixedLineScan;
  s.enable_2d = false;
  s.images_all_cameras = false;
  s.correspondence = false;
  s.keep_pattern_data = false;
  // A distance of 0 leaves the truncation from the general options in force.
  if (options.line_scanner_min_distance > 0) s.truncate_z_min = options.line_scanner_min_distance;
  if (options.line_scanner_max_distance > 0) s.truncate_z_max = options.line_scanner_max_distance;
  s.seed = NextSeed(unit);
  LineScan& scan = unit.scan;
  const auto& in = unit.rig.cameras[0].intrinsics;
  scan.settings = s;
  scan.scan_time_ms = options.line_scanner_scan_time_ms;
  scan.band_rows = 8;
  // Rounded up so that a partial band at the bottom counts: 1200 rows give 150 bands, 1204 give
  // 151.
  scan.bands_total = (unit.resolution.height + scan.band_rows - 1) / scan.band_rows;
  scan.bands_done = 0;
  // One band of rows covers this many millimetres in the middle of the working range.
  scan.step_mm = 0.5 * (unit.rig.working_distance_near_mm + unit.rig.working_distance_far_mm) / in.fy;
  const std::size_t count = static_cast<std::size_t>(unit.resolution.width) * unit.resolution.height * 3;
  // Rows the sweep has not reached yet read as "no point", also when the scan is stopped early.
  scan.points.assign(count, kNaN);
  if (s.calc_normals)
    scan.normals.assign(count, kNaN);
  else
    scan.normals.clear();
  // Stays true after the stop, while unit.scanning goes back to false. The readers use the two
  // together to tell "not started yet" from "stopped".
  scan.started = true;
  // The clock starts after the buffers are set up, so that their allocation does not use up scan
  // time.
  scan.start = Clock::now();
  std::lock_guard lock(unit.mutex);
  // Set last. From here on Ready turns captures away until the scan is stopped.
  unit.scanning = true;
  return true;
}

// A line scan is read while it runs. Its final sweep is published, at the
// stop, into the point map that reads during the scan returned.
const Problem kScanStopped{core::kDeviceState,
                           "the fixed line scan was stopped (the point map read while it ran holds its final sweep; "
                           "call StartFixedLineScan for a new one)"};

// Renders the bands that are due and returns the unit's line scan map. While a scan runs its size
// and type do not change, so repeated reads refresh the same map under the same handle.
OXL::PointMap LineScanMap(X2Unit& unit, const char* call) {
  if (auto p = ScanReadable(unit)) return Report(*p, call), OXL::PointMap{};
  std::lock_guard work(unit.work);
  if (!unit.scan.started)
    return Report({core::kDeviceState, "no fixed line scan was started (call StartFixedLineScan)"}, call),
           OXL::PointMap{};
  bool scanning;
  {
    std::lock_guard lock(unit.mutex);
    scanning = unit.scanning;
  }
  if (!scanning) return Report(kScanStopped, call), OXL::PointMap{};
  AdvanceScan(unit);
  std::lock_guard lock(unit.mutex);
  // Asked again because the unit may have been ended while the bands were rendered.
  if (unit.ended) return Report({core::kInvalidHandle, "the unit was destroyed"}, call), OXL::PointMap{};
  if (!PutPointMap(unit.results.line_scan, unit.results.kept_line_scan, unit.resolution, unit.scan.points,
                   unit.scan.normals, call))
    return OXL::PointMap{};
  return unit.results.line_scan;
}

// Like LineScanMap, but fills a map the caller supplies, without touching the unit's own result
// handle.
bool FillLineScanMap(X2Unit& unit, const OXL::PointMap& handle, const char* call) {
  if (auto p = ScanReadable(unit)) return Report(*p, call);
  auto map = data::FindPointMap(handle);
  if (!map) return Report({core::kInvalidHandle, "the point map handle names no live point map"}, call);
  // The map's size is tested before the wait for unit.work; the copy below writes one point per
  // pixel of the unit's resolution and relies on it.
  if (!SameSize(map->size, unit.resolution) || !map->points)
    return Report(Invalid("the point map is " + std::to_string(map->size.width) + "x" +
                          std::to_string(map->size.height) + "; the line scan fills " +
                          std::to_string(unit.resolution.width) + "x" + std::to_string(unit.resolution.height)),
                  call);
  std::lock_guard work(unit.work);
  if (!unit.scan.started)
    return Report({core::kDeviceState, "no fixed line scan was started (call StartFixedLineScan)"}, call);
  bool scanning;
  {
    std::lock_guard lock(unit.mutex);
    scanning = unit.scanning;
  }
  if (!scanning) return Report(kScanStopped, call);
  AdvanceScan(unit);
  std::copy(unit.scan.points.begin(), unit.scan.points.end(), map->points);
  if (map->type == OXL::PointMapType::PointsNormals && map->normals.size() == unit.scan.points.size()) {
    // A map with room for normals gets NaN if the scan computes none, so that old values do not
    // pass for results. A points-only map gets no normals, and that is no error.
    if (unit.scan.normals.empty())
      std::fill(map->normals.begin(), map->normals.end(), kNaN);
    else
      std::copy(unit.scan.normals.begin(), unit.scan.normals.end(), map->normals.begin());
  }
  return true;
}

// Renders what is due up to this moment, ends the scan and publishes its final state. Stopping
// early is allowed; the missing bands stay NaN.
bool StopLineScan(X2Unit& unit, const char* call) {
  if (auto p = ScanReadable(unit)) return Report(*p, call);
  std::lock_guard work(unit.work);
  {
    std::lock_guard lock(unit.mutex);
    if (!unit.scanning) return Report({core::kDeviceState, "no fixed line scan is running"}, call);
  }
  AdvanceScan(unit);
  // Heat follows the share of the sweep that was done: 75 of 150 bands add 0.5. The lower bound of
  // 1 keeps the division valid.
  Heat(unit, unit.scan.bands_done / std::max(1.0, static_cast<double>(unit.scan.bands_total)));
  std::lock_guard lock(unit.mutex);
  // Cleared before the test below, so the scan is over even when the unit has ended or publishing
  // fails.
  unit.scanning = false;
  if (unit.ended) return Report({core::kInvalidHandle, "the unit was destroyed"}, call);
  return PutPointMap(unit.results.line_scan, unit.results.kept_line_scan, unit.resolution, unit.scan.points,
                     unit.scan.normals, call);
}

// An empty function removes the observer. A capture that has already copied the old one may still
// call it after this returns.
void SetCaptureObserverForTesting(std::function<void(const UnitBase&)> observer) {
  std::lock_guard lock(g_observer_mutex);
  if (observer)
    g_observer = std::make_shared<const std::function<void(const UnitBase&)>>(std::move(observer));
  else
    g_observer.reset();
}

}  // namespace oxl::units
