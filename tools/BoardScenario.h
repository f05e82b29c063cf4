// The board a description's "board" section stands for: BoardConfigDxe's
// machine for a family, a board id and the silicon conditions, and the
// report of what the driver published in a boot.
#pragma once

#include <ostream>

#include "sim/BoardPlatform.h"

namespace platform_sim {

struct BoardScenarioOptions {
  UINT8 Family = 2;
  UINT16 BoardId = 27;
  // Each silicon condition the board's overrides test: processor signature
  // 0x000B06A0 (any stepping), host-bridge byte 4 at 0:0.0 register 0xFC, hub
  // revision 1 at 0:31.0 register 8.
  bool ProcessorCondition = true;
  bool HostBridgeCondition = true;
  bool HubRevisionCondition = true;
};

// The machine of the board for the given options.
sim::BoardDescription BoardScenarioMachine(const BoardScenarioOptions &Options);

// Prints what the board driver published in the current boot: each override
// list (variable, PCD pair, offset, width, value) and the board entry table.
void PrintBoardPublications(sim::Platform &P, std::ostream &Out);

}  // namespace platform_sim
