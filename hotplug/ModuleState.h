// The driver's module state, gathered so that a freshly loaded image (and the
// simulated loader's every boot) starts from the load-time values.
#pragma once

#include "hotplug/PciTopology.h"
#include "hotplug/ResourcePadding.h"
#include "hotplug/RootHpcList.h"
#include "hub/ControllerHub.h"

namespace hotplug {

// The part of the state whose load-time values are not all zero.
struct ModulePreset {
  hub::HubSeriesCache Hub;

  IntegratedPortRow IntegratedPortTable[kIntegratedPortCount] = {
      {0, 0, kIntegratedPortDevice, 0, 0},
      {0, 0, kIntegratedPortDevice, 0, 0},
      {0, 0, kIntegratedPortDevice, 0, 0},
      {0, 0, kIntegratedPortDevice, 0, 0},
  };
  UINT8 IntegratedPortTableLoaded = 0;
};

// The tables, zero at load; kept apart from the preset part so that they
// take no room in the image file.
struct ModuleState {
  EFI_HPC_LOCATION RootHpcList[kRootHpcListCapacity];
  UINTN RootHpcCount;

  PaddingCacheEntry PaddingCache[kPaddingCacheSlots];
  UINTN PaddingCacheCount;  // the append counter: slots written so far

  BusCensusEntry BusCensusTable[kBusCensusRows];
};

extern constinit ModulePreset gModulePreset;
extern constinit ModuleState gModule;

}  // namespace hotplug
