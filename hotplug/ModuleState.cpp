#include "hotplug/ModuleState.h"

#include "fwlib/BaseMemory.h"

namespace hotplug {

constinit ModuleState gModule = {};

void ResetModuleState() {
  // Field by field: a whole ModuleState temporary would be a large stack frame.
  gModule.Hub = hub::HubSeriesCache{};
  for (IntegratedPortRow &Row : gModule.IntegratedPortTable) Row = IntegratedPortRow{0, 0, kIntegratedPortDevice, 0, 0};
  gModule.IntegratedPortTableLoaded = 0;
  ZeroMem(gModule.RootHpcList, sizeof(gModule.RootHpcList));
  gModule.RootHpcCount = 0;
  ZeroMem(gModule.PaddingCache, sizeof(gModule.PaddingCache));
  gModule.PaddingCacheCount = 0;
  ZeroMem(gModule.BusCensusTable, sizeof(gModule.BusCensusTable));
}

}  // namespace hotplug
