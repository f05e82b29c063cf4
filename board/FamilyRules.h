// The family rules: which source tables make a board's setup-default
// overrides, and in which order they are merged.
#pragma once

#include "board/SetupOverride.h"

namespace board {

// Each rule merges its board's source tables, then the tables of the silicon
// conditions the family tests, into Table (empty on entry).
void BuildFamily2Overrides(UINT16 BoardId, OverrideTable &Table);
void BuildFamily3Overrides(UINT16 BoardId, OverrideTable &Table);
void BuildFamily4Overrides(UINT16 BoardId, OverrideTable &Table);
void BuildFamily7Overrides(UINT16 BoardId, OverrideTable &Table);

}  // namespace board
