// One post-enumeration hook run of family 2 board 27 with every silicon
// condition true, for instruction counts:
//   valgrind --tool=callgrind --toggle-collect='board::Family2PciEnumerationComplete()' board_hook_run
#include <cstdio>

#include "board/BoardHooks.h"
#include "board/ModuleState.h"
#include "sim/BoardPlatform.h"

int main() {
  sim::Platform P;
  sim::DescribeBoard(P, sim::BoardDescription{});
  P.LoadImage({"BoardConfigDxe", board::BoardConfigDxeEntry, board::ResetModuleState});
  sim::InstallPciEnumerationComplete(P);
  const auto Entries = sim::ReadPublishedEntries(P);
  std::printf("hook ran: %s\n", Entries ? "yes" : "no");
  return Entries ? 0 : 1;
}
