#include "shell/placement.h"

namespace corvida::shell {

Placement PlaceAtStart(std::optional<int64_t> x, std::optional<int64_t> y, Size stored, Size screen) {
  if (!x && !y) return {Placement::kCenter, {}};
  int64_t px = x.value_or(0), py = y.value_or(0);
  if (px < -10000 || py < -10000) return {Placement::kCenter, {}};
  // More than half of the window beyond the right or bottom edge: centre it.
  if (px - screen.width > -(stored.width / 2)) return {Placement::kCenter, {}};
  if (py - screen.height > -(stored.height / 2)) return {Placement::kCenter, {}};
  return {Placement::kMove, {px, py}};
}

bool NeedsRecentre(Position p, Size s) {
  return p.x < -s.width || p.x > s.width || p.y < 0 || p.y > s.height || (p.x == 0 && p.y == 0);
}

}  // namespace corvida::shell
