#pragma once
// Where the window goes at start and after the page is ready.

#include <optional>

#include "shell/shell.h"

namespace corvida::shell {

struct Placement {
  enum Kind { kNone, kCenter, kMove } kind = kNone;
  Position to;
  bool operator==(const Placement&) const = default;
};

/// The start-up placement: the stored position when most of the window stays
/// on the screen, else centred; centred when no position is stored or a
/// coordinate is below -10000.
Placement PlaceAtStart(std::optional<int64_t> x, std::optional<int64_t> y, Size stored, Size screen);

/// After the page is ready: centre a window found off-screen (or at 0,0).
bool NeedsRecentre(Position p, Size physical_screen);

}  // namespace corvida::shell
