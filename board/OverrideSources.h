// The constant source tables that the family rules merge into a board's
// setup-default overrides. Each table is entered once, in OverrideSources.cpp.
#pragma once

#include "board/SetupOverride.h"

namespace board {

// Tables every family may add when a silicon condition holds.
extern const OverrideSource kSourceS2152;
extern const OverrideSource kSourceS2785;
extern const OverrideSource kSourceSHost;
extern const OverrideSource kSourceSRev;

// Family 2.
extern const OverrideSource kSourceF2A;
extern const OverrideSource kSourceF2B;
extern const OverrideSource kSourceF2C;
extern const OverrideSource kSourceF2D;
extern const OverrideSource kSourceF2E;
extern const OverrideSource kSourceF2F;
extern const OverrideSource kSourceF2G;
extern const OverrideSource kSourceF2H;
extern const OverrideSource kSourceF2I;
extern const OverrideSource kSourceF2J;
extern const OverrideSource kSourceF2K;
extern const OverrideSource kSourceF2L;

// Families 3, 4 and 7.
extern const OverrideSource kSourceF3A;
extern const OverrideSource kSourceF3B;
extern const OverrideSource kSourceF4A;
extern const OverrideSource kSourceF7A;
extern const OverrideSource kSourceF7B;

}  // namespace board
