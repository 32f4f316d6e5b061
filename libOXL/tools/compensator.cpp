// Fixed-marker compensation: coded circle markers fixed in the scene are
// measured once as a reference; later captures are registered to them, so
// that a drift of the camera (a warming device, a bumped mount) can be
// measured and taken out of its point maps.
//
//   Initialize(points, image, min_markers)
//       Detects the coded markers in the image, takes each one's 3D centre
//       from the point map (the image must be organised like the map) and
//       stores the centres by code as the reference. Needs at least
//       max(3, min_markers) markers with a 3D centre, not (nearly) on one
//       line. Returns the number of reference markers stored; 0 on failure.
//       A successful Initialize replaces an earlier reference and forgets the
//       last Update (Apply then fails until the next Update).
//   Update(points, image, drift_mm)
//       Measures the reference markers again in a new capture (matched by
//       code), fits the rigid motion that carries the reference centres onto
//       the new ones (RANSAC over 3-marker samples, then Umeyama's
//       least-squares fit without scale on the markers that agree within
//       0.3 mm; a marker that moved on its own is left out), and writes to
//       `drift_mm` the drift: the RMS displacement of the agreeing reference
//       markers under that motion (mm). Needs at least max(3, min_markers)
//       agreeing markers, not (nearly) on one line. When every reference
//       dot measured at least 6 pixels across its smaller semi-axis, the
//       dots are looked for in an image reduced by 2 first (quicker), and in
//       the full image when that misses a reference marker. Returns the number of
//       agreeing markers; 0 on failure.
//   Apply(points)
//       Moves a point map (its normals too, when it has them) in place by the
//       inverse of the last successful Update's motion, i.e. back into the
//       frame of the reference capture. Returns 1; 0 on failure (also before
//       the first successful Update).
//
// Marker type: the markers are read as the default CodedCircleMarkerType
// (N 12, r1 2 r0, r2 3 r0). When Initialize finds too few of them, it tries
// N 8 and then N 16 (same ratios) and keeps the first type that gives
// enough; Update reads that type only.
//
// Failures (invalid, destroyed or foreign handles, an image and point map of
// different sizes or an image type other than Mono8, BGR8 or RGB8, too few
// or collinear markers, Update before Initialize, Apply before a successful
// Update, a compensator whose set-up failed for want of memory) return 0,
// set the thread's last error with a message naming the problem, write
// nothing and leave the compensator's state as it was.
//
// Threads: the calls on one compensator are serialised (each holds the
// compensator's lock while it runs); different compensators run side by side.
//
// Test interface (journal arguments; scripted results). "compensator" is a
// number that identifies the object in the journal (1, 2, ... in order of
// construction; 0 for an object whose set-up failed):
//   "Compensator_FixedMarkers::Compensator_FixedMarkers"   {compensator}
//       a scripted "return" of false (or 0) makes the object without state,
//       as if memory had run out: every later call fails
//   "Compensator_FixedMarkers::~Compensator_FixedMarkers"  {compensator}
//   "Compensator_FixedMarkers::Initialize" {compensator, points, image, min_markers: int}
//       return: int
//   "Compensator_FixedMarkers::Update"     {compensator, points, image, drift_mm: bool}
//       return: int; out: {"drift_mm": number}
//   "Compensator_FixedMarkers::Apply"      {compensator, points}
//       return: int
// A scripted result skips the work and leaves the compensator's state as it was.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "OXL/Tools.h"
#include "core/last_error.h"
#include "data/entry_helpers.h"
#include "data/objects.h"
#include "testing/call_trace.h"
#include "testing/hooks.h"
#include "tools/marker_centres.h"
#include "tools/point_transform.h"
#include "tools/rigid_transform.h"

namespace oxl::tools {

namespace {

// Residual (mm) up to which a reference marker counts as agreeing with the
// rigid motion of the others.
constexpr double kCompensatorAgreementMm = 0.3;
// The reference markers must spread across: the second singular value of
// their centred positions at least this fraction of the first.
constexpr double kCompensatorSpread = 0.01;

// Pixels of a marker's rings that Update's 3D centres use at most (large
// markers are sampled more coarsely; plenty for a centre to 0.01 mm).
constexpr int kCompensatorCentrePoints = 3000;

std::atomic<std::uint64_t> g_compensator_serial{0};

// The marker types Initialize tries, in order.
std::vector<OXL::CodedCircleMarkerType> CompensatorMarkerTypes() {
  OXL::CodedCircleMarkerType n12, n8, n16;
  n8.N = 8;
  n16.N = 16;
  return {n12, n8, n16};
}

// Sets the error for a call that failed because of the caught exception.
template <typename T>
T CompensatorFailure(T result, const char* call, std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::bad_alloc&) {
    core::SetError(core::kOutOfMemory, std::string(call) + ": out of memory");
  } catch (const std::exception& e) {
    core::SetError(core::kInternal, std::string(call) + ": " + e.what());
  } catch (...) {
    core::SetError(core::kInternal, std::string(call) + ": unexpected failure");
  }
  return result;
}

// Update looks for the dots in an image reduced by 2 when every reference
// dot's smaller semi-axis measured at least this many pixels (so that a dot
// a little smaller in a later capture is still found there).
constexpr double kCompensatorReducedSearchPx = 6.0;

// The 3D centres of the markers of `side` (as MarkerCentres, with the
// rings of large markers sampled more coarsely); with `wanted`, only of the
// markers whose codes are among its keys. `search_reduction` as for
// DetectMarkers; `smallest_dot` (when given) receives the smallest
// semi-minor axis (pixels) of the markers whose centres are returned.
std::map<int, Eigen::Vector3d> CompensatorCentres(const MarkerSide& side, const OXL::CodedCircleMarkerType& type,
                                                  const std::map<int, Eigen::Vector3d>* wanted = nullptr,
                                                  int search_reduction = 1, double* smallest_dot = nullptr) {
  const std::vector<DetectedMarker> found = DetectMarkers(side.grey, type, search_reduction);
  std::map<int, int> seen;
  for (const DetectedMarker& m : found) ++seen[m.code];
  std::map<int, Eigen::Vector3d> centres;
  double smallest = 0.0;
  for (const DetectedMarker& m : found) {
    if (seen[m.code] != 1 || (wanted != nullptr && !wanted->count(m.code))) continue;
    Eigen::Vector3d c;
    if (MarkerCentre3D(m, type, side.map->points, side.map->size.width, side.map->size.height, c,
                       kCompensatorCentrePoints)) {
      smallest = centres.empty() ? m.b : std::min(smallest, m.b);
      centres[m.code] = c;
    }
  }
  if (smallest_dot != nullptr) *smallest_dot = smallest;
  return centres;
}

}  // namespace

}  // namespace oxl::tools

namespace OXL {

struct Compensator_FixedMarkers::State {
  explicit State(std::uint64_t id) : serial(id) {}
  const std::uint64_t serial;
  std::mutex mutex;
  // Guarded by `mutex`:
  bool initialized = false;
  int min_markers = 3;  // max(3, Initialize's argument)
  CodedCircleMarkerType type;
  std::map<int, Eigen::Vector3d> reference;  // centres of the reference capture, by code
  double smallest_dot_px = 0.0;              // the reference dots' smallest semi-minor axis
  bool updated = false;
  // The last successful Update: the motion from its capture's frame back into
  // the reference frame.
  Eigen::Matrix3d back_rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d back_translation = Eigen::Vector3d::Zero();
};

namespace {

constexpr const char* kCompensatorNew = "Compensator_FixedMarkers::Compensator_FixedMarkers";
constexpr const char* kCompensatorDelete = "Compensator_FixedMarkers::~Compensator_FixedMarkers";

bool CompensatorUsable(const void* state, const char* call) {
  if (state != nullptr) return true;
  oxl::core::SetError(oxl::core::kOutOfMemory,
                      std::string(call) + ": the compensator has no state (its set-up ran out of memory)");
  return false;
}

}  // namespace

Compensator_FixedMarkers::Compensator_FixedMarkers() : state_(nullptr) {
  try {
    oxl::testing::Traced(kCompensatorNew, [&]() -> void {
      try {
        const std::uint64_t serial = ++oxl::tools::g_compensator_serial;
        bool make = true;
        if (oxl::testing::Enabled()) {
          oxl::testing::Record(kCompensatorNew, {{"compensator", serial}});
          if (auto s = oxl::testing::TakeResult(kCompensatorNew)) make = oxl::testing::ScriptedReturn<bool>(*s);
        }
        if (make) state_ = new (std::nothrow) State(serial);
        if (state_ == nullptr)
          oxl::core::SetError(oxl::core::kOutOfMemory,
                              std::string(kCompensatorNew) + ": out of memory; every call on this object will fail");
      } catch (...) {
        oxl::tools::CompensatorFailure(0, kCompensatorNew, std::current_exception());
      }
    });
  } catch (...) {
    // Only tracing itself can get here; the object stays as it is.
  }
}

Compensator_FixedMarkers::~Compensator_FixedMarkers() {
  State* state = state_;
  state_ = nullptr;
  try {
    oxl::testing::Traced(kCompensatorDelete, [&]() -> void {
      try {
        if (oxl::testing::Enabled()) {
          oxl::testing::Record(kCompensatorDelete, {{"compensator", state ? state->serial : 0}});
          oxl::testing::TakeResult(kCompensatorDelete);
        }
      } catch (...) {
      }
    });
  } catch (...) {
  }
  if (state != nullptr) {
    // A call that is still running on this object ends first.
    { std::lock_guard lock(state->mutex); }
    delete state;
  }
}

int Compensator_FixedMarkers::Initialize(const PointMap& points, const Image& image, int min_markers) {
  constexpr const char* kCall = "Compensator_FixedMarkers::Initialize";
  return oxl::testing::Traced(kCall, [&]() -> int {
    try {
      if (oxl::testing::Enabled()) {
        oxl::testing::Record(kCall, {{"compensator", state_ ? state_->serial : 0},
                          {"points", oxl::testing::HandleJson(points)},
                          {"image", oxl::testing::HandleJson(image)},
                          {"min_markers", min_markers}});
        if (auto s = oxl::testing::TakeResult(kCall)) return oxl::testing::ScriptedReturn<int>(*s);
      }
      if (!CompensatorUsable(state_, kCall)) return 0;
      std::lock_guard lock(state_->mutex);
      oxl::tools::MarkerSide side;
      if (!oxl::tools::MarkerSideOf(kCall, points, image, "reference", side)) return 0;
      const int need = std::max(3, min_markers);
      std::string why;
      for (const CodedCircleMarkerType& type : oxl::tools::CompensatorMarkerTypes()) {
        double smallest_dot = 0.0;
        std::map<int, Eigen::Vector3d> centres = oxl::tools::CompensatorCentres(side, type, nullptr, 1, &smallest_dot);
        if (static_cast<int>(centres.size()) < need) {
          if (why.empty())
            why = "found " + std::to_string(centres.size()) + " coded markers with a 3D centre; at least " +
                  std::to_string(need) + " are needed";
          continue;
        }
        std::vector<Eigen::Vector3d> at;
        std::vector<int> all;
        for (const auto& [code, c] : centres) {
          all.push_back(static_cast<int>(at.size()));
          at.push_back(c);
        }
        if (!oxl::tools::RigidSpread(at, all, oxl::tools::kCompensatorSpread)) {
          why = "the " + std::to_string(centres.size()) + " coded markers found lie (nearly) on one line";
          continue;
        }
        State& s = *state_;
        s.reference = std::move(centres);
        s.smallest_dot_px = smallest_dot;
        s.type = type;
        s.min_markers = need;
        s.initialized = true;
        s.updated = false;
        s.back_rotation.setIdentity();
        s.back_translation.setZero();
        return static_cast<int>(s.reference.size());
      }
      return oxl::core::Fail(0, oxl::core::kNotFound, std::string(kCall) + ": " + why);
    } catch (...) {
      return oxl::tools::CompensatorFailure(0, kCall, std::current_exception());
    }
  });
}

int Compensator_FixedMarkers::Update(const PointMap& points, const Image& image, double& drift_mm) {
  constexpr const char* kCall = "Compensator_FixedMarkers::Update";
  return oxl::testing::Traced(kCall, [&]() -> int {
    try {
      if (oxl::testing::Enabled()) {
        oxl::testing::Record(kCall, {{"compensator", state_ ? state_->serial : 0},
                          {"points", oxl::testing::HandleJson(points)},
                          {"image", oxl::testing::HandleJson(image)},
                          {"drift_mm", oxl::testing::PointerJson(&drift_mm)}});
        if (auto s = oxl::testing::TakeResult(kCall)) {
          oxl::testing::WriteScriptedOut(*s, "drift_mm", &drift_mm);
          return oxl::testing::ScriptedReturn<int>(*s);
        }
      }
      if (!CompensatorUsable(state_, kCall)) return 0;
      std::lock_guard lock(state_->mutex);
      State& s = *state_;
      if (!s.initialized)
        return oxl::core::Fail(0, oxl::core::kDeviceState,
                               std::string(kCall) + ": the compensator has no reference markers (call Initialize first)");
      oxl::tools::MarkerSide side;
      if (!oxl::tools::MarkerSideOf(kCall, points, image, "new", side)) return 0;
      // Large dots are looked for in a reduced image first; when that misses
      // a reference marker, the full image is searched.
      std::map<int, Eigen::Vector3d> centres;
      if (s.smallest_dot_px >= oxl::tools::kCompensatorReducedSearchPx)
        centres = oxl::tools::CompensatorCentres(side, s.type, &s.reference, 2);
      if (centres.size() < s.reference.size()) centres = oxl::tools::CompensatorCentres(side, s.type, &s.reference);
      std::vector<Eigen::Vector3d> from, to;
      for (const auto& [code, p] : s.reference) {
        const auto it = centres.find(code);
        if (it == centres.end()) continue;
        from.push_back(p);
        to.push_back(it->second);
      }
      const std::string of = " of the " + std::to_string(s.reference.size()) + " reference markers";
      if (static_cast<int>(from.size()) < s.min_markers)
        return oxl::core::Fail(0, oxl::core::kNotFound,
                               std::string(kCall) + ": " + std::to_string(from.size()) + of +
                                   " were found in the new capture; at least " + std::to_string(s.min_markers) +
                                   " are needed");
      oxl::tools::RigidFit fit;
      std::string why;
      if (!oxl::tools::FitRigidRobust(from, to, oxl::tools::kCompensatorAgreementMm, fit, why))
        return oxl::core::Fail(0, oxl::core::kNotFound, std::string(kCall) + ": " + why);
      if (static_cast<int>(fit.inliers.size()) < s.min_markers)
        return oxl::core::Fail(0, oxl::core::kNotFound,
                               std::string(kCall) + ": " + std::to_string(fit.inliers.size()) + of +
                                   " agree on one rigid motion; at least " + std::to_string(s.min_markers) +
                                   " are needed");
      double sum = 0.0;
      for (int i : fit.inliers) {
        const Eigen::Vector3d& p = from[static_cast<size_t>(i)];
        sum += (fit.rotation * p + fit.translation - p).squaredNorm();
      }
      const double drift = std::sqrt(sum / static_cast<double>(fit.inliers.size()));
      const Eigen::Matrix3d back_rotation = fit.rotation.transpose();
      const Eigen::Vector3d back_translation = -(back_rotation * fit.translation);
      if (!std::isfinite(drift) || !back_rotation.allFinite() || !back_translation.allFinite())
        return oxl::core::Fail(0, oxl::core::kInternal, std::string(kCall) + ": the rigid fit is not finite");
      s.back_rotation = back_rotation;
      s.back_translation = back_translation;
      s.updated = true;
      drift_mm = drift;
      return static_cast<int>(fit.inliers.size());
    } catch (...) {
      return oxl::tools::CompensatorFailure(0, kCall, std::current_exception());
    }
  });
}

int Compensator_FixedMarkers::Apply(PointMap& points) {
  constexpr const char* kCall = "Compensator_FixedMarkers::Apply";
  return oxl::testing::Traced(kCall, [&]() -> int {
    try {
      if (oxl::testing::Enabled()) {
        oxl::testing::Record(kCall, {{"compensator", state_ ? state_->serial : 0}, {"points", oxl::testing::HandleJson(points)}});
        if (auto s = oxl::testing::TakeResult(kCall)) return oxl::testing::ScriptedReturn<int>(*s);
      }
      if (!CompensatorUsable(state_, kCall)) return 0;
      std::lock_guard lock(state_->mutex);
      const State& s = *state_;
      if (!s.initialized)
        return oxl::core::Fail(0, oxl::core::kDeviceState,
                               std::string(kCall) + ": the compensator has no reference markers (call Initialize, "
                                                    "then Update, first)");
      if (!s.updated)
        return oxl::core::Fail(0, oxl::core::kDeviceState,
                               std::string(kCall) + ": no Update has succeeded since Initialize (call Update first)");
      const auto map = oxl::data::FindPointMap(points);
      if (!map) return oxl::data::NoObject(kCall, "point map"), 0;
      oxl::tools::MovePointMap(*map, s.back_rotation, s.back_translation);
      return 1;
    } catch (...) {
      return oxl::tools::CompensatorFailure(0, kCall, std::current_exception());
    }
  });
}

}  // namespace OXL
