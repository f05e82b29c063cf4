// The board scenario of the simulator: one boot of a board with
// BoardConfigDxe, PCI enumeration completing after the drivers are loaded,
// then ReadyToBoot and ExitBootServices; prints every PCD write in order,
// each published override list, the entry table and the variables written.
#pragma once

#include <ostream>

#include "sim/BoardPlatform.h"

namespace sim {

struct BoardScenarioOptions {
  UINT8 Family = 2;
  UINT16 BoardId = 27;
  bool SiliconConditions = true;  // processor signature, host-bridge byte 4, hub revision 1
};

// The machine of the scenario for the given options.
BoardDescription BoardScenarioMachine(const BoardScenarioOptions &Options);

// Prints what the board driver published in the current boot: each override
// list (variable, PCD pair, offset, width, value) and the board entry table.
void PrintBoardPublications(Platform &P, std::ostream &Out);

// Boots the scenario with Driver (the BoardConfigDxe image) and prints its
// report to Out. Returns 0 when the boot ran to its end.
int RunBoardScenario(const BoardScenarioOptions &Options, const DriverImage &Driver, std::ostream &Out);

}  // namespace sim
