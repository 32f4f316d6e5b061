// The library's access to the two words of a handle value.
#pragma once

#include <cstdint>

#include "OXL/Handle.h"

namespace OXL::detail {

struct HandleAccess {
  static std::uint32_t Slot(const HandleWords& h) { return h.slot_; }
  static std::uint32_t Generation(const HandleWords& h) { return h.generation_; }
  static void Set(HandleWords& h, std::uint32_t slot, std::uint32_t generation) {
    h.slot_ = slot;
    h.generation_ = generation;
  }
};

}  // namespace OXL::detail

namespace oxl::core {

// The two words of a handle as one value.
struct HandleId {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  bool IsZero() const { return slot == 0 && generation == 0; }
};

inline HandleId IdOf(const OXL::detail::HandleWords& h) {
  return {OXL::detail::HandleAccess::Slot(h), OXL::detail::HandleAccess::Generation(h)};
}

template <typename Handle>
Handle MakeHandle(HandleId id) {
  Handle h{};
  OXL::detail::HandleAccess::Set(h, id.slot, id.generation);
  return h;
}

}  // namespace oxl::core
