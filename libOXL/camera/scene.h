// Scenes of the virtual structured-light camera: analytic shapes and
// boards printed with coded circle markers. Frames and units: see renderer.h.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

namespace oxl::camera {

// Marker geometry, as the detector looks for it: a dark centre dot of
// radius r0; a light gap to r1; a code ring from r1 to r2 split into N equal
// sectors; light background beyond r2 (up to at least 1.3 r2). Sector k
// spans board angles [360 k / N, 360 (k + 1) / N) degrees measured from the
// board's +x axis towards its +y axis, and is dark iff bit k of the code is
// set. Read from an image, the start sector is unknown, so a code is
// identified by its smallest cyclic rotation (CanonicalMarkerCode).
struct MarkerType {
  int N = 12;
  double r1_to_r0_ratio = 2.0;
  double r2_to_r0_ratio = 3.0;
};

struct Marker {
  double x = 0.0, y = 0.0;  // centre on the board (mm, board frame)
  int code = 0;             // N-bit code (bit k = sector k dark)
  double radius = 5.0;      // r0 (mm)
};

// The smallest of the N cyclic rotations of the N lowest bits of `code`.
int CanonicalMarkerCode(int code, int N);

enum class ShapeKind { Plane, Box, Sphere, Cylinder, Board };

// A calibration pattern printed on a board (in the marker colour), besides
// its markers. Chessboard: cols x rows squares of side `pitch`, the pattern
// centred on (x, y) of the board, the square at its -x, -y corner dark.
// Circle grid: cols x rows dark discs of `radius`, centres `pitch` apart,
// the grid centred on (x, y).
enum class BoardPrintKind { None, Chessboard, CircleGrid };
struct BoardPrint {
  BoardPrintKind kind = BoardPrintKind::None;
  int cols = 0, rows = 0;
  double pitch = 20.0;   // mm
  double radius = 5.0;   // mm (circle grid)
  double x = 0.0, y = 0.0;  // pattern centre on the board (mm)
};
// Whether the print is dark at board point (x, y) (board_prints.cpp).
bool BoardPrintDark(const BoardPrint& print, double x, double y);
// The print's reference points on the board: the inner corners of a
// chessboard (row by row, from the -x, -y corner), the centres of a circle grid.
std::vector<Eigen::Vector2d> BoardPrintPoints(const BoardPrint& print);

struct Shape {
  ShapeKind kind = ShapeKind::Plane;
  std::string name;
  // Object frame in the world. Plane: through the origin, normal +z.
  // Box: centred, half extents `size / 2`. Sphere: centre, `radius`.
  // Cylinder: axis +z, centred, `radius`, height `size.z()`, capped.
  // Board: rectangle in the xy plane, centred, `size.x()` by `size.y()`,
  // both faces printed alike (markers at their board x, y).
  Eigen::Isometry3d world_from_object = Eigen::Isometry3d::Identity();
  Eigen::Vector3d size{100.0, 100.0, 100.0};
  double radius = 50.0;
  Eigen::Vector3d colour{0.7, 0.7, 0.7};  // reflectance R, G, B in [0, 1]
  // Boards only.
  MarkerType marker_type;
  std::vector<Marker> markers;
  Eigen::Vector3d marker_colour{0.04, 0.04, 0.04};
  BoardPrint print;
};

struct Scene {
  std::string name;
  std::vector<Shape> shapes;  // the first 8388607 are rendered
};

// Where a marker is: its world centre and board normal.
struct MarkerPlacement {
  int code = 0;
  int shape = -1;  // index into Scene::shapes
  Eigen::Vector3d centre_world;
  Eigen::Vector3d normal_world;
  double radius = 0.0;
};
std::vector<MarkerPlacement> MarkerPlacements(const Scene& scene);

// Built-in scenes: "default" (a tilted table, a box, a sphere, a cylinder
// and a marker board, all within 300..900 mm), "plane" (one wall facing the
// device at 600 mm), "markers" (a board of 4 x 3 markers at 600 mm).
Scene DefaultScene();
bool BuiltInScene(const std::string& name, Scene& scene);
// A built-in name or the path of a scene JSON file; false with a reason in
// `error` (scene untouched) for an unknown name, unreadable or malformed file.
bool LoadScene(const std::string& name_or_path, Scene& scene, std::string& error);
// The same from JSON text already read.
bool ParseScene(const nlohmann::json& json, Scene& scene, std::string& error);
nlohmann::json SceneToJson(const Scene& scene);

}  // namespace oxl::camera
