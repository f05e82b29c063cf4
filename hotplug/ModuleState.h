// The driver's module state, gathered so that a freshly loaded image (and the
// simulated loader's every boot) starts from the load-time values.
#pragma once

#include "hotplug/PciTopology.h"
#include "hotplug/ResourcePadding.h"
#include "hotplug/RootHpcList.h"
#include "hub/ControllerHub.h"

namespace hotplug {

struct ModuleState {
  hub::HubSeriesCache Hub;

  IntegratedPortRow IntegratedPortTable[kIntegratedPortCount] = {
      {0, 0, kIntegratedPortDevice, 0, 0},
      {0, 0, kIntegratedPortDevice, 0, 0},
      {0, 0, kIntegratedPortDevice, 0, 0},
      {0, 0, kIntegratedPortDevice, 0, 0},
  };
  UINT8 IntegratedPortTableLoaded = 0;

  EFI_HPC_LOCATION RootHpcList[kRootHpcListCapacity] = {};
  UINTN RootHpcCount = 0;

  PaddingCacheEntry PaddingCache[kPaddingCacheSlots] = {};
  UINTN PaddingCacheCount = 0;  // the append counter: slots written so far

  BusCensusEntry BusCensusTable[kBusCensusRows] = {};
};

extern constinit ModuleState gModule;

// Brings the module state back to its load-time values.
void ResetModuleState();

}  // namespace hotplug
