// Scenes of the virtual devices: built-in scenes and the scene file format.
//
// Scene file (JSON), lengths in millimetres, in the device frame (x right,
// y down, z forward):
//   {"name": "...", "objects": [
//     {"type": "plane", "point": [x, y, z], "normal": [x, y, z]},
//     {"type": "box", "center": [...], "size": [sx, sy, sz]},
//     {"type": "sphere", "center": [...], "radius": r},
//     {"type": "cylinder", "center": [...], "radius": r, "height": h},
//     {"type": "board", "center": [...], "size": [w, h], "marker_radius": r0,
//      "marker_type": {"N": 12, "r1_to_r0_ratio": 2, "r2_to_r0_ratio": 3},
//      "markers": [{"x": ..., "y": ..., "code": ..., "radius": r0}],
//      "marker_colour": [r, g, b],
//      "print": {"kind": "chessboard" or "circle_grid", "cols": c, "rows": r,
//                "pitch": mm, "radius": mm (circles), "x": mm, "y": mm}}]}
// Orientation (all but spheres): "normal" (the object's z axis; for a
// cylinder its axis, also as "axis"), "rotation_deg": [rx, ry, rz] (about
// x, then y, then z) or "rotation_matrix": three rows of three.
// Colour: "colour" (or "color"): [r, g, b] reflectances in [0, 1], or
// "albedo": one grey reflectance.
// Limits: at most 1000 objects and 256 markers in all (every marker costs
// time in every capture); the file at most 16 MiB, nested at most 32 deep,
// with no key given twice in one object.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include "camera/renderer.h"
#include "core/last_error.h"
#include "data/file_io.h"

namespace oxl::camera {

namespace {

constexpr std::size_t kSceneMaxObjects = 1000;
// Checked twice: ParseShape refuses a longer list on one board before reading its entries, and
// ParseScene keeps a running total over the boards.
constexpr std::size_t kSceneMaxMarkers = 256;

// Builds a right-handed rotation whose third column is the given direction, at any length but not
// zero. The x column comes from crossing the device's y axis with z, so y stays as close to the
// device's y as it can. For (0, 0, 1) the result is the identity; for (0, 0, -1) it is a half turn
// about y, with x pointing left.
Eigen::Matrix3d FrameWithZ(const Eigen::Vector3d& z_axis) {
  const Eigen::Vector3d z = z_axis.normalized();
  Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z);
  // A direction along the device's y axis makes the first cross product vanish, and normalising it
  // would give no usable axis. The device's x axis is then at right angles to z and serves
  // instead.
  if (x.norm() < 1e-6) x = z.cross(Eigen::Vector3d::UnitX());
  x.normalize();
  Eigen::Matrix3d r;
  r.col(0) = x;
  r.col(1) = z.cross(x);
  r.col(2) = z;
  return r;
}

// The rightmost factor acts first, and all three turns are about the fixed device axes, not the
// axes already turned. With (0, 90, 0) the object's z axis ends up along the device's x.
Eigen::Matrix3d RotationDeg(double rx, double ry, double rz) {
  const double k = std::numbers::pi / 180.0;
  return (Eigen::AngleAxisd(rz * k, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(ry * k, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(rx * k, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

// The result maps object coordinates to device coordinates: a point is turned by the rotation
// first and then shifted by the centre.
Eigen::Isometry3d Pose(const Eigen::Vector3d& centre, const Eigen::Matrix3d& rotation) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = rotation;
  pose.translation() = centre;
  return pose;
}

// Carries a finished message, including the path of the bad value, from any depth of the parse up
// to ParseScene. It does not derive from std::exception, so it needs its own catch clause.
struct ParseError {
  std::string text;
};

// Checked access to the keys of one JSON object. The read methods return a valid value or throw
// ParseError, so ParseShape can fill a shape without testing results. It has no state beyond the
// object and its path, and nested objects get a reader of their own with a longer path.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& j, std::string where) : j_(j), where_(std::move(where)) {}

  // Joins path, key and reason: "objects[2]" with key "radius" starts the message with
  // "objects[2].radius: ". An empty key blames the object as a whole, for faults that involve
  // several keys.
  [[noreturn]] void Fail(const std::string& key, const std::string& what) const {
    throw ParseError{where_ + (key.empty() ? "" : "." + key) + ": " + what};
  }
  bool Has(const char* key) const { return j_.contains(key); }
  // Both limits are inclusive, except that `positive` also shuts out zero, so a minimum of 0 with
  // `positive` means above 0 and up to max. The key must be present: at() throws a JSON exception
  // otherwise, whose message lacks the object's path, so callers test Has first.
  double Number(const char* key, double min, double max, bool positive = false) const {
    const auto& v = j_.at(key);
    if (!v.is_number()) Fail(key, "expected a number");
    const double d = v.get<double>();
    // The finite test has to be explicit because a NaN compares false with both limits and would
    // pass them.
    if (!std::isfinite(d) || d < min || d > max || (positive && !(d > 0.0)))
      Fail(key, "must be a finite number" + std::string(positive ? " above 0" : "") + " in [" + Short(min) + ", " +
                    Short(max) + "]");
    return d;
  }
  // The fallback is used as it is, without a range check, and only when the key is absent. A key
  // given as null is present and fails as not being a number.
  double NumberOr(const char* key, double fallback, double min, double max, bool positive = false) const {
    return Has(key) ? Number(key, min, max, positive) : fallback;
  }
  // The length must match exactly; missing components are not filled in and extra ones are not
  // dropped. The same limits apply to each component.
  Eigen::VectorXd Vector(const char* key, int n, double min = -1e6, double max = 1e6) const {
    const auto& v = j_.at(key);
    if (!v.is_array() || static_cast<int>(v.size()) != n) Fail(key, "expected an array of " + std::to_string(n) + " numbers");
    Eigen::VectorXd out(n);
    for (int i = 0; i < n; ++i) {
      if (!v[i].is_number() || !std::isfinite(v[i].get<double>()) || v[i].get<double>() < min || v[i].get<double>() > max)
        Fail(key, "expected an array of " + std::to_string(n) + " finite numbers in [" + Short(min) + ", " + Short(max) + "]");
      out[i] = v[i].get<double>();
    }
    return out;
  }
  Eigen::Vector3d Vector3(const char* key, double min = -1e6, double max = 1e6) const {
    return Vector(key, 3, min, max).head<3>();
  }
  // The file may give a direction of any length, since it is normalised here. Near-zero vectors
  // are refused because they have no direction, which also meets what FrameWithZ needs.
  Eigen::Vector3d Direction(const char* key) const {
    const Eigen::Vector3d v = Vector3(key);
    if (v.norm() < 1e-9) Fail(key, "must not be the zero vector");
    return v.normalized();
  }
  // Turns whichever orientation key is present into one matrix. `normal_key` is "normal" or, for
  // cylinders, "axis". With no orientation key the object stays aligned with the device axes.
  Eigen::Matrix3d Rotation(const char* normal_key) const {
    int given = 0;
    for (const char* k : {normal_key, "rotation_deg", "rotation_matrix"}) given += Has(k) ? 1 : 0;
    // A cylinder accepts "normal" as a second name for its axis. The loop above has not counted it
    // in that case, so it is added here to make "axis" together with "normal" a conflict.
    if (std::string(normal_key) == "axis" && Has("normal")) ++given;
    if (given > 1) Fail("", "give only one of \"" + std::string(normal_key) + "\", \"rotation_deg\", \"rotation_matrix\"");
    if (Has(normal_key)) return FrameWithZ(Direction(normal_key));
    if (std::string(normal_key) == "axis" && Has("normal")) return FrameWithZ(Direction("normal"));
    if (Has("rotation_deg")) {
      const Eigen::Vector3d r = Vector3("rotation_deg", -3600.0, 3600.0);
      return RotationDeg(r.x(), r.y(), r.z());
    }
    if (Has("rotation_matrix")) {
      const auto& m = j_.at("rotation_matrix");
      Eigen::Matrix3d r;
      if (!m.is_array() || m.size() != 3) Fail("rotation_matrix", "expected three rows of three numbers");
      for (int i = 0; i < 3; ++i) {
        if (!m[i].is_array() || m[i].size() != 3) Fail("rotation_matrix", "expected three rows of three numbers");
        for (int k = 0; k < 3; ++k) {
          if (!m[i][k].is_number() || !std::isfinite(m[i][k].get<double>()))
            Fail("rotation_matrix", "expected three rows of three finite numbers");
          r(i, k) = m[i][k].get<double>();
        }
      }
      // Orthonormal columns alone would let a mirror image through: diag(1, 1, -1) passes the
      // first test, but its determinant is -1.
      if (!(r.transpose() * r).isApprox(Eigen::Matrix3d::Identity(), 1e-6) || r.determinant() < 0.0)
        Fail("rotation_matrix", "is not a rotation");
      // Re-orthonormalise a nearly orthonormal matrix; keep an exact one as written.
      if ((r.transpose() * r - Eigen::Matrix3d::Identity()).norm() <= 1e-14) return r;
      Eigen::JacobiSVD<Eigen::Matrix3d> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
      // Dropping the singular values leaves the orthogonal matrix closest to the input. The input
      // was already within about 1e-6 of a rotation, so this cannot turn it into a mirror image.
      return svd.matrixU() * svd.matrixV().transpose();
    }
    return Eigen::Matrix3d::Identity();
  }
  // The alternatives "color" and "albedo" apply only when the key is "colour"; "marker_colour" has
  // no other spelling. A colour takes precedence over "albedo", which is spread equally over the
  // three channels.
  Eigen::Vector3d Colour(const char* key, const Eigen::Vector3d& fallback) const {
    const char* alt = std::string(key) == "colour" ? "color" : nullptr;
    if (Has(key) && alt && Has(alt)) Fail(key, "give only one of \"colour\" and \"color\"");
    if (Has(key)) return Vector3(key, 0.0, 1.0);
    if (alt && Has(alt)) return Vector3(alt, 0.0, 1.0);
    if (std::string(key) == "colour" && Has("albedo")) return Eigen::Vector3d::Constant(Number("albedo", 0.0, 1.0));
    return fallback;
  }
  // Turns a misspelt or misplaced key into an error instead of letting a default silently take its
  // place. "radius" on a box, for example, is refused.
  void OnlyKeys(std::initializer_list<const char*> allowed) const {
    for (const auto& item : j_.items()) {
      const std::string& key = item.key();
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }))
        throw ParseError{where_ + "." + oxl::core::Excerpt(key) + ": unknown key for this object type"};
    }
  }

 private:
  // Stream formatting keeps limits readable in messages: 0.001 prints as "0.001" and 1e6 as
  // "1e+06", where std::to_string would pad both with zeros.
  static std::string Short(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  }
  // Held by reference, so the JSON value must outlive the reader.
  const nlohmann::json& j_;
  std::string where_;
};

// Reads the keys shared by all types first, then branches on the type, where the key list is
// checked before the values. Any fault throws, so a returned shape is complete. `where` is the
// path put in front of messages.
Shape ParseShape(const nlohmann::json& j, const std::string& where) {
  if (!j.is_object()) throw ParseError{where + ": expected an object"};
  ObjectReader r(j, where);
  if (!r.Has("type") || !j.at("type").is_string()) r.Fail("type", "expected one of \"plane\", \"box\", \"sphere\", \"cylinder\", \"board\"");
  const std::string type = j.at("type").get<std::string>();
  Shape s;
  if (r.Has("name")) {
    if (!j.at("name").is_string()) r.Fail("name", "expected a text");
    s.name = j.at("name").get<std::string>();
  }
  s.colour = r.Colour("colour", s.colour);
  // An object without a centre is placed 600 mm straight ahead of the device. Planes do not use
  // this; their point is required.
  const auto centre = [&](const char* key) { return r.Has(key) ? r.Vector3(key) : Eigen::Vector3d(0.0, 0.0, 600.0); };
  if (type == "plane") {
    r.OnlyKeys({"type", "name", "point", "normal", "rotation_deg", "rotation_matrix", "colour", "color", "albedo"});
    s.kind = ShapeKind::Plane;
    if (!r.Has("point")) r.Fail("point", "missing");
    s.world_from_object = Pose(r.Vector3("point"), r.Rotation("normal"));
  } else if (type == "box") {
    r.OnlyKeys({"type", "name", "center", "size", "rotation_deg", "rotation_matrix", "normal", "colour", "color", "albedo"});
    s.kind = ShapeKind::Box;
    if (!r.Has("size")) r.Fail("size", "missing");
    s.size = r.Vector3("size", 1e-3, 1e5);
    s.world_from_object = Pose(centre("center"), r.Rotation("normal"));
  } else if (type == "sphere") {
    r.OnlyKeys({"type", "name", "center", "radius", "colour", "color", "albedo"});
    s.kind = ShapeKind::Sphere;
    if (!r.Has("radius")) r.Fail("radius", "missing");
    s.radius = r.Number("radius", 0.0, 1e5, true);
    s.world_from_object = Pose(centre("center"), Eigen::Matrix3d::Identity());
  } else if (type == "cylinder") {
    r.OnlyKeys({"type", "name", "center", "radius", "height", "axis", "normal", "rotation_deg", "rotation_matrix",
                "colour", "color", "albedo"});
    s.kind = ShapeKind::Cylinder;
    if (!r.Has("radius")) r.Fail("radius", "missing");
    if (!r.Has("height")) r.Fail("height", "missing");
    s.radius = r.Number("radius", 0.0, 1e5, true);
    // The first two sizes repeat the diameter and the third holds the height, which SceneToJson
    // reads back from there. A radius of 35 and a height of 110 give {70, 70, 110}.
    s.size = {2.0 * s.radius, 2.0 * s.radius, r.Number("height", 0.0, 1e5, true)};
    s.world_from_object = Pose(centre("center"), r.Rotation("axis"));
  } else if (type == "board") {
    r.OnlyKeys({"type", "name", "center", "size", "normal", "rotation_deg", "rotation_matrix", "colour", "color",
                "albedo", "marker_radius", "marker_type", "markers", "marker_colour", "print"});
    s.kind = ShapeKind::Board;
    if (!r.Has("size")) r.Fail("size", "missing");
    const Eigen::VectorXd size = r.Vector("size", 2, 1e-3, 1e5);
    // A board is flat: it lies in its own z = 0 plane, where its markers are placed too.
    s.size = {size[0], size[1], 0.0};
    s.world_from_object = Pose(centre("center"), r.Rotation("normal"));
    // Boards have a lighter default than other shapes, the same 0.92 as in Board. The keys are
    // tested again because Colour returns its fallback without telling that nothing was given.
    if (!r.Has("colour") && !r.Has("color") && !r.Has("albedo")) s.colour = Eigen::Vector3d::Constant(0.92);
    s.marker_colour = r.Colour("marker_colour", s.marker_colour);
    // Must be read before the markers, because N sets the range of valid codes.
    if (r.Has("marker_type")) {
      const auto& t = j.at("marker_type");
      if (!t.is_object()) r.Fail("marker_type", "expected an object");
      ObjectReader tr(t, where + ".marker_type");
      tr.OnlyKeys({"N", "r1_to_r0_ratio", "r2_to_r0_ratio"});
      // The upper limit of 30 keeps every code within an int and matches the largest length
      // CanonicalMarkerCode handles.
      const double n = tr.NumberOr("N", 12, 4, 30);
      if (n != std::floor(n)) tr.Fail("N", "expected a whole number");
      s.marker_type.N = static_cast<int>(n);
      s.marker_type.r1_to_r0_ratio = tr.NumberOr("r1_to_r0_ratio", 2.0, 1.0, 100.0);
      s.marker_type.r2_to_r0_ratio = tr.NumberOr("r2_to_r0_ratio", 3.0, 1.0, 100.0);
      // The ranges above include 1 and know nothing of each other, so the strict order is tested
      // here, after defaults are filled in. Giving only r1_to_r0_ratio = 3 fails, as the default
      // for the other ratio is also 3.
      if (!(s.marker_type.r1_to_r0_ratio > 1.0) || !(s.marker_type.r2_to_r0_ratio > s.marker_type.r1_to_r0_ratio))
        tr.Fail("", "expected 1 < r1_to_r0_ratio < r2_to_r0_ratio");
    }
    if (r.Has("print")) {
      const auto& pj = j.at("print");
      if (!pj.is_object()) r.Fail("print", "expected an object");
      ObjectReader pr(pj, where + ".print");
      pr.OnlyKeys({"kind", "cols", "rows", "pitch", "radius", "x", "y"});
      // A missing kind becomes a JSON null, which equals neither name, so it ends in the same
      // error as a wrong one.
      const auto& kind = pj.contains("kind") ? pj.at("kind") : nlohmann::json();
      if (kind == "chessboard")
        s.print.kind = BoardPrintKind::Chessboard;
      else if (kind == "circle_grid")
        s.print.kind = BoardPrintKind::CircleGrid;
      else
        pr.Fail("kind", "expected \"chessboard\" or \"circle_grid\"");
      for (const char* key : {"cols", "rows", "pitch"})
        if (!pr.Has(key)) pr.Fail(key, "missing");
      const double cols = pr.Number("cols", 1.0, 1000.0), rows = pr.Number("rows", 1.0, 1000.0);
      if (cols != std::floor(cols) || rows != std::floor(rows)) pr.Fail("", "\"cols\" and \"rows\" must be whole numbers");
      s.print.cols = static_cast<int>(cols);
      s.print.rows = static_cast<int>(rows);
      s.print.pitch = pr.Number("pitch", 0.0, 1e4, true);
      // Without a radius, circles are half a pitch wide: a pitch of 20 gives a radius of 5. The
      // value is also filled in for a chessboard.
      s.print.radius = pr.NumberOr("radius", s.print.pitch / 4.0, 0.0, 1e4, true);
      s.print.x = pr.NumberOr("x", 0.0, -1e5, 1e5);
      s.print.y = pr.NumberOr("y", 0.0, -1e5, 1e5);
    }
    // Default for markers that give no radius of their own. It is resolved into each marker here,
    // not kept on the shape.
    const double r0 = r.NumberOr("marker_radius", 5.0, 0.0, 1e4, true);
    if (r.Has("markers")) {
      const auto& list = j.at("markers");
      if (!list.is_array()) r.Fail("markers", "expected an array");
      if (list.size() > kSceneMaxMarkers)
        r.Fail("markers", std::to_string(list.size()) + " markers; a scene holds at most " +
                              std::to_string(kSceneMaxMarkers));
      for (size_t i = 0; i < list.size(); ++i) {
        const std::string mw = where + ".markers[" + std::to_string(i) + "]";
        if (!list[i].is_object()) throw ParseError{mw + ": expected an object"};
        ObjectReader mr(list[i], mw);
        mr.OnlyKeys({"x", "y", "code", "radius"});
        if (!mr.Has("x") || !mr.Has("y") || !mr.Has("code")) mr.Fail("", "needs \"x\", \"y\" and \"code\"");
        Marker m;
        m.x = mr.Number("x", -1e5, 1e5);
        m.y = mr.Number("y", -1e5, 1e5);
        // Codes must fit in N bits: with N = 12 the largest is 4095. They are stored as written,
        // without being reduced to their canonical rotation.
        const double code = mr.Number("code", 0.0, std::ldexp(1.0, s.marker_type.N) - 1.0);
        if (code != std::floor(code)) mr.Fail("code", "expected a whole number");
        m.code = static_cast<int>(code);
        m.radius = mr.NumberOr("radius", r0, 0.0, 1e4, true);
        s.markers.push_back(m);
      }
    }
  } else {
    r.Fail("type", "unknown type \"" + oxl::core::Excerpt(type) + "\"; expected plane, box, sphere, cylinder or board");
  }
  return s;
}

nlohmann::json Vec(const Eigen::Vector3d& v) { return nlohmann::json::array({v.x(), v.y(), v.z()}); }

Shape Board(const Eigen::Vector3d& centre, const Eigen::Matrix3d& rotation, double w, double h) {
  Shape s;
  s.kind = ShapeKind::Board;
  s.name = "board";
  s.world_from_object = Pose(centre, rotation);
  s.size = {w, h, 0.0};
  s.colour = Eigen::Vector3d::Constant(0.92);
  return s;
}

// Distinct codes for built-in boards.
std::vector<int> BuiltInCodes(int count, int n) {
  // Tries 1, 4, 7 and so on, reduces each to its canonical rotation and keeps the new ones, so no
  // two codes returned are rotations of each other. The result can be shorter than `count` when
  // the candidates run out.
  std::vector<int> codes;
  for (int c = 1; c < (1 << n) && static_cast<int>(codes.size()) < count; c += 3) {
    const int canonical = CanonicalMarkerCode(c, n);
    const int bits = __builtin_popcount(static_cast<unsigned>(canonical));
    // Leaves out codes with fewer than four set or four clear bits. For n = 12 this keeps 4 to 8
    // set bits, so the first code accepted is 31; for n below 8 nothing qualifies.
    if (bits < 4 || bits > n - 4) continue;
    if (std::find(codes.begin(), codes.end(), canonical) == codes.end()) codes.push_back(canonical);
  }
  return codes;
}

// Lays the markers out row by row, centred on the board's origin, and hands out codes in that
// order. Four columns at a pitch of 50 sit at x = -75, -25, 25 and 75. BuiltInCodes must be able
// to supply cols * rows codes for the board's N.
void AddMarkerGrid(Shape& board, int cols, int rows, double pitch, double radius) {
  const auto codes = BuiltInCodes(cols * rows, board.marker_type.N);
  int k = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      Marker m;
      m.x = (c - (cols - 1) / 2.0) * pitch;
      m.y = (r - (rows - 1) / 2.0) * pitch;
      m.code = codes[static_cast<size_t>(k++)];
      m.radius = radius;
      board.markers.push_back(m);
    }
}

}  // namespace

// Returns the smallest value among the n rotations of the code's low n bits, so codes that differ
// only by a rotation compare equal. With n = 4, code 12 (1100) passes through 6, 3 and 9 and gives
// 3. A length outside 1 to 30 returns the code unchanged.
int CanonicalMarkerCode(int code, int n) {
  if (n <= 0 || n > 30) return code;
  const unsigned mask = (1u << n) - 1u;
  unsigned v = static_cast<unsigned>(code) & mask, best = v;
  for (int i = 1; i < n; ++i) {
    // Rotates right by one: the lowest bit moves to position n - 1. Together with the starting
    // value, n - 1 steps cover every rotation.
    v = ((v >> 1) | ((v & 1u) << (n - 1))) & mask;
    best = std::min(best, v);
  }
  return static_cast<int>(best);
}

// Lists the markers in scene order, board by board, with positions in the device frame. Codes are
// passed on as stored.
std::vector<MarkerPlacement> MarkerPlacements(const Scene& scene) {
  std::vector<MarkerPlacement> out;
  for (size_t i = 0; i < scene.shapes.size(); ++i) {
    const Shape& s = scene.shapes[i];
    if (s.kind != ShapeKind::Board) continue;
    for (const Marker& m : s.markers) {
      MarkerPlacement p;
      p.code = m.code;
      // An index into scene.shapes, counting shapes of other kinds as well, not the number of the
      // board.
      p.shape = static_cast<int>(i);
      p.centre_world = s.world_from_object * Eigen::Vector3d(m.x, m.y, 0.0);
      // The third column of the rotation is the board's z axis in the device frame.
      p.normal_world = s.world_from_object.linear().col(2);
      p.radius = m.radius;
      out.push_back(p);
    }
  }
  return out;
}

Scene DefaultScene() {
  Scene scene;
  scene.name = "default";
  Shape table;
  table.kind = ShapeKind::Plane;
  table.name = "table";
  // The y axis points down, so this normal faces up and back towards the device, about 19 degrees
  // off the viewing axis. FrameWithZ normalises it.
  table.world_from_object = Pose({0.0, 0.0, 820.0}, FrameWithZ({0.0, -0.35, -1.0}));
  table.colour = {0.62, 0.6, 0.55};
  scene.shapes.push_back(table);

  Shape box;
  box.kind = ShapeKind::Box;
  box.name = "box";
  box.world_from_object = Pose({-135.0, 70.0, 700.0}, RotationDeg(10.0, 25.0, 0.0));
  box.size = {110.0, 90.0, 100.0};
  box.colour = {0.8, 0.5, 0.25};
  scene.shapes.push_back(box);

  Shape sphere;
  sphere.kind = ShapeKind::Sphere;
  sphere.name = "sphere";
  sphere.world_from_object = Pose({125.0, 40.0, 640.0}, Eigen::Matrix3d::Identity());
  sphere.radius = 55.0;
  sphere.colour = {0.3, 0.55, 0.85};
  scene.shapes.push_back(sphere);

  Shape cylinder;
  cylinder.kind = ShapeKind::Cylinder;
  cylinder.name = "cylinder";
  cylinder.world_from_object = Pose({10.0, 150.0, 660.0}, RotationDeg(0.0, 90.0, 0.0));  // axis along x
  cylinder.radius = 35.0;
  // The first two sizes must stay twice the radius, as ParseShape sets them.
  cylinder.size = {70.0, 70.0, 110.0};
  cylinder.colour = {0.35, 0.75, 0.4};
  scene.shapes.push_back(cylinder);

  Shape board = Board({-20.0, -120.0, 640.0}, RotationDeg(-12.0, 8.0, 0.0), 240.0, 110.0);
  board.name = "marker board";
  AddMarkerGrid(board, 4, 2, 50.0, 5.0);
  scene.shapes.push_back(board);
  return scene;
}

// Names must match exactly. For any other name the result is false and `scene` is left untouched,
// which lets LoadScene go on to try a file.
bool BuiltInScene(const std::string& name, Scene& scene) {
  if (name == "default") {
    scene = DefaultScene();
    return true;
  }
  if (name == "plane") {
    Scene s;
    s.name = "plane";
    Shape wall;
    wall.kind = ShapeKind::Plane;
    wall.name = "wall";
    // The normal points back along the viewing axis, so the wall faces the device squarely.
    wall.world_from_object = Pose({0.0, 0.0, 600.0}, FrameWithZ({0.0, 0.0, -1.0}));
    wall.colour = Eigen::Vector3d::Constant(0.8);
    s.shapes.push_back(wall);
    scene = std::move(s);
    return true;
  }
  if (name == "markers") {
    Scene s;
    s.name = "markers";
    Shape back;
    back.kind = ShapeKind::Plane;
    back.name = "back wall";
    back.world_from_object = Pose({0.0, 0.0, 800.0}, FrameWithZ({0.0, 0.0, -1.0}));
    back.colour = Eigen::Vector3d::Constant(0.5);
    s.shapes.push_back(back);
    // The identity keeps the board's x to the right and y down, as in the device frame. FrameWithZ
    // with a normal towards the device would turn x to the left and mirror the marker layout left
    // to right as seen.
    Shape board = Board({0.0, 0.0, 600.0}, Eigen::Matrix3d::Identity(), 400.0, 300.0);
    board.name = "marker board";
    AddMarkerGrid(board, 4, 3, 80.0, 8.0);
    s.shapes.push_back(board);
    scene = std::move(s);
    return true;
  }
  return false;
}

// Builds the scene in a local and moves it out only once everything has passed, so on failure the
// caller's scene is unchanged and `error` says why. Exceptions from reading the JSON values end
// here too.
bool ParseScene(const nlohmann::json& json, Scene& scene, std::string& error) {
  try {
    if (!json.is_object()) throw ParseError{"scene: expected a JSON object"};
    for (const auto& [key, value] : json.items()) {
      if (key != "name" && key != "objects") throw ParseError{"scene." + oxl::core::Excerpt(key) + ": unknown key"};
    }
    Scene out;
    if (json.contains("name")) {
      if (!json.at("name").is_string()) throw ParseError{"scene.name: expected a text"};
      out.name = json.at("name").get<std::string>();
    }
    if (!json.contains("objects") || !json.at("objects").is_array())
      throw ParseError{"scene.objects: expected an array of objects"};
    const auto& objects = json.at("objects");
    if (objects.size() > kSceneMaxObjects)
      throw ParseError{"scene.objects: more than " + std::to_string(kSceneMaxObjects) + " objects"};
    std::size_t markers = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
      out.shapes.push_back(ParseShape(objects[i], "objects[" + std::to_string(i) + "]"));
      markers += out.shapes.back().markers.size();
      // Catches boards that are each within the limit but not together: with 200 and 100 markers,
      // the second board fails at a total of 300.
      if (markers > kSceneMaxMarkers)
        throw ParseError{"objects[" + std::to_string(i) + "].markers: the scene's boards hold more than " +
                         std::to_string(kSceneMaxMarkers) + " markers in all"};
    }
    scene = std::move(out);
    return true;
  } catch (const ParseError& e) {
    error = e.text;
  } catch (const std::exception& e) {
    error = std::string("scene: ") + e.what();
  }
  return false;
}

// Built-in names win over files, so a file called "plane" in the working directory has to be given
// as "./plane". On failure `scene` keeps its former content.
bool LoadScene(const std::string& name_or_path, Scene& scene, std::string& error) {
  if (BuiltInScene(name_or_path, scene)) return true;
  if (name_or_path.empty()) {
    error = "no scene given";
    return false;
  }
  const std::string shown = oxl::core::Excerpt(name_or_path, 1024);
  try {
    oxl::data::FileProblem problem;
    const auto bytes = oxl::data::ReadFileQuietly(name_or_path.c_str(), oxl::data::kMaxJsonFileBytes, problem);
    if (!bytes) {
      // A mistyped built-in name also arrives here as a missing file, so this message mentions
      // both readings.
      error = problem.code == oxl::core::kNotFound
                  ? "scene \"" + shown + "\": no built-in scene of that name and no readable file"
                  : "scene file \"" + shown + "\" " + problem.reason;
      return false;
    }
    std::string why;
    const auto json = oxl::data::ParseJson(bytes->View(), false, why);
    if (!json) {
      error = "scene file \"" + shown + "\": " + why;
      return false;
    }
    if (!ParseScene(*json, scene, why)) {
      error = "scene file \"" + shown + "\": " + why;
      return false;
    }
    // A scene file need not name itself; the path given by the caller then stands in.
    if (scene.name.empty()) scene.name = name_or_path;
    return true;
  } catch (const std::exception& e) {
    error = "scene file \"" + shown + "\": " + e.what();
    return false;
  }
}

// Writes the keys that ParseShape reads. Whatever form the orientation had in the file, it comes
// out as a matrix, which also preserves the turn about the object's own z axis that a normal alone
// would lose.
nlohmann::json SceneToJson(const Scene& scene) {
  nlohmann::json objects = nlohmann::json::array();
  for (const Shape& s : scene.shapes) {
    nlohmann::json o;
    const Eigen::Matrix3d r = s.world_from_object.linear();
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < 3; ++i) rows.push_back(nlohmann::json::array({r(i, 0), r(i, 1), r(i, 2)}));
    const Eigen::Vector3d t = s.world_from_object.translation();
    if (!s.name.empty()) o["name"] = s.name;
    o["colour"] = Vec(s.colour);
    switch (s.kind) {
      case ShapeKind::Plane:
        o["type"] = "plane";
        o["point"] = Vec(t);
        o["rotation_matrix"] = rows;
        break;
      case ShapeKind::Box:
        o["type"] = "box";
        o["center"] = Vec(t);
        o["size"] = Vec(s.size);
        o["rotation_matrix"] = rows;
        break;
      // No rotation is written, because ParseShape rejects orientation keys on a sphere.
      case ShapeKind::Sphere:
        o["type"] = "sphere";
        o["center"] = Vec(t);
        o["radius"] = s.radius;
        break;
      case ShapeKind::Cylinder:
        o["type"] = "cylinder";
        o["center"] = Vec(t);
        o["radius"] = s.radius;
        o["height"] = s.size.z();
        o["rotation_matrix"] = rows;
        break;
      case ShapeKind::Board: {
        o["type"] = "board";
        o["center"] = Vec(t);
        o["size"] = nlohmann::json::array({s.size.x(), s.size.y()});
        o["rotation_matrix"] = rows;
        // Written even when it holds the defaults, so that the codes are checked against the same
        // N when read back.
        o["marker_type"] = {{"N", s.marker_type.N},
                            {"r1_to_r0_ratio", s.marker_type.r1_to_r0_ratio},
                            {"r2_to_r0_ratio", s.marker_type.r2_to_r0_ratio}};
        o["marker_colour"] = Vec(s.marker_colour);
        nlohmann::json markers = nlohmann::json::array();
        // Each marker carries its own radius, so the board-wide "marker_radius" is not needed.
        for (const Marker& m : s.markers) markers.push_back({{"x", m.x}, {"y", m.y}, {"code", m.code}, {"radius", m.radius}});
        o["markers"] = markers;
        // "None" has no name in the file format; a board without a print is expressed by leaving
        // the key out.
        if (s.print.kind != BoardPrintKind::None)
          o["print"] = {{"kind", s.print.kind == BoardPrintKind::Chessboard ? "chessboard" : "circle_grid"},
                        {"cols", s.print.cols}, {"rows", s.print.rows}, {"pitch", s.print.pitch},
                        {"radius", s.print.radius}, {"x", s.print.x}, {"y", s.print.y}};
        break;
      }
    }
    objects.push_back(o);
  }
  nlohmann::json out{{"objects", objects}};
  if (!scene.name.empty()) out["name"] = scene.name;
  return out;
}

}  // namespace oxl::camera
