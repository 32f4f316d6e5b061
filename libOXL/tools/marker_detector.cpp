// Detection of coded circle markers (see marker_detector.h).
//
// 1. Candidates: adaptive threshold (dark against the local mean over a
//    window of about a tenth of the image), 8-connected components,
//    filtered on size, fill of their box and agreement of their area with
//    the ellipse of their second moments; on the image or, when the caller
//    asks, on a copy reduced by 2 (a quarter of the pixels to threshold,
//    label and sum). Everything after is measured on the full image.
//    On request the candidates are taken largest first, and one whose
//    centre lies in the code band of a marker already found is not
//    examined (see MarkerSearch).
// 2. The dot ellipse: sub-pixel edge points where the grey level crosses
//    half-way between the dot's dark level and the gap's light level, along
//    rays of the current ellipse; a direct least-squares ellipse fit
//    (Fitzgibbon / Halir-Flusser, cv::fitEllipseDirect), outliers dropped and
//    refitted; twice, the second time from the fitted ellipse.
// 3. Ring structure: the gap and the surround must be light.
// 4. The marker's plane: edge points of the code ring where the band is
//    clearly dark give the vanishing line (see the header), and with the
//    dot's conic the map from the marker's plane to the image.
// 5. Code: the code band sampled on the plane's circles (so that neither
//    tilt nor perspective skews the sectors), 16 samples a sector; the sector
//    start searched in sixteenths of a sector; each sector dark or light
//    against the half-way level, with a margin; ambiguous markers are
//    dropped.
// 6. Centre: the pole of the vanishing line with respect to the dot's conic.
// 7. Duplicates (a dark sector taken for a dot lies inside a real marker's
//    ring) are dropped; the results are sorted.
#include "tools/marker_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include <Eigen/Dense>
#include <opencv2/imgproc.hpp>

namespace oxl::tools {

namespace {

constexpr int kMarkerSamplesPerSector = 16;
constexpr int kMarkerSectorMargin = 4;      // samples left out at each end of a sector
constexpr double kMarkerMinContrast = 16.0;  // grey levels between dot and gap
constexpr double kMarkerMinMargin = 0.2;     // a sector's mean at least this far from half-way (of the contrast)

// Bilinear grey level at (x, y) (pixel centres at integers); -1 outside.
inline double MarkerSample(const cv::Mat& g, double x, double y) {
  if (!(x >= 0.0 && y >= 0.0 && x <= g.cols - 1.0 && y <= g.rows - 1.0)) return -1.0;
  const int x0 = std::min(static_cast<int>(x), g.cols - 2 < 0 ? 0 : g.cols - 2);
  const int y0 = std::min(static_cast<int>(y), g.rows - 2 < 0 ? 0 : g.rows - 2);
  const double fx = x - x0, fy = y - y0;
  const unsigned char* r0 = g.ptr<unsigned char>(y0);
  const unsigned char* r1 = g.rows > 1 ? g.ptr<unsigned char>(y0 + 1) : r0;
  const int x1 = g.cols > 1 ? x0 + 1 : x0;
  const double top = r0[x0] + fx * (r0[x1] - r0[x0]);
  const double bottom = r1[x0] + fx * (r1[x1] - r1[x0]);
  return top + fy * (bottom - top);
}

// The cosines and sines of the parameters t = 2 pi j / count (j in [0,
// count)) of `count` rays spread evenly around an ellipse, computed once.
struct MarkerTurns {
  std::vector<double> c, s;
  explicit MarkerTurns(int count = 0) : c(static_cast<size_t>(count)), s(static_cast<size_t>(count)) {
    for (int j = 0; j < count; ++j) {
      const double t = 2.0 * std::numbers::pi * j / count;
      c[static_cast<size_t>(j)] = std::cos(t);
      s[static_cast<size_t>(j)] = std::sin(t);
    }
  }
  int Count() const { return static_cast<int>(c.size()); }
};

// MarkerTurns by count, each made on first use.
class MarkerTurnsCache {
 public:
  const MarkerTurns& Get(int count) {
    if (static_cast<size_t>(count) >= turns_.size()) turns_.resize(static_cast<size_t>(count) + 1);
    MarkerTurns& t = turns_[static_cast<size_t>(count)];
    if (t.Count() != count) t = MarkerTurns(count);
    return t;
  }

 private:
  std::vector<MarkerTurns> turns_;
};

struct MarkerEllipse {
  double cx = 0.0, cy = 0.0, a = 1.0, b = 1.0, angle = 0.0;
  double cos_angle = 1.0, sin_angle = 0.0;  // of angle, kept by SetAngle
  void SetAngle(double value) {
    angle = value;
    cos_angle = std::cos(value);
    sin_angle = std::sin(value);
  }
  // The offset from the centre of the point at the ellipse parameter whose
  // cosine and sine are ct and st (rho 1): the points of that parameter lie
  // on the ray centre + rho (dx, dy).
  void Direction(double ct, double st, double& dx, double& dy) const {
    const double p = a * ct, q = b * st;
    dx = p * cos_angle - q * sin_angle;
    dy = p * sin_angle + q * cos_angle;
  }
  // The point at ray j of `turns`, scaled by rho.
  void At(const MarkerTurns& turns, int j, double rho, double& x, double& y) const {
    double dx = 0.0, dy = 0.0;
    Direction(turns.c[static_cast<size_t>(j)], turns.s[static_cast<size_t>(j)], dx, dy);
    x = cx + rho * dx;
    y = cy + rho * dy;
  }
};

// The level crossing of `level` along the ray of parameter t from rho0 to
// rho1 (outward); `rising`: from below to above. Returns false if none.
// The ray is sampled every 0.4 px (in steps of rho); it is first walked
// three samples at a time, and a stretch whose two ends are not both
// clearly before the edge (below the level for a rising edge, at or above
// it for a falling one) is walked sample by sample, so that the crossing is
// found between the same two samples as by a walk of every sample, except
// where the grey level crosses and returns within 1.2 px.
constexpr int kMarkerCrossingStride = 3;

bool MarkerCrossing(const cv::Mat& g, const MarkerEllipse& e, const MarkerTurns& turns, int ray, double rho0,
                    double rho1, double level, bool rising, double& x, double& y) {
  const double length = (rho1 - rho0) * e.a;
  const int steps = std::max(4, static_cast<int>(std::ceil(length / 0.4)));
  // The ray's direction once (no trigonometry per step).
  double dx = 0.0, dy = 0.0;
  e.Direction(turns.c[static_cast<size_t>(ray)], turns.s[static_cast<size_t>(ray)], dx, dy);
  const auto at = [&](int k, double& qx, double& qy) {
    const double rho = rho0 + (rho1 - rho0) * k / steps;
    qx = e.cx + rho * dx;
    qy = e.cy + rho * dy;
  };
  const auto before = [&](double v) { return rising ? v < level : v >= level; };
  double px = e.cx + rho0 * dx, py = e.cy + rho0 * dy;
  double prev = MarkerSample(g, px, py);
  if (prev < 0.0) return false;
  int k = 0;
  while (k < steps) {
    const int next = std::min(k + kMarkerCrossingStride, steps);
    double qx = 0.0, qy = 0.0;
    at(next, qx, qy);
    const double far = MarkerSample(g, qx, qy);
    if (far >= 0.0 && before(prev) && before(far)) {
      prev = far;
      px = qx;
      py = qy;
      k = next;
      continue;
    }
    for (int j = k + 1; j <= next; ++j) {
      at(j, qx, qy);
      const double v = j == next ? far : MarkerSample(g, qx, qy);
      if (v < 0.0) return false;
      if (before(prev) && !before(v)) {
        const double f = (level - prev) / (v - prev);
        x = px + f * (qx - px);
        y = py + f * (qy - py);
        return true;
      }
      prev = v;
      px = qx;
      py = qy;
    }
    k = next;
  }
  return false;
}

double MarkerMedian(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  return v[mid];
}

// Approximate geometric distance of a point from an ellipse.
double MarkerEllipseDistance(const MarkerEllipse& e, double x, double y) {
  const double c = e.cos_angle, s = e.sin_angle;
  const double dx = x - e.cx, dy = y - e.cy;
  const double p = dx * c + dy * s, q = -dx * s + dy * c;
  const double r = std::sqrt(p * p / (e.a * e.a) + q * q / (e.b * e.b));
  if (!(r > 0.0)) return e.b;
  return (r - 1.0) * std::hypot(p, q) / r;
}

bool MarkerFit(const std::vector<cv::Point2f>& pts, MarkerEllipse& e) {
  if (pts.size() < 6) return false;
  cv::RotatedRect r;
  try {
    r = cv::fitEllipseDirect(pts);
  } catch (const cv::Exception&) {
    return false;
  }
  double a = r.size.width / 2.0, b = r.size.height / 2.0;
  double angle = r.angle * std::numbers::pi / 180.0;
  if (b > a) {
    std::swap(a, b);
    angle += std::numbers::pi / 2.0;
  }
  if (!(a > 0.0 && b > 0.0) || !std::isfinite(a) || !std::isfinite(r.center.x) || !std::isfinite(r.center.y))
    return false;
  e.cx = r.center.x;
  e.cy = r.center.y;
  e.a = a;
  e.b = b;
  e.SetAngle(std::remainder(angle, std::numbers::pi));
  return true;
}

struct MarkerLevels {
  double dark = 0.0, light = 0.0;
};

// Edge points of the dot around ellipse e and the refined ellipse, with
// outliers dropped. False if the points do not make an ellipse.
bool MarkerRefine(const cv::Mat& g, const MarkerEllipse& start, double rho0, double rho1, const MarkerLevels& lv,
                  MarkerTurnsCache& turns_cache, MarkerEllipse& out, double& rms) {
  const double perimeter = std::numbers::pi * (start.a + start.b);
  const int count = std::clamp(static_cast<int>(perimeter), 32, 360);
  const MarkerTurns& turns = turns_cache.Get(count);
  const double level = 0.5 * (lv.dark + lv.light);
  std::vector<cv::Point2f> pts;
  pts.reserve(static_cast<size_t>(count));
  for (int j = 0; j < count; ++j) {
    double x = 0.0, y = 0.0;
    if (MarkerCrossing(g, start, turns, j, rho0, rho1, level, true, x, y))
      pts.emplace_back(static_cast<float>(x), static_cast<float>(y));
  }
  if (static_cast<int>(pts.size()) < count * 2 / 3) return false;
  MarkerEllipse e;
  if (!MarkerFit(pts, e)) return false;
  for (int round = 0; round < 2; ++round) {
    std::vector<double> d(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) d[i] = std::abs(MarkerEllipseDistance(e, pts[i].x, pts[i].y));
    const double mad = MarkerMedian(d);
    const double limit = std::max(0.25, 3.5 * 1.4826 * mad);
    std::vector<cv::Point2f> kept;
    kept.reserve(pts.size());
    for (size_t i = 0; i < pts.size(); ++i)
      if (d[i] <= limit) kept.push_back(pts[i]);
    if (kept.size() == pts.size()) break;
    if (static_cast<int>(kept.size()) < count / 2) return false;
    pts.swap(kept);
    if (!MarkerFit(pts, e)) return false;
  }
  double sum = 0.0;
  for (const cv::Point2f& p : pts) {
    const double d = MarkerEllipseDistance(e, p.x, p.y);
    sum += d * d;
  }
  rms = std::sqrt(sum / static_cast<double>(pts.size()));
  out = e;
  return true;
}

// Whether (x, y) lies in the code band of the marker whose dot is e, with
// some room (from 0.85 r1 to 1.15 r2).
bool MarkerInBand(const MarkerEllipse& e, double x, double y, double k1, double k2) {
  const double c = e.cos_angle, s = e.sin_angle;
  const double dx = x - e.cx, dy = y - e.cy;
  const double p = dx * c + dy * s, q = -dx * s + dy * c;
  const double rho = std::sqrt(p * p / (e.a * e.a) + q * q / (e.b * e.b));
  return rho >= 0.85 * k1 && rho <= 1.15 * k2;
}

// The conic of ellipse e in coordinates centred on (ox, oy) and scaled by
// 1/scale: x^T D x = (p/a)^2 + (q/b)^2 - 1.
Eigen::Matrix3d MarkerConic(const MarkerEllipse& e, double ox, double oy, double scale) {
  const double c = e.cos_angle, s = e.sin_angle;
  // p = c (x - ex) + s (y - ey), q = -s (x - ex) + c (y - ey), x in the scaled frame.
  const double ex = (e.cx - ox) / scale, ey = (e.cy - oy) / scale;
  const double a = e.a / scale, b = e.b / scale;
  Eigen::Matrix<double, 2, 3> L;
  L << c, s, -(c * ex + s * ey), -s, c, -(-s * ex + c * ey);
  Eigen::Matrix3d D = Eigen::Matrix3d::Zero();
  const Eigen::Vector3d lp = L.row(0).transpose(), lq = L.row(1).transpose();
  D = lp * lp.transpose() / (a * a) + lq * lq.transpose() / (b * b);
  D(2, 2) -= 1.0;
  return D;
}

}  // namespace

std::string CheckMarkerType(const OXL::CodedCircleMarkerType& type) {
  if (type.N < 3 || type.N > 30) return "N must lie in [3, 30]";
  if (!std::isfinite(type.r1_to_r0_ratio) || !std::isfinite(type.r2_to_r0_ratio))
    return "the radius ratios must be finite numbers";
  if (type.r1_to_r0_ratio < 1.2) return "r1_to_r0_ratio must be at least 1.2";
  if (type.r2_to_r0_ratio < type.r1_to_r0_ratio + 0.4 || type.r2_to_r0_ratio > 20.0)
    return "r2_to_r0_ratio must lie in [r1_to_r0_ratio + 0.4, 20]";
  return {};
}

int CanonicalCode(unsigned code, int N) {
  if (N <= 0 || N > 31) return static_cast<int>(code);
  const unsigned mask = (1u << N) - 1u;
  code &= mask;
  unsigned best = code;
  for (int k = 1; k < N; ++k) {
    const unsigned r = ((code >> k) | (code << (N - k))) & mask;
    best = std::min(best, r);
  }
  return static_cast<int>(best);
}

int MirroredCode(unsigned code, int N) {
  unsigned out = 0;
  for (int k = 0; k < N; ++k)
    if ((code >> k) & 1u) out |= 1u << (N - 1 - k);
  return CanonicalCode(out, N);
}

std::vector<DetectedMarker> DetectMarkers(const cv::Mat& grey, const OXL::CodedCircleMarkerType& type,
                                          int search_reduction) {
  MarkerSearch options;
  options.reduction = search_reduction;
  return DetectMarkers(grey, type, options);
}

std::vector<DetectedMarker> DetectMarkers(const cv::Mat& grey, const OXL::CodedCircleMarkerType& type,
                                          const MarkerSearch& options) {
  std::vector<DetectedMarker> found;
  if (grey.empty() || grey.type() != CV_8UC1 || grey.cols < 8 || grey.rows < 8) return found;
  // The image the candidates are searched in: the image itself, or a copy
  // reduced by 2 (pixel means), whose pixel (u, v) covers full pixels 2u,
  // 2u + 1 and its centre lies at 2u + 0.5.
  cv::Mat search = grey;
  const int reduction = options.reduction == 2 && grey.cols >= 64 && grey.rows >= 64 ? 2 : 1;
  if (reduction == 2) cv::resize(grey, search, cv::Size(grey.cols / 2, grey.rows / 2), 0.0, 0.0, cv::INTER_AREA);
  const int N = type.N;
  const double k1 = type.r1_to_r0_ratio, k2 = type.r2_to_r0_ratio;
  const double gap_rho = 0.5 * (1.0 + k1);
  const double band0 = k1 + 0.25 * (k2 - k1), band1 = k2 - 0.25 * (k2 - k1);
  const double surround_rho = k2 + std::min(0.15 * k2, 0.5 * (k2 - k1));

  // 1. Candidates.
  const int block = std::max((31 / reduction) | 1, (std::min(search.cols, search.rows) / 10) | 1);
  cv::Mat binary;
  cv::adaptiveThreshold(search, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, block, 8);
  // Labels without OpenCV's statistics (several times quicker); area, box
  // and moments in one pass of our own.
  cv::Mat labels;
  const int n = cv::connectedComponents(binary, labels, 8, CV_32S);
  struct Moments {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    int u0 = 1 << 30, v0 = 1 << 30, u1 = -1, v1 = -1;
  };
  std::vector<Moments> moments(static_cast<size_t>(n));
  for (int v = 0; v < labels.rows; ++v) {
    const int* row = labels.ptr<int>(v);
    const unsigned char* set = binary.ptr<unsigned char>(v);
    for (int u = 0; u < labels.cols; ++u) {
      // Runs of background eight pixels at a time (labels are read only
      // where the binary image is set).
      if ((u & 7) == 0 && u + 8 <= labels.cols) {
        std::uint64_t word = 0;
        std::memcpy(&word, set + u, sizeof word);
        if (word == 0) {
          u += 7;
          continue;
        }
      }
      if (set[u] == 0) continue;
      const int l = row[u];
      if (l <= 0) continue;
      Moments& m = moments[static_cast<size_t>(l)];
      m.n += 1;
      m.sx += u;
      m.sy += v;
      m.sxx += static_cast<double>(u) * u;
      m.sxy += static_cast<double>(u) * v;
      m.syy += static_cast<double>(v) * v;
      m.u0 = std::min(m.u0, u);
      m.u1 = std::max(m.u1, u);
      m.v0 = std::min(m.v0, v);
      m.v1 = std::max(m.v1, v);
    }
  }
  std::vector<char> wanted(static_cast<size_t>(n), 0);
  for (int i = 1; i < n; ++i) {
    const Moments& m = moments[static_cast<size_t>(i)];
    const int x = m.u0, y = m.v0, w = m.u1 - m.u0 + 1, h = m.v1 - m.v0 + 1;
    const double area = m.n;
    if (area < 10 || w < 3 || h < 3) continue;
    if (x <= 0 || y <= 0 || x + w >= search.cols || y + h >= search.rows) continue;
    if (area > search.cols * search.rows / 8) continue;
    const double fill = area / (static_cast<double>(w) * h);
    if (fill < 0.3 || fill > 0.95) continue;
    wanted[static_cast<size_t>(i)] = 1;
  }

  // The candidates' first ellipses (of their second moments).
  std::vector<MarkerEllipse> starts;
  for (int i = 1; i < n; ++i) {
    if (!wanted[static_cast<size_t>(i)]) continue;
    const Moments& m = moments[static_cast<size_t>(i)];
    const double mx = m.sx / m.n, my = m.sy / m.n;
    const double cxx = m.sxx / m.n - mx * mx, cxy = m.sxy / m.n - mx * my, cyy = m.syy / m.n - my * my;
    const double tr = cxx + cyy, det = cxx * cyy - cxy * cxy;
    const double disc = std::sqrt(std::max(0.0, tr * tr / 4.0 - det));
    const double l1 = tr / 2.0 + disc, l2 = tr / 2.0 - disc;
    if (!(l2 > 0.0)) continue;
    MarkerEllipse e;
    e.cx = mx;
    e.cy = my;
    e.a = 2.0 * std::sqrt(l1);
    e.b = 2.0 * std::sqrt(l2);
    e.SetAngle(0.5 * std::atan2(2.0 * cxy, cxx - cyy));
    const double ellipse_area = std::numbers::pi * e.a * e.b;
    if (m.n / ellipse_area < 0.75 || m.n / ellipse_area > 1.3) continue;
    if (reduction > 1) {  // into the full image's pixels
      e.cx = (e.cx + 0.5) * reduction - 0.5;
      e.cy = (e.cy + 0.5) * reduction - 0.5;
      e.a *= reduction;
      e.b *= reduction;
    }
    if (e.b < 1.5 || e.b / e.a < 0.2) continue;
    starts.push_back(e);
  }
  // Largest first, so that a marker's dot comes before the pieces of its
  // code band (whose second moments span less than the band's width).
  if (options.skip_code_bands)
    std::stable_sort(starts.begin(), starts.end(),
                     [](const MarkerEllipse& p, const MarkerEllipse& q) { return p.b > q.b; });

  struct Candidate {
    DetectedMarker marker;
    MarkerEllipse ellipse;
    double fit = 0.0;  // RMS distance of the dot's edge points from its ellipse, relative to its minor semi-axis
  };
  std::vector<Candidate> accepted;
  const int samples = kMarkerSamplesPerSector * N;
  std::vector<double> band(static_cast<size_t>(samples));
  const MarkerTurns turns16(16), turns4n(4 * N), turns_band(samples);
  MarkerTurnsCache turns_cache;
  for (const MarkerEllipse& start : starts) {
    if (options.skip_code_bands &&
        std::any_of(accepted.begin(), accepted.end(), [&](const Candidate& c) {
          return MarkerInBand(c.ellipse, start.cx, start.cy, k1, k2);
        }))
      continue;
    MarkerEllipse e = start;

    // Levels: the dot's inside and the gap.
    std::vector<double> dark_samples, light_samples;
    for (int j = 0; j < 16; ++j) {
      double x = 0.0, y = 0.0;
      e.At(turns16, j, 0.3, x, y);
      dark_samples.push_back(MarkerSample(grey, x, y));
    }
    for (int j = 0; j < 4 * N; ++j) {
      double x = 0.0, y = 0.0;
      e.At(turns4n, j, gap_rho, x, y);
      light_samples.push_back(MarkerSample(grey, x, y));
    }
    MarkerLevels lv{MarkerMedian(dark_samples), MarkerMedian(light_samples)};
    if (lv.dark < 0.0 || lv.light < 0.0 || lv.light - lv.dark < kMarkerMinContrast) continue;
    {  // a quick look at the gap first: pieces of code rings mostly fail here
      int dark_gap = 0;
      for (double v : light_samples) dark_gap += v < 0.5 * (lv.dark + lv.light);
      if (dark_gap > N) continue;
    }

    // 2. The dot ellipse, twice.
    MarkerEllipse fitted;
    double rms = 0.0;
    if (!MarkerRefine(grey, e, 0.4, gap_rho, lv, turns_cache, fitted, rms)) continue;
    if (!MarkerRefine(grey, fitted, 0.6, std::min(gap_rho, 1.4), lv, turns_cache, fitted, rms)) continue;
    if (rms > std::max(0.35, 0.06 * fitted.b)) continue;
    if (fitted.b < 1.5 || fitted.b / fitted.a < 0.2) continue;
    e = fitted;
    // Levels again, around the fitted ellipse.
    dark_samples.clear();
    light_samples.clear();
    for (int j = 0; j < 16; ++j) {
      double x = 0.0, y = 0.0;
      e.At(turns16, j, 0.35, x, y);
      dark_samples.push_back(MarkerSample(grey, x, y));
    }
    dark_samples.push_back(MarkerSample(grey, e.cx, e.cy));
    for (int j = 0; j < 4 * N; ++j) {
      double x = 0.0, y = 0.0;
      e.At(turns4n, j, gap_rho, x, y);
      light_samples.push_back(MarkerSample(grey, x, y));
    }
    lv = {MarkerMedian(dark_samples), MarkerMedian(light_samples)};
    const double contrast = lv.light - lv.dark;
    if (lv.dark < 0.0 || contrast < kMarkerMinContrast) continue;
    const double half = 0.5 * (lv.dark + lv.light);

    // 3. Ring structure: gap and surround light.
    int dark_gap = 0, dark_surround = 0, outside = 0;
    for (double v : light_samples) dark_gap += v < half;
    for (int j = 0; j < 4 * N; ++j) {
      double x = 0.0, y = 0.0;
      e.At(turns4n, j, surround_rho, x, y);
      const double v = MarkerSample(grey, x, y);
      if (v < 0.0) ++outside;
      dark_surround += v >= 0.0 && v < half;
    }
    if (outside > 0 || dark_gap > N / 2 || dark_surround > N) continue;

    // 4. The marker's plane: edge points of the code ring (inner edge r1,
    // outer edge r2) along rays through clearly dark parts of the band, read
    // along the ellipse's parametrisation; then the vanishing line.
    const double scale = std::sqrt(e.a * e.b);
    const Eigen::Matrix3d D = MarkerConic(e, e.cx, e.cy, scale);
    bool off_image = false;
    for (int j = 0; j < samples && !off_image; ++j) {
      double x = 0.0, y = 0.0;
      e.At(turns_band, j, 0.5 * (band0 + band1), x, y);
      band[static_cast<size_t>(j)] = MarkerSample(grey, x, y);
      off_image = band[static_cast<size_t>(j)] < 0.0;
    }
    if (off_image) continue;
    Eigen::Vector3d mvec(0.0, 0.0, 1.0);
    {
      std::vector<Eigen::Vector3d> rows;
      std::vector<double> rhs;
      const double mid = 0.5 * (k1 + k2);
      const double outer = k2 + std::min(0.12 * k2, 0.45 * (k2 - k1));
      const double clearly_dark = half - 0.25 * contrast;
      for (int j = 0; j < samples; ++j) {
        bool dark = true;
        for (int d = -2; d <= 2 && dark; ++d) dark = band[static_cast<size_t>((j + d + samples) % samples)] < clearly_dark;
        if (!dark) continue;
        for (int edge = 0; edge < 2; ++edge) {
          double x = 0.0, y = 0.0;
          const bool ok = edge == 0 ? MarkerCrossing(grey, e, turns_band, j, gap_rho, mid, half, false, x, y)
                                    : MarkerCrossing(grey, e, turns_band, j, mid, outer, half, true, x, y);
          if (!ok) continue;
          const Eigen::Vector3d p((x - e.cx) / scale, (y - e.cy) / scale, 1.0);
          const double q = p.dot(D * p);
          const double k = edge == 0 ? k1 : k2;
          if (!(q > 0.0)) continue;
          rows.push_back(p);
          rhs.push_back(std::sqrt(q / (k * k - 1.0)));
        }
      }
      if (rows.size() >= 8) {
        std::vector<char> use(rows.size(), 1);
        Eigen::Vector3d solved_m = mvec;
        bool solved = false;
        for (int round = 0; round < 3; ++round) {
          Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
          Eigen::Vector3d bvec = Eigen::Vector3d::Zero();
          int used = 0;
          for (size_t r = 0; r < rows.size(); ++r) {
            if (!use[r]) continue;
            A += rows[r] * rows[r].transpose();
            bvec += rows[r] * rhs[r];
            ++used;
          }
          if (used < 8) break;
          // A light pull of the perspective terms towards 0 (an affine view)
          // keeps short arcs from tipping the solution.
          A(0, 0) += 1e-3 * used;
          A(1, 1) += 1e-3 * used;
          solved_m = A.ldlt().solve(bvec);
          solved = solved_m.allFinite();
          if (!solved) break;
          std::vector<double> res(rows.size()), used_res;
          for (size_t r = 0; r < rows.size(); ++r) {
            res[r] = std::abs(rows[r].dot(solved_m) - rhs[r]);
            if (use[r]) used_res.push_back(res[r]);
          }
          const double limit = std::max(1e-3, 4.0 * 1.4826 * MarkerMedian(used_res));
          for (size_t r = 0; r < rows.size(); ++r) use[r] = res[r] <= limit;
        }
        if (solved && std::abs(solved_m.z() - 1.0) < 0.2 && std::hypot(solved_m.x(), solved_m.y()) < 0.3)
          mvec = solved_m;
      }
    }
    // The map from the marker's plane (units of r0, centred on the dot) to
    // the normalised image: D + m m^T is the image of x^2 + y^2 (rank 2),
    // whose two eigen-directions give the plane's axes, m its third row.
    Eigen::Matrix3d G;
    {
      const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(D + mvec * mvec.transpose());
      const Eigen::Vector3d values = eig.eigenvalues();  // ascending
      if (!(values(1) > 0.0 && values(2) > 0.0)) continue;
      G.row(0) = std::sqrt(values(2)) * eig.eigenvectors().col(2).transpose();
      G.row(1) = std::sqrt(values(1)) * eig.eigenvectors().col(1).transpose();
      G.row(2) = mvec.transpose();
      if (G.determinant() < 0.0) G.row(1) = -G.row(1);  // plane angles in the image's x-towards-y sense
    }
    const Eigen::Matrix3d H = G.inverse();
    if (!H.allFinite()) continue;
    // The point at radius rho (units of r0) and the plane angle of ray j of the band.
    const auto plane_point = [&](double rho, int j, double& x, double& y) {
      const Eigen::Vector3d q = H * Eigen::Vector3d(rho * turns_band.c[static_cast<size_t>(j)],
                                                    rho * turns_band.s[static_cast<size_t>(j)], 1.0);
      x = q.x() / q.z() * scale + e.cx;
      y = q.y() / q.z() * scale + e.cy;
    };

    // 5. Code, sampled on the plane's circles.
    for (int j = 0; j < samples && !off_image; ++j) {
      double sum = 0.0;
      for (int r = 0; r < 3; ++r) {
        const double rho = band0 + (band1 - band0) * r / 2.0;
        double x = 0.0, y = 0.0;
        plane_point(rho, j, x, y);
        const double v = MarkerSample(grey, x, y);
        if (v < 0.0) off_image = true;
        sum += v;
      }
      band[static_cast<size_t>(j)] = sum / 3.0;
    }
    if (off_image) continue;
    // The sector start: the offset whose sectors are most uniform inside
    // (least spread of their inner samples about their means).
    int best_offset = -1;
    double best_margin = -1.0, best_spread = 1e300;
    unsigned best_code = 0;
    for (int o = 0; o < kMarkerSamplesPerSector; ++o) {
      double margin = 1e300, spread = 0.0;
      unsigned code = 0;
      for (int sct = 0; sct < N; ++sct) {
        double sum = 0.0, sum2 = 0.0;
        int count = 0;
        for (int j = kMarkerSectorMargin; j < kMarkerSamplesPerSector - kMarkerSectorMargin; ++j) {
          const double v = band[static_cast<size_t>((o + sct * kMarkerSamplesPerSector + j) % samples)];
          sum += v;
          sum2 += v * v;
          ++count;
        }
        const double mean = sum / count;
        spread += sum2 - sum * mean;
        margin = std::min(margin, std::abs(mean - half));
        if (mean < half) code |= 1u << sct;
      }
      if (spread < best_spread) {
        best_spread = spread;
        best_margin = margin;
        best_offset = o;
        best_code = code;
      }
    }
    if (best_offset < 0 || best_margin < kMarkerMinMargin * contrast) continue;
    // Every sample of a sector's inner part on its side of the half-way level.
    bool consistent = true;
    for (int sct = 0; sct < N && consistent; ++sct) {
      const bool dark = (best_code >> sct) & 1u;
      for (int j = kMarkerSectorMargin; j < kMarkerSamplesPerSector - kMarkerSectorMargin; ++j) {
        const double v = band[static_cast<size_t>((best_offset + sct * kMarkerSamplesPerSector + j) % samples)];
        if (dark ? v >= half : v < half) {
          consistent = false;
          break;
        }
      }
    }
    if (!consistent) continue;
    const int code = CanonicalCode(best_code, N);
    if (code == 0) continue;

    // 6. Centre: the pole of the vanishing line.
    double cx = e.cx, cy = e.cy;
    {
      const Eigen::Vector3d c = D.inverse() * mvec;
      if (std::abs(c.z()) > 1e-12) {
        const double ux = c.x() / c.z() * scale + e.cx, uy = c.y() / c.z() * scale + e.cy;
        if (std::hypot(ux - e.cx, uy - e.cy) < 0.25 * e.b) {
          cx = ux;
          cy = uy;
        }
      }
    }

    Candidate c;
    c.marker.x = cx;
    c.marker.y = cy;
    c.marker.code = code;
    c.marker.ellipse_x = e.cx;
    c.marker.ellipse_y = e.cy;
    c.marker.a = e.a;
    c.marker.b = e.b;
    c.marker.angle = e.angle;
    c.marker.contrast = contrast;
    c.ellipse = e;
    c.fit = rms / e.b;
    accepted.push_back(c);
  }

  // 7. A candidate whose centre lies in another's code band is a piece of
  // that band (a dot never lies in another marker's band); when each lies
  // in the other's band, the one whose edge fits its ellipse better is the dot.
  const auto in_band = [&](const Candidate& outer, const Candidate& inner) {
    return MarkerInBand(outer.ellipse, inner.ellipse.cx, inner.ellipse.cy, k1, k2);
  };
  std::vector<char> dropped(accepted.size(), 0);
  for (size_t i = 0; i < accepted.size(); ++i)
    for (size_t j = 0; j < accepted.size(); ++j)
      if (j != i && in_band(accepted[i], accepted[j]) &&
          (!in_band(accepted[j], accepted[i]) || accepted[i].fit < accepted[j].fit))
        dropped[j] = 1;
  for (size_t i = 0; i < accepted.size(); ++i)
    if (!dropped[i]) found.push_back(accepted[i].marker);
  std::sort(found.begin(), found.end(), [](const DetectedMarker& p, const DetectedMarker& q) {
    if (p.code != q.code) return p.code < q.code;
    if (p.y != q.y) return p.y < q.y;
    return p.x < q.x;
  });
  return found;
}

}  // namespace oxl::tools
