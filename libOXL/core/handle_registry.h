// Registry of live library objects, addressed by (slot, generation) handles.
//
// The slot word carries the registry's kind tag in its top 8 bits and the
// slot index in the low 24 bits, so a handle of another kind (an image handle
// passed as a point map, say) is recognised as foreign. The generation of a
// slot changes whenever its object is removed, so a stale handle never finds
// the slot's next occupant. A zero, stale, foreign or forged handle finds
// nothing; nothing is ever dereferenced through it.
//
// Objects are held by shared_ptr: a call that found an object keeps it alive
// even if another thread removes it meanwhile. All members are thread-safe.
//
// Limits that tests must reach (a full registry, a generation that wraps
// around) are far away in real use; RegistryTestSettings brings them near for
// the registries of one kind (set through the library's test interface).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "handle_access.h"

namespace oxl::core {

// Kind tags of the registries; never 0, so no tagged slot word is 0.
enum class HandleKind : std::uint8_t {
  Device = 1,
  X1 = 2,
  X2 = 3,
  Image = 4,
  PointMap = 5,
  DepthMap = 6,
  ConfidenceMap = 7,
  CorrespondMap = 8,
  Test = 0x7f,
};

// Test settings of the registries of one kind; all zero (no effect) unless a
// test sets them.
struct RegistryTestSettings {
  // Most objects live at once; 0: no limit below the registry's own.
  std::atomic<std::uint32_t> capacity{0};
  // Generation given to the slot of the next object added (then cleared); 0: none.
  std::atomic<std::uint32_t> next_generation{0};
  // Objects of the kind alive now, summed over its registries (kept always).
  std::atomic<std::int64_t> live{0};

  void RestoreDefaults() {  // the live count stays
    capacity.store(0, std::memory_order_relaxed);
    next_generation.store(0, std::memory_order_relaxed);
  }
};

inline RegistryTestSettings& TestSettingsOf(HandleKind kind) {
  static RegistryTestSettings settings[256];  // never destroyed before the registries use it: trivial
  return settings[static_cast<std::uint8_t>(kind)];
}

template <typename Object>
class HandleRegistry {
 public:
  static constexpr std::uint32_t kIndexBits = 24;
  static constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
  static constexpr std::uint32_t kMaxSlots = kIndexMask;  // index 0 is never used

  explicit HandleRegistry(HandleKind kind)
      : tag_(static_cast<std::uint32_t>(kind) << kIndexBits), test_settings_(TestSettingsOf(kind)) {}

  // Stores the object and returns its handle; a zero handle if the registry is full.
  HandleId Add(std::shared_ptr<Object> object) {
    std::unique_lock lock(mutex_);
    const std::uint32_t capacity = test_settings_.capacity.load(std::memory_order_relaxed);
    if (capacity != 0 && slots_.size() - free_.size() >= capacity) return {};
    std::uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= kMaxSlots) return {};
      slots_.emplace_back();
      index = static_cast<std::uint32_t>(slots_.size());  // 1-based
    }
    Slot& slot = slots_[index - 1];
    if (test_settings_.next_generation.load(std::memory_order_relaxed) != 0)
      if (const std::uint32_t g = test_settings_.next_generation.exchange(0)) slot.generation = g;
    slot.object = std::move(object);
    test_settings_.live.fetch_add(1, std::memory_order_relaxed);
    return {tag_ | index, slot.generation};
  }

  // The live object of this handle, or null.
  std::shared_ptr<Object> Find(HandleId id) const {
    std::shared_lock lock(mutex_);
    const Slot* slot = Locate(id);
    return slot ? slot->object : nullptr;
  }

  // Whether the handle names a live object (without taking a reference to it).
  bool Contains(HandleId id) const {
    std::shared_lock lock(mutex_);
    const Slot* slot = Locate(id);
    return slot && slot->object;
  }

  // Removes and returns the object of this handle (null if none); every
  // handle to it is stale from then on.
  std::shared_ptr<Object> Remove(HandleId id) {
    std::unique_lock lock(mutex_);
    Slot* slot = const_cast<Slot*>(Locate(id));
    if (!slot) return nullptr;
    std::shared_ptr<Object> object = std::move(slot->object);
    slot->object.reset();
    slot->generation = NextGeneration(slot->generation);
    free_.push_back(id.slot & kIndexMask);
    test_settings_.live.fetch_sub(1, std::memory_order_relaxed);
    return object;
  }

  // Removes every object (library shutdown); all handles become stale.
  std::vector<std::shared_ptr<Object>> Clear() {
    std::unique_lock lock(mutex_);
    std::vector<std::shared_ptr<Object>> removed;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (!slot.object) continue;
      removed.push_back(std::move(slot.object));
      slot.object.reset();
      slot.generation = NextGeneration(slot.generation);
      free_.push_back(static_cast<std::uint32_t>(i + 1));
    }
    test_settings_.live.fetch_sub(static_cast<std::int64_t>(removed.size()), std::memory_order_relaxed);
    return removed;
  }

  // Calls fn(handle, object) for every live object, under a shared lock.
  void ForEach(const std::function<void(HandleId, const std::shared_ptr<Object>&)>& fn) const {
    std::shared_lock lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].object) fn({tag_ | static_cast<std::uint32_t>(i + 1), slots_[i].generation}, slots_[i].object);
  }

  std::size_t Size() const {
    std::shared_lock lock(mutex_);
    return slots_.size() - free_.size();
  }

 private:
  struct Slot {
    std::uint32_t generation = 1;
    std::shared_ptr<Object> object;
  };

  // Generation 0 is never given out: it wraps from the largest to 1.
  static std::uint32_t NextGeneration(std::uint32_t g) { return g == UINT32_MAX ? 1 : g + 1; }

  const Slot* Locate(HandleId id) const {
    if ((id.slot & ~kIndexMask) != tag_) return nullptr;
    const std::uint32_t index = id.slot & kIndexMask;
    if (index == 0 || index > slots_.size()) return nullptr;
    const Slot& slot = slots_[index - 1];
    if (!slot.object || slot.generation != id.generation) return nullptr;
    return &slot;
  }

  const std::uint32_t tag_;
  RegistryTestSettings& test_settings_;
  mutable std::shared_mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

}  // namespace oxl::core
