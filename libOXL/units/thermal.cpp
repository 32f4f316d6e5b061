/*
 * Keeps each heat source as an excess over rest plus the time it was valid, and works out the
 * decay only when asked, so nothing runs between calls. A capture decays the stored excess to its
 * own time and then adds heat; a reading decays without storing. One mutex guards all of it.
 */
#include "units/thermal.h"

#include <algorithm>
#include <cmath>

namespace oxl::units {
namespace {

// Resting temperature of each camera part above the ambient temperature.
std::optional<double> PartOffset(OXL::CameraTempSelector part) {
  switch (part) {
    case OXL::CameraTempSelector_Camera: return 9.5;
    case OXL::CameraTempSelector_CoreBoard: return 14.0;
    case OXL::CameraTempSelector_FpgaCore: return 21.5;
    case OXL::CameraTempSelector_Framegrabberboard: return 12.0;
    case OXL::CameraTempSelector_Sensor: return 8.0;
    case OXL::CameraTempSelector_SensorBoard: return 10.5;
  }
  return std::nullopt;
}

}  // namespace

double ThermalModel::Excess::At(Clock::time_point now, double tau) const {
  // A `now` before the stored time counts as zero seconds, so the excess never reads larger than
  // stored.
  const double seconds = std::max(0.0, std::chrono::duration<double>(now - at).count());
  return value * std::exp(-seconds / tau);
}

ThermalModel::ThermalModel(Clock::time_point start) {
  projector_.at = start;
  for (auto& c : cameras_) c.at = start;
}

void ThermalModel::AddCapture(double work, int camera, Clock::time_point now) {
  work = std::max(0.0, work);
  std::lock_guard lock(mutex_);
  projector_.value = projector_.At(now, kProjectorTau) + kProjectorPerCapture * work;
  // Moves only after the value, because At measures from it, and never backwards.
  projector_.at = std::max(projector_.at, now);
  Excess& c = cameras_[camera == 1 ? 1 : 0];
  c.value = c.At(now, kCameraTau) + kCameraPerCapture * work;
  c.at = std::max(c.at, now);
}

double ThermalModel::Projector(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return kProjectorRest + projector_.At(now, kProjectorTau);
}

std::optional<double> ThermalModel::Camera(int camera, OXL::CameraTempSelector part, Clock::time_point now) const {
  const auto offset = PartOffset(part);
  if (!offset) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Any index but 1 means camera 0. At rest, the sensor of camera 1 reads 24 + 8 + 0.4 = 32.4.
  const int index = camera == 1 ? 1 : 0;
  // The right camera sits nearer the projector's power supply.
  return kAmbient + *offset + 0.4 * index + 0.25 * projector_.At(now, kProjectorTau) +
         cameras_[index].At(now, kCameraTau);
}

}  // namespace oxl::units
