// Spreading row-wise work over the machine's cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "camera/renderer.h"

namespace oxl::camera {

// Calls fn(row_begin, row_end) for consecutive bands covering [0, rows),
// from the calling thread and up to (cores - 1) helper threads. Bands are
// handed out on demand; the result must not depend on which thread runs
// which band.
template <typename Fn>
void ParallelRows(int rows, Fn&& fn, int band = 16) {
  if (rows <= 0) return;
  const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const int bands = (rows + band - 1) / band;
  const int workers = static_cast<int>(std::min<unsigned>(cores, static_cast<unsigned>(bands)));
  std::atomic<int> next{0};
  auto run = [&] {
    for (int b = next.fetch_add(1); b < bands; b = next.fetch_add(1)) fn(b * band, std::min(rows, (b + 1) * band));
  };
  std::vector<std::thread> helpers;
  helpers.reserve(workers > 0 ? workers - 1 : 0);
  for (int i = 1; i < workers; ++i) {
    try {
      helpers.emplace_back(run);
    } catch (...) {
      break;  // no more threads to be had: the others do the work
    }
  }
  run();
  for (auto& t : helpers) t.join();
}

// Ray table of an intrinsics (computed over all cores).
std::shared_ptr<const RayTable> MakeRayTable(const Intrinsics& intrinsics);

}  // namespace oxl::camera
