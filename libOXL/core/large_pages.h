// Large buffers backed by 2 MiB pages where the kernel allows it.
//
// A capture writes maps of tens of megabytes and reads the traced geometry
// of the whole frame; with 4 KiB pages every 512 doubles cost a page-table
// walk. Systems that give huge pages only where asked (transparent huge
// pages in "madvise" mode, the common default) are asked for the whole
// 2 MiB pages inside such a buffer before it is first written, so that its
// pages are huge from the first write on. Elsewhere this changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace oxl::core {

// Buffers smaller than this are left to the allocator as they come.
inline constexpr std::size_t kLargePageMinBytes = std::size_t{4} << 20;

// Asks for huge pages over the whole 2 MiB pages inside [data, data + bytes).
inline void AdviseLargePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || bytes < kLargePageMinBytes) return;
  constexpr std::uintptr_t kPage = std::uintptr_t{2} << 20;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// An allocator whose construction without a value leaves an element as
// default-initialisation does (unset, for numbers): resize() of a vector
// using it writes nothing. For large buffers that are written in full
// before they are read, so that their pages are first touched by the
// writers (often all cores) and not by a pass of zeros before them.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() noexcept = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A vector whose new elements are unset (see UnsetAllocator).
template <typename T>
using UnsetVector = std::vector<T, UnsetAllocator<T>>;

// v.assign(count, fill), the storage (when newly allocated) advised for huge
// pages before it is written.
template <typename T>
void AssignLarge(std::vector<T>& v, std::size_t count, const T& fill) {
  if (v.capacity() < count) {
    std::vector<T>().swap(v);
    v.reserve(count);
    AdviseLargePages(v.data(), count * sizeof(T));
  }
  v.assign(count, fill);
}

// v.resize(count) (values of new elements as resize gives them: zero, or
// unset for an UnsetVector), likewise.
template <typename T, typename Allocator>
void ResizeLarge(std::vector<T, Allocator>& v, std::size_t count) {
  if (v.capacity() < count) {
    std::vector<T, Allocator> fresh;
    fresh.reserve(count);
    AdviseLargePages(fresh.data(), count * sizeof(T));
    fresh.assign(v.begin(), v.end());
    v.swap(fresh);
  }
  v.resize(count);
}

}  // namespace oxl::core
