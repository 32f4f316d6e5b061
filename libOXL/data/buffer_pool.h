// A small, bounded store of released buffers, handed out again to the next
// object of the same element count instead of a fresh allocation.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace oxl::data {

template <typename T>
class BufferPool {
 public:
  // Keeps at most `max_buffers` buffers and `max_bytes` bytes; the oldest
  // buffers go first when a new one does not fit.
  BufferPool(std::size_t max_buffers, std::size_t max_bytes) : max_buffers_(max_buffers), max_bytes_(max_bytes) {}

  // A kept buffer of exactly `count` elements (its contents are stale), or an
  // empty vector when none is kept.
  std::vector<T> Take(std::size_t count) {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->size() != count) continue;
      std::vector<T> buffer = std::move(*it);
      kept_.erase(it);
      bytes_ -= Bytes(buffer);
      return buffer;
    }
    return {};
  }

  // Keeps the buffer for a later Take; too large or empty buffers are dropped.
  void Give(std::vector<T>&& buffer) {
    if (buffer.empty() || max_buffers_ == 0 || Bytes(buffer) > max_bytes_) return;
    std::deque<std::vector<T>> dropped;  // declared first: freed after the lock is released
    std::lock_guard lock(mutex_);
    bytes_ += Bytes(buffer);
    kept_.push_back(std::move(buffer));
    while (kept_.size() > max_buffers_ || bytes_ > max_bytes_) {
      bytes_ -= Bytes(kept_.front());
      dropped.push_back(std::move(kept_.front()));
      kept_.pop_front();
    }
  }

  std::size_t KeptBuffers() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

  std::size_t KeptBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  void Clear() {
    std::deque<std::vector<T>> dropped;  // freed after the lock is released
    std::lock_guard lock(mutex_);
    dropped.swap(kept_);
    bytes_ = 0;
  }

 private:
  static std::size_t Bytes(const std::vector<T>& v) { return v.size() * sizeof(T); }

  const std::size_t max_buffers_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<std::vector<T>> kept_;
  std::size_t bytes_ = 0;
};

}  // namespace oxl::data
