// Temperatures of a device: the projector warms with every capture and
// cools towards its resting temperature; the camera parts follow at their
// own offsets, a fraction of the projector's warmth and their own share of
// each capture's heat.
//
// The model is a pure function of the captures and the time points given,
// so that it can be driven with any clock.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "OXL/Enums.h"

namespace oxl::units {

class ThermalModel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThermalModel(Clock::time_point start = Clock::now());

  // A capture of `work` (1 for one Normal-mode scan at full brightness) by
  // camera index `camera` (0 or 1) at `now`.
  void AddCapture(double work, int camera, Clock::time_point now = Clock::now());

  double Projector(Clock::time_point now = Clock::now()) const;
  // Nothing for a selector that is not a member of CameraTempSelector.
  std::optional<double> Camera(int camera, OXL::CameraTempSelector part, Clock::time_point now = Clock::now()) const;

  static constexpr double kAmbient = 24.0;
  static constexpr double kProjectorRest = 31.0;  // resting temperature of the idle projector
  static constexpr double kProjectorPerCapture = 0.06;  // degrees per unit of work
  static constexpr double kCameraPerCapture = 0.015;
  static constexpr double kProjectorTau = 240.0;  // cooling time constants, seconds
  static constexpr double kCameraTau = 420.0;

 private:
  struct Excess {
    double value = 0.0;
    Clock::time_point at;
    double At(Clock::time_point now, double tau) const;
  };
  mutable std::mutex mutex_;
  Excess projector_;
  Excess cameras_[2];
};

}  // namespace oxl::units
