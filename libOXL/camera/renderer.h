// The virtual structured-light camera: scene, optics and rendering engine.
//
// A virtual device renders a scene of analytic objects (planes, boxes,
// spheres, cylinders and flat boards printed with coded circle markers) as
// its cameras and projector would see it.
//
// Frames and units
// - Lengths are millimetres, angles degrees unless a name says otherwise.
// - World frame = device frame: origin midway between the optical centres
//   of the two outer elements (the two cameras of a two-camera unit; camera
//   and projector of a one-camera unit), x to the right (towards the right
//   camera), y down, z forward into the scene. Scenes are given in it.
// - Camera frames: OpenCV convention (x right, y down, z along the optical
//   axis). Pixel (u, v) has its centre at integer coordinates.
// - Rendered points are in the frame of `RenderSettings::coordinate_camera`
//   (by default the reference camera), then mapped by
//   `RenderSettings::custom_transform`. Depth is the z of the output points.
//
// Thread safety: every function here is a pure function of its arguments
// (a RenderCache only spares work; it never changes a result). Render calls
// may run concurrently from any threads. Tracing a scene's geometry is spread
// over the machine's cores; the rest of a render runs on the calling thread,
// so that renders of several devices at once run side by side.
//
// The declarations are split by concern: optics.h (lens, cameras, projector,
// rig), scene.h (shapes, boards, markers), render_settings.h (what a render
// does), render_cache.h (reuse of traced geometry); this header gathers them
// and declares the results and the render entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "camera/optics.h"
#include "camera/render_cache.h"
#include "camera/render_settings.h"
#include "camera/scene.h"

namespace oxl::camera {

// ---------------------------------------------------------------- results

// Per-pixel data from which the encoded pattern images are made.
struct PatternData {
  std::vector<float> column;           // projector column lighting the pixel; NaN none
  std::vector<std::uint8_t> offset;    // dark level
  std::vector<std::uint8_t> modulation;  // bright minus dark level
};

// With enable_3d false only the images are filled (points, depth,
// confidence, correspondence and patterns stay empty).
struct Frame {
  int width = 0, height = 0;
  int reference_camera = 0;
  std::vector<double> points;      // width*height*3, NaN where invalid
  std::vector<double> normals;     // width*height*3 when asked, else empty; NaN where invalid
  std::vector<double> depth;       // width*height, z of the points, NaN where invalid
  std::vector<double> confidence;  // width*height, [0, 1], 0 where invalid
  int channels = 1;                // 1 (Mono8) or 3 (BGR8)
  std::vector<std::vector<std::uint8_t>> images;  // per camera; empty when not rendered
  // Two-camera rigs, grid of camera 0: x, y of the matching pixel of camera 1
  // for every valid point (NaN elsewhere); empty otherwise.
  std::vector<double> correspondence;
  std::vector<PatternData> patterns;  // per camera; empty when not kept
  int valid_points = 0;
  double capture_time_factor = 1.0;
};

// Where a render writes, each array sized for the full frame of its camera
// (points and normals: 3 values per pixel; correspondence: 2; images:
// channels bytes). Null entries are not written. A 3D render (enable_3d)
// needs points, depth and confidence; it writes normals only with
// calc_normals, the correspondence only where Frame would have it, the
// reference camera's image with enable_2d and the other camera's with
// images_all_cameras as well. A 2D-only render writes the reference image.
struct FrameTarget {
  double* points = nullptr;
  double* normals = nullptr;
  double* depth = nullptr;
  double* confidence = nullptr;
  double* correspondence = nullptr;
  std::vector<std::uint8_t*> images;  // by rig camera
  // White balance of colour images (blue, green, red gains, as BalanceBgr).
  // A render applies it to each row as it is developed, while the row is
  // still in the caches (with anti-aliasing, to the whole image after that);
  // a recording's images take it as they are served. Mono images do not.
  float image_gains[3] = {1.0f, 1.0f, 1.0f};
};

// What a render into a target did.
struct RenderSummary {
  bool ok = false;  // false: no camera, an empty frame or a target lacking an array
  int width = 0, height = 0;
  int valid_points = 0;
  bool correspondence = false;    // the correspondence map was written
  std::vector<int> image_cameras;  // rig cameras whose images were written
};

Frame Render(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache = nullptr);
// The same into the caller's arrays (full frames; no pattern data).
RenderSummary RenderInto(const Scene& scene, const Rig& rig, const RenderSettings& settings, RenderCache* cache,
                         const FrameTarget& target);
// Whether a 3D render fills the correspondence map (two-camera rigs,
// reference camera 0, settings.correspondence).
bool RendersCorrespondence(const Rig& rig, const RenderSettings& settings);
// The rig cameras whose images a full-frame 3D render makes (the reference
// camera with enable_2d; the other one as well with images_all_cameras).
std::vector<int> ImageCameras(const Rig& rig, const RenderSettings& settings);
// The 2D image of one camera only (exposure_2d, projector_for_2d).
std::vector<std::uint8_t> Render2D(const Scene& scene, const Rig& rig, const RenderSettings& settings,
                                   int camera, RenderCache* cache = nullptr);
// The pattern data a full-frame render with these settings keeps for a
// camera (the same as Frame::patterns[camera]); empty for a camera the rig
// lacks.
PatternData MakePatternData(const Scene& scene, const Rig& rig, const RenderSettings& settings, int camera,
                            RenderCache* cache = nullptr);

// Fixed line scan: the scene is moved by `sweep_position_mm` along
// `rig.scan_direction`, and only `band_rows` rows around the middle row of
// the reference camera (where the line is projected) are rendered. The
// result has height `band_rows`; its points are moved back by the sweep
// offset, so that the bands of successive positions assemble into one cloud.
Frame RenderLineScanBand(const Scene& scene, const Rig& rig, const RenderSettings& settings,
                         double sweep_position_mm, int band_rows);

// White balance of `bytes` bytes of BGR pixels in place: byte v of channel
// c (0 blue, 1 green, 2 red) becomes min(255, v gains[c] + 1/2) in single
// precision, rounded down. Unit gains (see UnitGains) return at once.
void BalanceBgr(const float (&gains)[3], std::uint8_t* pixels, std::size_t bytes);
// Whether the gains leave every byte as it is (all three 1).
inline bool UnitGains(const float (&gains)[3]) { return gains[0] == 1.0f && gains[1] == 1.0f && gains[2] == 1.0f; }

// The encoded pattern images of a frame's camera (Mono8, width*height each):
// 11 Gray-code images of the projector column, then 4 phase-shifted fringes.
// Empty when the frame kept no pattern data for that camera.
std::vector<std::vector<std::uint8_t>> EncodePatternImages(const Frame& frame, int camera);

// Without depth filters, edge removal, manual outlier removal or normals, a
// render makes its maps in one pass over the rows (each row finished once
// the next is developed); else map by map. Both give the same results, bit
// for bit. Tests: with true, every render goes map by map.
void UseSeparatePassesForTesting(bool separate);
// The row kernels come in plain loops and, on processors with AVX2, written
// out for it; both give the same results, bit for bit. Tests: with true,
// every render uses the plain loops.
void UsePlainKernelsForTesting(bool plain);

}  // namespace oxl::camera
