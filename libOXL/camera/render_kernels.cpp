// The plain row kernels of the renderer, and the choice of kernels for the
// processor. Built with -fno-trapping-math (see CMakeLists.txt): selects
// may compute both sides, as no trap is enabled; no result changes.
#include <atomic>

#include "camera/render_kernels.h"
#include "camera/renderer.h"
#include "core/cpu_features.h"

namespace oxl::camera::render {

namespace {
// Read on each ChosenKernels() call, so a switch takes effect at the next call; a table reference
// fetched earlier keeps pointing at the same kernels.
std::atomic<bool> g_kernels_plain{false};
}  // namespace

void RunDevelop3D(const Row3D& r, const Params3D& p) { Develop3DKernel(r, p); }
void RunKeptPoints(const Row3D& r, const Params3D& p) {
  // The noise test is made once per row, outside the pixel loop; a sigma of 0 draws no deviates.
  p.sigma_at_1mm > 0.0 ? KeptPointsKernel<true>(r, p) : KeptPointsKernel<false>(r, p);
}
void RunPoints(const Row3D& r, const Params3D& p) {
  p.sigma_at_1mm > 0.0 ? PointsKernel<true>(r, p) : PointsKernel<false>(r, p);
}
void RunHdrConfidence(const Row3D& r, const Params3D& p, const ExposureScale* exposures, int count) {
  HdrConfidenceKernel(r, p, exposures, count);
}
void RunImage(const RowImage& r, const ParamsImage& p) { ImageRowKernel(r, p); }
void RunSplitRays(const float* xy, int n, double* x, double* y) { SplitRaysKernel(xy, n, x, y); }
void RunEdgeJumps(const double* z, const double* below, int w, double fx, double* limit, std::int64_t* right,
                  std::int64_t* down) {
  // right[w - 1] is never written, and down is left untouched when below is null, so the caller
  // must not read stale values there.
  EdgeJumpsKernel(z, below, w, fx, limit, right, down);
}
void RunKeptImage(const RowImage& r, const ParamsImage& p) { KeptImageRowKernel(r, p); }
void RunNoiseRow(const double* row, const double* up, const double* down, int w, double fx, double limit,
                 std::int64_t* drop) {
  NoiseRowKernel(row, up, down, w, fx, limit, drop);
}
int RunFinish(const RowFinish& f) { return FinishKernel(f); }
void RunBalance(const float* gains, std::uint8_t* pixels, size_t bytes) { BalanceKernel(gains, pixels, bytes); }

void UsePlainKernels(bool plain) { g_kernels_plain.store(plain); }

const Kernels& ChosenKernels() {
  // Holds the default members: develop3d_hdr, correspond and finish_direct stay null, so callers
  // must test these before calling.
  static const Kernels plain;
  // Built on the first call only, with initialisation that is thread-safe in C++; later calls do
  // not query the processor again.
  static const Kernels kernels = [] {
    Kernels k;
#if defined(__x86_64__)
    if (core::CpuHasAvx2()) {
#if !defined(__AVX2__)
      // The plain loops built for AVX2 (the same loops when the baseline has it).
      k.points = RunPointsAvx2;
      k.hdr_confidence = RunHdrConfidenceAvx2;
      k.noise_row = RunNoiseRowAvx2;
      k.finish = RunFinishAvx2;
#endif
      // Set even when the baseline has AVX2, since these are separate code and not rebuilt plain
      // loops.
      k.develop3d = RunDevelop3DAvx2;
      k.kept_points = RunKeptPointsAvx2;
      k.develop3d_hdr = RunDevelop3DHdrAvx2;
      k.image = RunImageAvx2;
      k.split_rays = RunSplitRaysAvx2;
      k.edge_jumps = RunEdgeJumpsAvx2;
      k.kept_image = RunKeptImageAvx2;
      k.finish_direct = RunFinishDirectAvx2;
      k.correspond = RunCorrespondAvx2;
      k.balance = RunBalanceAvx2;
    }
#endif
    return k;
  }();
  // Relaxed order is enough: the flag only picks between two constant tables, both already
  // initialised above.
  return g_kernels_plain.load(std::memory_order_relaxed) ? plain : kernels;
}

}  // namespace oxl::camera::render

namespace oxl::camera {

void BalanceBgr(const float (&gains)[3], std::uint8_t* pixels, std::size_t bytes) {
  // A gain of 1 maps each byte to itself (200 x 1 + 0.5 truncates to 200), while 1.5 takes 200 to
  // 300.5, clipped to 255.
  if (!UnitGains(gains)) render::ChosenKernels().balance(gains, pixels, bytes);
}

}  // namespace oxl::camera
