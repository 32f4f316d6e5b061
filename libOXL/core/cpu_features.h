// What the processor can do, asked once: the choice between the plain loops
// and their AVX2 forms.
#pragma once

namespace oxl::core {

#if defined(__x86_64__)
// Whether the processor has AVX2.
inline bool CpuHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// Whether it has fused multiply-adds (FMA3).
inline bool CpuHasFma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  return has;
}
#endif

}  // namespace oxl::core
