/*
 * Runs the cover's state machine under one mutex, with a ticket number deciding which movement may
 * still finish. Move sets the moving state, takes a new ticket and starts Run, which writes the
 * end state after the delay if that ticket is still current. Reset and the destructor raise the
 * ticket and notify, so a sleeping worker leaves early without touching the state.
 */
#include "units/cover.h"

namespace oxl::units {

using OXL::ProtectiveCoverStatus;

ProtectiveCover::ProtectiveCover(ProtectiveCoverStatus initial, std::chrono::milliseconds movement)
    : movement_(movement), state_(initial) {}

ProtectiveCover::~ProtectiveCover() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ++ticket_;
  changed_.notify_all();
  JoinWorker(lock);
}

void ProtectiveCover::JoinWorker(std::unique_lock<std::mutex>& lock) {
  // The worker takes the lock to finish, so it is joined without the lock.
  while (worker_.joinable()) {
    // Moving the thread out under the lock leaves worker_ empty, so two callers cannot join the
    // same thread. The loop looks again because a new worker may have started while the lock was
    // free.
    std::thread worker = std::move(worker_);
    lock.unlock();
    worker.join();
    lock.lock();
  }
}

std::optional<std::string> ProtectiveCover::Move(bool open, bool wait) {
  const ProtectiveCoverStatus target = open ? OXL::ProtectiveCoverStatus_Open : OXL::ProtectiveCoverStatus_Closed;
  const ProtectiveCoverStatus moving = open ? OXL::ProtectiveCoverStatus_Opening : OXL::ProtectiveCoverStatus_Closing;
  const ProtectiveCoverStatus reverse = open ? OXL::ProtectiveCoverStatus_Closing : OXL::ProtectiveCoverStatus_Opening;
  std::unique_lock lock(mutex_);
  std::optional<unsigned long> waited_ticket;  // the movement this call waits for
  for (;;) {
    if (stopping_) return std::string("the cover is shutting down");
    // Being at the target counts as success even after a reset: a waiting Close finds Closed and
    // succeeds, while a waiting Open finds a newer ticket and reports the interruption.
    if (state_ == target) return std::nullopt;
    if (waited_ticket && *waited_ticket != ticket_)
      return std::string("the movement was interrupted by a reset of the cover");
    if (state_ == moving) {
      if (!wait) return std::nullopt;  // already on its way
      waited_ticket = ticket_;
      changed_.wait(lock, [&] { return state_ != moving || ticket_ != *waited_ticket || stopping_; });
      continue;
    }
    if (state_ == reverse) {
      if (!wait)
        return std::string("the cover is ") + (open ? "closing" : "opening") +
               "; wait for the movement to end or reset the cover";
      const unsigned long ticket = ticket_;
      changed_.wait(lock, [&] { return state_ != reverse || ticket_ != ticket || stopping_; });
      continue;
    }
    // At rest on the other side (or in an unknown position): move.
    if (worker_.joinable()) {  // the previous movement's worker has finished its part
      JoinWorker(lock);
      continue;  // the state may have changed meanwhile
    }
    state_ = moving;
    const unsigned long ticket = ++ticket_;
    worker_ = std::thread([this, open, ticket] { Run(open, ticket); });
    changed_.notify_all();
    if (!wait) return std::nullopt;
    waited_ticket = ticket;
    changed_.wait(lock, [&] { return state_ != moving || ticket_ != ticket || stopping_; });
  }
}

void ProtectiveCover::Run(bool open, unsigned long ticket) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + movement_;
  changed_.wait_until(lock, deadline, [&] { return stopping_ || ticket_ != ticket; });
  // Reaching the deadline with the ticket unchanged is the normal end of a movement; after a
  // ticket change the state is no longer this worker's to write.
  if (stopping_ || ticket_ != ticket) return;
  state_ = open ? OXL::ProtectiveCoverStatus_Open : OXL::ProtectiveCoverStatus_Closed;
  changed_.notify_all();
}

void ProtectiveCover::Reset() {
  std::unique_lock lock(mutex_);
  ++ticket_;
  state_ = OXL::ProtectiveCoverStatus_Closed;
  changed_.notify_all();
  JoinWorker(lock);
}

ProtectiveCoverStatus ProtectiveCover::Status() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace oxl::units
