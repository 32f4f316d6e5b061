// Chessboard and circle-grid prints of boards (see scene.h).
#include <cmath>

#include "camera/scene.h"

namespace oxl::camera {

bool BoardPrintDark(const BoardPrint& print, double x, double y) {
  if (print.kind == BoardPrintKind::None || print.cols <= 0 || print.rows <= 0 || !(print.pitch > 0.0)) return false;
  const double px = x - print.x, py = y - print.y;
  if (print.kind == BoardPrintKind::Chessboard) {
    // cols x rows squares; the square at the pattern's -x, -y corner is dark.
    const double u = px / print.pitch + print.cols / 2.0, v = py / print.pitch + print.rows / 2.0;
    if (!(u >= 0.0 && v >= 0.0 && u < print.cols && v < print.rows)) return false;
    return ((static_cast<int>(u) + static_cast<int>(v)) & 1) == 0;
  }
  // Circle grid: cols x rows dark discs, centres `pitch` apart, the grid centred.
  const double u = px / print.pitch + (print.cols - 1) / 2.0, v = py / print.pitch + (print.rows - 1) / 2.0;
  const double iu = std::round(u), iv = std::round(v);
  if (iu < 0.0 || iv < 0.0 || iu > print.cols - 1 || iv > print.rows - 1) return false;
  const double dx = (u - iu) * print.pitch, dy = (v - iv) * print.pitch;
  return dx * dx + dy * dy < print.radius * print.radius;
}

std::vector<Eigen::Vector2d> BoardPrintPoints(const BoardPrint& print) {
  std::vector<Eigen::Vector2d> out;
  if (print.kind == BoardPrintKind::Chessboard) {
    for (int r = 1; r < print.rows; ++r)
      for (int c = 1; c < print.cols; ++c)
        out.emplace_back(print.x + (c - print.cols / 2.0) * print.pitch, print.y + (r - print.rows / 2.0) * print.pitch);
  } else if (print.kind == BoardPrintKind::CircleGrid) {
    for (int r = 0; r < print.rows; ++r)
      for (int c = 0; c < print.cols; ++c)
        out.emplace_back(print.x + (c - (print.cols - 1) / 2.0) * print.pitch,
                         print.y + (r - (print.rows - 1) / 2.0) * print.pitch);
  }
  return out;
}

}  // namespace oxl::camera
