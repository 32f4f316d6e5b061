// The renderer's geometry cache: what full-frame renders of one scene and
// rig share, kept per camera while scene and rig stay as they were.
#include <cstring>
#include <mutex>

#include "camera/render_internal.h"

namespace oxl::camera {

namespace {

// Numbers that fix the geometry of a scene and rig (bit patterns compared).
std::vector<double> CacheGeometryKey(const Scene& scene, const Rig& rig) {
  // The key is one flat list, so each part of variable length (shapes, a shape's markers, cameras)
  // has its count pushed before it; otherwise the numbers of two different scenes could line up as
  // the same list.
  std::vector<double> k;
  const auto pose = [&](const Eigen::Isometry3d& m) {
    for (int i = 0; i < 16; ++i) k.push_back(m.matrix().data()[i]);
  };
  const auto vec = [&](const Eigen::Vector3d& v) { k.insert(k.end(), {v.x(), v.y(), v.z()}); };
  k.push_back(static_cast<double>(scene.shapes.size()));
  for (const Shape& s : scene.shapes) {
    k.push_back(static_cast<double>(s.kind));
    pose(s.world_from_object);
    vec(s.size);
    k.push_back(s.radius);
    vec(s.colour);
    vec(s.marker_colour);
    k.insert(k.end(), {static_cast<double>(s.marker_type.N), s.marker_type.r1_to_r0_ratio,
                       s.marker_type.r2_to_r0_ratio, static_cast<double>(s.markers.size())});
    for (const Marker& m : s.markers) k.insert(k.end(), {m.x, m.y, static_cast<double>(m.code), m.radius});
    k.insert(k.end(), {static_cast<double>(s.print.kind), static_cast<double>(s.print.cols),
                       static_cast<double>(s.print.rows), s.print.pitch, s.print.radius, s.print.x, s.print.y});
  }
  k.push_back(static_cast<double>(rig.cameras.size()));
  for (const CameraModel& c : rig.cameras) {
    const Intrinsics& in = c.intrinsics;
    k.insert(k.end(), {static_cast<double>(in.width), static_cast<double>(in.height), in.fx, in.fy, in.cx, in.cy, in.k1,
                       in.k2, in.p1, in.p2, in.k3});
    pose(c.world_from_camera);
  }
  pose(rig.projector.world_from_projector);
  k.insert(k.end(), {rig.projector.fov_x_deg, rig.projector.fov_y_deg, static_cast<double>(rig.projector.columns)});
  const Radiometry& r = rig.radiometry;
  k.insert(k.end(), {r.sensor_response, r.ambient, r.reference_distance_mm, r.noise_mm_at_1m, r.saturation_limit,
                     r.max_incidence_deg});
  return k;
}

// The sizes are compared first so that memcmp stays inside both arrays. Comparing bits lets a NaN
// match itself, where == would force a new trace each time; 0.0 and -0.0 count as different, which
// costs a trace but cannot give a wrong hit.
bool CacheSameKey(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

struct RenderCache::Impl {
  // Guards the key, the views and the count below.
  mutable std::mutex mutex;
  std::vector<double> key;
  std::vector<std::shared_ptr<const detail::Geometry>> views;  // by camera
  int traces = 0;
};

RenderCache::RenderCache() : impl_(std::make_unique<Impl>()) {}
RenderCache::~RenderCache() = default;

int RenderCache::Traces() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->traces;
}

// The trace count is left as it is. A render that still holds a shared_ptr to a dropped geometry
// can go on reading it.
void RenderCache::Clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->key.clear();
  impl_->views.clear();
}

struct RenderCacheAccess {
  static RenderCache::Impl& Of(RenderCache& cache) { return *cache.impl_; }
};

namespace render {

// The geometry of a camera's full frame, from the cache when it holds it.
std::shared_ptr<const Geometry> FullGeometry(const Context& ctx, const Scene& scene, int camera, bool with_seen,
                                             RenderCache* cache) {
  const Rig& rig = *ctx.rig;
  const int height = rig.cameras[static_cast<size_t>(camera)].intrinsics.height;
  // The flag is about "the other camera", which is defined for exactly two cameras.
  with_seen = with_seen && rig.CameraCount() == 2;
  if (!cache) return TraceGeometry(ctx, camera, 0, height, with_seen);
  RenderCache::Impl& c = RenderCacheAccess::Of(*cache);
  std::vector<double> key = CacheGeometryKey(scene, rig);
  // Held through the trace as well, so a second render that wants the same camera waits and finds
  // the slot filled. The key is built before, outside the lock.
  std::lock_guard lock(c.mutex);
  if (!CacheSameKey(key, c.key)) {
    c.views.clear();
    c.key = std::move(key);
  }
  c.views.resize(rig.cameras.size());
  auto& slot = c.views[static_cast<size_t>(camera)];
  // Geometry with the seen flags also serves renders that do not want them, but not the other way
  // round. So the result may have with_seen set although it was not asked for, and readers have to
  // look at their settings too.
  if (!slot || (with_seen && !slot->with_seen)) {
    slot = TraceGeometry(ctx, camera, 0, height, with_seen);
    ++c.traces;
  }
  return slot;
}

}  // namespace render
}  // namespace oxl::camera
