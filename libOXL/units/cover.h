// The protective cover in front of a device's optics.
//
// States: Closed -> Opening -> Open -> Closing -> Closed. A movement takes
// `movement` (about 0.3 s) and is finished by a worker thread of the cover,
// so that the Async calls return at once; the blocking calls start the same
// movement and wait for it. Reset stops any movement and leaves the cover
// Closed. The destructor stops and joins the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "OXL/Enums.h"

namespace oxl::units {

class ProtectiveCover {
 public:
  explicit ProtectiveCover(OXL::ProtectiveCoverStatus initial = OXL::ProtectiveCoverStatus_Open,
                           std::chrono::milliseconds movement = std::chrono::milliseconds(300));
  ~ProtectiveCover();
  ProtectiveCover(const ProtectiveCover&) = delete;
  ProtectiveCover& operator=(const ProtectiveCover&) = delete;

  // Each returns the reason of a refusal, or nothing on success.
  // Blocking: waits for a movement under way, then moves (if needed) and
  // waits until the cover is there.
  std::optional<std::string> Open() { return Move(true, true); }
  std::optional<std::string> Close() { return Move(false, true); }
  // Async: starts the movement and returns; refused while the cover moves
  // the other way.
  std::optional<std::string> OpenAsync() { return Move(true, false); }
  std::optional<std::string> CloseAsync() { return Move(false, false); }
  void Reset();

  OXL::ProtectiveCoverStatus Status() const;

 private:
  std::optional<std::string> Move(bool open, bool wait);
  void StartLocked(bool open, std::unique_lock<std::mutex>& lock);
  void Run(bool open, unsigned long ticket);
  void JoinWorker(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds movement_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  OXL::ProtectiveCoverStatus state_;
  unsigned long ticket_ = 0;  // the movement that may finish; a new ticket cancels the old one
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace oxl::units
