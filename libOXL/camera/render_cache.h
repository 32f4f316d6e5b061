// Reuse of traced geometry between renders (render_cache.cpp).
#pragma once

#include <memory>

namespace oxl::camera {

// What the full-frame renders of one scene and rig share: per pixel of each
// camera, the surface it sees (depth along the ray, shape, face, colour),
// the incidence to the camera, the projector light after shadows and
// whether the other camera sees the point. A render works in two steps: this
// geometry (traced over all cores), then the exposure, thresholds, noise,
// filters and output transform of its settings (on the calling thread).
// A cache keeps the geometry of each camera from the render that first needs
// it for as long as the scene and rig stay as they were, and with it what
// the development works out from the settings alone (the confidence of the
// last two settings used, 8 bytes per pixel each, and the 2D levels before
// noise of the last, 8 bytes per pixel and channel),
// so that a render with the same settings only draws the noise; a render with
// another scene or rig (a different resolution, intrinsics, pose, shape,
// colour, ...) traces it anew and replaces it. Line-scan bands are never
// cached. Renders with and without a cache give the same results, bit for
// bit. Thread safe: renders may share a cache from any threads.
class RenderCache {
 public:
  RenderCache();
  ~RenderCache();
  RenderCache(const RenderCache&) = delete;
  RenderCache& operator=(const RenderCache&) = delete;
  // How often geometry was traced into this cache (one count per camera).
  int Traces() const;
  // Forgets the geometry.
  void Clear();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend struct RenderCacheAccess;
};


}  // namespace oxl::camera
