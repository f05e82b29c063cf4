#include "hotplug/ModuleState.h"

#include "fwlib/BaseMemory.h"
#include "hotplug/HotPlugPaddingDxe.h"

namespace hotplug {

constinit ModulePreset gModulePreset = {};
constinit ModuleState gModule = {};

void ResetModuleState() {
  // The tables field by field: a whole ModuleState temporary would be a large stack frame.
  gModulePreset = ModulePreset{};
  ZeroMem(gModule.RootHpcList, sizeof(gModule.RootHpcList));
  gModule.RootHpcCount = 0;
  ZeroMem(gModule.PaddingCache, sizeof(gModule.PaddingCache));
  gModule.PaddingCacheCount = 0;
  ZeroMem(gModule.BusCensusTable, sizeof(gModule.BusCensusTable));
}

}  // namespace hotplug
